// Official configuration file commands.
#include "core/dispatch.hpp"
#include "config/args.hpp"
#include "config/cli_config.hpp"
#include "provider_files/official.hpp"

namespace {

ORVANE_BIND("provider_file_paths", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  return dispatch::json(provider_files::provider_file_paths(config::Locations::current(), a.str("engine")));
});

dispatch::Reply official_read_reply(const std::string& engine) {
  auto files = provider_files::official_config_read(config::Locations::current(), engine);
  if (!files) return dispatch::error(files.error());
  auto out = dispatch::json::array();
  for (const auto& f : *files) {
    dispatch::json record;
    record["path"] = f.path;
    record["format"] = f.format;
    record["content"] = f.content;
    record["exists"] = f.exists;
    out.push_back(std::move(record));
  }
  return out;
}

ORVANE_BIND("official_config_read", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  return official_read_reply(a.str("engine"));
});

ORVANE_BIND("official_config_write", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  std::vector<provider_files::OfficialConfigDraft> drafts;
  for (const auto& f : a.value("files")) {
    auto path = f.find("path"), content = f.find("content");
    if (path == f.end() || content == f.end() || !path->is_string() || !content->is_string())
      return dispatch::error("each file needs a path and a content text");
    drafts.push_back({path->get<std::string>(), content->get<std::string>()});
  }
  auto s = provider_files::official_config_write(config::Locations::current(), a.str("engine"), drafts);
  if (!s) return dispatch::error(s.error());
  return dispatch::json(nullptr);
});

// ---- the remote rows ----

ORVANE_REMOTE_BIND("provider_file_paths",
                   [](app::AppState&, const dispatch::Caller&, const util::strict_json::Value& v) -> dispatch::Reply {
                     return dispatch::with_args(config::read_engine_args(v), [](config::EngineArgs& a) -> dispatch::Reply {
                       return dispatch::json(
                           provider_files::provider_file_paths(config::Locations::current(), a.engine));
                     });
                   });
ORVANE_REMOTE_BIND("official_config_read",
                   [](app::AppState&, const dispatch::Caller&, const util::strict_json::Value& v) -> dispatch::Reply {
                     return dispatch::with_args(config::read_engine_args(v),
                                                [](config::EngineArgs& a) { return official_read_reply(a.engine); });
                   });
ORVANE_REMOTE_BIND("official_config_write",
                   [](app::AppState&, const dispatch::Caller&, const util::strict_json::Value& v) -> dispatch::Reply {
                     return dispatch::with_args(config::read_official_config_write_args(v),
                                                [](config::OfficialConfigWriteArgs& a) -> dispatch::Reply {
                                                  std::vector<provider_files::OfficialConfigDraft> drafts;
                                                  for (auto& f : a.files) drafts.push_back({f.path, f.content});
                                                  auto s = provider_files::official_config_write(
                                                      config::Locations::current(), a.engine, drafts);
                                                  if (!s) return dispatch::error(s.error());
                                                  return dispatch::json(nullptr);
                                                });
                   });

}  // namespace

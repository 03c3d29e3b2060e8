// Official configuration file commands.
#include "core/dispatch.hpp"
#include "config/cli_config.hpp"
#include "provider_files/official.hpp"

namespace {

ORVANE_BIND("provider_file_paths", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  return dispatch::json(provider_files::provider_file_paths(config::Locations::current(), a.str("engine")));
});

ORVANE_BIND("official_config_read", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  auto files = provider_files::official_config_read(config::Locations::current(), a.str("engine"));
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

}  // namespace

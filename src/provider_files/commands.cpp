// Official configuration file commands: one reader and one body each, for the
// desktop and the remote rows.
#include "config/args.hpp"
#include "config/cli_config.hpp"
#include "core/bind_command.hpp"
#include "provider_files/official.hpp"

namespace {

// One file that cannot be read turns the whole reply into an error, so a caller gets either the
// full list or none of it. The read can also change files, because official_config_read runs the
// migration first.
dispatch::Reply official_read_reply(const config::EngineArgs& a) {
  auto files = provider_files::official_config_read(config::Locations::current(), a.engine);
  if (!files) return dispatch::error(files.error());
  auto out = dispatch::json::array();
  for (const auto& f : *files) {
    dispatch::json record;
    record["path"] = f.path;
    record["format"] = f.format;
    record["content"] = f.content;
    // A missing file and an empty one both carry empty content; this flag is what tells them
    // apart.
    record["exists"] = f.exists;
    out.push_back(std::move(record));
  }
  return out;
}

util::Status official_write(const config::OfficialConfigWriteArgs& a) {
  std::vector<provider_files::OfficialConfigDraft> drafts;
  // The drafts keep the order of the arguments, and official_config_write later writes them in
  // that order.
  for (const auto& f : a.files) drafts.push_back({f.path, f.content});
  return provider_files::official_config_write(config::Locations::current(), a.engine, drafts);
}

// Binding runs during static initialisation: the lambda is called at once, and the bool exists to
// give its calls a place to run.
[[maybe_unused]] const bool provider_file_commands_bound = [] {
  dispatch::bind_command("provider_file_paths", config::read_only_engine_args,
                         [](const config::EngineArgs& a) -> dispatch::Reply {
                           return dispatch::json(
                               provider_files::provider_file_paths(config::Locations::current(), a.engine));
                         });
  dispatch::bind_command("official_config_read", config::read_only_engine_args, official_read_reply);
  dispatch::bind_command("official_config_write", config::read_official_config_write_args, official_write);
  return true;
}();

}  // namespace

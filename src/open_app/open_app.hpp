// Opening a workspace in an editor, a file with a program the user picked, a
// path in the file manager; and the icons of programs.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "util/arg_record.hpp"
#include "util/result.hpp"

namespace open_app {

// Under this name for the callers here; it lives with the paths so that the
// settings checks can expand a tilde without including open_app.
using paths::expand_tilde;

struct OpenWorkspaceArgs {
  std::string path;
  std::optional<std::string> app;
  std::vector<std::string> args;
};
struct OpenCustomProgramArgs {
  std::string executable_path;  // "executablePath"
  std::string path;
};
struct GetProgramIconArgs {
  std::string executable_path;  // "executablePath"
};
util::arg_record::Read<OpenWorkspaceArgs> read_open_workspace_args(const util::arg_record::Value& args);
util::arg_record::Read<OpenCustomProgramArgs> read_open_custom_program_args(const util::arg_record::Value& args);
util::arg_record::Read<GetProgramIconArgs> read_get_program_icon_args(const util::arg_record::Value& args);

// Trimmed, one pair of matching outer quotes removed, trimmed again.
std::string normalize_app_name(const std::optional<std::string>& app);

// Where an editor may be installed outside PATH, for "code" and "cursor":
// system folders below `root` ("/" normally), per-user ones below `home`.
std::vector<std::filesystem::path> install_locations(std::string_view key, const std::filesystem::path& root,
                                                     const std::filesystem::path& home);
// The programs tried for a known key, in order, without repeats.
std::vector<std::string> candidate_programs(std::string_view key, const std::filesystem::path& root,
                                            const std::filesystem::path& home);

util::Status open_workspace_in(const OpenWorkspaceArgs& args);
util::Status open_custom_program(const OpenCustomProgramArgs& args);
util::Status reveal_in_file_manager(std::string_view path);

// "data:image/png;base64,..." or none.
std::optional<std::string> get_program_icon(std::string_view executable_path);

}  // namespace open_app

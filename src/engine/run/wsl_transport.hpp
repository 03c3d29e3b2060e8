// Workspaces inside a WSL distribution of another machine, reached with the
// system's ssh client: every command enters the distribution through the
// remote `wsl.exe`. The remote target comes from the workspace's meta; scripts
// are uploaded into the distribution's /tmp and run there with bash.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/run/adapter.hpp"
#include "util/result.hpp"

namespace db { class Db; }

namespace engine::wsl_transport {

struct RemoteTarget {
  std::string host;
  std::string user;
  std::string distro;
  std::optional<std::string> control_path;
  std::optional<std::string> workspace;  // the remote working folder, as written
  std::map<std::string, std::string> engine_paths;
  std::uint16_t port = 22;
  bool operator==(const RemoteTarget&) const = default;
};

struct RemoteCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> exports;  // in name order
};

inline constexpr std::chrono::milliseconds kUploadLimit{30'000};
inline constexpr std::chrono::milliseconds kRunLimit{30'000};
// Standard output a remote script may print; more fails the run.
inline constexpr std::size_t kOutputCap = 16 * 1024 * 1024;

// "/tmp/pallix-wsl-{id}.sh".
std::string remote_script_path(std::string_view id);

std::optional<std::string> load_workspace_meta(db::Db& db, const std::string& workspace_path);
std::optional<RemoteTarget> target_from_meta(const std::optional<std::string>& meta);
std::optional<RemoteTarget> parse_remote_target(const nlohmann::json& meta);
// None for a local workspace (no row, no meta, meta that is not a valid target).
std::optional<RemoteTarget> remote_target_for_workspace(db::Db* db, const std::string& workspace_path);

// Program "ssh" and its leading arguments; the caller appends the remote command.
ProcessCommand ssh_command(const RemoteTarget& target);
// wsl.exe -d "{distro}" -- "{arg}" "{arg}"...
std::string wsl_command_text(const RemoteTarget& target, const std::vector<std::string>& args);

// Writes the text to the remote path through ssh, owner-only from the start.
util::Status upload_script(const RemoteTarget& target, const std::string& remote_path, std::string_view text,
                           std::chrono::milliseconds limit = kUploadLimit);
// Best effort: removes a remote script whose run never started.
void remove_remote_script(const RemoteTarget& target, const std::string& remote_path,
                          std::chrono::milliseconds limit = kUploadLimit);
// Uploads the script (which deletes itself first) and runs it with bash;
// answers its cleaned standard output. Output over `max_output` bytes fails
// the run rather than answering a cut-off text as the whole.
util::Result<std::string> run_remote_script(const RemoteTarget& target, std::string_view script,
                                            std::chrono::milliseconds upload_limit = kUploadLimit,
                                            std::chrono::milliseconds run_limit = kRunLimit,
                                            std::size_t max_output = kOutputCap);
// UTF-8 (lossy), NULs removed, CRLF to LF, wsl.exe's own "wsl:"/"wsl." lines dropped.
std::string clean_remote_output(std::string_view raw);

// clean_remote_output for an output that arrives in pieces: what it hands on,
// joined, is exactly what clean_remote_output makes of the pieces joined,
// wherever they were cut (inside a UTF-8 sequence, a CRLF, a "wsl:" head).
class RemoteOutputCleaner {
 public:
  explicit RemoteOutputCleaner(std::function<void(std::string_view)> out) : out_(std::move(out)) {}
  void feed(std::string_view raw);
  // The end of the output: what was held back for the next piece.
  void finish();

 private:
  enum class Line { Open, Kept, Dropped };
  void lines(std::string_view valid);
  void open_line(std::string_view valid, std::size_t& i);
  void kept_text(std::string_view text);
  std::function<void(std::string_view)> out_;
  std::string utf8_tail_;  // a sequence cut short at the end of a piece
  std::string head_;       // the start of a line not yet known to be kept
  Line line_ = Line::Open;
  bool cr_held_ = false;
  std::string scratch_;
};

// run_remote_script with the cleaned output handed on as it is read, so that
// no copy of it is held here. What was handed on counts only when the run
// succeeds; a failure answers as run_remote_script's does.
util::Status run_remote_script_streamed(const RemoteTarget& target, std::string_view script,
                                        std::chrono::milliseconds upload_limit,
                                        std::chrono::milliseconds run_limit, std::size_t max_output,
                                        const std::function<void(std::string_view)>& on_output);

RemoteCommand remote_command_spec(const ProcessCommand& command);
std::string build_launcher_script(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::pair<std::string, std::string>>& exports,
                                  const RemoteTarget& target);

std::string shell_single_quote(std::string_view text);
bool is_shell_safe_word(std::string_view text);

}  // namespace engine::wsl_transport

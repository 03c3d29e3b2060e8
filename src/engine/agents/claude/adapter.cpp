/*
 * Builds the command of one Claude Code turn: its arguments, environment, staged MCP configuration
 * and the first message for standard input. ClaudeAdapter::build_turn_command() supplies the
 * staging folder under the application's home and leaves the rest to turn_command(). That function
 * first settles permissions, then gathers the MCP servers, and only then writes the extra allowed
 * tools, because both earlier steps add to that list. Once the configuration file exists, a later
 * failure has to remove it before returning.
 */
#include "engine/agents/claude/adapter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "computer_use/mcp_entry.hpp"
#include "core/paths.hpp"
#include "engine/run/images.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/resolve.hpp"
#include "engine/run/tool_primary_arg.hpp"
#include "engine/run/tool_records.hpp"
#include "memory/mcp_entry.hpp"
#include "util/utf8.hpp"

namespace engine::claude {

namespace fs = std::filesystem;

namespace {

// When a request brings its own tool list, those of these tools it does not name are explicitly
// disallowed.
constexpr std::array<std::string_view, 5> kGuardedTools = {"Bash", "Edit", "Write", "NotebookEdit", "Task"};

// The match is exact and case-sensitive; "low" or an unknown level gives no budget, so the
// variable is not set. "max" and "ultra" share the top value.
std::optional<std::string_view> thinking_budget(std::string_view effort) {
  if (effort == "medium") return "16384";
  if (effort == "high") return "65536";
  if (effort == "xhigh") return "131072";
  if (effort == "max" || effort == "ultra") return "262144";
  return std::nullopt;
}

// The configuration names a bearer token once the cursor overlay runs, and any
// local user can read a process's arguments: it goes through a private file.
util::Result<fs::path> write_private_config(const fs::path& dir, std::string_view text) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return util::fail("create Claude staging directory: " + ec.message());
  // create_directories() leaves an existing folder's mode alone and subjects a new one to the
  // umask, so the mode is set explicitly on each call.
  if (::chmod(dir.c_str(), 0700) != 0)
    return util::fail(std::string("create Claude staging directory: ") + std::strerror(errno));
  auto file = dir / fmt::format("mcp-{}.json", util::new_uuid());
  // O_EXCL makes the call fail if the name exists, so the file is new and is created with mode
  // 0600; a mode given to open() has no effect on an existing file.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return util::fail(std::string("create MCP configuration: ") + std::strerror(errno));
  std::size_t done = 0;
  // write() may take only part of the text, so the loop goes on from `done`. An interrupted call
  // is repeated; a zero return counts as a failure, which keeps the loop from spinning.
  while (done < text.size()) {
    auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close() and remove() may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      fs::remove(file, ec);
      return util::fail(std::string("write MCP configuration: ") + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return file;
}

void push_all(std::vector<std::string>& args, std::initializer_list<std::string_view> items) {
  for (auto item : items) args.emplace_back(item);
}

}  // namespace

util::Result<EngineCommand> turn_command(const LaunchRequest& request, const std::string& executable,
                                         const fs::path& staging_dir) {
  EngineCommand out;
  out.command = resolve::command_for_executable(executable);
  auto& args = out.command.args;
  push_all(args, {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                  "--include-partial-messages", "--permission-prompt-tool", "stdio"});

  // Tools to allow on top of the request's own list, collected until the servers are known and
  // then written as one option.
  std::vector<std::string> extra_allowed;
  // A tool list overrides the permission mode, which is not read in this branch. For the list
  // {"Read", "Bash"} the disallowed tools are Edit, Write, NotebookEdit and Task.
  if (request.allowed_tools) {
    push_all(args, {"--permission-mode", "plan", "--allowedTools"});
    for (auto& tool : *request.allowed_tools) args.push_back(tool);
    args.emplace_back("--disallowedTools");
    for (auto guarded : kGuardedTools)
      if (std::find(request.allowed_tools->begin(), request.allowed_tools->end(), guarded) ==
          request.allowed_tools->end())
        args.emplace_back(guarded);
  } else {
    // A missing or unknown mode stays "auto". The names tested here repeat kClaudeModes, so a new
    // mode has to be added in both places and mapped to an option below.
    std::string_view mode = "auto";
    if (request.permission_mode)
      for (auto m : {"auto", "manual", "plan", "bypass"})
        if (*request.permission_mode == m) mode = m;
    if (mode == "bypass") {
      args.emplace_back("--dangerously-skip-permissions");
    } else {
      args.emplace_back("--permission-mode");
      args.emplace_back(mode == "manual" ? "default" : mode == "plan" ? "plan" : "acceptEdits");
      if (mode == "auto") extra_allowed = {"WebSearch", "WebFetch"};
    }
  }

  // Both server entries are built before anything is written, so a failure in either leaves no
  // file behind.
  RecordJson servers = RecordJson::object();
  if (request.computer_use) {
    auto entry = computer_use::computer_server_entry();
    if (!entry) return util::fail(entry.error());
    servers[entry->name] = mcp_server::server_entry_json(*entry);
    // A tool name of the form "mcp__" plus the server's name allows the whole server rather than a
    // single tool of it.
    extra_allowed.push_back("mcp__" + entry->name);
  }
  if (request.memory_bot) {
    auto entry = memory::mcp::memory_server_args_for_bot(*request.memory_bot);
    if (!entry) return util::fail(entry.error());
    servers[entry->name] = mcp_server::server_entry_json(*entry);
    extra_allowed.push_back("mcp__" + entry->name);
  }
  if (!servers.empty()) {
    RecordJson config = RecordJson::object();
    config["mcpServers"] = std::move(servers);
    auto file = write_private_config(staging_dir, config.dump());
    if (!file) return util::fail(file.error());
    // Recorded at once, so the failure path at the end can find the file.
    out.staging_paths.push_back(*file);
    args.emplace_back("--mcp-config");
    args.push_back(file->string());
  }
  if (!extra_allowed.empty()) {
    args.emplace_back("--allowedTools");
    args.insert(args.end(), extra_allowed.begin(), extra_allowed.end());
  }
  if (request.model) {
    args.emplace_back("--model");
    args.push_back(*request.model);
  }
  // The effort goes out both as an option and as a variable; for "high" the thinking budget 65536
  // is added. Without an effort the command's environment is left as it was.
  if (request.effort) {
    args.emplace_back("--effort");
    args.push_back(*request.effort);
    auto& env = out.command.env.emplace();
    env["CLAUDE_CODE_EFFORT_LEVEL"] = *request.effort;
    if (auto budget = thinking_budget(*request.effort)) env["MAX_THINKING_TOKENS"] = std::string(*budget);
  }
  std::vector<std::string> added;
  const auto workspace = request.workspace.string();
  // Folders are compared as trimmed text. With workspace "/w", the list " /a ", "/a", "/w" and ""
  // yields a single "--add-dir /a".
  for (auto& root : request.additional_dirs) {
    auto folder = util::trim_ascii_space_string(root);
    if (folder.empty() || folder == workspace || std::find(added.begin(), added.end(), folder) != added.end())
      continue;
    args.emplace_back("--add-dir");
    args.push_back(folder);
    added.push_back(std::move(folder));
  }
  if (request.session_id) {
    args.emplace_back("--resume");
    args.push_back(*request.session_id);
  }
  // Built last from the prompt and images; past the staging step this is the one call that can
  // still fail.
  auto message = images::user_content_blocks(request.prompt, request.images, request.workspace);
  if (!message) {
    // The staged configuration would otherwise outlive a run that never starts.
    std::error_code ec;
    for (auto& p : out.staging_paths) fs::remove(p, ec);
    return util::fail(message.error());
  }
  out.stdin_text = std::move(*message);
  // With stream-JSON input and permission prompts over "stdio", the process goes on reading its
  // standard input after the first message.
  out.keep_stdin_open = true;
  return out;
}

std::unique_ptr<AdapterState> new_adapter_state() { return std::make_unique<AdapterState>(); }

namespace {

constexpr std::array<std::string_view, 4> kClaudeModes{"auto", "manual", "plan", "bypass"};
// Columns: own transport, drives, images, computer use, memory, effort, tool constraints.
constexpr EngineTraits kClaudeTraits{
    "claude", false, EngineTraits::Drives::Never, true, true, true, true, true, kClaudeModes, "auto"};
// Used for writing in build_turn_command() and reported by staging_dirs(), so both name the same
// folder.
constexpr std::array<std::string_view, 1> kClaudeStaging{"claude-staging"};

}  // namespace

// Each adapter owns a fresh reader state, so blocks and tool names of one adapter's output do not
// mix with another's.
ClaudeAdapter::ClaudeAdapter() : TraitsAdapter(kClaudeTraits), state_(new_adapter_state()) {}

std::span<const std::string_view> ClaudeAdapter::staging_dirs() const { return kClaudeStaging; }

util::Result<EngineCommand> ClaudeAdapter::build_turn_command(const LaunchRequest& request,
                                                              const std::string& executable) const {
  return turn_command(request, executable, paths::app_home_dir() / kClaudeStaging[0]);
}

std::unique_ptr<EngineAdapter> new_claude_adapter() { return std::make_unique<ClaudeAdapter>(); }

}  // namespace engine::claude

// The real orvane-desk in its memory MCP server mode, a child of the test with
// a private HOME, spoken to in JSON-RPC lines over its standard streams.
#pragma once
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp_server/line_reader.hpp"
#include "platform/process.hpp"
#include "support/peers.hpp"
#include "support/npm_pins.hpp"
#include "support/temp_home.hpp"
#include "util/result.hpp"

namespace memory_mcp_test {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

inline const char* kMetaVersion = "io.modelcontextprotocol/protocolVersion";
inline const char* kMetaCaps = "io.modelcontextprotocol/clientCapabilities";

// `_meta` of the per-request form: the revision and the client's capabilities.
inline ojson per_request_meta(const std::string& version = "2026-07-28") {
  return {{kMetaVersion, version}, {kMetaCaps, ojson::object()}};
}

inline ojson initialize_params(const std::string& version = "2025-06-18") {
  return {{"protocolVersion", version},
          {"capabilities", ojson::object()},
          {"clientInfo", {{"name", "memory-test"}, {"version", "1"}}}};
}

// {"memory": {"enabled", "writeApproval", ...}} of a bot.json with the fields a bot must have.
inline std::string bot_json(const std::string& id, bool approval, unsigned limit = 0) {
  ojson bot = {{"id", id},
               {"slug", id},
               {"name", id},
               {"avatar", {{"type", "generated"}}},
               {"source", "custom"},
               {"schemaVersion", 1},
               {"createdAt", 1},
               {"updatedAt", 2},
               {"memory",
                {{"enabled", true},
                 {"writeApproval", approval},
                 {"memoryCharLimit", limit},
                 {"reviewEnabled", false},
                 {"reviewEveryNTurns", 1}}}};
  return bot.dump();
}

inline void write_bot(const fs::path& home, const std::string& id, bool approval, unsigned limit = 0) {
  testing_support::write_file(home / ".orvane-desk" / "bots" / id / "bot.json", bot_json(id, approval, limit));
}

inline std::map<std::string, std::string> home_env(const fs::path& home) {
  return {{"HOME", home.string()}, {"PATH", testing_support::system_path()}, {"XDG_CONFIG_HOME", (home / ".config").string()}};
}

// The MCP SDK the install script pins, beside this build.
inline fs::path mcp_sdk_folder() {
  return testing_support::npm_pins("npm-mcp-sdk") / "node_modules" / "@modelcontextprotocol" / "sdk";
}

// Runs tests/peers/`script` on node against the server command `server` (the
// program, then its arguments) with `env`; the one JSON line it printed, or
// why it did not print one (the caller skips first when the SDK or node is missing).
inline util::Result<ojson> run_sdk_client(const std::string& script, const std::vector<std::string>& server,
                                          const std::map<std::string, std::string>& env) {
  auto node = platform::process::find_program("node");
  if (!node) return util::fail("node is not on PATH");
  platform::process::SpawnOptions options;
  options.program = *node;
  options.args = {std::string(ORVANE_TEST_SOURCE_DIR) + "/peers/" + script, mcp_sdk_folder().string()};
  options.args.insert(options.args.end(), server.begin(), server.end());
  options.env = platform::env::Environment(env.begin(), env.end());
  options.stdout_mode = options.stderr_mode = platform::process::Stdio::Pipe;
  auto run = platform::process::run_with_timeout(options, std::chrono::seconds(60));
  if (!run) return util::fail(run.error());
  if (!run->status.success()) return util::fail(run->stdout_text + run->stderr_text);
  auto seen = ojson::parse(run->stdout_text, nullptr, false);
  if (seen.is_discarded()) return util::fail("not one JSON line: " + run->stdout_text);
  return seen;
}

// Skips (fails under CI) unless node and the pinned SDK are installed.
#define MCP_REQUIRE_SDK()                                                                                   \
  if (!std::filesystem::exists(memory_mcp_test::mcp_sdk_folder() / "dist" / "esm" / "client" / "stdio.js")) \
    ORVANE_SKIP_WITHOUT_PEER() << "the MCP SDK is not installed (scripts/install-deps.sh --npm)";          \
  if (!platform::process::find_program("node")) ORVANE_SKIP_WITHOUT_PEER() << "node is not on PATH"

class MemoryServerChild {
 public:
  // `args` after the program path; `extra_env` on top of the private HOME.
  MemoryServerChild(const fs::path& home, std::vector<std::string> args,
                    const std::map<std::string, std::string>& extra_env = {},
                    const fs::path& program = ORVANE_DESK_EXE) {
    platform::process::SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    auto env = home_env(home);
    for (const auto& [k, v] : extra_env) env[k] = v;
    options.env = platform::env::Environment(env.begin(), env.end());
    options.stdin_mode = options.stdout_mode = options.stderr_mode = platform::process::Stdio::Pipe;
    auto child = platform::process::spawn(options);
    if (!child) throw std::runtime_error("spawn: " + child.error());
    child_ = std::move(*child);
    reader_.emplace(child_.stdout_fd());
  }
  ~MemoryServerChild() {
    if (!status_) {
      (void)child_.signal(SIGKILL);
      (void)child_.wait();
    }
  }

  void send_line(const std::string& line) {
    std::string bytes = line + "\n";
    ASSERT_EQ(::write(child_.stdin_fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void send(const ojson& message) { send_line(message.dump()); }
  // The next line of standard output ("" when it ended or took over 20 s); every
  // line it writes must be one JSON-RPC message.
  std::string next_line() {
    auto next = reader_->next_line(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    auto* line = std::get_if<mcp_server::LineReader::Line>(&next);
    if (!line) return "";
    check_rpc_line(line->bytes);
    return line->bytes;
  }
  ojson request(const std::string& method, ojson params = nullptr, std::optional<ojson> meta = std::nullopt) {
    ojson message = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}};
    if (meta) {
      if (!params.is_object()) params = ojson::object();
      params["_meta"] = *meta;
    }
    if (!params.is_null()) message["params"] = params;
    send(message);
    auto line = next_line();
    if (line.empty()) return ojson();
    auto answer = ojson::parse(line);
    EXPECT_EQ(answer["id"], id_) << line;
    return answer;
  }
  ojson initialize(const std::string& version = "2025-06-18") {
    auto answer = request("initialize", initialize_params(version));
    send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    return answer;
  }
  // A tools/call of `memory` answered with a tool result: {text, isError}.
  std::pair<std::string, bool> call(const ojson& arguments) {
    auto answer = request("tools/call", {{"name", "memory"}, {"arguments", arguments}});
    const auto& result = answer["result"];
    if (!result.is_object() || !result["content"].is_array() || result["content"].empty()) {
      ADD_FAILURE() << "not a tool result: " << answer.dump();
      return {"", false};
    }
    return {result["content"][0]["text"].get<std::string>(), result["isError"].get<bool>()};
  }
  // Closes the input and waits for the exit; reads what is left of both streams.
  int finish() {
    child_.close_stdin();
    for (auto line = next_line(); !line.empty(); line = next_line()) {
    }
    if (!status_ && wait_exit() < 0) return -1;
    char buffer[4096];
    for (ssize_t n; (n = ::read(child_.stderr_fd(), buffer, sizeof buffer)) > 0;) stderr_.append(buffer, n);
    return status_->code.value_or(-1);
  }
  // Waits for an exit with the input still open; -1 when there was none within 20 s.
  int wait_exit() {
    auto status = child_.wait_for(std::chrono::seconds(20));
    if (!status || !*status) {
      ADD_FAILURE() << "the server did not end";
      return -1;
    }
    status_ = **status;
    return status_->code.value_or(-1);
  }
  const std::string& stderr_text() const { return stderr_; }
  pid_t pid() const { return child_.pid(); }

 private:
  static void check_rpc_line(const std::string& bytes) {
    auto value = ojson::parse(bytes, nullptr, false);
    EXPECT_TRUE(value.is_object() && value.value("jsonrpc", "") == "2.0") << "not JSON-RPC on stdout: " << bytes;
  }
  platform::process::Child child_;
  std::optional<mcp_server::LineReader> reader_;
  std::optional<platform::process::ExitStatus> status_;
  std::string stderr_;
  int id_ = 0;
};

}  // namespace memory_mcp_test

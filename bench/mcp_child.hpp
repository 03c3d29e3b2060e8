// An MCP server as an agent starts it: a child with pipes, spoken to one
// JSON-RPC line at a time.
#pragma once
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_server/line_reader.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace bench_common {

class McpBenchChild {
 public:
  McpBenchChild(std::filesystem::path program, std::vector<std::string> args, platform::env::Environment env) {
    platform::process::SpawnOptions o;
    o.program = std::move(program);
    o.args = std::move(args);
    o.env = std::move(env);
    o.stdin_mode = o.stdout_mode = platform::process::Stdio::Pipe;
    auto child = platform::process::spawn(o);
    if (child) {
      child_ = std::move(*child);
      reader_.emplace(child_.stdout_fd());
    }
  }
  ~McpBenchChild() {
    child_.close_stdin();
    (void)child_.wait_for(std::chrono::seconds(10));
  }
  bool ok() const { return reader_.has_value(); }
  // The answer's line, "" when none came.
  std::string ask(const nlohmann::ordered_json& message) {
    std::string line = message.dump() + "\n";
    if (::write(child_.stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    auto next = reader_->next_line(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    auto* got = std::get_if<mcp_server::LineReader::Line>(&next);
    return got ? got->bytes : "";
  }

 private:
  platform::process::Child child_;
  std::optional<mcp_server::LineReader> reader_;
};

// The initialize request of a client that asks for 2025-06-18.
inline nlohmann::ordered_json mcp_initialize_message() {
  return {{"jsonrpc", "2.0"},
          {"id", 1},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", "2025-06-18"},
            {"capabilities", nlohmann::ordered_json::object()},
            {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}};
}

}  // namespace bench_common

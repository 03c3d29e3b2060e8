/*
 * Builds the configuration entry that starts this same executable as the memory server; both
 * argument forms go through one builder, which fails when the program's own path cannot be
 * resolved.
 */
#include "memory/mcp_entry.hpp"

#include "core/paths.hpp"
#include "util/utf8.hpp"

namespace memory::mcp {

util::Result<InternalMcpServer> memory_server_entry(std::vector<std::string> args) {
  auto exe = paths::executable_path();
  if (!exe) return util::fail("resolve own exe for memory: " + exe.error());
  return InternalMcpServer{"pallix-memory", util::path_text(*exe), std::move(args), {}};
}

util::Result<InternalMcpServer> memory_server_args_for_bot(const std::string& bot) {
  return memory_server_entry({"--memory-mcp", "--bot-id", bot});
}

util::Result<InternalMcpServer> memory_server_args() { return memory_server_entry({"--memory-mcp"}); }

}  // namespace memory::mcp

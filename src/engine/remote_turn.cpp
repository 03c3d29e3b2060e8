// A per-turn run in a remote WSL workspace: the agent's command travels inside
// a launcher script uploaded over ssh, and the local process is ssh itself.
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "engine/run/wsl_transport.hpp"
#include "engine/spawn_run.hpp"
#include "platform/process.hpp"
#include "util/utf8.hpp"

namespace engine {

namespace fs = std::filesystem;
namespace wt = wsl_transport;

util::Result<std::optional<std::string>> start_remote_per_turn_process(PerTurnLaunch l,
                                                                       const wt::RemoteTarget& target) {
  auto& cmd = l.command;
  // 1: the injected MCP servers are programs of this machine.
  if (cmd.computer_use) {
    discard_prepared_command(cmd);
    return util::fail("操作电脑/记忆工具不支持远程工作区(WSL):注入的是本机程序");
  }
  // 2: the command depends on files of this machine. Staged folders (a private
  // home with a copied key) go whole, not just as files.
  if (!cmd.staging_paths.empty()) {
    remove_staging_path(cmd.staging_paths);
    return util::fail(fmt::format("引擎 {} 不支持远程工作区(WSL):依赖本机临时文件", l.engine));
  }
  // 3-4
  auto remote = wt::remote_command_spec(cmd.command);
  auto script = wt::build_launcher_script(remote.program, remote.args, remote.exports, target);
  auto id = util::new_uuid();
  std::erase(id, '-');
  const auto script_path = wt::remote_script_path(id);
  TRY(wt::upload_script(target, script_path, script));
  // 5: the marker goes with the run (removed with its staging paths).
  // Without a temporary folder the path would be relative: nothing is written then.
  std::error_code ec;
  const auto tmp = fs::temp_directory_path(ec);
  if (ec) {
    wt::remove_remote_script(target, script_path);
    return util::fail(fmt::format("临时文件写入失败: {}", ec.message()));
  }
  auto marker = tmp / fmt::format("pallix-wsl-{}.marker", id);
  {
    std::ofstream f(marker, std::ios::binary | std::ios::trunc);
    if (!f) {
      wt::remove_remote_script(target, script_path);
      return util::fail(fmt::format("临时文件写入失败: {}", std::strerror(errno)));
    }
  }
  cmd.staging_paths.push_back(marker);
  // 6: ssh replaces the agent's command; standard input still applies to it.
  auto ssh = wt::ssh_command(target);
  if (auto found = platform::process::find_program(ssh.program)) ssh.program = found->string();
  ssh.args.push_back(wt::wsl_command_text(target, {"bash", script_path}));
  cmd.command = std::move(ssh);
  l.cwd = ".";
  auto started = start_per_turn_process(std::move(l));
  if (!started) wt::remove_remote_script(target, script_path);
  return started;
}

}  // namespace engine

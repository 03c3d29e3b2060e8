// Pull and push over SSH against a loopback sshd, with the key in a real
// ssh-agent and the host key in the test home's known_hosts.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/loopback_port.hpp"
#include "support/peers.hpp"
#include "support/socket_dir.hpp"

#include "fixture.hpp"
#include "git/remote.hpp"
#include "platform/process.hpp"
#include "write_support.hpp"

namespace {

using gittest::err;

using namespace gittest;
using testing_support::ScratchDir;
namespace process = platform::process;

// Reads the pipe until a line holding `marker`; the text read.
std::string read_until(int fd, const std::string& marker) {
  // Reads byte by byte so that nothing beyond the marker's line is taken from the pipe. The second
  // loop finishes that line. End of file or a read error ends both loops, so the text may lack the
  // marker and a caller that depends on it has to check.
  std::string text;
  char c;
  while (text.find(marker) == std::string::npos && ::read(fd, &c, 1) == 1) text += c;
  while (!text.empty() && text.back() != '\n' && ::read(fd, &c, 1) == 1) text += c;
  return text;
}

// Sets a variable of this process, or removes it when given nullopt, until the end of the scope.
// The destructor then puts the earlier state back, so an object in an inner block must not outlive
// the outer one for the same name.
struct EnvVar {
  std::string name;
  std::optional<std::string> saved;
  EnvVar(std::string n, const std::optional<std::string>& value) : name(std::move(n)) {
    // Copied into a string before the change, as setenv may invalidate the pointer getenv
    // returned. `saved` stays empty if the variable was not set, which the destructor tells apart
    // from an empty value.
    if (const char* v = std::getenv(name.c_str())) saved = v;
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  ~EnvVar() {
    if (saved)
      ::setenv(name.c_str(), saved->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

TEST(GitSsh, AgentKeyPullAndPush) {
  auto sshd_program = fs::path("/usr/sbin/sshd");
  if (!fs::exists(sshd_program) || !process::find_program("ssh-agent")) ORVANE_SKIP_WITHOUT_PEER() << "openssh-server is not installed";
  ScratchDir dir("git-ssh");
  auto home = dir / "home";
  isolate_libgit2(home);
  auto keys = dir / "keys";
  fs::create_directories(keys);
  run_git(dir.path(), {"--version"});
  // A failed ASSERT in here leaves only the lambda, not the test. The empty -N argument means no
  // passphrase, so neither ssh-keygen nor the later ssh-add has to prompt.
  auto keygen = [&](const std::string& name) {
    process::SpawnOptions o;
    o.program = *process::find_program("ssh-keygen");
    o.args = {"-q", "-t", "ed25519", "-N", "", "-f", (keys / name).string()};
    auto r = process::run_with_timeout(o, std::chrono::seconds(30));
    ASSERT_TRUE(r && r->status.code == 0);
  };
  keygen("host");
  keygen("user");
  fs::copy_file(keys / "user.pub", keys / "authorized_keys");
  int port = testing_support::free_loopback_port();
  // A port other than 22 is written in known_hosts with the host in brackets. The public key file
  // supplies the rest of the line, key type first.
  write(home / ".ssh/known_hosts", "[127.0.0.1]:" + std::to_string(port) + " " + read_bytes(keys / "host.pub"));
  write(dir / "sshd_config",
        "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + (keys / "host").string() +
            "\nAuthorizedKeysFile " + (keys / "authorized_keys").string() +
            "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
            "PermitRootLogin prohibit-password\nPidFile none\n");
  if (::geteuid() == 0) fs::create_directories("/run/sshd");  // sshd's privilege separation folder

  auto group = *process::KillGroup::create();
  process::SpawnOptions sshd;
  sshd.program = sshd_program;
  // -D keeps sshd in the foreground as the direct child, within the kill group, and -e sends its
  // log to stderr, where the test reads it.
  sshd.args = {"-D", "-e", "-f", (dir / "sshd_config").string()};
  sshd.stderr_mode = process::Stdio::Pipe;
  sshd.group = group;
  auto server = process::spawn(sshd);
  ASSERT_TRUE(server) << server.error();
  // Waits until sshd has bound its port; a pull started sooner could find the connection refused.
  auto listening = read_until(server->stderr_fd(), "Server listening on");
  ASSERT_NE(listening.find("Server listening on"), std::string::npos) << listening;

  // Unix socket paths have a small fixed limit that a nested scratch folder could exceed, so the
  // agent gets a folder of its own and the length is checked.
  testing_support::SocketDir sockets;
  const auto agent_socket = sockets / "agent";
  ASSERT_TRUE(testing_support::socket_path_fits(agent_socket));
  process::SpawnOptions agent;
  agent.program = *process::find_program("ssh-agent");
  agent.args = {"-D", "-s", "-a", agent_socket.string()};
  agent.stdout_mode = process::Stdio::Pipe;
  agent.group = group;
  auto agent_child = process::spawn(agent);
  ASSERT_TRUE(agent_child) << agent_child.error();
  // The agent prints this line once its socket exists, so ssh-add can connect from here on. -s
  // asks for the Bourne shell form, whatever shell the user has.
  read_until(agent_child->stdout_fd(), "SSH_AUTH_SOCK=");
  {
    process::SpawnOptions add;
    add.program = *process::find_program("ssh-add");
    add.args = {"-q", (keys / "user").string()};
    // The socket is set for ssh-add alone; the test's own environment gets it only in the block
    // around the pull and push.
    auto env = platform::env::child_environment();
    env["SSH_AUTH_SOCK"] = agent_socket.string();
    add.env = env;
    auto r = process::run_with_timeout(add, std::chrono::seconds(30));
    ASSERT_TRUE(r && r->status.code == 0);
  }

  auto seed = init_repo(dir / "seed");
  commit_file(seed, "a.txt", "a\n", "base");
  run_git(dir.path(), {"clone", "-q", "--bare", "seed", "origin.git"});
  run_git(dir.path(), {"clone", "-q", "origin.git", "ws"});
  run_git(dir.path(), {"clone", "-q", "origin.git", "other"});
  auto ws = dir / "ws";
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_TRUE(me);
  // The scratch path is absolute, so its leading slash directly follows the port and starts the
  // path of the URL. The login is the account running the test, whose keys the sshd configuration
  // points to.
  run_git(ws, {"config", "remote.origin.url",
               "ssh://" + std::string(me->pw_name) + "@127.0.0.1:" + std::to_string(port) + (dir / "origin.git").string()});
  // Pushed through the plain local path, without SSH, so ws is one commit behind and its pull has
  // something to fetch.
  commit_file(dir / "other", "a.txt", "upstream\n");
  run_git(dir / "other", {"push", "-q", "origin", "main"});

  // libgit2 finds ~/.ssh/known_hosts through HOME.
  EnvVar home_var("HOME", home.string());
  {
    EnvVar sock("SSH_AUTH_SOCK", agent_socket.string());
    EXPECT_EQ(err(git::pull_fast_forward(ws.string())), "<ok>");
    EXPECT_EQ(read_bytes(ws / "a.txt"), "upstream\n");
    commit_file(ws, "b.txt", "pushed\n");
    EXPECT_EQ(err(git::push_current_branch(ws.string())), "<ok>");
    EXPECT_EQ(git_line(dir / "origin.git", {"rev-parse", "main"}), git_line(ws, {"rev-parse", "HEAD"}));
  }
  {
    // Without an agent there is no key to offer, and the server takes no passwords. ws equals
    // origin's main after the push above, so the refusal comes from the login and not from the
    // state of the branches.
    EnvVar sock("SSH_AUTH_SOCK", std::nullopt);
    auto refused = err(git::pull_fast_forward(ws.string()));
    EXPECT_TRUE(refused.starts_with("git authentication failed: check your credentials / SSH key configuration (")) << refused;
  }
}

}  // namespace

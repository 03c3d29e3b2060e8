// Pull and push over smart HTTP: a python3 server on 127.0.0.1 runs git's own
// http-backend behind basic authentication, and the credentials come from git
// credential helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "git/remote.hpp"
#include "platform/process.hpp"
#include "write_support.hpp"

namespace {

using gittest::err;

using namespace gittest;
using testing_support::ScratchDir;
namespace process = platform::process;

struct HttpOrigin {
  ScratchDir dir{"git-http"};
  fs::path srv = dir / "srv", ws = dir / "ws", other = dir / "other", log = dir / "requests.log";
  fs::path hold = dir / "hold";
  std::shared_ptr<process::KillGroup> group;
  process::Child server;
  std::string base;  // http://127.0.0.1:<port>

  explicit HttpOrigin(bool with_hold = false) {
    isolate_libgit2(dir / "home");
    auto seed = init_repo(dir / "seed");
    write(seed / "a.txt", "a\n");
    commit_file(seed, "b.txt", "b\n", "base");
    fs::create_directories(srv / "owner");
    run_git(dir.path(), {"clone", "-q", "--bare", "seed", (srv / "owner/repo.git").string()});
    run_git(srv / "owner/repo.git", {"config", "http.receivepack", "true"});
    fs::create_directory_symlink("owner/repo.git", srv / "solo");
    fs::create_directory_symlink("repo.git", srv / "owner/repo");
    for (auto& clone : {ws, other}) run_git(dir.path(), {"clone", "-q", (srv / "owner/repo.git").string(), clone.string()});
    if (with_hold) {
      fs::create_directories(hold);
      EXPECT_EQ(::mkfifo((hold / "arrived").c_str(), 0600), 0);
      EXPECT_EQ(::mkfifo((hold / "release").c_str(), 0600), 0);
    }
    group = *process::KillGroup::create();
    process::SpawnOptions o;
    o.program = process::find_program("python3").value_or("/usr/bin/python3");
    o.args = {std::string(ORVANE_TEST_SOURCE_DIR) + "/git/smart_http_server.py", srv.string(), "alice:secret",
              log.string()};
    if (with_hold) o.args.push_back(hold.string());
    o.stdout_mode = process::Stdio::Pipe;
    o.group = group;
    auto child = process::spawn(o);
    EXPECT_TRUE(child) << child.error();
    server = std::move(*child);
    std::string port;
    char c;
    while (::read(server.stdout_fd(), &c, 1) == 1 && c != '\n') port += c;
    base = "http://127.0.0.1:" + port;
  }
  void origin(const std::string& url) { run_git(ws, {"config", "remote.origin.url", url}); }
  void upstream_commit(const std::string& file, const std::string& content) {
    commit_file(other, file, content, "upstream " + file);
    run_git(other, {"push", "-q", "origin", "main"});
  }
  std::string requests() { return read_bytes(log); }
  std::string at(const fs::path& repo, const std::string& rev) { return git_line(repo, {"rev-parse", rev}); }
};

// The stored-credentials helper: pull and push work, the origin without
// ".git" reaches the server with it, and the configuration keeps its value
// while the operation runs and after.
TEST(GitHttp, StoreHelperAndTheInMemoryRewrite) {
  HttpOrigin h(true);
  auto store = h.dir / "store";
  write(store, "http://alice:secret@127.0.0.1:" + h.base.substr(h.base.rfind(':') + 1) + "\n");
  auto configured = h.base + "/owner/repo/";
  h.origin(configured);
  run_git(h.ws, {"config", "credential.helper", "store --file " + store.string()});
  h.upstream_commit("a.txt", "upstream\n");

  auto pull = std::async(std::launch::async, [&] {
    auto done = git::pull_fast_forward(h.ws.string());
    // Should the server never be reached, unblock the reader below.
    int fd = ::open((h.hold / "arrived").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    return done;
  });
  std::string arrived;
  {
    int fd = ::open((h.hold / "arrived").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) arrived.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  }
  if (arrived.empty()) FAIL() << "the server was never reached: " << err(pull.get());
  EXPECT_TRUE(arrived.starts_with("/owner/repo.git/info/refs")) << arrived;
  EXPECT_EQ(git_line(h.ws, {"config", "remote.origin.url"}), configured);
  int release = ::open((h.hold / "release").c_str(), O_WRONLY);
  ASSERT_GE(release, 0);
  ::close(release);
  EXPECT_EQ(err(pull.get()), "<ok>");
  EXPECT_EQ(h.at(h.ws, "HEAD"), h.at(h.srv / "owner/repo.git", "main"));
  EXPECT_EQ(git_line(h.ws, {"config", "remote.origin.url"}), configured);

  commit_file(h.ws, "b.txt", "pushed\n");
  EXPECT_EQ(err(git::push_current_branch(h.ws.string())), "<ok>");
  EXPECT_EQ(h.at(h.srv / "owner/repo.git", "main"), h.at(h.ws, "HEAD"));
  EXPECT_EQ(git_line(h.ws, {"config", "remote.origin.url"}), configured);
  auto requests = h.requests();
  EXPECT_NE(requests.find("POST /owner/repo.git/git-receive-pack alice"), std::string::npos) << requests;
}

// A per-URL helper, asked with the path under useHttpPath; origins that are
// not rewritten reach the server as they are.
TEST(GitHttp, PerUrlHelperUseHttpPathAndUnchangedOrigins) {
  HttpOrigin h;
  auto seen = h.dir / "helper-input";
  run_git(h.ws, {"config", "credential." + h.base + ".helper",
                 "!f() { cat >>" + seen.string() + "; echo username=alice; echo password=secret; }; f"});
  run_git(h.ws, {"config", "credential.helper", "!echo password=wrong-generic-helper-was-asked; :"});
  run_git(h.ws, {"config", "credential.useHttpPath", "true"});
  const std::pair<std::string, std::string> origins[] = {
      {"/solo", "GET /solo/info/refs"},
      {"/owner/repo.git", "GET /owner/repo.git/info/refs"},
      {"/owner/repo?x=1", "GET /owner/repo"},
  };
  for (auto& [path, expected] : origins) {
    SCOPED_TRACE(path);
    fs::remove(h.log);
    fs::remove(seen);
    h.origin(h.base + path);
    EXPECT_EQ(err(git::pull_fast_forward(h.ws.string())), "<ok>");
    auto requests = h.requests();
    EXPECT_TRUE(requests.starts_with(expected)) << requests;
    EXPECT_EQ(requests.find(".git.git"), std::string::npos);
  }
  auto input = read_bytes(seen);
  EXPECT_TRUE(input.starts_with("protocol=http\nhost=127.0.0.1:" + h.base.substr(h.base.rfind(':') + 1) + "\npath=owner/repo"))
      << input;
}

TEST(GitHttp, NoHelperAndAWrongPassword) {
  HttpOrigin h;
  auto port = h.base.substr(h.base.rfind(':') + 1);
  h.origin("http://bob:hunter2@127.0.0.1:" + port + "/owner/repo");
  auto none = err(git::pull_fast_forward(h.ws.string()));
  EXPECT_EQ(none, "git authentication failed: check your credentials / SSH key configuration (no usable credentials for "
                  "http://bob@127.0.0.1:" + port + "/owner/repo.git: configure a git credential helper (HTTPS) or add "
                  "your key to ssh-agent (SSH))");
  EXPECT_EQ(none.find("hunter2"), std::string::npos);

  fs::remove(h.log);
  h.origin(h.base + "/owner/repo");
  auto store = h.dir / "store";
  write(store, "http://alice:wrong@127.0.0.1:" + port + "\n");
  run_git(h.ws, {"config", "credential.helper", "store --file " + store.string()});
  auto wrong = err(git::push_current_branch(h.ws.string()));
  EXPECT_TRUE(wrong.starts_with("git authentication failed: check your credentials / SSH key configuration (no usable "
                                "credentials for http://127.0.0.1:" + port + "/owner/repo.git"))
      << wrong;
  auto requests = h.requests();
  EXPECT_LE(std::count(requests.begin(), requests.end(), '\n'), 3) << requests;  // the bare try and two offers
}

// A reference update the remote refuses fails the push.
TEST(GitHttp, RefusedReferenceFailsThePush) {
  HttpOrigin h;
  h.origin(h.base + "/owner/repo.git");
  run_git(h.ws, {"config", "credential.helper", "!f() { echo username=alice; echo password=secret; }; f"});
  auto hook = h.srv / "owner/repo.git/hooks/pre-receive";
  write(hook, "#!/bin/sh\necho refused by policy >&2\nexit 1\n");
  fs::permissions(hook, fs::perms::owner_all);
  auto before = h.at(h.srv / "owner/repo.git", "main");
  commit_file(h.ws, "b.txt", "refused\n");
  EXPECT_EQ(err(git::push_current_branch(h.ws.string())), "push rejected: refs/heads/main: pre-receive hook declined");
  EXPECT_EQ(h.at(h.srv / "owner/repo.git", "main"), before);
}

}  // namespace

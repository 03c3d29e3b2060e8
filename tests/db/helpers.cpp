/*
 * Runs real command-line tools as child processes for the database tests and sets up the folders
 * and application state they work on. One spawning routine connects a child's input and output to
 * pipes; the one-shot runner feeds it a whole script and collects everything it prints, and the
 * sqlite3 and git helpers are built on that. Interactive keeps its child alive between calls
 * instead, so that a test can send text, wait for a marker in the output and finish later.
 * Failures of the tools are reported as test failures by the helpers that check the exit status.
 */
#include "helpers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace dbtest {

// Five tables without the nine columns that opening adds. Tests insert into some of them by
// position, so the order and number of columns matter.
const char* const kOlderSchema = R"sql(
CREATE TABLE workspaces (id TEXT PRIMARY KEY, path TEXT UNIQUE NOT NULL, name TEXT NOT NULL, last_opened_at INTEGER);
CREATE TABLE sessions (engine TEXT NOT NULL, session_id TEXT NOT NULL, workspace_path TEXT NOT NULL,
  file_path TEXT NOT NULL, file_size INTEGER NOT NULL, file_mtime_ms INTEGER NOT NULL,
  title TEXT NOT NULL DEFAULT '', preview TEXT NOT NULL DEFAULT '', created_at INTEGER, updated_at INTEGER,
  message_count INTEGER NOT NULL DEFAULT 0, pinned INTEGER NOT NULL DEFAULT 0, custom_title TEXT,
  PRIMARY KEY (engine, session_id));
CREATE TABLE web_devices (id TEXT PRIMARY KEY, user_agent TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL, approved_at INTEGER);
CREATE TABLE usage_ledger (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, engine TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '', session_id TEXT, workspace_path TEXT, input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0, cache_read INTEGER NOT NULL DEFAULT 0,
  cache_write INTEGER NOT NULL DEFAULT 0, duration_ms INTEGER);
CREATE TABLE accepted_internal_frames (engine TEXT NOT NULL, session_id TEXT NOT NULL, frame_hash TEXT NOT NULL,
  PRIMARY KEY (engine, session_id, frame_hash));
)sql";

namespace {

// The caller owns both pipe ends and must close them and wait for the pid. A pid of -1 means
// nothing was started.
struct Spawned {
  int pid = -1;
  int in = -1;
  int out = -1;
};

Spawned spawn(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
              const std::vector<std::string>& extra_env = {}) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. A child holding the write end of
  // its own input would never see it end. The dup2 copies below do not carry the flag and so
  // survive.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // Error output shares the pipe with normal output, so a tool's complaints turn up in the text
  // shown on failure.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    // Names are compared up to and including the equals sign: "HOME=/a" is dropped for "HOME=/b",
    // but "HOMEDIR=/a" is kept. Dropping the inherited entry leaves one value for the name.
    for (const auto& x : extra_env)
      if (entry.substr(0, entry.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1)) replaced = true;
    if (!replaced) env.push_back(*e);
  }
  for (const auto& x : extra_env) env.push_back(const_cast<char*>(x.c_str()));
  env.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  // The parent then closes the child's ends. If it kept the write end of the output pipe, reading
  // would never reach the end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return {};
  }
  return {pid, in_pipe[1], out_pipe[0]};
}

// write may take only part of the text: if 4 of 10 bytes go through, the loop goes on with the
// other 6. On an error it stops without reporting.
void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    auto n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= std::size_t(n);
  }
}

// Gives the exit code, or -1 if waiting failed or a signal ended the child.
int wait_pid(int pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::string& input, const std::filesystem::path& cwd,
              const std::vector<std::string>& extra_env) {
  auto child = spawn(argv, cwd, extra_env);
  if (child.pid < 0) return {};
  // Closing the input after writing tells the child that its script is over. The output is read to
  // its end before waiting, since a child blocked on a full pipe would never exit.
  write_all(child.in, input);
  ::close(child.in);
  RunResult result;
  char buf[4096];
  for (;;) {
    auto n = ::read(child.out, buf, sizeof buf);
    if (n <= 0) break;
    result.out.append(buf, std::size_t(n));
  }
  ::close(child.out);
  result.status = wait_pid(child.pid);
  return result;
}

std::string sqlite3(const std::filesystem::path& db, const std::string& script) {
  auto r = run({"sqlite3", db.string()}, script);
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

void git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  // The -c settings make commits independent of the user's own configuration. They must stand
  // before the subcommand, so args go in behind them.
  std::vector<std::string> argv{"git", "-c", "user.name=Test", "-c", "user.email=test@example.invalid",
                                "-c", "init.defaultBranch=main", "-c", "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(argv, {}, dir);
  ASSERT_EQ(r.status, 0) << r.out;
}

void make_repo(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  git(dir, {"init", "-q"});
  {
    auto f = dir / "README";
    FILE* out = std::fopen(f.c_str(), "w");
    std::fputs("hello\n", out);
    // Closing flushes the text to disk before git add reads it.
    std::fclose(out);
  }
  git(dir, {"add", "README"});
  git(dir, {"commit", "-q", "-m", "first"});
}

OutsideDir::OutsideDir() {
  // mkdtemp replaces the X characters in the string itself. If it fails, path_ stays empty and the
  // destructor removes nothing.
  auto pattern = (std::filesystem::temp_directory_path() / "orvane-db-XXXXXX").string();
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

OutsideDir::~OutsideDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

Interactive::Interactive(const std::vector<std::string>& argv) {
  auto child = spawn(argv, {});
  pid_ = child.pid;
  in_ = child.in;
  out_ = child.out;
}

Interactive::~Interactive() { finish(); }

void Interactive::send(const std::string& text) {
  if (in_ >= 0) write_all(in_, text);
}

// All output is kept in seen_, so a marker split over two reads, "he" and then "ld", is still
// found. One printed earlier matches at once, so each wait needs its own marker. The limit of ten
// seconds applies to each poll, not to the whole wait.
bool Interactive::wait_for(const std::string& marker) {
  char buf[1024];
  while (seen_.find(marker) == std::string::npos) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    auto n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    seen_.append(buf, std::size_t(n));
  }
  return true;
}

// Closing the input lets a child that reads to the end of its input exit, so it comes before the
// wait. Resetting pid_ makes a second call, such as the destructor's, return -1 at once.
int Interactive::finish() {
  if (pid_ < 0) return -1;
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  int status = wait_pid(pid_);
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  pid_ = -1;
  return status;
}

State::State(const std::filesystem::path& dir) : recorder(std::make_shared<Recorder>()), db_path(dir / "app.db") {
  auto opened = db::Db::open_with_schema(db_path);
  EXPECT_TRUE(opened.has_value()) << opened.error();
  if (opened) app.db = *opened;
  // The emitter gets the same recorder that State holds, so a test can inspect it there.
  app.emitter = std::make_shared<event_sink::EventEmitter>(recorder);
}

}  // namespace dbtest

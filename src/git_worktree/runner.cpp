/*
 * Runs git as a child process, collects its output and parses its worktree list. run_git starts
 * the child in its own session and waits in one poll loop for both output pipes, the child's exit
 * and an optional cancel. CreationCancelToken supplies that cancel: a run subscribes an eventfd,
 * and notify_waiters writes to the subscribed ones under a mutex. A non-zero exit is still a
 * result here; callers such as list_worktrees check the status and turn stderr into a message.
 */
#include "git_worktree/runner.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/run/child.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "util/json_member.hpp"
#include "util/utf8.hpp"

namespace git_worktree {

namespace proc = platform::process;

void CreationCancelToken::notify_waiters() {
  std::lock_guard lock(mutex_);
  for (int fd : waiters_) {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
}

// A failed eventfd gives -1, and the run then goes on without a wake-up. Non-blocking, so that a
// write in notify_waiters cannot stall while it holds the lock.
int CreationCancelToken::subscribe() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return -1;
  std::lock_guard lock(mutex_);
  waiters_.push_back(fd);
  return fd;
}

void CreationCancelToken::unsubscribe(int fd) {
  if (fd < 0) return;
  {
    std::lock_guard lock(mutex_);
    // Out of the list before the close: the kernel may give the number to another file at once,
    // and a later notify would write into that.
    std::erase(waiters_, fd);
  }
  ::close(fd);
}

namespace {

// Reads what is there; false once the pipe has ended (or failed: the bytes read
// so far are kept).
bool drain(int& fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // Takes the pipe out of the caller's poll loop; the descriptor is not closed here.
    fd = -1;
    return false;
  }
}

std::uint32_t code_of(const proc::ExitStatus& s) {
  if (s.code) return static_cast<std::uint32_t>(*s.code);
  // The shell's convention: a child ended by SIGKILL, signal 9, gives 137.
  if (s.signal) return 128u + static_cast<std::uint32_t>(*s.signal);
  return 1;
}

}  // namespace

util::Result<GitRunOutput> run_git(const std::string& repo, const std::vector<std::string>& args,
                                   CreationCancelToken* token) {
  auto env = platform::env::child_environment();
  auto git = proc::find_program("git", &env);
  if (!git) return util::fail("spawn git: No such file or directory (os error 2)");
  // Git then fails instead of asking for credentials at a terminal, which would leave the run
  // waiting.
  env["GIT_TERMINAL_PROMPT"] = "0";
  proc::SpawnOptions o;
  o.program = *git;
  o.args = {"-C", repo};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = std::move(env);
  o.stdout_mode = proc::Stdio::Pipe;
  o.stderr_mode = proc::Stdio::Pipe;
  o.new_session = true;
  auto child = proc::spawn(o);
  if (!child) return util::fail("spawn git: " + child.error());
  auto guard = engine::attach_kill_on_close_job(*child);

  int out_fd = child->stdout_fd(), err_fd = child->stderr_fd();
  // drain reads until EAGAIN; on a blocking pipe it would hang there, and the exit and the cancel
  // would go unseen.
  for (int fd : {out_fd, err_fd})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int wake_fd = token ? token->subscribe() : -1;
  GitRunOutput result;
  std::string out, err;
  bool exited = false;
  std::optional<std::chrono::steady_clock::time_point> exited_at;
  // After the exit, output still held open by something git left behind is
  // collected for a moment only; the kill group then ends the leftover.
  constexpr auto kAfterExit = std::chrono::milliseconds(200);
  // The exit alone does not end the loop, since output may still sit in the pipes; nor do closed
  // pipes, since the status is still to come.
  while (out_fd >= 0 || err_fd >= 0 || !exited) {
    pollfd fds[4];
    int n = 0, i_out = -1, i_err = -1, i_pid = -1, i_wake = -1;
    if (out_fd >= 0) { i_out = n; fds[n++] = {out_fd, POLLIN, 0}; }
    if (err_fd >= 0) { i_err = n; fds[n++] = {err_fd, POLLIN, 0}; }
    if (!exited) { i_pid = n; fds[n++] = {child->pidfd(), POLLIN, 0}; }
    if (!exited && wake_fd >= 0) { i_wake = n; fds[n++] = {wake_fd, POLLIN, 0}; }
    int timeout = -1;
    if (exited_at) {
      auto left = kAfterExit - (std::chrono::steady_clock::now() - *exited_at);
      if (left <= std::chrono::milliseconds(0)) break;
      // Rounded up: with 0.4 ms left the cast gives 0, and poll would return at once, over and
      // over, until the time is up.
      timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (token) token->unsubscribe(wake_fd);
      return util::fail(std::string("wait git: ") + std::strerror(errno));
    }
    // Any event counts, not just POLLIN, because a closed pipe may report POLLHUP alone and only a
    // read finds its end.
    if (i_out >= 0 && fds[i_out].revents) drain(out_fd, out);
    if (i_err >= 0 && fds[i_err].revents) drain(err_fd, err);
    // The eventfd is not read, so it stays ready, and the flag keeps the kill to one time. The
    // loop goes on to collect the exit, so a canceled run still returns its status and output.
    if (i_wake >= 0 && fds[i_wake].revents && !result.canceled) {
      result.canceled = true;
      engine::registry::kill_process_tree(*child);
      (void)child->signal(SIGKILL);
    }
    if (i_pid >= 0 && fds[i_pid].revents) {
      auto status = child->wait();
      // Once waited for, the child is gone; dropping the wake-up here keeps a late cancel from
      // signaling it.
      if (token) token->unsubscribe(wake_fd), wake_fd = -1;
      if (!status) return util::fail("wait git: " + status.error());
      result.status = code_of(*status);
      exited = true;
      exited_at = std::chrono::steady_clock::now();
    }
  }
  if (token && wake_fd >= 0) token->unsubscribe(wake_fd);
  // Decoded only at the end, because a character may be split between two reads.
  result.stdout_text = util::lossy_utf8(out);
  result.stderr_text = util::lossy_utf8(err);
  return result;
}

std::string stderr_summary(std::string_view text) {
  text = util::trim_unicode_space_view(text);
  if (text.size() <= 300) return std::string(text);
  // Steps back over UTF-8 continuation bytes so that no character is split: if one fills bytes 299
  // to 301, the cut moves from 300 to 299.
  std::size_t cut = 300;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

nlohmann::ordered_json to_json(const WorktreeInfo& w) {
  nlohmann::ordered_json j;
  j["path"] = w.path;
  j["branch"] = util::json_or_null<nlohmann::ordered_json>(w.branch);
  j["head"] = w.head;
  j["isMain"] = w.is_main;
  j["locked"] = w.locked;
  util::set_if_present(j, "lockReason", w.lock_reason);
  j["prunable"] = w.prunable;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<WorktreeInfo>& list) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& w : list) a.push_back(to_json(w));
  return a;
}

// A "worktree " line opens a record and the lines after it fill it in. Blank and unknown lines
// change nothing, and lines before the first record are skipped.
std::vector<WorktreeInfo> parse_worktree_porcelain(std::string_view text) {
  std::vector<WorktreeInfo> result;
  std::optional<WorktreeInfo> current;
  auto rest = [](std::string_view line, std::string_view prefix) -> std::optional<std::string_view> {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    return std::nullopt;
  };
  while (true) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto p = rest(line, "worktree ")) {
      if (current) result.push_back(std::move(*current));
      current = WorktreeInfo{};
      current->path = std::string(*p);
      // Git lists the main working tree first. The previous record was pushed above, so the list
      // is empty only for the first one.
      current->is_main = result.empty();
    } else if (current) {
      if (auto h = rest(line, "HEAD ")) {
        current->head = std::string(*h);
      } else if (auto b = rest(line, "branch ")) {
        std::string_view name = *b;
        // Eleven is the length of "refs/heads/": "refs/heads/fix/a" becomes "fix/a".
        if (name.starts_with("refs/heads/")) name.remove_prefix(11);
        current->branch = std::string(name);
      } else if (line == "detached") {
        current->branch.reset();
      } else if (line == "locked") {
        current->locked = true;
      } else if (auto reason = rest(line, "locked ")) {
        current->locked = true;
        current->lock_reason = std::string(*reason);
      } else if (line == "prunable" || line.starts_with("prunable ")) {
        current->prunable = true;
      }
    }
    // Tested after the line was handled, so a last line without a newline still counts.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (current) result.push_back(std::move(*current));
  return result;
}

util::Result<std::vector<WorktreeInfo>> list_worktrees(const std::string& repo) {
  auto run = run_git(repo, {"worktree", "list", "--porcelain"});
  if (!run) return util::fail(run.error());
  if (run->status != 0) return util::fail(stderr_summary(run->stderr_text));
  return parse_worktree_porcelain(run->stdout_text);
}

}  // namespace git_worktree

// The git command line for the worktree commands: one runner that can be
// cancelled through a creation's token, the short form of git's error output,
// and the worktree listing.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace git_worktree {

// Shared by a creation's table entry, the creation and the runner. A wake-up
// reaches only those waiting at that moment; `canceled` remembers it.
class CreationCancelToken {
 public:
  std::atomic<bool> canceled{false};
  void notify_waiters();
  // The runner waits on an eventfd it registers here for as long as it waits.
  int subscribe();
  void unsubscribe(int fd);

 private:
  std::mutex mutex_;
  std::vector<int> waiters_;
};

struct GitRunOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::uint32_t status = 0;  // a child killed by a signal reads 128 + the signal
  bool canceled = false;
};

// Runs "git -C <repo> <args...>" found on PATH, in a session of its own (no
// terminal to prompt on) with GIT_TERMINAL_PROMPT=0, standard input on
// /dev/null, both pipes drained while it runs. A non-zero exit is not an error
// here; errors are "spawn git: ..." and "wait git: ...".
util::Result<GitRunOutput> run_git(const std::string& repo, const std::vector<std::string>& args,
                                   CreationCancelToken* token = nullptr);

// Trimmed; beyond 300 bytes cut at a character boundary with "…" after it.
std::string stderr_summary(std::string_view text);

struct WorktreeInfo {
  std::string path;
  std::optional<std::string> branch;
  std::string head;
  bool is_main = false;
  bool locked = false;
  std::optional<std::string> lock_reason;
  bool prunable = false;
  bool operator==(const WorktreeInfo&) const = default;
};
nlohmann::ordered_json to_json(const WorktreeInfo& info);
nlohmann::ordered_json to_json(const std::vector<WorktreeInfo>& list);

std::vector<WorktreeInfo> parse_worktree_porcelain(std::string_view text);
util::Result<std::vector<WorktreeInfo>> list_worktrees(const std::string& repo);

}  // namespace git_worktree

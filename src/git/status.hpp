// The git panel's view of one repository, the per-call status cache and the
// short summaries of repository roots. Nothing here writes to a repository.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "git/repo.hpp"
#include "util/result.hpp"

struct git_index;

namespace git {

struct GitFileEntry {
  std::string path;
  std::string status;
  std::optional<std::uint64_t> additions;  // with deletions: both or neither
  std::optional<std::uint64_t> deletions;
};

struct GitStatus {
  std::string branch;
  std::vector<GitFileEntry> staged;
  std::vector<GitFileEntry> unstaged;
  std::vector<GitFileEntry> untracked;
  std::optional<std::uint64_t> ahead;  // with behind: both or neither
  std::optional<std::uint64_t> behind;
};

struct RepositorySummary {
  std::string path;  // the folder as the caller gave it
  std::string branch;
  std::uint64_t changed = 0;
  std::uint64_t untracked = 0;
};

nlohmann::ordered_json to_json(const GitFileEntry& entry);
nlohmann::ordered_json to_json(const GitStatus& status);
nlohmann::ordered_json to_json(const RepositorySummary& summary);
nlohmann::ordered_json to_json(const std::vector<RepositorySummary>& summaries);

// "deleted", "renamed", "added", "typechange" or "modified", from all the bits.
std::string status_word(unsigned bits);

// True when the path's stage-0 index entry carries the skip-worktree flag.
bool is_skip_worktree(git_index* index, const std::string& path);

// Added and removed lines per new-file path of a diff.
struct LineCount {
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
};

// Lines of an untracked file for the panel: nothing for a file that is not a
// regular file, is larger than 1 MiB, holds a NUL byte, has more than 100,000
// lines or cannot be read.
std::optional<LineCount> count_untracked_lines(const std::filesystem::path& file);

// The work of git_status on a path the caller has already admitted.
util::Result<GitStatus> read_status(const std::string& path);

// The branch as the panel shows it: HEAD's short name, else "HEAD".
std::string branch_name(git_repository* repo);

// One status scan's rows: repository path (its bytes, which need not be
// text) and the entry's status bits.
struct StatusRow {
  std::string path;
  unsigned bits = 0;
};

// Lives for one command call: each repository (by canonical git directory) is
// scanned at most once.
class StatusCache {
 public:
  explicit StatusCache(bool recurse_untracked) : recurse_untracked_(recurse_untracked) {}
  bool recurse_untracked() const { return recurse_untracked_; }
  // How many scans this cache ran (for tests and benchmarks).
  int scans() const { return scans_; }

 private:
  friend const std::vector<StatusRow>* cached_statuses(StatusCache& cache, git_repository* repo);
  bool recurse_untracked_;
  int scans_ = 0;
  std::map<std::string, std::optional<std::vector<StatusRow>>> scanned_;  // nullopt: the scan failed
};

// The repository's rows, scanning it on first use; nullptr when the scan failed
// or the git directory cannot be made canonical. Valid while the cache lives.
const std::vector<StatusRow>* cached_statuses(StatusCache& cache, git_repository* repo);

// A repository whose working directory is exactly `folder`, or nothing.
std::optional<Repo> open_repo_root(const std::filesystem::path& folder);

// The summary of the repository rooted at `folder`; `label` becomes its path.
std::optional<RepositorySummary> summarize_repo(const std::filesystem::path& folder, const std::string& label,
                                                StatusCache& cache);
std::optional<RepositorySummary> summarize_repo(const std::string& folder, StatusCache& cache);

// The path guard of the commands: the path to work on, or why it is refused.
using Admit = std::function<util::Result<std::filesystem::path>(const std::string& path)>;

// git_repository_summaries: one fresh cache per path, the caller's order kept;
// refused and non-root folders give no row.
std::vector<RepositorySummary> collect_repository_summaries(const std::vector<std::string>& paths,
                                                            const Admit& admit);

namespace testing {
// Runs inside every git_status scan, before the status list is made.
void set_status_scan_hook(std::function<void()> hook);
// Spreads every git_status call's scan and counts over at least two threads,
// however small the repository and however few the processors.
void set_status_always_spread(bool always);
// Whether git_status may walk the tracked files itself (on by default); off,
// every scan is the library's, as the answer to compare with.
void set_status_walk_tracked(bool walk);
// How many git_status scans the tracked walk answered.
int status_walks_answered();
// How many unindexed names those walks left to the library's narrowed scan.
int status_names_left_to_library();
}  // namespace testing

}  // namespace git

// Real repositories made with the git command line, and git itself as the
// oracle of what the read side must report.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/dispatch.hpp"
#include "git/status.hpp"
#include "support/temp_home.hpp"

namespace gittest {

namespace fs = std::filesystem;

inline std::string err(const util::Status& s) { return s ? "<ok>" : s.error(); }
inline std::string error_of(const dispatch::Reply& r) {
  return r ? "<ok>" : (r.error().is_string() ? r.error().get<std::string>() : r.error().dump());
}

struct Cli {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs git in `dir` with a fixed identity and no user or system configuration.
Cli git_cli(const fs::path& dir, const std::vector<std::string>& args);
// The same, failing the test when git does not succeed; answers standard output.
std::string run_git(const fs::path& dir, const std::vector<std::string>& args);

// A fresh repository on branch main (no commits).
fs::path init_repo(const fs::path& dir);
// Writes the file (folders made) and commits everything.
void commit_file(const fs::path& repo, const std::string& name, const std::string& content,
                 const std::string& message = "change");

void write(const fs::path& file, const std::string& content);

// What git reports of a repository, in the shape git_status answers.
struct Row {
  std::string path;
  std::string status;
  long additions = -1;  // -1: absent
  long deletions = -1;
  bool operator==(const Row&) const = default;
};
struct Expected {
  std::vector<Row> staged, unstaged, untracked;  // untracked: without counts
};
Expected git_oracle(const fs::path& repo);

std::string describe(const std::vector<Row>& rows);

// A guard that admits every path as given.
git::Admit admit_all();

// A folder under the system temporary folder, outside every repository.
class OutsideDir {
 public:
  OutsideDir();
  ~OutsideDir();
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

}  // namespace gittest

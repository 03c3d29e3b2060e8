#include "fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/env.hpp"
#include "platform/process.hpp"

namespace gittest {

Cli git_cli(const fs::path& dir, const std::vector<std::string>& args) {
  namespace process = platform::process;
  process::SpawnOptions o;
  o.program = process::find_program("git").value_or("/usr/bin/git");
  o.args = {"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "-c", "init.defaultBranch=main",
            "-c", "commit.gpgsign=false", "-c", "core.autocrlf=false", "-c", "protocol.file.allow=always"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  auto env = platform::env::child_environment();
  env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  env["LC_ALL"] = "C";
  o.env = std::move(env);
  o.cwd = dir;
  o.stdout_mode = process::Stdio::Pipe;
  o.stderr_mode = process::Stdio::Pipe;
  auto r = process::run_with_timeout(o, std::chrono::seconds(60), 256 * 1024 * 1024);
  if (!r) return {-1, "", r.error()};
  return {r->status.code.value_or(-1), std::move(r->stdout_text), std::move(r->stderr_text)};
}

std::string run_git(const fs::path& dir, const std::vector<std::string>& args) {
  auto r = git_cli(dir, args);
  std::string joined;
  for (auto& a : args) joined += " " + a;
  EXPECT_EQ(r.code, 0) << "git" << joined << ": " << r.err;
  return r.out;
}

void write(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

fs::path init_repo(const fs::path& dir) {
  fs::create_directories(dir);
  run_git(dir, {"init", "-q"});
  return dir;
}

void commit_file(const fs::path& repo, const std::string& name, const std::string& content,
                 const std::string& message) {
  write(repo / name, content);
  run_git(repo, {"add", "-A"});
  run_git(repo, {"commit", "-q", "-m", message});
}

namespace {

std::string word(char x, char y) {
  if (x == 'D' || y == 'D') return "deleted";
  if (x == 'R' || y == 'R') return "renamed";
  if (x == 'A' || y == 'A') return "added";
  if (x == 'T' || y == 'T') return "typechange";
  return "modified";
}

std::map<std::string, std::pair<long, long>> numstat(const std::string& text) {
  std::map<std::string, std::pair<long, long>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    auto a = line.substr(0, t1), d = line.substr(t1 + 1, t2 - t1 - 1);
    // Binary files count nothing on our side.
    out[line.substr(t2 + 1)] = {a == "-" ? 0 : std::stol(a), d == "-" ? 0 : std::stol(d)};
  }
  return out;
}

}  // namespace

Expected git_oracle(const fs::path& repo) {
  Expected e;
  std::istringstream in(run_git(repo, {"status", "--porcelain=v2", "-uall", "--no-renames"}));
  auto staged_counts = numstat(run_git(repo, {"diff", "--cached", "--numstat", "--no-renames"}));
  auto unstaged_counts = numstat(run_git(repo, {"diff", "--numstat", "--no-renames"}));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("? ")) {
      e.untracked.push_back({line.substr(2), "added"});
      continue;
    }
    if (!line.starts_with("1 ")) continue;
    char x = line[2], y = line[3];
    // "1 XY sub mH mI mW hH hI path": the path follows the eighth space.
    std::size_t pos = 0;
    for (int i = 0; i < 8; ++i) pos = line.find(' ', pos) + 1;
    std::string path = line.substr(pos);
    auto row = [&](auto& counts) {
      Row r{path, word(x, y)};
      if (auto it = counts.find(path); it != counts.end()) {
        r.additions = it->second.first;
        r.deletions = it->second.second;
      }
      return r;
    };
    if (x != '.') e.staged.push_back(row(staged_counts));
    if (y != '.') e.unstaged.push_back(row(unstaged_counts));
  }
  return e;
}

std::string describe(const std::vector<Row>& rows) {
  std::string out;
  for (auto& r : rows) out += r.path + " " + r.status + " " + std::to_string(r.additions) + "/" + std::to_string(r.deletions) + "; ";
  return out;
}

git::Admit admit_all() {
  return [](const std::string& p) -> util::Result<fs::path> { return fs::path(p); };
}

OutsideDir::OutsideDir() {
  std::string tmpl = (fs::temp_directory_path() / "orvane-git-XXXXXX").string();
  if (::mkdtemp(tmpl.data())) path_ = fs::canonical(tmpl);
}

OutsideDir::~OutsideDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

}  // namespace gittest

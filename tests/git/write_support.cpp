/*
 * Helpers for the git tests: one redirects libgit2's configuration lookup for the whole process,
 * so it has to run before the code under test opens a repository; the others return file bytes and
 * git output as strings to compare.
 */
#include "write_support.hpp"

#include <git2.h>

#include <fstream>
#include <sstream>

#include "fixture.hpp"
#include "git/repo.hpp"

namespace gittest {

void isolate_libgit2(const std::filesystem::path& home) {
  git::ensure_libgit2();
  std::filesystem::create_directories(home);
  for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_PROGRAMDATA})
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, home.c_str());
}

std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string git_line(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  // More than one trailing line end is removed.
  auto out = run_git(repo, args);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace gittest

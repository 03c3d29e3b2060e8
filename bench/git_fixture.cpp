/*
 * Runs shell scripts with a controlled git environment and assembles sample text from installed
 * headers; the two functions share no state and signal failure by returning false or an empty
 * string.
 */
#include "git_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "util/utf8.hpp"

namespace bench_git {

bool sh(const std::filesystem::path& dir, const std::string& script) {
  namespace process = platform::process;
  process::SpawnOptions o;
  o.program = "/bin/sh";
  // With -e the shell stops at the first unguarded failing command, so a later success cannot hide
  // it; in a pipeline only the last command's status counts.
  o.args = {"-ec", script};
  auto env = platform::env::child_environment();
  env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  env["GIT_AUTHOR_NAME"] = env["GIT_COMMITTER_NAME"] = "Bench";
  env["GIT_AUTHOR_EMAIL"] = env["GIT_COMMITTER_EMAIL"] = "bench@example.invalid";
  o.env = std::move(env);
  o.cwd = dir;
  o.stderr_mode = process::Stdio::Pipe;
  auto r = process::run_with_timeout(o, std::chrono::minutes(10));
  if (r && r->status.code == 0) return true;
  std::fprintf(stderr, "[bench] script failed: %s\n%s\n", script.c_str(), r ? r->stderr_text.c_str() : r.error().c_str());
  return false;
}

std::string header_text(std::size_t bytes) {
  namespace fs = std::filesystem;
  std::vector<fs::path> headers;
  std::error_code ec;
  for (fs::recursive_directory_iterator it("/usr/include", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && it->path().extension() == ".h") headers.push_back(it->path());
  // Directory iteration order is unspecified; sorting makes the text repeatable for the same
  // installed headers.
  std::sort(headers.begin(), headers.end());
  std::string text;
  for (const auto& h : headers) {
    if (text.size() >= bytes) break;
    std::ifstream in(h, std::ios::binary);
    std::string one{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The explicit length 2 keeps the NUL in the searched set; a plain literal would end before
    // it.
    if (one.empty() || one.back() != '\n' || one.find_first_of(std::string_view("\r\0", 2)) != std::string::npos ||
        !util::valid_utf8(one))
      continue;
    text += one;
  }
  if (text.size() < bytes) return {};
  // Every piece ends with a line feed, so the search succeeds for nonzero sizes: "ab\ncd\n" with
  // bytes 4 finds index 5 and keeps 6.
  text.resize(text.find('\n', bytes - 1) + 1);
  return text;
}

}  // namespace bench_git

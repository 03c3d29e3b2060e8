#include "git_fixture.hpp"

#include <chrono>
#include <cstdio>

#include "platform/env.hpp"
#include "platform/process.hpp"

namespace bench_git {

bool sh(const std::filesystem::path& dir, const std::string& script) {
  namespace process = platform::process;
  process::SpawnOptions o;
  o.program = "/bin/sh";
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

}  // namespace bench_git

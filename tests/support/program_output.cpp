/*
 * Runs a program to its end or a time limit with both output streams piped, and folds the result
 * into one string for callers that only compare text.
 */
#include "support/program_output.hpp"

namespace testing_support {

util::Result<platform::process::Output> run_program(const std::string& program, std::vector<std::string> args,
                                                    std::chrono::seconds limit) {
  platform::process::SpawnOptions o;
  // A name the lookup does not find is passed on as given.
  o.program = platform::process::find_program(program).value_or(program);
  o.args = std::move(args);
  o.stdout_mode = platform::process::Stdio::Pipe;
  o.stderr_mode = platform::process::Stdio::Pipe;
  return platform::process::run_with_timeout(o, limit);
}

std::string program_output(const std::string& program, std::vector<std::string> args) {
  auto r = run_program(program, std::move(args));
  // Two cases share the mark: no result at all, and a run that ended without success.
  if (!r || !r->status.success()) return "<failed>" + (r ? r->stderr_text : r.error());
  return r->stdout_text;
}

}  // namespace testing_support

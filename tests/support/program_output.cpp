#include "support/program_output.hpp"

#include <chrono>

#include "platform/process.hpp"

namespace testing_support {

std::string program_output(const std::string& program, std::vector<std::string> args) {
  platform::process::SpawnOptions o;
  o.program = platform::process::find_program(program).value_or(program);
  o.args = std::move(args);
  o.stdout_mode = platform::process::Stdio::Pipe;
  o.stderr_mode = platform::process::Stdio::Pipe;
  auto r = platform::process::run_with_timeout(o, std::chrono::seconds(20));
  if (!r || !r->status.success()) return "<failed>" + (r ? r->stderr_text : r.error());
  return r->stdout_text;
}

}  // namespace testing_support

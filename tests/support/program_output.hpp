// Running a program the way a test checks on the files it made: an argument
// vector, never a shell, and a wait with a limit.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace testing_support {

// Runs `program` (looked up on PATH when it is a bare name) with both output
// streams kept, for at most `limit`; why it did not run when it did not.
util::Result<platform::process::Output> run_program(const std::string& program, std::vector<std::string> args,
                                                    std::chrono::seconds limit = std::chrono::seconds(20));

// Its standard output, or "<failed>" and its standard error (or why it did not
// run) when it does not succeed.
std::string program_output(const std::string& program, std::vector<std::string> args);

}  // namespace testing_support

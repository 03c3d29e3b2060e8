// Running a program the way a test checks on the files it made: an argument
// vector, never a shell, and a wait of at most 20 s.
#pragma once
#include <string>
#include <vector>

namespace testing_support {

// Runs `program` (looked up on PATH when it is a bare name) and answers its
// standard output, or "<failed>" and its standard error (or why it did not
// start) when it does not succeed.
std::string program_output(const std::string& program, std::vector<std::string> args);

}  // namespace testing_support

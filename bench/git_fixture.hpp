// Git fixtures for the benchmarks, made with the git command line.
#pragma once
#include <filesystem>
#include <string>

namespace bench_git {

// Runs one shell script in `dir` under a fixed identity and without the user's
// git configuration; false (with the script's standard error printed) on failure.
bool sh(const std::filesystem::path& dir, const std::string& script);

}  // namespace bench_git

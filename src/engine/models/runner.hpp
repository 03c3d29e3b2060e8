// The local CLI runner the model sources share, the limits they run under, and
// the two pieces of every remote listing command line.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/wsl_transport.hpp"
#include "util/result.hpp"

namespace engine::models {

// Process-wide limits of the catalog (tests shorten them).
struct Limits {
  std::chrono::milliseconds command{15'000};  // each local listing command
  std::chrono::milliseconds probe{20'000};    // each protocol probe
};
Limits limits();
void set_limits(Limits limits);

// Runs the engine's executable with fixed arguments, no standard input, PATH its
// own folder then the default search path; answers standard output (lossy
// UTF-8) on exit status 0. `label` names the command in the failure.
// The engine's executable: the settings (defaults when unreadable), then the search.
std::string engine_program(std::string_view engine);

util::Result<std::string> run_model_command(const std::string& program, const std::vector<std::string>& args,
                                            std::string_view label, std::chrono::milliseconds limit);
util::Result<std::string> run_model_command(const std::string& program, const std::vector<std::string>& args,
                                            std::string_view label);

}  // namespace engine::models

namespace engine::models::wsl {

// The remote working folder ("~" when none); none when it is not a shell-safe word.
std::optional<std::string> remote_cd_dir(const wsl_transport::RemoteTarget& target);
// The engine's `enginePaths` entry; none when missing, empty or holding any
// character but ASCII letters, digits and "-./_~". Both pieces go into the
// scripts unquoted: these character rules are what keeps that safe.
std::optional<std::string> remote_engine_command(const wsl_transport::RemoteTarget& target, std::string_view engine);

}  // namespace engine::models::wsl

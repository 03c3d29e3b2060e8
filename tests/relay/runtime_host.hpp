// The relay Worker in the real Workers runtime (miniflare and workerd) on
// loopback, for as long as the object lives; kill() ends node and workerd
// with SIGKILL, without a word to either, as a crash leaves them.
#pragma once
#include <unistd.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/npm_pins.hpp"

namespace relay_testing {

inline const std::string kRuntimeKey = "23456789BCDFGHJKLMNPQRSTVWXZ2345";

inline std::string runtime_modules() { return (testing_support::npm_pins("npm-worker") / "node_modules").string(); }

class RuntimeHost {
 public:
  // On `port`, or one the system picks.
  explicit RuntimeHost(int port = 0) {
    namespace proc = platform::process;
    group_ = *proc::KillGroup::create();
    proc::SpawnOptions o;
    o.program = *proc::find_program("node");
    o.args = {std::string(ORVANE_TEST_SOURCE_DIR) + "/peers/relay_worker_host.mjs", runtime_modules(),
              std::string(ORVANE_SOURCE_DIR) + "/src/relay/worker.js", kRuntimeKey,
              nlohmann::json{{"port", port}}.dump()};
    o.stdin_mode = proc::Stdio::Pipe;
    o.stdout_mode = proc::Stdio::Pipe;
    o.group = group_;
    child_ = std::move(*proc::spawn(o));
    std::string line;
    char c;
    while (::read(child_.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    this->port = nlohmann::json::parse(line, nullptr, false).value("port", 0);
  }
  ~RuntimeHost() { kill(); }
  RuntimeHost(const RuntimeHost&) = delete;
  RuntimeHost& operator=(const RuntimeHost&) = delete;
  void kill() {
    if (killed_) return;
    killed_ = true;
    group_->kill();
    (void)child_.wait();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  int port = 0;

 private:
  std::shared_ptr<platform::process::KillGroup> group_;
  platform::process::Child child_;
  bool killed_ = false;
};

}  // namespace relay_testing

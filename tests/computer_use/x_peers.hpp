// Peers of the screen and input tests: an Xvfb with monitors set by xrandr,
// the recording X client of tests/peers, and DISPLAY pointed at the server.
#pragma once
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/peers.hpp"
#include "support/xvfb.hpp"

namespace cu_test {

// A variable set (or unset) in the environment overlay for the test's
// lifetime, the overlay as it was afterwards.
class EnvVariable {
 public:
  EnvVariable(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), old_(platform::env::get(name_)) {
    if (value) platform::env::set(name_, *value);
    else platform::env::unset(name_);
  }
  ~EnvVariable() {
    if (old_) platform::env::set(name_, *old_);
    else platform::env::reset(name_);
  }
  EnvVariable(const EnvVariable&) = delete;
  EnvVariable& operator=(const EnvVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class DisplayVariable : public EnvVariable {
 public:
  explicit DisplayVariable(const std::optional<std::string>& value) : EnvVariable("DISPLAY", value) {}
};

inline bool have_program(const std::string& name) { return platform::process::find_program(name).has_value(); }

// Runs a program to its end with DISPLAY set; its exit code, -1 when it could not run.
inline int run_on(const std::string& display, const std::string& program, const std::vector<std::string>& args,
                  std::string* output = nullptr) {
  auto path = platform::process::find_program(program);
  if (!path) return -1;
  platform::process::SpawnOptions o;
  o.program = *path;
  o.args = args;
  auto env = platform::env::child_environment();
  env["DISPLAY"] = display;
  o.env = env;
  o.stdout_mode = platform::process::Stdio::Pipe;
  auto out = platform::process::run_with_timeout(o, std::chrono::seconds(20));
  if (!out) return -1;
  if (output) *output = out->stdout_text;
  return out->status.code.value_or(-1);
}

// The screen of the two-monitor tests: LEFT 2560x1440 at the origin and
// RIGHT 1280x720 beside it, RIGHT primary when `right_primary`.
inline void set_two_monitors(const std::string& display, bool right_primary) {
  ASSERT_EQ(run_on(display, "xrandr", {"--setmonitor", "LEFT", "2560/677x1440/381+0+0", "screen"}), 0);
  ASSERT_EQ(run_on(display, "xrandr",
                   {"--setmonitor", right_primary ? "*RIGHT" : "RIGHT", "1280/338x720/190+2560+0", "none"}),
            0);
}

// The recording client: its JSON lines as they come.
class Recorder {
 public:
  Recorder(const std::string& display, const std::vector<std::string>& areas) {
    platform::process::SpawnOptions o;
    o.program = std::filesystem::path(ORVANE_TEST_BINARY_DIR) / "peers" / "x_recorder";
    o.args = areas;
    auto env = platform::env::child_environment();
    env["DISPLAY"] = display;
    o.env = env;
    o.stdout_mode = platform::process::Stdio::Pipe;
    group_ = platform::process::KillGroup::create().value();
    o.group = group_;
    auto child = platform::process::spawn(o);
    if (!child) return;
    child_ = std::make_unique<platform::process::Child>(std::move(*child));
    group_->add(*child_);
    int fd = child_->stdout_fd();
    reader_ = std::thread([this, fd] {
      std::string buf;
      char chunk[4096];
      for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, std::size_t(n));
        std::size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          auto line = nlohmann::json::parse(buf.substr(0, nl), nullptr, false);
          buf.erase(0, nl + 1);
          std::lock_guard lock(mutex_);
          if (line.is_object() && line.value("event", "") == "ready") ready_ = true;
          else if (line.is_object()) events_.push_back(std::move(line));
          cv_.notify_all();
        }
      }
    });
  }
  ~Recorder() {
    if (group_) group_->kill();
    if (reader_.joinable()) reader_.join();
  }
  bool wait_ready() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ready_; });
  }
  // Waits until `done` holds over the events so far (10 s at most); the events.
  std::vector<nlohmann::json> wait(const std::function<bool(const std::vector<nlohmann::json>&)>& done) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done(events_); });
    return events_;
  }
  std::vector<nlohmann::json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::shared_ptr<platform::process::KillGroup> group_;
  std::unique_ptr<platform::process::Child> child_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::vector<nlohmann::json> events_;
};

// Events of one kind, in order.
inline std::vector<nlohmann::json> only(const std::vector<nlohmann::json>& events, const std::string& kind) {
  std::vector<nlohmann::json> out;
  for (auto& e : events)
    if (e["event"] == kind) out.push_back(e);
  return out;
}

}  // namespace cu_test

// Skips (fails under CI) unless the programs are installed.
#define CU_REQUIRE_PROGRAMS(...)                                                         \
  for (const char* program_ : {__VA_ARGS__})                                             \
    if (!cu_test::have_program(program_)) ORVANE_SKIP_WITHOUT_PEER() << program_ << " is not installed"

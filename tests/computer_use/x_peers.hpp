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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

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
    // spawn put the child in the group already (o.group): adding it again changes nothing.
    (void)group_->add(*child_);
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

// A loopback stand-in for an X server that refuses connections: the first
// `refusals` get the set-up's Failed reply, as a server at its client limit
// answers; each one after is relayed to the real server's socket.
class RefusingXServer {
 public:
  RefusingXServer(const std::string& display, int refusals) : refusals_(refusals) {
    real_ = "/tmp/.X11-unix/X" + display.substr(1);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Display numbers far above the ones Xvfb picks for itself.
    for (number_ = 400; number_ < 600; ++number_) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(std::uint16_t(6000 + number_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    }
    ::listen(listener_, 64);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~RefusingXServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : relays_) t.join();  // only the acceptor added to them
  }
  std::string display() const { return fmt::format("127.0.0.1:{}", number_); }
  int refused() const { return refused_; }
  // Connections taken so far, refused or relayed.
  int accepted() const { return accepted_; }

 private:
  void accept_loop() {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      ++accepted_;
      if (refused_ < refusals_) {
        ++refused_;
        refuse(client);
        continue;
      }
      std::lock_guard lock(mutex_);
      open_.push_back(client);
      relays_.emplace_back([this, client] { relay(client); });
    }
  }
  // Reads the client's set-up request and answers Failed in its byte order.
  static void refuse(int client) {
    unsigned char head[12] = {};
    if (::recv(client, head, sizeof head, MSG_WAITALL) == ssize_t(sizeof head)) {
      const bool little = head[0] == 'l';
      auto u16 = [&](const unsigned char* p) { return little ? p[0] | p[1] << 8 : p[0] << 8 | p[1]; };
      std::vector<unsigned char> auth(std::size_t((u16(head + 6) + 3) / 4 * 4 + (u16(head + 8) + 3) / 4 * 4));
      if (!auth.empty()) (void)::recv(client, auth.data(), auth.size(), MSG_WAITALL);
      const std::string reason = "Maximum number of clients reached";
      const std::size_t padded = (reason.size() + 3) / 4 * 4;
      std::vector<unsigned char> reply(8 + padded);
      reply[1] = static_cast<unsigned char>(reason.size());
      auto put16 = [&](std::size_t at, unsigned v) {
        reply[at] = static_cast<unsigned char>(little ? v & 0xff : v >> 8);
        reply[at + 1] = static_cast<unsigned char>(little ? v >> 8 : v & 0xff);
      };
      put16(2, 11);
      put16(6, unsigned(padded / 4));
      std::memcpy(reply.data() + 8, reason.data(), reason.size());
      (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(client);
  }
  void relay(int client) {
    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, real_.c_str(), sizeof addr.sun_path - 1);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buf[65536];
      for (bool open = true; open;) {
        if (::poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2 && open; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
          open = n > 0 && ::send(fds[1 - i].fd, buf, std::size_t(n), MSG_NOSIGNAL) == n;
        }
      }
    }
    ::close(server);
    std::lock_guard lock(mutex_);
    open_.erase(std::find(open_.begin(), open_.end(), client));
    ::close(client);
  }

  int refusals_;
  std::atomic<int> refused_{0};
  std::atomic<int> accepted_{0};
  int number_ = 0;
  int listener_ = -1;
  std::string real_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> relays_;
};

}  // namespace cu_test

// Skips (fails under CI) unless the programs are installed.
#define CU_REQUIRE_PROGRAMS(...)                                                         \
  for (const char* program_ : {__VA_ARGS__})                                             \
    if (!cu_test::have_program(program_)) ORVANE_SKIP_WITHOUT_PEER() << program_ << " is not installed"

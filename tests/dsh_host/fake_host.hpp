// The scripted DSH host (tests/peers/fake_dsh) started by a test, and the
// scratch folder its credentials and logs go to.
#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace dsh_test {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr const char* kToken = "Tok-123_abc";
inline constexpr const char* kCookiePair = "dsh_sid=c00kie";

// Points the DSH host files (credentials, logs, sealing key) at a scratch folder.
struct ScratchHome {
  testing_support::ScratchDir dir{"dsh"};
  fs::path app_home() const { return dir.path() / "home"; }
  fs::path key_file() const { return dir.path() / "keys" / "seal.key"; }
  ScratchHome();
  ~ScratchHome();
};

class FakeHost {
 public:
  // Starts `fake_dsh web --host 127.0.0.1 --port 0 --no-open` with the extra
  // environment; waits for its token line unless the scenario delays or skips it.
  explicit FakeHost(std::map<std::string, std::string> env = {}, bool wait_ready = true);
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  const std::string& origin() const { return origin_; }
  std::uint16_t port() const { return port_; }
  // Replies by method: {"status", "body", "headers", "delay_ms"}.
  void set_replies(const json& replies);
  void set_reply(const std::string& method, int status, const std::string& body);
  // The WebSocket scenario: {"handshake", "open": {stream: actions}, "after": {method: actions}}.
  void set_stream(const json& scenario);
  // Every request so far, in order.
  std::vector<json> records() const;

 private:
  testing_support::ScratchDir dir_{"fake-dsh"};
  std::shared_ptr<platform::process::KillGroup> group_;
  platform::process::Child child_;
  std::string origin_;
  std::uint16_t port_ = 0;
};

// The header's value in a recorded request, case-insensitive.
std::optional<std::string> recorded_header(const json& record, const std::string& name);

// An envelope answer body.
std::string ok_body(const json& value);

}  // namespace dsh_test

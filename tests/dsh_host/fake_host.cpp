/*
 * Runs the scripted host as a child process and steers it through files in a scratch folder. The
 * constructor passes the file paths in the environment, spawns the host and normally reads its
 * output until the token line, from which it takes the port. Tests then write the reply and stream
 * files and read back the recorded requests. The destructor kills the process group before reaping
 * the child, since a host still serving would keep the wait from returning.
 */
#include "fake_host.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <strings.h>

#include <fmt/format.h>

#include "dsh_host/credentials.hpp"

namespace dsh_test {

// The locations are set for the whole process and the earlier ones are not saved, so scratch homes
// should not overlap.
ScratchHome::ScratchHome() { dsh_host::set_locations({app_home(), key_file()}); }
ScratchHome::~ScratchHome() { dsh_host::set_locations(dsh_host::Locations::current()); }

FakeHost::FakeHost(std::map<std::string, std::string> env, bool wait_ready) {
  namespace proc = platform::process;
  auto vars = platform::env::child_environment();
  vars["FAKE_DSH_TOKEN"] = kToken;
  vars["FAKE_DSH_COOKIE"] = std::string(kCookiePair) + "; Path=/; HttpOnly; SameSite=Strict";
  vars["FAKE_DSH_REPLIES"] = (dir_.path() / "replies.json").string();
  vars["FAKE_DSH_RECORD"] = (dir_.path() / "record.jsonl").string();
  vars["FAKE_DSH_STREAM"] = (dir_.path() / "stream.json").string();
  // The caller's values go in last and so override the defaults above.
  for (auto& [k, v] : env) vars[k] = v;
  group_ = proc::KillGroup::create().value();
  proc::SpawnOptions o;
  o.program = testing_support::peer_program("fake_dsh");
  o.args = {"web", "--host", "127.0.0.1", "--port", "0", "--no-open"};
  o.env = vars;
  o.stdout_mode = proc::Stdio::Pipe;
  o.group = group_;
  auto child = proc::spawn(o);
  if (!child) throw std::runtime_error(child.error());
  child_ = std::move(*child);
  // Without the wait, port() stays 0 and origin() stays empty.
  if (!wait_ready) return;
  // the token line names the port the fake was given by the system
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A read can end inside the line, so the loop also wants a newline after "token=".
  while (seen.find("token=") == std::string::npos || seen.find('\n', seen.find("token=")) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("fake_dsh printed no token line: " + seen);
    pollfd p{child_.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("fake_dsh ended: " + seen);
    seen.append(buf, std::size_t(n));
  }
  auto at = seen.find("http://127.0.0.1:");
  port_ = static_cast<std::uint16_t>(std::stoi(seen.substr(at + 17)));
  origin_ = "http://127.0.0.1:" + std::to_string(port_);
}

FakeHost::~FakeHost() {
  group_->kill();
  (void)child_.wait();
}

void FakeHost::set_replies(const json& replies) {
  testing_support::write_file(dir_.path() / "replies.json", replies.dump());
}

// Replaces the whole reply file, so a second call for another method drops the first. Hex lets the
// body hold bytes that are not valid UTF-8, on which dump() would throw; "{}" travels as 7b7d.
void FakeHost::set_reply(const std::string& method, int status, const std::string& body) {
  std::string hex;
  for (unsigned char c : body) hex += fmt::format("{:02x}", c);
  set_replies(json{{method, {{"status", status}, {"body_hex", hex}}}});
}

void FakeHost::set_stream(const json& scenario) {
  testing_support::write_file(dir_.path() / "stream.json", scenario.dump());
}

// Before the file exists the stream fails to open and the list is empty.
std::vector<json> FakeHost::records() const {
  std::ifstream in(dir_.path() / "record.jsonl");
  std::vector<json> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

std::optional<std::string> recorded_header(const json& record, const std::string& name) {
  for (auto& h : record["headers"])
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1].get<std::string>();
  return std::nullopt;
}

std::string ok_body(const json& value) {
  return json{{"type", "server-response"}, {"result", {{"ok", true}, {"value", value}}}}.dump();
}

}  // namespace dsh_test

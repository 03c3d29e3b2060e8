// The scripted agent as an ACP peer: a conversation of steps, and the lines it
// read from its standard input.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/acp/transport.hpp"
#include "support/temp_home.hpp"

namespace acp_test {

using Json = nlohmann::ordered_json;
using nlohmann::json;

// A JSON-RPC response line for the peer to print.
inline std::string result_line(const Json& id, const Json& result) {
  // Json keeps keys in the order they were set, so the dumped line can be compared byte for byte.
  // A result passed as {} becomes JSON null and not an empty object: result_line(3, {}) gives the
  // same text as result_line(3, nullptr).
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["result"] = result;
  return r.dump();
}
// The sessionId here is fixed to "s" even where the scripted session has another id such as q-1,
// so no test may depend on updates being matched by session.
inline std::string update_line(const Json& update) {
  Json n = Json::object();
  n["jsonrpc"] = "2.0";
  n["method"] = "session/update";
  n["params"] = {{"sessionId", "s"}, {"update", update}};
  return n.dump();
}
inline json out(const std::string& line) { return json{{"out", line}}; }
inline json await_method(const std::string& method) { return json{{"await", {{"method", method}}}}; }
inline json sleep_ms(int ms) { return json{{"sleep", ms}}; }
inline json rest() { return json{{"stdin_lines", "rest"}}; }

// Script and record both live in this object's scratch folder, so keep the Peer alive while its
// child runs.
class Peer {
 public:
  explicit Peer(const std::string& label = "peer") : dir_(label) {}
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path convo() const { return dir_ / "peer.convo"; }
  std::filesystem::path record() const { return dir_ / "peer.record"; }

  void script(const std::vector<json>& steps) const {
    std::string text;
    for (auto& s : steps) text += s.dump() + "\n";
    testing_support::write_file(convo(), text);
  }
  engine::ProcessCommand command() const {
    engine::ProcessCommand c;
    c.program = testing_support::peer_program("agent_peer").string();
    c.env = platform::env::Environment{{"ORVANE_PEER_CONVO", convo().string()},
                                       {"ORVANE_PEER_RECORD", record().string()}};
    return c;
  }
  // The script must be on disk before the spawn. On a failed spawn this records a non-fatal
  // failure and returns null, so the caller has to check the pointer.
  std::unique_ptr<engine::acp::AcpConnection> start(const std::vector<json>& steps) const {
    script(steps);
    auto c = engine::acp::spawn_acp_child(command(), "peer", dir());
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : nullptr;
  }
  // Every line the peer read, in order.
  std::vector<std::string> stdin_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(testing_support::read_file(record()));
    std::string line;
    while (std::getline(in, line)) {
      // Parsing without exceptions turns a half-written or foreign line into a discarded value,
      // which is not an object and is skipped.
      auto v = json::parse(line, nullptr, false);
      if (v.is_object() && v.contains("stdin_line")) lines.push_back(v["stdin_line"]);
    }
    return lines;
  }
  // The first record line: arguments, folder, environment, pid.
  json start_record() const {
    std::istringstream in(testing_support::read_file(record()));
    std::string line;
    std::getline(in, line);
    // With no record yet this returns a discarded value rather than throwing.
    return json::parse(line, nullptr, false);
  }

 private:
  testing_support::ScratchDir dir_;
};

}  // namespace acp_test

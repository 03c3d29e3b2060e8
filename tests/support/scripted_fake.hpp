// A loopback HTTP peer written in Python (tests/peers/*.py) that answers each
// target as a JSON script file says and logs every request it received: the
// part the scripted fakes share.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"

namespace testing_support {

class ScriptedFake {
 public:
  ~ScriptedFake();
  ScriptedFake(const ScriptedFake&) = delete;
  ScriptedFake& operator=(const ScriptedFake&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:{port}"
  // One target's reply, replacing an earlier one; the next request already sees it.
  void reply(const std::string& target, const nlohmann::json& reply);
  void clear_replies();
  // Every request so far, in order, as the peer logged it.
  std::vector<nlohmann::json> requests() const;
  std::vector<std::string> targets() const;
  void clear_log();

 protected:
  // Starts `peer` (a file of tests/peers) with the log and the script, both in
  // `dir`, which the caller owns, followed by `extra_args`.
  ScriptedFake(const std::filesystem::path& dir, const std::string& peer, std::vector<std::string> extra_args = {});

 private:
  void write_script();
  std::filesystem::path log_, script_;
  nlohmann::json replies_ = nlohmann::json::object();
  std::shared_ptr<platform::process::KillGroup> group_;
  platform::process::Child child_;
  int port_ = 0;
};

}  // namespace testing_support

// The scripted loopback stand-in for GitHub (API and raw host) and the skills
// search service (tests/peers/skills_fake.py): replies scripted per target,
// every request it received on record.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"

namespace testing_support {

class SkillsFake {
 public:
  // The log and the script live in `dir`, which the caller owns.
  explicit SkillsFake(const std::filesystem::path& dir);
  ~SkillsFake();
  SkillsFake(const SkillsFake&) = delete;
  SkillsFake& operator=(const SkillsFake&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:{port}"
  // One target's reply ({status, body | body_hex | body_file, delay, stall,
  // truncate}), replacing an earlier one; the next request already sees it.
  void reply(const std::string& target, const nlohmann::json& reply);
  void clear_replies();
  // {method, target, absolute, headers} of every request so far, in order.
  std::vector<nlohmann::json> requests() const;
  std::vector<std::string> targets() const;
  void clear_log();

 private:
  void write_script();
  std::filesystem::path log_, script_;
  nlohmann::json replies_ = nlohmann::json::object();
  std::shared_ptr<platform::process::KillGroup> group_;
  platform::process::Child child_;
  int port_ = 0;
};

}  // namespace testing_support

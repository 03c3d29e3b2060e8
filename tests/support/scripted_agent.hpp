// The scripted agent of tests/peers/agent_peer installed under an agent's
// name: the conversation it plays and the record of how it was started and
// what it read.
#pragma once
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

class ScriptedAgent {
 public:
  // A link at `at` (its folder made when missing) to the scripted agent.
  explicit ScriptedAgent(std::filesystem::path at);
  const std::filesystem::path& path() const { return path_; }
  // Points the name at another program (the real CLI, say).
  void relink(const std::filesystem::path& program) const;
  // Replaces the conversation played from the next start on.
  void conversation(const std::vector<nlohmann::json>& steps) const;
  // Every record line so far, of every start.
  std::vector<nlohmann::json> records() const;

 private:
  std::filesystem::path path_;
};

}  // namespace testing_support

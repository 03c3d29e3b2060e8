// The scripted agent of tests/peers/agent_peer installed under an agent's
// name: the conversation it plays and the record of how it was started and
// what it read.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

// The scripted agent copied to `dir`/`name` (a copy, where a link would be
// resolved to the shared program), playing `steps`; the copy's path.
std::filesystem::path install_peer(const std::filesystem::path& dir, const std::string& name,
                                   const std::vector<nlohmann::json>& steps);
// Every record line the scripted agent at `program` wrote so far, of every start.
std::vector<nlohmann::json> peer_records(const std::filesystem::path& program);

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

#include "support/scripted_agent.hpp"

#include <fstream>

#include "support/temp_home.hpp"

namespace testing_support {

namespace fs = std::filesystem;

ScriptedAgent::ScriptedAgent(fs::path at) : path_(std::move(at)) {
  fs::create_directories(path_.parent_path());
  relink(peer_program("agent_peer"));
}

void ScriptedAgent::relink(const fs::path& program) const {
  std::error_code ec;
  fs::remove(path_, ec);
  fs::create_symlink(program, path_);
}

void ScriptedAgent::conversation(const std::vector<nlohmann::json>& steps) const {
  std::ofstream f(path_.string() + ".convo", std::ios::trunc);
  for (auto& s : steps) f << s.dump() << "\n";
}

std::vector<nlohmann::json> ScriptedAgent::records() const {
  std::vector<nlohmann::json> out;
  std::ifstream f(path_.string() + ".record");
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace testing_support

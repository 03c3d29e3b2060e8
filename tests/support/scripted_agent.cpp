/*
 * Puts the scripted agent program under a chosen name and trades files with it: steps go out as
 * one JSON value per line in `.convo`, and records are read back the same way from `.record`. Both
 * file names are built from the installed path, not the shared program, so agents under different
 * names keep separate conversations and records.
 */
#include "support/scripted_agent.hpp"

#include <fstream>

#include "support/temp_home.hpp"

namespace testing_support {

namespace fs = std::filesystem;

fs::path install_peer(const fs::path& dir, const std::string& name, const std::vector<nlohmann::json>& steps) {
  fs::create_directories(dir);
  auto program = dir / name;
  fs::copy_file(peer_program("agent_peer"), program, fs::copy_options::overwrite_existing);
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  std::ofstream convo(program.string() + ".convo", std::ios::trunc);
  for (auto& s : steps) convo << s.dump() << "\n";
  return program;
}

std::vector<nlohmann::json> peer_records(const fs::path& program) {
  std::vector<nlohmann::json> out;
  std::ifstream f(program.string() + ".record");
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

ScriptedAgent::ScriptedAgent(fs::path at) : path_(std::move(at)) {
  fs::create_directories(path_.parent_path());
  relink(peer_program("agent_peer"));
}

void ScriptedAgent::relink(const fs::path& program) const {
  std::error_code ec;
  // A symlink cannot be made over an existing name, so the old one goes first. An error here is
  // swallowed; if the name is still taken, create_symlink throws.
  fs::remove(path_, ec);
  fs::create_symlink(program, path_);
}

void ScriptedAgent::conversation(const std::vector<nlohmann::json>& steps) const {
  std::ofstream f(path_.string() + ".convo", std::ios::trunc);
  for (auto& s : steps) f << s.dump() << "\n";
}

std::vector<nlohmann::json> ScriptedAgent::records() const { return peer_records(path_); }

}  // namespace testing_support

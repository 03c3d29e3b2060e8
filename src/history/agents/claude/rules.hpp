// What the history reads of Claude Code's sessions.
#pragma once
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "history/agent_rules.hpp"

namespace history::claude {

AgentRules rules();

// The project folder below `base` of a workspace path (each character that is
// not an ASCII letter or digit becomes "-"), added once to the candidates.
void push_project_dir(std::vector<std::filesystem::path>& candidates, std::set<std::string>& seen,
                      const std::filesystem::path& base, const std::string& workspace_path);

}  // namespace history::claude

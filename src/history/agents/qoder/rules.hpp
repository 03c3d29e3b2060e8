// What the history reads of Qoder's sessions, on either of its sites.
#pragma once
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "history/agent_rules.hpp"

namespace history::qoder {

// The rules of the site's id (its home is "~/.<id>").
AgentRules rules(std::string_view id);

// The project folder below `base` of a workspace path (trimmed, separators
// and ":" made "-"), added once to the candidates.
void push_project_dir(std::vector<std::filesystem::path>& candidates, std::set<std::string>& seen,
                      const std::filesystem::path& base, const std::string& workspace_path);

}  // namespace history::qoder

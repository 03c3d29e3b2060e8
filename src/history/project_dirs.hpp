// Candidate transcript folders of the agents that keep one folder per workspace.
#pragma once
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace history::discovery {

void push_qoder_project_dir(std::vector<std::filesystem::path>& candidates, std::set<std::string>& seen,
                            const std::filesystem::path& base, const std::string& workspace_path);
void push_claude_project_dir(std::vector<std::filesystem::path>& candidates, std::set<std::string>& seen,
                             const std::filesystem::path& base, const std::string& workspace_path);

}  // namespace history::discovery

// Where discovery finds MiniMax's sessions: the visible conversations its
// runtime-state database lists, each with its workspace folders.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "history/discovery_sources.hpp"
#include "util/result.hpp"

namespace history::minimax {

struct Row {
  std::string session_id;
  std::string workspace_dir, project_workspace_dir;  // path keys, empty when blank
  std::filesystem::path transcript;
};
struct Source {
  std::vector<Row> rows;
  discovery::detail::FileCheck files;
};
// A query that fails ends the rows there and is the failure answered.
util::Status read_source(Source& source);
void workspace_sessions(Source& source, const std::string& workspace, std::vector<discovery::FoundSession>& out);

}  // namespace history::minimax

// Where discovery finds Antigravity's conversations: its summaries database
// and its list of last conversations, each naming workspace folders.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "history/discovery_sources.hpp"
#include "util/result.hpp"

namespace history::agy {

struct Summary {
  std::string id;                    // as stored
  std::vector<std::string> folders;  // path keys of the decoded file:// addresses
};
struct Source {
  std::filesystem::path conversations;
  std::vector<Summary> summaries;
  // (path key of the member's name, trimmed conversation id) of last_conversations.json, in order
  std::vector<std::pair<std::string, std::string>> last;
  discovery::detail::FileCheck files;
};
// Each reader fills in what its source gives; a query that fails ends the
// rows there and is the failure answered.
util::Status read_source(Source& source);
void workspace_sessions(Source& source, const std::string& workspace, std::vector<discovery::FoundSession>& out);
// A conversation id that names one file in the conversations folder.
bool plain_file_name(std::string_view id);

}  // namespace history::agy

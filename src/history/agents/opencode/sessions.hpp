// Where discovery finds OpenCode's sessions: the data roots it shares across
// workspaces and a workspace's own .opencode, each with its database and its
// older storage folder.
#pragma once
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "history/discovery_sources.hpp"
#include "util/result.hpp"

namespace history::opencode {

struct JsonSession {
  std::string id;  // the `id` member, or the file's stem
  std::string directory;  // path key
  std::filesystem::path file;
};
struct Root {
  std::filesystem::path root;
  std::vector<JsonSession> json;                       // the older layout, in listing order
  std::vector<std::pair<std::string, std::string>> db_rows;    // (id, path key of directory) of opencode.db
  std::filesystem::path db;
};
// OPENCODE_HOME, the local and roaming data roots and ~/.local/share/opencode,
// repeats dropped.
std::vector<std::filesystem::path> shared_roots();
util::Status read_root(const std::filesystem::path& root, Root& out);
// The sessions of the shared roots and of the workspace's own .opencode.
void workspace_sessions(const std::vector<Root>& shared, const std::string& workspace,
                        std::vector<discovery::FoundSession>& out);

// The clause appended to the session query: only root sessions where the
// table has `parent_id`, only sessions with a message where `message` exists.
std::string session_filter(SQLite::Database& db);

}  // namespace history::opencode

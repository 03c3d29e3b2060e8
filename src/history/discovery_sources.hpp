// Inside discovery: the sources every workspace's search filters, each read
// once per discover_sessions call, and the finders that filter them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "history/discovery.hpp"
#include "util/result.hpp"

namespace history::discovery::detail {

namespace fs = std::filesystem;

// Calls `f` with each of the first `limit` entries of the folder in listing
// order; a folder that cannot be listed gives none, a failing entry ends the listing.
void list_dir(const fs::path& dir, const std::function<void(const fs::directory_entry&)>& f,
              std::size_t limit = SIZE_MAX);
bool is_folder(const fs::directory_entry& entry);     // links followed
bool is_file(const fs::path& path);           // links followed
// A source that could be read only in part: said on stderr, and discovery
// goes on with the part.
void report_source_failure(const std::string& error);
// The name's extension and stem by the path rules; nothing for a name that is
// not valid UTF-8. The parts are copies: callers pass names of temporary paths.
struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};
std::optional<NameParts> name_parts(std::string_view name);
// The most of an agent's own index of its sessions read whole: it grows a line
// a session, so its cap is a transcript's (64 MiB), not a record's.
inline constexpr std::size_t kMaxAgentIndexBytes = 64u << 20;
// The whole regular file of at most kMaxAgentIndexBytes as text when it can be
// read and is valid UTF-8; a FIFO or a device in its place gives none at once.
std::optional<std::string> read_utf8_file(const fs::path& path);

// Answers whether a regular file exists, asking the file system once per path.
class FileCheck {
 public:
  bool exists(const fs::path& path);

 private:
  std::unordered_map<std::string, bool> known_;
};

// ---- Antigravity

struct AgySummary {
  std::string id;                    // as stored
  std::vector<std::string> folders;  // path keys of the decoded file:// addresses
};
struct AgySource {
  fs::path conversations;
  std::vector<AgySummary> summaries;
  // (path key of the member's name, trimmed conversation id) of last_conversations.json, in order
  std::vector<std::pair<std::string, std::string>> last;
  FileCheck files;
};
// Each reader fills in what its source gives; a query that fails ends the
// rows there and is the failure answered.
util::Status read_agy_source(AgySource& source);
void agy_sessions(AgySource& source, const std::string& workspace, std::vector<FoundSession>& out);
// A conversation id that names one file in the conversations folder.
bool plain_file_name(std::string_view id);

// ---- MiniMax

struct MinimaxRow {
  std::string session_id;
  std::string workspace_dir, project_workspace_dir;  // path keys, empty when blank
  fs::path transcript;
};
struct MinimaxSource {
  std::vector<MinimaxRow> rows;
  FileCheck files;
};
util::Status read_minimax_source(MinimaxSource& source);
void minimax_sessions(MinimaxSource& source, const std::string& workspace, std::vector<FoundSession>& out);

// ---- OpenCode

struct OpencodeJsonSession {
  std::string id;  // the `id` member, or the file's stem
  std::string directory;  // path key
  fs::path file;
};
struct OpencodeRoot {
  fs::path root;
  std::vector<OpencodeJsonSession> json;                       // the older layout, in listing order
  std::vector<std::pair<std::string, std::string>> db_rows;    // (id, path key of directory) of opencode.db
  fs::path db;
};
// OPENCODE_HOME, the local and roaming data roots and ~/.local/share/opencode,
// repeats dropped.
std::vector<fs::path> opencode_shared_roots();
util::Status read_opencode_root(const fs::path& root, OpencodeRoot& out);
void opencode_sessions(const std::vector<OpencodeRoot>& shared, const std::string& workspace,
                       std::vector<FoundSession>& out);

}  // namespace history::discovery::detail

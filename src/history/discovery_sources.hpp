// Inside discovery: the sources every workspace's search filters, each read
// once per discover_sessions call, and the finders that filter them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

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
std::string entry_name(const fs::directory_entry& entry);
// The workspace text, without its trailing separators, and the resolved forms of both.
std::vector<std::string> candidate_names(const std::string& workspace);
// Session files of candidate project folders: "<id>.jsonl", each id once
// (`skip_history`: but "history.jsonl").
void project_folder_sessions(const std::vector<fs::path>& folders, const std::string& workspace,
                             const std::string& engine, bool skip_history, std::set<std::string>& ids,
                             std::vector<FoundSession>& out);

// A source that could be read only in part: said on stderr, and discovery
// goes on with the part.
void report_source_failure(const std::string& error);
// The source as `read` fills it in; a failure is said and the part read kept.
template <class Source>
Source read_reported(util::Status (*read)(Source&)) {
  Source source;
  if (auto done = read(source); !done) report_source_failure(done.error());
  return source;
}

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

// ---- agents' databases

// The agent's database, read-only; nothing when it does not exist or cannot be opened.
std::optional<SQLite::Database> open_agent_db(const fs::path& path);
// The column's text when it is text and valid UTF-8.
std::optional<std::string> text_column(SQLite::Statement& row, int index);

// Steps the query and hands each row to `f`. A query that cannot be prepared
// gives no rows and a failing step ends them: either is the failure answered,
// naming the database.
template <class F>
util::Status for_each_row(SQLite::Database& db, const char* sql, F&& f, std::optional<int> limit = std::nullopt) {
  try {
    SQLite::Statement query(db, sql);
    if (limit) query.bind(1, *limit);
    while (query.executeStep()) f(query);
  } catch (const std::exception& e) {
    return util::fail(fmt::format("reading {} failed: {}", db.getFilename(), e.what()));
  }
  return {};
}

}  // namespace history::discovery::detail

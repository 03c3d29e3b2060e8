/*
 * Lists MiniMax's conversations from its runtime database and matches them to a workspace.
 * read_source fills the Source once with cleaned rows, each with its workspace keys and the path
 * its transcript should have. workspace_sessions then goes through those rows for each workspace
 * asked for and checks the transcript only of those that match.
 */
#include "history/agents/minimax/sessions.hpp"

#include <array>
#include <optional>

#include "engine/run/launch.hpp"
#include "util/utf8.hpp"

namespace history::minimax {

namespace fs = std::filesystem;
using discovery::FoundSession;
using discovery::key_within;
using discovery::path_key;
using discovery::detail::for_each_row;
using discovery::detail::open_agent_db;
using discovery::detail::text_column;

namespace {

// The four text columns of the session query.
std::optional<std::array<std::string, 4>> session_row(SQLite::Statement& row) {
  // An exception while reading a column costs only this row. The caller skips it and the query
  // goes on.
  try {
    std::array<std::string, 4> out;
    for (int i = 0; i < 4; ++i) {
      auto text = text_column(row, i);
      if (!text) return std::nullopt;
      out[i] = std::move(*text);
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

util::Status read_source(Source& source) {
  fs::path data = engine::cli_home_dir("MINIMAX_DATA_DIR", ".minimax") / "v2";
  auto db = open_agent_db(data / "sqlite" / "runtime-state.sqlite");
  // A database that cannot be opened gives no rows and still counts as success; only a failing
  // query is passed on as a failure.
  if (!db) return {};
  return for_each_row(*db,
               "SELECT session_id, COALESCE(workspace_dir, ''), COALESCE(project_workspace_dir, ''), "
               "COALESCE(history_relative_dir, '') FROM local_runtime_sessions WHERE session_kind = "
               "'conversation' AND visibility = 'visible' AND archived = 0",
               [&](SQLite::Statement& q) {
                 auto row = session_row(q);
                 if (!row) return;
                 std::string id = util::trim_unicode_space((*row)[0]);
                 // This view points into row, which must live until the transcript path is built.
                 // The slashes are stripped because joining a path with an absolute one would
                 // discard everything before it: "/a/b/" becomes "a/b" and leads to
                 // <data>/sessions/a/b/messages.jsonl.
                 std::string_view rel = util::trim_unicode_space_view((*row)[3]);
                 while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
                 while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
                 if (id.empty() || rel.empty()) return;
                 // A blank folder stays empty instead of going through path_key, since
                 // workspace_sessions takes an empty key to mean that no folder is set.
                 auto key = [](const std::string& dir) {
                   std::string trimmed = util::trim_unicode_space(dir);
                   return trimmed.empty() ? trimmed : path_key(trimmed);
                 };
                 source.rows.push_back({std::move(id), key((*row)[1]), key((*row)[2]),
                                        data / "sessions" / fs::path(rel) / "messages.jsonl"});
               });
}

void workspace_sessions(Source& source, const std::string& workspace, std::vector<FoundSession>& out) {
  std::string key = path_key(workspace);
  for (auto& row : source.rows) {
    // Either folder is enough for a match. The emptiness tests keep a row with a blank folder from
    // being compared by that folder.
    bool mine = (!row.workspace_dir.empty() && key_within(row.workspace_dir, key)) ||
                (!row.project_workspace_dir.empty() && key_within(row.project_workspace_dir, key));
    if (mine && source.files.exists(row.transcript)) out.push_back({row.session_id, workspace, row.transcript, "minimax"});
  }
}

}  // namespace history::minimax

// The workspace lookups other subsystems call.
#include <cstdio>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/sql.hpp"

namespace db {

bool is_remote_meta_text(const std::optional<std::string>& meta_text) {
  if (!meta_text) return false;
  // Only the meta written by git worktree creation describes a local folder;
  // anything else came from a plugin (WSL or another remote host), and text we
  // cannot read is not trusted as local either.
  auto meta = nlohmann::json::parse(*meta_text, nullptr, false);
  if (!meta.is_object()) return true;
  for (auto it = meta.begin(); it != meta.end(); ++it)
    if (it.key() != "worktree") return true;
  return false;
}

util::Result<std::vector<std::string>> Db::list_workspace_paths() { return query_workspace_paths(lock()); }

util::Result<std::vector<std::string>> query_workspace_paths(const Locked& locked) {
  return sql::guarded([&]() -> util::Result<std::vector<std::string>> {
    SQLite::Statement q(locked.conn(), "SELECT path, meta FROM workspaces");
    return sql::tolerant_rows<std::string>(
        q, diag::Lead{diag::Component::db, "skipping undecodable workspace row: "},
        [](SQLite::Statement& row) -> util::Result<std::optional<std::string>> {
          auto path = TRY(sql::text(row.getColumn(0)));
          auto meta = row.getColumn(1);
          if (!meta.isNull() && (!meta.isText() || is_remote_meta_text(meta.getString())))
            return std::optional<std::string>();
          return path;
        });
  });
}

Db::LocalRoots Db::list_local_roots() {
  auto locked = lock();
  return {query_workspace_paths(locked), query_granted_roots(locked)};
}

util::Result<std::optional<Db::WorkspaceRow>> Db::workspace_row_by_path(const std::string& path) {
  std::optional<WorkspaceRow> found;
  auto locked = lock();
  TRY(sql::guarded([&]() -> util::Status {
    SQLite::Statement q(locked.conn(), "SELECT id, path, name FROM workspaces WHERE path=?1");
    q.bind(1, path);
    if (!q.executeStep()) return {};
    WorkspaceRow m;
    m.id = TRY(sql::text(q.getColumn(0)));
    m.path = TRY(sql::text(q.getColumn(1)));
    m.name = TRY(sql::opt_text(q.getColumn(2)));
    found = std::move(m);
    return {};
  }));
  return found;
}

}  // namespace db

// The workspace lookups other subsystems call, and the plugin-facing metadata.
#include <cstdio>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/sql.hpp"
#include "git/repo.hpp"
#include "plugins/plugin_access.hpp"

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

util::Result<std::vector<std::string>> Db::list_workspace_paths() {
  auto locked = lock();
  return sql::guarded([&]() -> util::Result<std::vector<std::string>> {
    SQLite::Statement q(locked.conn(), "SELECT path, meta FROM workspaces");
    return sql::tolerant_rows<std::string>(
        q, "[db] skipping undecodable workspace row: ",
        [](SQLite::Statement& row) -> util::Result<std::optional<std::string>> {
          auto path = TRY(sql::text(row.getColumn(0)));
          auto meta = row.getColumn(1);
          if (!meta.isNull() && (!meta.isText() || is_remote_meta_text(meta.getString())))
            return std::optional<std::string>();
          return path;
        });
  });
}

util::Result<std::optional<WorkspaceMetadata>> Db::workspace_by_path(const std::string& path) {
  std::optional<WorkspaceMetadata> found;
  {
    auto locked = lock();
    TRY(sql::guarded([&]() -> util::Status {
      SQLite::Statement q(locked.conn(), "SELECT id, path, name FROM workspaces WHERE path=?1");
      q.bind(1, path);
      if (!q.executeStep()) return {};
      WorkspaceMetadata m;
      m.id = TRY(sql::text(q.getColumn(0)));
      m.path = TRY(sql::text(q.getColumn(1)));
      m.name = TRY(sql::opt_text(q.getColumn(2)));
      found = std::move(m);
      return {};
    }));
  }
  // git runs without the connection lock: a slow repository never blocks the database.
  if (found) {
    if (auto info = git::head_info(found->path)) {
      found->git_branch = info->branch;
      found->git_head = info->head;
      found->dirty = info->dirty;
    }
  }
  return found;
}

void to_json(nlohmann::ordered_json& j, const WorkspaceMetadata& m) {
  j = nlohmann::ordered_json::object();
  j["id"] = m.id;
  j["path"] = m.path;
  if (m.name) j["name"] = *m.name;
  if (m.git_branch) j["gitBranch"] = *m.git_branch;
  if (m.git_head) j["gitHead"] = *m.git_head;
  if (m.dirty) j["dirty"] = *m.dirty;
}

util::Result<WorkspaceMetadata> workspace_metadata(Db& db, const std::filesystem::path& plugins_json,
                                                   const std::string& plugin_id,
                                                   const std::string& workspace_path) {
  auto access = TRY(plugins::load_plugin_access(plugins_json, plugin_id));
  if (!access.enabled) return util::fail(fmt::format("{}: plugin is disabled", plugin_id));
  if (access.quarantined) return util::fail(fmt::format("{}: plugin is quarantined", plugin_id));
  if (std::find(access.permissions.begin(), access.permissions.end(), "workspace.metadata.read") ==
      access.permissions.end())
    return util::fail(fmt::format("{}: missing workspace.metadata.read permission", plugin_id));
  auto path = sql::trim(workspace_path);
  auto found = TRY(db.workspace_by_path(path));
  if (!found) return util::fail(fmt::format("workspace is not registered: {}", path));
  return *found;
}

util::Result<WorkspaceMetadata> workspace_metadata(Db& db, const std::string& plugin_id,
                                                   const std::string& workspace_path) {
  return workspace_metadata(db, plugins::plugins_state_path(), plugin_id, workspace_path);
}

}  // namespace db

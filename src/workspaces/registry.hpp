// The workspace registry: the folders the user chats in, kept in the
// `workspaces` table of app.db, and the one way a folder becomes a workspace.
// A folder of its own, so that the session history need not reach into plugins
// for the plugins' metadata access; its names stay in `history`, where every
// caller has always found them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace app { struct AppState; }
namespace db { class Db; }
namespace SQLite { class Statement; }

namespace history {

struct WorkspaceMetadata {
  std::string id;
  std::string path;
  std::optional<std::string> name;
  std::optional<std::string> git_branch;
  std::optional<std::string> git_head;
  std::optional<bool> dirty;
};
// {id, path, name?, gitBranch?, gitHead?, dirty?}; absent members left out.
void to_json(nlohmann::ordered_json& j, const WorkspaceMetadata& m);

// The row with exactly this path, with its git state; none when not registered.
util::Result<std::optional<WorkspaceMetadata>> workspace_by_path(db::Db& db, const std::string& path);

// Body of the command workspace_metadata: the plugin's access is checked first.
util::Result<WorkspaceMetadata> workspace_metadata(db::Db& db, const std::string& plugin_id,
                                                   const std::string& workspace_path);
util::Result<WorkspaceMetadata> workspace_metadata(db::Db& db, const std::filesystem::path& plugins_json,
                                                   const std::string& plugin_id,
                                                   const std::string& workspace_path);

struct Workspace {
  std::string id;
  std::string path;
  std::string name;
  std::optional<std::int64_t> last_opened_at;
  std::optional<std::int64_t> sort_order;
  std::optional<std::string> group_id;
  std::optional<std::string> kind;
  std::optional<std::string> parent_id;
  std::optional<std::string> meta;  // compact JSON text that parses; absent otherwise
};
// {id, path, name, lastOpenedAt, sortOrder, groupId, kind?, parentId?, meta?}
void to_json(nlohmann::ordered_json& j, const Workspace& w);

// One row of (id, path, name, last_opened_at, sort_order, group_id, kind,
// parent_id, meta), read strictly; meta text that does not parse is dropped.
util::Result<Workspace> workspace_rows_closure(SQLite::Statement& row);

// The ids of the settings' workspace groups, read afresh on every call.
using GroupIdsLoader = std::function<util::Result<std::vector<std::string>>()>;
void set_group_ids_loader(GroupIdsLoader loader);
// Interim reader: the `id` of every element of `workspaceGroups` in settings.json.
util::Result<std::vector<std::string>> read_group_ids(const std::filesystem::path& settings_json);

// The most a workspace's meta may take as compact JSON text. What it is for
// (how a remote workspace is reached, which branch a worktree is on) takes a
// few hundred bytes; every listing sends every workspace's meta to the page.
inline constexpr std::size_t kMaxMetaBytes = 16 * 1024;
// The compact text stored for a meta object, or the refusal of one above the cap.
util::Result<std::string> compact_meta_text(const nlohmann::ordered_json& meta);

// `meta` null or nullptr means no meta.
util::Result<Workspace> upsert_workspace(app::AppState& state, const std::string& path,
                                         const nlohmann::ordered_json* meta,
                                         const std::optional<std::string>& kind,
                                         const std::optional<std::string>& parent_id);

util::Result<std::vector<Workspace>> list_workspaces(db::Db& db);
util::Result<Workspace> add_workspace(app::AppState& state, const std::string& path,
                                      const nlohmann::ordered_json* meta, const std::optional<std::string>& kind,
                                      const std::optional<std::string>& parent_id);
util::Status remove_workspace(app::AppState& state, const std::string& id);
util::Status reorder_workspaces(db::Db& db, const std::vector<std::string>& ids);
util::Status set_workspace_group(db::Db& db, const std::string& id, const std::optional<std::string>& group_id);

}  // namespace history

// A plugin's own text documents: where its folder lies (beside the data, beside
// the program or in a folder the user chose), how every relative path a plugin
// gives is confined to that folder, the documents lock, versioned writes and the
// move of a plugin's documents to another location.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "plugins/state.hpp"
#include "util/result.hpp"

namespace plugins::storage {

namespace fs = std::filesystem;

enum class StorageLocationKind { Data, Program, Custom };
std::string_view kind_text(StorageLocationKind kind);
std::optional<StorageLocationKind> parse_kind(std::string_view text);

// Both roots in their canonical form as far as they exist, so that a home
// folder reached through a link does not make the link checks below refuse
// every document.
struct StorageRoots {
  fs::path data;
  fs::path program;
};
// "resolve current executable: {error}", "current executable has no parent directory".
util::Result<StorageRoots> storage_roots();

struct Location {
  StorageLocationKind kind = StorageLocationKind::Data;
  fs::path root;
};

struct ResolvedStorageLocation {
  StorageLocationKind kind = StorageLocationKind::Data;
  std::string display_path;
  bool writable = false;
};
struct StoredText {
  std::string content;
  std::string version;
};
struct WriteResult {
  bool written = false;
  std::string version;                         // written
  std::optional<std::string> current_version;  // conflict
};
struct RemoveResult {
  bool removed = false;
  std::optional<std::string> current_version;  // conflict
};

void to_json(nlohmann::ordered_json& out, const ResolvedStorageLocation& location);
void to_json(nlohmann::ordered_json& out, const StoredText& text);
void to_json(nlohmann::ordered_json& out, const WriteResult& result);
void to_json(nlohmann::ordered_json& out, const RemoveResult& result);

// Canonical as far as the path exists, the missing names appended again;
// "stat {path}: {error}", "canonicalize {path}: {error}".
util::Result<fs::path> resolve_existing_prefix(const fs::path& path);

// root/plugin-data/{id}
fs::path plugin_documents_dir(const fs::path& root, const std::string& id);
// The document's name with ".bak" appended, beside it.
fs::path backup_path(const fs::path& document);
// Whether a file name is one a document write gives its new content while it
// is in progress: "." + the document's name + "." + a UUID + ".tmp".
bool is_document_temporary(std::string_view name);

// The document folders of the plugins whose selection puts them beside the
// program or in a folder the user chose, for the start-up sweep of what a
// killed write left there: only those reached with no link on the way, as
// the writer reaches them. A state that cannot be read gives none.
std::vector<fs::path> document_dirs_outside_data(const fs::path& state_path, const StorageRoots& roots);

// The id's shape, then a record that is enabled, not quarantined and holds
// `plugin.storage` (the key-value `storage` does not count).
util::Status require_document_storage(const fs::path& state_path, const std::string& id);
// A plugin without a selection lives in the data root.
util::Result<Location> resolve_location(const fs::path& state_path, const StorageRoots& roots, const std::string& id);
// The plugin's document folder; no permission check, no lock, nothing created.
util::Result<fs::path> resolve_document_dir(const fs::path& state_path, const std::string& id,
                                            const std::optional<StorageRoots>& roots = std::nullopt);
// The canonical root/plugin-data (created) joined with ".{id}.documents.lock".
util::Result<fs::path> documents_lock_path(const fs::path& root, const std::string& id);
// Taken only while the state lock is held.
util::Result<StateLock> lock_documents(const fs::path& root, const std::string& id);

// "unsafe relative path: {quoted text}" unless every name of the text is a
// plain, portable file name.
util::Result<fs::path> safe_relative_path(std::string_view text);
// A link (lstat's view); a missing path is none; "stat {path}: {error}".
util::Result<bool> is_reparse_point(const fs::path& path);
// `path` below `root` with no link on the way from the file-system root down
// and nothing that resolves outside the root. With path == root it only checks
// the links of the way and that the root canonicalises.
util::Status ensure_within_root(const fs::path& root, const fs::path& path);
// No link anywhere in the tree; a missing folder passes.
util::Status ensure_no_reparse_points(const fs::path& folder);

util::Result<ResolvedStorageLocation> get_location(const fs::path& state_path, const StorageRoots& roots,
                                                   const std::string& id);
// None when the document does not exist.
util::Result<std::optional<StoredText>> read_text(const fs::path& state_path, const StorageRoots& roots,
                                                  const std::string& id, const std::string& relative_path);
util::Result<WriteResult> write_text_atomic(const fs::path& state_path, const StorageRoots& roots,
                                            const std::string& id, const std::string& relative_path,
                                            const std::string& content,
                                            const std::optional<std::string>& expected_version);
util::Result<RemoveResult> remove_document(const fs::path& state_path, const StorageRoots& roots,
                                           const std::string& id, const std::string& relative_path,
                                           const std::optional<std::string>& expected_version);
util::Result<std::vector<std::string>> list_documents(const fs::path& state_path, const StorageRoots& roots,
                                                      const std::string& id, const std::optional<std::string>& prefix);

// The renames of a move and the save of its selection, the steps a move must be
// able to undo; a test puts failing ones in their place.
struct MigrationSteps {
  std::function<std::error_code(const fs::path& from, const fs::path& to)> rename;
  std::function<util::Status(const fs::path& state_path, const PluginsState& state)> save;
};
const MigrationSteps& default_migration_steps();

// "." + id + ".pallix-" + label + "-" + uuid beside `folder`.
fs::path migration_sibling(const fs::path& folder, std::string_view label, const std::string& uuid);
void record_selection(PluginsState& state, const std::string& id, StorageLocationKind kind, const fs::path& root);
ResolvedStorageLocation resolved_location(StorageLocationKind kind, const fs::path& folder);
util::Status copy_tree(const fs::path& source, const fs::path& destination);
util::Result<bool> trees_equal(const fs::path& a, const fs::path& b);
void remove_path_quietly(const fs::path& path);

util::Result<ResolvedStorageLocation> select_location(const fs::path& state_path, const StorageRoots& roots,
                                                      const std::string& id, StorageLocationKind kind,
                                                      const std::optional<std::string>& custom_path,
                                                      const MigrationSteps& steps = default_migration_steps());

}  // namespace plugins::storage

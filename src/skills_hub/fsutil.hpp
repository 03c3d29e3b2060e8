// The small path rules and folder operations every part of the skills hub
// rests on, and the hub's own file reading and writing.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "skills_hub/error.hpp"
#include "util/result.hpp"

namespace platform::beneath { class Folder; }

namespace skills_hub::fsutil {

namespace fs = std::filesystem;

// Begins with "/" or "\", or with an ASCII letter, ":" and a separator.
bool looks_absolute(std::string_view text);
// Trimmed, "\" as "/"; none when empty, holding NUL, absolute, or with a ".",
// ".." or ":"-holding piece. Empty pieces ("a//b", "a/") are kept.
std::optional<std::string> normalize_rel_path(std::string_view text);
// normalize_rel_path, refusing hidden pieces (a leading ".") too.
std::optional<std::string> normalize_skill_dir(std::string_view text);
// The last piece of the normalised text, trimmed; none when that is empty,
// ".", "..", or holds "/", "\" or NUL.
std::optional<std::string> skill_dir_name(std::string_view text);
// Absolute and normalised by text alone: "." dropped, ".." removing the
// component before it (never the root). Links are not resolved.
fs::path lexical_absolute(const fs::path& path);
// The folder `text` names inside `root`, or none: it must stay inside the root
// by text, the root must be a folder or missing, and no piece before the last
// may be a link or a non-folder. The last piece is the caller's to judge.
std::optional<fs::path> resolve_in_root(const fs::path& root, std::string_view text);
// resolve_in_root in the hub's `managed` folder; "Invalid skill directory: {text}".
Result<fs::path> managed_skill_path(std::string_view text);

bool is_dir(const fs::path& path);
bool is_symlink(const fs::path& path);
// Whatever is at the path, a link itself rather than what it names; failures ignored.
void remove_path(const fs::path& path);
// Empty folders removed from `start` upward while inside `root` (the root too).
void prune_empty_dirs(const fs::path& start, const fs::path& root);
// An agent's skill folder, or a read-only root, opened for reading what it
// holds: not opened when it is itself a link out of the folder above it; below
// it, links are followed only while they stay inside it or lead into the hub's
// managed store (the links the hub places in agents' folders lead there).
util::Expected<platform::beneath::Folder, int> open_skill_place(const fs::path& folder);
// Recursive copy following the links that stay inside the source; a link out
// of it is not followed and not copied. A link back to a folder already being
// copied (same device and inode) is skipped: followed, it would copy for ever.
Status copy_dir_all(const fs::path& source, const fs::path& destination);
// The same from a folder opened already (a skill folder inside an agent's, say).
Status copy_dir_all(const platform::beneath::Folder& source, const fs::path& destination);
// "Refusing to sync a skill into its own directory tree" when either lies inside the other.
Status check_not_nested(const fs::path& source, const fs::path& destination);
// The destination removed and copied afresh from the source.
Status replace_with_copy(const fs::path& source, const fs::path& destination);
Status replace_with_copy(const platform::beneath::Folder& source, const fs::path& destination);
// SHA-256 (hex) over the sorted relative paths and contents of the folder's
// files; ".git" folders and links contribute nothing.
std::string content_hash(const fs::path& folder);

// The file's bytes as UTF-8, invalid sequences replaced; none when unreadable.
std::optional<std::string> read_text_file(const fs::path& path);
// The same for a file inside an opened place, links kept inside it.
std::optional<std::string> read_text_file(const platform::beneath::Folder& root, const fs::path& relative);
std::optional<nlohmann::ordered_json> read_json_file(const fs::path& path);
// The hub's JSON file form (two-space indent, one "\n" after), written
// atomically with missing parents created. The failure's code follows the
// errno of the step that failed.
Status write_json_file(const fs::path& path, const nlohmann::ordered_json& value);
// Bytes written atomically with missing parents created.
Status write_file_atomic(const fs::path& path, std::string_view bytes);

struct SessionLogFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;  // 0 when unknown or before 1970
};
// Every ".jsonl" file below the folder, links never followed, listing order.
void list_jsonl_files(const fs::path& folder, std::vector<SessionLogFile>& out);
// The last non-empty piece ("\" as "/"), trimmed, lower-cased; "" when none.
std::string lower_leaf_name(std::string_view text);

// The pieces of `text` between "/" characters, empty ones included.
std::vector<std::string_view> split_slash(std::string_view text);

}  // namespace skills_hub::fsutil

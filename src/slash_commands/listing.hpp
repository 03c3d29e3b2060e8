// The slash commands the chat input offers for one workspace: Markdown command
// files and skill folders found in the agents' folders inside the workspace, in
// the user's home, in the private Codex home and in its plugin cache. Read
// afresh on every call; nothing is cached or written.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace db { class Db; }
namespace platform::beneath { class Folder; }

namespace slash_commands {

namespace fs = std::filesystem;

struct SlashCommandEntry {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> argument_hint;  // "argumentHint"; always none for a skill
  std::string source;                        // "workspace", "global" or "plugin"
  std::string kind;                          // "command" or "skill"
};

// {name, description, argumentHint, source, kind}, absent texts as null.
void to_json(nlohmann::ordered_json& out, const SlashCommandEntry& entry);

// Byte order of the names, keeping the order of equal ones.
void sort_by_name(std::vector<SlashCommandEntry>& entries);

// The command files of the folder `relative` inside `root` and of every folder
// below it, named by their path from the root ("git/commit.md" is
// "git:commit") unless their front matter names them. A folder already on the
// way down from the root (the same device and inode, reached again through a
// link) is not entered again. Only regular files are read, and a link is
// followed only while it stays inside the root.
std::vector<SlashCommandEntry> collect_commands(const platform::beneath::Folder& root, const fs::path& relative,
                                                std::string_view source);

// The skill folders (holding SKILL.md, else skill.md) below the folder
// `relative` inside `root`, appended to `out`: a skill lies at most four levels
// below the folder given at depth 0. Hidden folders but ".system",
// "node_modules" and "target" are passed over; links as for collect_commands.
void collect_skills(const platform::beneath::Folder& root, const fs::path& relative, std::string_view source,
                    std::vector<SlashCommandEntry>& out, int depth);

// The folders named "skills" below `base`/plugins/cache, at most nine levels
// down, sorted by path; links followed only while they stay inside the cache.
std::vector<fs::path> find_plugin_skill_dirs(const fs::path& base);

// One list from the lists of the roots in root order: the first entry of each
// ASCII-lower-cased name kept, then sorted by name.
std::vector<SlashCommandEntry> dedupe_and_sort(const std::vector<std::vector<SlashCommandEntry>>& lists);

// The listing for the workspace `path` after the path guard admits it (its
// message is the only failure): every command, then every skill.
util::Result<std::vector<SlashCommandEntry>> list_slash_commands_blocking(db::Db& db, std::string_view path);

}  // namespace slash_commands

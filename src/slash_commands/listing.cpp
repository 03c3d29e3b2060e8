/*
 * Lists the slash commands and skills that a workspace, the agents' home folders and the plugin
 * cache offer. The entry point checks the workspace path, opens each root folder, walks it for
 * Markdown commands or skill manifests, and merges the lists by name. The order of the roots
 * decides which of two equal names survives, so it is part of the result. The walks go through an
 * opened root that also resolves links, and an entry that cannot be read is passed over without
 * failing the listing.
 */
#include "slash_commands/listing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "engine/run/launch.hpp"
#include "files/guard.hpp"
#include "platform/beneath.hpp"
#include "slash_commands/front_matter.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace slash_commands {

namespace {

namespace beneath = platform::beneath;

// A name inside a folder given by its path from the root ("" for the root itself).
fs::path inside(const fs::path& folder, const std::string& name) {
  return folder.empty() ? fs::path(name) : folder / name;
}

// Identifies a folder whatever path or link led to it. An inode number is unique only within its
// device, so both are compared.
struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};

// What a listed entry is, a link followed inside the root (none when it leads out or nowhere).
std::optional<struct ::stat> followed(const beneath::Folder& root, const fs::path& relative, const struct ::stat& own) {
  // Only links cost a second stat; for the others the listing's own record is enough.
  if (!S_ISLNK(own.st_mode)) return own;
  auto st = root.stat(relative);
  if (!st) return std::nullopt;
  return *st;
}

// Trimmed, with every leading "/" removed; none when nothing is left.
std::optional<std::string> command_name(std::string_view name) {
  auto trimmed = util::trim_unicode_space_view(name);
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Folders "a" and "b" with the stem "c" give "a:b:c"; without folders the stem stands alone.
std::string joined_name(const std::vector<std::string>& folders, std::string_view stem) {
  std::string out;
  for (const auto& f : folders) {
    out += f;
    out += ':';
  }
  out += stem;
  return out;
}

// Plain byte order, so "Zed" sorts before "abc".
bool by_name(const SlashCommandEntry& a, const SlashCommandEntry& b) { return a.name < b.name; }

// `prefix` and `ancestors` are shared by the whole recursion and describe the path down to
// `folder`; each level takes off what it put on. `out` only grows, and entries before `start`
// belong to the callers.
void collect_commands_in(const beneath::Folder& root, const fs::path& folder, std::vector<std::string>& prefix,
                         std::vector<FolderId>& ancestors, std::string_view source,
                         std::vector<SlashCommandEntry>& out) {
  const auto start = out.size();
  // In byte order of the names, so that equal names from one folder always come out in the same order.
  auto entries = root.list(folder);
  if (!entries) return;
  for (const auto& [name, own] : *entries) {
    const fs::path path = inside(folder, name);
    // A link out of the root, or to nothing, is passed over.
    auto st = followed(root, path, own);
    if (!st) continue;
    if (S_ISDIR(st->st_mode)) {
      const FolderId id{st->st_dev, st->st_ino};
      // Only folders on the current path are compared. A link back to a parent would recurse
      // without end and is skipped here, while a folder reached by two separate paths is walked
      // both times.
      if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) continue;
      ancestors.push_back(id);
      // A folder whose name is not UTF-8 is still walked, but adds no part to the command names.
      // The same flag governs the pop, so push and pop stay paired.
      const bool named = util::valid_utf8(name);
      if (named) prefix.push_back(name);
      collect_commands_in(root, path, prefix, ancestors, source, out);
      if (named) prefix.pop_back();
      ancestors.pop_back();
      continue;
    }
    // Most files of a crowded folder are not Markdown: judged by the name alone.
    auto stem = md_stem(name);
    if (!stem || util::ascii_lower(*stem) == "readme") continue;
    auto text = read_text_file(root, path);
    if (!text) continue;
    auto meta = parse_command_meta(*text);
    // A name from the front matter replaces the whole derived name, folder prefix included. It
    // also lets a file whose own name is not UTF-8 be listed.
    std::optional<std::string> command = meta.name;
    if (!command && util::valid_utf8(*stem)) command = joined_name(prefix, *stem);
    if (!command) continue;
    auto cleaned = command_name(*command);
    if (!cleaned) continue;
    out.push_back({std::move(*cleaned), std::move(meta.description), std::move(meta.argument_hint),
                   std::string(source), "command"});
  }
  // This folder's entries and its subfolders', sorted together.
  std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), by_name);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const SlashCommandEntry& entry) {
  // Absent texts become JSON null, so every entry carries the same five keys.
  auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  out = nlohmann::ordered_json::object();
  out["name"] = entry.name;
  out["description"] = text(entry.description);
  out["argumentHint"] = text(entry.argument_hint);
  out["source"] = entry.source;
  out["kind"] = entry.kind;
}

void sort_by_name(std::vector<SlashCommandEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), by_name);
}

std::vector<SlashCommandEntry> collect_commands(const beneath::Folder& root, const fs::path& relative,
                                                std::string_view source) {
  std::vector<SlashCommandEntry> out;
  // The names between the root and the folder.
  std::vector<std::string> prefix;
  // A walk that starts at "a/b" names its files "a:b:x", as if it had started at the root. An
  // empty path adds nothing.
  for (const auto& part : relative)
    if (const auto& n = part.native(); !n.empty() && n != "." && util::valid_utf8(n)) prefix.push_back(n);
  std::vector<FolderId> ancestors;
  // The starting folder counts as an ancestor too, so a link straight back to it is not followed.
  if (auto st = root.stat(relative)) ancestors.push_back({st->st_dev, st->st_ino});
  collect_commands_in(root, relative, prefix, ancestors, source, out);
  return out;
}

void collect_skills(const beneath::Folder& root, const fs::path& relative, std::string_view source,
                    std::vector<SlashCommandEntry>& out, int depth) {
  // Counted from 0, this lists four levels: a manifest in root/a/b/c/d is found, one a level
  // deeper is not. The limit also ends loops made by links, as no ancestors are tracked here.
  if (depth >= 4) return;
  auto entries = root.list(relative);
  if (!entries) return;
  for (const auto& [name, own] : *entries) {
    const fs::path dir = inside(relative, name);
    auto st = followed(root, dir, own);
    if (!st || !S_ISDIR(st->st_mode) || !util::valid_utf8(name)) continue;
    // Hidden folders are skipped except ".system", which may hold skills of its own.
    if (name.starts_with('.') && name != ".system") continue;
    if (name == "node_modules" || name == "target") continue;
    auto manifest = root.first_regular(dir, {"SKILL.md", "skill.md"});
    // Only a folder without a manifest is searched further. One that has a manifest is a skill,
    // and nothing below it is listed, even when the manifest cannot be read.
    if (!manifest) {
      collect_skills(root, dir, source, out, depth + 1);
      continue;
    }
    auto text = read_text_file(root, *manifest);
    if (!text) continue;
    auto meta = parse_command_meta(*text);
    // The fallback is the folder's bare name, without the parent folders that a command's name
    // would carry. A manifest name made only of slashes drops the skill; the folder name is not
    // tried then.
    auto skill = command_name(meta.name ? *meta.name : name);
    if (!skill) continue;
    // A skill takes no argument hint, whatever its manifest says.
    out.push_back({std::move(*skill), std::move(meta.description), std::nullopt, std::string(source), "skill"});
  }
}

// Walks the cache with a stack of its own instead of recursion. A folder called "skills" is
// recorded and not entered, so nested ones below it are not reported.
std::vector<fs::path> find_plugin_skill_dirs(const fs::path& base) {
  std::vector<fs::path> found;
  auto cache = beneath::Folder::open_below(base, fs::path("plugins") / "cache");
  if (!cache) return found;
  std::vector<std::pair<fs::path, int>> stack{{fs::path(), 0}};
  while (!stack.empty()) {
    // The pair is moved out before the pop, because the pushes below may reallocate the stack.
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    // Bounds the walk, link loops included: folders at depths 0 to 8 are listed, so a "skills"
    // folder lies at most nine levels below the cache.
    if (depth >= 9) continue;
    auto entries = cache->list(folder);
    if (!entries) continue;
    for (const auto& [name, own] : *entries) {
      const fs::path path = inside(folder, name);
      auto st = followed(*cache, path, own);
      if (!st || !S_ISDIR(st->st_mode)) continue;
      if (name == "skills")
        found.push_back(cache->path() / path);
      else
        stack.emplace_back(path, depth + 1);
    }
  }
  // The stack visits folders in no useful order; sorting gives the plugins a fixed precedence when
  // names clash.
  std::sort(found.begin(), found.end());
  return found;
}

// Earlier lists win, and within a list the earlier entry. With "Deploy" in the first list and
// "deploy" in the second, only "Deploy" is kept, in its own spelling.
std::vector<SlashCommandEntry> dedupe_and_sort(const std::vector<std::vector<SlashCommandEntry>>& lists) {
  std::vector<SlashCommandEntry> kept;
  std::unordered_set<std::string> seen;
  for (const auto& list : lists)
    for (const auto& entry : list)
      if (seen.insert(util::ascii_lower(entry.name)).second) kept.push_back(entry);
  sort_by_name(kept);
  return kept;
}

util::Result<std::vector<SlashCommandEntry>> list_slash_commands_blocking(db::Db& db, std::string_view path) {
  // TRY returns the guard's failure to the caller at once, before any folder is opened.
  const fs::path ws = TRY(files::ensure_allowed_path(path, db));
  const fs::path claude_home = engine::cli_home_dir("CLAUDE_CONFIG_DIR", ".claude");
  const fs::path agents_home = engine::cli_home_dir(std::nullopt, ".agents");
  const fs::path codex_home = paths::codex_home_dir();

  // A root: `inside` below `base`, which is opened as named (the workspace the
  // guard admitted, an agent's home); a root that is a link out of its base is
  // not used. Links into the skills hub's store are the hub's own.
  struct Root {
    fs::path base;
    fs::path inside;
    const char* source;
  };
  std::error_code absolute_ec;
  // The error_code form keeps a filesystem error from being thrown out of the listing.
  const std::vector<fs::path> own{fs::absolute(paths::skills_hub_home_dir() / "managed", absolute_ec)};
  struct Opened {
    beneath::Folder folder;
    const char* source;
  };
  // A folder reached by two rows (CLAUDE_CONFIG_DIR pointing into the workspace)
  // is used once, with the source of its first row.
  auto usable = [&](const std::vector<Root>& rows) {
    std::vector<Opened> out;
    std::set<fs::path> seen;
    for (const auto& r : rows) {
      // A row whose folder cannot be opened, most often because it does not exist, is simply left
      // out.
      auto folder = beneath::Folder::open_below(r.base, r.inside, own);
      if (!folder) continue;
      // The real path sees through links and differing spellings, so two rows that lead to one
      // folder match.
      if (seen.insert(folder->real_path()).second) out.push_back({std::move(*folder), r.source});
    }
    return out;
  };

  const fs::path skills = "skills", commands_dir = "commands";
  // The order is the precedence: workspace rows come first, so a project's command hides a global
  // one of the same name. Moving a row can change which entry is shown.
  const std::vector<Root> command_rows = {
      {ws, fs::path(".claude") / commands_dir, "workspace"}, {ws, fs::path(".agents") / commands_dir, "workspace"},
      {ws, fs::path(".codex") / commands_dir, "workspace"},  {ws, fs::path(".agent") / commands_dir, "workspace"},
      {ws, ".commands", "workspace"},                        {ws, commands_dir, "workspace"},
      {claude_home, commands_dir, "global"},                 {agents_home, commands_dir, "global"},
      {codex_home, commands_dir, "global"},
  };
  // The same precedence holds for skills, with the plugin rows appended last so that they yield to
  // all of these.
  std::vector<Root> skill_rows = {
      {ws, fs::path(".claude") / skills, "workspace"},  {ws, fs::path(".agents") / skills, "workspace"},
      {ws, fs::path(".codex") / skills, "workspace"},   {ws, ".skills", "workspace"},
      {ws, skills, "workspace"},                        {ws, fs::path(".agent") / skills, "workspace"},
      {ws, fs::path(".cursor") / skills, "workspace"},  {ws, fs::path(".github") / skills, "workspace"},
      {claude_home, skills, "global"},                  {codex_home, skills, "global"},
      {codex_home, skills / ".system", "global"},       {agents_home, skills, "global"},
  };
  const fs::path plugin_cache = codex_home / "plugins" / "cache";
  // Each folder found is made relative to the cache again, so that it is opened below that base
  // under the same link rules as the other rows.
  for (auto& dir : find_plugin_skill_dirs(codex_home))
    skill_rows.push_back({plugin_cache, dir.lexically_relative(plugin_cache), "plugin"});

  std::vector<std::vector<SlashCommandEntry>> commands;
  // The empty path starts the walk at the opened root itself, so the names carry no prefix for
  // "commands" or its parents.
  for (const auto& r : usable(command_rows)) commands.push_back(collect_commands(r.folder, {}, r.source));
  std::vector<std::vector<SlashCommandEntry>> skill_lists;
  for (const auto& r : usable(skill_rows)) {
    std::vector<SlashCommandEntry> found;
    collect_skills(r.folder, {}, r.source, found, 0);
    // The walk leaves its finds in folder order. The stable sort settles the order within this
    // root before the lists are merged.
    sort_by_name(found);
    skill_lists.push_back(std::move(found));
  }
  // Commands and skills are deduplicated apart, so a command and a skill of the same name both
  // appear. The result is two sorted runs, commands and then skills, not one sorted list.
  auto out = dedupe_and_sort(commands);
  auto skill_list = dedupe_and_sort(skill_lists);
  out.insert(out.end(), std::make_move_iterator(skill_list.begin()), std::make_move_iterator(skill_list.end()));
  return out;
}

}  // namespace slash_commands

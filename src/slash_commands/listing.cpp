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
#include "slash_commands/front_matter.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace slash_commands {

namespace {

struct Listed {
  std::string name;  // the file name's bytes
  bool is_dir = false;  // links followed
};

// A folder's entries in byte order of their names, so that equal names from
// one folder always come out in the same order; entries that cannot be read
// are passed over, a folder that cannot be listed has none.
std::vector<Listed> list_folder(const fs::path& folder) {
  std::vector<Listed> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    bool dir = it->is_directory(type_ec);
    out.push_back({it->path().filename().native(), dir && !type_ec});
  }
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};

std::optional<FolderId> folder_id(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

bool is_regular(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Trimmed, with every leading "/" removed; none when nothing is left.
std::optional<std::string> command_name(std::string_view name) {
  auto trimmed = util::trim_unicode_space_view(name);
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string joined_name(const std::vector<std::string>& folders, std::string_view stem) {
  std::string out;
  for (const auto& f : folders) {
    out += f;
    out += ':';
  }
  out += stem;
  return out;
}

bool by_name(const SlashCommandEntry& a, const SlashCommandEntry& b) { return a.name < b.name; }

void collect_commands_in(const fs::path& folder, std::vector<std::string>& prefix, std::vector<FolderId>& ancestors,
                         std::string_view source, std::vector<SlashCommandEntry>& out) {
  const auto start = out.size();
  for (const auto& e : list_folder(folder)) {
    if (e.is_dir) {
      const fs::path path = folder / e.name;
      auto id = folder_id(path);
      if (!id || std::find(ancestors.begin(), ancestors.end(), *id) != ancestors.end()) continue;
      ancestors.push_back(*id);
      const bool named = util::valid_utf8(e.name);
      if (named) prefix.push_back(e.name);
      collect_commands_in(path, prefix, ancestors, source, out);
      if (named) prefix.pop_back();
      ancestors.pop_back();
      continue;
    }
    // Most files of a crowded folder are not Markdown: judged by the name alone.
    auto stem = md_stem(e.name);
    if (!stem || util::ascii_lower(*stem) == "readme") continue;
    auto text = read_text_file(folder / e.name);
    if (!text) continue;
    auto meta = parse_command_meta(*text);
    std::optional<std::string> name = meta.name;
    if (!name && util::valid_utf8(*stem)) name = joined_name(prefix, *stem);
    if (!name) continue;
    auto cleaned = command_name(*name);
    if (!cleaned) continue;
    out.push_back({std::move(*cleaned), std::move(meta.description), std::move(meta.argument_hint),
                   std::string(source), "command"});
  }
  // This folder's entries and its subfolders', sorted together.
  std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), by_name);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const SlashCommandEntry& entry) {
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

std::vector<SlashCommandEntry> collect_commands(const fs::path& folder, const fs::path& root,
                                                std::string_view source) {
  std::vector<SlashCommandEntry> out;
  std::vector<std::string> prefix;
  // The names between the root and the folder, when the folder lies below it.
  std::error_code ec;
  auto rel = fs::relative(folder, root, ec);
  if (!ec && !rel.empty() && rel != ".")
    for (const auto& part : rel)
      if (util::valid_utf8(part.native())) prefix.push_back(part.native());
  std::vector<FolderId> ancestors;
  if (auto id = folder_id(folder)) ancestors.push_back(*id);
  collect_commands_in(folder, prefix, ancestors, source, out);
  return out;
}

void collect_skills(const fs::path& folder, std::string_view source, std::vector<SlashCommandEntry>& out,
                    int depth) {
  if (depth >= 4) return;
  for (const auto& e : list_folder(folder)) {
    if (!e.is_dir || !util::valid_utf8(e.name)) continue;
    if (e.name.starts_with('.') && e.name != ".system") continue;
    if (e.name == "node_modules" || e.name == "target") continue;
    const fs::path dir = folder / e.name;
    fs::path manifest = dir / "SKILL.md";
    if (!is_regular(manifest)) manifest = dir / "skill.md";
    if (!is_regular(manifest)) {
      collect_skills(dir, source, out, depth + 1);
      continue;
    }
    auto text = read_text_file(manifest);
    if (!text) continue;
    auto meta = parse_command_meta(*text);
    auto name = command_name(meta.name ? *meta.name : e.name);
    if (!name) continue;
    // A skill takes no argument hint, whatever its manifest says.
    out.push_back({std::move(*name), std::move(meta.description), std::nullopt, std::string(source), "skill"});
  }
}

std::vector<fs::path> find_plugin_skill_dirs(const fs::path& base) {
  std::vector<fs::path> found;
  std::vector<std::pair<fs::path, int>> stack{{base / "plugins" / "cache", 0}};
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    if (depth >= 9) continue;
    for (const auto& e : list_folder(folder)) {
      if (!e.is_dir) continue;
      if (e.name == "skills")
        found.push_back(folder / e.name);
      else
        stack.emplace_back(folder / e.name, depth + 1);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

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
  const fs::path ws = TRY(files::ensure_allowed_path(path, db));
  const fs::path claude_home = engine::cli_home_dir("CLAUDE_CONFIG_DIR", ".claude");
  const fs::path agents_home = engine::cli_home_dir(std::nullopt, ".agents");
  const fs::path codex_home = paths::codex_home_dir();

  struct Root {
    fs::path folder;
    const char* source;
    bool must_exist = true;
  };
  // A folder reached by two rows (CLAUDE_CONFIG_DIR pointing into the workspace)
  // is used once, with the source of its first row.
  auto usable = [](const std::vector<Root>& rows) {
    std::vector<Root> out;
    std::set<fs::path> seen;
    for (const auto& r : rows) {
      std::error_code ec;
      if (r.must_exist && !fs::is_directory(r.folder, ec)) continue;
      auto key = fs::canonical(r.folder, ec);
      if (ec) key = r.folder;
      if (seen.insert(key).second) out.push_back(r);
    }
    return out;
  };

  const std::vector<Root> command_rows = {
      {ws / ".claude" / "commands", "workspace"}, {ws / ".agents" / "commands", "workspace"},
      {ws / ".codex" / "commands", "workspace"},  {ws / ".agent" / "commands", "workspace"},
      {ws / ".commands", "workspace"},            {ws / "commands", "workspace"},
      {claude_home / "commands", "global"},       {agents_home / "commands", "global"},
      {codex_home / "commands", "global"},
  };
  std::vector<Root> skill_rows = {
      {ws / ".claude" / "skills", "workspace"},   {ws / ".agents" / "skills", "workspace"},
      {ws / ".codex" / "skills", "workspace"},    {ws / ".skills", "workspace"},
      {ws / "skills", "workspace"},               {ws / ".agent" / "skills", "workspace"},
      {ws / ".cursor" / "skills", "workspace"},   {ws / ".github" / "skills", "workspace"},
      {claude_home / "skills", "global"},         {codex_home / "skills", "global"},
      {codex_home / "skills" / ".system", "global"}, {agents_home / "skills", "global"},
  };
  for (auto& dir : find_plugin_skill_dirs(codex_home)) skill_rows.push_back({std::move(dir), "plugin", false});

  std::vector<std::vector<SlashCommandEntry>> commands;
  for (const auto& r : usable(command_rows)) commands.push_back(collect_commands(r.folder, r.folder, r.source));
  std::vector<std::vector<SlashCommandEntry>> skills;
  for (const auto& r : usable(skill_rows)) {
    std::vector<SlashCommandEntry> found;
    collect_skills(r.folder, r.source, found, 0);
    sort_by_name(found);
    skills.push_back(std::move(found));
  }
  auto out = dedupe_and_sort(commands);
  auto skill_list = dedupe_and_sort(skills);
  out.insert(out.end(), std::make_move_iterator(skill_list.begin()), std::make_move_iterator(skill_list.end()));
  return out;
}

}  // namespace slash_commands

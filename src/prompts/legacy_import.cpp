/*
 * Copies prompts from their older places into the library, one pass per database. A marker in the
 * database gates the pass: it is looked up first and written last, so a pass that fails in between
 * is run again from the start. Between the two, the Codex prompts go into the global folder, then
 * the workspace list is parsed and each listed workspace gets its own prompts. Both stages end in
 * the same copy routine, which leaves names already present alone, and that is what makes a second
 * pass harmless.
 */
#include "prompts/legacy_import.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "db/legacy_markers.hpp"
#include "db/sql.hpp"
#include "platform/beneath.hpp"
#include "platform/file_read.hpp"
#include "slash_commands/front_matter.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace prompts {

namespace {

namespace sj = util::strict_json;

// The pointer leads into the parsed document and is good only while that document lives. Null
// covers a non-object, a missing key and a value that is not a string.
const std::string* text_member(const sj::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const sj::Value* v = object.find(key);
  return v && v->is_string() ? &v->text : nullptr;
}

const std::string* codex_home_of(const sj::Value& workspace) {
  const sj::Value* settings = workspace.is_object() ? workspace.find("settings") : nullptr;
  return settings ? text_member(*settings, "codexHome") : nullptr;
}

// The Codex home a workspace was set to use and the folder a relative one is
// taken against: its own, else its parent's (one level only).
struct CodexHome {
  std::string home;
  std::string base;
};

std::optional<CodexHome> workspace_codex_home(const sj::Value& workspace,
                                              const std::map<std::string, const sj::Value*>& by_id) {
  const std::string* home = codex_home_of(workspace);
  const sj::Value* base_of = &workspace;
  // Only an absent value turns to the parent. A blank one counts as set, so it ends below with no
  // home at all.
  if (!home) {
    const std::string* parent_id = text_member(workspace, "parentId");
    if (!parent_id) return std::nullopt;
    auto parent = by_id.find(*parent_id);
    if (parent == by_id.end()) return std::nullopt;
    home = codex_home_of(*parent->second);
    // The base changes together with the home: "conf/codex" set by a parent at /w/main means
    // /w/main/conf/codex, wherever the child lies.
    base_of = parent->second;
    if (!home) return std::nullopt;
  }
  const std::string* base = text_member(*base_of, "path");
  auto trimmed = util::trim_unicode_space(*home);
  if (!base || trimmed.empty()) return std::nullopt;
  return CodexHome{std::move(trimmed), *base};
}

// The names a path is made of: a trailing separator, or a "." after the
// first name, adds none, so "~/.codex/" is the Codex home "~/.codex" is.
std::vector<fs::path> path_names(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    // The comparison is by spelling alone: ".." is kept and links are not resolved.
    if (part.empty() || (part == "." && !out.empty())) continue;
    out.push_back(part);
  }
  return out;
}

fs::path resolve_codex_home(const CodexHome& h, const fs::path& home_dir) {
  fs::path resolved;
  // Both characters of "~/" are dropped, since a remainder starting with "/" would be absolute and
  // replace home_dir when joined. "~bob/x" matches neither form and is taken as a relative path.
  if (h.home == "~")
    resolved = home_dir;
  else if (h.home.starts_with("~/"))
    resolved = home_dir / h.home.substr(2);
  else
    resolved = h.home;
  if (!resolved.is_absolute()) resolved = fs::path(h.base) / resolved;
  return resolved;
}

util::Status import_workspaces(const LegacyPlaces& places) {
  const auto& file = places.legacy_workspaces_json;
  std::error_code ec;
  // Success here lets the caller go on to write the marker.
  if (!db::sql::is_legacy_file(file, diag::Component::prompts)) return {};
  auto text = slash_commands::read_text_file(file);
  if (!text) return util::fail("read " + file.string() + ": " + text.error());
  auto parsed = sj::parse(*text);
  if (parsed && !parsed->is_array()) parsed = std::unexpected(sj::invalid_type(*parsed, "a sequence"));
  if (!parsed) return util::fail("parse " + file.string() + ": " + parsed.error().render());

  // Filled before the main loop, so a child may be listed ahead of its parent. The values point
  // into parsed, and for a repeated id the last element wins.
  std::map<std::string, const sj::Value*> by_id;
  for (const auto& element : parsed->items)
    if (const std::string* id = text_member(element, "id")) by_id.insert_or_assign(*id, &element);

  const fs::path codex_home_in_use = places.codex_prompts_dir.parent_path();
  for (const auto& element : parsed->items) {
    const std::string* id = text_member(element, "id");
    const std::string* path = text_member(element, "path");
    if (!id || !path) continue;
    const fs::path folder = util::trim_unicode_space(*path);
    if (folder.empty() || !fs::is_directory(folder, ec)) continue;
    const fs::path inside = fs::path(".pallix") / "prompts";
    // This copy comes before the Codex home's, so where both hold the same file name, this one is
    // kept.
    copy_legacy_prompt_files(places.legacy_identifier_dir / "workspaces" / *id / "prompts", folder, inside);
    auto home = workspace_codex_home(element, by_id);
    if (!home) continue;
    const fs::path resolved = resolve_codex_home(*home, places.home_dir);
    // Those prompts went into the global scope already.
    if (path_names(resolved) == path_names(codex_home_in_use)) continue;
    copy_legacy_prompt_files(resolved / "prompts", folder, inside);
  }
  return {};
}

}  // namespace

LegacyPlaces LegacyPlaces::current() {
  // The values are matched to the fields by position, so their order must follow the struct's
  // declaration.
  return LegacyPlaces{paths::codex_prompts_dir(), paths::legacy_workspaces_json_path(),
                      paths::legacy_identifier_dir(), paths::home_dir(), paths::app_home_dir() / "prompts"};
}

void copy_legacy_prompt_files(const fs::path& source, const fs::path& base, const fs::path& inside) {
  namespace fr = platform::file_read;
  namespace bn = platform::beneath;
  const fs::path shown_target = base / inside;
  // Made at the first prompt to copy, inside the base: a workspace's prompt
  // folder that is a link out of it takes nothing.
  std::optional<bn::Folder> target;
  std::error_code ec;
  // A source that cannot be opened sets ec, and the loop ends before it starts: no folder is made
  // and no warning given.
  fs::directory_iterator it(source, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, so one entry whose type cannot be read is skipped without ending the
    // walk.
    std::error_code type_ec;
    const fs::path from = it->path();
    if (!it->is_regular_file(type_ec) || !slash_commands::has_md_extension(from.filename())) continue;
    const std::string name = from.filename().string();
    // Why the prompt was not copied; empty when it was, or when something
    // already holds its name there (an existing prompt is never replaced).
    const auto copy_one = [&]() -> std::string {
      // After a failure target stays empty, so the next prompt tries again and gets a warning of
      // its own.
      if (!target) {
        auto opened = bn::Folder::open(base);
        if (!opened) return shown_target.string() + ": " + bn::reason(opened.error());
        auto made = opened->make_folder(inside);
        if (!made) return shown_target.string() + ": " + bn::reason(made.error());
        target = std::move(*made);
      }
      // No larger than a prompt is read, and never a special file waited on.
      auto in = fr::open_regular(from);
      if (!in) return fr::reason(in.error());
      // O_EXCL joins the check for an existing name and the creation in one step; a link at that
      // name, even a dangling one, also counts as existing.
      auto out = target->open_at(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
      if (!out) return out.error() == EEXIST ? std::string() : bn::reason(out.error());
      // On failure the partial file is removed, or a later pass would take it for an existing
      // prompt and leave it cut short.
      auto copied = fr::copy_open_capped(*in, out->fd, slash_commands::kMaxTextFile, from, shown_target / name);
      if (copied) return {};
      ::unlinkat(target->fd(), name.c_str(), 0);
      return fr::reason(copied.error());
    };
    if (const auto why = copy_one(); !why.empty())
      diag::warn(diag::Component::prompts, "skipping {} during legacy import: {}", from.c_str(), why.c_str());
  }
}

util::Status import_legacy_prompts(db::Db& db) { return import_legacy_prompts(db, LegacyPlaces::current()); }

util::Status import_legacy_prompts(db::Db& db, const LegacyPlaces& places) {
  {
    // The inner block lets go of the database before the file work, which may be long; it is
    // locked again only for the marker.
    auto locked = db.lock();
    if (db::marker_present(locked, db::kLegacyPromptsMarker)) return {};
  }
  std::error_code ec;
  fs::create_directories(places.global_prompts_dir.parent_path(), ec);  // the app's own home
  // Split into parent and last name because the copy makes its folder below an opened base:
  // /h/app/prompts becomes /h/app and "prompts".
  copy_legacy_prompt_files(places.codex_prompts_dir, places.global_prompts_dir.parent_path(),
                           places.global_prompts_dir.filename());
  TRY(import_workspaces(places));
  auto locked = db.lock();
  return db::write_marker(locked, db::kLegacyPromptsMarker);
}

}  // namespace prompts

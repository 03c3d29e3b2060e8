#include "prompts/store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "files/guard.hpp"
#include "settings/atomic_write.hpp"
#include "slash_commands/front_matter.hpp"
#include "util/json_member.hpp"
#include "util/result.hpp"
#include "util/utf8.hpp"

namespace prompts {

namespace {

constexpr const char* kInvalidPath = "Invalid prompt path.";
constexpr const char* kNotWithin = "Prompt path is not within allowed directories.";

// A NUL cannot reach the system in a file name: the name would end at it and
// stand for another file. Such a path names nothing, and writing to it fails.
bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

bool exists_at(const fs::path& path) {
  std::error_code ec;
  return !has_nul(path) && fs::exists(path, ec);
}

std::optional<fs::path> canonical_of(const fs::path& path) {
  if (has_nul(path)) return std::nullopt;
  std::error_code ec;
  auto resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

namespace beneath = platform::beneath;

std::unexpected<std::string> fail_errno(int error) { return util::fail(beneath::reason(error)); }

// A failed write names the file it was for.
std::unexpected<std::string> prompt_write_failed(const fs::path& file, const settings::WriteFailure& failure) {
  const auto why = failure.error != 0 ? beneath::reason(failure.error) : failure.message;
  return util::fail("Failed to write " + util::path_text(file) + ": " + why);
}

// A prompt's text put in place whole: written beside it and renamed over it,
// so a kill mid-write leaves the old text or the new, never a cut one. The
// file keeps its permission bits (`mode` gives them for a renamed prompt).
util::Status write_prompt_file(const beneath::Folder& folder, const std::string& name, std::string_view text,
                               std::optional<mode_t> mode = std::nullopt, settings::AtomicWriteOptions options = {}) {
  const auto shown = folder.path() / name;
  auto written = settings::write_bytes_atomic_at(folder.fd(), name, text, shown, mode, options);
  if (!written) return prompt_write_failed(shown, written.error());
  return {};
}

// The prompt writer's temporaries: "<name>.md.<16 hex>.tmp".
bool is_prompt_temporary(std::string_view name) {
  auto target = settings::temporary_target(name);
  return target && slash_commands::has_md_extension(fs::path(std::string(*target)));
}

// A prompt carried to a folder on another file system, where no rename
// reaches: copied whole through the writer (never over a prompt that came
// there meanwhile), then taken from its old folder; when that fails the copy
// goes again, and the prompt stays where it was.
util::Status copy_prompt_across(const beneath::Folder& source, const beneath::Folder& target, const std::string& name,
                                mode_t mode) {
  auto bytes = source.read_capped(name, platform::file_read::kMaxDocumentBytes);
  if (!bytes) return util::fail(bytes.error().message);
  TRY(write_prompt_file(target, name, *bytes, mode, {.replace = false}));
  if (::unlinkat(source.fd(), name.c_str(), 0) != 0) {
    const int err = errno;
    ::unlinkat(target.fd(), name.c_str(), 0);
    return util::fail("Failed to remove " + util::path_text(source.path() / name) + ": " + beneath::reason(err));
  }
  return {};
}

// Whether anything, a link included, stands at the name.
bool name_taken(const beneath::Folder& folder, const std::string& name) {
  return has_nul(name) ? false : folder.lstat(name).has_value();
}

// One name to another folder without replacing what may have come there since the check.
int rename_no_replace(int from, const std::string& name, int to) {
  if (::renameat2(from, name.c_str(), to, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system that cannot promise it.
  return ::renameat(from, name.c_str(), to, name.c_str()) == 0 ? 0 : errno;
}

// A line break held in a one-line front-matter value would end the value: each
// CR LF, CR or LF becomes one blank, in the file and in the answer alike.
std::string fold_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// A description or hint as the library keeps it: folded, trimmed, none when blank.
std::optional<std::string> clean_value(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto cleaned = util::trim_unicode_space(fold_line_breaks(*value));
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

std::optional<std::size_t> scope_index(const std::vector<ScopeDir>& dirs, std::string_view scope) {
  for (std::size_t i = 0; i < dirs.size(); ++i)
    if (dirs[i].scope == scope) return i;
  return std::nullopt;
}

void append_value_line(std::string& out, std::string_view key, const std::string& value) {
  out += key;
  out += ": \"";
  for (char c : value) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += "\"\n";
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const CustomPromptEntry& entry) {
  out = nlohmann::ordered_json::object();
  out["name"] = entry.name;
  out["path"] = entry.path;
  out["description"] = util::json_or_null<nlohmann::ordered_json>(entry.description);
  out["argumentHint"] = util::json_or_null<nlohmann::ordered_json>(entry.argument_hint);
  out["content"] = entry.content;
  out["scope"] = entry.scope;
}

void to_json(nlohmann::ordered_json& out, const PromptsDirs& dirs) {
  out = nlohmann::ordered_json::object();
  out["workspace"] = dirs.workspace;
  out["global"] = dirs.global;
}

util::Result<std::vector<ScopeDir>> prompt_dirs(std::string_view workspace, db::Db& db) {
  auto ws = TRY(files::ensure_allowed_path(workspace, db));
  const fs::path inside = fs::path(".pallix") / "prompts";
  const fs::path global = paths::app_home_dir() / "prompts";
  return std::vector<ScopeDir>{{"workspace", ws / inside, ws, inside}, {"global", global, global, {}}};
}

util::Expected<beneath::Folder, int> open_scope(const ScopeDir& dir, bool make) {
  if (make && dir.inside.empty()) {
    std::error_code ec;
    fs::create_directories(dir.base, ec);
    if (ec) return std::unexpected(ec.value());
  }
  auto base = beneath::Folder::open(dir.base);
  if (!base) return std::unexpected(base.error());
  if (dir.inside.empty()) return base;
  auto folder = make ? base->make_folder(dir.inside) : base->folder(dir.inside);
  // A workspace's folder lies in the user's repository, where no start-up
  // sweep looks: what a write cut off by a kill left there goes now. Only
  // what an earlier process left (this one's writers remove their own).
  if (folder) settings::sweep_temporaries_at(folder->fd(), is_prompt_temporary, settings::process_started());
  return folder;
}

util::Result<std::string> validate_prompt_name(std::string_view name) {
  auto trimmed = util::trim_unicode_space(name);
  if (trimmed.empty()) return util::fail("Prompt name is required.");
  for (std::size_t i = 0; i < trimmed.size();) {
    char32_t cp = 0;
    auto n = util::decode_utf8(trimmed, i, cp);
    if (n == 0) {
      ++i;
      continue;
    }
    if (util::is_unicode_space(cp)) return util::fail("Prompt name cannot include whitespace.");
    i += n;
  }
  if (trimmed.find_first_of("/\\") != std::string::npos) return util::fail("Prompt name cannot include path separators.");
  return trimmed;
}

util::Result<CheckedPrompt> ensure_prompt_in_dirs(std::string_view prompt_path, const std::vector<ScopeDir>& dirs) {
  const fs::path given{std::string(prompt_path)};
  if (!canonical_of(given)) return util::fail(kInvalidPath);
  const fs::path name = given.filename();
  if (name.empty() || name == "." || name == "..") return util::fail(kInvalidPath);
  // The folder holding the entry, resolved; the entry itself may be a link.
  auto parent = canonical_of(given.has_parent_path() ? given.parent_path() : fs::path("."));
  if (!parent) return util::fail(kNotWithin);
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    auto folder = open_scope(dirs[i], false);
    if (!folder || folder->real_path() != *parent) continue;
    // A link out of the folder is no prompt of it, wherever it leads.
    auto st = folder->stat(name);
    if (!st) return util::fail(st.error() == beneath::kOutside ? kNotWithin : kInvalidPath);
    if (!S_ISREG(st->st_mode) || !slash_commands::has_md_extension(name)) return util::fail(kInvalidPath);
    return CheckedPrompt{i, dirs[i].folder / name, std::move(*folder), name.native()};
  }
  return util::fail(kNotWithin);
}

ParsedPrompt parse_prompt_file(std::string_view text) {
  ParsedPrompt out;
  auto block = slash_commands::find_front_matter(text);
  if (!block) {
    out.body = std::string(text);
    return out;
  }
  slash_commands::MetaFields fields;
  for (const auto& line : block->lines) {
    if (line.trimmed.empty() || line.trimmed.front() == '#') continue;
    slash_commands::apply_meta_line(line.trimmed, fields);
  }
  out.description = std::move(fields.description);
  out.argument_hint = std::move(fields.argument_hint);
  out.body = std::string(text.substr(block->body_offset));
  return out;
}

std::string render_prompt_file(const std::optional<std::string>& description,
                               const std::optional<std::string>& argument_hint, std::string_view content) {
  auto desc = clean_value(description);
  auto hint = clean_value(argument_hint);
  if (!desc && !hint) return std::string(content);
  std::string out = "---\n";
  if (desc) append_value_line(out, "description", *desc);
  if (hint) append_value_line(out, "argument-hint", *hint);
  out += "---\n";
  out += content;
  return out;
}

std::optional<CustomPromptEntry> read_prompt_entry(const beneath::Folder& folder, const std::string& name,
                                                   std::string_view scope) {
  auto stem = fs::path(name).stem().native();
  if (!util::valid_utf8(stem)) return std::nullopt;
  auto text = slash_commands::read_text_file(folder, name);
  if (!text) return std::nullopt;
  auto parsed = parse_prompt_file(*text);
  return CustomPromptEntry{std::move(stem),
                           util::path_text(folder.path() / name),
                           std::move(parsed.description),
                           std::move(parsed.argument_hint),
                           std::move(parsed.body),
                           std::string(scope)};
}

util::Result<PromptsDirs> prompts_dirs_blocking(db::Db& db, std::string_view workspace) {
  auto dirs = TRY(prompt_dirs(workspace, db));
  for (const auto& d : dirs)
    if (auto folder = open_scope(d, true); !folder) return fail_errno(folder.error());
  return PromptsDirs{util::path_text(dirs[0].folder), util::path_text(dirs[1].folder)};
}

util::Result<std::vector<CustomPromptEntry>> prompts_list_blocking(db::Db& db, std::string_view workspace) {
  auto dirs = TRY(prompt_dirs(workspace, db));
  std::vector<CustomPromptEntry> out;
  for (const auto& d : dirs) {
    // A folder that cannot be made, or is a link out, lists nothing.
    auto folder = open_scope(d, true);
    if (!folder) continue;
    // In byte order, so names that differ only in the extension's case ("a.md", "a.MD") keep one order.
    auto entries = folder->list();
    if (!entries) continue;
    std::vector<CustomPromptEntry> scope;
    for (const auto& [name, own] : *entries) {
      if (!slash_commands::has_md_extension(name)) continue;
      // A link is followed inside the folder only.
      auto st = S_ISLNK(own.st_mode) ? folder->stat(name) : util::Expected<struct ::stat, int>(own);
      if (!st || !S_ISREG(st->st_mode)) continue;
      if (auto entry = read_prompt_entry(*folder, name, d.scope)) scope.push_back(std::move(*entry));
    }
    std::stable_sort(scope.begin(), scope.end(),
                     [](const CustomPromptEntry& a, const CustomPromptEntry& b) { return a.name < b.name; });
    out.insert(out.end(), std::make_move_iterator(scope.begin()), std::make_move_iterator(scope.end()));
  }
  return out;
}

util::Result<CustomPromptEntry> prompts_create_blocking(db::Db& db, const PromptsCreateArgs& args) {
  auto name = TRY(validate_prompt_name(args.name));
  auto dirs = TRY(prompt_dirs(args.path, db));
  auto index = scope_index(dirs, args.scope);
  if (!index) return util::fail("Invalid scope.");
  const auto& dir = dirs[*index];
  auto folder = open_scope(dir, true);
  if (!folder) return fail_errno(folder.error());
  const std::string file_name = name + ".md";
  if (has_nul(file_name)) return util::fail("file name contained an unexpected NUL byte");
  // A link counts as there, dangling or not: a write through it could land anywhere.
  if (name_taken(*folder, file_name)) return util::fail("Prompt already exists.");
  auto description = clean_value(args.description);
  auto hint = clean_value(args.argument_hint);
  TRY(write_prompt_file(*folder, file_name, render_prompt_file(description, hint, args.content)));
  return CustomPromptEntry{std::move(name), util::path_text(dir.folder / file_name), std::move(description),
                           std::move(hint), args.content,                           dir.scope};
}

util::Result<CustomPromptEntry> prompts_update_blocking(db::Db& db, const PromptUpdateArgs& args) {
  auto dirs = TRY(prompt_dirs(args.path, db));
  if (!exists_at(args.prompt_path)) return util::fail("Prompt not found.");
  // The scope is known here, before anything is written.
  auto checked = TRY(ensure_prompt_in_dirs(args.prompt_path, dirs));
  const auto& folder = checked.folder;
  auto text = TRY(slash_commands::read_text_file(folder, checked.name));
  auto current = parse_prompt_file(text);
  auto stem = checked.path.stem().native();
  if (stem.empty() || !util::valid_utf8(stem)) return util::fail(kInvalidPath);

  const auto& u = args.updates;
  std::string name = u.name ? TRY(validate_prompt_name(*u.name)) : stem;
  auto description = u.description ? clean_value(u.description) : current.description;
  auto hint = u.argument_hint ? clean_value(u.argument_hint) : current.argument_hint;
  std::string content = u.content ? *u.content : std::move(current.body);

  if (!checked.path.has_parent_path()) return util::fail("Unable to resolve prompt directory.");
  const std::string next_name = name + ".md";
  if (has_nul(next_name)) return util::fail("file name contained an unexpected NUL byte");
  const fs::path next = checked.path.parent_path() / next_name;
  const bool rename = next_name != checked.name;
  if (rename && name_taken(folder, next_name)) return util::fail("Prompt with that name already exists.");
  const auto rendered = render_prompt_file(description, hint, content);
  if (!rename) {
    // Through a link that stays in the folder to the file it names; the link stays.
    auto place = folder.locate(checked.name);
    if (!place) return util::fail(place.error() == beneath::kOutside ? kNotWithin : beneath::reason(place.error()));
    auto written = settings::write_bytes_atomic_at(place->folder.fd, place->name, rendered, next);
    if (!written) return prompt_write_failed(next, written.error());
  } else {
    auto st = folder.stat(checked.name);
    if (!st) return fail_errno(st.error());
    TRY(write_prompt_file(folder, next_name, rendered, st->st_mode & 07777));
    if (::unlinkat(folder.fd(), checked.name.c_str(), 0) != 0) return fail_errno(errno);
  }
  return CustomPromptEntry{std::move(name),  util::path_text(next), std::move(description),
                           std::move(hint), std::move(content),     dirs[checked.scope].scope};
}

util::Result<bool> prompts_delete_blocking(db::Db& db, const PromptPathArgs& args) {
  auto dirs = TRY(prompt_dirs(args.path, db));
  if (!exists_at(args.prompt_path)) return false;
  auto checked = TRY(ensure_prompt_in_dirs(args.prompt_path, dirs));
  if (::unlinkat(checked.folder.fd(), checked.name.c_str(), 0) != 0) return fail_errno(errno);
  return true;
}

util::Result<CustomPromptEntry> prompts_move_blocking(db::Db& db, const PromptMoveArgs& args) {
  auto dirs = TRY(prompt_dirs(args.path, db));
  if (!exists_at(args.prompt_path)) return util::fail("Prompt not found.");
  auto checked = TRY(ensure_prompt_in_dirs(args.prompt_path, dirs));
  const auto& file_name = checked.name;
  if (!util::valid_utf8(file_name)) return util::fail(kInvalidPath);
  auto index = scope_index(dirs, args.scope);
  if (!index) return util::fail("Invalid scope.");
  const auto& dir = dirs[*index];
  if (dir.folder / file_name == checked.path) return util::fail("Prompt is already in that scope.");
  auto target = open_scope(dir, true);
  if (!target) return fail_errno(target.error());
  if (name_taken(*target, file_name)) return util::fail("Prompt with that name already exists.");
  // The prompt itself moves, never a link to one: from the other folder a link
  // would lead elsewhere, and one carried into the application home would show
  // its target in every workspace.
  const auto& source = checked.folder;
  auto before = source.lstat(file_name);
  if (!before || !S_ISREG(before->st_mode)) return util::fail(kInvalidPath);
  if (int err = rename_no_replace(source.fd(), file_name, target->fd()); err == EXDEV) {
    TRY(copy_prompt_across(source, *target, file_name, before->st_mode & 07777));
  } else if (err != 0) {
    return fail_errno(err);
  }
  auto after = target->lstat(file_name);
  if (!after || !S_ISREG(after->st_mode)) {
    // A link swapped in between the check and the rename came along: it goes back, or goes.
    if (rename_no_replace(target->fd(), file_name, source.fd()) != 0) ::unlinkat(target->fd(), file_name.c_str(), 0);
    return util::fail(kInvalidPath);
  }
  auto entry = read_prompt_entry(*target, file_name, dir.scope);
  if (!entry) return util::fail("Moved prompt could not be read.");
  return std::move(*entry);
}

}  // namespace prompts

#include "prompts/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "files/guard.hpp"
#include "platform/unique_fd.hpp"
#include "slash_commands/front_matter.hpp"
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

util::Status write_text_file(const fs::path& path, std::string_view text) {
  if (has_nul(path)) return util::fail("file name contained an unexpected NUL byte");
  // Without waiting on a FIFO put in the file's place: with no reader the open fails.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
  if (fd.fd < 0) return util::fail(std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    auto n = ::write(fd.fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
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

nlohmann::ordered_json nullable(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const CustomPromptEntry& entry) {
  out = nlohmann::ordered_json::object();
  out["name"] = entry.name;
  out["path"] = entry.path;
  out["description"] = nullable(entry.description);
  out["argumentHint"] = nullable(entry.argument_hint);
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
  return std::vector<ScopeDir>{{"workspace", ws / ".pallix" / "prompts"}, {"global", paths::app_home_dir() / "prompts"}};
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
  std::optional<std::size_t> scope;
  for (std::size_t i = 0; parent && i < dirs.size() && !scope; ++i)
    if (auto folder = canonical_of(dirs[i].folder); folder && *folder == *parent) scope = i;
  if (!scope) return util::fail(kNotWithin);
  struct stat st {};
  if (::stat(given.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !slash_commands::has_md_extension(name))
    return util::fail(kInvalidPath);
  return CheckedPrompt{*scope, dirs[*scope].folder / name};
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

std::optional<CustomPromptEntry> read_prompt_entry(const fs::path& file, std::string_view scope) {
  auto stem = file.stem().native();
  if (!util::valid_utf8(stem)) return std::nullopt;
  auto text = slash_commands::read_text_file(file);
  if (!text) return std::nullopt;
  auto parsed = parse_prompt_file(*text);
  return CustomPromptEntry{std::move(stem),          files::path_text(file), std::move(parsed.description),
                           std::move(parsed.argument_hint), std::move(parsed.body), std::string(scope)};
}

util::Result<PromptsDirs> prompts_dirs_blocking(db::Db& db, std::string_view workspace) {
  auto dirs = TRY(prompt_dirs(workspace, db));
  for (const auto& d : dirs) {
    std::error_code ec;
    fs::create_directories(d.folder, ec);
    if (ec) return util::fail(ec.message());
  }
  return PromptsDirs{files::path_text(dirs[0].folder), files::path_text(dirs[1].folder)};
}

util::Result<std::vector<CustomPromptEntry>> prompts_list_blocking(db::Db& db, std::string_view workspace) {
  auto dirs = TRY(prompt_dirs(workspace, db));
  std::vector<CustomPromptEntry> out;
  for (const auto& d : dirs) {
    std::error_code ec;
    fs::create_directories(d.folder, ec);
    std::vector<fs::path> files;
    fs::directory_iterator it(d.folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_regular_file(type_ec) && slash_commands::has_md_extension(it->path().filename()))
        files.push_back(it->path());
    }
    // Names that differ only in the extension's case ("a.md", "a.MD") keep one order.
    std::sort(files.begin(), files.end());
    std::vector<CustomPromptEntry> scope;
    for (const auto& f : files)
      if (auto entry = read_prompt_entry(f, d.scope)) scope.push_back(std::move(*entry));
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
  std::error_code ec;
  fs::create_directories(dir.folder, ec);
  if (ec) return util::fail(ec.message());
  const fs::path file = dir.folder / (name + ".md");
  if (exists_at(file)) return util::fail("Prompt already exists.");
  auto description = clean_value(args.description);
  auto hint = clean_value(args.argument_hint);
  TRY(write_text_file(file, render_prompt_file(description, hint, args.content)));
  return CustomPromptEntry{std::move(name), files::path_text(file), std::move(description),
                           std::move(hint), args.content,          dir.scope};
}

util::Result<CustomPromptEntry> prompts_update_blocking(db::Db& db, const PromptUpdateArgs& args) {
  auto dirs = TRY(prompt_dirs(args.path, db));
  if (!exists_at(args.prompt_path)) return util::fail("Prompt not found.");
  // The scope is known here, before anything is written.
  auto checked = TRY(ensure_prompt_in_dirs(args.prompt_path, dirs));
  auto text = TRY(slash_commands::read_text_file(checked.path));
  auto current = parse_prompt_file(text);
  auto stem = checked.path.stem().native();
  if (stem.empty() || !util::valid_utf8(stem)) return util::fail(kInvalidPath);

  const auto& u = args.updates;
  std::string name = u.name ? TRY(validate_prompt_name(*u.name)) : stem;
  auto description = u.description ? clean_value(u.description) : current.description;
  auto hint = u.argument_hint ? clean_value(u.argument_hint) : current.argument_hint;
  std::string content = u.content ? *u.content : std::move(current.body);

  if (!checked.path.has_parent_path()) return util::fail("Unable to resolve prompt directory.");
  const fs::path next = checked.path.parent_path() / (name + ".md");
  const bool rename = next != checked.path;
  if (rename && exists_at(next)) return util::fail("Prompt with that name already exists.");
  TRY(write_text_file(next, render_prompt_file(description, hint, content)));
  if (rename) {
    std::error_code ec;
    fs::remove(checked.path, ec);
    if (ec) return util::fail(ec.message());
  }
  return CustomPromptEntry{std::move(name),  files::path_text(next), std::move(description),
                           std::move(hint), std::move(content),     dirs[checked.scope].scope};
}

util::Result<bool> prompts_delete_blocking(db::Db& db, const PromptPathArgs& args) {
  auto dirs = TRY(prompt_dirs(args.path, db));
  if (!exists_at(args.prompt_path)) return false;
  auto checked = TRY(ensure_prompt_in_dirs(args.prompt_path, dirs));
  std::error_code ec;
  fs::remove(checked.path, ec);
  if (ec) return util::fail(ec.message());
  return true;
}

util::Result<CustomPromptEntry> prompts_move_blocking(db::Db& db, const PromptMoveArgs& args) {
  auto dirs = TRY(prompt_dirs(args.path, db));
  if (!exists_at(args.prompt_path)) return util::fail("Prompt not found.");
  auto checked = TRY(ensure_prompt_in_dirs(args.prompt_path, dirs));
  const auto file_name = checked.path.filename().native();
  if (!util::valid_utf8(file_name)) return util::fail(kInvalidPath);
  auto index = scope_index(dirs, args.scope);
  if (!index) return util::fail("Invalid scope.");
  const auto& dir = dirs[*index];
  const fs::path target = dir.folder / file_name;
  if (target == checked.path) return util::fail("Prompt is already in that scope.");
  if (exists_at(target)) return util::fail("Prompt with that name already exists.");
  std::error_code ec;
  fs::create_directories(dir.folder, ec);
  if (ec) return util::fail(ec.message());
  fs::rename(checked.path, target, ec);
  if (ec) return util::fail(ec.message());
  auto entry = read_prompt_entry(target, dir.scope);
  if (!entry) return util::fail("Moved prompt could not be read.");
  return std::move(*entry);
}

}  // namespace prompts

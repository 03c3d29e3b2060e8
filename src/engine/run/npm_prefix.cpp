#include "engine/run/npm_prefix.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/file_read.hpp"
#include "util/utf8.hpp"

namespace engine::resolve {

namespace fs = std::filesystem;

namespace {

// npm's files are small; one that is not is not plain.
constexpr std::size_t kNpmrcCap = 1u << 20;

// npm trims blanks and tabs only around keys, values and lines.
constexpr std::string_view kNpmrcBlanks = " \t";

bool npmrc_contains_any(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

std::string npmrc_lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// The absolute `path` as node's path.resolve gives it: no empty, "." or ".."
// steps and no slash at the end (but for the root).
std::string posix_resolved(std::string_view path) {
  std::vector<std::string_view> steps;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto step = path.substr(start, end - start);
    if (step == "..") {
      if (!steps.empty()) steps.pop_back();
    } else if (!step.empty() && step != ".") {
      steps.push_back(step);
    }
    start = end + 1;
  }
  std::string out;
  for (auto step : steps) {
    out += '/';
    out += step;
  }
  return out.empty() ? "/" : out;
}

// Nothing when the file cannot be read; an empty text when it is absent,
// which npm takes as no settings too.
std::optional<std::string> npmrc_text(const fs::path& file) {
  auto read = platform::file_read::read_optional(file, kNpmrcCap);
  if (!read) return std::nullopt;
  return read->value_or(std::string());
}

bool npm_file_absent(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The first bytes of a regular file; nothing when it is not one.
std::optional<std::string> npm_file_head(const fs::path& file, std::size_t n) {
  auto open = platform::file_read::open_regular(file);
  if (!open) return std::nullopt;
  auto bytes = platform::file_read::read_up_to(*open, n, file);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<fs::path> npm_real_path(const fs::path& p) {
  std::error_code ec;
  auto real = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return real;
}

// The npm package folder of an npm 7 to 11 whose program is `npm`: the
// only versions whose way to the prefix is the one worked out here.
std::optional<fs::path> npm_package_folder(const fs::path& npm) {
  auto script = npm_real_path(npm);
  if (!script || script->filename() != "npm-cli.js" || script->parent_path().filename() != "bin") return std::nullopt;
  auto package = script->parent_path().parent_path();
  if (package.filename() != "npm") return std::nullopt;
  // The first line names the node that runs it, found on the PATH.
  auto head = npm_file_head(*script, 64);
  if (!head || !head->starts_with("#!/usr/bin/env node\n")) return std::nullopt;
  auto manifest = platform::file_read::read_capped(package / "package.json", kNpmrcCap);
  if (!manifest) return std::nullopt;
  auto json = nlohmann::json::parse(*manifest, nullptr, false);
  if (!json.is_object() || json.value("name", "") != "npm") return std::nullopt;
  auto version = json.value("version", "");
  auto dot = version.find('.');
  if (dot == std::string::npos || dot == 0 || dot > 2) return std::nullopt;
  int major = 0;
  for (char c : version.substr(0, dot)) {
    if (c < '0' || c > '9') return std::nullopt;
    major = major * 10 + (c - '0');
  }
  if (major < 7 || major > 11) return std::nullopt;
  return package;
}

// The node binary `/usr/bin/env node` starts with this PATH, as npm's
// process.execPath reports it (its real path).
std::optional<fs::path> node_exec_path(const std::string& path_value) {
  std::size_t start = 0;
  while (start <= path_value.size()) {
    auto end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    auto dir = std::string_view(path_value).substr(start, end - start);
    // An empty or relative entry is a folder relative to npm's own.
    if (dir.empty() || dir.front() != '/') return std::nullopt;
    fs::path candidate = fs::path(std::string(dir)) / "node";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      // A shim (a script, a version manager's binary) chooses another node.
      auto real = npm_real_path(candidate);
      if (!real || real->filename() != "node") return std::nullopt;
      auto head = npm_file_head(*real, 4);
      if (!head || *head != "\x7f" "ELF") return std::nullopt;
      return real;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// What a plain npmrc sets of the two settings the prefix depends on.
struct NpmrcSettings {
  std::optional<std::string> prefix;
  std::optional<std::string> globalconfig;
};

// A folder setting's plain value as npm resolves it (`~/` against `home`);
// nothing when npm could read it otherwise.
std::optional<std::string> plain_npmrc_folder(std::string_view raw_value, const std::string& home) {
  for (char c : raw_value)
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  if (npmrc_contains_any(raw_value, "\"'\\$;#")) return std::nullopt;
  auto value = util::trim_chars(raw_value, kNpmrcBlanks);
  if (value.starts_with("~/")) {
    if (home.empty()) return std::nullopt;
    auto rest = value.substr(2);
    return posix_resolved(rest.starts_with('/') ? std::string(rest) : home + "/" + std::string(rest));
  }
  if (value.starts_with('/')) return posix_resolved(value);
  // Relative to npm's working folder, or a word npm reads as a value.
  return std::nullopt;
}

// The outer nothing: the text holds something only npm reads for sure. A
// `globalconfig` is plain only where `with_globalconfig` (npm's builtin file,
// where Debian's npm names its global file).
std::optional<NpmrcSettings> plain_npmrc_settings(std::string_view text, const std::string& home,
                                                  bool with_globalconfig) {
  NpmrcSettings out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    start = end + 1;
    auto shown = util::trim_chars(line, kNpmrcBlanks);
    if (shown.empty() || shown.front() == ';' || shown.front() == '#') continue;
    if (shown.front() == '[') return std::nullopt;
    auto eq = line.find('=');
    auto raw_key = line.substr(0, eq);
    // Quotes, escapes and substitutions can turn a key into any other.
    if (npmrc_contains_any(raw_key, "\"'\\$")) return std::nullopt;
    auto key = util::trim_chars(raw_key, kNpmrcBlanks);
    auto lowered = npmrc_lowered(key);
    if (lowered.find("prefix") == std::string::npos && lowered.find("globalconfig") == std::string::npos) continue;
    if (eq == std::string_view::npos) return std::nullopt;
    auto value = plain_npmrc_folder(line.substr(eq + 1), home);
    if (!value) return std::nullopt;
    if (key == "prefix") out.prefix = std::move(value);
    else if (key == "globalconfig" && with_globalconfig) out.globalconfig = std::move(value);
    else return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::optional<std::string>> plain_npmrc_prefix(std::string_view text, const std::string& home) {
  auto settings = plain_npmrc_settings(text, home, false);
  if (!settings) return std::nullopt;
  return settings->prefix;
}

std::optional<std::string> plain_npm_prefix(const fs::path& npm, const platform::env::Environment& env,
                                            const fs::path& cwd) {
  for (const auto& [name, value] : env) {
    auto lowered = npmrc_lowered(name);
    if (lowered.starts_with("npm_config_")) return std::nullopt;
    if (name == "PREFIX" || name == "DESTDIR" || name == "NODE_OPTIONS" || name == "NODE_PRESERVE_SYMLINKS")
      return std::nullopt;
  }
  auto home_it = env.find("HOME");
  auto path_it = env.find("PATH");
  if (home_it == env.end() || !home_it->second.starts_with('/') || path_it == env.end()) return std::nullopt;
  const std::string home = posix_resolved(home_it->second);
  auto package = npm_package_folder(npm);
  if (!package) return std::nullopt;
  // The builtin file beside npm's own package.json, read before the user's:
  // Debian's npm names its prefix and its global file there.
  auto builtin_text = npmrc_text(*package / "npmrc");
  if (!builtin_text) return std::nullopt;
  auto builtin = plain_npmrc_settings(*builtin_text, home, true);
  if (!builtin) return std::nullopt;
  auto node = node_exec_path(path_it->second);
  if (!node) return std::nullopt;

  // A project's npmrc may be any of the working folder's and its parents'
  // (but the user's own, which npm reads once).
  auto here = npm_real_path(cwd);
  if (!here) return std::nullopt;
  const fs::path user_file = fs::path(home) / ".npmrc";
  for (fs::path p = *here;; p = p.parent_path()) {
    auto candidate = p / ".npmrc";
    if (candidate.native() != user_file.native() && !npm_file_absent(candidate)) return std::nullopt;
    if (p == p.root_path() || p.empty()) break;
  }

  auto user_text = npmrc_text(user_file);
  if (!user_text) return std::nullopt;
  auto user_prefix = plain_npmrc_prefix(*user_text, home);
  if (!user_prefix) return std::nullopt;
  // The global file is the one the builtin file names, or else lies under the
  // prefix known so far.
  const std::string default_prefix = node->parent_path().parent_path().string();
  const std::string so_far = user_prefix->value_or(builtin->prefix.value_or(default_prefix));
  auto global_text = npmrc_text(builtin->globalconfig.value_or(posix_resolved(so_far + "/etc/npmrc")));
  if (!global_text) return std::nullopt;
  auto global_prefix = plain_npmrc_prefix(*global_text, home);
  if (!global_prefix) return std::nullopt;
  if (*user_prefix) return **user_prefix;
  if (*global_prefix) return **global_prefix;
  return builtin->prefix.value_or(default_prefix);
}

}  // namespace engine::resolve

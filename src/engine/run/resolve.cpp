/*
 * Turns an engine id or a program name into the file to run, and builds PATH values from the same
 * folders. default_search_dirs gathers the folders in stages, ending with npm's own answer about
 * its global prefix. cached_search_dirs keeps that list for kCacheLifetime, and the look-ups and
 * joined paths read it there. The npm answer has a second cache, keyed by the state of npm's
 * configuration, so a refreshed folder list need not run npm again. The free functions at the end
 * share one Resolver.
 */
#include "engine/run/resolve.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "platform/env.hpp"
#include "util/diag.hpp"
#include "util/utf8.hpp"

namespace engine::resolve {

namespace {

// Folds ASCII letters only, whatever the locale; texts of different length are never equal.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The error_code form turns a failed check, such as an unreadable parent folder, into false
// instead of an exception.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Sub-folders of `dir` whose names pass `keep`, in name order.
std::vector<fs::path> sub_folders(const fs::path& dir, const std::function<bool(const std::string&)>& keep) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that is missing or cannot be opened yields an empty list, so callers need not check
  // for it first.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    if (keep(name) && is_dir(it->path())) out.push_back(it->path());
  }
  // The directory gives no fixed order, and earlier folders win a look-up. This is text order, not
  // version order: v10.2.0 comes before v9.1.0.
  std::ranges::sort(out);
  return out;
}

}  // namespace

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  // stat follows links, so a link to a program passes. The regular-file test is needed because
  // folders commonly carry the execute bit, and access alone would accept them.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Folders are told apart by their exact text: Linux file names are case-sensitive.
void push_unique_dir(std::vector<fs::path>& list, const fs::path& dir) {
  // The first mention keeps its place, and with it its priority. "/usr/bin" and "/usr/bin/" differ
  // as text and both stay.
  if (std::ranges::find(list, dir.native(), &fs::path::native) == list.end()) list.push_back(dir);
}

std::optional<std::string> npm_prefix_value(std::string_view text) {
  auto v = util::trim_ascii_space_string(text);
  // npm prints these words for a setting without a value; taken as a path they would give a
  // relative folder such as "undefined/bin".
  if (v.empty() || iequals(v, "undefined") || iequals(v, "null")) return std::nullopt;
  return v;
}

ProcessCommand command_for_executable(std::string_view path) {
  ProcessCommand c;
  // The whole text is one program path: inner spaces are kept and nothing is split off as
  // arguments.
  c.program = util::trim_ascii_space_string(path);
  return c;
}

std::vector<fs::path> split_path_value(std::string_view value) {
  std::vector<fs::path> out;
  std::size_t start = 0;
  // The <= lets the last piece through and ends the loop after it. "/a::/b" has 6 characters: "/a"
  // is taken, the empty piece at 3 is skipped, "/b" is taken from 4, then start becomes 7 and the
  // loop stops.
  while (start <= value.size()) {
    auto end = value.find(':', start);
    if (end == std::string_view::npos) end = value.size();
    // An empty entry means the working folder to a shell; we never add it.
    if (end > start) out.emplace_back(std::string(value.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::string join_path_value(const std::vector<fs::path>& dirs) {
  std::string out;
  for (auto& d : dirs) {
    // PATH has no way to escape a colon, so one such folder makes the whole result empty. Callers
    // must read empty as "no usable value".
    if (d.native().find(':') != std::string::npos) return {};
    if (!out.empty()) out.push_back(':');
    out += d.native();
  }
  return out;
}

// Only env and now get defaults. saved_path and npm_probe may stay empty, and their stages are
// then skipped.
Resolver::Resolver(ResolverConfig config) : config_(std::move(config)) {
  if (!config_.env) config_.env = [](const std::string& name) { return platform::env::get(name); };
  if (!config_.now) config_.now = [] { return Clock::now(); };
}

std::optional<std::string> Resolver::env(const std::string& name) const { return config_.env(name); }

std::optional<fs::path> Resolver::lookup(std::string_view name, const std::string& path_value) const {
  if (name.empty()) return std::nullopt;
  for (auto& dir : split_path_value(path_value)) {
    auto candidate = dir / std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Order is priority, since find_on_path takes the first hit. The list may name folders that do not
// exist; search_path filters those out when it joins them to PATH.
std::vector<fs::path> Resolver::default_search_dirs() {
  std::vector<fs::path> dirs;
  // Stage A: the tools' own homes, whether or not they exist (listings aside).
  if (auto home_text = env("HOME"); home_text && !home_text->empty()) {
    fs::path home = *home_text;
    for (const char* rel : {".npm-global/bin", ".local/bin", ".codex-cli/bin", ".local/share/mise/shims",
                            ".hermes/node/bin", ".omp/bin", ".cargo/bin", ".bun/bin", ".volta/bin",
                            ".local/share/pnpm"})
      dirs.push_back(home / rel);
    for (auto& v : sub_folders(home / ".nvm/versions/node", [](const std::string& n) { return n.starts_with("v"); }))
      dirs.push_back(v / "bin");
    for (auto& v : sub_folders(home / ".local/share/fnm/node-versions", [](const std::string&) { return true; }))
      if (is_dir(v / "installation")) dirs.push_back(v / "installation" / "bin");
  }
  dirs.emplace_back("/usr/local/bin");
  // Stage B: a saved PATH outside the process environment (none on this desktop).
  if (config_.saved_path) {
    // The saved folders are made unique among themselves only, so one may repeat a folder of stage
    // A; search_path drops the repeat later.
    std::vector<fs::path> saved;
    for (auto& piece : config_.saved_path()) {
      auto t = util::trim_ascii_space_string(piece);
      if (!t.empty()) push_unique_dir(saved, t);
    }
    dirs.insert(dirs.end(), saved.begin(), saved.end());
  }
  // Stage C: the bin folder of the home an agent's variable names.
  if (auto agent_home = env("CODEX_HOME"); agent_home && !util::trim_ascii_space_string(*agent_home).empty())
    push_unique_dir(dirs, fs::path(*agent_home) / "bin");
  // Stage D: npm's global prefix installs its programs in the prefix's bin.
  for (const char* var : {"NPM_CONFIG_PREFIX", "npm_config_prefix"})
    if (auto v = env(var))
      if (auto prefix = npm_prefix_value(*v)) push_unique_dir(dirs, fs::path(*prefix) / "bin");
  // Stage E: ask npm itself.
  if (config_.npm_probe) {
    // npm is a node script, so the probe gets a PATH with the folders found so far, where node can
    // be found too. This must call search_path with dirs and not joined_search_path, which would
    // ask for the cached list and so come back into this function.
    auto probe_path = join_path_value(search_path(std::nullopt, dirs));
    if (!probe_path.empty()) {
      auto npm = lookup("npm", probe_path);
      if (!npm) npm = lookup("npm", env("PATH").value_or(""));
      if (npm)
        if (auto out = npm_prefix_output(*npm, probe_path))
          if (auto prefix = npm_prefix_value(*out)) push_unique_dir(dirs, fs::path(*prefix) / "bin");
    }
  }
  return dirs;
}

namespace {

// Kind, size, change time and inode: any edit, replacement or removal moves one.
void append_stat(std::string& out, const fs::path& path) {
  struct stat st {};
  out += path.native();
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file leaves a mark too, so creating it later changes the key just as an edit
    // would.
    out += "|-\n";
    return;
  }
  out += fmt::format("|{}|{}|{}|{}.{}|{}.{}\n", st.st_mode, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// npm's entry in bin is usually a link into its package folder; following it lets npm_probe_key
// see the real file and the npmrc beside the package. A path that cannot be resolved is used as it
// stands.
fs::path real_or_same(const fs::path& p) {
  std::error_code ec;
  auto real = fs::canonical(p, ec);
  return ec ? p : real;
}

}  // namespace

Resolver::NpmProbeKey Resolver::npm_probe_key(const fs::path& npm, const std::string& probe_path) const {
  NpmProbeKey key{npm.native(), probe_path, {}};
  auto& config = key.config;
  for (const char* var : {"NPM_CONFIG_PREFIX", "npm_config_prefix", "NPM_CONFIG_USERCONFIG", "npm_config_userconfig",
                          "NPM_CONFIG_GLOBALCONFIG", "npm_config_globalconfig", "PREFIX"}) {
    auto v = env(var);
    // The extra "=" tells unset from empty: PREFIX unset gives "PREFIX=", set but empty
    // "PREFIX==", and set to /opt "PREFIX==/opt".
    config += fmt::format("{}={}\n", var, v ? "=" + *v : "");
  }
  // The programs themselves: an npm or a node installed over the old one.
  auto real_npm = real_or_same(npm);
  append_stat(config, real_npm);
  // Looked up on the probe's own PATH, so the node recorded is the one found there first.
  auto node = lookup("node", probe_path);
  if (node) append_stat(config, real_or_same(*node));
  // The user's file, the global one under each prefix npm may take for its
  // default (its own and node's), and npm's built-in one.
  for (const char* var : {"NPM_CONFIG_USERCONFIG", "npm_config_userconfig"})
    if (auto v = env(var); v && !v->empty()) append_stat(config, *v);
  if (auto home = env("HOME"); home && !home->empty()) append_stat(config, fs::path(*home) / ".npmrc");
  for (const char* var : {"NPM_CONFIG_GLOBALCONFIG", "npm_config_globalconfig"})
    if (auto v = env(var); v && !v->empty()) append_stat(config, *v);
  // Two parents up from the program is its prefix: /usr/local/bin/npm leads to
  // /usr/local/etc/npmrc.
  for (auto& program : {npm, real_npm})
    append_stat(config, program.parent_path().parent_path() / "etc" / "npmrc");
  if (node) append_stat(config, real_or_same(*node).parent_path().parent_path() / "etc" / "npmrc");
  // The real file sits in the package's bin folder, so two parents up is the package itself:
  // .../npm/bin/npm-cli.js leads to .../npm/npmrc.
  append_stat(config, real_npm.parent_path().parent_path() / "npmrc");
  return key;
}

std::optional<std::string> Resolver::npm_prefix_output(const fs::path& npm, const std::string& probe_path) {
  // Held while npm runs, so a second caller waits and then reuses the answer instead of starting
  // another npm.
  std::lock_guard lock(probe_mutex_);
  // Taken before the run: a change made while npm reads its files shows next time.
  auto key = npm_probe_key(npm, probe_path);
  // An answer npm gave stands until its configuration changes; a run that gave
  // none (it failed, timed out or could not start) is tried again only after
  // the folders' lifetime.
  if (probe_answer_ && probe_answer_->key == key &&
      (probe_answer_->output || config_.now() - probe_answer_->at <= kCacheLifetime))
    return probe_answer_->output;
  ++probe_runs_;
  auto output = config_.npm_probe(npm, probe_path);
  // The time is read after the run, so the pause before a failed probe is retried counts from its
  // end.
  probe_answer_ = NpmProbeAnswer{std::move(key), output, config_.now()};
  return output;
}

std::vector<fs::path> Resolver::cached_search_dirs() {
  {
    std::lock_guard lock(cache_mutex_);
    if (cache_ && config_.now() - cache_->second <= kCacheLifetime) return cache_->first;
  }
  // Built without cache_mutex_, as this step may run npm. Two callers who both find the cache
  // stale may each build a list; the one stored last stands.
  auto dirs = default_search_dirs();
  std::lock_guard lock(cache_mutex_);
  cache_.emplace(dirs, config_.now());
  return dirs;
}

// The hint's folder comes first, then PATH, then extra. PATH folders are taken as they are, while
// extra ones must exist. A hint of /opt/x/bin/tool puts /opt/x/bin in front; a bare "tool" has no
// parent and adds nothing.
std::vector<fs::path> Resolver::search_path(const std::optional<std::string>& hint,
                                            const std::vector<fs::path>& extra) {
  std::vector<fs::path> dirs;
  if (hint && !util::trim_ascii_space_string(*hint).empty()) {
    auto parent = fs::path(*hint).parent_path();
    if (!parent.empty()) push_unique_dir(dirs, parent);
  }
  for (auto& d : split_path_value(env("PATH").value_or(""))) push_unique_dir(dirs, d);
  for (auto& d : extra)
    if (is_dir(d)) push_unique_dir(dirs, d);
  return dirs;
}

std::string Resolver::joined_search_path(const std::optional<std::string>& hint) {
  return join_path_value(search_path(hint, cached_search_dirs()));
}

std::string Resolver::default_path_value() { return joined_search_path(std::nullopt); }

// The given folders go ahead of the default ones, which fill in whatever is missing; without a
// value the result holds the defaults alone.
std::string Resolver::path_dirs(const std::optional<std::string>& path_value) {
  std::vector<fs::path> dirs;
  if (path_value)
    for (auto& d : split_path_value(*path_value)) push_unique_dir(dirs, d);
  for (auto& d : split_path_value(default_path_value())) push_unique_dir(dirs, d);
  return join_path_value(dirs);
}

std::optional<fs::path> Resolver::find_on_path(std::string_view name, const std::optional<std::string>& hint) {
  // A hint that exists is returned without a look-up and without a test that it can be executed.
  if (hint && !util::trim_ascii_space_string(*hint).empty() && path_exists(*hint)) return fs::path(*hint);
  // The cached folders are tried before PATH, so a copy in a tool's own home wins over one that
  // PATH names.
  for (auto& dir : cached_search_dirs()) {
    auto candidate = dir / std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  if (auto hit = lookup(name, joined_search_path(hint))) return hit;
  // Still needed after the joined path: that one is empty when any of its folders contains a
  // colon, and the plain PATH is then the only list left to search.
  return lookup(name, env("PATH").value_or(""));
}

std::string Resolver::resolve_program(std::string_view text) {
  auto trimmed = util::trim_ascii_space_string(text);
  if (trimmed.empty()) return {};
  if (path_exists(trimmed)) return trimmed;
  // Only a bare name is looked up. A missing "bin/tool" or a name found nowhere comes back
  // trimmed, so the result is empty for blank text alone.
  if (trimmed.front() != '/' && trimmed.find('/') == std::string::npos && trimmed.find('\\') == std::string::npos)
    if (auto hit = find_on_path(trimmed, std::nullopt)) return hit->string();
  return trimmed;
}

// Tries the user's override, then the adapter's own candidates, then the default program name. An
// override that fails its check, or that has no checker to pass, is logged and the search goes on.
std::string Resolver::engine_binary(const EngineSettings& settings, std::string_view id,
                                    const EngineServices& svc) {
  if (auto it = settings.string_extras.find(binary_override_key(id));
      it != settings.string_extras.end() && !util::trim_ascii_space_string(it->second).empty()) {
    auto checked = svc.validate_program_path ? svc.validate_program_path(it->second)
                                             : util::Result<std::string>(util::fail("no path check"));
    if (checked) return resolve_program(*checked);
    diag::warn(diag::Component::engine, "ignoring invalid {} bin override: {}", id, checked.error());
  }
  if (auto* adapter = engine_adapter(id))
    for (auto& candidate : adapter->own_executables(settings, svc)) {
      // A candidate that need not exist ends the search at once, so the adapter's order matters:
      // those listed after it are never tried.
      if (!candidate.must_exist) return candidate.path.string();
      if (path_exists(candidate.path)) return resolve_program(candidate.path.string());
    }
  return resolve_program(default_program_name(id));
}

// Never destroyed: the start-up warm-up (and a turn's look-up) may still run
// on the blocking pool when the process exits.
Resolver& default_resolver() {
  // env and now are left for the constructor to fill. With no saved_path stage B is skipped, while
  // the probe turns stage E on.
  static Resolver& resolver =
      *new Resolver(ResolverConfig{.env = {}, .saved_path = {}, .now = {}, .npm_probe = run_npm_prefix_probe});
  return resolver;
}

// The list itself is dropped; filling the cache is the point, so that a later look-up need not
// wait for npm. A look-up that comes too early builds the list itself.
void warm_default_resolver() {
  runtime::spawn_blocking([] { (void)default_resolver().cached_search_dirs(); });
}

// This and the wrappers below use the shared Resolver, so they work from the same two caches.
std::string engine_binary(const EngineSettings& settings, std::string_view id) {
  return default_resolver().engine_binary(settings, id, services());
}
std::string resolve_program(std::string_view text) { return default_resolver().resolve_program(text); }
std::optional<fs::path> find_on_path(std::string_view name, const std::optional<std::string>& hint) {
  return default_resolver().find_on_path(name, hint);
}
std::string default_path_value() { return default_resolver().default_path_value(); }
std::string path_dirs(const std::optional<std::string>& path_value) {
  return default_resolver().path_dirs(path_value);
}
std::vector<fs::path> cached_search_dirs() { return default_resolver().cached_search_dirs(); }

}  // namespace engine::resolve

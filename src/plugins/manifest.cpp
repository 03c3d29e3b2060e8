/*
 * Reads plugin manifests and decides whether a folder may be installed. Text is read with a size
 * cap, parsed as strict JSON and mapped onto a PluginManifest; validation then checks the id,
 * name, version, tier, permissions, app version and file sizes, and stops at the first failure.
 * Loading alone applies none of these rules, so a loaded manifest is well-formed but not yet
 * validated. The set of known permissions is the only state, built once and then shared.
 */
#include "plugins/manifest.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/context/config.hpp"
#include "platform/file_read.hpp"
#include "plugins/grants.hpp"
#include "util/arg_record.hpp"
#include "util/diag.hpp"
#include "util/utf8.hpp"

namespace plugins::manifest {

namespace {

namespace sj = util::strict_json;
namespace obj = util::arg_record;

bool id_segment_start(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A broken permissions spec ends the process instead of returning an error. Being noreturn, it
// lets callers use the checked value right after the call.
[[noreturn]] void spec_broken(const char* what) {
  diag::error(diag::Component::plugins, "{}", what);
  std::abort();
}

std::string native(const std::filesystem::path& p) { return p.string(); }

bool listed(const std::vector<PluginFile>& files, std::string_view name) {
  return std::any_of(files.begin(), files.end(), [&](const PluginFile& f) { return f.relative == name; });
}

}  // namespace

// Accepted ids hold no slash, no upper case and no empty segment, which is what lets callers join
// them to a root as one folder name. "a..b" fails at the second dot, where a segment must start.
util::Status is_valid_id(std::string_view id) {
  bool ok = id.size() >= 2 && id.size() <= 64;
  bool at_start = true;
  for (std::size_t i = 0; ok && i < id.size(); ++i) {
    char c = id[i];
    if (at_start) {
      ok = id_segment_start(c);
      at_start = false;
    } else if (c == '.') {
      at_start = true;
    } else {
      ok = id_segment_start(c) || c == '-';
    }
  }
  // Still being at a segment start means the id ended in a dot, as in "ab.".
  if (ok && !at_start) return {};
  return util::fail(
      fmt::format("{}: invalid plugin id (want dot-separated [a-z0-9][a-z0-9-]* segments, 2..=64 bytes)", id));
}

std::optional<Version> parse_version(std::string_view text) {
  Version v{};
  std::size_t part = 0;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find('.', start);
    auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == 3) return std::nullopt;
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      auto digit = std::uint64_t(c - '0');
      // Tests for overflow before multiplying. At 1844674407370955161 a next digit of 5 gives
      // exactly UINT64_MAX and passes, while 6 lowers the limit by one and is refused.
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    v[part++] = value;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (part != 3) return std::nullopt;
  return v;
}

std::string_view app_version() { return context::kVersion; }

// The first name wins when both exist. An error while looking counts as not found, and a link to a
// regular file is accepted here, unlike in validate_plugin_dir.
std::optional<std::filesystem::path> find_manifest(const std::filesystem::path& folder) {
  for (const char* name : {"manifest.json", "pallix.plugin.json"}) {
    std::error_code ec;
    auto candidate = folder / name;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

sj::Read<PluginManifest> read_manifest(const sj::Value& value) {
  PluginManifest m;
  constexpr auto Req = obj::Presence::Required;
  constexpr auto Def = obj::Presence::Defaulted;
  constexpr auto Opt = obj::Presence::Optional;
  auto text = [](const sj::Value& v) { return sj::read_string(v); };
  auto texts = [](const sj::Value& v) { return sj::read_list(v, sj::read_string); };
  // Each entry ties a JSON name to a member of m, which is filled in place; when the read fails,
  // the partly filled m is dropped.
  auto r = obj::read_object(
      value, "PluginManifest",
      {obj::field("id", Req, m.id, text), obj::field("name", Req, m.name, text),
       obj::field("version", Req, m.version, text), obj::field("tier", Req, m.tier, text),
       obj::field("description", Def, m.description, text), obj::field("author", Def, m.author, text),
       obj::field("permissions", Def, m.permissions, texts), obj::field("minAppVersion", Opt, m.min_app_version, text),
       obj::field("sdkVersion", Opt, m.sdk_version, text), obj::field("icon", Opt, m.icon, text),
       obj::field("screenshots", Def, m.screenshots, texts)});
  if (!r) return std::unexpected(std::move(r).error());
  return m;
}

// Errors begin with "read" when the text could not be had and with "parse" when the JSON or its
// shape is wrong, and both name the path.
util::Result<PluginManifest> load_manifest(const std::filesystem::path& path) {
  auto text = platform::file_read::read_utf8_text(path, platform::file_read::kMaxRecordBytes);
  if (!text) return util::fail(fmt::format("read {}: {}", native(path), text.error()));
  auto value = sj::parse(*text);
  if (!value) return util::fail(fmt::format("parse {}: {}", native(path), value.error().render()));
  auto m = read_manifest(*value);
  if (!m) return util::fail(fmt::format("parse {}: {}", native(path), m.error().render()));
  return std::move(*m);
}

void collect_known_permissions(const nlohmann::json& known_permissions, std::set<std::string>& into) {
  for (const auto& entry : known_permissions) {
    if (!entry.is_string()) spec_broken("knownPermissions entries are strings");
    into.insert(entry.get<std::string>());
  }
}

const std::set<std::string>& known_permissions() {
  // Built on the first call, with initialisation that is thread-safe by the language; the returned
  // reference stays valid until the program's statics are destroyed.
  static const std::set<std::string> known = [] {
    // With exceptions turned off, bad JSON comes back as a discarded value, which has to be tested
    // before use.
    auto spec = nlohmann::json::parse(kPermissionsSpec, nullptr, false);
    if (spec.is_discarded()) spec_broken("permissions spec JSON is valid");
    auto it = spec.find("knownPermissions");
    if (it == spec.end() || !it->is_array()) spec_broken("permissions spec has a knownPermissions array");
    std::set<std::string> out;
    collect_known_permissions(*it, out);
    return out;
  }();
  return known;
}

// "network:none" is no grant to the parser, so it passes only if the known set lists it. "exec:"
// with nothing after it fails, because a program name cannot be empty.
bool permission_accepted(const std::string& permission) {
  if (known_permissions().contains(permission)) return true;
  if (grants::parse_network_grant(permission)) return true;
  return permission.starts_with("exec:") && grants::is_valid_bin_name(std::string_view(permission).substr(5));
}

util::Result<PluginManifest> validate_plugin_dir(const std::filesystem::path& folder,
                                                 const std::vector<PluginFile>& files) {
  // The manifest and main.js are looked for among the collected files: what is
  // validated is what the copy installs, and a link is never copied.
  std::optional<std::filesystem::path> found;
  for (const char* name : {"manifest.json", "pallix.plugin.json"})
    if (!found && listed(files, name)) found = folder / name;
  if (!found) return util::fail(fmt::format("{}: missing manifest.json", native(folder)));
  auto m = TRY(load_manifest(*found));
  // The id is checked before the caller builds folder and lock names from it.
  TRY(is_valid_id(m.id));
  if (util::trim_unicode_space(m.name).empty()) return util::fail(fmt::format("{}: manifest name must not be empty", m.id));
  if (!parse_version(m.version))
    return util::fail(fmt::format("{}: invalid version {} (want ^\\d+\\.\\d+\\.\\d+)", m.id, m.version));
  if (m.tier != "declarative" && m.tier != "js")
    return util::fail(fmt::format("{}: invalid tier {} (want declarative|js)", m.id, m.tier));
  // Only the js tier needs main.js; a declarative plugin may lack it.
  if (m.tier == "js" && !listed(files, "main.js"))
    return util::fail(fmt::format("{}: tier \"js\" requires main.js", m.id));
  for (const auto& p : m.permissions)
    if (!permission_accepted(p)) return util::fail(fmt::format("{}: unknown permission {}", m.id, p));
  if (m.min_app_version) {
    // Surrounding space is forgiven here but not in the plugin's own version above.
    auto trimmed = util::trim_unicode_space(*m.min_app_version);
    auto wanted = parse_version(trimmed);
    if (!wanted)
      return util::fail(fmt::format("{}: invalid minAppVersion {} (want ^\\d+\\.\\d+\\.\\d+)", m.id, trimmed));
    // The app's own version must itself be three plain numbers, since its parse result is used
    // without a test. A minimum equal to the running version is accepted.
    if (*wanted > *parse_version(app_version()))
      return util::fail(fmt::format("{}: requires app >= {}, this is {}", m.id, trimmed, app_version()));
  }
  // Sizes are those recorded when the files were collected, and a file of exactly the limit
  // passes.
  for (const auto& f : files)
    if (f.size > kMaxPluginFileBytes)
      return util::fail(fmt::format("{}: file exceeds the 16MB limit ({} bytes)", f.relative.string(), f.size));
  return m;
}

}  // namespace plugins::manifest

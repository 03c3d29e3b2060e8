/*
 * Turns path text from the settings into a checked path or an error message. Both validators
 * demand an absolute path and end in the shared temporary-folder check. A program has to resolve
 * to an existing file system entry, while a home may still be missing.
 */
#include "settings/path_checks.hpp"

#include <fmt/format.h>

#include "core/paths.hpp"
#include "util/path_inside.hpp"
#include "util/utf8.hpp"

namespace settings {

namespace fs = std::filesystem;

util::Status reject_temp_location(const fs::path& path, std::string_view kind) {
  // On macOS /tmp and /var link into /private, so resolved paths need the longer forms and
  // unresolved ones the short.
  static const fs::path prefixes[] = {"/tmp", "/var/folders", "/private/tmp", "/private/var/folders"};
  for (const auto& prefix : prefixes) {
    if (util::path_inside(path, prefix)) return util::fail(fmt::format("{}: {} under {} are not allowed", path.string(), kind, prefix.string()));
  }
  return {};
}

util::Result<fs::path> validate_program_path(std::string_view text) {
  auto t = util::trim_ascii_space(text);
  if (t.empty()) return util::fail("empty path");
  fs::path p{std::string(t)};
  if (!p.is_absolute()) return util::fail(fmt::format("{}: not an absolute path", t));
  std::error_code ec;
  auto canonical = fs::canonical(p, ec);
  if (ec) return util::fail(fmt::format("{}: cannot resolve ({})", t, ec.message()));
  // Checks the link's target: /opt/tool linking to /tmp/tool passes as typed but is refused here.
  TRY(reject_temp_location(canonical, "binaries"));
  return canonical;
}


util::Result<fs::path> validate_codex_home(std::string_view text, const std::optional<fs::path>& home) {
  auto expanded = TRY(paths::expand_tilde(text, home));
  if (!expanded.is_absolute()) return util::fail(fmt::format("{}: not an absolute path", expanded.string()));
  std::error_code ec;
  auto st = fs::status(expanded, ec);
  // Stays the expanded text when the folder is missing or canonical fails, as canonical needs an
  // existing path.
  fs::path use = expanded;
  if (!ec && fs::exists(st)) {
    if (!fs::is_directory(st)) return util::fail(fmt::format("{}: not a directory", expanded.string()));
    auto canonical = fs::canonical(expanded, ec);
    if (!ec) use = canonical;
  }
  TRY(reject_temp_location(use, "homes"));
  return use;
}

util::Result<fs::path> validate_codex_home(std::string_view text) {
  return validate_codex_home(text, paths::home_dir());
}

}  // namespace settings

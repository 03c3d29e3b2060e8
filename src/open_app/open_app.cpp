/*
 * Turns a request from the workbench into a program started on the user's desktop, or a program's
 * path into its icon as a data URI. The opening commands first reduce what they were given to a
 * key from a closed list or a canonical path, and only then hand a program and its argument list
 * to one shared starter. That starter reports a missing program apart from other failures, which
 * is how the editor command knows whether to try its next candidate. Nothing is kept between
 * calls, and failures come back as text meant for display.
 */
#include "open_app/open_app.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "files/resolve_path.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace open_app {

namespace fs = std::filesystem;
namespace ar = util::arg_record;
using ar::Read;
using ar::Value;

namespace {

// Compared with the name after it has been lower-cased and its aliases mapped, so an entry with a
// capital letter would never match. The matching entry is also the first program name tried.
constexpr std::string_view kKnownApps[] = {"code", "code-insiders", "codium", "cursor", "idea",
                                           "idea64", "webstorm", "subl", "zed", "atom"};

// The outcome of starting a program: started, not found, or another failure's system text.
struct Start {
  bool started = false;
  // Lets open_workspace_in go on to its next candidate; a failure without it ends the search.
  bool not_found = false;
  std::string text;
};

// Detached: a session of its own, no terminal, streams on /dev/null and no kill
// group, so it outlives us; the dropped Child is reaped by the process layer.
Start start_detached(const std::string& program, std::vector<std::string> args) {
  // A name with a slash is used as a path without any search, so a path that does not exist shows
  // up only as a spawn error below. A bare name such as "code" is looked up first.
  std::optional<fs::path> found =
      program.find('/') != std::string::npos ? std::optional<fs::path>(program) : platform::process::find_program(program);
  if (!found) return {false, true, "program not found"};
  platform::process::SpawnOptions o;
  o.program = *found;
  o.args = std::move(args);
  o.new_session = true;
  auto child = platform::process::spawn(o);
  if (child) return {true, false, {}};
  // The layer's text ends with the system's: "failed to start P: stage: text".
  const std::string& e = child.error();
  // The last separator is taken because the program's own path may contain ": " as well. "failed
  // to start P: exec: Permission denied" becomes "Permission denied"; a text without a separator
  // is kept whole.
  auto cut = e.rfind(": ");
  std::string text = cut == std::string::npos ? e : e.substr(cut + 2);
  // The match is by wording, so the layer's text has to end in exactly what strerror gives for
  // ENOENT.
  bool missing = text == std::strerror(ENOENT);
  return {false, missing, missing ? "program not found" : text};
}

// The path handed to a program: absolute and canonical, so a remote caller's
// "--flag" can never reach it as an option.
util::Result<fs::path> resolved_argument(const std::string& path) {
  std::error_code ec;
  // A relative path is taken from the process's working directory: with /home/u current, "--flag"
  // becomes "/home/u/--flag" before it is resolved.
  auto absolute = fs::absolute(path, ec);
  if (ec) return util::fail(fmt::format("cannot resolve {}: {}", path, ec.message()));
  return files::resolve_path(absolute);
}

}  // namespace

// ---- records ------------------------------------------------------------------------

Read<OpenWorkspaceArgs> read_open_workspace_args(const Value& args) {
  OpenWorkspaceArgs a;
  // The reader accepts a record without "app"; open_workspace_in is what refuses it, with "Missing
  // app".
  return ar::finished(ar::read_record(args, "OpenWorkspaceArgs",
                                {ar::text("path", a.path), ar::opt_text("app", a.app), ar::opt_texts("args", a.args)}),
                std::move(a));
}

Read<OpenCustomProgramArgs> read_open_custom_program_args(const Value& args) {
  OpenCustomProgramArgs a;
  return ar::finished(ar::read_record(args, "OpenCustomProgramArgs",
                                {ar::text("executablePath", a.executable_path), ar::text("path", a.path)}),
                std::move(a));
}

Read<GetProgramIconArgs> read_get_program_icon_args(const Value& args) {
  GetProgramIconArgs a;
  return ar::finished(ar::read_record(args, "GetProgramIconArgs", {ar::text("executablePath", a.executable_path)}),
                std::move(a));
}

// ---- known applications ----------------------------------------------------------------

std::string normalize_app_name(const std::optional<std::string>& app) {
  if (!app) return {};
  auto t = util::trim_ascii_space(*app);
  // The length check keeps a lone quote from serving as both the opening and the closing one. "
  // 'code' " gives "code", while "'code\"" stays as it is because its ends differ.
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front())
    t = util::trim_ascii_space(t.substr(1, t.size() - 2));
  return std::string(t);
}

// Only lists places; candidate_programs checks which of them exist. The system paths are written
// without a leading slash because joining an absolute path would discard `root`.
std::vector<fs::path> install_locations(std::string_view key, const fs::path& root, const fs::path& home) {
  // The package folders of the vendors' .deb and .rpm, snap's and flatpak's
  // launchers, and AppImages kept per user.
  if (key == "code")
    return {root / "usr/share/code/bin/code",
            root / "snap/bin/code",
            root / "var/lib/flatpak/exports/bin/com.visualstudio.code",
            home / ".local/share/flatpak/exports/bin/com.visualstudio.code"};
  if (key == "cursor")
    return {root / "usr/share/cursor/bin/cursor", root / "opt/Cursor/cursor", home / "Applications/cursor.AppImage",
            home / "Applications/Cursor.AppImage", home / ".local/bin/cursor.AppImage"};
  return {};
}

// The bare name comes first, so an installation on PATH wins over the fixed locations. With only
// /snap/bin/code present, "code" gives "code", "code-insiders", "/snap/bin/code"; "idea" gives
// "idea", "idea64".
std::vector<std::string> candidate_programs(std::string_view key, const fs::path& root, const fs::path& home) {
  std::vector<std::string> out;
  auto add = [&](std::string c) {
    if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  };
  add(std::string(key));
  if (key == "code") add("code-insiders");
  for (const auto& p : install_locations(key, root, home)) {
    std::error_code ec;
    // Follows links, so a launcher that links to a file counts; a path that cannot be examined is
    // left out.
    if (fs::is_regular_file(p, ec)) add(p.string());
  }
  if (key == "idea") add("idea64");
  return out;
}

// ---- commands ----------------------------------------------------------------------------

util::Status open_workspace_in(const OpenWorkspaceArgs& args) {
  std::string name = normalize_app_name(args.app);
  if (name.empty()) return util::fail("Missing app");
  std::string label = fmt::format("app `{}`", name);
  std::string key(util::trim_ascii_space(name));
  // Folds ASCII letters only and ignores the locale, so the bytes of a UTF-8 name pass through
  // unchanged.
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  // Aliases are matched after folding: "VS Code" becomes "vs code", then "code".
  if (key == "visual studio code" || key == "vs code" || key == "vscode") key = "code";
  if (key == "intellij idea" || key == "intellij") key = "idea";
  // Refused before the path is resolved or anything is started, so a program path given as the app
  // name gets no further.
  if (std::find(std::begin(kKnownApps), std::end(kKnownApps), key) == std::end(kKnownApps))
    return util::fail(fmt::format("Failed to open app ({}): app is not allowed", label));
  auto path = resolved_argument(args.path);
  if (!path) return util::fail(path.error());
  std::vector<std::string> argv = args.args;
  // The workspace path goes last, after the caller's own arguments.
  argv.push_back(path->string());
  std::string last = "program not found";
  for (const auto& program : candidate_programs(key, "/", paths::home_dir())) {
    Start s = start_detached(program, argv);
    if (s.started) return {};
    // A program that was found but would not start ends the loop, so its real error is not hidden
    // by a later "program not found".
    if (!s.not_found) return util::fail(fmt::format("Failed to open app ({}): {}", label, s.text));
    last = s.text;
  }
  return util::fail(fmt::format("Failed to open app ({}): {}", label, last));
}

util::Status open_custom_program(const OpenCustomProgramArgs& args) {
  auto expanded = TRY(expand_tilde(args.executable_path));
  std::error_code ec;
  // Needs an existing file and follows links, so the check below and the start both use the real
  // target. The result is absolute, so start_detached does no PATH search for it.
  auto program = fs::canonical(expanded, ec);
  if (ec) return util::fail(fmt::format("Failed to resolve executable `{}`: {}", args.executable_path, ec.message()));
  // A directory also resolves without error and has to be refused here.
  if (!fs::is_regular_file(program, ec))
    return util::fail(fmt::format("Failed to open custom program: `{}` is not a file", program.string()));
  std::string label = fmt::format("program `{}`", program.string());
  auto path = resolved_argument(args.path);
  if (!path) return util::fail(path.error());
  Start s = start_detached(program.string(), {path->string()});
  if (s.started) return {};
  return util::fail(fmt::format("Failed to open app ({}): {}", label, s.text));
}

util::Status reveal_in_file_manager(std::string_view path) {
  auto expanded = TRY(expand_tilde(path));
  std::error_code ec;
  auto resolved = fs::canonical(expanded, ec);
  if (ec) return util::fail(fmt::format("Failed to resolve path `{}`: {}", path, ec.message()));
  // The file manager's own interface selects the item; without one (or when it
  // refuses), the parent folder is opened instead.
  if (auto gdbus = platform::process::find_program("gdbus")) {
    platform::process::SpawnOptions o;
    o.program = *gdbus;
    // ShowItems takes an array, so the single URI is written as a bracketed, quoted list.
    o.args = {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
              "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
              "['" + platform::desktop::file_uri(resolved) + "']", ""};
    // Waited for, unlike the detached starts, because the exit status decides whether the fallback
    // is needed. After five seconds without an answer the folder is opened instead.
    auto r = platform::process::run_with_timeout(o, std::chrono::seconds(5));
    if (r && !r->timed_out && r->status.success()) return {};
  }
  // For /home/u/a.txt this opens /home/u; the root folder is its own parent.
  Start s = start_detached("xdg-open", {resolved.parent_path().string()});
  if (s.started) return {};
  return util::fail(fmt::format("Failed to open Explorer: {}", s.text));
}

// A blank path and a program without an icon both give none, which the command answers as JSON
// null.
std::optional<std::string> get_program_icon(std::string_view executable_path) {
  auto t = util::trim_ascii_space(executable_path);
  if (t.empty()) return std::nullopt;
  auto png = platform::desktop::program_icon_png(fs::path(std::string(t)), platform::desktop::default_icon_search());
  if (!png) return std::nullopt;
  return "data:image/png;base64," + util::base64_encode(*png);
}

}  // namespace open_app

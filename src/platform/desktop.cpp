#include "platform/desktop.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <system_error>

#include "platform/env.hpp"
#include "platform/file_read.hpp"
#include "platform/process.hpp"
#include "platform/shared_library.hpp"
#include "util/url.hpp"

namespace platform::desktop {

// The library's file name, as the build found it (a generated file).
extern const char kGioSoname[];

namespace {

// GIO and GObject, with the mount, SELinux and module libraries behind them,
// are loaded the first time a file goes to the trash or a program's entry is
// read. The program's own GLib is a static copy and GIO brings the shared one:
// whatever GIO is handed, keeps or gives back is made and freed by GIO's GLib,
// whose allocator frees only what it allocated itself.
struct GioApi {
  decltype(&g_file_new_for_path) file_new_for_path;
  decltype(&g_file_trash) file_trash;
  decltype(&g_object_unref) object_unref;
  decltype(&g_desktop_app_info_new_from_keyfile) desktop_app_info_new_from_keyfile;
  decltype(&g_desktop_app_info_get_string) desktop_app_info_get_string;
  decltype(&g_key_file_new) key_file_new;
  decltype(&g_key_file_load_from_data) key_file_load_from_data;
  decltype(&g_key_file_unref) key_file_unref;
  decltype(&g_error_free) error_free;
  decltype(&g_free) free;
};

util::Result<GioApi> load_gio_api() {
  auto lib = TRY(SharedLibrary::load(kGioSoname));
  GioApi api{};
  api.file_new_for_path = TRY(lib.function<decltype(g_file_new_for_path)>("g_file_new_for_path"));
  api.file_trash = TRY(lib.function<decltype(g_file_trash)>("g_file_trash"));
  api.object_unref = TRY(lib.function<decltype(g_object_unref)>("g_object_unref"));
  api.desktop_app_info_new_from_keyfile =
      TRY(lib.function<decltype(g_desktop_app_info_new_from_keyfile)>("g_desktop_app_info_new_from_keyfile"));
  api.desktop_app_info_get_string =
      TRY(lib.function<decltype(g_desktop_app_info_get_string)>("g_desktop_app_info_get_string"));
  api.key_file_new = TRY(lib.function<decltype(g_key_file_new)>("g_key_file_new"));
  api.key_file_load_from_data = TRY(lib.function<decltype(g_key_file_load_from_data)>("g_key_file_load_from_data"));
  api.key_file_unref = TRY(lib.function<decltype(g_key_file_unref)>("g_key_file_unref"));
  api.error_free = TRY(lib.function<decltype(g_error_free)>("g_error_free"));
  api.free = TRY(lib.function<decltype(g_free)>("g_free"));
  return api;
}

util::Result<const GioApi*> gio_api() {
  static const util::Result<GioApi> api = load_gio_api();
  if (!api) return util::fail(api.error());
  return &*api;
}

}  // namespace

util::Status trash(const std::filesystem::path& path) {
  const GioApi* gio = TRY(gio_api());
  GFile* file = gio->file_new_for_path(path.c_str());
  GError* error = nullptr;
  gboolean ok = gio->file_trash(file, nullptr, &error);
  gio->object_unref(file);
  if (ok) return {};
  std::string message = error && error->message ? error->message : "trash failed";
  if (error) gio->error_free(error);
  return util::fail(std::move(message));
}

// ---- file URIs and program icons ----------------------------------------------

namespace fs = std::filesystem;

std::string file_uri(const fs::path& path) {
  // Only the unreserved characters and "/" stay; GLib's own encoder keeps
  // quotes and other sub-delimiters, which a caller's quoting would trip over.
  std::string out = "file://";
  util::url::percent_encode(out, path.string(), "-._~/");
  return out;
}

namespace {

std::vector<fs::path> split_dirs(const std::string& value) {
  std::vector<fs::path> out;
  std::size_t pos = 0;
  while (pos <= value.size()) {
    auto end = value.find(':', pos);
    if (end == std::string::npos) end = value.size();
    std::string dir = value.substr(pos, end - pos);
    // Relative entries are invalid in the base-directory rules and are skipped.
    if (!dir.empty() && dir.front() == '/') out.emplace_back(dir);
    pos = end + 1;
  }
  return out;
}

std::string key_string(GDesktopAppInfo* info, const char* key) {
  auto gio = gio_api();
  if (!gio) return {};
  gchar* v = (*gio)->desktop_app_info_get_string(info, key);
  if (!v) return {};
  std::string out = v;
  (*gio)->free(v);
  return out;
}

// The first word of an Exec line, its quoting undone; field codes are later words.
std::string exec_program(const std::string& exec) {
  gint argc = 0;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr) || argc < 1) return {};
  std::string out = argv[0];
  g_strfreev(argv);
  return out;
}

std::optional<fs::path> canonical_file(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec || !fs::is_regular_file(c, ec)) return std::nullopt;
  return c;
}

bool names_program(const std::string& word, const fs::path& program, const std::string& path_var) {
  if (word.empty()) return false;
  std::optional<fs::path> found;
  if (word.find('/') != std::string::npos) {
    found = fs::path(word);
  } else {
    env::Environment e{{"PATH", path_var}};
    found = process::find_program(word, &e);
  }
  if (!found) return false;
  auto c = canonical_file(*found);
  return c && *c == program;
}

// Icons and desktop entries are small; these bounds only keep a file that
// stands in their place (a device, a sparse giant) from being read whole.
constexpr std::size_t kMaxIconBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxEntryBytes = 1024 * 1024;

std::optional<std::string> png_file(const fs::path& path) {
  auto bytes = file_read::read_capped(path, kMaxIconBytes);
  static constexpr std::string_view signature = "\x89PNG\r\n\x1a\n";
  if (!bytes || !bytes->starts_with(signature)) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> icon_png(const std::string& icon, const IconSearch& search) {
  if (icon.empty()) return std::nullopt;
  if (icon.front() == '/') return png_file(icon);
  // A bare name; one with a folder in it is no theme name.
  if (icon.find('/') != std::string::npos) return std::nullopt;
  for (int size : {256, 128, 64, 48, 32}) {
    auto sub = fs::path("hicolor") / (std::to_string(size) + "x" + std::to_string(size)) / "apps" / (icon + ".png");
    for (const auto& dir : search.icon_dirs)
      if (auto png = png_file(dir / sub)) return png;
  }
  for (const auto& dir : search.pixmap_dirs)
    if (auto png = png_file(dir / (icon + ".png"))) return png;
  return std::nullopt;
}

// A desktop entry read by our own bounded reader and parsed from its text:
// GLib's loader would read whatever the name stands for.
GDesktopAppInfo* load_entry(const fs::path& file) {
  auto gio = gio_api();
  if (!gio) return nullptr;
  auto text = file_read::read_capped(file, kMaxEntryBytes);
  if (!text) return nullptr;
  GKeyFile* keys = (*gio)->key_file_new();
  GDesktopAppInfo* info = nullptr;
  if ((*gio)->key_file_load_from_data(keys, text->data(), text->size(), G_KEY_FILE_NONE, nullptr))
    info = (*gio)->desktop_app_info_new_from_keyfile(keys);
  (*gio)->key_file_unref(keys);
  return info;
}

struct AppInfo {
  GDesktopAppInfo* info = nullptr;
  explicit AppInfo(const fs::path& file) : info(load_entry(file)) {}
  ~AppInfo() {
    if (info) (*gio_api())->object_unref(info);
  }
  AppInfo(const AppInfo&) = delete;
  AppInfo& operator=(const AppInfo&) = delete;
};

}  // namespace

IconSearch default_icon_search() {
  IconSearch s;
  fs::path home = env::home_dir();
  auto data_home = env::get("XDG_DATA_HOME");
  fs::path user_data = data_home && !data_home->empty() && data_home->front() == '/' ? fs::path(*data_home)
                                                                                      : home / ".local" / "share";
  auto dirs_var = env::get("XDG_DATA_DIRS");
  auto data_dirs = split_dirs(dirs_var && !dirs_var->empty() ? *dirs_var : "/usr/local/share:/usr/share");
  s.application_dirs.push_back(user_data / "applications");
  for (auto& d : data_dirs) s.application_dirs.push_back(d / "applications");
  s.icon_dirs.push_back(user_data / "icons");
  s.icon_dirs.push_back(home / ".icons");
  for (auto& d : data_dirs) s.icon_dirs.push_back(d / "icons");
  s.pixmap_dirs.push_back("/usr/share/pixmaps");
  auto path = env::child_environment();
  if (auto it = path.find("PATH"); it != path.end()) s.path_var = it->second;
  return s;
}

std::optional<std::string> program_icon_png(const fs::path& program, const IconSearch& search) {
  auto target = canonical_file(program);
  if (!target) return std::nullopt;
  if (target->extension() == ".desktop") {
    AppInfo entry(*target);
    if (!entry.info) return std::nullopt;
    return icon_png(key_string(entry.info, "Icon"), search);
  }
  for (const auto& dir : search.application_dirs) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    // Entries are read in name order, so the first match does not depend on the file system.
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      AppInfo entry(file);
      if (!entry.info) continue;  // unreadable, hidden, or its TryExec program is missing
      if (!names_program(key_string(entry.info, "TryExec"), *target, search.path_var) &&
          !names_program(exec_program(key_string(entry.info, "Exec")), *target, search.path_var))
        continue;
      return icon_png(key_string(entry.info, "Icon"), search);
    }
  }
  return std::nullopt;
}

}  // namespace platform::desktop

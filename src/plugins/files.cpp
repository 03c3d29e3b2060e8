/*
 * Lists, copies and reads the files of plugin folders. The install side walks a source folder into
 * a list of relative paths and sizes, copies from that list while reporting each size, and can put
 * the folders right after an interrupted swap. The read side checks the plugin id, then serves a
 * few fixed text files, or artwork as a data URL. Both sides hold single files to the same size
 * limit.
 */
#include "plugins/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/event_sink.hpp"
#include "platform/file_read.hpp"
#include "platform/unique_fd.hpp"
#include "util/ascii.hpp"
#include "util/base64.hpp"
#include "util/mime.hpp"
#include "util/path_inside.hpp"
#include "util/utf8.hpp"

namespace plugins {

namespace {

namespace fs = std::filesystem;

// Names are compared whole, so one containing a slash or ".." never matches and needs no further
// path check.
constexpr std::array<std::string_view, 3> kReadableFiles{"main.js", "styles.css", "manifest.json"};
// Written in lower case; callers must lower the name before comparing.
constexpr std::array<std::string_view, 7> kArtworkExtensions{".png", ".jpg",  ".jpeg", ".webp",
                                                            ".gif", ".svg", ".avif"};

// Calls itself for each subfolder with root unchanged and relative growing, so every path in out
// is relative to the top folder.
util::Status walk_folder(const fs::path& root, const fs::path& relative, std::vector<PluginFile>& out) {
  const auto folder = relative.empty() ? root : root / relative;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return util::fail(fmt::format("read {}: {}", folder.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    auto status = entry.symlink_status(ec);
    if (ec) return util::fail(ec.message());
    auto name = entry.path().filename();
    auto rel = relative.empty() ? name : relative / name;
    // Links are neither listed nor followed, so a link cannot pull in outside files or send the
    // walk round in a circle.
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      // Skipped only as folders; a regular file with one of these names is still listed.
      if (name == ".git" || name == "node_modules") continue;
      TRY(walk_folder(root, rel, out));
      continue;
    }
    // A FIFO would hang the copy, and a device or socket is no plugin file.
    if (!fs::is_regular_file(status)) continue;
    auto size = entry.file_size(ec);
    if (ec) return util::fail(ec.message());
    out.push_back(PluginFile{rel, size});
  }
  // A failed increment turns the iterator into the end one and stops the loop, so without this
  // check a partly read folder would pass as complete.
  if (ec) return util::fail(fmt::format("read {}: {}", folder.string(), ec.message()));
  return {};
}

util::Status make_dirs(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return util::fail(fmt::format("mkdir {}: {}", folder.string(), ec.message()));
  return {};
}

// The source is opened without following a link and must still be a regular
// file no larger than a plugin's file may be: the walk saw one, but the folder
// is the user's and may change meanwhile.
util::Status copy_one(const fs::path& from, const fs::path& to) {
  namespace fr = platform::file_read;
  auto copied = fr::copy_capped(from, to, manifest::kMaxPluginFileBytes, fr::Links::Refuse);
  if (!copied) return util::fail(fmt::format("copy {}: {}", to.string(), fr::reason(copied.error())));
  return {};
}

// Covers 0 to 31, 127, and the second control block from 128 to 159.
bool is_control(char32_t c) { return c <= 31 || (c >= 127 && c <= 159); }

bool artwork_extension(std::string_view lowered) {
  return std::any_of(kArtworkExtensions.begin(), kArtworkExtensions.end(),
                     [&](std::string_view ext) { return lowered.ends_with(ext); });
}

std::string artwork_mime(const fs::path& file) {
  auto name = util::ascii_lower(file.filename().string());
  // The mime type follows the resolved name: if icon.png is a link to notes.html, the extension is
  // no artwork one and the generic type is used.
  if (!artwork_extension(name)) return "application/octet-stream";
  return std::string(util::mime_for_extension(name).value_or("application/octet-stream"));
}

}  // namespace

void emit_install_progress(event_sink::EmitTarget& emitter, const InstallProgress& p) {
  event_sink::emit_plugin_install_progress(emitter, p.done, p.total, p.finished);
}

// A total of 5000 gives a step of 100, so about fifty reports; a total of 30 would give 0 and is
// raised to 1.
install_progress_callback::install_progress_callback(std::uint64_t total,
                                                     std::function<void(const InstallProgress&)> emit)
    : step_(std::max<std::uint64_t>(total / 50, 1)), total_(total), emit_(std::move(emit)) {
  next_ = step_;
}

void install_progress_callback::operator()(std::uint64_t size) {
  done_ += size;
  if (done_ >= next_) {
    // Counted from done_, so one large file causes one report: with a step of 100, a first file of
    // 350 reports once and the next report waits for 450. The finished event is left to the
    // caller.
    next_ = done_ + step_;
    if (emit_) emit_(InstallProgress{done_, total_, false});
  }
}

util::Result<std::vector<PluginFile>> collect_plugin_files(const fs::path& folder) {
  std::vector<PluginFile> out;
  TRY(walk_folder(folder, {}, out));
  return out;
}

// Stops at the first failure and leaves what was already copied in target. on_copied gets the size
// recorded by the walk, so the sum agrees with a total made from the same list.
util::Status copy_plugin_files(const fs::path& source, const fs::path& target, const std::vector<PluginFile>& files,
                               const std::function<void(std::uint64_t)>& on_copied) {
  TRY(make_dirs(target));
  for (const auto& f : files) {
    auto to = target / f.relative;
    TRY(make_dirs(to.parent_path()));
    TRY(copy_one(source / f.relative, to));
    if (on_copied) on_copied(f.size);
  }
  return {};
}

util::Status remove_dir_if_exists(const fs::path& folder) {
  std::error_code ec;
  // Looks at the link itself, so a dangling link still counts as present, and remove_all then
  // deletes the link, not what it points to.
  auto status = fs::symlink_status(folder, ec);
  if (ec || !fs::exists(status)) return {};
  fs::remove_all(folder, ec);
  if (ec) return util::fail(fmt::format("remove {}: {}", folder.string(), ec.message()));
  return {};
}

util::Status recover_install_dirs(const fs::path& staging, const fs::path& backup, const fs::path& target) {
  std::error_code ec;
  // A backup without a target means a swap stopped halfway, so the backup goes back. This must
  // precede the cleanup, which would otherwise delete the only copy left.
  if (!fs::exists(fs::symlink_status(target, ec)) && fs::exists(fs::symlink_status(backup, ec))) {
    fs::rename(backup, target, ec);
    if (ec) return util::fail(fmt::format("rename {}: {}", backup.string(), ec.message()));
  }
  TRY(remove_dir_if_exists(staging));
  return remove_dir_if_exists(backup);
}

std::optional<std::string> normalize_artwork_ref(const std::string& reference) {
  auto trimmed = util::trim_unicode_space(reference);
  if (trimmed.empty() || trimmed.size() > 1024) return std::nullopt;
  std::u32string points;
  if (!util::decode_utf8(trimmed, points)) return std::nullopt;
  for (char32_t c : points)
    if (is_control(c) || c == U'\\') return std::nullopt;
  if (!trimmed.starts_with("https://")) {
    if (trimmed.starts_with('/') || trimmed.find("://") != std::string::npos) return std::nullopt;
    std::string_view rest = trimmed;
    for (;;) {
      auto slash = rest.find('/');
      // Whole segments are compared: "art/../x.png" is refused at its second one, while
      // "a..b/x.png" passes.
      if (rest.substr(0, slash) == "..") return std::nullopt;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  // For "icon.png?v=2" only "icon.png" is tested, but the returned reference keeps its query.
  auto cut = trimmed.find_first_of("?#");
  if (!artwork_extension(util::ascii_lower(std::string_view(trimmed).substr(0, cut)))) return std::nullopt;
  return trimmed;
}

std::optional<std::string> local_artwork_path(const std::string& reference) {
  auto ref = normalize_artwork_ref(reference);
  if (!ref || ref->starts_with("https://") || ref->find_first_of("?#") != std::string::npos) return std::nullopt;
  return ref;
}

util::Result<std::string> read_plugin_file(const fs::path& root, const std::string& id, const std::string& name) {
  TRY(manifest::is_valid_id(id));
  if (std::find(kReadableFiles.begin(), kReadableFiles.end(), name) == kReadableFiles.end())
    return util::fail(fmt::format("{}: not readable (want one of {})", name, fmt::join(kReadableFiles, ", ")));
  auto file = root / id / name;
  std::error_code ec;
  // Checked first so the error can name the actual size; the read below applies the limit again,
  // as the file may grow in between.
  auto size = fs::file_size(file, ec);
  if (ec) return util::fail(fmt::format("stat {}: {}", file.string(), ec.message()));
  if (size > manifest::kMaxPluginFileBytes)
    return util::fail(fmt::format("{}: exceeds the 16MB limit ({} bytes)", name, size));
  auto text = platform::file_read::read_utf8_text(file, manifest::kMaxPluginFileBytes);
  if (!text) return util::fail(fmt::format("read {}: {}", file.string(), text.error()));
  return std::move(*text);
}

util::Result<std::string> read_plugin_artwork(const fs::path& root, const std::string& id, const std::string& path) {
  TRY(manifest::is_valid_id(id));
  auto reference = normalize_artwork_ref(path);
  if (!reference) return util::fail(fmt::format("{}: not a safe artwork path", path));
  if (reference->starts_with("https://"))
    return util::fail(fmt::format("{}: remote artwork is loaded directly, not through the host", *reference));
  auto canonical = [](const fs::path& p) -> util::Result<fs::path> {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return util::fail(fmt::format("{}: {}", p.string(), ec.message()));
    return c;
  };
  // The folder is resolved too, because it may itself be reached through a link and would then not
  // contain the resolved file.
  auto folder = TRY(canonical(root / id));
  // A query or fragment (a cache buster) names no part of a local file.
  auto file = TRY(canonical(root / id / reference->substr(0, reference->find_first_of("?#"))));
  // Resolving followed any link inside the folder, so one leading out is caught here.
  if (!util::path_inside(file, folder)) return util::fail(fmt::format("{}: escapes the plugin directory", *reference));
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) return util::fail(fmt::format("stat {}: {}", file.string(), ec.message()));
  if (size > manifest::kMaxPluginFileBytes)
    return util::fail(fmt::format("{}: exceeds the {} byte limit ({} bytes)", *reference, manifest::kMaxPluginFileBytes, size));
  // Opened without following a link: the path was resolved and confined above.
  auto bytes = platform::file_read::read_capped(file, manifest::kMaxPluginFileBytes, platform::file_read::Links::Refuse);
  if (!bytes) return util::fail(fmt::format("read {}: {}", file.string(), platform::file_read::reason(bytes.error())));
  return fmt::format("data:{};base64,{}", artwork_mime(file), util::base64_encode(*bytes));
}

}  // namespace plugins

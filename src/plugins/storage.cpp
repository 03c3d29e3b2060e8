/*
 * Reads, writes, removes and lists the text documents of a plugin under file locks. The document
 * commands start in open_documents, which takes the state lock, checks the plugin's access record,
 * finds its root folder and takes the documents lock. The path a plugin gives is then checked as
 * text by safe_relative_path and, where the folder exists, against the file system. Versions are
 * SHA-256 digests of the content, so an expected version is compared with what lies on disk while
 * the locks are held. A write fills a temporary beside the document and renames it over the old
 * one.
 */
#include "plugins/storage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "platform/file_read.hpp"
#include "platform/unique_fd.hpp"
#include "plugins/access.hpp"
#include "plugins/manifest.hpp"
#include "util/ascii.hpp"
#include "util/json_member.hpp"
#include "util/path_inside.hpp"
#include "util/quoted.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace plugins::storage {

namespace {

using ojson = nlohmann::ordered_json;

std::string errno_text(int err) { return std::strerror(err); }

// ENOTDIR counts as missing too: when a parent name in the path is a plain file, nothing can exist
// below it.
bool is_missing_errno(int err) { return err == ENOENT || err == ENOTDIR; }

// What lstat shows of a path: whether it is there, and whether it is a link.
struct OwnAttributes {
  bool exists = false;
  bool link = false;
  bool directory = false;
  bool regular = false;
};

// Uses lstat, so a link is reported as itself and never as its target: for a link both directory
// and regular stay false. A missing path is no error but gives all flags false, which lets callers
// test link alone and pass over names that are not there yet.
util::Result<OwnAttributes> own_attributes(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    if (is_missing_errno(err)) return OwnAttributes{};
    return util::fail(fmt::format("stat {}: {}", path.string(), errno_text(err)));
  }
  return OwnAttributes{true, S_ISLNK(st.st_mode), S_ISDIR(st.st_mode), S_ISREG(st.st_mode)};
}

// Looks only at the stem before the first dot and ignores ASCII case: "con.txt" gives CON and is
// reserved, "lpt1.log" gives LPT1 and is reserved, while "computer" passes because its fourth
// character is no digit from 1 to 9.
bool reserved_device_name(std::string_view part) {
  auto stem = part.substr(0, part.find('.'));
  const std::string upper = util::ascii_upper(stem);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() >= 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

// The document's bytes, none when it does not exist. Opened without following
// a last link and without waiting, and only a regular file is read: a FIFO put
// in the folder would otherwise hold a blocking-pool thread for ever.
util::Result<std::optional<std::string>> read_document(const fs::path& path) {
  using platform::file_read::Error;
  auto bytes = platform::file_read::read_capped(path, platform::file_read::kMaxDocumentBytes,
                                                platform::file_read::Links::Refuse);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  const auto& e = bytes.error();
  // Only a missing path turns into an empty optional; a link in the last place, a permission
  // problem or another failed open stays an error, so that it is not mistaken for a document that
  // was never written.
  if (e.kind == Error::Kind::Open && is_missing_errno(e.error)) return std::optional<std::string>();
  if (e.kind == Error::Kind::NotRegular) return util::fail(fmt::format("read {}: not a regular file", path.string()));
  if (e.kind == Error::Kind::TooLarge)
    return util::fail(fmt::format("read {}: {}", path.string(), platform::file_read::reason(e)));
  return util::fail(fmt::format("read {}: {}", path.string(), errno_text(e.error)));
}

// A folder that already exists is a success, so callers need not look first.
util::Status make_dirs(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return util::fail(fmt::format("mkdir {}: {}", folder.string(), ec.message()));
  return {};
}

util::Result<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  if (ec) return util::fail(fmt::format("canonicalize {}: {}", path.string(), ec.message()));
  return c;
}

// Removes a file; a missing one is fine.
util::Status remove_file_if_present(const fs::path& path) {
  // A missing file passes because the wanted state is already reached; errors other than ENOENT
  // are reported.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return util::fail(fmt::format("remove {}: {}", path.string(), errno_text(errno)));
  return {};
}

// With create set, the plugin's folder and the document's parent folders are made on the way;
// without it nothing is created and the path may lead to a missing file.
util::Result<fs::path> resolve_document_path(const fs::path& dir, std::string_view text, bool create) {
  auto relative = TRY(safe_relative_path(text));
  if (create) TRY(make_dirs(dir));
  // ensure_within_root needs a root it can canonicalise and fails on a missing one. Without the
  // folder there is no document either, so the joined path goes back as it is and reading it
  // yields none.
  if (!TRY(own_attributes(dir)).exists) return dir / relative;
  auto path = dir / relative;
  TRY(ensure_within_root(dir, path));
  // Comes after the check above, so that no folder is made through a link that leads out of the
  // plugin's folder.
  if (create) TRY(make_dirs(path.parent_path()));
  return path;
}

// The state lock, the gate, the location and the documents lock, held in
// that order until the command ends (members go in reverse order).
struct OpenDocuments {
  StateLock state;
  StateLock documents;
  fs::path dir;
};

util::Result<OpenDocuments> open_documents(const fs::path& state_path, const StorageRoots& roots,
                                           const std::string& id) {
  // The state lock comes first because the access record and the selected location are both read
  // from the state; taking it later would let either change between the check and its use.
  auto state = TRY(lock_state(state_path));
  TRY(require_document_storage(state_path, id));
  auto location = TRY(resolve_location(state_path, roots, id));
  auto documents = TRY(lock_documents(location.root, id));
  return OpenDocuments{std::move(state), std::move(documents), plugin_documents_dir(location.root, id)};
}

// Syncs the folder itself, since a rename is a change to the folder and syncing the file does not
// cover it. Errors are dropped: by then the new document is already in place.
void flush_folder(const fs::path& folder) {
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd >= 0) (void)::fsync(fd.fd);
}

// Works on a raw descriptor and returns the bare errno text; the caller adds the path.
util::Status write_all_and_sync(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal that interrupts the call before a byte is written is no failure; the same bytes
      // are tried again.
      if (errno == EINTR) continue;
      return util::fail(errno_text(errno));
    }
    // write may take fewer bytes than offered: if 4 of 10 go out, the view shrinks to the last 6
    // and the loop goes on with those.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Runs before the caller renames the file, so the document's name is not given to content the
  // disk has not yet accepted.
  if (::fsync(fd) != 0) return util::fail(errno_text(errno));
  return {};
}

// The previous content beside the document. A hard link keeps the document in
// place, so no moment exists at which the document is missing; a copy serves
// where the file system has no links.
util::Status make_backup(const fs::path& document, const fs::path& backup) {
  // The backup's name must be free, as link does not replace an existing file and copy_file
  // without options refuses one; the writer removes the old backup beforehand.
  if (::link(document.c_str(), backup.c_str()) == 0) return {};
  std::error_code ec;
  fs::copy_file(document, backup, ec);
  if (ec) return util::fail(fmt::format("backup {}: {}", document.string(), ec.message()));
  return {};
}

std::string utf8_error_text(std::string_view bytes) {
  auto at = util::valid_utf8_prefix(bytes);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", util::invalid_utf8_length(bytes, at), at);
}

}  // namespace

// These words go into the saved selection through record_selection and are read again by
// parse_kind, so the two functions must change together.
std::string_view kind_text(StorageLocationKind kind) {
  switch (kind) {
    case StorageLocationKind::Data: return "data";
    case StorageLocationKind::Program: return "program";
    case StorageLocationKind::Custom: return "custom";
  }
  return "data";
}

// Exact, case-sensitive match; any other word gives nullopt and leaves the error to the caller.
std::optional<StorageLocationKind> parse_kind(std::string_view text) {
  if (text == "data") return StorageLocationKind::Data;
  if (text == "program") return StorageLocationKind::Program;
  if (text == "custom") return StorageLocationKind::Custom;
  return std::nullopt;
}

// Climbs from the full path to the nearest name that exists, canonicalises that and puts the
// missing names back. If /home/u/link leads to /data and nothing lies below it, /home/u/link/a/b
// collects b, then a, and comes out as /data/a/b.
util::Result<fs::path> resolve_existing_prefix(const fs::path& path) {
  fs::path current = path;
  std::vector<fs::path> missing;
  for (;;) {
    struct stat st {};
    // lstat also succeeds on a link whose target is gone. Such a path then fails in canonical_of
    // instead of being treated as a missing name.
    if (::lstat(current.c_str(), &st) == 0) {
      auto resolved = TRY(canonical_of(current));
      // The names were collected from the last to the first, hence the reverse walk.
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
      return resolved.lexically_normal();
    }
    if (errno != ENOENT) return util::fail(fmt::format("stat {}: {}", current.string(), errno_text(errno)));
    // At the file-system root, or once a relative path is used up, there is no parent left to try;
    // the path is returned unchanged.
    if (!current.has_relative_path()) return path;
    // A path ending in a slash has an empty last name, which is skipped while the climb goes on.
    if (!current.filename().empty()) missing.push_back(current.filename());
    current = current.parent_path();
  }
}

util::Result<StorageRoots> storage_roots() {
  auto program = TRY(paths::executable_dir());
  auto data = paths::app_home_dir();
  // If canonicalising fails, the plain path is used instead, so that a problem with one root does
  // not stop documents stored under the other.
  auto canonical_data = resolve_existing_prefix(data);
  auto canonical_program = resolve_existing_prefix(program);
  return StorageRoots{canonical_data ? *canonical_data : data, canonical_program ? *canonical_program : program};
}

void to_json(ojson& out, const ResolvedStorageLocation& location) {
  out = ojson::object();
  out["kind"] = kind_text(location.kind);
  out["displayPath"] = location.display_path;
  out["writable"] = location.writable;
}

void to_json(ojson& out, const StoredText& text) {
  out = ojson::object();
  out["content"] = text.content;
  out["version"] = text.version;
}

void to_json(ojson& out, const WriteResult& result) {
  out = ojson::object();
  // The two outcomes carry different keys: "version" after a write, "currentVersion" on a
  // conflict, where the optional is empty if the document does not exist.
  if (result.written) {
    out["status"] = "written";
    out["version"] = result.version;
    return;
  }
  out["status"] = "conflict";
  out["currentVersion"] = util::json_or_null<ojson>(result.current_version);
}

void to_json(ojson& out, const RemoveResult& result) {
  out = ojson::object();
  if (result.removed) {
    out["status"] = "removed";
    return;
  }
  out["status"] = "conflict";
  out["currentVersion"] = util::json_or_null<ojson>(result.current_version);
}

fs::path plugin_documents_dir(const fs::path& root, const std::string& id) { return root / "plugin-data" / id; }

// Checks the shape from the end backwards, since the document's name in the middle may itself
// contain dots. It must stay in step with the name built in write_text_atomic, or leftovers of
// killed writes are no longer recognised.
bool is_document_temporary(std::string_view name) {
  constexpr std::string_view kTail = ".tmp";
  constexpr std::size_t kUuid = 36;
  // The shortest match has 43 characters: a dot, one character of name, a dot, 36 for the UUID and
  // 4 for the tail.
  if (name.size() < 1 + 1 + 1 + kUuid + kTail.size() || name.front() != '.' || !name.ends_with(kTail)) return false;
  const auto uuid = name.substr(name.size() - kTail.size() - kUuid, kUuid);
  for (std::size_t i = 0; i < kUuid; ++i) {
    const char c = uuid[i];
    // Dashes stand at 8, 13, 18 and 23 of the 8-4-4-4-12 form; elsewhere only digits and
    // lower-case a to f match.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // The dot that divides the name from the UUID. With 43 characters this is index 43 - 4 - 36 - 1
  // = 2, right after the leading dot and a one-letter name.
  return name[name.size() - kTail.size() - kUuid - 1] == '.';
}

fs::path backup_path(const fs::path& document) {
  auto out = document;
  // Appends instead of replacing the extension, so a.txt and a.json get separate backups,
  // a.txt.bak and a.json.bak.
  out += ".bak";
  return out;
}

// The id is checked before anything else because it later becomes a folder name and part of a lock
// file's name. Callers hold the state lock, so the answer still holds while they work.
util::Status require_document_storage(const fs::path& state_path, const std::string& id) {
  TRY(manifest::is_valid_id(id));
  auto access = TRY(load_plugin_access(state_path, id));
  if (!access.enabled) return util::fail(fmt::format("{}: plugin is disabled", id));
  if (access.quarantined) return util::fail(fmt::format("{}: plugin is quarantined", id));
  if (std::find(access.permissions.begin(), access.permissions.end(), "plugin.storage") == access.permissions.end())
    return util::fail(fmt::format("{}: missing plugin.storage permission", id));
  return {};
}

util::Result<Location> resolve_location(const fs::path& state_path, const StorageRoots& roots, const std::string& id) {
  auto state = TRY(read_state(state_path));
  auto it = state.document_storage.find(id);
  if (it == state.document_storage.end()) return Location{StorageLocationKind::Data, roots.data};
  auto kind = parse_kind(it->second.kind);
  // An unknown word is an error and not a silent return to the data root, where the plugin would
  // find its documents gone and start a second set.
  if (!kind) return util::fail(fmt::format("unknown storage location: {}", it->second.kind));
  switch (*kind) {
    case StorageLocationKind::Data: return Location{*kind, roots.data};
    case StorageLocationKind::Program: return Location{*kind, roots.program};
    case StorageLocationKind::Custom:
      if (!it->second.custom_path) return util::fail(fmt::format("{}: custom storage path is missing", id));
      return Location{*kind, fs::path(*it->second.custom_path)};
  }
  return Location{StorageLocationKind::Data, roots.data};
}

util::Result<fs::path> resolve_document_dir(const fs::path& state_path, const std::string& id,
                                            const std::optional<StorageRoots>& roots) {
  TRY(manifest::is_valid_id(id));
  auto r = roots ? *roots : TRY(storage_roots());
  auto location = TRY(resolve_location(state_path, r, id));
  return plugin_documents_dir(location.root, id);
}

// Best effort for a sweep: an entry that cannot be used is passed over and the rest are still
// returned.
std::vector<fs::path> document_dirs_outside_data(const fs::path& state_path, const StorageRoots& roots) {
  std::vector<fs::path> out;
  auto state = read_state(state_path);
  if (!state) return out;
  for (const auto& [id, selection] : state->document_storage) {
    // The id comes from the state and is about to become a folder name, so a malformed one is
    // skipped before a path is built from it.
    if (!manifest::is_valid_id(id)) continue;
    auto location = resolve_location(state_path, roots, id);
    if (!location || location->kind == StorageLocationKind::Data) continue;
    auto dir = plugin_documents_dir(location->root, id);
    // With the folder as its own root, this checks the links on the way and that the folder can be
    // canonicalised, so a folder that does not exist is left out as well.
    if (ensure_within_root(dir, dir)) out.push_back(std::move(dir));
  }
  return out;
}

// Canonical, so that two spellings of one root lead to the same lock file. The file lies beside
// the plugin's folder and not inside it, so it stays where it is when a move renames that folder.
util::Result<fs::path> documents_lock_path(const fs::path& root, const std::string& id) {
  const auto folder = root / "plugin-data";
  TRY(make_dirs(folder));
  auto canonical = TRY(canonical_of(folder));
  return canonical / ("." + id + ".documents.lock");
}

util::Result<StateLock> lock_documents(const fs::path& root, const std::string& id) {
  auto path = TRY(documents_lock_path(root, id));
  return acquire_file_lock(path);
}

// Judges the text alone, without the file system. "notes/a.txt" passes; "/a" and "a/" fail on an
// empty part, "a/../b" on the dots, and "a." and "a " on their last character. Backslash and colon
// are refused everywhere, as they have a meaning in paths on Windows.
util::Result<fs::path> safe_relative_path(std::string_view text) {
  auto refuse = [&] { return util::fail("unsafe relative path: " + util::quoted(text)); };
  // An embedded NUL would end the path early in the system calls, which would then act on a
  // shorter name than the one checked here.
  if (text.empty() || text.find('\\') != std::string_view::npos || text.find("//") != std::string_view::npos ||
      text.find(':') != std::string_view::npos || text.find('\0') != std::string_view::npos)
    return refuse();
  std::size_t start = 0;
  for (;;) {
    auto end = text.find('/', start);
    auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == ".." || reserved_device_name(part) || part.back() == '.' ||
        part.back() == ' ')
      return refuse();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return fs::path(std::string(text));
}

util::Result<bool> is_reparse_point(const fs::path& path) { return TRY(own_attributes(path)).link; }

// Walks the path name by name in two stages: first the names of the root, checked for links only,
// then the names below it, each also canonicalised and compared with the canonical root. The root
// must exist; the tail of the path need not.
util::Status ensure_within_root(const fs::path& root, const fs::path& path) {
  if (!util::path_inside(path, root)) return util::fail(fmt::format("path escapes plugin storage: {}", path.string()));
  fs::path prefix;
  std::size_t depth = 0;
  for (const auto& part : root) {
    if (part.empty()) continue;
    prefix /= part;
    // Counts the root's names so that the second loop can skip them. For root /d/plugin-data/x the
    // depth is 4, the leading slash included, and /d/plugin-data/x/a/b is then checked from a
    // onwards.
    ++depth;
    if (TRY(own_attributes(prefix)).link)
      return util::fail(fmt::format("path crosses a reparse point: {}", prefix.string()));
  }
  auto canonical_root = TRY(canonical_of(root));
  std::size_t seen = 0;
  for (const auto& part : path) {
    if (part.empty()) continue;
    if (seen++ < depth) continue;
    prefix /= part;
    auto attributes = TRY(own_attributes(prefix));
    if (attributes.link) return util::fail(fmt::format("path crosses a reparse point: {}", prefix.string()));
    // Nothing can exist below a missing name, so there is no further link to find.
    if (!attributes.exists) return {};
    auto canonical = TRY(canonical_of(prefix));
    if (!util::path_inside(canonical, canonical_root))
      return util::fail(fmt::format("path escapes plugin storage: {}", prefix.string()));
  }
  return {};
}

// Walks with its own stack instead of recursion. Each entry is looked at with lstat before it is
// opened, so a link is refused and not entered; one link makes the whole tree fail.
util::Status ensure_no_reparse_points(const fs::path& folder) {
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    auto path = std::move(stack.back());
    stack.pop_back();
    auto attributes = TRY(own_attributes(path));
    if (attributes.link) return util::fail(fmt::format("refusing to delete {}: it is a reparse point", path.string()));
    if (!attributes.directory) continue;
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) stack.push_back(it->path());
    if (ec) return util::fail(fmt::format("list {}: {}", path.string(), ec.message()));
  }
  return {};
}

// Needs the state lock only, since no document is read or changed. The writable flag is found by
// trying: a file is created in the root and removed again.
util::Result<ResolvedStorageLocation> get_location(const fs::path& state_path, const StorageRoots& roots,
                                                   const std::string& id) {
  auto state = TRY(lock_state(state_path));
  TRY(require_document_storage(state_path, id));
  auto location = TRY(resolve_location(state_path, roots, id));
  ResolvedStorageLocation out;
  out.kind = location.kind;
  out.display_path = util::lossy_utf8(plugin_documents_dir(location.root, id).string());
  std::error_code ec;
  // A root that does not exist yet is reported as not writable; asking for the location creates no
  // folder.
  if (fs::is_directory(location.root, ec)) {
    const auto probe = location.root / (".pallix-write-probe-" + util::new_uuid());
    // O_EXCL together with a fresh UUID ensures that the probe is a new file, so the unlink below
    // cannot take away somebody else's.
    platform::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd >= 0) {
      fd = platform::UniqueFd(-1);
      out.writable = ::unlink(probe.c_str()) == 0;
    }
  }
  return out;
}

util::Result<std::optional<StoredText>> read_text(const fs::path& state_path, const StorageRoots& roots,
                                                  const std::string& id, const std::string& relative_path) {
  auto open = TRY(open_documents(state_path, roots, id));
  auto path = TRY(resolve_document_path(open.dir, relative_path, false));
  auto bytes = TRY(read_document(path));
  if (!bytes) return std::optional<StoredText>();
  // The digest covers the raw bytes and is taken before they are moved into the result.
  auto version = util::sha256_hex(*bytes);
  if (!util::valid_utf8(*bytes))
    return util::fail(fmt::format("{} is not UTF-8: {}", path.string(), utf8_error_text(*bytes)));
  return std::optional<StoredText>(StoredText{std::move(*bytes), std::move(version)});
}

util::Result<WriteResult> write_text_atomic(const fs::path& state_path, const StorageRoots& roots,
                                            const std::string& id, const std::string& relative_path,
                                            const std::string& content,
                                            const std::optional<std::string>& expected_version) {
  // A document is read back whole, capped: one above the cap could never be read again.
  if (content.size() > platform::file_read::kMaxDocumentBytes)
    return util::fail(fmt::format("{}: larger than {} bytes", relative_path, platform::file_read::kMaxDocumentBytes));
  auto open = TRY(open_documents(state_path, roots, id));
  auto path = TRY(resolve_document_path(open.dir, relative_path, true));
  auto current = TRY(read_document(path));
  std::optional<std::string> version;
  if (current) version = util::sha256_hex(*current);
  // An absent expected version means that the document must not exist yet. Nothing on disk with
  // nothing expected goes ahead; an existing document with nothing expected, or a differing
  // digest, is a conflict that reports the version found.
  if (version != expected_version) return WriteResult{false, {}, version};

  // Lies in the document's own folder, so the rename stays within one file system, and has the
  // form is_document_temporary recognises.
  const auto temporary =
      path.parent_path() / ("." + path.filename().string() + "." + util::new_uuid() + ".tmp");
  // The parent folders were made after the first check, so the way to them is checked once more
  // before a file is created there.
  TRY(ensure_within_root(open.dir, temporary));
  // From here on every failure takes the temporary away with it. Held locked
  // until the rename, so a start-up sweep never takes it from a write at work.
  auto discard = [&temporary](std::string message) {
    (void)::unlink(temporary.c_str());
    return util::fail(std::move(message));
  };
  // O_EXCL and O_NOFOLLOW make this a new file or a failure. The failure returns directly without
  // discard, because there is no temporary of ours to remove.
  platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.fd < 0) return util::fail(fmt::format("write {}: {}", temporary.string(), errno_text(errno)));
  (void)::flock(fd.fd, LOCK_EX);
  if (auto written = write_all_and_sync(fd.fd, content); !written)
    return discard(fmt::format("flush {}: {}", temporary.string(), written.error()));
  const auto backup = backup_path(path);
  if (current) {
    // Only one earlier version is kept, and it goes just before the new backup is made. The
    // document itself is untouched until the rename.
    if (auto removed = remove_file_if_present(backup); !removed) return discard(removed.error());
    if (auto backed = make_backup(path, backup); !backed) return discard(backed.error());
  }
  // Replaces the document in one step, so a reader sees either the old or the new content. The
  // backup is a separate name for the old content and keeps it.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved at once, because the calls below may overwrite errno before the message is built.
    const int err = errno;
    std::error_code ec;
    if (fs::exists(backup, ec) && !fs::exists(path, ec)) (void)::rename(backup.c_str(), path.c_str());
    return discard(fmt::format("replace {}: {}", path.string(), errno_text(err)));
  }
  // Must follow the rename, which is the change it makes lasting.
  flush_folder(path.parent_path());
  return WriteResult{true, util::sha256_hex(content), std::nullopt};
}

// Unlike in a write, an absent expected version here means no condition. A missing document then
// still counts as removed; with a version expected it is a conflict with no current version.
util::Result<RemoveResult> remove_document(const fs::path& state_path, const StorageRoots& roots,
                                           const std::string& id, const std::string& relative_path,
                                           const std::optional<std::string>& expected_version) {
  auto open = TRY(open_documents(state_path, roots, id));
  auto path = TRY(resolve_document_path(open.dir, relative_path, false));
  auto folder_exists = [&]() -> util::Result<bool> { return TRY(own_attributes(open.dir)).exists; };
  // The folder is tested first because ensure_within_root fails when its root is missing, whereas
  // removing from a folder never made should succeed.
  if (TRY(folder_exists())) TRY(ensure_within_root(open.dir, path));
  auto current = TRY(read_document(path));
  std::optional<std::string> version;
  if (current) version = util::sha256_hex(*current);
  if (expected_version && version != expected_version) return RemoveResult{false, version};
  // Repeated right before the unlink, since reading and hashing the document lie between the first
  // check and this point.
  if (TRY(folder_exists())) TRY(ensure_within_root(open.dir, path));
  TRY(remove_file_if_present(path));
  // The backup goes too, or the removed content would stay readable beside it.
  TRY(remove_file_if_present(backup_path(path)));
  return RemoveResult{true, std::nullopt};
}

util::Result<std::vector<std::string>> list_documents(const fs::path& state_path, const StorageRoots& roots,
                                                      const std::string& id, const std::optional<std::string>& prefix) {
  auto open = TRY(open_documents(state_path, roots, id));
  fs::path start = open.dir;
  // The prefix is a path of whole names, not a piece of text: "no" does not find notes.txt. If it
  // names a single document, the list holds just that one.
  if (prefix && !prefix->empty()) start /= TRY(safe_relative_path(*prefix));
  auto start_attributes = TRY(own_attributes(start));
  if (start_attributes.link) return util::fail(fmt::format("path crosses a reparse point: {}", start.string()));
  if (!start_attributes.exists) return std::vector<std::string>{};
  auto canonical_dir = TRY(canonical_of(open.dir));

  std::vector<std::string> out;
  std::vector<fs::path> stack{start};
  while (!stack.empty()) {
    auto path = std::move(stack.back());
    stack.pop_back();
    if (TRY(is_reparse_point(path)))
      return util::fail(fmt::format("path crosses a reparse point: {}", path.string()));
    auto canonical = TRY(canonical_of(path));
    // Each entry is compared by its canonical path, so that nothing outside the plugin's folder is
    // listed or entered.
    if (!util::path_inside(canonical, canonical_dir))
      return util::fail(fmt::format("path escapes plugin storage: {}", path.string()));
    std::error_code ec;
    if (fs::is_regular_file(canonical, ec)) {
      // Relative to the plugin's folder even when a prefix is given, so a result can be passed
      // straight back to read_text.
      out.push_back(path.lexically_relative(open.dir).generic_string());
      continue;
    }
    // Names ending in .tmp are left out, as writes in progress use them; backups ending in .bak do
    // appear. An entry that is neither a file nor a folder cannot be opened here and ends the
    // listing with an error.
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() != ".tmp") stack.push_back(it->path());
    if (ec) return util::fail(fmt::format("list {}: {}", path.string(), ec.message()));
  }
  // The file system returns entries in no fixed order; sorting makes the answer repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace plugins::storage

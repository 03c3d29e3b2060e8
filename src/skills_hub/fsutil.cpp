/*
 * Applies the hub's path rules and does its folder and file work. Path text is normalized without
 * touching the disk, and resolve_in_root then checks the folders on the way for links. Copies read
 * through an opened `Folder`, which decides which links may be followed, and a replacing copy
 * clears its destination first. Hashing and log listing walk the disk themselves and skip links.
 * Reads give nothing on failure, while copies and writes return a Status.
 */
#include "skills_hub/fsutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "platform/beneath.hpp"
#include "platform/file_read.hpp"
#include "settings/atomic_write.hpp"
#include "skills_hub/home.hpp"
#include "util/lowercase.hpp"
#include "util/path_inside.hpp"
#include "util/pieces.hpp"
#include "util/result.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace skills_hub::fsutil {

namespace {

namespace fr = platform::file_read;

// Hub files (registry, caches, manifests) are small; this only keeps a device
// or a sparse giant standing in for one from being read whole.
constexpr std::size_t kMaxHubFileBytes = 256u << 20;
// Files are hashed in pieces of 1 MiB, so memory use does not grow with their size.
constexpr std::size_t kHashChunk = 1u << 20;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The names in a folder sorted by bytes; false when it cannot be listed whole.
bool sorted_names(const fs::path& folder, std::vector<std::string>& names) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    names.push_back(it->path().filename().native());
  }
  // A failed increment turns the iterator into the end one, so this check after the loop catches
  // it. `names` may then hold part of the listing, and the caller must drop it.
  if (ec) return false;
  std::sort(names.begin(), names.end());
  return true;
}

// Identifies a folder whatever path or link led to it. The device is needed because inode numbers
// repeat across file systems.
struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};

// One regular file copied whole onto `to`, replacing a file there, with the
// source's permission bits.
Status copy_file_in(const platform::beneath::Folder& source, const fs::path& from, const fs::path& to) {
  auto in = source.open_regular(from);
  // An error number of 0 means the refusal came without an errno, so the message is passed on
  // instead.
  if (!in)
    return fail(in.error().error ? HubFailure::from_errno(in.error().error) : HubFailure::internal(in.error().message));
  // O_NOFOLLOW makes a link at `to` fail instead of being written through, and 0600 keeps a newly
  // created file to its owner while the contents arrive.
  platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return fail(HubFailure::from_errno(errno));
  // A giant in a skill folder is refused, not copied into the managed store.
  auto copied = fr::copy_open_capped(*in, out.fd, fr::kMaxDocumentBytes, source.path() / from, to);
  // The partial file is removed, so a failed copy does not leave truncated contents under the real
  // name.
  if (!copied) {
    ::unlink(to.c_str());
    const auto& e = copied.error();
    // Being too large is a rule and not a system error, so it keeps its own message. EIO stands in
    // when no errno was given.
    return fail(e.kind == fr::Error::Kind::TooLarge ? HubFailure::internal(e.message)
                                                    : HubFailure::from_errno(e.error ? e.error : EIO));
  }
  return {};
}

// `folder` is relative to the source, empty for the source itself. `on_path` holds only the
// folders between the source and this one, not all those visited: a link back to a parent is
// skipped, while two sibling links to one folder each get a full copy.
Status copy_folder(const platform::beneath::Folder& source, const fs::path& folder, const fs::path& destination,
                   std::vector<FolderId>& on_path) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fail(HubFailure::from_error(ec));
  auto entries = source.list(folder);
  if (!entries) return fail(HubFailure::from_errno(entries.error()));
  for (const auto& [name, own] : *entries) {
    const fs::path from = folder.empty() ? fs::path(name) : folder / name;
    const fs::path to = destination / name;
    // Only a link needs a second look, at what it names; for the rest the listing's own stat is
    // enough.
    auto st = S_ISLNK(own.st_mode) ? source.stat(from) : util::Expected<struct ::stat, int>(own);
    // A link out of the source is not followed: what it names is no part of the skill.
    if (!st && st.error() == platform::beneath::kOutside) continue;
    if (!st) return fail(HubFailure::from_errno(st.error()));
    if (S_ISDIR(st->st_mode)) {
      FolderId id{st->st_dev, st->st_ino};
      if (std::find(on_path.begin(), on_path.end(), id) != on_path.end()) continue;
      on_path.push_back(id);
      auto copied = copy_folder(source, from, to, on_path);
      // Popped before the result is checked, so `on_path` is balanced on failure too.
      on_path.pop_back();
      if (!copied) return copied;
    } else {
      TRY(copy_file_in(source, from, to));
    }
  }
  return {};
}

// There is no failure to return: an unreadable file adds only the path fed by hash_folder, and one
// that fails midway adds what was read until then.
void hash_file(util::Sha256& digest, const fs::path& path) {
  auto file = fr::open_regular(path, fr::Links::Refuse);
  if (!file) return;
  for (;;) {
    auto chunk = fr::read_up_to(*file, kHashChunk, path);
    if (!chunk || chunk->empty()) return;
    digest.update(*chunk);
  }
}

// The order is by name within each folder, not by whole path: `a/x` is fed before `a.txt`,
// although as plain text `a.txt` sorts first. Changing the order would change the hash of
// unchanged folders.
void hash_folder(util::Sha256& digest, const fs::path& root, const std::string& prefix) {
  std::vector<std::string> names;
  if (!sorted_names(prefix.empty() ? root : root / prefix, names)) return;
  for (const auto& name : names) {
    // Matches by name alone, so a `.git` file, as a submodule or worktree has, is left out like a
    // `.git` folder.
    if (name == ".git") continue;
    std::string rel = prefix.empty() ? util::lossy_utf8(name) : prefix + "/" + util::lossy_utf8(name);
    const fs::path full = (prefix.empty() ? root : root / prefix) / name;
    struct ::stat st;
    if (::lstat(full.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      hash_folder(digest, root, rel);
      continue;
    }
    // The relative path is fed whatever bytes the name has; a name that is
    // not UTF-8 is fed in its replaced form, and the file is read by its own name.
    digest.update(rel);
    // The length is given because the literal starts with a NUL, and without it the view would be
    // empty. A file `a` holding `hi` is fed as `a`, NUL, `0`, NUL, `hi`, NUL, which keeps names
    // and contents apart.
    digest.update(std::string_view("\0" "0" "\0", 3));
    hash_file(digest, full);
    digest.update(std::string_view("\0", 1));
  }
}

}  // namespace

std::vector<std::string_view> split_slash(std::string_view text) { return util::split_pieces(text, '/'); }


bool looks_absolute(std::string_view text) {
  if (!text.empty() && (text[0] == '/' || text[0] == '\\')) return true;
  // `C:/x` counts as absolute, `C:` and `C:x` do not; normalize_rel_path refuses those two for
  // their colon.
  return text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && (text[2] == '/' || text[2] == '\\');
}

// Refuses dot pieces instead of resolving them, and compares whole pieces: ` docs\pdf ` becomes
// `docs/pdf`, `a/../b` gives none, and `a..b` passes.
std::optional<std::string> normalize_rel_path(std::string_view text) {
  std::string trimmed = util::trim_unicode_space(text);
  std::string r = trimmed;
  std::replace(r.begin(), r.end(), '\\', '/');
  if (r.empty() || r.find('\0') != std::string::npos || r.front() == '/' || looks_absolute(trimmed) ||
      looks_absolute(r))
    return std::nullopt;
  for (auto piece : split_slash(r))
    if (piece == "." || piece == ".." || piece.find(':') != std::string_view::npos) return std::nullopt;
  return r;
}

std::optional<std::string> normalize_skill_dir(std::string_view text) {
  auto r = normalize_rel_path(text);
  if (!r) return std::nullopt;
  // The rule covers each piece, not just the last: `a/.cache/b` is refused as well.
  for (auto piece : split_slash(*r))
    if (piece.starts_with('.')) return std::nullopt;
  return r;
}

std::optional<std::string> skill_dir_name(std::string_view text) {
  auto r = normalize_rel_path(text);
  if (!r) return std::nullopt;
  auto pieces = split_slash(*r);
  std::string last = util::trim_unicode_space(pieces.back());
  // The dot names are tested again because trimming can produce them: in `a/ ..` the last piece is
  // ` ..`, which passes normalize_rel_path and only then becomes `..`. A trailing slash, as in
  // `a/b/`, leaves an empty last piece and gives none.
  if (last.empty() || last == "." || last == ".." || last.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return std::nullopt;
  return last;
}

// `/a/b/../c/./d` becomes `/a/c/d`, and `/../x` becomes `/x`. A relative path starts at the
// working directory, or at `/` when that cannot be read.
fs::path lexical_absolute(const fs::path& path) {
  fs::path absolute = path;
  if (path.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    absolute = (ec ? fs::path("/") : cwd) / path;
  }
  fs::path out;
  std::vector<fs::path> parts;
  for (const auto& c : absolute) {
    if (c.empty() || c == ".") continue;
    if (c == absolute.root_name() || c == absolute.root_directory()) continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  out = absolute.root_path();
  for (auto& p : parts) out /= p;
  return out;
}

std::optional<fs::path> resolve_in_root(const fs::path& root, std::string_view text) {
  auto rel = normalize_rel_path(text);
  if (!rel) return std::nullopt;
  const fs::path r = lexical_absolute(root);
  const fs::path p = lexical_absolute(root / *rel);
  if (!util::path_inside(p, r)) return std::nullopt;
  struct ::stat st;
  // `stat` follows links, so the root itself may be a link to a folder. A missing root passes, as
  // it may still have to be created.
  if (::stat(r.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::nullopt;
  } else if (!S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  auto pieces = split_slash(*rel);
  fs::path current = r;
  // For `a/b/c` this checks `a` and `a/b` and leaves `c` to the caller; a single piece is not
  // checked at all. `lstat` is needed to see a link as a link.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
    current /= std::string(pieces[i]);
    if (::lstat(current.c_str(), &st) != 0) {
      // A missing folder is no objection, since the path may name something not created yet.
      if (errno == ENOENT) continue;
      return std::nullopt;
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return std::nullopt;
  }
  return p;
}

Result<fs::path> managed_skill_path(std::string_view text) {
  auto p = resolve_in_root(managed_dir(), text);
  if (!p) return fail(HubFailure::internal("Invalid skill directory: " + std::string(text)));
  return *p;
}

// Follows links, so a link to a folder counts as a folder; is_symlink looks at the link itself.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_symlink(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// Reports nothing, so a caller that depends on the removal must look at the path afterwards, as
// clear_for_copy does for links.
void remove_path(const fs::path& path) {
  struct ::stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  std::error_code ec;
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
  } else if (S_ISDIR(st.st_mode)) {
    fs::remove_all(path, ec);
  } else {
    ::unlink(path.c_str());
  }
}

void prune_empty_dirs(const fs::path& start, const fs::path& root) {
  const fs::path r = lexical_absolute(root);
  fs::path current = lexical_absolute(start);
  for (;;) {
    if (!util::path_inside(current, r)) return;
    // `rmdir` refuses a folder that still holds something, which ends the climb without a separate
    // test for emptiness. A missing `start` ends it at once too.
    if (::rmdir(current.c_str()) != 0) return;
    if (!current.has_relative_path()) return;
    current = current.parent_path();
  }
}

Status copy_dir_all(const fs::path& source, const fs::path& destination) {
  auto folder = platform::beneath::Folder::open(source);
  if (!folder) {
    // As before a copy of nothing: the destination is made, then the listing fails.
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return fail(HubFailure::from_error(ec));
    return fail(HubFailure::from_errno(folder.error()));
  }
  return copy_dir_all(*folder, destination);
}

Status copy_dir_all(const platform::beneath::Folder& source, const fs::path& destination) {
  std::vector<FolderId> on_path;
  // The empty path names the opened folder itself. Recording it first lets a link back to the
  // source's top be recognised as a loop.
  if (auto st = source.stat({})) on_path.push_back({st->st_dev, st->st_ino});
  return copy_folder(source, {}, destination, on_path);
}

// Both directions matter: a destination inside the source would be copied into itself, and a
// source inside the destination would be deleted by the clearing before the copy.
Status check_not_nested(const fs::path& source, const fs::path& destination) {
  const fs::path s = lexical_absolute(source), d = lexical_absolute(destination);
  if (util::path_inside(d, s) || util::path_inside(s, d))
    return fail(HubFailure::internal("Refusing to sync a skill into its own directory tree"));
  return {};
}

namespace {

// The nesting check has to come before the removal, which could otherwise delete the source.
Status clear_for_copy(const fs::path& source, const fs::path& destination) {
  if (auto nested = check_not_nested(source, destination); !nested) return nested;
  remove_path(destination);
  // remove_path ignores failures, and a link left here would send the copy into the folder it
  // names.
  if (fsutil::is_symlink(destination))
    return fail(HubFailure::internal("Could not clear symbolic link before copy: " + util::path_text(destination)));
  return {};
}

}  // namespace

// The old destination is gone before the copy starts, so a failure can leave it missing or partly
// filled, and the returned Status is what tells the caller.
Status replace_with_copy(const fs::path& source, const fs::path& destination) {
  TRY(clear_for_copy(source, destination));
  return copy_dir_all(source, destination);
}

Status replace_with_copy(const platform::beneath::Folder& source, const fs::path& destination) {
  TRY(clear_for_copy(source.path(), destination));
  return copy_dir_all(source, destination);
}

util::Expected<platform::beneath::Folder, int> open_skill_place(const fs::path& folder) {
  std::vector<fs::path> own{lexical_absolute(managed_dir())};
  // `/`, a bare name and a path ending in a slash lack either a parent or a last name, so there is
  // nothing to open below a parent and the folder is opened directly.
  if (!folder.has_parent_path() || folder.filename().empty())
    return platform::beneath::Folder::open(folder, std::move(own));
  return platform::beneath::Folder::open_below(folder.parent_path(), folder.filename(), std::move(own));
}

// A folder that is missing or cannot be listed gives the digest of no input, the same as an empty
// one, so the hash does not show that the folder exists.
std::string content_hash(const fs::path& folder) {
  util::Sha256 digest;
  hash_folder(digest, folder, "");
  return digest.hex();
}

std::optional<std::string> read_text_file(const fs::path& path) {
  auto bytes = fr::read_capped(path, kMaxHubFileBytes);
  if (!bytes) return std::nullopt;
  // Valid text is moved out as it is; only bytes with invalid sequences are rebuilt.
  if (util::valid_utf8(*bytes)) return std::move(*bytes);
  return util::lossy_utf8(*bytes);
}

std::optional<std::string> read_text_file(const platform::beneath::Folder& root, const fs::path& relative) {
  auto bytes = root.read_capped(relative, kMaxHubFileBytes);
  if (!bytes) return std::nullopt;
  if (util::valid_utf8(*bytes)) return std::move(*bytes);
  return util::lossy_utf8(*bytes);
}

std::optional<nlohmann::ordered_json> read_json_file(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  // With exceptions turned off, malformed JSON comes back as a discarded value. Callers therefore
  // cannot tell a broken file from a missing one.
  auto value = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  // A bare file name has an empty parent, which create_directories would report as an error.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(HubFailure::from_error(ec));
  }
  auto written = settings::write_bytes_atomic_reporting(path, bytes);
  if (!written) {
    const auto& f = written.error();
    // With no errno to map, the writer's own message is kept.
    if (f.error == 0) return fail(HubFailure::internal(f.message));
    return fail(HubFailure::from_errno(f.error));
  }
  return {};
}

Status write_json_file(const fs::path& path, const nlohmann::ordered_json& value) {
  std::string text;
  try {
    // `dump` throws on a string that is not UTF-8. The whole text is built before anything is
    // written, so such a failure leaves the existing file as it was.
    text = value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(HubFailure::internal(e.what()));
  }
  text += '\n';
  return write_file_atomic(path, text);
}

// Appends to `out` without clearing it. A folder that cannot be listed ends its own part of the
// walk, and what was found before stays.
void list_jsonl_files(const fs::path& folder, std::vector<SessionLogFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path p = it->path();
    struct ::stat st;
    // Skipping links before descending also keeps the recursion from running in circles.
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      list_jsonl_files(p, out);
      continue;
    }
    if (!p.filename().native().ends_with(".jsonl")) continue;
    if (::stat(p.c_str(), &st) != 0) continue;
    std::uint64_t ms = 0;
    // A time before 1970 has negative seconds and would wrap to a huge unsigned value, so it stays
    // 0. Otherwise 1 s and 500,000,000 ns give 1500.
    if (st.st_mtim.tv_sec >= 0)
      ms = std::uint64_t(st.st_mtim.tv_sec) * 1000 + std::uint64_t(st.st_mtim.tv_nsec) / 1'000'000;
    out.push_back({util::path_text(p), std::uint64_t(st.st_size), ms});
  }
}

std::string lower_leaf_name(std::string_view text) {
  std::string t(text);
  std::replace(t.begin(), t.end(), '\\', '/');
  auto pieces = split_slash(t);
  // Searches from the end, so trailing separators do not matter: `A\Foo /` gives `foo`. A piece of
  // spaces is not empty, so `a/ ` gives "" and not `a`.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)
    if (!it->empty()) return util::to_lower_full(util::trim_unicode_space(*it));
  return {};
}

}  // namespace skills_hub::fsutil

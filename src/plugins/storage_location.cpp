// Choosing where a plugin's documents live and moving them there. The move
// never deletes the only copy: the documents are copied beside the new place,
// the old folder is renamed aside, the copy renamed into place, the selection
// saved, and only then is anything deleted; a failure before the save undoes
// the renames.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/file_read.hpp"
#include "platform/unique_fd.hpp"
#include "plugins/assets.hpp"
#include "plugins/storage.hpp"
#include "util/lowercase.hpp"
#include "util/utf8.hpp"

namespace plugins::storage {

namespace {

std::string migration_errno_text(int err) { return std::strerror(err); }

// Here a missing path is an error, unlike in own_attributes: the copy and the comparison expect
// both sides to be there.
util::Result<struct stat> lstat_or_fail(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return util::fail(fmt::format("stat {}: {}", path.string(), migration_errno_text(errno)));
  return st;
}

// Gathers the entries before the caller acts on them, in the unspecified order of the file system;
// trees_equal therefore sorts the names.
util::Result<std::vector<fs::path>> list_folder(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  if (ec) return util::fail(fmt::format("list {}: {}", folder.string(), ec.message()));
  return out;
}

// Tries a real create and delete instead of reading permission bits, which would not show a file
// system mounted read-only.
util::Status write_probe(const fs::path& root) {
  const auto probe = root / (".pallix-write-probe-" + util::new_uuid());
  {
    platform::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) return util::fail(fmt::format("{} is not writable: {}", root.string(), migration_errno_text(errno)));
  }
  if (::unlink(probe.c_str()) != 0)
    return util::fail(fmt::format("remove {}: {}", probe.string(), migration_errno_text(errno)));
  return {};
}

// Compares in blocks of 8192 bytes: two equal files of 10000 bytes match on 8192, then on 1808,
// and the read of 0 bytes on both sides ends with true.
util::Result<bool> files_equal(const fs::path& a, const fs::path& b) {
  platform::UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fa.fd < 0) return util::fail(migration_errno_text(errno));
  platform::UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fb.fd < 0) return util::fail(migration_errno_text(errno));
  std::array<char, 8192> ba{}, bb{};
  for (;;) {
    auto na = ::read(fa.fd, ba.data(), ba.size());
    if (na < 0) return util::fail(migration_errno_text(errno));
    auto nb = ::read(fb.fd, bb.data(), bb.size());
    if (nb < 0) return util::fail(migration_errno_text(errno));
    if (na != nb || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
    if (na == 0) return true;
  }
}

// The flags of a move, and the undo of whatever of it has happened.
struct Move {
  // old_dir and new_dir are the real document folders. hidden lies beside old_dir, aside and stage
  // beside new_dir, all three under names made for this move.
  fs::path old_dir, new_dir, hidden, aside, stage;
  // Each flag is set only after its rename has succeeded, so roll_back undoes exactly what was
  // done.
  bool old_hidden = false, target_aside = false, installed = false;

  // Undoes the steps in reverse order, since new_dir must be empty of the installed copy before
  // the earlier target can return to it. A failed undo does not stop the others; its message is
  // added to the original cause.
  std::unexpected<std::string> roll_back(const MigrationSteps& steps, std::string cause) const {
    std::vector<std::string> failed;
    if (installed)
      if (auto ec = steps.rename(new_dir, stage)) failed.push_back("remove installed target: " + ec.message());
    if (target_aside)
      if (auto ec = steps.rename(aside, new_dir)) failed.push_back("restore target: " + ec.message());
    if (old_hidden)
      if (auto ec = steps.rename(hidden, old_dir)) failed.push_back("restore old root: " + ec.message());
    // The stage holds only a copy, so it can go even when an undo failed: the plugin's own tree is
    // then at old_dir or still at hidden.
    remove_path_quietly(stage);
    if (failed.empty()) return util::fail(std::move(cause));
    return util::fail(fmt::format("{}; rollback failed: {}", cause, fmt::join(failed, "; ")));
  }
};

// For the data and program kinds the custom path is ignored. A custom path is trimmed, must start
// with a slash and may name a folder that does not exist yet.
util::Result<fs::path> target_root(const StorageRoots& roots, StorageLocationKind kind,
                                   const std::optional<std::string>& custom_path) {
  if (kind == StorageLocationKind::Data) return roots.data;
  if (kind == StorageLocationKind::Program) return roots.program;
  const auto trimmed = custom_path ? util::trim_unicode_space(*custom_path) : std::string();
  if (trimmed.empty()) return util::fail("customPath is required for custom storage");
  if (trimmed.front() != '/') return util::fail("customPath must be absolute");
  // The folder judged is the folder used and stored: links resolved, so that
  // neither a link nor a later change of one moves the documents elsewhere.
  auto resolved = TRY(resolve_existing_prefix(fs::path(trimmed)));
  if (assets::is_sensitive_directory(resolved))
    return util::fail(fmt::format("refusing a sensitive storage location: {}", trimmed));
  return resolved;
}

// The plain comparison comes first because it also works for roots that do not exist. The
// canonical one finds two spellings of the same folder, such as one that goes through a link; if
// either root cannot be canonicalised the folders count as different.
bool same_document_folder(const fs::path& a_root, const fs::path& b_root, const std::string& id) {
  if (plugin_documents_dir(a_root, id) == plugin_documents_dir(b_root, id)) return true;
  std::error_code ea, eb;
  auto ca = fs::canonical(a_root, ea);
  auto cb = fs::canonical(b_root, eb);
  return !ea && !eb && plugin_documents_dir(ca, id) == plugin_documents_dir(cb, id);
}

}  // namespace

// A static local, built on the first call and alive to the end of the program, so the reference
// can serve as a default argument.
const MigrationSteps& default_migration_steps() {
  static const MigrationSteps steps{
      [](const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
      },
      [](const fs::path& state_path, const PluginsState& state) { return save_state(state_path, state); }};
  return steps;
}

// Keeps the parent folder, so renaming between a folder and its sibling does not cross a file
// system, where a rename would fail.
fs::path migration_sibling(const fs::path& folder, std::string_view label, const std::string& uuid) {
  return folder.parent_path() / fmt::format(".{}.pallix-{}-{}", folder.filename().string(), label, uuid);
}

// Changes the state in memory only; the caller saves it. The path is stored for a custom location
// alone, so data and program selections follow wherever those roots lie when they are next
// resolved.
void record_selection(PluginsState& state, const std::string& id, StorageLocationKind kind, const fs::path& root) {
  DocumentStorageSelection selection{std::string(kind_text(kind)), std::nullopt};
  if (kind == StorageLocationKind::Custom) selection.custom_path = util::lossy_utf8(root.string());
  state.document_storage[id] = std::move(selection);
}

// Reports writable as true without a test: select_location calls it only after write_probe has
// passed on the target.
ResolvedStorageLocation resolved_location(StorageLocationKind kind, const fs::path& folder) {
  return ResolvedStorageLocation{kind, util::lossy_utf8(folder.string()), true};
}

// Recurses through folders and refuses links and special files. The destination must not exist. On
// failure a partial copy stays behind, which select_location removes together with the stage.
util::Status copy_tree(const fs::path& source, const fs::path& destination) {
  if (TRY(is_reparse_point(source)))
    return util::fail(fmt::format("refusing storage migration: {} is a reparse point", source.string()));
  auto st = TRY(lstat_or_fail(source));
  if (!S_ISDIR(st.st_mode)) {
    // A FIFO, socket or device is no document, and copying one could wait for ever.
    if (!S_ISREG(st.st_mode))
      return util::fail(fmt::format("refusing storage migration: unsupported file type at {}", source.string()));
    // Never over something there, and no larger than a document may be read.
    namespace fr = platform::file_read;
    // lstat, so that even a link with a missing target counts as something there.
    struct stat there {};
    if (::lstat(destination.c_str(), &there) == 0)
      return util::fail(fmt::format("copy {} to {}: {}", source.string(), destination.string(), std::strerror(EEXIST)));
    if (auto copied = fr::copy_capped(source, destination, fr::kMaxDocumentBytes, fr::Links::Refuse); !copied)
      return util::fail(fmt::format("copy {} to {}: {}", source.string(), destination.string(), fr::reason(copied.error())));
    return {};
  }
  // mkdir and not create_directories: an existing destination must fail here and not be merged
  // with the source.
  if (::mkdir(destination.c_str(), 0755) != 0)
    return util::fail(fmt::format("mkdir {}: {}", destination.string(), migration_errno_text(errno)));
  for (const auto& entry : TRY(list_folder(source))) TRY(copy_tree(entry, destination / entry.filename()));
  return {};
}

// Equal means the same names at every level and the same bytes in every file; permissions and
// times do not count. A file that exists on one side only makes the trees differ.
util::Result<bool> trees_equal(const fs::path& a, const fs::path& b) {
  auto sa = TRY(lstat_or_fail(a));
  auto sb = TRY(lstat_or_fail(b));
  if (S_ISDIR(sa.st_mode) != S_ISDIR(sb.st_mode)) return false;
  const bool ra = !S_ISDIR(sa.st_mode) && !S_ISLNK(sa.st_mode);
  const bool rb = !S_ISDIR(sb.st_mode) && !S_ISLNK(sb.st_mode);
  if (ra && rb) {
    // Spares reading both files when their sizes already decide it.
    if (sa.st_size != sb.st_size) return false;
    return files_equal(a, b);
  }
  if (ra || rb) return false;
  auto names = [](const std::vector<fs::path>& entries) {
    // Sorted, because two equal folders may list their entries in different orders.
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto na = names(TRY(list_folder(a)));
  auto nb = names(TRY(list_folder(b)));
  if (na != nb) return false;
  for (const auto& name : na)
    if (!TRY(trees_equal(a / name, b / name))) return false;
  return true;
}

// Errors are dropped because this only tidies up, and a leftover should not turn a finished move
// into a failure. A missing path is simply passed over, and a link is removed as itself without
// touching its target.
void remove_path_quietly(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  std::error_code ec;
  if (S_ISDIR(st.st_mode))
    fs::remove_all(path, ec);
  else
    fs::remove(path, ec);
}

util::Result<ResolvedStorageLocation> select_location(const fs::path& state_path, const StorageRoots& roots,
                                                      const std::string& id, StorageLocationKind kind,
                                                      const std::optional<std::string>& custom_path,
                                                      const MigrationSteps& steps) {
  // Held until the return, so no other command that takes this lock can read or change the
  // selection halfway through the move.
  auto state_lock = TRY(lock_state(state_path));
  TRY(require_document_storage(state_path, id));
  const auto target = TRY(target_root(roots, kind, custom_path));

  std::error_code ec;
  if (fs::exists(target, ec) && !fs::is_directory(target, ec))
    return util::fail(fmt::format("{}: not a directory", target.string()));
  fs::create_directories(target, ec);
  if (ec) return util::fail(fmt::format("mkdir {}: {}", target.string(), ec.message()));
  // Done before any document is touched, so a read-only target ends the call with the old location
  // still in use.
  TRY(write_probe(target));

  // Read under the lock, because this whole state is written back at the end; an older copy would
  // undo changes others have saved.
  auto state = TRY(read_state(state_path));
  const auto current = TRY(resolve_location(state_path, roots, id));
  Move move;
  move.old_dir = plugin_documents_dir(current.root, id);
  move.new_dir = plugin_documents_dir(target, id);

  // Nothing needs moving when both selections lead to one folder, for example a custom path equal
  // to the data root. Going on would hide that folder and then look for the target in the same
  // place.
  if (same_document_folder(current.root, target, id)) {
    record_selection(state, id, kind, target);
    TRY(steps.save(state_path, state));
    return resolved_location(kind, move.new_dir);
  }

  // Both documents locks, in one order for every process.
  auto first = TRY(documents_lock_path(current.root, id));
  auto second = TRY(documents_lock_path(target, id));
  // With roots A and B, a move from A to B and one from B to A both lock A first, so neither holds
  // the lock the other is waiting for.
  if (util::to_lower_full(second.string()) < util::to_lower_full(first.string())) std::swap(first, second);
  auto first_lock = TRY(acquire_file_lock(first));
  // Stays empty when both lock paths come out alike, so one lock is not taken twice.
  std::optional<StateLock> second_lock;
  if (util::to_lower_full(first.string()) != util::to_lower_full(second.string()))
    second_lock.emplace(TRY(acquire_file_lock(second)));

  // symlink_status does not follow a link, so a link in place of the folder counts as existing and
  // is refused by the checks below.
  const bool old_exists = fs::exists(fs::symlink_status(move.old_dir, ec));
  const bool new_exists = fs::exists(fs::symlink_status(move.new_dir, ec));
  if (old_exists) TRY(ensure_no_reparse_points(move.old_dir));
  if (new_exists) TRY(ensure_no_reparse_points(move.new_dir));

  bool copy_needed = old_exists;
  // A target with content is accepted only if it equals the old tree; then no copy is made and it
  // is used as it stands. Different content, or content with no old tree to compare, is a
  // conflict, so existing documents are neither merged nor overwritten.
  if (new_exists && !TRY(list_folder(move.new_dir)).empty()) {
    const auto conflict =
        fmt::format("storage migration conflict: target {} contains a different document tree", move.new_dir.string());
    if (!old_exists || !TRY(trees_equal(move.old_dir, move.new_dir))) return util::fail(conflict);
    copy_needed = false;
  }

  const auto uuid = util::new_uuid();
  move.hidden = migration_sibling(move.old_dir, "old", uuid);
  move.aside = migration_sibling(move.new_dir, "target", uuid);
  move.stage = migration_sibling(move.new_dir, "stage", uuid);

  if (copy_needed) {
    const auto parent = move.new_dir.parent_path();
    if (parent.empty()) return util::fail(fmt::format("{} has no parent", move.new_dir.string()));
    fs::create_directories(parent, ec);
    if (ec) return util::fail(fmt::format("mkdir {}: {}", parent.string(), ec.message()));
    // The long part of the move, done while the old folder is still in place: a failure here needs
    // no rename undone, only the stage removed. Copying also lets the target lie on another file
    // system.
    if (auto copied = copy_tree(move.old_dir, move.stage); !copied) {
      remove_path_quietly(move.stage);
      return util::fail(copied.error());
    }
  }
  // Also done when the target already held an equal tree, since the old folder is to be deleted
  // after the save in that case too.
  if (old_exists) {
    if (auto e = steps.rename(move.old_dir, move.hidden))
      return move.roll_back(steps, fmt::format("hide {}: {}", move.old_dir.string(), e.message()));
    move.old_hidden = true;
  }
  if (copy_needed) {
    // A target that exists at this point is an empty folder, as one with content has turned
    // copying off or ended the call. It is set aside so that an undo can put it back.
    if (new_exists) {
      if (auto e = steps.rename(move.new_dir, move.aside))
        return move.roll_back(steps, fmt::format("stage existing target {}: {}", move.new_dir.string(), e.message()));
      move.target_aside = true;
    }
    if (auto e = steps.rename(move.stage, move.new_dir))
      return move.roll_back(steps, fmt::format("install target {}: {}", move.new_dir.string(), e.message()));
    move.installed = true;
  }
  record_selection(state, id, kind, target);
  // The turning point: until the save succeeds the stored selection names the old folder, so a
  // failure must bring that folder back.
  if (auto saved = steps.save(state_path, state); !saved) return move.roll_back(steps, saved.error());

  // From here on the saved selection names the new folder, and the hidden tree is a surplus copy.
  // Siblings that were never made are passed over.
  remove_path_quietly(move.hidden);
  remove_path_quietly(move.aside);
  remove_path_quietly(move.stage);
  return resolved_location(kind, move.new_dir);
}

}  // namespace plugins::storage

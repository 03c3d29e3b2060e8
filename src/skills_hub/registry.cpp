/*
 * Keeps the hub's registry and activity log on disk and clears out expired trash. A change to the
 * registry runs in a fixed order: lock_hub, read_registry_for_update, edit, write_registry, with
 * the lock held throughout, since write_registry takes none itself. Plain reads go without the
 * lock and fall back to defaults. append_activity and purge_expired_trash take the lock on their
 * own, so a caller already holding it must not call them.
 */
#include "skills_hub/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "skills_hub/fsutil.hpp"
#include "skills_hub/home.hpp"
#include "skills_hub/services.hpp"
#include "util/pieces.hpp"
#include "util/utf8.hpp"

namespace skills_hub::registry {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::uint64_t kActivityTrimBytes = 262'144;
constexpr std::size_t kActivityKeptLines = 500;
constexpr double kTrashWindowMs = 300'000;

ojson repo_entry(const char* owner, const char* name, const char* branch) {
  return ojson{{"owner", owner}, {"name", name}, {"branch", branch}, {"enabled", true}};
}

Registry registry_of(const std::optional<ojson>& doc) {
  Registry r;
  if (!doc || !doc->is_object()) {
    r.repos = default_repos();
    return r;
  }
  auto repos = doc->find("repos");
  // An empty array is kept as it is, so a user who removed every repository does not get the
  // defaults back; only a missing or non-array value brings them.
  if (repos != doc->end() && repos->is_array())
    r.repos.assign(repos->begin(), repos->end());
  else
    r.repos = default_repos();
  auto skills = doc->find("skills");
  if (skills != doc->end() && skills->is_array()) r.skills.assign(skills->begin(), skills->end());
  return r;
}

// The non-empty pieces of the text between line feeds.
std::vector<std::string_view> log_lines(std::string_view text) {
  auto pieces = util::split_pieces(text, '\n');
  std::erase_if(pieces, [](std::string_view p) { return p.empty(); });
  return pieces;
}

// Reads and replaces the whole log, so the caller must hold the hub lock or a line appended in
// between could be lost.
void trim_activity_log(const fs::path& path) {
  auto text = fsutil::read_text_file(path);
  if (!text) return;
  auto lines = log_lines(*text);
  std::size_t first = lines.size() > kActivityKeptLines ? lines.size() - kActivityKeptLines : 0;
  std::string kept;
  for (std::size_t i = first; i < lines.size(); ++i) {
    kept.append(lines[i]);
    kept += '\n';
  }
  (void)fsutil::write_file_atomic(path, kept);
}

}  // namespace

Result<platform::ProcessLock> lock_hub() {
  // The hub folder is made here, before its lock file, so that a folder that
  // cannot be made answers by its errno as any other write of the hub does.
  std::error_code ec;
  std::filesystem::create_directories(registry_path().parent_path(), ec);
  if (ec) return fail(HubFailure::from_error(ec));
  auto held = platform::lock_beside(registry_path());
  if (!held) return fail(HubFailure::internal(held.error()));
  return std::move(*held);
}

std::vector<ojson> default_repos() {
  return {repo_entry("anthropics", "skills", "main"), repo_entry("ComposioHQ", "awesome-claude-skills", "master"),
          repo_entry("daymade", "claude-code-skills", "master"), repo_entry("obra", "superpowers", "main")};
}

Registry read_registry() { return registry_of(fsutil::read_json_file(registry_path())); }

Result<Registry> read_registry_for_update() {
  const auto path = registry_path();
  struct ::stat st;
  // lstat looks at the link itself, so a dangling symlink counts as existing and fails below. Only
  // ENOENT and ENOTDIR mean there is no registry yet; another error, such as EACCES, must not pass
  // for an empty one.
  if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return registry_of(std::nullopt);
  auto doc = fsutil::read_json_file(path);
  if (!doc || !doc->is_object())
    return fail(HubFailure::internal("Skills registry is unreadable: " + util::path_text(path)));
  return registry_of(doc);
}

Status write_registry(const std::vector<ojson>& repos, const std::vector<ojson>& skills) {
  // The document is built anew, so other top-level keys of the old file are not carried over.
  ojson doc = ojson::object();
  doc["repos"] = ojson(repos);
  doc["skills"] = ojson(skills);
  return fsutil::write_json_file(registry_path(), doc);
}

std::pair<bool, double> trashed_at(const ojson& entry) {
  if (!entry.is_object()) return {false, 0};
  auto it = entry.find("trashedAt");
  if (it == entry.end() || !it->is_number()) return {false, 0};
  double at = it->get<double>();
  return {at != 0, at};
}

void append_activity(const ojson& record) {
  std::error_code ec;
  fs::create_directories(hub_home_dir(), ec);
  if (ec) return;
  ojson line = ojson::object();
  line["ts"] = now_ms();
  // A ts in the record replaces the one set above.
  if (record.is_object())
    for (auto it = record.begin(); it != record.end(); ++it) line[it.key()] = it.value();
  // JSON escapes line feeds inside strings, so a record stays on one line; the replace handler
  // keeps invalid UTF-8 from throwing.
  std::string text = line.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";

  const auto path = activity_log_path();
  auto lock = lock_hub();
  if (!lock) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string_view left = text;
  // write may take only part of the text, so the rest is offered again; an interrupted call is
  // repeated.
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left.remove_prefix(std::size_t(n));
  }
  struct ::stat st;
  bool large = ::fstat(fd, &st) == 0 && std::uint64_t(st.st_size) > kActivityTrimBytes;
  ::close(fd);
  if (large) trim_activity_log(path);
}

std::vector<ojson> read_activity(std::int64_t limit) {
  std::size_t count = limit == 0 ? 100 : std::size_t(std::clamp<std::int64_t>(limit, 1, 500));
  auto text = fsutil::read_text_file(activity_log_path());
  if (!text) return {};
  auto lines = log_lines(*text);
  std::size_t first = lines.size() > count ? lines.size() - count : 0;
  // The cut is made before parsing, so damaged lines count towards the limit and fewer records may
  // come back.
  return parse_activity_lines(std::span<const std::string_view>(lines).subspan(first));
}

std::vector<ojson> parse_activity_lines(std::span<const std::string_view> pieces) {
  std::vector<ojson> out;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    auto value = ojson::parse(*it, nullptr, false);
    if (!value.is_discarded()) out.push_back(std::move(value));
  }
  return out;
}

}  // namespace skills_hub::registry

namespace skills_hub::lifecycle {

void purge_expired_trash() {
  const double now = static_cast<double>(now_ms());
  auto expired = [now](const nlohmann::ordered_json& entry) {
    auto [trashed, at] = registry::trashed_at(entry);
    // An entry trashed at 1,000,000 expires once now reaches 1,300,000.
    return trashed && now - at >= registry::kTrashWindowMs;
  };
  // Most calls find nothing to drop: they take no lock (whose file would be
  // the hub home's first).
  if (std::ranges::none_of(registry::read_registry().skills, expired)) return;
  auto lock = registry::lock_hub();
  if (!lock) return;
  // Read again under the lock, because another process may have changed the registry since the
  // check above.
  auto reg = registry::read_registry_for_update();
  if (!reg) return;
  std::vector<nlohmann::ordered_json> kept;
  bool dropped = false;
  for (auto& entry : reg->skills) {
    if (!expired(entry)) {
      kept.push_back(std::move(entry));
      continue;
    }
    dropped = true;
    auto dir = entry.find("trashedDirectory");
    // Only a folder inside the trash: the name comes from a file anyone may edit.
    if (dir != entry.end() && dir->is_string() && !dir->get_ref<const std::string&>().empty())
      if (auto copy = fsutil::resolve_in_root(trash_dir(), dir->get_ref<const std::string&>()))
        fsutil::remove_path(*copy);
  }
  // Skipped when the second read showed nothing expired. The copies are removed before this write,
  // so if it fails the entries stay listed and a later purge takes them up again.
  if (dropped) (void)registry::write_registry(reg->repos, kept);
}

}  // namespace skills_hub::lifecycle

/*
 * Installs one shipped skill folder into the Codex skill folders and reports what happened at each
 * of them. install_bundled_skill picks the source, codex_skill_dirs names the destinations, and
 * install_into runs one destination from start to end. There the source is read into memory and
 * hashed, and the hash is compared with the one in the marker file of an earlier copy. The marker
 * is what allows an existing folder to be replaced, and its file list tells remove_stale what an
 * update may delete. It is written after the content, so its hash stands for a completed write.
 */
#include "skills_hub/bundled_skills.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "platform/file_read.hpp"
#include "settings/atomic_write.hpp"
#include "skills_hub/fsutil.hpp"
#include "skills_hub/home.hpp"
#include "util/arg_record.hpp"
#include "util/json_member.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace skills_hub {

std::string_view action_name(TargetAction action) {
  switch (action) {
    case TargetAction::Written: return "written";
    case TargetAction::Current: return "current";
    case TargetAction::Conflict: return "conflict";
    // Leaves the switch for the shared return below, which also answers a value outside the
    // enumerators.
    case TargetAction::Failed: break;
  }
  return "failed";
}

nlohmann::ordered_json to_json(const SkillInstallReport& report) {
  // Starts as an array so that a report without targets gives [] and not null.
  nlohmann::ordered_json targets = nlohmann::ordered_json::array();
  for (const auto& t : report.targets) {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    row["root"] = t.root;
    row["path"] = t.path;
    row["action"] = action_name(t.action);
    row["error"] = util::json_or_null<nlohmann::ordered_json>(t.error);
    targets.push_back(std::move(row));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["source"] = util::json_or_null<nlohmann::ordered_json>(report.source);
  out["targets"] = std::move(targets);
  return out;
}

std::string managed_meta_text(const ManagedMeta& meta) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["managedBy"] = meta.managed_by;
  out["skill"] = meta.skill;
  out["sourceHash"] = meta.source_hash;
  out["files"] = meta.files;
  // The replace handler turns bytes that are not valid UTF-8, which a file name can hold, into the
  // replacement character; the default handler would throw.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

util::Result<ManagedMeta> parse_managed_meta(std::string_view text) {
  namespace ar = util::arg_record;
  auto value = util::strict_json::parse(text);
  if (!value) return util::fail(ar::message(value.error()));
  ManagedMeta meta;
  // The field readers fill `meta` in place. On a failure the partly filled record is dropped and
  // only the message goes back.
  auto read = ar::read_record(*value, "ManagedMeta",
                              {ar::text("managedBy", meta.managed_by), ar::text("skill", meta.skill),
                               ar::text("sourceHash", meta.source_hash), ar::texts("files", meta.files)});
  if (!read) return util::fail(ar::message(read.error()));
  return meta;
}

}  // namespace skills_hub

namespace skills_hub::bundled_skills {

namespace {

std::string shown(const fs::path& path) { return util::path_text(path); }
std::string system_text(int error) { return std::generic_category().message(error); }

// A segment a copy may hold: no root, no "." or "..", nothing empty.
bool plain_segments(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute()) return false;
  for (const auto& piece : relative) {
    const auto& s = piece.native();
    // A trailing slash shows up here as an empty last piece, so "a/" is refused along with
    // "a/../b".
    if (s.empty() || s == "." || s == "..") return false;
  }
  return true;
}

// Compares segment by segment, not as whole strings: "a/x" sorts before "a-b/x" because "a" is a
// prefix of "a-b", while a plain comparison would put '-' before '/'. The order feeds source_hash,
// so changing it would change the hash of unchanged content and cause copies to be rewritten.
bool segments_less(const SourceFile& a, const SourceFile& b) {
  auto pa = fsutil::split_slash(a.relative), pb = fsutil::split_slash(b.relative);
  return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

util::Result<std::vector<SourceFile>> collect_files(const fs::path& source) {
  std::vector<SourceFile> out;
  // Folders still to read, used as a stack in place of recursion.
  std::vector<fs::path> folders{source};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return util::fail(fmt::format("read {}: {}", shown(folder), ec.message()));
    for (; it != end; it.increment(ec)) {
      if (ec) return util::fail(ec.message());
      const fs::path p = it->path();
      struct ::stat st;
      if (::lstat(p.c_str(), &st) != 0) return util::fail(system_text(errno));
      // lstat describes the link itself, so links to files and folders are both left out. The walk
      // therefore stays inside the source and cannot loop through a linked parent.
      if (S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(p);
        continue;
      }
      // The marker describes a copy and is made by write_skill_files; one lying in the source, at
      // any depth, is neither copied nor hashed.
      if (p.filename() == ".pallix-managed.json") continue;
      const fs::path relative = p.lexically_relative(source);
      if (!plain_segments(relative)) continue;
      auto bytes = platform::file_read::read_capped(p, platform::file_read::kMaxDocumentBytes,
                                                    platform::file_read::Links::Refuse);
      // One unreadable file fails the whole collection, since a shorter list would hash as
      // different content and make remove_stale delete the missing file from the copy.
      if (!bytes) return util::fail(fmt::format("read {}: {}", shown(p), platform::file_read::reason(bytes.error())));
      out.push_back({relative.generic_string(), std::move(*bytes)});
    }
  }
  // Directory iteration has no fixed order; sorting makes equal content give an equal hash.
  std::sort(out.begin(), out.end(), segments_less);
  return out;
}

std::string source_hash(std::span<const SourceFile> files) {
  util::Sha256 digest;
  for (const auto& f : files) {
    digest.update(f.relative);
    // The separator keeps name and content apart: without it, "a" holding "bc" and "ab" holding
    // "c" would both feed "abc". The explicit length is needed because a view made from the bare
    // literal would be empty.
    digest.update(std::string_view("\0", 1));
    digest.update(f.bytes);
    digest.update(std::string_view("\0", 1));
  }
  return digest.hex();
}

util::Status write_bytes(const fs::path& file, std::string_view bytes) {
  auto written = settings::write_bytes_atomic_reporting(file, bytes);
  if (!written) {
    const auto& f = written.error();
    // A nonzero system error number gives the system's text; zero means the writer's own message
    // is the only explanation.
    return util::fail(fmt::format("write {}: {}", shown(file), f.error ? system_text(f.error) : f.message));
  }
  return {};
}

// What stands at the copy's place, the entry itself rather than what a link names.
enum class Place { Missing, Folder, Other };
Place place_of(const fs::path& path) {
  struct ::stat st;
  // Any lstat failure counts as Missing, not just an absent entry. install_into then tries to
  // create the folder, and an error there reaches the report.
  if (::lstat(path.c_str(), &st) != 0) return Place::Missing;
  return S_ISDIR(st.st_mode) ? Place::Folder : Place::Other;
}

// The old marker's files the new content no longer has. Only names that stay
// inside the copy, through no link, are removed; folders stay.
void remove_stale(const fs::path& copy, const std::vector<std::string>& old_files, std::span<const SourceFile> files) {
  for (const auto& name : old_files) {
    if (std::any_of(files.begin(), files.end(), [&](const SourceFile& f) { return f.relative == name; })) continue;
    auto path = fsutil::resolve_in_root(copy, name);
    // A name that resolves to the copy folder itself is passed over; the list comes from a file on
    // disk and may hold anything.
    if (!path || fsutil::lexical_absolute(*path) == fsutil::lexical_absolute(copy)) continue;
    struct ::stat st;
    // Already gone, or now a folder: nothing to unlink. The result of the unlink is not looked at,
    // so a file that stays does not turn a finished install into a failure.
    if (::lstat(path->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    ::unlink(path->c_str());
  }
}

SkillTargetReport install_into(const fs::path& source, const fs::path& root) {
  const fs::path copy = root / std::string(kCreatorSkill);
  SkillTargetReport report{shown(root), shown(copy), TargetAction::Failed, std::nullopt};
  auto failed = [&](std::string message) {
    report.action = TargetAction::Failed;
    report.error = std::move(message);
    return report;
  };
  // Reading and hashing come before anything is created, so a bad source leaves the destination
  // untouched.
  auto files = collect_files(source);
  if (!files) return failed(files.error());
  // An empty list would write a marker with no files and, on an update, remove the files the old
  // marker lists.
  if (files->empty()) return failed("bundled skill " + shown(source) + " is empty");
  const std::string hash = source_hash(*files);

  std::optional<ManagedMeta> old;
  switch (place_of(copy)) {
    // A plain file or a link, even one to a folder, is left as it is. Conflict carries no error
    // text.
    case Place::Other:
      report.action = TargetAction::Conflict;
      return report;
    case Place::Missing: {
      std::error_code ec;
      // Also creates `root` when it is missing, as codex_skill_dirs checks only the folder it
      // belongs to.
      fs::create_directories(copy, ec);
      if (ec) return failed(fmt::format("create {}: {}", shown(copy), ec.message()));
      break;
    }
    case Place::Folder: {
      auto text = platform::file_read::read_utf8_text(marker_path(copy), platform::file_read::kMaxRecordBytes);
      auto meta = text ? parse_managed_meta(*text) : util::Result<ManagedMeta>(util::fail(text.error()));
      // A marker that is missing, unreadable, malformed or made out to another manager or skill
      // ends the same way: the folder is not ours to change.
      if (!meta || meta->managed_by != kManagedBy || meta->skill != kCreatorSkill) {
        report.action = TargetAction::Conflict;
        return report;
      }
      // Only the recorded hash is compared. The copy's own files are not read, so a local edit
      // stays until the shipped content changes.
      if (meta->source_hash == hash) {
        report.action = TargetAction::Current;
        return report;
      }
      // Kept in memory because write_skill_files replaces the marker, and with it the old file
      // list.
      old = std::move(*meta);
      break;
    }
  }
  // Removal follows a complete write. If an update fails on a content file, nothing is deleted and
  // the old marker with its old hash remains, so the next run tries again.
  if (auto written = write_skill_files(copy, *files, hash); !written) return failed(written.error());
  if (old) remove_stale(copy, old->files, *files);
  report.action = TargetAction::Written;
  return report;
}

// The Codex row's skill folders whose root folder exists, each once.
std::vector<fs::path> codex_skill_dirs() {
  std::vector<fs::path> out;
  auto codex = target_sync::find_target("codex");
  if (!codex) return out;
  const auto roots = target_sync::target_roots(*codex);
  const auto dirs = target_sync::target_skill_dirs(*codex);
  // The two lists are read in parallel: entry i of `dirs` belongs to entry i of `roots`, and the
  // shorter one ends the loop.
  for (std::size_t i = 0; i < roots.size() && i < dirs.size(); ++i)
    if (fsutil::is_dir(roots[i]) && std::find(out.begin(), out.end(), dirs[i]) == out.end()) out.push_back(dirs[i]);
  return out;
}

}  // namespace

// collect_files skips this file name through its own literal, so the two have to change together.
fs::path marker_path(const fs::path& folder) { return folder / ".pallix-managed.json"; }

std::vector<fs::path> candidate_sources(const std::optional<fs::path>& resource_dir) {
  const fs::path skill = fs::path("skills") / std::string(kCreatorSkill);
  std::vector<fs::path> out;
  if (resource_dir) {
    // With "/r" as the resource folder, the first two places are "/r/skills/pallix-plugin-creator"
    // and "/r/resources/skills/pallix-plugin-creator".
    out.push_back(*resource_dir / skill);
    out.push_back(*resource_dir / "resources" / skill);
  }
  if (auto exe = paths::executable_dir()) out.push_back(*exe / skill);
  out.push_back(fs::path(ORVANE_SOURCE_DIR) / "resources" / skill);
  return out;
}

util::Status write_skill_files(const fs::path& copy, std::span<const SourceFile> files, std::string_view source_hash) {
  ManagedMeta meta{std::string(kManagedBy), std::string(kCreatorSkill), std::string(source_hash), {}};
  for (const auto& f : files) {
    // A folder inside the copy that became a link would carry the write out of it.
    auto target = fsutil::resolve_in_root(copy, f.relative);
    if (!target) return util::fail(fmt::format("write {}: a folder on its way is not a plain folder", shown(copy / f.relative)));
    const fs::path parent = target->parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return util::fail(fmt::format("create {}: {}", shown(parent), ec.message()));
    TRY(write_bytes(*target, f.bytes));
    // Added once the file is written, building the list that a later update hands to remove_stale.
    meta.files.push_back(f.relative);
  }
  return write_bytes(marker_path(copy), managed_meta_text(meta));
}

SkillInstallReport install_bundled_skill(std::span<const fs::path> candidates) {
  SkillInstallReport report;
  const fs::path* source = nullptr;
  for (const auto& c : candidates) {
    struct ::stat st;
    if (::stat((c / "SKILL.md").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      source = &c;
      break;
    }
  }
  // No usable candidate: the report goes back with no source and no targets, and the Codex folders
  // are not looked up.
  if (!source) return report;
  report.source = shown(*source);
  // A failure stays in its own row and does not stop the remaining folders.
  for (const auto& root : codex_skill_dirs()) report.targets.push_back(install_into(*source, root));
  return report;
}

SkillInstallReport creator_skill_install() {
  const auto candidates = candidate_sources(paths::resource_dir());
  return install_bundled_skill(candidates);
}

}  // namespace skills_hub::bundled_skills

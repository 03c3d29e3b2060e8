/*
 * Makes paths absolute by asking the filesystem, in two ways. resolve_path canonicalises the whole
 * path and, if that fails, canonicalises the parent that split_last cuts off and appends the last
 * name, so at most one name may be missing. resolve_nearest walks from the root through a queue of
 * names and accepts any number of missing ones.
 */
#include "files/resolve_path.hpp"

#include <sys/stat.h>

#include <deque>
#include <string>
#include <system_error>
#include <vector>

#include "util/strict_json.hpp"

namespace files {
namespace fs = std::filesystem;

namespace {

// Lexical parent and last name with trailing separators and "." names read as
// absent, so "dir/new/" names "new" in "dir" rather than an empty name.
struct Split {
  std::string parent;
  std::string name;
};

Split split_last(const std::string& text) {
  std::string t = text;
  for (;;) {
    // The size test keeps a lone "/" whole, so the root is not trimmed to nothing.
    if (t.size() > 1 && t.back() == '/') {
      t.pop_back();
    } else if (t == ".") {
      t.clear();
    } else if (t.size() >= 2 && t.ends_with("/.")) {
      // Only the dot goes here and the next pass drops the slash: "dir/./" shrinks to "dir/.",
      // "dir/" and then "dir".
      t.resize(t.size() - 1);
    } else {
      break;
    }
  }
  if (t.empty() || t == "/") return {};
  const auto slash = t.rfind('/');
  if (slash == std::string::npos) return {"", t};
  std::string parent = slash == 0 ? std::string("/") : t.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return {parent, t.substr(slash + 1)};
}

}  // namespace

util::Result<fs::path> resolve_path(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (!ec) return canonical;
  const std::string text = path.string();
  const auto unresolved = [&] { return util::fail("cannot resolve " + util::strict_json::lossy_utf8(text)); };
  const auto [parent, name] = split_last(text);
  if (parent.empty()) return unresolved();
  auto canonical_parent = fs::canonical(parent, ec);
  if (ec) {
    return util::fail("cannot resolve " + util::strict_json::lossy_utf8(parent) + ": " + ec.message());
  }
  // Appending ".." would give a path that is no longer canonical.
  if (name.empty() || name == "..") return unresolved();
  return canonical_parent / name;
}

util::Result<fs::path> resolve_nearest(const fs::path& path) {
  // The kernel's own bound on links met in one walk.
  constexpr int kMaxLinks = 40;
  std::error_code ec;
  fs::path start = path;
  if (start.is_relative()) {
    start = fs::current_path(ec) / path;
    if (ec) return util::fail("cannot resolve " + util::strict_json::lossy_utf8(path.string()));
  }
  std::deque<std::string> pending;
  auto queue_front = [&pending](const fs::path& p) {
    std::vector<std::string> names;
    for (const auto& part : p.relative_path()) names.push_back(part.string());
    pending.insert(pending.begin(), names.begin(), names.end());
  };
  queue_front(start);
  fs::path reached = "/";           // exists, and holds no link
  std::vector<std::string> missing;  // the names below it that do not exist
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    // Below a missing name there is nothing to look up. Once ".." has emptied the list, lookups
    // resume: with "x" missing, "/a/x/../b" looks up "b" in "/a".
    if (!missing.empty()) {
      if (name == "..")
        missing.pop_back();
      else
        missing.push_back(std::move(name));
      continue;
    }
    if (name == "..") {
      // The parent of "/" is "/", so surplus ".." names stay at the root.
      reached = reached.parent_path();
      continue;
    }
    auto candidate = reached / name;
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      missing.push_back(std::move(name));
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      reached = std::move(candidate);
      continue;
    }
    // Without this count, two links naming each other would refill the queue forever.
    if (++links > kMaxLinks) return util::fail("cannot resolve " + util::strict_json::lossy_utf8(path.string()));
    auto target = fs::read_symlink(candidate, ec);
    if (ec) return util::fail("cannot resolve " + util::strict_json::lossy_utf8(path.string()));
    // A relative target goes on from the folder holding the link, which is still in reached.
    if (target.is_absolute()) reached = "/";
    queue_front(target);
  }
  for (auto& name : missing) reached /= name;
  return reached;
}

}  // namespace files

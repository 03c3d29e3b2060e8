#include "files/resolve_path.hpp"

#include <string>
#include <system_error>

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
    if (t.size() > 1 && t.back() == '/') {
      t.pop_back();
    } else if (t == ".") {
      t.clear();
    } else if (t.size() >= 2 && t.ends_with("/.")) {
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
  if (name.empty() || name == "..") return unresolved();
  return canonical_parent / name;
}

}  // namespace files

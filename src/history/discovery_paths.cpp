// Path rules of discovery: paths as text, compared component by component.
#include <cstring>

#include "history/discovery.hpp"
#include "util/utf8.hpp"

namespace history::discovery {
namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_drive(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// The end of the name that starts at `i` (the next separator or the end).
std::size_t name_end(std::string_view s, std::size_t i) {
  while (i < s.size() && !is_sep(s[i])) ++i;
  return i;
}

struct Components {
  std::string_view prefix;
  bool root = false;
  std::vector<std::string_view> names;
};

// The length of a Windows prefix at the start of the text, 0 when there is
// none. UNC and device forms must start with two backslashes: on this system
// "//home/x" is an ordinary absolute path.
std::size_t prefix_length(std::string_view s) {
  if (s.rfind("\\\\?\\", 0) == 0) {
    std::string_view rest = s.substr(4);
    if (rest.rfind("UNC\\", 0) == 0) {
      std::size_t server = name_end(s, 8);
      if (server >= s.size()) return server;
      return name_end(s, server + 1);
    }
    if (is_drive(rest)) return 6;
    return name_end(s, 4);
  }
  if (s.rfind("\\\\.\\", 0) == 0) return name_end(s, 4);
  if (s.rfind("\\\\", 0) == 0 && s.size() > 2 && !is_sep(s[2])) {
    std::size_t server = name_end(s, 2);
    if (server >= s.size()) return server;
    return name_end(s, server + 1);
  }
  if (is_drive(s)) return 2;
  return 0;
}

Components split(std::string_view s) {
  Components c;
  std::size_t i = prefix_length(s);
  c.prefix = s.substr(0, i);
  // Shares and verbatim forms are rooted by themselves; a drive is rooted only
  // by a separator after it ("C:x" is relative to that drive's folder).
  bool drive = i == 2 && is_drive(s);
  c.root = (i > 0 && !drive) || (i < s.size() && is_sep(s[i]));
  while (i < s.size()) {
    while (i < s.size() && is_sep(s[i])) ++i;
    std::size_t end = name_end(s, i);
    if (end > i) {
      std::string_view name = s.substr(i, end - i);
      if (name != ".") c.names.push_back(name);
    }
    i = end;
  }
  return c;
}

}  // namespace

bool path_within(std::string_view path, std::string_view root) {
  Components p = split(path), r = split(root);
  if (p.prefix != r.prefix || p.root != r.root || r.names.size() > p.names.size()) return false;
  for (std::size_t i = 0; i < r.names.size(); ++i)
    if (p.names[i] != r.names[i]) return false;
  return true;
}

bool opt_path_within(std::string_view path, std::string_view root) { return !path.empty() && path_within(path, root); }

std::string strip_verbatim_prefix(std::string_view text) {
  if (text.rfind("\\\\?\\", 0) == 0) return std::string(text.substr(4));
  return std::string(text);
}

std::string path_key(std::string_view path) {
  Components c = split(path);
  std::string key(c.prefix);
  key.push_back('\0');
  key.push_back(c.root ? '/' : '.');
  for (auto name : c.names) {
    key.push_back('\0');
    key.append(name);
  }
  return key;
}

bool key_within(std::string_view path, std::string_view root) {
  // Names are joined with NUL, which no name holds: the root's key must be the
  // path's, or a prefix of it that ends where a name of the path ends.
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '\0');
}

}  // namespace history::discovery

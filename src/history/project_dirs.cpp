#include "history/project_dirs.hpp"

#include <string_view>

namespace history::discovery {

namespace {

// Length of a Unicode White_Space code point at the front (0 when none).
size_t space_at(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  auto starts = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  for (std::string_view seq : {"\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                               "\xE3\x80\x80"})
    if (starts(seq)) return 3;
  if (starts("\xE2\x80") && i + 2 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 2]);
    if (d >= 0x80 && d <= 0x8A) return 3;
  }
  return 0;
}

std::string trim_unicode(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = space_at(s, start);
    if (!n) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // find the start of the last code point
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    if (space_at(s, k) != end - k) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

}  // namespace

void push_qoder_project_dir(std::vector<std::filesystem::path>& candidates, std::set<std::string>& seen,
                            const std::filesystem::path& base, const std::string& workspace_path) {
  std::string text = trim_unicode(workspace_path);
  for (auto& c : text)
    if (c == '\\') c = '/';
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty()) return;
  std::string name = text;
  for (auto& c : name)
    if (c == '/' || c == ':') c = '-';
  if (!seen.insert(name).second) return;
  candidates.push_back(base / name);
}

void push_claude_project_dir(std::vector<std::filesystem::path>& candidates, std::set<std::string>& seen,
                             const std::filesystem::path& base, const std::string& workspace_path) {
  if (workspace_path.empty()) return;
  if (!seen.insert(workspace_path).second) return;
  std::string name;
  for (size_t i = 0; i < workspace_path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(workspace_path[i]);
    if (std::isalnum(c) && c < 0x80) {
      name.push_back(char(c));
    } else if (c < 0x80 || (c & 0xC0) == 0xC0) {
      name.push_back('-');  // one "-" per character, whatever its byte count
    }
  }
  candidates.push_back(base / name);
}

}  // namespace history::discovery

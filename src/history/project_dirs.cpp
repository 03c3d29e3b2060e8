/*
 * Turns a workspace path into a per-workspace folder name and appends `base / name` to the
 * caller's candidates, skipping keys already in `seen`; whether the folder exists is not checked.
 */
#include "history/project_dirs.hpp"

#include "util/utf8.hpp"

#include <string_view>

namespace history::discovery {

void push_qoder_project_dir(std::vector<std::filesystem::path>& candidates, std::set<std::string>& seen,
                            const std::filesystem::path& base, const std::string& workspace_path) {
  std::string text = util::trim_unicode_space(workspace_path);
  // Backslashes go first so that the trim below also catches trailing ones: `C:\work\app\` becomes
  // `C:/work/app`, then `C--work-app`.
  for (auto& c : text)
    if (c == '\\') c = '/';
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty()) return;
  std::string name = text;
  for (auto& c : name)
    if (c == '/' || c == ':') c = '-';
  // Keyed by the finished name, so spellings differing only in slashes give one candidate.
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
    // UTF-8 continuation bytes match neither branch and vanish: `/tmp/é1` gives `-tmp--1`.
    if (std::isalnum(c) && c < 0x80) {
      name.push_back(char(c));
    } else if (c < 0x80 || (c & 0xC0) == 0xC0) {
      name.push_back('-');  // one "-" per character, whatever its byte count
    }
  }
  candidates.push_back(base / name);
}

}  // namespace history::discovery

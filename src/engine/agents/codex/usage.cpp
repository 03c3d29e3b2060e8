/*
 * Follows the token usage that Codex appends to a session's rollout file. The file is searched by
 * session id and opened at its current end, so usage written earlier is not reported. Each read
 * then starts at the stored offset and returns the usage values of the complete lines found since.
 * The state object carries the descriptor, the offset and the last context window from one read to
 * the next.
 */
#include "engine/agents/codex/usage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "core/paths.hpp"
#include "util/utf8.hpp"

namespace engine::codex_usage {

namespace fs = std::filesystem;

// The type cannot be copied, so one object owns the descriptor and closes it once; -1 means there
// is none.
RolloutFile::~RolloutFile() {
  if (fd >= 0) ::close(fd);
}

namespace {

// Depth first with a stack of folders; entries in the order the system lists
// them; folder links are not followed.
std::optional<fs::path> search(const fs::path& root, const std::string& suffix) {
  // A matching file in a folder wins over those in its subfolders, which are only pushed here and
  // opened later, the last listed first.
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    auto dir_path = std::move(stack.back());
    stack.pop_back();
    DIR* dir = ::opendir(dir_path.c_str());
    // A folder that cannot be opened is skipped; a missing root therefore gives no result instead
    // of an error.
    if (!dir) continue;
    std::optional<fs::path> found;
    while (auto* entry = ::readdir(dir)) {
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      auto path = dir_path / entry->d_name;
      // lstat describes a link itself, so a link to a folder is not entered and cannot lead the
      // search in circles.
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(std::move(path));
        continue;
      }
      if (!util::valid_utf8(name)) continue;
      // What stands between prefix and suffix is ignored: for the id "abc", "rollout-1-abc.jsonl"
      // matches.
      if (name.starts_with("rollout-") && name.ends_with(suffix)) {
        found = std::move(path);
        break;
      }
    }
    ::closedir(dir);
    if (found) return found;
  }
  return std::nullopt;
}

}  // namespace

RolloutState find_rollout_file_in(const fs::path& codex_home, const std::string& session_id) {
  const std::string suffix = session_id + ".jsonl";
  for (auto sub : {"sessions", "archived_sessions"}) {
    auto path = search(codex_home / sub, suffix);
    if (!path) continue;
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    // The archive is tried when the first folder has no match, not when a match cannot be opened.
    if (fd < 0) return nullptr;
    auto end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) {
      ::close(fd);
      return nullptr;
    }
    auto state = std::make_unique<RolloutFile>();
    // From here the state's destructor closes the descriptor.
    state->fd = fd;
    state->offset = static_cast<std::uint64_t>(end);
    return state;
  }
  return nullptr;
}

RolloutState find_rollout_file(const std::string& session_id) {
  return find_rollout_file_in(paths::codex_home_dir(), session_id);
}

// A known window replaces one already in the usage; a value that is no object is returned
// unchanged.
nlohmann::ordered_json with_context_window(const RolloutFile& state, nlohmann::ordered_json usage) {
  if (usage.is_object() && state.context_window) usage["model_context_window"] = *state.context_window;
  return usage;
}

std::vector<nlohmann::ordered_json> read_rollout_usage(RolloutFile& state) {
  std::vector<nlohmann::ordered_json> out;
  if (state.fd < 0) return out;
  if (::lseek(state.fd, static_cast<off_t>(state.offset), SEEK_SET) < 0) return out;
  std::string text;
  char buf[65536];
  for (;;) {
    auto n = ::read(state.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return out;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // The offset has not moved yet, so after an early return the next call reads the same bytes
  // again. That covers a character whose bytes are only partly written.
  if (!util::valid_utf8(text)) return out;
  auto last_nl = text.rfind('\n');
  if (last_nl == std::string::npos) return out;
  // Moves past the last newline only. With offset 100 and the text `{}\n{"a`, the newline is at 2,
  // the offset becomes 103 and the unfinished line is read again next time.
  state.offset += last_nl + 1;
  std::string_view rest(text.data(), last_nl);
  while (true) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto before = state.context_window;
    // Parsing without exceptions gives a discarded value for a broken line, which is no object and
    // is skipped.
    auto value = nlohmann::ordered_json::parse(line, nullptr, false);
    if (value.is_object()) {
      auto type = value.find("type");
      if (type != value.end() && type->is_string()) {
        auto payload = value.find("payload");
        bool has_payload = payload != value.end() && payload->is_object();
        if (*type == "token_usage_record") {
          if (has_payload)
            if (auto usage = payload->find("usage"); usage != payload->end())
              out.push_back(with_context_window(state, *usage));
        } else if (*type == "event_msg" && has_payload) {
          auto inner = payload->find("type");
          if (inner != payload->end() && *inner == "token_count") {
            auto info = payload->find("info");
            if (info != payload->end() && info->is_object()) {
              auto window = info->find("model_context_window");
              if (window != info->end()) {
                if (window->is_number_unsigned()) {
                  // Non-negative integers are parsed as unsigned; one too large for the signed
                  // field is ignored and the earlier window stays.
                  if (window->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    state.context_window = static_cast<std::int64_t>(window->get<std::uint64_t>());
                } else if (window->is_number_integer()) {
                  state.context_window = window->get<std::int64_t>();
                }
              }
            }
          }
        }
      }
    }
    // The window can arrive in a line after the usage it belongs to. A changed window is therefore
    // written back into the newest usage of this read; older ones keep theirs.
    if (state.context_window && state.context_window != before && !out.empty() && out.back().is_object())
      out.back()["model_context_window"] = *state.context_window;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace engine::codex_usage

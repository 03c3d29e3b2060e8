// Discovery of the agents' transcript files, and the merge of every finder's
// sessions into one list.
#include "history/discovery.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "engine/run/launch.hpp"
#include "history/discovery_sources.hpp"
#include "platform/file_read.hpp"
#include "history/project_dirs.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace history::discovery {

using namespace detail;

namespace detail {

void list_dir(const fs::path& dir, const std::function<void(const fs::directory_entry&)>& f, std::size_t limit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (std::size_t n = 0; !ec && it != end && n < limit; ++n) {
    f(*it);
    it.increment(ec);
  }
}

bool is_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec);
}

bool is_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<NameParts> name_parts(std::string_view name) {
  if (!util::valid_utf8(name)) return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return NameParts{std::string(name), std::nullopt};
  return NameParts{std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
  auto text = platform::file_read::read_capped(path, kMaxAgentIndexBytes);
  if (!text || !util::valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

void report_source_failure(const std::string& error) { diag::warn(diag::Component::discovery, "{}", error); }

bool FileCheck::exists(const fs::path& path) {
  auto [it, fresh] = known_.try_emplace(path.native(), false);
  if (fresh) it->second = is_file(path);
  return it->second;
}

}  // namespace detail

namespace {

std::string entry_name(const fs::directory_entry& entry) { return entry.path().filename().native(); }

// The folder of a workspace resolved with links, as text without "\\?\".
std::optional<std::string> resolved_folder(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* resolved = ::realpath(text.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  struct stat st {};
  if (::stat(out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return strip_verbatim_prefix(util::lossy_utf8(out));
}

// The workspace text, without its trailing separators, and the resolved forms of both.
std::vector<std::string> candidate_names(const std::string& workspace) {
  std::string trimmed = workspace;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  std::vector<std::string> names{workspace, trimmed};
  if (auto r = resolved_folder(workspace)) names.push_back(*r);
  if (auto r = resolved_folder(trimmed)) names.push_back(*r);
  return names;
}

// Session files of candidate project folders: "<id>.jsonl", each id once.
void project_folder_sessions(const std::vector<fs::path>& folders, const std::string& workspace,
                             const std::string& engine, bool skip_history, std::set<std::string>& ids,
                             std::vector<FoundSession>& out) {
  for (auto& folder : folders) {
    list_dir(folder, [&](const fs::directory_entry& entry) {
      auto parts = name_parts(entry_name(entry));
      if (!parts || parts->extension != "jsonl") return;
      if (skip_history && parts->stem == "history") return;
      std::string id(parts->stem);
      if (!ids.insert(id).second) return;
      out.push_back({id, workspace, entry.path(), engine});
    });
  }
}

void claude_sessions(const std::string& workspace, std::vector<FoundSession>& out) {
  fs::path projects = engine::cli_home_dir("CLAUDE_CONFIG_DIR", ".claude") / "projects";
  std::vector<fs::path> folders;
  std::set<std::string> taken, ids;
  for (auto& name : candidate_names(workspace)) push_claude_project_dir(folders, taken, projects, name);
  project_folder_sessions(folders, workspace, "claude", true, ids, out);
}

// ---- Kimi: the session indexes of every Kimi home

struct KimiEntry {
  std::string work_dir_key, session_id;
  fs::path transcript;
};

// A member's text, or empty when it is not a string.
std::string text_member(const nlohmann::json& line, const char* key, const char* fallback) {
  auto it = line.find(key);
  if (it == line.end()) it = line.find(fallback);
  if (it == line.end() || !it->is_string()) return {};
  return util::trim_unicode_space(it->get_ref<const std::string&>());
}

std::vector<KimiEntry> read_kimi_indexes() {
  std::vector<KimiEntry> entries;
  for (auto& home : engine_session_roots("kimi")) {
    auto text = read_utf8_file(home / "session_index.jsonl");
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto json = nlohmann::json::parse(line, nullptr, false);
      if (json.is_discarded() || !json.is_object()) continue;
      auto wd = json.find("workDir");
      if (wd == json.end()) wd = json.find("work_dir");
      if (wd == json.end() || !wd->is_string() || wd->get_ref<const std::string&>().empty()) continue;
      std::string id = text_member(json, "sessionId", "session_id");
      std::string dir = text_member(json, "sessionDir", "session_dir");
      if (id.empty() || dir.empty()) continue;
      fs::path transcript = fs::path(dir) / "agents" / "main" / "wire.jsonl";
      if (!is_file(transcript)) continue;
      entries.push_back({path_key(wd->get_ref<const std::string&>()), std::move(id), std::move(transcript)});
    }
  }
  return entries;
}

void kimi_sessions(const std::vector<KimiEntry>& entries, const std::string& workspace,
                   std::vector<FoundSession>& out) {
  std::unordered_set<std::string> transcripts;
  std::string key = path_key(workspace);
  for (auto& e : entries) {
    if (!key_within(e.work_dir_key, key)) continue;
    if (!transcripts.insert(e.transcript.native()).second) continue;
    out.push_back({e.session_id, workspace, e.transcript, "kimi"});
  }
}

// ---- Grok: working folders named by their percent-encoded path

struct GrokFolder {
  std::string working_folder_key;
  std::vector<std::pair<std::string, fs::path>> sessions;  // (id, chat_history.jsonl)
};

std::vector<GrokFolder> read_grok_folders() {
  std::vector<GrokFolder> folders;
  for (auto& root : engine_session_roots("grok")) {
    list_dir(root, [&](const fs::directory_entry& entry) {
      if (!is_folder(entry)) return;
      GrokFolder folder{
          path_key(util::lossy_utf8(util::url::percent_decode_signed(util::path_text(entry.path().filename())))), {}};
      list_dir(entry.path(), [&](const fs::directory_entry& session) {
        if (!is_folder(session)) return;
        fs::path history = session.path() / "chat_history.jsonl";
        std::string id = util::path_text(session.path().filename());
        if (id.empty() || !is_file(history)) return;
        folder.sessions.emplace_back(std::move(id), std::move(history));
      });
      folders.push_back(std::move(folder));
    });
  }
  return folders;
}

void grok_sessions(const std::vector<GrokFolder>& folders, const std::string& workspace,
                   std::vector<FoundSession>& out) {
  std::string key = path_key(workspace);
  for (auto& folder : folders) {
    if (!key_within(folder.working_folder_key, key)) continue;
    for (auto& [id, path] : folder.sessions) out.push_back({id, workspace, path, "grok"});
  }
}

// ---- the global engines' files

std::vector<fs::path> codex_files() {
  std::vector<fs::path> homes{paths::codex_home_dir()};
  for (auto& home : provider_homes("codex-provider-homes")) homes.push_back(home);
  std::vector<fs::path> files;
  for (auto& home : homes) {
    for (const char* top : {"sessions", "archived_sessions"}) {
      std::vector<fs::path> stack{home / top};
      while (!stack.empty()) {
        fs::path dir = std::move(stack.back());
        stack.pop_back();
        list_dir(dir, [&](const fs::directory_entry& entry) {
          // A link to a folder is not followed: a link back up would make
          // this walk, which has no depth limit, endless.
          std::error_code ec;
          if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
            stack.push_back(entry.path());
            return;
          }
          std::string name = util::path_text(entry.path().filename());
          if (name.starts_with("rollout-") && name.ends_with(".jsonl")) files.push_back(entry.path());
        });
      }
    }
  }
  return files;
}

std::vector<fs::path> dsh_files() {
  std::vector<fs::path> files;
  for (auto& root : engine_session_roots("dsh")) {
    list_dir(root, [&](const fs::directory_entry& group) {
      list_dir(group.path(), [&](const fs::directory_entry& session) {
        std::optional<fs::path> chosen;
        std::uint32_t best = 0;
        list_dir(session.path(), [&](const fs::directory_entry& entry) {
          std::string name = entry_name(entry);
          if (!util::valid_utf8(name)) return;
          auto version = dsh_session_file_version(name);
          if (!version || !is_file(entry.path())) return;
          if (!chosen || *version > best) {
            chosen = entry.path();
            best = *version;
          }
        });
        if (chosen) files.push_back(std::move(*chosen));
      });
    });
  }
  return files;
}

}  // namespace

std::vector<fs::path> provider_homes(std::string_view name) {
  std::vector<fs::path> homes;
  list_dir(paths::pallix_dot_dir() / name, [&](const fs::directory_entry& entry) {
    if (is_folder(entry)) homes.push_back(entry.path());
  });
  return homes;
}

std::vector<fs::path> engine_session_roots(std::string_view engine) {
  std::vector<fs::path> roots;
  if (engine == "kimi") {
    roots.push_back(engine::cli_home_dir(std::nullopt, ".kimi-code"));
    roots.push_back(engine::cli_home_dir("KIMI_HOME", ".kimi"));
    for (auto& home : provider_homes("kimi-provider-homes")) roots.push_back(home);
  } else if (engine == "grok") {
    roots.push_back(engine::cli_home_dir(std::nullopt, ".grok") / "sessions");
    for (auto& home : provider_homes("grok-provider-homes")) roots.push_back(home / "sessions");
  } else if (engine == "dsh") {
    roots.push_back(engine::cli_home_dir("DSH_HOME", ".dsh") / "sessions");
  } else if (engine == "minimax") {
    roots.push_back(engine::cli_home_dir("MINIMAX_DATA_DIR", ".minimax") / "v2" / "sessions");
  }
  return roots;
}

std::optional<std::uint32_t> dsh_session_file_version(std::string_view name) {
  static constexpr std::string_view suffix = ".jsonl.zstd", versioned = "session.v";
  if (!name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  if (name == "session") return 0;
  if (!name.starts_with(versioned)) return std::nullopt;
  std::string_view digits = name.substr(versioned.size());
  if (digits.empty() || digits[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::vector<FoundSession> qoder_sessions(const std::string& workspace, bool cn) {
  fs::path projects = engine::cli_home_dir(std::nullopt, cn ? ".qoder-cn" : ".qoder") / "projects";
  std::vector<fs::path> folders;
  std::set<std::string> taken, ids;
  for (auto& name : candidate_names(workspace)) push_qoder_project_dir(folders, taken, projects, name);
  std::vector<FoundSession> out;
  project_folder_sessions(folders, workspace, cn ? "qoder-cn" : "qoder", false, ids, out);
  return out;
}

std::vector<fs::path> pi_family_session_files(std::string_view home_name) {
  std::vector<fs::path> files;
  list_dir(engine::cli_home_dir(std::nullopt, home_name) / "agent" / "sessions", [&](const fs::directory_entry& folder) {
    list_dir(folder.path(), [&](const fs::directory_entry& entry) {
      auto parts = name_parts(entry_name(entry));
      if (parts && parts->extension == "jsonl") files.push_back(entry.path());
    });
  });
  return files;
}

std::vector<DiscoveredSession> discover_sessions(const std::vector<std::string>& workspaces) {
  std::vector<DiscoveredSession> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string engine, const fs::path& path, std::optional<std::string> id,
                 std::optional<std::string> workspace) {
    if (!seen.insert(path_key(util::path_text(path))).second) return;
    out.push_back({std::move(engine), path, std::move(id), std::move(workspace)});
  };

  if (!workspaces.empty()) {
    // What every workspace filters is read once here; only the Claude and
    // Qoder folders and a workspace's own .opencode depend on the workspace.
    auto kimi = read_kimi_indexes();
    auto grok = read_grok_folders();
    AgySource agy;
    if (auto read = read_agy_source(agy); !read) report_source_failure(read.error());
    MinimaxSource minimax;
    if (auto read = read_minimax_source(minimax); !read) report_source_failure(read.error());
    std::vector<OpencodeRoot> opencode;
    for (auto& root : opencode_shared_roots())
      if (auto read = read_opencode_root(root, opencode.emplace_back()); !read) report_source_failure(read.error());

    for (auto& workspace : workspaces) {
      std::vector<FoundSession> found;
      claude_sessions(workspace, found);
      kimi_sessions(kimi, workspace, found);
      grok_sessions(grok, workspace, found);
      agy_sessions(agy, workspace, found);
      minimax_sessions(minimax, workspace, found);
      for (bool cn : {false, true}) {
        auto q = qoder_sessions(workspace, cn);
        found.insert(found.end(), std::make_move_iterator(q.begin()), std::make_move_iterator(q.end()));
      }
      opencode_sessions(opencode, workspace, found);
      for (auto& f : found) add(std::move(f.engine), f.file_path, std::move(f.session_id), std::move(f.workspace));
    }
  }

  for (auto& path : codex_files()) add("codex", path, std::nullopt, std::nullopt);
  for (auto& path : pi_family_session_files(".pi")) add("pi", path, std::nullopt, std::nullopt);
  for (auto& path : pi_family_session_files(".omp")) add("omp", path, std::nullopt, std::nullopt);
  for (auto& path : dsh_files()) add("dsh", path, std::nullopt, std::nullopt);
  return out;
}

}  // namespace history::discovery

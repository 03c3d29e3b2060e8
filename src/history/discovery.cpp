// Discovery of the agents' transcript files, and the merge of every finder's
// sessions into one list.
#include "history/discovery.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <unordered_set>

#include "core/paths.hpp"
#include "history/agent_rules.hpp"
#include "history/discovery_sources.hpp"
#include "platform/file_read.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace history::discovery {

using namespace detail;

namespace detail {

// The error_code forms keep the listing from throwing: a folder that fails to open leaves `ec`
// set, so `f` is not called at all. `f` sees an entry before the iterator moves on, so a failing
// increment loses the later entries but not those already handed over.
void list_dir(const fs::path& dir, const std::function<void(const fs::directory_entry&)>& f, std::size_t limit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (std::size_t n = 0; !ec && it != end && n < limit; ++n) {
    f(*it);
    it.increment(ec);
  }
}

bool is_folder(const fs::directory_entry& entry) {
  // With an error code, an entry whose status cannot be read, such as a dangling link, counts as
  // no folder instead of throwing out of the listing.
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
  // The last dot splits the name: "a.b.jsonl" gives "a.b" and "jsonl", and "a." gives "a" with an
  // extension that is present but empty. A dot in first place splits nothing, so ".jsonl" is all
  // stem and is not taken for a session file.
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
  // One lookup both finds and reserves the slot; the placeholder false is replaced only when the
  // path is new. An answer lasts as long as this object, so a file created or removed after the
  // first question is not noticed.
  auto [it, fresh] = known_.try_emplace(path.native(), false);
  if (fresh) it->second = is_file(path);
  return it->second;
}

std::string entry_name(const fs::directory_entry& entry) { return entry.path().filename().native(); }

namespace {

// The folder of a workspace resolved with links, as text without "\\?\".
std::optional<std::string> resolved_folder(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // Called with a null buffer, realpath allocates the result, which is ours to free; it is copied
  // first so that no later return can leak it.
  char* resolved = ::realpath(text.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  struct stat st {};
  if (::stat(out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return strip_verbatim_prefix(util::lossy_utf8(out));
}

}  // namespace

std::vector<std::string> candidate_names(const std::string& workspace) {
  std::string trimmed = workspace;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  // Repeats are left in: "/work/app" has no trailing separator and gives the same text twice. For
  // "/" the trimmed form is empty, which resolved_folder turns away.
  std::vector<std::string> names{workspace, trimmed};
  if (auto r = resolved_folder(workspace)) names.push_back(*r);
  if (auto r = resolved_folder(trimmed)) names.push_back(*r);
  return names;
}

void project_folder_sessions(const std::vector<fs::path>& folders, const std::string& workspace,
                             const std::string& engine, bool skip_history, std::set<std::string>& ids,
                             std::vector<FoundSession>& out) {
  for (auto& folder : folders) {
    list_dir(folder, [&](const fs::directory_entry& entry) {
      auto parts = name_parts(entry_name(entry));
      if (!parts || parts->extension != "jsonl") return;
      if (skip_history && parts->stem == "history") return;
      std::string id(parts->stem);
      // `ids` belongs to the caller and outlives this call, so an id found in an earlier folder,
      // or earlier call with the same set, keeps its first file.
      if (!ids.insert(id).second) return;
      out.push_back({id, workspace, entry.path(), engine});
    });
  }
}

}  // namespace detail

std::vector<fs::path> provider_homes(std::string_view name) {
  std::vector<fs::path> homes;
  list_dir(paths::pallix_dot_dir() / name, [&](const fs::directory_entry& entry) {
    if (is_folder(entry)) homes.push_back(entry.path());
  });
  return homes;
}

std::vector<fs::path> engine_session_roots(std::string_view engine) {
  auto* rules = agent_rules(engine);
  if (!rules || !rules->session_roots) return {};
  return rules->session_roots();
}

std::vector<DiscoveredSession> discover_sessions(const std::vector<std::string>& workspaces) {
  std::vector<DiscoveredSession> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string engine, const fs::path& path, std::optional<std::string> id,
                 std::optional<std::string> workspace) {
    // The key is built from path components, so "/a//b" and "/a/./b" count as one file. Whoever
    // adds a path first wins, which is why the workspace finders run before the plain file lists:
    // their entries carry a session id and workspace that the later ones lack.
    if (!seen.insert(path_key(util::path_text(path))).second) return;
    out.push_back({std::move(engine), path, std::move(id), std::move(workspace)});
  };

  const auto agents = registered_agents();
  // Without workspaces no finder is even made, so the sources they read on creation stay
  // untouched; the file lists further down are still gathered.
  if (!workspaces.empty()) {
    // What every workspace filters is read once here, as each finder is made.
    std::vector<std::unique_ptr<WorkspaceFinder>> finders;
    for (auto& id : agents)
      if (auto* rules = agent_rules(id); rules && rules->workspace_finder) finders.push_back(rules->workspace_finder());
    for (auto& workspace : workspaces) {
      std::vector<FoundSession> found;
      for (auto& finder : finders) finder->sessions(workspace, found);
      for (auto& f : found) add(std::move(f.engine), f.file_path, std::move(f.session_id), std::move(f.workspace));
    }
  }

  // These files come without id or workspace, and one that a finder has already added is dropped
  // by `add`.
  for (auto& id : agents)
    if (auto* rules = agent_rules(id); rules && rules->session_files)
      for (auto& path : rules->session_files()) add(id, path, std::nullopt, std::nullopt);
  return out;
}

}  // namespace history::discovery

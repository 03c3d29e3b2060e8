// Transcript discovery: where every agent has left the sessions of the
// registered workspaces. It lists folders, reads a few index files and the
// agents' session databases, and never opens a transcript or writes anything.
//
// Paths are compared as text, split at both "/" and "\" with drive, UNC and
// "\\?\" prefixes read as text, so workspaces registered from a Windows machine
// (or written into an agent's index there) compare the way they did there.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace history::discovery {

// One session found. `session_id` and `workspace_path` are both present (an
// agent's finder of the workspace found it) or both absent (one of the files
// of an agent whose transcript heads are read later to learn them).
struct DiscoveredSession {
  std::string engine;
  // The transcript; or what the agent's rules read whole (a conversation's
  // database, or the locator "<db path>\x1f<session id>" of a session kept
  // in a database of many).
  std::filesystem::path file_path;
  std::optional<std::string> session_id;
  std::optional<std::string> workspace_path;
  bool operator==(const DiscoveredSession&) const = default;
};

// ---- path rules


// True when `path` equals `root` or lies below it, component by component:
// "/" and "\" both separate, repeated and trailing separators and "."
// components are ignored, ".." stays, a drive ("C:"), UNC share ("\\host\share")
// or verbatim form ("\\?\...") is a prefix compared exactly, as is everything
// else (letter case included).
bool path_within(std::string_view path, std::string_view root);
// False for an empty path, else path_within.
bool opt_path_within(std::string_view path, std::string_view root);
// The text without a leading "\\?\"; any other text unchanged.
std::string strip_verbatim_prefix(std::string_view text);
// A key equal for two paths exactly when they have the same components; and
// path_within on two such keys (a comparison of their bytes).
std::string path_key(std::string_view path);
bool key_within(std::string_view path_key, std::string_view root_key);

// ---- homes and layouts

// The folders inside ~/.pallix/<name>, in listing order.
std::vector<std::filesystem::path> provider_homes(std::string_view name);
// The folders the engine keeps its session folders in, by its rules; empty
// for an engine that keeps none.
std::vector<std::filesystem::path> engine_session_roots(std::string_view engine);

// A session a per-workspace finder found, before the merge.
struct FoundSession {
  std::string session_id;
  std::string workspace;
  std::filesystem::path file_path;
  std::string engine;
  bool operator==(const FoundSession&) const = default;
};

// Every session of the workspaces (in the order the scan read them): per
// workspace the sessions each agent's finder gives, then the transcripts of
// the agents that name their own, in the agents' order; a file met twice is
// kept the first time. Sources shared by all workspaces are read once per
// call. Never fails.
std::vector<DiscoveredSession> discover_sessions(const std::vector<std::string>& workspaces);

// ---- agents' databases (opened read-only, never created)

// True when the query prepares, runs and yields a row.
bool sqlite_has_row(SQLite::Database& db, const char* query);
// The row's first two columns when both are text (valid UTF-8).
std::optional<std::pair<std::string, std::string>> read_text_pair_row(SQLite::Statement& row);

}  // namespace history::discovery

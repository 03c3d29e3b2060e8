// Session pages: a parsed session is cut into pages, newest first, each with
// the compact subagent history of what lies before it. Parsed sessions are
// kept in a process-wide cache keyed by the transcript's stamp and the
// session's accepted-frame signature, so paging back parses the file once.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "history/message.hpp"
#include "util/result.hpp"

namespace db { class Db; }

namespace history::reader {

struct SubagentEntry {
  std::size_t anchor = 0;  // index of the message whose turn emitted the entry
  Message message;         // compact
};

// Immutable once built; the cache and every page request share it.
struct LoadedSession {
  std::vector<Message> messages;
  std::vector<SubagentEntry> subagent_entries;
};

struct SessionPage {
  std::vector<Message> messages;
  std::optional<std::int64_t> next_before;
  std::vector<Message> subagent_history;
};
// {messages, nextBefore, subagentHistory}, every key present.
void to_json(dispatch::json& j, const SessionPage& page);

// The row's `file_path`, nothing for no row; "lookup session {engine}/{id}: {error}".
util::Result<std::optional<std::string>> find_session_file(db::Db& db, const std::string& engine,
                                                           const std::string& session_id);
// find_session_file, with "session not found: {engine}/{id}" for no row.
util::Result<std::string> lookup_session_file(db::Db& db, const std::string& engine, const std::string& session_id);

util::Result<SessionPage> read_session_page(db::Db& db, const std::string& engine, const std::string& session_id,
                                            std::optional<std::uint64_t> limit,
                                            std::optional<std::int64_t> before_seq);

util::Result<std::shared_ptr<const LoadedSession>> load_session_cached(std::string_view engine,
                                                                       const std::filesystem::path& path,
                                                                       const std::set<std::string>& accepted,
                                                                       const std::string& signature);

SessionPage build_page(const LoadedSession& session, std::optional<std::uint64_t> limit,
                       std::optional<std::int64_t> before_seq);
std::vector<SubagentEntry> build_subagent_history(const std::vector<Message>& messages);
Message compact_history_message(const Message& message, bool is_subagent_call);
bool is_subagent_call(const Message& message);

// Cache limits: cleared before an insert that finds more entries than this, or
// whose estimate would take the running total over the byte limit.
inline constexpr std::size_t session_cache_max_entries = 31;
inline constexpr std::uint64_t session_cache_max_bytes = 134'217'728;

}  // namespace history::reader

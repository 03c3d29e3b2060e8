// Session pages: a parsed session is cut into pages, newest first, each with
// the compact subagent history of what lies before it. Parsed sessions are
// kept in a process-wide cache keyed by the transcript's stamp and the
// session's accepted-frame signature, so paging back parses the file once.
// A JSON-lines transcript is not kept whole: its cache entry holds what
// cutting a page reads (numbers, roles, attachments, the subagent verdicts)
// and where each message's records lie, and a page reads only its own lines.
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
  bool call = false;       // the message at `anchor`, a subagent call, compacted
};

struct TranscriptSources;

// Immutable once built; the cache and every page request share it.
struct LoadedSession {
  std::vector<Message> messages;
  std::vector<SubagentEntry> subagent_entries;
  // Set for an indexed transcript: `messages` is then empty, and what the
  // index keeps of each message says where to read the rest again.
  std::shared_ptr<const TranscriptSources> sources;
};

struct SessionPage {
  std::vector<Message> messages;
  std::optional<std::int64_t> next_before;
  std::vector<Message> subagent_history;
};
// {messages, nextBefore, subagentHistory}, every key present.
void to_json(dispatch::json& j, const SessionPage& page);
// The same answer, the page's messages moved into it.
dispatch::json page_answer(SessionPage&& page);

// The row's `file_path`, nothing for no row; "lookup session {engine}/{id}: {error}".
util::Result<std::optional<std::string>> find_session_file(db::Db& db, const std::string& engine,
                                                           const std::string& session_id);
// find_session_file, with "session not found: {engine}/{id}" for no row.
util::Result<std::string> lookup_session_file(db::Db& db, const std::string& engine, const std::string& session_id);

util::Result<SessionPage> read_session_page(db::Db& db, const std::string& engine, const std::string& session_id,
                                            std::optional<std::uint64_t> limit,
                                            std::optional<std::int64_t> before_seq);

// A page of one transcript file: a JSON-lines transcript of at least
// lines_page_from_bytes by read_lines_page, any other read whole and cached
// whole (load_session_cached), so that a small session is answered from
// memory as long as its stamp holds.
util::Result<SessionPage> read_file_page(std::string_view engine, const std::filesystem::path& path,
                                         const std::set<std::string>& accepted, const std::string& signature,
                                         std::optional<std::uint64_t> limit, std::optional<std::int64_t> before_seq);
// The page of a JSON-lines transcript from its indexed lines: the index is
// cached by stamp and signature, the page's own records read again from the
// file; where a line no longer gives its record, the page of the whole read.
util::Result<SessionPage> read_lines_page(std::string_view engine, const std::filesystem::path& path,
                                          const std::set<std::string>& accepted, const std::string& signature,
                                          std::optional<std::uint64_t> limit, std::optional<std::int64_t> before_seq);
inline constexpr std::uint64_t lines_page_from_bytes = 4 * 1024 * 1024;

// After a page of `transcript` has been read for a command: a transcript of at
// least lines_page_from_bytes leaves the reading threads' arenas at what its
// read took, which goes back to the system.
void give_back_after_large_read(const std::filesystem::path& transcript);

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

// Antigravity conversations: each a SQLite database of protobuf step payloads,
// with the user's prompts logged apart in `history.jsonl` of the Antigravity
// home. The reader rebuilds numbered messages from the two.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "history/message.hpp"
#include "util/result.hpp"

namespace history::agy {

// One line of history.jsonl: an object whose members are all optional, or an
// array of exactly [display, timestamp, conversationId].
struct HistoryLine {
  std::optional<std::string> display;
  std::optional<std::int64_t> timestamp;
  std::optional<std::string> conversation_id;
};

// A member given twice, or a member of another type, makes the line unreadable.
util::Result<HistoryLine> parse_history_line(std::string_view line);

// The file name without its extension, trimmed; none when blank or not UTF-8.
std::optional<std::string> conversation_id(const std::filesystem::path& path);

struct PayloadString {
  std::string text;
  std::uint64_t field = 0;
  std::size_t depth = 0;  // 0: a field of the payload itself
};

// The printable UTF-8 strings of a protobuf payload, read tolerantly: an
// unreadable tag resynchronises one byte later, fields over 8 bytes are
// searched as nested messages down to depth 8, and nothing is read past the
// bytes.
std::vector<PayloadString> scan_payload_strings(std::string_view bytes, std::size_t depth);

// A base-128 varint of at most ten bytes at `pos`: its value and length.
std::optional<std::pair<std::uint64_t, std::size_t>> varint_at(std::string_view bytes, std::size_t pos);

// Valid UTF-8 of tabs, line ends, U+0020..U+007E and U+00A0 upwards.
bool is_printable_text(std::string_view text);

// Whether a payload string reads as the assistant's reply rather than tool
// metadata, a wait notice or an identifier.
bool is_reply_candidate(std::string_view text);

// The reply of a response step's payload, cleaned of font tags and mentions.
std::optional<std::string> reply_of(std::string_view payload, const std::set<std::string>& accepted);

Message new_message(std::int64_t seq, std::string role, std::string text, std::optional<std::int64_t> time);

// The conversation's messages, numbered from 1: prompts of the log paired
// with user steps, the replies of response steps, unpaired prompts last.
std::vector<Message> read_conversation(const std::filesystem::path& path, const std::set<std::string>& accepted);

// The prompt log is parsed once and kept, by conversation, until its size or
// modification time moves. Dropping it makes the next read parse it again
// (the benchmark compares the two).
void forget_prompt_log();

// The row of `conversation_summaries.db` in the Antigravity home.
struct StoredSummary {
  std::string title;
  std::string preview;
};
std::optional<StoredSummary> stored_summary(const std::string& conversation_id);

}  // namespace history::agy

// The one way to read a session's JSON-lines transcript: a streaming line
// reader (plain, or zstd for dsh), the line loop that parses each candidate
// line once, the assembly into numbered messages, and the running summary.
#pragma once
#include <cstddef>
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

namespace history {

// Lines of a transcript, read in large chunks; a line is a view into one
// reused buffer, valid until the next call, with readable padding after it
// (simdjson parses it in place). A read or decoder error ends the lines.
class TranscriptLines {
 public:
  struct Source;
  explicit TranscriptLines(std::unique_ptr<Source> source);
  ~TranscriptLines();
  TranscriptLines(TranscriptLines&&) noexcept;
  TranscriptLines& operator=(TranscriptLines&&) noexcept;
  // The next line without its "\n" (and a "\r" before it); false at the end.
  bool next(std::string_view& line);
  // Up to `cap` bytes straight from the file (decoded for dsh), for a reader
  // that does its own buffering; 0 at the end. Not mixed with next().
  std::size_t read_raw(char* dst, std::size_t cap);

  static constexpr std::size_t chunk_bytes = 256 * 1024;

 private:
  bool fill();
  std::unique_ptr<Source> source_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, pos_ = 0, end_ = 0, scanned_ = 0;
  bool eof_ = false;
};

// "open {path}: {error}" when the file cannot be opened, "zstd {path}: {error}"
// when the dsh decoder cannot be set up.
util::Result<TranscriptLines> open_transcript(std::string_view engine, const std::filesystem::path& path);

struct SessionSummary {
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  std::string title;
  std::string preview;
  std::int64_t message_count = 0;
  bool operator==(const SessionSummary&) const = default;
};

class SummaryBuilder {
 public:
  void add(const extract::ExtractedMessage& m);
  SessionSummary finish() const;

 private:
  std::optional<std::string> first_ts_, last_ts_, title_, first_user_text_, last_assistant_text_;
  std::int64_t count_ = 0;
};

// The user text a title is made from: file blocks and image markers removed,
// then the user-text cleanup; empty for injected context.
std::string title_candidate(std::string_view text);

std::vector<Message> assemble_messages(std::vector<extract::ExtractedMessage> records);

util::Result<std::vector<Message>> read_session(std::string_view engine, const std::filesystem::path& path,
                                                const std::set<std::string>& accepted);
util::Result<SessionSummary> summarize_session(std::string_view engine, const std::filesystem::path& path,
                                               const std::set<std::string>& accepted);

}  // namespace history

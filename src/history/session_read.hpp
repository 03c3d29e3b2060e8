// The one way to read a session's JSON-lines transcript: a streaming line
// reader (plain, or zstd for dsh), the line loop that parses each candidate
// line once, the assembly into numbered messages, and the running summary.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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
  // Where the line next() gave last starts, in the (decoded) bytes.
  std::uint64_t line_offset() const { return line_offset_; }

  static constexpr std::size_t chunk_bytes = 256 * 1024;

 private:
  bool fill();
  std::unique_ptr<Source> source_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, pos_ = 0, end_ = 0, scanned_ = 0;
  std::uint64_t base_ = 0, line_offset_ = 0;  // base_: where buf_[0] lies in the stream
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

// The numbering and attachment rules that make a transcript's records its
// messages, one record at a time: a record is a new message, or a result or a
// usage that an earlier message takes, or nothing.
class MessageAssembler {
 public:
  enum class Took { nothing, message, result, usage };
  struct Outcome {
    Took took = Took::nothing;
    std::size_t target = 0;  // index of the new or the taking message
  };
  Outcome add(extract::ExtractedMessage record);
  std::vector<Message>& messages() { return out_; }
  // The message a record makes, with no number and no duration yet.
  static Message message_of(extract::ExtractedMessage&& record);
  // A tool result an earlier message takes, with the todo list it sets.
  static void take_result(Message& target, dispatch::json result);

 private:
  std::vector<Message> out_;
  std::optional<std::int64_t> last_user_ms_;
  std::map<std::string, std::size_t, std::less<>> by_call_;
};

std::vector<Message> assemble_messages(std::vector<extract::ExtractedMessage> records);

// Where one kept record of a JSON-lines transcript lies: its line, the
// parser's carried state before that line, and its place among the line's
// kept records. Enough to read that record again, alone.
struct RecordSource {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t index = 0;
  bool carried = false;
};

// Whether the engine's transcript is one plain JSON-lines file, whose records
// can be read again from their line alone.
bool reads_by_line(std::string_view engine);

// Every record read_session would assemble, in order, each with its source.
util::Status for_each_sourced_record(
    std::string_view engine, const std::filesystem::path& path, const std::set<std::string>& accepted,
    const std::function<void(extract::ExtractedMessage&&, const RecordSource&)>& sink);

// Reads records again from their sources in one transcript, a line parsed
// once for all the records it holds. An error when the line no longer gives
// the record (the file changed).
class SourcedRecords {
 public:
  static util::Result<SourcedRecords> open(std::string_view engine, const std::filesystem::path& path,
                                           const std::set<std::string>& accepted);
  SourcedRecords(SourcedRecords&&) noexcept;
  SourcedRecords& operator=(SourcedRecords&&) noexcept;
  ~SourcedRecords();
  util::Result<extract::ExtractedMessage> at(const RecordSource& source);

 private:
  struct State;
  explicit SourcedRecords(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

util::Result<std::vector<Message>> read_session(std::string_view engine, const std::filesystem::path& path,
                                                const std::set<std::string>& accepted);
util::Result<SessionSummary> summarize_session(std::string_view engine, const std::filesystem::path& path,
                                               const std::set<std::string>& accepted);

}  // namespace history

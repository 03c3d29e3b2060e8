// The one way to read a session's JSON-lines transcript: a streaming line
// reader (plain, or zstd for a compressed one), the line loop that parses
// each candidate line once, the assembly into numbered messages, and the
// running summary.
#pragma once
#include <algorithm>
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

#include "history/helpers.hpp"
#include "history/message.hpp"
#include "util/result.hpp"
#include "util/utf8.hpp"

namespace history {

// Lines of a transcript, read in large chunks; a line is a view into one
// reused buffer, valid until the next call, with readable padding after it
// (simdjson parses it in place). A read or decoder error ends the lines.
class TranscriptLines {
 public:
  struct Source;
  // `start`: where the source's first byte lies in the transcript.
  explicit TranscriptLines(std::unique_ptr<Source> source, std::uint64_t start = 0);
  ~TranscriptLines();
  TranscriptLines(TranscriptLines&&) noexcept;
  TranscriptLines& operator=(TranscriptLines&&) noexcept;
  // The next line without its "\n" (and a "\r" before it); false at the end.
  bool next(std::string_view& line);
  // Up to `cap` bytes straight from the file (decoded when compressed), for a
  // reader that does its own buffering; 0 at the end. Not mixed with next().
  std::size_t read_raw(char* dst, std::size_t cap);
  // Where the line next() gave last starts, in the (decoded) bytes.
  std::uint64_t line_offset() const { return line_offset_; }
  // The lines of another source from here on, read through the same buffer,
  // as a long line may have grown it.
  void restart(std::unique_ptr<Source> source, std::uint64_t start = 0);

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
// when the decoder of a compressed transcript cannot be set up. The engine's
// rules tell whether its transcript is compressed.
util::Result<TranscriptLines> open_transcript(std::string_view engine, const std::filesystem::path& path);
util::Result<TranscriptLines> open_transcript(const std::filesystem::path& path, bool compressed);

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

// How a record becomes a message of type M and how a message takes a result:
// `make` (no number and no duration yet) and `take_result` (with the todo
// list the result sets). M has `seq`, `duration_ms`, `usage`, a `result` that
// tells whether it holds one, and a role that role_of(m) gives.
template <class M>
struct AssemblyRules;

inline std::string_view role_of(const Message& m) { return m.role; }

template <>
struct AssemblyRules<Message> {
  static Message make(extract::ExtractedMessage&& record);
  static void take_result(Message& target, dispatch::json result);
};

// The numbering and attachment rules that make a transcript's records its
// messages, one record at a time: a record is a new message, or a result or a
// usage that an earlier message takes, or nothing.
template <class M, class Store = std::vector<M>>
class BasicMessageAssembler {
 public:
  enum class Took { nothing, message, result, usage };
  struct Outcome {
    Took took = Took::nothing;
    std::size_t target = 0;  // index of the new or the taking message
  };
  Outcome add(extract::ExtractedMessage&& record);
  Store& messages() { return out_; }
  static M message_of(extract::ExtractedMessage&& record) { return AssemblyRules<M>::make(std::move(record)); }
  static void take_result(M& target, dispatch::json result) {
    AssemblyRules<M>::take_result(target, std::move(result));
  }

 private:
  Store out_;
  std::optional<std::int64_t> last_user_ms_;
  std::map<std::string, std::size_t, std::less<>> by_call_;
};

template <class M, class Store>
typename BasicMessageAssembler<M, Store>::Outcome BasicMessageAssembler<M, Store>::add(extract::ExtractedMessage&& r) {
  static constexpr std::int64_t day_ms = 86'400'000;
  // Roles are compared as views: a std::string against a literal is a call
  // into the library (a length and a compare) for each of them.
  auto& out = out_;
  if (r.role == extract::usage_marker) {
    auto it = std::find_if(out.rbegin(), out.rend(), [](const M& m) { return role_of(m) == "assistant"; });
    if (it == out.rend()) return {};
    if (it->usage && r.usage && r.usage->is_object() && !r.usage->contains("model_context_window") &&
        it->usage->is_object())
      if (auto old = it->usage->find("model_context_window"); old != it->usage->end())
        (*r.usage)["model_context_window"] = *old;
    it->usage = std::move(r.usage);
    return {Took::usage, static_cast<std::size_t>(out.rend() - it) - 1};
  }
  if (r.role == extract::tool_result_marker) {
    if (!r.result) return {};
    std::size_t target = 0;
    if (r.call_id) {
      auto found = by_call_.find(*r.call_id);
      if (found == by_call_.end() || out[found->second].result) return {};
      target = found->second;
    } else {
      auto it = std::find_if(out.rbegin(), out.rend(), [](const M& m) { return role_of(m) == "tool" && !m.result; });
      if (it == out.rend()) return {};
      target = static_cast<std::size_t>(out.rend() - it) - 1;
    }
    take_result(out[target], std::move(*r.result));
    return {Took::result, target};
  }
  if (util::trim_unicode_space_view(r.text).empty() && r.images.empty()) return {};
  auto time = parse_ts_ms(r.ts);
  if (std::string_view(r.role) == "user") last_user_ms_ = time;
  std::optional<std::string> call_id = std::move(r.call_id);
  M m = message_of(std::move(r));
  if (!m.duration_ms && role_of(m) == "assistant" && time && last_user_ms_) {
    std::int64_t d = *time - *last_user_ms_;
    if (d >= 0 && d < day_ms) m.duration_ms = d;
  }
  m.seq = static_cast<std::int64_t>(out.size()) + 1;
  if (call_id) by_call_.insert_or_assign(std::move(*call_id), out.size());
  out.push_back(std::move(m));
  return {Took::message, out.size() - 1};
}

using MessageAssembler = BasicMessageAssembler<Message>;
extern template class BasicMessageAssembler<Message>;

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

// Every record read_session would assemble, in order, each with its source,
// its images without their bytes (only their count is to be read), and each
// passed through `lighten` before `sink` sees it. A plain transcript of at least
// `split_from` bytes is read by two threads at once, in sourced_piece_count
// pieces between line ends (one ends where the line holding the middle byte
// does), each thread taking the next piece as it is done with one: `lighten`
// runs on the thread that read the record, `sink` on the caller's, in
// transcript order.
using SourcedSink = std::function<void(extract::ExtractedMessage&&, const RecordSource&)>;
using RecordLightener = std::function<void(extract::ExtractedMessage&)>;
inline constexpr std::uint64_t sourced_split_from_bytes = 4 * 1024 * 1024;
inline constexpr std::size_t sourced_piece_count = 32;
util::Status for_each_sourced_record(std::string_view engine, const std::filesystem::path& path,
                                     const std::set<std::string>& accepted, const SourcedSink& sink,
                                     const RecordLightener& lighten = {},
                                     std::uint64_t split_from = sourced_split_from_bytes);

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

// Once a large read has ended: the memory kept for the next one keeps its
// place but not its pages.
void release_kept_read_memory();

}  // namespace history

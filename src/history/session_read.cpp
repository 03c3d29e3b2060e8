#include "history/session_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include <simdjson.h>
#include <zstd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/run/tool_records.hpp"
#include "history/agent_rules.hpp"
#include "history/block_arena.hpp"
#include "history/extract.hpp"
#include "history/frames.hpp"
#include "history/helpers.hpp"
#include "history/text_cleanup.hpp"
#include "platform/cpu_places.hpp"
#include "platform/unique_fd.hpp"
#include "util/utf8.hpp"

namespace history {

using extract::ExtractedMessage;

// Bytes of a transcript; 0 at the end and on any read or decoder error.
struct TranscriptLines::Source {
  explicit Source(int fd, bool owned = true) : fd(fd), owned(owned) {}
  virtual ~Source() {
    if (owned) ::close(fd);
  }
  virtual std::size_t read(char* dst, std::size_t cap) = 0;

  std::size_t read_fd(char* dst, std::size_t cap) {
    while (true) {
      ssize_t n = ::read(fd, dst, cap);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return 0;
    }
  }
  int fd;
  bool owned;
};

namespace {

struct PlainSource final : TranscriptLines::Source {
  using Source::Source;
  std::size_t read(char* dst, std::size_t cap) override { return read_fd(dst, cap); }
};

// The bytes of [begin, end) of a plain file, by pread, through a descriptor
// the reader of the range lends: the pieces of one transcript are read at
// once, each thread through its own descriptor.
struct RangeSource final : TranscriptLines::Source {
  RangeSource(int fd, std::uint64_t begin, std::uint64_t end) : Source(fd, false), at(begin), end(end) {}
  std::size_t read(char* dst, std::size_t cap) override {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, end - at));
    while (want > 0) {
      ssize_t n = ::pread(fd, dst, want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      at += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
    return 0;
  }
  std::uint64_t at, end;
};

// A writer may have cut the last frame short: the stream then ends with what
// it decoded. Concatenated frames decode on.
struct ZstdSource final : TranscriptLines::Source {
  ZstdSource(int fd, ZSTD_DStream* stream) : Source(fd), stream(stream), in(new char[ZSTD_DStreamInSize()]) {}
  ~ZstdSource() override { ZSTD_freeDStream(stream); }

  std::size_t read(char* dst, std::size_t cap) override {
    ZSTD_outBuffer out{dst, cap, 0};
    while (out.pos == 0) {
      if (input.pos == input.size && !pending) {
        if (ended) return 0;
        std::size_t n = read_fd(in.get(), ZSTD_DStreamInSize());
        if (n == 0) {
          ended = true;
          return 0;
        }
        input = {in.get(), n, 0};
      }
      std::size_t r = ZSTD_decompressStream(stream, &out, &input);
      if (ZSTD_isError(r)) {
        ended = true;
        input = {in.get(), 0, 0};
        pending = false;
        return out.pos;
      }
      // A full output may leave decoded bytes inside the decoder.
      pending = out.pos == out.size;
    }
    return out.pos;
  }

  ZSTD_DStream* stream;
  std::unique_ptr<char[]> in;
  ZSTD_inBuffer input{nullptr, 0, 0};
  bool pending = false, ended = false;
};

constexpr std::size_t padding = simdjson::SIMDJSON_PADDING;
constexpr std::size_t line_buffer_bytes = 4 * TranscriptLines::chunk_bytes + padding;

// A few line buffers and JSON parsers left by one read for the next: on this
// kind of machine the first touch of each fresh page is a fault, and a large
// transcript's read would otherwise fault in a new megabyte of line buffer and
// parser memory on each of its threads every time. Only what no overlong line
// has grown is kept, so that little memory stays held.
template <class T>
class KeptForNextRead {
 public:
  explicit KeptForNextRead(std::size_t most) : most_(most) {}
  template <class Make>
  T take(Make&& make) {
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        T item = std::move(items_.back());
        items_.pop_back();
        return item;
      }
    }
    return make();
  }
  void give(T item) {
    std::lock_guard lock(mutex_);
    if (items_.size() < most_) items_.push_back(std::move(item));
  }
  // What is kept goes; a read running now still gives its own back when it ends.
  void drop_all() {
    std::vector<T> gone;
    {
      std::lock_guard lock(mutex_);
      gone.swap(items_);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<T> items_;
  std::size_t most_;
};

// Two: the ranges of one large transcript are read at once. Never destroyed,
// so that a read still running at exit finds them.
KeptForNextRead<std::unique_ptr<char[]>>& kept_line_buffers() {
  static auto* kept = new KeptForNextRead<std::unique_ptr<char[]>>(2);
  return *kept;
}

// A parser that has read a document of up to this size keeps its memory
// (about 14 bytes a document byte); a larger one is let go.
constexpr std::size_t kept_parser_capacity = 256 * 1024;

KeptForNextRead<std::unique_ptr<simdjson::dom::parser>>& kept_parsers() {
  static auto* kept = new KeptForNextRead<std::unique_ptr<simdjson::dom::parser>>(2);
  return *kept;
}

// A parser taken for one read and handed back after it.
class LentParser {
 public:
  LentParser() : parser_(kept_parsers().take([] { return std::make_unique<simdjson::dom::parser>(); })) {}
  LentParser(const LentParser&) = delete;
  LentParser& operator=(const LentParser&) = delete;
  ~LentParser() {
    if (parser_->capacity() <= kept_parser_capacity) kept_parsers().give(std::move(parser_));
  }
  simdjson::dom::parser& operator*() { return *parser_; }
  simdjson::dom::parser* operator->() { return parser_.get(); }

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;
};

// The kernel's copy of a read out of the page cache can be several times
// slower into a destination off a cache-line boundary (up to four times on
// this kind of machine, for many offsets): every chunk is read to such a
// boundary, the partial line before it moved to end there.
constexpr std::size_t read_alignment = 64;

// Where in `buf` a run of `bytes` starts so that it ends on a boundary.
std::size_t aligned_start(const char* buf, std::size_t bytes) {
  auto end = reinterpret_cast<std::uintptr_t>(buf) + bytes;
  return (read_alignment - end % read_alignment) % read_alignment;
}

}  // namespace

TranscriptLines::TranscriptLines(std::unique_ptr<Source> source, std::uint64_t start)
    : buf_(kept_line_buffers().take([] { return std::unique_ptr<char[]>(new char[line_buffer_bytes]); })),
      cap_(line_buffer_bytes) {
  restart(std::move(source), start);
}
TranscriptLines::~TranscriptLines() {
  if (buf_ && cap_ == line_buffer_bytes) kept_line_buffers().give(std::move(buf_));
}
TranscriptLines::TranscriptLines(TranscriptLines&&) noexcept = default;
TranscriptLines& TranscriptLines::operator=(TranscriptLines&&) noexcept = default;

bool TranscriptLines::fill() {
  // Lines already handed out are dropped only when the tail has no room for
  // another chunk, so the partial line is moved once per few chunks.
  if (cap_ - padding - end_ < chunk_bytes) {
    const std::size_t keep = end_ - pos_;
    std::size_t at = aligned_start(buf_.get(), keep);
    if (at + keep + chunk_bytes + padding <= cap_) {
      std::memmove(buf_.get() + at, buf_.get() + pos_, keep);
    } else {
      // Only a line longer than a chunk makes the buffer grow.
      std::size_t cap = std::max(cap_ * 2, keep + chunk_bytes + padding + read_alignment);
      std::unique_ptr<char[]> grown(new char[cap]);
      at = aligned_start(grown.get(), keep);
      std::memcpy(grown.get() + at, buf_.get() + pos_, keep);
      buf_ = std::move(grown);
      cap_ = cap;
    }
    // Unsigned: base_ may wrap below the stream's start, base_ + pos_ holds.
    base_ = base_ + pos_ - at;
    scanned_ = scanned_ - pos_ + at;
    pos_ = at;
    end_ = at + keep;
  }
  std::size_t n = source_->read(buf_.get() + end_, chunk_bytes);
  if (n == 0) eof_ = true;
  end_ += n;
  return n > 0;
}

bool TranscriptLines::next(std::string_view& line) {
  while (true) {
    if (scanned_ < end_) {
      const char* base = buf_.get();
      if (const void* nl = std::memchr(base + scanned_, '\n', end_ - scanned_)) {
        std::size_t i = static_cast<const char*>(nl) - base;
        std::size_t len = i - pos_;
        if (len > 0 && base[i - 1] == '\r') --len;
        line = std::string_view(base + pos_, len);
        line_offset_ = base_ + pos_;
        pos_ = scanned_ = i + 1;
        return true;
      }
      scanned_ = end_;
    }
    if (eof_) {
      if (pos_ == end_) return false;
      line = std::string_view(buf_.get() + pos_, end_ - pos_);
      line_offset_ = base_ + pos_;
      pos_ = scanned_ = end_;
      return true;
    }
    fill();
  }
}

void TranscriptLines::restart(std::unique_ptr<Source> source, std::uint64_t start) {
  source_ = std::move(source);
  pos_ = end_ = scanned_ = aligned_start(buf_.get(), 0);
  base_ = start - pos_;
  line_offset_ = 0;
  eof_ = false;
}

std::size_t TranscriptLines::read_raw(char* dst, std::size_t cap) { return source_->read(dst, cap); }

util::Result<TranscriptLines> open_transcript(std::string_view engine, const std::filesystem::path& path) {
  auto* rules = agent_rules(engine);
  return open_transcript(path, rules && rules->compressed);
}

util::Result<TranscriptLines> open_transcript(const std::filesystem::path& path, bool compressed) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::fail("open " + path.string() + ": " + std::strerror(errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (!compressed) return TranscriptLines(std::make_unique<PlainSource>(fd));
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (!stream) {
    ::close(fd);
    return util::fail("zstd " + path.string() + ": cannot allocate the decoder");
  }
  if (std::size_t r = ZSTD_initDStream(stream); ZSTD_isError(r)) {
    ZSTD_freeDStream(stream);
    ::close(fd);
    return util::fail("zstd " + path.string() + ": " + ZSTD_getErrorName(r));
  }
  return TranscriptLines(std::make_unique<ZstdSource>(fd, stream));
}

namespace {

// Whether `"type"` occurs anywhere in the line. The CLIs may write the record's
// type after a large value (a tool result, an image), so the search must keep
// pace with the read: 16 bytes at a time, a candidate where a 'y' and the
// closing quote three bytes on both match, then the whole key compared.
bool type_key_within(std::string_view line) {
  static constexpr std::string_view key = "\"type\"";
  const char* p = line.data();
  std::size_t n = line.size(), i = 0;
#if defined(__SSE2__)
  const __m128i y = _mm_set1_epi8('y'), quote = _mm_set1_epi8('"');
  for (; i + 16 + key.size() <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 2));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 5));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, y), _mm_cmpeq_epi8(b, quote))));
    while (mask) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(p + i + bit, key.data(), key.size()) == 0) return true;
      mask &= mask - 1;
    }
  }
#endif
  return ::memmem(p + i, n - i, key.data(), key.size()) != nullptr;
}

// A record names its type among its first or its last members nearly always:
// a long line is looked at there first, and whole only when neither holds it.
bool has_type_key(std::string_view line) {
  constexpr std::size_t window = 256;
  if (line.size() > 8 * window &&
      (type_key_within(line.substr(line.size() - window)) || type_key_within(line.substr(0, window))))
    return true;
  return type_key_within(line);
}

constexpr std::size_t skim_from_bytes = 4096;

// Hands each record of the lines the message filter keeps to `sink`.
template <class Sink>
void for_each_line_record(TranscriptLines& lines, RecordParser& parser, const std::set<std::string>& accepted,
                          Sink&& sink, LentParser& json) {
  std::vector<ExtractedMessage> records;
  std::string_view line;
  while (lines.next(line)) {
    if (!has_type_key(line)) continue;
    auto text = util::trim_unicode_space_view(line);
    if (text.empty()) continue;
    // A long line the rules can tell from its small members is not parsed
    // whole; a short one costs less to parse than to look at twice.
    if (text.size() >= skim_from_bytes && parser.gives_nothing(text)) continue;
    // In place: the line buffer keeps the padding simdjson reads past the end.
    // Invalid UTF-8 and a second value after the first fail the parse.
    std::string_view input = text.size() >= skim_from_bytes ? parser.without_image_data(text) : text;
    // A cut line that does not give the line's own record is parsed again whole.
    simdjson::dom::element record;
    bool parsed = json->parse(input.data(), input.size(), false).get(record) == simdjson::SUCCESS;
    if (input.data() != text.data() && (!parsed || !parser.cuts_hold(record)))
      parsed = json->parse(text.data(), text.size(), false).get(record) == simdjson::SUCCESS;
    if (!parsed) continue;
    RecordSource source{lines.line_offset() + static_cast<std::uint64_t>(text.data() - line.data()),
                        static_cast<std::uint32_t>(text.size()), 0, parser.carried()};
    records.clear();
    parser.parse(record, records);
    for (auto& r : records)
      if (extract::keep_message(r, accepted)) {
        sink(std::move(r), source);
        ++source.index;
      }
  }
}

// Opens the transcript and hands each record the message filter keeps to `sink`.
template <class Sink>
util::Status for_each_record(std::string_view engine, const std::filesystem::path& path, bool text_only,
                             const std::set<std::string>& accepted, Sink&& sink) {
  auto lines = TRY(open_transcript(engine, path));
  RecordParser parser = record_parser_for(engine, text_only);
  LentParser json;
  for_each_line_record(lines, parser, accepted, sink, json);
  return {};
}

bool is_blank(std::string_view text) { return util::trim_unicode_space_view(text).empty(); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string without_file_blocks(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    auto p = text.find("<file ", at);
    if (p == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, p - at));
    if (auto q = text.find("</file>", p); q != std::string_view::npos) {
      at = q + 7;
    } else if (auto r = text.find('>', p); r != std::string_view::npos) {
      at = r + 1;
    } else {
      return out;
    }
  }
}

// "[Image #1]", "[Image #2, 640x480]", "[Image #3: a.png]".
bool is_image_marker_inner(std::string_view inner) {
  if (inner.empty() || !is_ascii_digit(inner[0])) return false;
  std::size_t i = 0;
  while (i < inner.size() && is_ascii_digit(inner[i])) ++i;
  auto rest = inner.substr(i);
  if (rest.starts_with(": ")) return rest.size() > 2;
  for (char c : rest)
    if (!is_ascii_digit(c) && c != ' ' && c != ',' && c != 'x') return false;
  return true;
}

std::string without_image_markers(std::string_view text) {
  static constexpr std::string_view open = "[Image #";
  std::string out;
  std::size_t at = 0;
  while (true) {
    auto p = text.find(open, at);
    if (p == std::string_view::npos) break;
    auto inner_start = p + open.size();
    auto close = text.find(']', inner_start);
    if (close != std::string_view::npos && is_image_marker_inner(text.substr(inner_start, close - inner_start))) {
      out.append(text.substr(at, p - at));
      at = close + 1;
    } else {
      out.append(text.substr(at, inner_start - at));
      at = inner_start;
    }
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::string title_candidate(std::string_view text) {
  std::string cleaned = clean_user_text(without_image_markers(without_file_blocks(text)));
  if (is_injected_context(cleaned)) return {};
  return cleaned;
}

void SummaryBuilder::add(const ExtractedMessage& m) {
  if (m.role == extract::usage_marker) return;
  if (is_blank(m.text) && m.images.empty()) return;
  if (count_ == 0) first_ts_ = m.ts;
  ++count_;
  last_ts_ = m.ts;
  if (m.role == "user") {
    if (!title_) {
      auto title = truncate_chars(title_candidate(m.text), 80);
      if (!title.empty()) title_ = std::move(title);
    }
    if (!first_user_text_) first_user_text_ = m.text;
  } else if (m.role == "assistant") {
    last_assistant_text_ = m.text;
  }
}

SessionSummary SummaryBuilder::finish() const {
  SessionSummary s;
  if (title_) s.title = *title_;
  else if (first_user_text_) s.title = truncate_chars(*first_user_text_, 80);
  if (last_assistant_text_) s.preview = truncate_chars(*last_assistant_text_, 120);
  s.created_at = parse_ts_ms(first_ts_);
  s.updated_at = parse_ts_ms(last_ts_);
  s.message_count = count_;
  return s;
}

Message AssemblyRules<Message>::make(ExtractedMessage&& r) {
  Message m;
  m.duration_ms = r.duration_ms;
  m.role = std::move(r.role);
  m.text = std::move(r.text);
  m.ts = std::move(r.ts);
  m.path = std::move(r.path);
  m.args = std::move(r.args);
  m.result = std::move(r.result);
  m.todos = std::move(r.todos);
  m.usage = std::move(r.usage);
  m.model = std::move(r.model);
  m.effort = std::move(r.effort);
  m.images = std::move(r.images);
  return m;
}

void AssemblyRules<Message>::take_result(Message& target, dispatch::json result) {
  if (auto plan = engine::parse_plan_items(result)) target.todos = engine::serialize_todos_payload(*plan);
  target.result = std::move(result);
}

template class BasicMessageAssembler<Message>;

std::vector<Message> assemble_messages(std::vector<ExtractedMessage> records) {
  MessageAssembler assembler;
  assembler.messages().reserve(records.size());
  for (auto& r : records) assembler.add(std::move(r));
  return std::move(assembler.messages());
}

bool reads_by_line(std::string_view engine) {
  auto* rules = agent_rules(engine);
  return !rules || (!rules->whole && !rules->compressed);
}

namespace {

// Where the line holding byte `from` ends (one past its "\n"); 0 for none.
std::uint64_t line_end_after(int fd, std::uint64_t from) {
  char block[16 * 1024];
  while (true) {
    ssize_t n = ::pread(fd, block, sizeof block, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    if (const void* nl = std::memchr(block, '\n', static_cast<std::size_t>(n)))
      return from + static_cast<std::uint64_t>(static_cast<const char*>(nl) - block) + 1;
    from += static_cast<std::uint64_t>(n);
  }
}

// A record waiting for the records before it: a lightened record leaves most
// members empty, and the rarer ones are held apart.
struct HeldRecord {
  HeldRecord(ExtractedMessage&& r, const RecordSource& at)
      : source(at),
        role(std::move(r.role)),
        text(std::move(r.text)),
        ts(std::move(r.ts)),
        call_id(std::move(r.call_id)),
        duration_ms(r.duration_ms),
        images(r.images.size()) {
    if (r.path || r.model || r.effort || r.todos || r.args || r.result || r.usage)
      rest = std::make_unique<ExtractedMessage>(std::move(r));
  }
  ExtractedMessage release() {
    ExtractedMessage r = rest ? std::move(*rest) : ExtractedMessage({}, {}, {});
    r.role = std::move(role);
    r.text = std::move(text);
    r.ts = std::move(ts);
    r.call_id = std::move(call_id);
    r.duration_ms = duration_ms;
    r.images.resize(images);
    return r;
  }

  RecordSource source;
  std::string role, text;
  std::optional<std::string> ts, call_id;
  std::optional<std::int64_t> duration_ms;
  std::size_t images = 0;
  std::unique_ptr<ExtractedMessage> rest;
};

// Batches of held records, from the reading thread to the one that sinks
// them. Each reading thread takes its batches from an arena of its own, which
// only it grows and which is given up as a whole once the read is over. An
// arena of no more than a few huge pages is kept, rewound, for the next large
// read: the first touch of each of its fresh pages is a fault, a large part
// of that thread's work.
using HeldBatch = std::vector<HeldRecord, ArenaAllocator<HeldRecord>>;

constexpr std::size_t kept_arena_bytes = 16u << 20;

KeptForNextRead<std::shared_ptr<BlockArena>>& kept_arenas() {
  static auto* kept = new KeptForNextRead<std::shared_ptr<BlockArena>>(2);
  return *kept;
}

}  // namespace

void release_kept_read_memory() {
  std::vector<std::shared_ptr<BlockArena>> arenas;
  while (auto arena = kept_arenas().take([] { return std::shared_ptr<BlockArena>(); })) arenas.push_back(std::move(arena));
  for (auto& arena : arenas) {
    arena->release_pages();
    kept_arenas().give(std::move(arena));
  }
  // The line buffers (a megabyte each) and the parsers (up to a few megabytes
  // each, for the longest line they met) were all resident once a large read
  // ended, and stayed so while the desktop sat idle; made again, they cost the
  // next large read a few hundred page faults beside reading megabytes.
  kept_line_buffers().drop_all();
  kept_parsers().drop_all();
}

namespace {

class HeldArena {
 public:
  static constexpr std::size_t batch_records = 512;
  HeldArena() { arena_.arena = kept_arenas().take([] { return std::make_shared<BlockArena>(); }); }
  HeldArena(const HeldArena&) = delete;
  HeldArena& operator=(const HeldArena&) = delete;
  // Every batch is gone by now: the arena is this read's alone.
  ~HeldArena() {
    if (arena_.arena.use_count() == 1 && arena_.arena->held_bytes() <= kept_arena_bytes) {
      arena_.arena->rewind();
      kept_arenas().give(std::move(arena_.arena));
    }
  }
  // An empty batch with room for batch_records; on the reading thread only.
  HeldBatch fresh() {
    HeldBatch batch(arena_);
    batch.reserve(batch_records);
    return batch;
  }

 private:
  ArenaAllocator<HeldRecord> arena_;
};

// One of the pieces a large transcript is read in, between two line ends.
// A piece read ahead of the one being sunk is read from a fresh parser state
// and its records, already lightened, are held until the pieces before it
// are sunk.
struct Piece {
  std::uint64_t begin = 0, end = 0;
  std::vector<HeldBatch> held;
  bool ends_carried = false;  // the state its fresh read ended in
};

// Which thread reads which piece: both take them in order from the front.
// The caller sinks records in transcript order: a piece it takes that is
// next to be sunk it reads and sinks at once, any later one it holds as the
// second thread does, and it sinks held pieces as soon as they are next. So
// neither waits for the other while pieces are left, a thread slowed by a
// busy processor reads less of the transcript, and what is left to sink once
// both are done is no more than the last pieces read.
class PieceClaims {
 public:
  explicit PieceClaims(std::size_t count) : count_(count), read_(count, false) {}
  std::optional<std::size_t> claim() {
    std::lock_guard lock(mutex_);
    if (next_ == count_) return std::nullopt;
    return next_++;
  }
  void read(std::size_t piece) {
    {
      std::lock_guard lock(mutex_);
      read_[piece] = true;
    }
    cv_.notify_one();
  }
  bool is_read(std::size_t piece) {
    std::lock_guard lock(mutex_);
    return read_[piece];
  }
  // The second thread takes no more pieces (it is done or it failed).
  void stopped() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_one();
  }
  // Waits until the piece is read; false when it never will be.
  bool wait(std::size_t piece) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return read_[piece] || stopped_; });
    return read_[piece];
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t next_ = 0, count_;
  std::vector<bool> read_;
  bool stopped_ = false;
};

// The pieces' bounds for a transcript of `size` bytes: each where the line
// holding an even share's first byte ends, the last reaching to the end of
// the file. The middle bound is where the line holding the middle byte ends.
static_assert(sourced_piece_count % 2 == 0, "a bound where the middle byte's line ends");
std::vector<std::uint64_t> piece_bounds(int fd, std::uint64_t size) {
  std::vector<std::uint64_t> bounds{0};
  for (std::size_t i = 1; i < sourced_piece_count; ++i) {
    // A share's first byte before the last bound lies in the line that bound ends.
    std::uint64_t from = size * i / sourced_piece_count;
    if (from < bounds.back() || bounds.back() == UINT64_MAX) {
      bounds.push_back(bounds.back());
      continue;
    }
    std::uint64_t end = line_end_after(fd, from);
    bounds.push_back(end == 0 ? UINT64_MAX : end);
  }
  bounds.push_back(UINT64_MAX);
  return bounds;
}

util::Result<int> open_plain(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::fail("open " + path.string() + ": " + std::strerror(errno));
  return fd;
}

RecordParser index_parser(std::string_view engine) {
  RecordParser parser = record_parser_for(engine, false);
  parser.leave_image_data();
  return parser;
}

}  // namespace

util::Status for_each_sourced_record(std::string_view engine, const std::filesystem::path& path,
                                     const std::set<std::string>& accepted, const SourcedSink& sink,
                                     const RecordLightener& lighten, std::uint64_t split_from) {
  auto pass = [&](ExtractedMessage&& r, const RecordSource& at) {
    if (lighten) lighten(r);
    sink(std::move(r), at);
  };
  RecordParser parser = index_parser(engine);
  auto sequential = [&]() -> util::Status {
    auto lines = TRY(open_transcript(engine, path));
    LentParser json;
    for_each_line_record(lines, parser, accepted, pass, json);
    return {};
  };
  if (!reads_by_line(engine)) return sequential();
  platform::UniqueFd first{TRY(open_plain(path))};
  struct stat st {};
  if (::fstat(first.fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < split_from) return sequential();
  const auto bounds = piece_bounds(first.fd, static_cast<std::uint64_t>(st.st_size));
  if (bounds[1] == UINT64_MAX) return sequential();
  auto second_fd = open_plain(path);
  if (!second_fd) return sequential();
  platform::UniqueFd second{*second_fd};
  // Each thread reads its pieces through one line buffer and one JSON parser,
  // as grown by the longest line before.
  struct Reader {
    int fd;
    std::optional<TranscriptLines> lines;
    LentParser json;
  };
  auto read_piece = [&](Reader& reader, const Piece& piece, RecordParser& rules, auto&& to) {
    if (piece.begin >= piece.end) return;
    auto source = std::make_unique<RangeSource>(reader.fd, piece.begin, piece.end);
    if (reader.lines) reader.lines->restart(std::move(source), piece.begin);
    else reader.lines.emplace(std::move(source), piece.begin);
    for_each_line_record(*reader.lines, rules, accepted, to, reader.json);
  };
  // A piece read from a fresh parser state, its records lightened and held
  // in the reading thread's own arena until the pieces before it are sunk.
  auto hold_piece = [&](Reader& reader, Piece& piece, HeldArena& arena) {
    RecordParser own = index_parser(engine);
    HeldBatch batch = arena.fresh();
    read_piece(reader, piece, own, [&](ExtractedMessage&& r, const RecordSource& source) {
      if (lighten) lighten(r);
      batch.emplace_back(std::move(r), source);
      if (batch.size() == HeldArena::batch_records) {
        piece.held.push_back(std::move(batch));
        batch = arena.fresh();
      }
    });
    if (!batch.empty()) piece.held.push_back(std::move(batch));
    piece.ends_carried = own.carried();
  };
  HeldArena helper_arena, caller_arena;
  std::vector<Piece> pieces(sourced_piece_count);
  for (std::size_t i = 0; i < pieces.size(); ++i) pieces[i].begin = bounds[i], pieces[i].end = bounds[i + 1];
  PieceClaims claims(pieces.size());
  std::exception_ptr failed;
  // Left to the scheduler, the helper was often queued behind its maker on
  // one CPU, the two taking turns while the other CPU stood idle.
  platform::CpuPlaces places;
  std::jthread helper([&] {
    try {
      Reader reader{second.fd, std::nullopt, {}};
      while (auto at = claims.claim()) {
        hold_piece(reader, pieces[*at], helper_arena);
        claims.read(*at);
      }
    } catch (...) {
      failed = std::current_exception();
    }
    claims.stopped();
  });
  if (places.usable()) places.pin_helper(helper.native_handle());
  Reader reader{first.fd, std::nullopt, {}};
  for (std::size_t next = 0; next < pieces.size();) {
    Piece& piece = pieces[next];
    if (claims.is_read(next)) {
      // A held piece whose fresh read does not follow from the state the
      // pieces before it ended in (a Claude caveat pending) is read again.
      if (parser.carried()) {
        read_piece(reader, piece, parser, pass);
      } else {
        for (auto& held : piece.held)
          for (auto& r : held) sink(r.release(), r.source);
        parser.carry(piece.ends_carried);
      }
      std::vector<HeldBatch>().swap(piece.held);
      ++next;
    } else if (auto at = claims.claim()) {
      // Pieces are taken in order: one that is not `next` lies after the
      // one the second thread is reading.
      if (*at == next) {
        read_piece(reader, piece, parser, pass);
        ++next;
      } else {
        hold_piece(reader, pieces[*at], caller_arena);
        claims.read(*at);
      }
    } else if (!claims.wait(next)) {
      break;  // the second thread failed before reading it
    }
  }
  helper.join();
  if (failed) std::rethrow_exception(failed);
  return {};
}

struct SourcedRecords::State {
  int fd = -1;
  std::filesystem::path path;
  std::set<std::string> accepted;
  RecordParser parser;
  LentParser json;
  std::vector<char> buffer;
  // The kept records of the line read last, by their index.
  std::uint64_t line = 0;
  bool has_line = false;
  std::vector<ExtractedMessage> kept;
  State(int fd, std::filesystem::path path, std::set<std::string> accepted, RecordParser parser)
      : fd(fd), path(std::move(path)), accepted(std::move(accepted)), parser(std::move(parser)) {}
  ~State() { ::close(fd); }
};

SourcedRecords::SourcedRecords(std::unique_ptr<State> state) : state_(std::move(state)) {}
SourcedRecords::SourcedRecords(SourcedRecords&&) noexcept = default;
SourcedRecords& SourcedRecords::operator=(SourcedRecords&&) noexcept = default;
SourcedRecords::~SourcedRecords() = default;

util::Result<SourcedRecords> SourcedRecords::open(std::string_view engine, const std::filesystem::path& path,
                                                  const std::set<std::string>& accepted) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::fail("open " + path.string() + ": " + std::strerror(errno));
  return SourcedRecords(std::make_unique<State>(fd, path, accepted, record_parser_for(engine, false)));
}

util::Result<ExtractedMessage> SourcedRecords::at(const RecordSource& source) {
  auto& s = *state_;
  auto changed = [&] { return util::fail("read " + s.path.string() + ": the transcript changed"); };
  if (!s.has_line || s.line != source.offset) {
    s.has_line = false;
    s.buffer.resize(std::size_t(source.length) + padding);
    std::size_t got = 0;
    while (got < source.length) {
      ssize_t n = ::pread(s.fd, s.buffer.data() + got, source.length - got, static_cast<off_t>(source.offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return changed();
      got += static_cast<std::size_t>(n);
    }
    simdjson::dom::element record;
    if (s.json->parse(s.buffer.data(), source.length, false).get(record) != simdjson::SUCCESS) return changed();
    std::vector<ExtractedMessage> records;
    s.parser.carry(source.carried);
    s.parser.parse(record, records);
    s.kept.clear();
    for (auto& r : records)
      if (extract::keep_message(r, s.accepted)) s.kept.push_back(std::move(r));
    s.line = source.offset;
    s.has_line = true;
  }
  if (source.index >= s.kept.size()) return changed();
  // A record is read at most once per line read except a message and the
  // marker beside it: hand out a copy, the line's records stay whole.
  return s.kept[source.index];
}

util::Result<std::vector<Message>> read_session(std::string_view engine, const std::filesystem::path& path,
                                                const std::set<std::string>& accepted) {
  if (auto* rules = agent_rules(engine); rules && rules->whole) return rules->whole->read(path, accepted);
  std::vector<ExtractedMessage> records;
  TRY(for_each_record(engine, path, false, accepted,
                      [&](ExtractedMessage&& m, const RecordSource&) { records.push_back(std::move(m)); }));
  return assemble_messages(std::move(records));
}

util::Result<SessionSummary> summarize_session(std::string_view engine, const std::filesystem::path& path,
                                               const std::set<std::string>& accepted) {
  if (auto* rules = agent_rules(engine); rules && rules->whole) return rules->whole->summarize(path, accepted);
  SummaryBuilder builder;
  TRY(for_each_record(engine, path, true, accepted, [&](ExtractedMessage&& m, const RecordSource&) { builder.add(m); }));
  return builder.finish();
}

}  // namespace history

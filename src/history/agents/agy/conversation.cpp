/*
 * Rebuilds a conversation from two sources: prompts from a JSON-lines log shared by all
 * conversations, replies from binary payloads in the conversation's own SQLite file. The steps are
 * walked in `idx` order; one kind of step takes the next logged prompt, another has its payload
 * scanned for strings, of which at most one becomes the reply. The parsed log is cached under a
 * mutex and shared until the file's stamp changes. A source that cannot be read leaves its
 * messages out instead of failing the read.
 */
#include "history/agents/agy/conversation.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "engine/agents/agy/adapter.hpp"
#include "history/frames.hpp"
#include "history/helpers.hpp"
#include "util/lowercase.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"

namespace history::agy {

namespace fs = std::filesystem;
namespace sj = util::strict_json;

// Takes a line in two shapes: an object with named fields, or an array of the same three values in
// the same order. `{"display":"hi","timestamp":5,"conversationId":"c1"}` and `["hi",5,"c1"]` give
// the same result, since both go through the readers below.
util::Result<HistoryLine> parse_history_line(std::string_view line) {
  auto value = sj::parse(line);
  if (!value) return util::fail(value.error().render());
  HistoryLine out;
  auto read_display = [&](const sj::Value& v) -> sj::Read<void> {
    auto r = sj::read_optional(v, sj::read_string);
    if (!r) return std::unexpected(r.error());
    out.display = std::move(*r);
    return {};
  };
  auto read_timestamp = [&](const sj::Value& v) -> sj::Read<void> {
    auto r = sj::read_optional(v, sj::read_i64);
    if (!r) return std::unexpected(r.error());
    out.timestamp = *r;
    return {};
  };
  auto read_conversation = [&](const sj::Value& v) -> sj::Read<void> {
    auto r = sj::read_optional(v, sj::read_string);
    if (!r) return std::unexpected(r.error());
    out.conversation_id = std::move(*r);
    return {};
  };
  if (value->is_array()) {
    if (value->items.size() != 3) return util::fail("a history line array holds exactly three values");
    // All three readers run, left to right, before the loop looks at a result; the first failure
    // is the one reported.
    for (auto r : {read_display(value->items[0]), read_timestamp(value->items[1]), read_conversation(value->items[2])})
      if (!r) return util::fail(r.error().render());
    return out;
  }
  static const sj::FieldTable fields{"display", "timestamp", "conversationId"};
  auto read = sj::read_fields(*value, fields, "struct HistoryLine", [&](std::size_t i, const sj::Value& v) {
    return i == 0 ? read_display(v) : i == 1 ? read_timestamp(v) : read_conversation(v);
  });
  if (!read) return util::fail(read.error().render());
  return out;
}

// The file name without its last extension, trimmed: "abc.db" gives "abc". A name that is blank or
// not valid UTF-8 gives none.
std::optional<std::string> conversation_id(const fs::path& path) {
  std::string stem = path.stem().string();
  if (!util::valid_utf8(stem)) return std::nullopt;
  std::string id = util::trim_unicode_space(stem);
  if (id.empty()) return std::nullopt;
  return id;
}

// Reads a base-128 number: seven bits a byte, lowest group first, the high bit set while more
// bytes follow. The bytes 0xAC 0x02 give 44 + (2 << 7) = 300 and a length of 2. None when the
// bytes run out first or the tenth byte still asks for more.
std::optional<std::pair<std::uint64_t, std::size_t>> varint_at(std::string_view bytes, std::size_t pos) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    // The first test keeps the subtraction in the second from wrapping below zero.
    if (pos >= bytes.size() || i >= bytes.size() - pos) return std::nullopt;
    auto b = static_cast<unsigned char>(bytes[pos + i]);
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return std::pair{value, i + 1};
  }
  return std::nullopt;
}

// Refuses invalid UTF-8 and control characters other than tab, line feed and carriage return,
// including 0x7f to 0x9f. Empty text passes, so callers test for that themselves.
bool is_printable_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = util::decode_utf8(text, i, cp);
    if (len == 0) return false;
    bool ok = cp == '\t' || cp == '\n' || cp == '\r' || (cp >= 0x20 && cp < 0x7f) || cp >= 0xa0;
    if (!ok) return false;
    i += len;
  }
  return true;
}

namespace {

// Walks the bytes as protobuf fields without knowing the schema. A tag holds the wire type in its
// low three bits and the field number above them: 0x0A is field 1, wire type 2. An unreadable
// number ends this level, while strings already found stay in `out`. Nesting is followed down to
// depth 8, which bounds the recursion.
void scan_into(std::string_view bytes, std::size_t depth, std::vector<PayloadString>& out) {
  if (depth > 8) return;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // A `break` below leaves the switch, not the loop, and so reaches the last line, which retries
    // one byte after this tag. Fields that were read whole use `continue` to skip that.
    const std::size_t tag_start = pos;
    auto tag = varint_at(bytes, pos);
    if (!tag) return;
    pos += tag->second;
    const std::uint64_t wire = tag->first & 7, field = tag->first >> 3;
    const std::size_t left = bytes.size() - pos;
    switch (wire) {
      case 0: {
        auto v = varint_at(bytes, pos);
        if (!v) return;
        pos += v->second;
        continue;
      }
      case 1:
      case 5: {
        std::size_t width = wire == 1 ? 8 : 4;
        if (width > left) break;  // resynchronise
        pos += width;
        continue;
      }
      case 2: {
        auto len = varint_at(bytes, pos);
        if (!len) return;
        pos += len->second;
        // The field must end inside the bytes; compared as a remainder, so a
        // huge length cannot wrap the sum.
        if (len->first > bytes.size() - pos) break;  // resynchronise
        std::string_view body = bytes.substr(pos, static_cast<std::size_t>(len->first));
        // The wire type does not tell a string from a nested message, so a body can be kept as
        // text and also be scanned as a message. The outer text then comes before what is found
        // inside it.
        if (is_printable_text(body) && !util::trim_unicode_space_view(body).empty())
          out.push_back({std::string(body), field, depth});
        if (body.size() > 8) scan_into(body, depth + 1, out);
        pos += body.size();
        continue;
      }
      default: break;  // resynchronise
    }
    pos = tag_start + 1;
  }
}

// Tests for code points 0x4E00 to 0x9FFF only; kana and Hangul do not count. Malformed bytes are
// stepped over one at a time.
bool has_cjk(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = util::decode_utf8(text, i, cp);
    if (len == 0) {
      ++i;
      continue;
    }
    if (cp >= 0x4e00 && cp <= 0x9fff) return true;
    i += len;
  }
  return false;
}

std::size_t count_of(std::string_view text, char c) {
  std::size_t n = 0;
  for (char x : text) n += x == c;
  return n;
}

// `<font color="red">hi</font>` becomes `hi`. When an opening tag has no `>`, the text from that
// tag on is dropped.
std::string without_font_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    if (rest.starts_with("<font")) {
      auto close = rest.find('>');
      if (close == std::string_view::npos) break;
      i += close + 1;
    } else if (rest.starts_with("</font>")) {
      i += 7;
    } else {
      out += text[i++];
    }
  }
  return out;
}

bool is_mention_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

// `<@ bob >` becomes `@bob`. When the name is empty or holds other characters, as in `<@a b>`,
// just the `<@` is copied and the search goes on right behind it, so the text stays as it was and
// a later mention is still found.
std::string with_plain_mentions(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    auto open = text.find("<@", at);
    if (open == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    auto close = text.find('>', open + 2);
    if (close != std::string_view::npos) {
      auto name = util::trim_unicode_space_view(text.substr(open + 2, close - open - 2));
      if (is_mention_name(name)) {
        out.append("@").append(name);
        at = close + 1;
        continue;
      }
    }
    out.append("<@");
    at = open + 2;
  }
  out.append(text.substr(at));
  return out;
}

struct UserEntry {
  std::optional<std::int64_t> timestamp;
  std::string display;  // trimmed
};

// The prompt log parsed once, by conversation, kept until its stamp moves.
struct PromptLog {
  fs::path path;
  FileStamp stamp;
  std::unordered_map<std::string, std::vector<UserEntry>> by_conversation;
};

// A failed read gives none instead of the part read so far.
std::optional<std::string> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not stall the read
  if (fd < 0) return std::nullopt;
  std::string out;
  struct stat st {};
  // The size is just a hint for the allocation; the loop reads until end of file.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Does not return null: an unreadable or non-UTF-8 file gives an empty log with its stamp, which
// is cached like any other. Bad or incomplete lines are skipped one by one. Entries keep the
// file's order, which read_conversation relies on to pair prompts with steps.
std::shared_ptr<const PromptLog> parse_prompt_log(const fs::path& path, FileStamp stamp) {
  auto log = std::make_shared<PromptLog>();
  log->path = path;
  log->stamp = stamp;
  auto text = read_whole(path);
  if (!text || !util::valid_utf8(*text)) return log;
  std::string_view rest(*text);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto parsed = parse_history_line(line);
    if (!parsed || !parsed->conversation_id || !parsed->display) continue;
    std::string display = util::trim_unicode_space(*parsed->display);
    if (display.empty()) continue;
    log->by_conversation[*parsed->conversation_id].push_back({parsed->timestamp, std::move(display)});
  }
  return log;
}

std::mutex prompt_log_mutex;
std::shared_ptr<const PromptLog> last_prompt_log;

std::shared_ptr<const PromptLog> prompt_log(const fs::path& path) {
  auto& mutex = prompt_log_mutex;
  auto& last = last_prompt_log;
  // Taken before the file is read. If the file is written to meanwhile, the cached log carries the
  // older stamp and the next call parses again.
  auto stamp = file_stamp(path);
  if (!stamp) return nullptr;
  {
    std::lock_guard lock(mutex);
    if (last && last->path == path && last->stamp == *stamp) return last;
  }
  // Parsed without the lock, so a slow read does not block other callers. Two threads may both
  // parse; the last to finish stays in the cache.
  auto parsed = parse_prompt_log(path, *stamp);
  std::lock_guard lock(mutex);
  last = parsed;
  return parsed;
}

// The handle is closed in the destructor even after a failed open, because SQLite usually hands
// one out then too. Read-only mode also keeps a missing file from being created. Without SQLite's
// own mutex, a connection must not be used by two threads at once.
struct Db {
  sqlite3* h = nullptr;
  ~Db() { sqlite3_close_v2(h); }
  bool open(const fs::path& path) {
    return sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK;
  }
};
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

}  // namespace

// Drops the cache's reference only; a reader that already holds the log keeps it alive until done.
void forget_prompt_log() {
  std::lock_guard lock(prompt_log_mutex);
  last_prompt_log.reset();
}

std::vector<PayloadString> scan_payload_strings(std::string_view bytes, std::size_t depth) {
  std::vector<PayloadString> out;
  scan_into(bytes, depth, out);
  return out;
}

// Judges by shape whether a string reads as a reply and not as tool data, an id or a waiting
// notice. Lengths are in bytes of the trimmed text: at three bytes each, seven Chinese characters
// (21) pass the first test and six (18) do not.
bool is_reply_candidate(std::string_view text) {
  std::string_view t = util::trim_unicode_space_view(text);
  if (t.size() < 20) return false;
  if (t.starts_with('{') || t.starts_with("bot-") || t.starts_with("file://")) return false;
  for (std::string_view bad : {"CommandLine", "ommandLine", "toolAction", "toolSummary", "WaitMsBeforeAsync",
                               "DirectoryPath", "user_information", "command(*)", "sessionID", "\":\"", "\",\""})
    if (t.find(bad) != std::string_view::npos) return false;
  if (count_of(t, '|') > 2) return false;
  std::string lower = util::to_lower_full(t);
  if (lower.starts_with("waiting for") || lower.starts_with("i will wait")) return false;
  if (t.starts_with("正在") &&
      (t.find("请稍候") != std::string_view::npos || t.ends_with("...") || t.ends_with("\u2026")))
    return false;
  // The shape of a UUID: 36 bytes with four dashes, one of them at index 8.
  if (t.size() == 36 && t[8] == '-' && count_of(t, '-') == 4) return false;
  if (!is_printable_text(t)) return false;
  char32_t first = 0;
  // The text is known to be non-empty, valid UTF-8 here, so the decode yields a character.
  util::decode_utf8(t, 0, first);
  bool first_ok = util::is_alphanumeric(first) || first == '#' || first == '(' || first == '*' || first == '-' ||
                  first == '>' || first == '`' || first == 0x300c || first == 0x3010;
  if (!first_ok) return false;
  // Chinese text needs no spaces to count as prose; other text needs a space and at least 41
  // bytes.
  if (has_cjk(t)) return true;
  return t.find(' ') != std::string_view::npos && t.size() > 40;
}

// Considers field 1 of messages nested one level down. A candidate with Chinese characters beats
// one without, whatever the lengths; within the same kind the longer wins and a tie keeps the
// earlier. So 60 bytes of Chinese win over 500 of English.
std::optional<std::string> reply_of(std::string_view payload, const std::set<std::string>& accepted) {
  auto strings = scan_payload_strings(payload, 0);
  const std::string* best = nullptr;
  bool best_cjk = false;
  for (auto& s : strings) {
    if (s.depth != 1 || s.field != 1) continue;
    // Stripped before the test, so an accepted frame adds nothing to a candidate's length and
    // cannot get it refused.
    if (!accepted.empty()) s.text = extract::strip_accepted_frames(std::move(s.text), accepted);
    if (!is_reply_candidate(s.text)) continue;
    bool cjk = has_cjk(s.text);
    if (!best || (cjk && !best_cjk) || (cjk == best_cjk && s.text.size() > best->size())) {
      // Points into `strings`, which must not grow or shrink while `best` is in use.
      best = &s.text;
      best_cjk = cjk;
    }
  }
  if (!best) return std::nullopt;
  return with_plain_mentions(without_font_tags(*best));
}

Message new_message(std::int64_t seq, std::string role, std::string text, std::optional<std::int64_t> time) {
  Message m;
  m.seq = seq;
  m.role = std::move(role);
  m.text = std::move(text);
  if (time) m.ts = std::to_string(*time);
  return m;
}

// Prompts and steps are paired by position, as the log entries name no step. With prompts P1, P2,
// P3 and step types 14, 15, 14 the result is P1, the reply, P2, then P3 from the final loop.
// Surplus steps of type 14 give nothing, and if the database does not open, the prompts are still
// listed.
std::vector<Message> read_conversation(const fs::path& path, const std::set<std::string>& accepted) {
  // Held for the whole function: `entries` points into this log, which another thread may replace
  // in the cache meanwhile.
  std::shared_ptr<const PromptLog> log;
  const std::vector<UserEntry>* entries = nullptr;
  if (auto id = conversation_id(path)) {
    log = prompt_log(engine::agy_home_dir() / "history.jsonl");
    if (log)
      if (auto it = log->by_conversation.find(*id); it != log->by_conversation.end()) entries = &it->second;
  }
  std::vector<Message> out;
  std::size_t cursor = 0;
  // Counted from the messages already stored, so numbers start at 1 and a step without a message
  // leaves no gap.
  auto next_seq = [&] { return static_cast<std::int64_t>(out.size()) + 1; };
  auto take_user = [&] {
    const UserEntry& e = (*entries)[cursor++];
    out.push_back(new_message(next_seq(), "user", std::string(extract::cut_internal_tails(e.display)), e.timestamp));
  };
  Db db;
  // Declared after `db`, so the statement is finalized before the connection closes.
  Stmt steps;
  if (db.open(path) &&
      sqlite3_prepare_v2(db.h, "SELECT step_type, step_payload FROM steps ORDER BY idx", -1, &steps.s, nullptr) ==
          SQLITE_OK) {
    while (sqlite3_step(steps.s) == SQLITE_ROW) {
      int payload_type = sqlite3_column_type(steps.s, 1);
      if (sqlite3_column_type(steps.s, 0) != SQLITE_INTEGER ||
          (payload_type != SQLITE_BLOB && payload_type != SQLITE_TEXT))
        continue;
      std::int64_t type = sqlite3_column_int64(steps.s, 0);
      if (type == 14) {
        if (entries && cursor < entries->size()) take_user();
      } else if (type == 15) {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(steps.s, 1));
        // SQLite returns a null pointer for an empty blob; the check below then passes an empty
        // view.
        auto size = static_cast<std::size_t>(sqlite3_column_bytes(steps.s, 1));
        if (auto reply = reply_of(std::string_view(data ? data : "", data ? size : 0), accepted))
          out.push_back(new_message(next_seq(), "assistant", std::move(*reply), std::nullopt));
      }
    }
  }
  while (entries && cursor < entries->size()) take_user();
  return out;
}

// None when the database or the row is missing, when title or preview is not stored as text, or
// when either is not valid UTF-8.
std::optional<StoredSummary> stored_summary(const std::string& conversation_id) {
  Db db;
  Stmt q;
  if (!db.open(engine::agy_home_dir() / "conversation_summaries.db")) return std::nullopt;
  if (sqlite3_prepare_v2(db.h, "SELECT title, preview, step_count FROM conversation_summaries WHERE conversation_id = ?1",
                         -1, &q.s, nullptr) != SQLITE_OK)
    return std::nullopt;
  // SQLITE_STATIC makes no copy, so the id must stay unchanged until the statement is finalized.
  sqlite3_bind_text(q.s, 1, conversation_id.data(), static_cast<int>(conversation_id.size()), SQLITE_STATIC);
  if (sqlite3_step(q.s) != SQLITE_ROW) return std::nullopt;
  // Checked before `text` runs: a NULL column would give a null pointer there.
  if (sqlite3_column_type(q.s, 0) != SQLITE_TEXT || sqlite3_column_type(q.s, 1) != SQLITE_TEXT) return std::nullopt;
  auto text = [&](int i) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(q.s, i)),
                       static_cast<std::size_t>(sqlite3_column_bytes(q.s, i)));
  };
  StoredSummary s{text(0), text(1)};
  if (!util::valid_utf8(s.title) || !util::valid_utf8(s.preview)) return std::nullopt;
  return s;
}

}  // namespace history::agy

#include "history/fts_phrase_reader.hpp"

#include "history/raw_statement.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

namespace history::search {

// What FTS5 (format version 4) keeps in the table's `_data` rows, as this
// reader relies on it:
// - id 1, the averages: a varint row count, then one varint token total a column.
// - id 10, the structure: a 4-byte cookie, varints for the level count, the
//   segment count and the write counter, then for each level, newest first,
//   its merge count and segment count, and for each segment, oldest first,
//   its id and first and last leaf page.
// - a segment's leaf page at id (segid << 37) + page: a 2-byte offset of the
//   first rowid that continues a doclist from the page before (0 when none),
//   a 2-byte size of the page's content, the content, and after it the page
//   index: a varint offset of each term that starts on the page, the first
//   absolute and the rest from the one before.
// - a term on a page: the first one's length and bytes, each later one the
//   length it shares with the one before, its new length and new bytes; the
//   term is '0' (the main index) and the token. Its doclist follows: the first
//   rowid whole, later ones as deltas, each followed by a varint of its
//   position list's size times two plus a delete flag, and the position list.
//   A doclist runs on over as many pages as it takes; the first rowid on a
//   page it runs on to is whole, and the page header points at it. A position
//   list runs on from the fifth byte of the next page.
// - a position list: varints of each position plus two from the one before;
//   a 1 starts a column, its number following, and positions restart there.
// Segments hold a rowid at most once; where several hold it the newest tells,
// and an empty position list there (a delete) hides the row.

namespace {

constexpr int known_version = 4;
constexpr std::int64_t averages_id = 1;
constexpr std::int64_t structure_id = 10;
constexpr int segment_id_shift = 37;  // 31 bits of page, 5 of height, 1 of doclist index
constexpr std::size_t page_padding = 16;

// SQLite's varint: seven bits a byte, high bit set while more follow, and a
// ninth byte giving all eight. The bytes read, 0 if it runs past `end`.
inline std::size_t get_varint(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t& v) {
  if (p < end && p[0] < 0x80) {
    v = p[0];
    return 1;
  }
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    if (p + i >= end) return 0;
    const std::uint8_t c = p[i];
    if (i == 8) {
      v = (out << 8) | c;
      return 9;
    }
    out = (out << 7) | (c & 0x7f);
    if (!(c & 0x80)) {
      v = out;
      return i + 1;
    }
  }
  return 0;
}

// The name as an SQL identifier, quoted as SQLite quotes it.
std::string quoted_name(const std::string& name) {
  char* q = sqlite3_mprintf("\"%w\"", name.c_str());
  std::string out = q ? q : "";
  sqlite3_free(q);
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Where the quoted or bracketed word starting at `at` ends (one past its
// closing quote); npos when it does not close.
std::size_t quote_end(std::string_view s, std::size_t at) {
  const char open = s[at];
  const char close = open == '[' ? ']' : open;
  for (std::size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] != close) continue;
    if (close != ']' && i + 1 < s.size() && s[i + 1] == close) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return std::string_view::npos;
}

bool is_quote(char c) { return c == '\'' || c == '"' || c == '`' || c == '['; }

// The text of a quoted word, its doubled quotes single; a bare word as it is.
std::string dequote(std::string_view s) {
  if (s.empty() || !is_quote(s.front())) return std::string(s);
  const char close = s.front() == '[' ? ']' : s.front();
  std::string out;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    out += s[i];
    if (s[i] == close && close != ']') ++i;
  }
  return out;
}

// Splits at the separators that stand outside quotes; nothing when a quote
// does not close.
std::optional<std::vector<std::string_view>> split_outside_quotes(std::string_view s, bool (*separator)(char)) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (is_quote(s[i])) {
      i = quote_end(s, i);
      if (i == std::string_view::npos) return std::nullopt;
    } else if (separator(s[i])) {
      parts.push_back(s.substr(start, i - start));
      start = ++i;
    } else {
      ++i;
    }
  }
  parts.push_back(s.substr(start));
  return parts;
}

// The table's declaration as the reader knows it: columns with no options,
// external content, and the trigram tokenizer with its arguments.
struct Declaration {
  int columns = 0;
  std::vector<std::string> tokenizer_args;
};

std::optional<Declaration> read_declaration(std::string_view sql) {
  const std::string folded = lower(sql);
  const std::size_t using_at = folded.find("using");
  if (using_at == std::string::npos) return std::nullopt;
  std::size_t at = using_at + 5;
  while (at < sql.size() && is_space(sql[at])) ++at;
  if (folded.compare(at, 4, "fts5") != 0) return std::nullopt;
  at += 4;
  while (at < sql.size() && is_space(sql[at])) ++at;
  if (at >= sql.size() || sql[at] != '(') return std::nullopt;
  const std::size_t close = sql.rfind(')');
  if (close == std::string_view::npos || close < at || !util::trim_ascii_space(sql.substr(close + 1)).empty()) return std::nullopt;
  auto args = split_outside_quotes(sql.substr(at + 1, close - at - 1), [](char c) { return c == ','; });
  if (!args) return std::nullopt;
  Declaration d;
  bool trigram = false;
  for (std::string_view arg : *args) {
    arg = util::trim_ascii_space(arg);
    auto sides = split_outside_quotes(arg, [](char c) { return c == '='; });
    if (!sides || sides->size() > 2) return std::nullopt;
    if (sides->size() == 1) {
      // A column: one word, no UNINDEXED or other option after it.
      auto words = split_outside_quotes(arg, is_space);
      if (!words || words->size() != 1 || arg.empty()) return std::nullopt;
      ++d.columns;
      continue;
    }
    const std::string key = lower(util::trim_ascii_space((*sides)[0]));
    const std::string_view value = util::trim_ascii_space((*sides)[1]);
    if (key == "content" || key == "content_rowid") continue;
    if (key != "tokenize") return std::nullopt;
    const std::string spec = dequote(value);
    auto words = split_outside_quotes(spec, is_space);
    if (!words) return std::nullopt;
    std::vector<std::string> parts;
    for (std::string_view w : *words)
      if (!util::trim_ascii_space(w).empty()) parts.push_back(dequote(util::trim_ascii_space(w)));
    if (parts.empty() || lower(parts[0]) != "trigram") return std::nullopt;
    d.tokenizer_args.assign(parts.begin() + 1, parts.end());
    trigram = true;
  }
  if (!trigram || d.columns < 1) return std::nullopt;
  return d;
}

// The words of a match expression's one quoted phrase.
std::optional<std::string> phrase_text(std::string_view phrase) {
  if (phrase.size() < 2 || phrase.front() != '"' || phrase.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < phrase.size(); ++i) {
    if (phrase[i] == '\0') return std::nullopt;
    if (phrase[i] == '"') {
      if (i + 2 >= phrase.size() || phrase[i + 1] != '"') return std::nullopt;
      ++i;
    }
    out += phrase[i];
  }
  return out;
}

// The tokens FTS5 looks up for the phrase: the table's tokenizer, made with
// the table's arguments, run as a query runs it.
std::optional<std::vector<std::string>> phrase_tokens(sqlite3* conn, const Declaration& d, const std::string& text) {
  fts5_api* api = fts5_api_of(conn);
  if (!api) return std::nullopt;
  void* user = nullptr;
  fts5_tokenizer tokenizer{};
  if (api->xFindTokenizer(api, "trigram", &user, &tokenizer) != SQLITE_OK) return std::nullopt;
  std::vector<const char*> args;
  for (auto& a : d.tokenizer_args) args.push_back(a.c_str());
  Fts5Tokenizer* made = nullptr;
  if (tokenizer.xCreate(user, args.data(), static_cast<int>(args.size()), &made) != SQLITE_OK || !made)
    return std::nullopt;
  struct Collected {
    std::vector<std::string> tokens;
    bool unknown = false;
  } collected;
  auto add = [](void* ctx, int flags, const char* token, int n, int, int) -> int {
    auto* c = static_cast<Collected*>(ctx);
    if (flags != 0 || n <= 0) {
      c->unknown = true;
      return SQLITE_OK;
    }
    c->tokens.emplace_back(token, static_cast<std::size_t>(n));
    return SQLITE_OK;
  };
  const int rc = tokenizer.xTokenize(made, &collected, FTS5_TOKENIZE_QUERY, text.data(), static_cast<int>(text.size()), add);
  tokenizer.xDelete(made);
  if (rc != SQLITE_OK || collected.unknown || collected.tokens.empty()) return std::nullopt;
  return collected.tokens;
}

struct SegmentSpan {
  int segid = 0;
  int first = 0, last = 0;
};

// The structure record's segments, newest first; nothing unless it parses
// whole, every byte of it.
std::optional<std::vector<SegmentSpan>> read_structure(const std::vector<std::uint8_t>& rec) {
  if (rec.size() < 4) return std::nullopt;
  const std::uint8_t* p = rec.data() + 4;
  const std::uint8_t* end = rec.data() + rec.size();
  auto next = [&](std::uint64_t& v) {
    const std::size_t n = get_varint(p, end, v);
    p += n;
    return n > 0;
  };
  std::uint64_t levels = 0, segments = 0, writes = 0;
  if (!next(levels) || !next(segments) || !next(writes)) return std::nullopt;
  if (levels > 2000 || segments > 2000) return std::nullopt;
  std::vector<SegmentSpan> out;
  std::uint64_t prev_merge = 0, listed = 0;
  for (std::uint64_t level = 0; level < levels; ++level) {
    std::uint64_t merge = 0, count = 0;
    if (!next(merge) || !next(count) || count < merge || count > segments) return std::nullopt;
    if (level > 0 && prev_merge && count == 0) return std::nullopt;
    if (level + 1 == levels && merge) return std::nullopt;
    prev_merge = merge;
    listed += count;
    std::vector<SegmentSpan> in_level;
    for (std::uint64_t s = 0; s < count; ++s) {
      std::uint64_t id = 0, first = 0, last = 0;
      if (!next(id) || !next(first) || !next(last)) return std::nullopt;
      if (id == 0 || id > 0xFFFF || last < first || last > 0x7FFFFFFF) return std::nullopt;
      // A merge that took every page of a segment leaves it empty, pages 0 to 0.
      if (first == 0 && last != 0) return std::nullopt;
      if (first != 0) in_level.push_back({static_cast<int>(id), static_cast<int>(first), static_cast<int>(last)});
    }
    // A level lists its segments oldest first.
    out.insert(out.end(), in_level.rbegin(), in_level.rend());
  }
  if (p != end || listed != segments) return std::nullopt;
  return out;
}

}  // namespace

struct FtsPhraseReader::State {
  sqlite3* conn = nullptr;
  std::string data_table;
  sqlite3_blob* blob = nullptr;
  std::int64_t rows = 0, tokens = 0;
  std::vector<SegmentSpan> segments;
  std::vector<std::string> terms;  // '0' and each token of the phrase
  RawStatement idx{nullptr, sqlite3_finalize};
  RawStatement next_idx{nullptr, sqlite3_finalize};  // the page of the segment's next term after ?2

  ~State() {
    if (blob) sqlite3_blob_close(blob);
  }

  // The record of `id`, padded with zeros past its end; false when absent.
  bool load(std::int64_t id, std::vector<std::uint8_t>& out, std::size_t& size) {
    int rc = blob ? sqlite3_blob_reopen(blob, id)
                  : sqlite3_blob_open(conn, "main", data_table.c_str(), "block", id, 0, &blob);
    if (rc != SQLITE_OK) {
      if (blob && rc != SQLITE_OK) {
        sqlite3_blob_close(blob);
        blob = nullptr;
      }
      return false;
    }
    const int n = sqlite3_blob_bytes(blob);
    if (n < 0) return false;
    size = static_cast<std::size_t>(n);
    if (out.size() < size + page_padding) out.resize(size + page_padding);
    std::memset(out.data() + size, 0, page_padding);
    return sqlite3_blob_read(blob, out.data(), n, 0) == SQLITE_OK;
  }
};

namespace {

struct Page {
  std::vector<std::uint8_t> bytes;
  std::size_t nn = 0;          // the record's size
  std::uint32_t sz_leaf = 0;   // where the page index begins
  std::uint32_t rowid_off = 0; // 0 when no doclist runs on to a rowid here
  std::uint32_t first_term = 0;  // 0 when no term starts here
  std::uint32_t pgidx = 0;     // just past the first term's offset in the page index
};

constexpr std::uint32_t no_end = std::numeric_limits<std::uint32_t>::max();

// One term's doclist in one segment, an entry at a time.
class SegmentCursor {
 public:
  SegmentCursor(FtsPhraseReader::State& state, const SegmentSpan& span) : state_(&state), span_(span) {}

  // Finds the term; false when a page did not parse. `eof` when it is absent.
  bool seek(const std::string& term) {
    sqlite3_stmt* q = state_->idx.get();
    sqlite3_reset(q);
    sqlite3_bind_int(q, 1, span_.segid);
    sqlite3_bind_blob(q, 2, term.data(), static_cast<int>(term.size()), SQLITE_STATIC);
    int pgno = span_.first;
    const int rc = sqlite3_step(q);
    if (rc == SQLITE_ROW) {
      if (sqlite3_column_type(q, 0) != SQLITE_INTEGER) return false;
      const std::int64_t v = sqlite3_column_int64(q, 0);
      if (v < 0) return false;
      pgno = static_cast<int>(std::max<std::int64_t>(v >> 1, span_.first));
    } else if (rc != SQLITE_DONE) {
      return false;
    }
    sqlite3_reset(q);
    if (pgno > span_.last || !load(pgno) || page_.first_term == 0) return false;
    const std::uint8_t* a = page_.bytes.data();
    const std::uint8_t* leaf_end = a + page_.sz_leaf;
    const std::uint8_t* index_end = a + page_.nn;
    std::uint32_t term_off = page_.first_term, index_at = page_.pgidx;
    std::string current;
    for (bool first = true;; first = false) {
      const std::uint8_t* p = a + term_off;
      std::uint64_t keep = 0, fresh = 0;
      std::size_t n = 0;
      if (!first && (n = get_varint(p, leaf_end, keep)) == 0) return false;
      p += n;
      if ((n = get_varint(p, leaf_end, fresh)) == 0) return false;
      p += n;
      if (keep > current.size() || fresh == 0 || fresh > static_cast<std::uint64_t>(leaf_end - p)) return false;
      current.resize(keep);
      current.append(reinterpret_cast<const char*>(p), fresh);
      p += fresh;
      const int c = current.compare(term);
      std::uint32_t next_term = no_end;
      if (a + index_at < index_end) {
        std::uint64_t delta = 0;
        const std::size_t m = get_varint(a + index_at, index_end, delta);
        if (m == 0 || delta == 0 || term_off + delta >= page_.sz_leaf) return false;
        index_at += static_cast<std::uint32_t>(m);
        next_term = term_off + static_cast<std::uint32_t>(delta);
      }
      if (c > 0) {
        eof = true;
        return true;
      }
      if (c == 0) {
        end_of_doclist_ = next_term;
        off_ = static_cast<std::uint32_t>(p - a);
        return first_rowid();
      }
      if (next_term == no_end) {
        eof = true;
        return true;
      }
      term_off = next_term;
    }
  }

  // Moves to the next entry of the doclist; false when a page did not parse.
  // Most entries lie whole within their page, a byte each for the delta and
  // the size: those are read here, the rest by advance().
  bool step() {
    if (!continued_ && end_ + 2 <= page_.sz_leaf && end_ < end_of_doclist_) {
      const std::uint8_t* p = page_.bytes.data() + end_;
      const std::uint8_t delta = p[0], size = p[1];
      const std::uint32_t bytes = size >> 1;
      const std::uint32_t at = end_ + 2;
      if (delta != 0 && delta < 0x80 && size < 0x80 && at + bytes <= page_.sz_leaf && at + bytes <= end_of_doclist_) {
        rowid += delta;
        positions = p + 2;
        position_bytes = bytes;
        off_ = at;
        end_ = at + bytes;
        return true;
      }
    }
    return advance();
  }

  bool advance() {
    const std::uint8_t* a = page_.bytes.data();
    if (end_ < page_.sz_leaf && !continued_) {
      if (end_ >= end_of_doclist_) {
        eof = true;
        return end_ == end_of_doclist_;
      }
      std::uint64_t delta = 0;
      const std::size_t n = get_varint(a + end_, a + page_.sz_leaf, delta);
      if (n == 0 || delta == 0) return false;
      rowid = static_cast<std::int64_t>(static_cast<std::uint64_t>(rowid) + delta);
      off_ = end_ + static_cast<std::uint32_t>(n);
      return arrive();
    }
    if (end_ < page_.sz_leaf) {
      // On a page the position list ran on to: what follows it is the page's
      // own first rowid, or the next term.
      if (page_.rowid_off != 0) return page_.rowid_off == end_ && rowid_on_page();
      eof = true;
      return page_.first_term == end_;
    }
    if (span_.last <= pgno_) {
      eof = true;
      return true;
    }
    if (!load(pgno_ + 1)) return false;
    if (page_.rowid_off == 4) return rowid_on_page();
    eof = true;
    return page_.rowid_off == 0 && page_.first_term == 4;
  }

  // Moves on to the entry that starts the last of the doclist's pages whose
  // first rowid is at most `target`, halving the pages between: no term starts
  // on the pages a doclist runs on over up to the next term's page in the
  // segment, and each of them holds the whole rowid of the first entry that
  // starts on it (none where a position list runs on over all of it). Where
  // no such page lies ahead, it stays. False when a page did not parse.
  bool jump(const std::string& term, std::int64_t target) {
    if (eof || rowid >= target || end_of_doclist_ != no_end) return true;
    sqlite3_stmt* q = state_->next_idx.get();
    sqlite3_reset(q);
    sqlite3_bind_int(q, 1, span_.segid);
    sqlite3_bind_blob(q, 2, term.data(), static_cast<int>(term.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(q);
    const bool integer = rc == SQLITE_ROW && sqlite3_column_type(q, 0) == SQLITE_INTEGER;
    const std::int64_t next = integer ? sqlite3_column_int64(q, 0) >> 1 : std::int64_t{span_.last} + 1;
    sqlite3_reset(q);
    if ((rc == SQLITE_ROW && !integer) || (rc != SQLITE_ROW && rc != SQLITE_DONE) || next > span_.last + 1)
      return false;
    // At or before this page, the doclist ends on it (its first entry ran on to it).
    if (next <= pgno_) return true;
    int hi = static_cast<int>(next) - 1;
    int lo = pgno_ + 1, best = 0;
    std::int64_t best_rowid = 0;
    // A few pages are read through sooner than halved.
    if (hi - lo < 4) return true;
    Page probe;
    while (lo <= hi) {
      const int mid = lo + (hi - lo) / 2;
      int at = mid;
      std::optional<std::int64_t> first;
      for (; at >= lo && !first; --at) {
        if (!load_page(at, probe) || probe.first_term != 0) return false;
        if (probe.rowid_off == 0) continue;
        std::uint64_t v = 0;
        const std::uint8_t* a = probe.bytes.data();
        if (get_varint(a + probe.rowid_off, a + probe.sz_leaf, v) == 0) return false;
        first = static_cast<std::int64_t>(v);
      }
      ++at;
      if (!first) {
        lo = mid + 1;
      } else if (*first <= rowid || (best && *first <= best_rowid)) {
        return false;  // rowids ascend over a doclist
      } else if (*first <= target) {
        best = at, best_rowid = *first;
        lo = mid + 1;
      } else {
        hi = at - 1;
      }
    }
    if (!best) return true;
    if (!load(best)) return false;
    return rowid_on_page();
  }

  bool eof = false;
  std::int64_t rowid = 0;
  const std::uint8_t* positions = nullptr;
  std::uint32_t position_bytes = 0;

 private:
  bool load(int pgno) {
    if (!load_page(pgno, page_)) return false;
    pgno_ = pgno;
    continued_ = false;
    return true;
  }

  // Reads leaf page `pgno` of the segment into `page`; false when it does not parse.
  bool load_page(int pgno, Page& page) {
    std::size_t n = 0;
    if (!state_->load((static_cast<std::int64_t>(span_.segid) << segment_id_shift) + pgno, page.bytes, n) || n < 4 ||
        n > 0xFFFF + 0xFFFF)
      return false;
    const std::uint8_t* a = page.bytes.data();
    page.nn = n;
    page.rowid_off = (static_cast<std::uint32_t>(a[0]) << 8) | a[1];
    page.sz_leaf = (static_cast<std::uint32_t>(a[2]) << 8) | a[3];
    if (page.sz_leaf < 4 || page.sz_leaf > n) return false;
    if (page.rowid_off != 0 && (page.rowid_off < 4 || page.rowid_off >= page.sz_leaf)) return false;
    page.first_term = 0;
    page.pgidx = page.sz_leaf;
    if (page.sz_leaf < n) {
      std::uint64_t first = 0;
      const std::size_t m = get_varint(a + page.sz_leaf, a + n, first);
      if (m == 0 || first < 4 || first >= page.sz_leaf) return false;
      page.first_term = static_cast<std::uint32_t>(first);
      page.pgidx += static_cast<std::uint32_t>(m);
    }
    return true;
  }

  // The term's first rowid, at off_ or, where the term ends its page, at the
  // start of the next.
  bool first_rowid() {
    if (off_ >= page_.sz_leaf) {
      if (span_.last <= pgno_ || !load(pgno_ + 1) || page_.rowid_off != 4) return false;
      off_ = 4;
      end_of_doclist_ = page_.first_term ? page_.first_term : no_end;
    }
    std::uint64_t v = 0;
    const std::uint8_t* a = page_.bytes.data();
    const std::size_t n = get_varint(a + off_, a + page_.sz_leaf, v);
    if (n == 0) return false;
    rowid = static_cast<std::int64_t>(v);
    off_ += static_cast<std::uint32_t>(n);
    return arrive();
  }

  // The whole rowid the page header points at; the doclist ends at the page's
  // first term, if one starts here.
  bool rowid_on_page() {
    std::uint64_t v = 0;
    const std::uint8_t* a = page_.bytes.data();
    const std::size_t n = get_varint(a + page_.rowid_off, a + page_.sz_leaf, v);
    if (n == 0 || static_cast<std::int64_t>(v) <= rowid) return false;
    rowid = static_cast<std::int64_t>(v);
    off_ = page_.rowid_off + static_cast<std::uint32_t>(n);
    end_of_doclist_ = page_.first_term ? page_.first_term : no_end;
    if (page_.first_term && page_.first_term < off_) return false;
    return arrive();
  }

  // Reads the entry's position list size at off_, and finds its positions,
  // gathered from the pages it runs on over when it does not end on this one.
  bool arrive() {
    const std::uint8_t* a = page_.bytes.data();
    std::uint64_t v = 0;
    const std::size_t n = get_varint(a + off_, a + page_.sz_leaf, v);
    if (n == 0 || v > 0xFFFFFFFFull) return false;
    off_ += static_cast<std::uint32_t>(n);
    position_bytes = static_cast<std::uint32_t>(v >> 1);
    if (off_ > end_of_doclist_) return false;
    if (static_cast<std::uint64_t>(off_) + position_bytes <= page_.sz_leaf) {
      positions = a + off_;
      end_ = off_ + position_bytes;
      continued_ = false;
      if (end_ > end_of_doclist_) return false;
      return true;
    }
    if (end_of_doclist_ != no_end) return false;
    spill_.assign(a + off_, a + page_.sz_leaf);
    std::uint32_t rest = position_bytes - (page_.sz_leaf - off_);
    while (rest > 0) {
      if (span_.last <= pgno_ || !load(pgno_ + 1)) return false;
      const std::uint32_t room = page_.sz_leaf - 4;
      const std::uint32_t take = std::min(rest, room);
      // A page the list runs on over holds nothing else.
      if (take < rest && (page_.rowid_off != 0 || page_.first_term != 0)) return false;
      spill_.insert(spill_.end(), page_.bytes.data() + 4, page_.bytes.data() + 4 + take);
      rest -= take;
      end_ = 4 + take;
    }
    spill_.resize(spill_.size() + page_padding, 0);
    positions = spill_.data();
    continued_ = true;
    return true;
  }

  FtsPhraseReader::State* state_;
  SegmentSpan span_;
  Page page_;
  int pgno_ = 0;
  std::uint32_t off_ = 0;              // where the current entry's positions begin
  std::uint32_t end_ = 0;              // just past them, on the current page
  std::uint32_t end_of_doclist_ = no_end;  // where the next term begins on this page
  bool continued_ = false;             // the current page was reached through the position list
  std::vector<std::uint8_t> spill_;
};

// One token's entries over every segment, by rowid: where several segments
// hold a rowid the newest tells, and an empty entry there hides the row.
class TokenStream {
 public:
  // Opens the stream on its first entry at or after `from`, reached by a jump
  // through each segment's pages rather than a read through the entries before.
  bool open(FtsPhraseReader::State& state, const std::string& term, std::int64_t from) {
    for (auto& span : state.segments) {
      SegmentCursor c(state, span);
      if (!c.seek(term) || !c.jump(term, from)) return false;
      if (!c.eof) cursors_.push_back(std::move(c));
    }
    return settle() && seek(from);
  }
  bool eof() const { return cursors_.empty(); }
  const SegmentCursor& head() const { return cursors_[lead_]; }
  std::int64_t rowid() const { return cursors_[lead_].rowid; }

  bool next() {
    SegmentCursor& c = cursors_[lead_];
    if (!c.step()) return false;
    if (!c.eof && c.rowid < second_ && c.position_bytes > 0) return true;
    return settle();
  }
  // Moves on to the first entry at or after `rowid`.
  bool seek(std::int64_t rowid) {
    while (!eof() && this->rowid() < rowid)
      if (!next()) return false;
    return true;
  }

 private:
  // Finds the lead: the lowest rowid, the newest segment among those holding
  // it; the older ones step past it.
  bool settle() {
    for (;;) {
      std::erase_if(cursors_, [](const SegmentCursor& c) { return c.eof; });
      if (cursors_.empty()) return true;
      // The first of the lowest rowid is the newest: the cursors stand newest first.
      lead_ = 0;
      for (std::size_t i = 1; i < cursors_.size(); ++i)
        if (cursors_[i].rowid < cursors_[lead_].rowid) lead_ = i;
      const std::int64_t rowid = cursors_[lead_].rowid;
      second_ = std::numeric_limits<std::int64_t>::max();
      for (std::size_t i = 0; i < cursors_.size(); ++i) {
        if (i == lead_) continue;
        // Rowids ascend within a segment, so one step takes an older entry past it.
        if (cursors_[i].rowid == rowid && !cursors_[i].advance()) return false;
        if (!cursors_[i].eof) second_ = std::min(second_, cursors_[i].rowid);
      }
      if (cursors_[lead_].position_bytes > 0) return true;
      if (!cursors_[lead_].advance()) return false;
    }
  }

  std::vector<SegmentCursor> cursors_;
  std::size_t lead_ = 0;
  std::int64_t second_ = std::numeric_limits<std::int64_t>::max();
};

// Instances in a one-token phrase's position list: one a position, as
// xPhraseFirst and xPhraseNext step through it. Nothing when it is malformed.
inline std::optional<std::uint32_t> count_positions(const std::uint8_t* p, std::uint32_t n) {
  const std::uint8_t* end = p + n;
  std::uint32_t count = 0;
  while (p < end) {
    const std::uint8_t c = *p;
    if (c >= 2 && c < 0x80) {
      ++count, ++p;
      continue;
    }
    std::uint64_t v = 0;
    std::size_t m = get_varint(p, end, v);
    if (m == 0 || v == 0) return std::nullopt;
    p += m;
    if (v == 1) {
      // A column starts: its number, then its first position.
      if ((m = get_varint(p, end, v)) == 0) return std::nullopt;
      p += m;
      if ((m = get_varint(p, end, v)) == 0 || v < 2) return std::nullopt;
      p += m;
    }
    ++count;
  }
  return count;
}

// Positions as FTS5's position list reader gives them: the column in the
// high 32 bits, the offset in the low 31.
inline bool decode_positions(const std::uint8_t* p, std::uint32_t n, std::vector<std::int64_t>& out) {
  out.clear();
  const std::uint8_t* end = p + n;
  std::int64_t at = 0;
  const std::int64_t low = 0x7FFFFFFF;
  while (p < end) {
    std::uint64_t v = 0;
    std::size_t m = get_varint(p, end, v);
    if (m == 0 || v == 0 || v > 0xFFFFFFFFull) return false;
    p += m;
    if (v == 1) {
      std::uint64_t column = 0;
      if ((m = get_varint(p, end, column)) == 0 || column > 0xFFFFFFFFull) return false;
      p += m;
      if ((m = get_varint(p, end, v)) == 0 || v < 2 || v > 0xFFFFFFFFull) return false;
      p += m;
      at = (static_cast<std::int64_t>(column) << 32) + ((static_cast<std::int64_t>(v) - 2) & low);
    } else {
      at = (at & (low << 32)) + ((at + (static_cast<std::int64_t>(v) - 2)) & low);
    }
    out.push_back(at);
  }
  return true;
}

// Matches passed to the sink a thousand at a time.
struct Batch {
  Batch(FtsPhraseReader::Sink s, void* c) : sink(s), context(c) {}
  FtsPhraseReader::Sink sink;
  void* context;
  std::size_t n = 0;
  std::int64_t rowids[1024];
  std::uint32_t counts[1024];
  void add(std::int64_t rowid, std::uint32_t count) {
    rowids[n] = rowid;
    counts[n] = count;
    if (++n == 1024) flush();
  }
  bool flush() {
    if (n > 0) sink(context, rowids, counts, n);
    n = 0;
    return true;
  }
};

}  // namespace

FtsPhraseReader::FtsPhraseReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
FtsPhraseReader::FtsPhraseReader(FtsPhraseReader&&) noexcept = default;
FtsPhraseReader& FtsPhraseReader::operator=(FtsPhraseReader&&) noexcept = default;
FtsPhraseReader::~FtsPhraseReader() = default;

std::int64_t FtsPhraseReader::rows() const { return state_->rows; }
std::int64_t FtsPhraseReader::tokens() const { return state_->tokens; }

std::optional<FtsPhraseReader> FtsPhraseReader::open(sqlite3* conn, std::string_view table, std::string_view phrase) {
  auto text = phrase_text(phrase);
  if (!text) return std::nullopt;
  auto state = std::make_unique<State>();
  state->conn = conn;
  state->data_table = std::string(table) + "_data";
  std::optional<Declaration> declared;
  {
    RawStatement q = prepare_raw(conn, "SELECT sql FROM main.sqlite_schema WHERE type = 'table' AND name = ?1");
    if (!q) return std::nullopt;
    sqlite3_bind_text(q.get(), 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
    if (sqlite3_step(q.get()) != SQLITE_ROW || sqlite3_column_type(q.get(), 0) != SQLITE_TEXT) return std::nullopt;
    declared = read_declaration(
        {reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 0)),
         static_cast<std::size_t>(sqlite3_column_bytes(q.get(), 0))});
  }
  if (!declared) return std::nullopt;
  {
    RawStatement q = prepare_raw(conn, fmt::format("SELECT v FROM main.{} WHERE k = 'version'",
                                            quoted_name(std::string(table) + "_config")));
    if (!q || sqlite3_step(q.get()) != SQLITE_ROW || sqlite3_column_type(q.get(), 0) != SQLITE_INTEGER ||
        sqlite3_column_int64(q.get(), 0) != known_version)
      return std::nullopt;
  }
  std::vector<std::uint8_t> record;
  std::size_t size = 0;
  if (!state->load(structure_id, record, size)) return std::nullopt;
  record.resize(size);
  auto segments = read_structure(record);
  if (!segments) return std::nullopt;
  state->segments = std::move(*segments);
  // A table never written to holds an empty averages record.
  record.clear();
  if (!state->load(averages_id, record, size)) return std::nullopt;
  {
    const std::uint8_t* p = record.data();
    const std::uint8_t* end = p + size;
    std::uint64_t v = 0;
    if (size > 0) {
      std::size_t n = get_varint(p, end, v);
      if (n == 0) return std::nullopt;
      p += n;
      state->rows = static_cast<std::int64_t>(v);
      for (int column = 0; column < declared->columns; ++column) {
        if ((n = get_varint(p, end, v)) == 0) return std::nullopt;
        p += n;
        state->tokens += static_cast<std::int64_t>(v);
      }
      if (p != end) return std::nullopt;
    }
  }
  auto tokens = phrase_tokens(conn, *declared, *text);
  if (!tokens) return std::nullopt;
  for (auto& t : *tokens) state->terms.push_back("0" + t);
  state->idx = prepare_raw(conn, fmt::format("SELECT pgno FROM main.{} WHERE segid = ?1 AND term <= ?2 ORDER BY term DESC "
                                         "LIMIT 1",
                                         quoted_name(std::string(table) + "_idx")));
  state->next_idx = prepare_raw(conn, fmt::format("SELECT pgno FROM main.{} WHERE segid = ?1 AND term > ?2 ORDER BY term "
                                              "LIMIT 1",
                                              quoted_name(std::string(table) + "_idx")));
  if (!state->idx || !state->next_idx) return std::nullopt;
  return FtsPhraseReader(std::move(state));
}

bool FtsPhraseReader::read(std::int64_t from, std::int64_t to, Sink sink, void* context) {
  if (from > to) return true;
  State& s = *state_;
  std::vector<TokenStream> streams(s.terms.size());
  for (std::size_t i = 0; i < streams.size(); ++i)
    if (!streams[i].open(s, s.terms[i], from)) return false;
  Batch batch{sink, context};
  if (streams.size() == 1) {
    TokenStream& t = streams[0];
    while (!t.eof() && t.rowid() <= to) {
      const SegmentCursor& h = t.head();
      // Most often one position, in one byte.
      if (h.position_bytes == 1 && h.positions[0] >= 2 && h.positions[0] < 0x80) {
        batch.add(h.rowid, 1);
      } else {
        auto count = count_positions(h.positions, h.position_bytes);
        if (!count) return false;
        batch.add(h.rowid, *count);
      }
      if (!t.next()) return false;
    }
    batch.flush();
    return true;
  }
  // Every token at one rowid, then the positions where they stand in a row.
  std::vector<std::vector<std::int64_t>> at(streams.size());
  std::vector<std::size_t> k(streams.size());
  for (;;) {
    std::int64_t target = std::numeric_limits<std::int64_t>::min();
    for (auto& t : streams) {
      if (t.eof()) return batch.flush();
      target = std::max(target, t.rowid());
    }
    if (target > to) return batch.flush();
    bool aligned = true;
    for (auto& t : streams) {
      if (!t.seek(target)) return false;
      if (t.eof()) return batch.flush();
      if (t.rowid() != target) aligned = false;
    }
    if (!aligned) continue;
    // Most often each token stands once in the row, its position in one byte.
    bool single = true;
    for (auto& t : streams) single = single && t.head().position_bytes == 1 && t.head().positions[0] >= 2 &&
                                      t.head().positions[0] < 0x80;
    if (single) {
      bool in_a_row = true;
      for (std::size_t i = 1; i < streams.size(); ++i)
        in_a_row = in_a_row && streams[i].head().positions[0] == streams[0].head().positions[0] + i;
      if (in_a_row) batch.add(target, 1);
      for (auto& t : streams)
        if (!t.next()) return false;
      continue;
    }
    for (std::size_t i = 0; i < streams.size(); ++i)
      if (!decode_positions(streams[i].head().positions, streams[i].head().position_bytes, at[i])) return false;
    std::uint32_t count = 0;
    std::fill(k.begin(), k.end(), 0);
    for (const std::int64_t start : at[0]) {
      bool all = true;
      for (std::size_t i = 1; i < streams.size() && all; ++i) {
        const std::int64_t want = start + static_cast<std::int64_t>(i);
        while (k[i] < at[i].size() && at[i][k[i]] < want) ++k[i];
        all = k[i] < at[i].size() && at[i][k[i]] == want;
      }
      if (all) ++count;
    }
    if (count > 0) batch.add(target, count);
    for (auto& t : streams)
      if (!t.next()) return false;
  }
}

}  // namespace history::search

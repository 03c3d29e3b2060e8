// One phrase's matches read straight from an FTS5 table's own storage: its
// structure and averages records and the segments' leaf pages, in place of a
// walk through FTS5's cursor, which costs tens of nanoseconds a match where
// reading the doclists costs a few. Only an index of the format this reader
// knows is read; anything else, at any point, is reported, and the caller
// walks the phrase through FTS5 instead, which gives the same answer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

namespace history::search {

class FtsPhraseReader {
 public:
  // Called for matches in rowid order, `n` at a time: each one's rowid and
  // how often the phrase occurs in it, as bm25 counts instances.
  using Sink = void (*)(void* context, const std::int64_t* rowids, const std::uint32_t* counts, std::size_t n);

  // A reader of `phrase` (one FTS5 phrase, quoted as in a match expression) in
  // the table; nothing when the table or the phrase is not of the kind it
  // reads. The connection must stay in one read transaction while it is used.
  static std::optional<FtsPhraseReader> open(sqlite3* conn, std::string_view table, std::string_view phrase);

  FtsPhraseReader(FtsPhraseReader&&) noexcept;
  FtsPhraseReader& operator=(FtsPhraseReader&&) noexcept;
  ~FtsPhraseReader();

  // The table's row count and its token count over every column, as
  // xRowCount and xColumnTotalSize(-1) give them.
  std::int64_t rows() const;
  std::int64_t tokens() const;

  // Passes each match whose rowid is in [from, to] to the sink, in rowid
  // order. False when a page read did not parse as the reader knows it:
  // whatever was passed before then is to be dropped.
  bool read(std::int64_t from, std::int64_t to, Sink sink, void* context);

  struct State;  // the reader's own, opaque

 private:
  explicit FtsPhraseReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace history::search

// OpenCode sessions: its database `opencode.db` (tables message and part, one
// JSON document a row) or the older storage folder (one JSON file a message
// and a part), turned into the records the assembly numbers.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <memory>

#include "history/message.hpp"

struct sqlite3_stmt;
namespace simdjson::dom { class element; }

namespace history::opencode {

// Bounds of one session read: the earliest messages and parts only.
inline constexpr std::int64_t max_messages = 4096;
inline constexpr std::int64_t max_parts = 512;
// With the part-size cap on (the summary), longer parts are not read.
inline constexpr std::size_t part_size_cap = 262'144;

// One parsed JSON document; root() stays valid as long as the document lives.
class JsonDoc {
 public:
  struct Impl;
  explicit JsonDoc(std::unique_ptr<Impl> impl);
  ~JsonDoc();
  JsonDoc(JsonDoc&&) noexcept;
  JsonDoc& operator=(JsonDoc&&) noexcept;
  simdjson::dom::element root() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The file (only its first `limit` bytes when given) as one JSON value;
// nothing on any failure.
std::optional<JsonDoc> read_json_file(const std::filesystem::path& path, std::optional<std::size_t> limit);

// The values of the part query's rows ("SELECT data FROM part WHERE
// message_id=?1 ..."), stepped from a bound statement: rows whose data is not
// text, is longer than `max_len` bytes (checked before the text is fetched)
// or does not parse are skipped; a step error ends the list.
std::vector<JsonDoc> parse_part_rows(sqlite3_stmt* stmt, std::optional<std::size_t> max_len);

// Each file through read_json_file with the limit, in the given order; files
// that give nothing are skipped.
std::vector<JsonDoc> read_part_files(const std::vector<std::filesystem::path>& paths, std::optional<std::size_t> limit);

// The entries directly in the folder whose extension is exactly "json",
// sorted by path, the first n; an unreadable folder gives none.
std::vector<std::filesystem::path> list_json_files(const std::filesystem::path& folder, std::size_t n);

// One session, from "<opencode.db>\x1f<session id>" or from a storage
// session file. Records already passed the internal-frame filter.
std::vector<extract::ExtractedMessage> read_messages(const std::filesystem::path& path, bool text_only,
                                                     bool cap_part_size, const std::set<std::string>& accepted);

}  // namespace history::opencode

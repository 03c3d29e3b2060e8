// The memory store: a bot's own notes (target `memory`, one list per bot id)
// and the user profile every bot shares (target `user`), each a short list of
// entries in app.db's memory_entries under a character budget. It is the only
// code that writes that table; every text passes the content scan first.
//
// Writes that check before they write (an add, an edit by id or by fragment)
// run their checks and their one writing statement inside one BEGIN IMMEDIATE
// transaction on the locked connection: the desktop and every memory server
// write these lists over connections of their own, and two adds that read the
// list apart could otherwise both pass the budget. The budget (a bot file) is
// read before the transaction, so no file work holds the database.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "memory/entries.hpp"
#include "util/result.hpp"

namespace db {
class Db;
class Locked;
}  // namespace db

namespace memory {

enum class MemoryTarget { Memory, User };
// "memory" or "user".
std::string_view target_text(MemoryTarget target);

// The error of every memory operation: a fixed code the front end branches on.
struct MemoryError {
  std::string code;
  std::string message;
  std::optional<std::string> kind;    // code "scan" only
  std::optional<std::uint64_t> used;  // code "limit" only
  std::optional<std::uint64_t> limit;
  bool operator==(const MemoryError&) const = default;
};
// {code, message, kind?, used?, limit?}: absent fields left out.
void to_json(nlohmann::ordered_json& out, const MemoryError& error);
MemoryError memory_error(std::string code, std::string message);

template <class T>
using MemoryResult = util::Expected<T, MemoryError>;

// One scope's list as the user and the models see it.
struct MemoryLedger {
  std::string target;
  std::string bot_id;  // as handed in; '' for `user`
  std::vector<MemoryEntry> entries;
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
};
void to_json(nlohmann::ordered_json& out, const MemoryLedger& ledger);

// Where a list lives: (target text, bot id text).
struct Scope {
  MemoryTarget target = MemoryTarget::User;
  std::string bot_id;
};

// What the content scan found: its kind ("injection", "secret", "invisible") and detail.
struct Finding {
  std::string detail;
  std::string kind;
  bool operator==(const Finding&) const = default;
};

struct AddOutcome {
  MemoryEntry entry;
  bool created = false;  // false: the identical entry was already there
  std::uint64_t used = 0;  // what the scope's entries count once the add is in
};

struct Located {
  MemoryEntry entry;
  std::vector<MemoryEntry> entries;  // the scope as listed
};

namespace store {

constexpr std::uint64_t kUserCharLimit = 1375;
constexpr std::uint64_t kDefaultBotCharLimit = 2200;

// Exactly "memory" or "user", else "bad_target".
MemoryResult<MemoryTarget> parse_memory_target(std::string_view text);
// `user` ignores the bot id; `memory` needs one that is not blank, and trims it.
MemoryResult<Scope> resolve_scope(MemoryTarget target, const std::optional<std::string>& bot_id);

// Injection wording, credential shapes and invisible characters, in that order.
std::optional<Finding> scan_content(std::string_view text);
// The patterns of the injection table, then the secret table's, in table order.
std::vector<std::string_view> scan_pattern_sources();
// The number of patterns of the injection and the secret table that compiled.
std::size_t compiled_pattern_count();
// The text trimmed, refused when empty ("empty") or when the scan finds something ("scan").
MemoryResult<std::string> check_content(std::string_view text);

// "- {content}" lines joined by line feeds.
std::string render_entries(const std::vector<MemoryEntry>& entries);
// Characters (Unicode scalar values) of the rendering.
std::uint64_t used_chars(const std::vector<MemoryEntry>& entries);
// The same count for `entries` texts of `content_chars` characters in all.
std::uint64_t rendered_chars(std::uint64_t content_chars, std::uint64_t entries);
// The same count for the scope as stored, without listing it.
MemoryResult<std::uint64_t> used_chars(db::Db& db, MemoryTarget target, const std::optional<std::string>& bot_id);
// 1375 for `user`; for `memory` the bot's memoryCharLimit, read afresh, and
// 2200 when it is 0 or the bot does not load.
std::uint64_t char_limit(MemoryTarget target, const std::string& bot_id);
MemoryResult<void> check_limit(const std::vector<MemoryEntry>& entries, std::uint64_t budget);
// "limit" when `used` characters exceed `budget`.
MemoryResult<void> check_used(std::uint64_t used, std::uint64_t budget);

MemoryResult<std::vector<MemoryEntry>> list_entries(db::Db& db, MemoryTarget target,
                                                    const std::optional<std::string>& bot_id);
MemoryResult<MemoryLedger> ledger(db::Db& db, MemoryTarget target, const std::optional<std::string>& bot_id);
MemoryResult<AddOutcome> add_entry(db::Db& db, MemoryTarget target, const std::optional<std::string>& bot_id,
                                   std::string_view content, const std::string& source);
MemoryResult<MemoryEntry> update_entry(db::Db& db, const std::string& id, std::string_view content);
MemoryResult<Located> locate_entry(db::Db& db, MemoryTarget target, const std::optional<std::string>& bot_id,
                                   std::string_view fragment);
MemoryResult<MemoryEntry> replace_entry(db::Db& db, MemoryTarget target, const std::optional<std::string>& bot_id,
                                        std::string_view fragment, std::string_view content);
MemoryResult<MemoryEntry> remove_matching(db::Db& db, MemoryTarget target, const std::optional<std::string>& bot_id,
                                          std::string_view fragment);
MemoryResult<void> delete_entry(db::Db& db, const std::string& id);
MemoryResult<std::uint64_t> delete_target_entries(db::Db& db, MemoryTarget target,
                                                  const std::optional<std::string>& bot_id);
MemoryResult<std::uint64_t> delete_bot_entries(db::Db& db, const std::string& bot_id);

// ---- forms for a connection the caller holds, inside its own transaction ----

// Locks the connection, begins an immediate transaction, runs `body` and
// commits when it succeeds; any failure rolls everything back.
MemoryResult<void> in_transaction(db::Db& db, const std::function<MemoryResult<void>(const db::Locked&)>& body);

MemoryResult<std::optional<MemoryEntry>> entry_by_id(const db::Locked& conn, const std::string& id);
// An add after its scope and content check: the duplicate look-up, the budget, the insert.
MemoryResult<AddOutcome> add_checked(const db::Locked& conn, const Scope& scope, const std::string& content,
                                     const std::string& source, std::uint64_t budget);
// An edit by id after its look-up: `content` is the content check's answer,
// reported only when the entry is there; `budget` is that of the entry's scope.
MemoryResult<MemoryEntry> update_checked(const db::Locked& conn, const std::string& id,
                                         const MemoryResult<std::string>& content, std::uint64_t budget);
MemoryResult<void> delete_entry(const db::Locked& conn, const std::string& id);

}  // namespace store
}  // namespace memory

#include "memory/store.hpp"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bots/store.hpp"
#include "db/db.hpp"
#include "db/sql.hpp"
#include "memory/db_access.hpp"
#include "util/json_member.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace memory {

using db_access::from_db;
using db_access::guarded;

std::string_view target_text(MemoryTarget target) { return target == MemoryTarget::User ? "user" : "memory"; }

MemoryError memory_error(std::string code, std::string message) {
  MemoryError e;
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}

void to_json(nlohmann::ordered_json& out, const MemoryError& e) {
  out = nlohmann::ordered_json::object();
  out["code"] = e.code;
  out["message"] = e.message;
  util::set_if_present(out, "kind", e.kind);
  util::set_if_present(out, "used", e.used);
  util::set_if_present(out, "limit", e.limit);
}

void to_json(nlohmann::ordered_json& out, const MemoryLedger& l) {
  out = nlohmann::ordered_json::object();
  out["target"] = l.target;
  out["botId"] = l.bot_id;
  out["entries"] = nlohmann::ordered_json::array();
  for (const auto& e : l.entries) out["entries"].push_back(e);
  out["used"] = l.used;
  out["limit"] = l.limit;
}

namespace store {
namespace {

constexpr const char* kEntryColumns =
    "SELECT id, target, bot_id, content, source, created_at, updated_at FROM memory_entries";

MemoryResult<MemoryEntry> read_entry_row(SQLite::Statement& q) {
  MemoryEntry e;
  e.id = TRY(from_db(db::sql::text(q.getColumn(0))));
  e.target = TRY(from_db(db::sql::text(q.getColumn(1))));
  e.bot_id = TRY(from_db(db::sql::text(q.getColumn(2))));
  e.content = TRY(from_db(db::sql::text(q.getColumn(3))));
  e.source = TRY(from_db(db::sql::text(q.getColumn(4))));
  e.created_at = TRY(from_db(db::sql::integer(q.getColumn(5))));
  e.updated_at = TRY(from_db(db::sql::integer(q.getColumn(6))));
  return e;
}

MemoryResult<std::optional<MemoryEntry>> first_entry(SQLite::Statement& q) {
  if (!q.executeStep()) return std::nullopt;
  return TRY(read_entry_row(q));
}

MemoryResult<std::vector<MemoryEntry>> scope_entries(const db::Locked& conn, const std::string& target,
                                                     const std::string& bot_id) {
  return guarded([&]() -> MemoryResult<std::vector<MemoryEntry>> {
    // Ties of one millisecond go by id, so every reader of a scope sees the
    // same order whatever the order of insertion.
    SQLite::Statement q(conn.conn(), std::string(kEntryColumns) +
                                         " WHERE target=?1 AND bot_id=?2 ORDER BY created_at ASC, id ASC");
    q.bind(1, target);
    q.bind(2, bot_id);
    std::vector<MemoryEntry> out;
    while (q.executeStep()) out.push_back(TRY(read_entry_row(q)));
    return out;
  });
}

// What the rendering of a scope's entries counts, and the row whose text is
// `same` when there is one, read in one walk over their texts alone: an add
// must not grow with the store by listing and rendering every entry.
struct ScopeUse {
  std::uint64_t used = 0;
  std::optional<std::int64_t> same_row;
};

MemoryResult<ScopeUse> scope_use(const db::Locked& conn, const std::string& target, const std::string& bot_id,
                                 std::optional<std::string_view> same = std::nullopt) {
  return guarded([&]() -> MemoryResult<ScopeUse> {
    SQLite::Statement q(conn.conn(), "SELECT rowid, content FROM memory_entries WHERE target=?1 AND bot_id=?2");
    q.bind(1, target);
    q.bind(2, bot_id);
    ScopeUse out;
    std::uint64_t chars = 0;
    std::uint64_t count = 0;
    while (q.executeStep()) {
      const auto content = q.getColumn(1);
      chars += TRY(from_db(db::sql::text_chars(content)));
      ++count;
      if (same && !out.same_row &&
          std::string_view(content.getText(), static_cast<std::size_t>(content.getBytes())) == *same)
        out.same_row = q.getColumn(0).getInt64();
    }
    out.used = rendered_chars(chars, count);
    return out;
  });
}

MemoryError not_found(const std::string& id) { return memory_error("not_found", "memory entry not found: " + id); }

// The one entry of `entries` holding `fragment` (already trimmed).
MemoryResult<Located> locate_in(std::vector<MemoryEntry> entries, const std::string& fragment) {
  std::vector<const MemoryEntry*> hits;
  for (const auto& e : entries)
    if (e.content.find(fragment) != std::string::npos) hits.push_back(&e);
  if (hits.empty()) return std::unexpected(memory_error("no_match", fmt::format("no entry contains \"{}\"", fragment)));
  if (hits.size() > 1)
    return std::unexpected(memory_error(
        "ambiguous", fmt::format("\"{}\" matches {} entries; use a longer substring", fragment, hits.size())));
  MemoryEntry found = *hits.front();
  return Located{std::move(found), std::move(entries)};
}

MemoryResult<std::string> trimmed_fragment(std::string_view fragment) {
  auto trimmed = util::trim_unicode_space(fragment);
  if (trimmed.empty()) return std::unexpected(memory_error("no_match", "old_text is required to locate an entry"));
  return trimmed;
}

// The candidate list of an edit: the entry `id` with its new content; "not_found"
// when the entry is no longer in the list.
MemoryResult<std::pair<std::vector<MemoryEntry>, MemoryEntry>> edited_list(const std::vector<MemoryEntry>& entries,
                                                                           const std::string& id,
                                                                           const std::string& content) {
  auto candidate = rebuild_entries(entries, id, content);
  for (const auto& e : candidate)
    if (e.id == id) return std::pair{candidate, e};
  return std::unexpected(not_found(id));
}

MemoryResult<void> store_content_on(const db::Locked& conn, const MemoryEntry& entry) {
  return guarded([&]() -> MemoryResult<void> {
    SQLite::Statement q(conn.conn(), "UPDATE memory_entries SET content=?2, updated_at=?3 WHERE id=?1");
    q.bind(1, entry.id);
    q.bind(2, entry.content);
    q.bind(3, entry.updated_at);
    q.exec();
    return {};
  });
}

// The edit itself once the candidate list passed: budget, then the UPDATE.
MemoryResult<MemoryEntry> write_edit(const db::Locked& conn, const std::vector<MemoryEntry>& entries,
                                     const std::string& id, const std::string& content, std::uint64_t budget) {
  auto [candidate, edited] = TRY(edited_list(entries, id, content));
  TRY(check_limit(candidate, budget));
  TRY(store_content_on(conn, edited));
  return edited;
}

MemoryResult<std::uint64_t> changed_rows(db::Db& db, const char* statement, std::initializer_list<std::string> values) {
  auto locked = db.lock();
  return guarded([&]() -> MemoryResult<std::uint64_t> {
    SQLite::Statement q(locked.conn(), statement);
    int i = 0;
    for (const auto& v : values) q.bind(++i, v);
    return static_cast<std::uint64_t>(q.exec());
  });
}

}  // namespace

MemoryResult<MemoryTarget> parse_memory_target(std::string_view text) {
  if (text == "memory") return MemoryTarget::Memory;
  if (text == "user") return MemoryTarget::User;
  return std::unexpected(memory_error("bad_target", fmt::format("unknown memory target: {}", text)));
}

MemoryResult<Scope> resolve_scope(MemoryTarget target, const std::optional<std::string>& bot_id) {
  if (target == MemoryTarget::User) return Scope{MemoryTarget::User, ""};
  auto trimmed = bot_id ? util::trim_unicode_space(*bot_id) : std::string();
  if (trimmed.empty()) return std::unexpected(memory_error("bad_scope", "memory target requires a bot id"));
  return Scope{MemoryTarget::Memory, std::move(trimmed)};
}

MemoryResult<std::string> check_content(std::string_view text) {
  auto trimmed = util::trim_unicode_space(text);
  if (trimmed.empty()) return std::unexpected(memory_error("empty", "memory content must not be empty"));
  if (auto finding = scan_content(trimmed)) {
    auto e = memory_error("scan", finding->kind + ": " + finding->detail);
    e.kind = finding->kind;
    return std::unexpected(std::move(e));
  }
  return trimmed;
}

std::string render_entries(const std::vector<MemoryEntry>& entries) {
  std::string out;
  for (const auto& line : review_lines(entries)) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::uint64_t rendered_chars(std::uint64_t content_chars, std::uint64_t entries) {
  // "- " before each text, a line feed between two lines.
  return entries == 0 ? 0 : content_chars + 2 * entries + (entries - 1);
}

std::uint64_t used_chars(const std::vector<MemoryEntry>& entries) {
  return util::count_chars(render_entries(entries));
}

std::uint64_t char_limit(MemoryTarget target, const std::string& bot_id) {
  if (target == MemoryTarget::User) return kUserCharLimit;
  auto bot = bots::find_bot(bot_id);
  if (!bot || !*bot || (*bot)->meta.memory.memory_char_limit == 0) return kDefaultBotCharLimit;
  return (*bot)->meta.memory.memory_char_limit;
}

MemoryResult<void> check_limit(const std::vector<MemoryEntry>& entries, std::uint64_t budget) {
  return check_used(used_chars(entries), budget);
}

MemoryResult<void> check_used(std::uint64_t used, std::uint64_t budget) {
  if (used <= budget) return {};
  auto e = memory_error("limit",
                        fmt::format("memory is full: {}/{} chars; merge or remove entries first", used, budget));
  e.used = used;
  e.limit = budget;
  return std::unexpected(std::move(e));
}

MemoryResult<std::vector<MemoryEntry>> list_entries(db::Db& db, MemoryTarget target,
                                                    const std::optional<std::string>& bot_id) {
  auto scope = TRY(resolve_scope(target, bot_id));
  auto locked = db.lock();
  return scope_entries(locked, std::string(target_text(scope.target)), scope.bot_id);
}

MemoryResult<std::uint64_t> used_chars(db::Db& db, MemoryTarget target, const std::optional<std::string>& bot_id) {
  auto scope = TRY(resolve_scope(target, bot_id));
  auto locked = db.lock();
  auto use = TRY(scope_use(locked, std::string(target_text(scope.target)), scope.bot_id));
  return use.used;
}

MemoryResult<MemoryLedger> ledger(db::Db& db, MemoryTarget target, const std::optional<std::string>& bot_id) {
  auto scope = TRY(resolve_scope(target, bot_id));
  MemoryLedger out;
  out.entries = TRY(list_entries(db, target, bot_id));
  out.target = std::string(target_text(target));
  out.bot_id = target == MemoryTarget::User ? std::string() : bot_id.value_or("");
  out.used = used_chars(out.entries);
  out.limit = char_limit(target, scope.bot_id);
  return out;
}

MemoryResult<void> in_transaction(db::Db& db, const std::function<MemoryResult<void>(const db::Locked&)>& body) {
  auto locked = db.lock();
  return guarded([&]() -> MemoryResult<void> {
    auto tx = TRY(from_db(db::begin_transaction(locked)));
    TRY(body(locked));
    TRY(from_db(db::commit_transaction(tx)));
    return {};
  });
}

MemoryResult<std::optional<MemoryEntry>> entry_by_id(const db::Locked& conn, const std::string& id) {
  return guarded([&]() -> MemoryResult<std::optional<MemoryEntry>> {
    SQLite::Statement q(conn.conn(), std::string(kEntryColumns) + " WHERE id=?1");
    q.bind(1, id);
    return first_entry(q);
  });
}

MemoryResult<AddOutcome> add_checked(const db::Locked& conn, const Scope& scope, const std::string& content,
                                     const std::string& source, std::uint64_t budget) {
  const std::string target(target_text(scope.target));
  const auto use = TRY(scope_use(conn, target, scope.bot_id, content));
  if (use.same_row) {
    auto same = TRY(guarded([&]() -> MemoryResult<std::optional<MemoryEntry>> {
      SQLite::Statement q(conn.conn(), std::string(kEntryColumns) + " WHERE rowid=?1");
      q.bind(1, *use.same_row);
      return first_entry(q);
    }));
    if (same) return AddOutcome{std::move(*same), false, use.used};
  }
  // The new line, and the line feed before it when the scope already holds some.
  const auto used = use.used + rendered_chars(util::count_chars(content), 1) + (use.used > 0 ? 1 : 0);
  TRY(check_used(used, budget));
  const auto now = util::now_ms();
  MemoryEntry entry{util::new_uuid(), target, scope.bot_id, content, source, now, now};
  TRY(guarded([&]() -> MemoryResult<void> {
    SQLite::Statement q(conn.conn(),
                        "INSERT INTO memory_entries(id, target, bot_id, content, source, created_at, updated_at) "
                        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    q.bind(1, entry.id);
    q.bind(2, entry.target);
    q.bind(3, entry.bot_id);
    q.bind(4, entry.content);
    q.bind(5, entry.source);
    q.bind(6, entry.created_at);
    q.bind(7, entry.updated_at);
    q.exec();
    return {};
  }));
  return AddOutcome{std::move(entry), true, used};
}

MemoryResult<AddOutcome> add_entry(db::Db& db, MemoryTarget target, const std::optional<std::string>& bot_id,
                                   std::string_view content, const std::string& source) {
  auto scope = TRY(resolve_scope(target, bot_id));
  auto checked = TRY(check_content(content));
  const auto budget = char_limit(target, scope.bot_id);
  AddOutcome out;
  TRY(in_transaction(db, [&](const db::Locked& conn) -> MemoryResult<void> {
    out = TRY(add_checked(conn, scope, checked, source, budget));
    return {};
  }));
  return out;
}

MemoryResult<MemoryEntry> update_checked(const db::Locked& conn, const std::string& id,
                                         const MemoryResult<std::string>& content, std::uint64_t budget) {
  auto stored = TRY(entry_by_id(conn, id));
  if (!stored) return std::unexpected(not_found(id));
  if (!content) return std::unexpected(content.error());
  TRY(parse_memory_target(stored->target));
  auto entries = TRY(scope_entries(conn, stored->target, stored->bot_id));
  return write_edit(conn, entries, id, *content, budget);
}

MemoryResult<MemoryEntry> update_entry(db::Db& db, const std::string& id, std::string_view content) {
  // The first look-up learns the scope, whose budget is read before the
  // transaction; an entry's scope never changes, its text is read again inside.
  std::optional<MemoryEntry> stored;
  {
    auto locked = db.lock();
    stored = TRY(entry_by_id(locked, id));
  }
  if (!stored) return std::unexpected(not_found(id));
  auto checked = TRY(check_content(content));
  const auto target = TRY(parse_memory_target(stored->target));
  const auto budget = char_limit(target, stored->bot_id);
  MemoryEntry out;
  TRY(in_transaction(db, [&](const db::Locked& conn) -> MemoryResult<void> {
    out = TRY(update_checked(conn, id, checked, budget));
    return {};
  }));
  return out;
}

MemoryResult<Located> locate_entry(db::Db& db, MemoryTarget target, const std::optional<std::string>& bot_id,
                                   std::string_view fragment) {
  auto trimmed = TRY(trimmed_fragment(fragment));
  auto entries = TRY(list_entries(db, target, bot_id));
  return locate_in(std::move(entries), trimmed);
}

MemoryResult<MemoryEntry> replace_entry(db::Db& db, MemoryTarget target, const std::optional<std::string>& bot_id,
                                        std::string_view fragment, std::string_view content) {
  auto trimmed = TRY(trimmed_fragment(fragment));
  auto scope = TRY(resolve_scope(target, bot_id));
  // Scanned before the lock is taken; reported after the locating, as an edit by fragment orders its errors.
  const auto checked = check_content(content);
  const auto budget = char_limit(target, scope.bot_id);
  MemoryEntry out;
  TRY(in_transaction(db, [&](const db::Locked& conn) -> MemoryResult<void> {
    auto entries = TRY(scope_entries(conn, std::string(target_text(target)), scope.bot_id));
    auto located = TRY(locate_in(std::move(entries), trimmed));
    if (!checked) return std::unexpected(checked.error());
    out = TRY(write_edit(conn, located.entries, located.entry.id, *checked, budget));
    return {};
  }));
  return out;
}

MemoryResult<MemoryEntry> remove_matching(db::Db& db, MemoryTarget target, const std::optional<std::string>& bot_id,
                                          std::string_view fragment) {
  auto located = TRY(locate_entry(db, target, bot_id, fragment));
  TRY(delete_entry(db, located.entry.id));
  return std::move(located.entry);
}

MemoryResult<void> delete_entry(const db::Locked& conn, const std::string& id) {
  return guarded([&]() -> MemoryResult<void> {
    SQLite::Statement q(conn.conn(), "DELETE FROM memory_entries WHERE id=?1");
    q.bind(1, id);
    if (q.exec() == 0) return std::unexpected(not_found(id));
    return {};
  });
}

MemoryResult<void> delete_entry(db::Db& db, const std::string& id) {
  auto locked = db.lock();
  return delete_entry(locked, id);
}

MemoryResult<std::uint64_t> delete_target_entries(db::Db& db, MemoryTarget target,
                                                  const std::optional<std::string>& bot_id) {
  auto scope = TRY(resolve_scope(target, bot_id));
  return changed_rows(db, "DELETE FROM memory_entries WHERE target=?1 AND bot_id=?2",
                      {std::string(target_text(scope.target)), scope.bot_id});
}

MemoryResult<std::uint64_t> delete_bot_entries(db::Db& db, const std::string& bot_id) {
  return changed_rows(db, "DELETE FROM memory_entries WHERE target='memory' AND bot_id=?1", {bot_id});
}

}  // namespace store
}  // namespace memory

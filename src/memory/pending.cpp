/*
 * Keeps memory writes that wait for the user's approval and later applies or drops them.
 * submit_write either changes memory through the store or hands the write to stage_write, which
 * records it together with the addressed entry's id and text. On approval, apply_queued_op reads
 * the row, lets prepare_approval do the work that needs no transaction, then changes memory and
 * removes the row in one transaction. The recorded text is what stale_on compares, so an approval
 * never acts on an entry whose content differs from what was queued against.
 */
#include "memory/pending.hpp"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/sql.hpp"
#include "memory/db_access.hpp"
#include "util/json_member.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace memory {

using db_access::from_db;
using db_access::guarded;

// These words are stored in the op column and compared again on approval, so changing one would
// make rows already queued under the old word fail as "bad_op" or lose their match as duplicates.
std::string_view op_text(WriteOp::Kind kind) {
  switch (kind) {
    case WriteOp::Kind::Add: return "add";
    case WriteOp::Kind::Replace: return "replace";
    case WriteOp::Kind::Remove: return "remove";
  }
  return "add";
}

void to_json(nlohmann::ordered_json& out, const PendingWrite& w) {
  out = nlohmann::ordered_json::object();
  out["id"] = w.id;
  out["op"] = w.op;
  out["target"] = w.target;
  out["botId"] = w.bot_id;
  util::set_if_present(out, "content", w.content);
  util::set_if_present(out, "oldText", w.old_text);
  util::set_if_present(out, "targetEntryId", w.target_entry_id);
  util::set_if_present(out, "targetSnapshot", w.target_snapshot);
  out["origin"] = w.origin;
  out["createdAt"] = w.created_at;
}

// The staged flag picks one of two shapes, and a reader tells them apart by "kind". An applied
// removal has no entry to show, so its "entry" is null and "created" stays false.
void to_json(nlohmann::ordered_json& out, const WriteOutcome& o) {
  out = nlohmann::ordered_json::object();
  if (o.staged) {
    out["kind"] = "staged";
    out["pending"] = util::json_or_null<nlohmann::ordered_json>(o.pending);
    return;
  }
  out["kind"] = "applied";
  out["entry"] = util::json_or_null<nlohmann::ordered_json>(o.entry);
  out["created"] = o.created;
}

namespace pending {
namespace {

// read_pending_row reads these columns by position, so the order here and the indexes there must
// change together. Callers append their own WHERE clause.
constexpr const char* kPendingColumns =
    "SELECT id, op, target, bot_id, content, old_text, target_entry_id, target_snapshot, origin, created_at "
    "FROM pending_memory_writes";

// The statement must already stand on a row. The first column that fails its strict read ends the
// function with a "db" error, so a half-filled record is never returned.
MemoryResult<PendingWrite> read_pending_row(SQLite::Statement& q) {
  PendingWrite w;
  w.id = TRY(from_db(db::sql::text(q.getColumn(0))));
  w.op = TRY(from_db(db::sql::text(q.getColumn(1))));
  w.target = TRY(from_db(db::sql::text(q.getColumn(2))));
  w.bot_id = TRY(from_db(db::sql::text(q.getColumn(3))));
  w.content = TRY(from_db(db::sql::opt_text(q.getColumn(4))));
  w.old_text = TRY(from_db(db::sql::opt_text(q.getColumn(5))));
  w.target_entry_id = TRY(from_db(db::sql::opt_text(q.getColumn(6))));
  w.target_snapshot = TRY(from_db(db::sql::opt_text(q.getColumn(7))));
  w.origin = TRY(from_db(db::sql::text(q.getColumn(8))));
  w.created_at = TRY(from_db(db::sql::integer(q.getColumn(9))));
  return w;
}

MemoryError pending_not_found(const std::string& id) {
  return memory_error("not_found", "pending write not found: " + id);
}

MemoryError stale(std::string message) { return memory_error("stale", std::move(message)); }

// Takes the held lock rather than the database, so it can run inside a transaction. No row is an
// empty optional here, and each caller decides whether that is an error.
MemoryResult<std::optional<PendingWrite>> pending_by_id(const db::Locked& conn, const std::string& id) {
  return guarded([&]() -> MemoryResult<std::optional<PendingWrite>> {
    SQLite::Statement q(conn.conn(), std::string(kPendingColumns) + " WHERE id=?1");
    q.bind(1, id);
    if (!q.executeStep()) return std::nullopt;
    return TRY(read_pending_row(q));
  });
}

MemoryResult<void> delete_pending_on(const db::Locked& conn, const std::string& id) {
  return guarded([&]() -> MemoryResult<void> {
    SQLite::Statement q(conn.conn(), "DELETE FROM pending_memory_writes WHERE id=?1");
    q.bind(1, id);
    // exec answers the number of rows deleted; zero means the write was already approved, rejected
    // or never there, which is reported instead of passing as success.
    if (q.exec() == 0) return std::unexpected(pending_not_found(id));
    return {};
  });
}

// Compares the entry as it is now with the text recorded at staging. If "likes tea" was recorded
// and the entry now reads "likes green tea", the approval fails as "stale", because the user would
// be approving a change to text the model never saw.
MemoryResult<void> stale_on(const db::Locked& conn, const PendingWrite& write) {
  // A row without a snapshot or target id has nothing to compare and passes; apply_queued_op
  // checks for the missing id itself.
  if (!write.target_snapshot || !write.target_entry_id) return {};
  auto current = TRY(guarded([&]() -> MemoryResult<std::optional<std::string>> {
    SQLite::Statement q(conn.conn(), "SELECT content FROM memory_entries WHERE id=?1");
    q.bind(1, *write.target_entry_id);
    if (!q.executeStep()) return std::nullopt;
    return TRY(from_db(db::sql::text(q.getColumn(0))));
  }));
  if (!current) return std::unexpected(stale("the target entry no longer exists; reject this write"));
  if (*current != *write.target_snapshot)
    return std::unexpected(stale("the target entry changed after this write was queued; reject and ask the model again"));
  return {};
}

// What an approval can learn before the database is locked: the checks of its
// content and the budget, which reads a bot file.
struct Prepared {
  Scope scope;
  // Kept as a result, not a plain string, so that a replace can carry a failed content check into
  // the transaction, where the stale check is reported first.
  MemoryResult<std::string> content = std::string();
  std::uint64_t budget = 0;
};

// Runs before the transaction and changes nothing. An add with bad content or scope fails right
// here, whereas a replace stores its content check's outcome for later; an op text other than the
// three known ones is refused as "bad_op".
MemoryResult<Prepared> prepare_approval(db::Db& db, const PendingWrite& w, MemoryTarget target) {
  // An empty bot_id in the row stands for no bot, and resolve_scope takes that as an empty
  // optional.
  const std::optional<std::string> bot = w.bot_id.empty() ? std::nullopt : std::optional(w.bot_id);
  Prepared p;
  if (w.op == "add") {
    if (!w.content) return std::unexpected(memory_error("empty", "queued add is missing content"));
    p.scope = TRY(store::resolve_scope(target, bot));
    p.content = TRY(store::check_content(*w.content));
    p.budget = store::char_limit(target, p.scope.bot_id);
    return p;
  }
  if (w.op == "replace") {
    if (!w.content) return std::unexpected(memory_error("empty", "queued replace is missing content"));
    p.content = store::check_content(*w.content);
    // The budget is the addressed entry's scope's; a missing entry is the stale check's to report.
    if (w.target_entry_id) {
      std::optional<MemoryEntry> entry;
      {
        // The inner block frees the lock before char_limit runs, so the database isn't held while
        // a bot file is read. The entry is copied out for that reason.
        auto locked = db.lock();
        entry = TRY(store::entry_by_id(locked, *w.target_entry_id));
      }
      if (entry)
        if (auto t = store::parse_memory_target(entry->target)) p.budget = store::char_limit(*t, entry->bot_id);
    }
    return p;
  }
  // A removal adds no text, so it needs neither a content check nor a budget.
  if (w.op == "remove") return p;
  return std::unexpected(memory_error("bad_op", fmt::format("unknown queued memory op: {}", w.op)));
}

}  // namespace

// With approval on, only the queue changes and the outcome carries the pending row. Otherwise the
// store is called at once, and just the add fills in `used`; a caller that wants the figure after
// a replace or remove has to count it.
MemoryResult<WriteOutcome> submit_write(db::Db& db, MemoryTarget target, const std::optional<std::string>& bot_id,
                                        bool approval, const WriteOp& op, const std::string& origin) {
  WriteOutcome out;
  if (approval) {
    out.staged = true;
    out.pending = TRY(stage_write(db, target, bot_id, op, origin));
    return out;
  }
  switch (op.kind) {
    case WriteOp::Kind::Add: {
      auto added = TRY(store::add_entry(db, target, bot_id, op.content, origin));
      out.entry = std::move(added.entry);
      out.created = added.created;
      out.used = added.used;
      break;
    }
    case WriteOp::Kind::Replace:
      out.entry = TRY(store::replace_entry(db, target, bot_id, op.old_text, op.content));
      break;
    case WriteOp::Kind::Remove:
      TRY(store::remove_matching(db, target, bot_id, op.old_text));
      break;
  }
  return out;
}

// Scope, content and target entry are checked before anything is queued, so a write that is
// already invalid fails now and not at approval. Asking twice for the same write answers the row
// that is already waiting.
MemoryResult<PendingWrite> stage_write(db::Db& db, MemoryTarget target, const std::optional<std::string>& bot_id,
                                       const WriteOp& op, const std::string& origin) {
  auto scope = TRY(store::resolve_scope(target, bot_id));
  PendingWrite w;
  w.op = std::string(op_text(op.kind));
  w.target = std::string(target_text(target));
  w.bot_id = scope.bot_id;
  w.origin = origin;
  // Content stays unset for a remove, and the old text and target fields stay unset for an add;
  // they are stored as NULL, which the duplicate search has to match.
  if (op.kind != WriteOp::Kind::Remove) w.content = TRY(store::check_content(op.content));
  if (op.kind != WriteOp::Kind::Add) {
    auto located = TRY(store::locate_entry(db, target, bot_id, op.old_text));
    // The trimmed form is stored, so " tea " and "tea" count as the same request in the duplicate
    // search.
    w.old_text = util::trim_unicode_space(op.old_text);
    w.target_entry_id = located.entry.id;
    w.target_snapshot = located.entry.content;
  }
  // Held from the duplicate search through the insert, so nobody else using this lock can queue
  // the same write in between.
  auto locked = db.lock();
  return guarded([&]() -> MemoryResult<PendingWrite> {
    // IS is used because in SQL NULL = NULL is not true: two equal adds both have a NULL old_text
    // and would never match with "=". The origin is not compared.
    SQLite::Statement same(locked.conn(), std::string(kPendingColumns) +
                                              " WHERE target=?1 AND bot_id=?2 AND op=?3 AND content IS ?4 AND "
                                              "old_text IS ?5");
    same.bind(1, w.target);
    same.bind(2, w.bot_id);
    same.bind(3, w.op);
    db::sql::bind_opt(same, 4, w.content);
    db::sql::bind_opt(same, 5, w.old_text);
    // The waiting row is returned with its own id and creation time, and nothing is inserted.
    if (same.executeStep()) return read_pending_row(same);
    w.id = util::new_uuid();
    w.created_at = util::now_ms();
    SQLite::Statement q(locked.conn(),
                        "INSERT INTO pending_memory_writes (id, op, target, bot_id, content, old_text, "
                        "target_entry_id, target_snapshot, origin, created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                        "?8, ?9, ?10)");
    q.bind(1, w.id);
    q.bind(2, w.op);
    q.bind(3, w.target);
    q.bind(4, w.bot_id);
    db::sql::bind_opt(q, 5, w.content);
    db::sql::bind_opt(q, 6, w.old_text);
    db::sql::bind_opt(q, 7, w.target_entry_id);
    db::sql::bind_opt(q, 8, w.target_snapshot);
    q.bind(9, w.origin);
    q.bind(10, w.created_at);
    q.exec();
    return w;
  });
}

// A missing or blank bot id lists only the user-target writes; with a bot, its own memory writes
// are added to them. Other bots' writes are left out in both cases.
MemoryResult<std::vector<PendingWrite>> list_pending(db::Db& db, const std::optional<std::string>& bot_id) {
  const auto bot = bot_id ? util::trim_unicode_space(*bot_id) : std::string();
  auto locked = db.lock();
  return guarded([&]() -> MemoryResult<std::vector<PendingWrite>> {
    const std::string where = bot.empty() ? " WHERE target='user'"
                                          : " WHERE (target='memory' AND bot_id=?1) OR target='user'";
    // Creation times are in milliseconds, so two writes can share one; rowid then keeps the order
    // steady.
    SQLite::Statement q(locked.conn(), std::string(kPendingColumns) + where + " ORDER BY created_at ASC, rowid ASC");
    // The user-only query has no ?1, and binding a parameter that doesn't exist is an error in
    // SQLite.
    if (!bot.empty()) q.bind(1, bot);
    std::vector<PendingWrite> out;
    while (q.executeStep()) out.push_back(TRY(read_pending_row(q)));
    return out;
  });
}

MemoryResult<PendingWrite> get_pending(db::Db& db, const std::string& id) {
  auto locked = db.lock();
  auto found = TRY(pending_by_id(locked, id));
  if (!found) return std::unexpected(pending_not_found(id));
  return std::move(*found);
}

MemoryResult<void> delete_pending(db::Db& db, const std::string& id) {
  auto locked = db.lock();
  return delete_pending_on(locked, id);
}

// The row is read first because it is the answer, and after the delete it is gone. The lock is
// released between the two steps; if the row disappears meanwhile, the delete reports "not_found".
MemoryResult<PendingWrite> reject_pending(db::Db& db, const std::string& id) {
  auto write = TRY(get_pending(db, id));
  TRY(delete_pending(db, id));
  return write;
}

// Approves one queued write. The row, its target and the budget are read before the transaction,
// so whatever may have changed since then is checked again inside it.
MemoryResult<WriteOutcome> apply_queued_op(db::Db& db, const std::string& id) {
  const auto write = TRY(get_pending(db, id));
  const auto target = TRY(store::parse_memory_target(write.target));
  const auto prepared = TRY(prepare_approval(db, write, target));
  WriteOutcome out;
  // The memory write and the removal of its row commit together, so a row that
  // cannot be removed leaves memory as it was and the write still waiting.
  TRY(store::in_transaction(db, [&](const db::Locked& conn) -> MemoryResult<void> {
    // Another approval or rejection may have taken the row since it was first read; without this
    // second look the same write could be applied twice.
    if (!TRY(pending_by_id(conn, id))) return std::unexpected(pending_not_found(id));
    if (write.op == "add") {
      // The content can be dereferenced here because prepare_approval has already returned on an
      // add whose check failed. The replace below passes the whole result on instead.
      auto added = TRY(store::add_checked(conn, prepared.scope, *prepared.content, write.origin, prepared.budget));
      out.entry = std::move(added.entry);
      out.created = added.created;
    } else {
      TRY(stale_on(conn, write));
      // stale_on lets a row without a target id through, so it must stop here before the id is
      // dereferenced.
      if (!write.target_entry_id)
        return std::unexpected(stale(fmt::format("queued {} has no target entry", write.op)));
      if (write.op == "replace")
        out.entry = TRY(store::update_checked(conn, *write.target_entry_id, prepared.content, prepared.budget));
      else
        TRY(store::delete_entry(conn, *write.target_entry_id));
    }
    TRY(delete_pending_on(conn, id));
    return {};
  }));
  return out;
}

// User-target rows stay, since they belong to no single bot. Unlike delete_pending_on, finding
// nothing to delete is a normal answer of 0.
MemoryResult<std::uint64_t> delete_bot_pending(db::Db& db, const std::string& bot_id) {
  auto locked = db.lock();
  return guarded([&]() -> MemoryResult<std::uint64_t> {
    SQLite::Statement q(locked.conn(), "DELETE FROM pending_memory_writes WHERE target='memory' AND bot_id=?1");
    q.bind(1, bot_id);
    return static_cast<std::uint64_t>(q.exec());
  });
}

}  // namespace pending

namespace store {

// The count covers deleted entries only, not queued writes. The queue is cleared too, as otherwise
// writes for the forgotten bot would still be waiting for approval.
MemoryResult<std::uint64_t> forget_bot_memory(db::Db& db, const std::string& bot_id) {
  const auto deleted = TRY(delete_bot_entries(db, bot_id));
  TRY(pending::delete_bot_pending(db, bot_id));
  return deleted;
}

}  // namespace store
}  // namespace memory

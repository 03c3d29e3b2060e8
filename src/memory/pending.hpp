// Staged memory writes: a write a model proposes runs at once, or, when the
// bot asks for approval, waits in pending_memory_writes until the user
// approves (it runs then) or rejects it. A write that edits or removes an entry
// remembers that entry and its text at staging, and approval refuses to run
// when the user has changed or removed it since.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "memory/store.hpp"

namespace memory {

struct WriteOp {
  enum class Kind { Add, Replace, Remove };
  Kind kind = Kind::Add;
  std::string content;   // add and replace: the entry's whole new text
  std::string old_text;  // replace and remove: a fragment that locates the entry

  static WriteOp add(std::string content) { return {Kind::Add, std::move(content), {}}; }
  static WriteOp replace(std::string old_text, std::string content) {
    return {Kind::Replace, std::move(content), std::move(old_text)};
  }
  static WriteOp remove(std::string old_text) { return {Kind::Remove, {}, std::move(old_text)}; }
};
// "add", "replace", "remove".
std::string_view op_text(WriteOp::Kind kind);

struct PendingWrite {
  std::string id;
  std::string op;
  std::string target;
  std::string bot_id;
  std::optional<std::string> content;
  std::optional<std::string> old_text;
  std::optional<std::string> target_entry_id;
  std::optional<std::string> target_snapshot;
  std::string origin;
  std::int64_t created_at = 0;
  bool operator==(const PendingWrite&) const = default;
};
// Absent optional texts are left out.
void to_json(nlohmann::ordered_json& out, const PendingWrite& write);

// "applied" {entry, created} or "staged" {pending}.
struct WriteOutcome {
  bool staged = false;
  std::optional<MemoryEntry> entry;
  bool created = false;
  std::optional<PendingWrite> pending;
  std::optional<std::uint64_t> used;  // after an add, what its scope counts
};
void to_json(nlohmann::ordered_json& out, const WriteOutcome& outcome);

namespace pending {

// With `approval` the write is staged; without it, it runs now with `origin` as
// a new entry's source.
MemoryResult<WriteOutcome> submit_write(db::Db& db, MemoryTarget target, const std::optional<std::string>& bot_id,
                                        bool approval, const WriteOp& op, const std::string& origin);
// Checks the write completely, then answers an identical waiting write or inserts one.
MemoryResult<PendingWrite> stage_write(db::Db& db, MemoryTarget target, const std::optional<std::string>& bot_id,
                                       const WriteOp& op, const std::string& origin);
// The bot's `memory` writes and every `user` write, or only the `user` writes
// without a bot id; oldest first.
MemoryResult<std::vector<PendingWrite>> list_pending(db::Db& db, const std::optional<std::string>& bot_id);
MemoryResult<PendingWrite> get_pending(db::Db& db, const std::string& id);
MemoryResult<void> delete_pending(db::Db& db, const std::string& id);
MemoryResult<PendingWrite> reject_pending(db::Db& db, const std::string& id);
// Runs the write and drops its row in one transaction: a failure at any step
// leaves memory and the row as they were.
MemoryResult<WriteOutcome> apply_queued_op(db::Db& db, const std::string& id);
MemoryResult<std::uint64_t> delete_bot_pending(db::Db& db, const std::string& bot_id);

}  // namespace pending

namespace store {
// The bot's `memory` entries, then its `memory` pending writes; answers the
// number of entries deleted. `user` entries and writes stay.
MemoryResult<std::uint64_t> forget_bot_memory(db::Db& db, const std::string& bot_id);
}  // namespace store

}  // namespace memory

// The memory commands' argument records and bodies, which the desktop
// dispatcher and the remote one both call; a failure is a MemoryError, which
// the desktop answers as a JSON object and the remote channel as its text.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/shared_args.hpp"
#include "memory/pending.hpp"
#include "memory/store.hpp"
#include "util/arg_record.hpp"

namespace memory {

// What memory_list answers.
struct MemoryView {
  std::optional<MemoryLedger> memory;  // null without a bot id
  MemoryLedger user;
  std::vector<PendingWrite> pending;
};
void to_json(nlohmann::ordered_json& out, const MemoryView& view);

namespace commands {

using util::strict_json::Read;
using util::strict_json::Value;
using shared_args::IdArgs;

struct MemoryListArgs {
  std::optional<std::string> bot_id;  // "botId"
};
struct MemoryAddArgs {
  std::optional<std::string> bot_id;  // "botId"
  std::string target;
  std::string content;
};
struct MemoryUpdateArgs {
  std::string id;
  std::string content;
};
struct MemoryClearArgs {
  std::optional<std::string> bot_id;  // "botId"
  std::string target;
};

Read<MemoryListArgs> read_memory_list_args(const Value& args);
Read<MemoryAddArgs> read_memory_add_args(const Value& args);
Read<MemoryUpdateArgs> read_memory_update_args(const Value& args);
Read<MemoryClearArgs> read_memory_clear_args(const Value& args);

MemoryResult<MemoryView> memory_view(db::Db& db, const MemoryListArgs& args);
MemoryResult<MemoryEntry> memory_add(db::Db& db, const MemoryAddArgs& args);
MemoryResult<MemoryEntry> memory_update(db::Db& db, const MemoryUpdateArgs& args);
MemoryResult<void> memory_remove(db::Db& db, const IdArgs& args);
MemoryResult<std::uint64_t> memory_clear(db::Db& db, const MemoryClearArgs& args);
MemoryResult<WriteOutcome> memory_pending_approve(db::Db& db, const IdArgs& args);
MemoryResult<PendingWrite> memory_pending_reject(db::Db& db, const IdArgs& args);

}  // namespace commands
}  // namespace memory

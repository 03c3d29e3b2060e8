// A memory entry as the store keeps it, and the per-list routines of the
// memory store and of the review of memory writes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace memory {

struct MemoryEntry {
  std::string id;
  std::string target;  // "memory" or "user"
  std::string bot_id;
  std::string content;
  std::string source;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const MemoryEntry&) const = default;
};
void to_json(nlohmann::ordered_json& out, const MemoryEntry& e);

// Every entry copied; the one with `id` gets `content` and the current time as
// its update time. The caller checks that the id was there.
std::vector<MemoryEntry> rebuild_entries(const std::vector<MemoryEntry>& entries, const std::string& id,
                                         const std::string& content);
// "- {content}" per entry.
std::vector<std::string> review_lines(const std::vector<MemoryEntry>& entries);

}  // namespace memory

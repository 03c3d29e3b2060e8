/*
 * Turns a memory entry into JSON with a fixed key order and derives changed entries or display
 * lines from a list, leaving the given list untouched.
 */
#include "memory/entries.hpp"

#include <nlohmann/json.hpp>

#include "util/time.hpp"

namespace memory {

void to_json(nlohmann::ordered_json& out, const MemoryEntry& e) {
  out = nlohmann::ordered_json::object();
  out["id"] = e.id;
  out["target"] = e.target;
  out["botId"] = e.bot_id;
  out["content"] = e.content;
  out["source"] = e.source;
  out["createdAt"] = e.created_at;
  out["updatedAt"] = e.updated_at;
}

std::vector<MemoryEntry> rebuild_entries(const std::vector<MemoryEntry>& entries, const std::string& id,
                                         const std::string& content) {
  std::vector<MemoryEntry> out = entries;
  // The loop doesn't stop at a match: an unknown id gives back a plain copy, and an id held twice
  // would change in both places.
  for (auto& e : out)
    if (e.id == id) {
      e.content = content;
      e.updated_at = util::now_ms();
    }
  return out;
}

std::vector<std::string> review_lines(const std::vector<MemoryEntry>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back("- " + e.content);
  return out;
}

}  // namespace memory

// Records that hold a message of typed content blocks: `{type, timestamp,
// message: {role, model, usage, content: [{type: text | thinking | tool_use |
// tool_result | image, ...}]}}`, and `system` records marking a compaction.
// More than one agent writes its transcript this way; each agent's rules
// build on this one.
#pragma once
#include <optional>
#include <string_view>

#include "history/agent_rules.hpp"
#include "history/record_members.hpp"

namespace history::extract {

// What the block rules read of a record and of its message.
struct BlockRecordMembers {
  enum { type, timestamp, subtype, compact_metadata, is_meta, message, effort, record_count };
  enum { role, usage, model, message_effort, content, message_count };
  std::optional<Element> in_record[record_count];
  std::optional<Element> in_message[message_count];

  explicit BlockRecordMembers(const Element& r) {
    static constexpr std::string_view record_names[record_count] = {"type",   "timestamp", "subtype", "compactMetadata",
                                                                     "isMeta", "message",   "effort"};
    static constexpr std::string_view message_names[message_count] = {"role", "usage", "model", "effort", "content"};
    members_of(r, record_names, in_record);
    if (in_record[message]) members_of(*in_record[message], message_names, in_message);
  }
  std::string_view record_type() const {
    return in_record[type] ? str_of(*in_record[type]).value_or("") : std::string_view();
  }
  std::optional<std::string_view> str(int i) const { return in_record[i] ? str_of(*in_record[i]) : std::nullopt; }
  std::optional<std::string_view> message_str(int i) const { return in_message[i] ? str_of(*in_message[i]) : std::nullopt; }
  bool meta() const {
    return in_record[is_meta] && in_record[is_meta]->is_bool() && in_record[is_meta]->get_bool().value_unsafe();
  }
};

void block_record(const BlockRecordMembers& found, const RecordOptions& options, Out& out);
void block_record(const Element& record, const RecordOptions& options, Out& out);

}  // namespace history::extract

// The two message records of the history: `Message`, one numbered message as a
// session page and the message index see it, and `extract::ExtractedMessage`,
// the un-numbered record a transcript parser yields.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/dispatch.hpp"

namespace history {

struct Message {
  std::int64_t seq = 0;  // 1-based position in the session
  std::string role;      // "user", "assistant", "tool", "thinking", or a transcript's own role
  std::string text;      // for a tool message, the tool's title
  std::optional<std::string> ts;  // as found in the transcript
  std::optional<std::string> path;
  std::optional<dispatch::json> args;
  std::optional<dispatch::json> result;
  // The todo list a tool call sets, in its wire form {items, replace}.
  std::optional<dispatch::json> todos;
  std::optional<dispatch::json> usage;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::int64_t> duration_ms;
  std::vector<std::string> images;
};

// {seq, role, text, ts, path?, args?, result?, todos?, usage?, model?, effort?,
// durationMs?, images?}: `ts` null when absent, `images` only when not empty.
void to_json(dispatch::json& j, const Message& m);
// The same answer, the message's texts and values moved into it.
dispatch::json message_answer(Message&& m);

namespace extract {

struct ExtractedMessage {
  // A record with this role, text and time and nothing else: no images, every
  // other field absent. Every parser starts its records this way.
  ExtractedMessage(std::string role, std::string text, std::optional<std::string> ts)
      : role(std::move(role)), text(std::move(text)), ts(std::move(ts)) {}

  // "user", "assistant", "tool", "thinking", or a marker: "__usage__", "__tool_result__".
  std::string role;
  std::string text;
  std::optional<std::string> ts;
  std::vector<std::string> images;
  std::optional<std::string> path;
  // On a tool message the call it names; on a tool-result marker the call it answers.
  std::optional<std::string> call_id;
  std::optional<dispatch::json> todos;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<dispatch::json> args;
  std::optional<dispatch::json> result;
  std::optional<dispatch::json> usage;
  std::optional<std::int64_t> duration_ms;
};

inline constexpr std::string_view usage_marker = "__usage__";
inline constexpr std::string_view tool_result_marker = "__tool_result__";

}  // namespace extract
}  // namespace history

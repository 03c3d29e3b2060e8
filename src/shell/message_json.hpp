// Internal to the shell: the JSON reader of command-channel messages.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace shell::detail {

// Messages nest no deeper than this: what the app keeps or copies of one is
// bounded by it, and nothing it sends legitimately comes near.
inline constexpr std::size_t kMaxMessageDepth = 128;

// Reads one JSON text (valid UTF-8, as a channel checks first) the way
// nlohmann::json::parse does: the same values and number kinds, a leading byte
// order mark skipped, nothing but white space after the value. Unlike it, a
// name repeated in one object is refused, as the app's record readers refuse
// it, nesting stops at kMaxMessageDepth, and each string is built once at its
// final size straight from `text`, so a message carrying a pasted image costs
// its own size again and no more. Errors say what is wrong and at which byte.
util::Result<nlohmann::json> read_message_json(std::string_view text);

// For a message that cannot be read: the `id` of a call, when the text is an
// object whose `type` is "invoke" and whose `id` member reads on its own, so
// that the caller still gets an answer. Nothing otherwise.
std::optional<nlohmann::json> skim_call_id(std::string_view text);

}  // namespace shell::detail

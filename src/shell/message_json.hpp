// Internal to the shell: the JSON reader of command-channel messages.
#pragma once
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell::detail {

// Reads one JSON text (valid UTF-8, as a channel checks first) the way
// nlohmann::json::parse does: the same values and number kinds, the last of
// repeated names kept, a leading byte order mark skipped, nothing but white
// space after the value. Unlike it, each string is built once at its final
// size straight from `text`, so a message carrying a pasted image costs its
// own size again and no more.
std::optional<nlohmann::json> read_message_json(std::string_view text);

}  // namespace shell::detail

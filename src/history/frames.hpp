// Internal frames: "<PALLIX_INTERNAL_name>json</PALLIX_INTERNAL_name>" blocks in
// agent replies. A frame the user accepted is hidden wherever history shows the
// session's text; the internal tails of user messages are never shown. The
// filter here is what every reader of whole sessions applies to each message.
#pragma once
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "history/message.hpp"

namespace history::extract {

inline constexpr std::string_view frame_open_prefix = "<PALLIX_INTERNAL_";
inline constexpr std::string_view frame_close_prefix = "</PALLIX_INTERNAL_";
inline constexpr std::size_t max_frame_bytes = 65'536;
inline constexpr std::size_t max_frame_name_bytes = 128;
inline constexpr std::string_view system_tail_marker = "\n\n[PALLIX internal system-tail]\n";
inline constexpr std::string_view request_tail_marker = "\n\n[PALLIX internal request-tail]\n";

std::string sha256_hex(std::string_view bytes);
// 1 to 128 bytes, each an ASCII letter, digit, "-" or "_".
bool is_frame_name(std::string_view name);
// The hash of a text that is exactly one frame with a JSON payload; nothing otherwise.
std::optional<std::string> accepted_frame_hash(std::string_view frame);
// The text without the frames whose hash is accepted (then trimmed); the text
// itself, moved back out uncopied, when none was removed.
std::string strip_accepted_frames(std::string text, const std::set<std::string>& accepted);
// The text before the earliest internal tail marker.
std::string_view cut_internal_tails(std::string_view text);
// The message as history shows it, or nothing when it is left out. An
// unchanged message is handed back as it came.
std::optional<ExtractedMessage> filter_message(ExtractedMessage message, const std::set<std::string>& accepted);
// filter_message on the message where it lies: false when it is left out
// (then in a state only to be dropped).
bool keep_message(ExtractedMessage& message, const std::set<std::string>& accepted);

}  // namespace history::extract

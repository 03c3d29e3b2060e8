// The user's own words out of what the agents store as a user message: the
// instruction, environment and skill blocks, image lists and request wrappers
// the agents add, and whole messages that are nothing but injected context.
// Pure text functions; white space is Unicode white space throughout.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace history {

// Blocks removed from the start of a user text, in this order per pass.
inline constexpr std::string_view INJECTED_BLOCK_TAGS[] = {
    "INSTRUCTIONS", "environment_context", "agents-instructions", "user_instructions", "skill", "recommended_plugins",
};
// A text beginning with one of these is injected context as a whole.
inline constexpr std::string_view INJECTED_CONTEXT_PREFIXES[] = {
    "<user_info>", "<system-reminder>", "<ide_selection>", "<opened_file>", "<workspace_path>",
};

// The trimmed text between the first "<name>" and the first "</name>" after it.
std::optional<std::string_view> tag_inner_text(std::string_view text, std::string_view name);
// The text without leading white space, and without a leading complete <name> element.
std::string_view strip_leading_block(std::string_view text, std::string_view name);
// "/command args" of a slash-command invocation; nothing for any other text.
std::optional<std::string> slash_command_text(std::string_view text);
std::string clean_user_text(std::string_view text);
// clean_user_text without a copy: a view into `text`, or into `slash` where
// the text is a slash command.
std::string_view clean_user_text_view(std::string_view text, std::string& slash);
bool is_injected_context(std::string_view text);
// Trimmed, then cut to its first `n` characters (Unicode scalar values).
std::string truncate_chars(std::string_view text, std::size_t n);
// The first n characters of the text as it stands.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace history

/*
 * Reduces a stored user message to the user's own text. clean_user_text_view first tries the
 * message as a slash command, then strips injected blocks in repeated passes until nothing more
 * goes, then an image list and a request wrapper. Blocks are removed by narrowing a view, without
 * copying; clean_user_text makes the copy. strip_leading_block leaves an element without a closing
 * tag in place.
 */
#include "history/text_cleanup.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace history {

namespace {

using util::trim_start_unicode_space;
using util::trim_unicode_space_view;

constexpr std::string_view agents_header = "# AGENTS.md instructions";

// "<name>" (or "</name>" with the slash lead) at `at` of the text. Matched in
// place: these run several times for every user text of a transcript.
bool tag_at(std::string_view text, std::size_t at, std::string_view lead, std::string_view name) {
  std::string_view rest = text.substr(at);
  // The strict size test guarantees that the index of '>' exists: "<skill>" has 7 bytes, more than
  // 1 + 5. The '>' check keeps "<skills>" from matching "skill".
  return rest.size() > lead.size() + name.size() && rest.starts_with(lead) &&
         rest.substr(lead.size()).starts_with(name) && rest[lead.size() + name.size()] == '>';
}
std::size_t tag_size(std::string_view lead, std::string_view name) { return lead.size() + name.size() + 1; }

// Where the first "<name>" (lead "<") or "</name>" (lead "</") starts, from `from`.
std::size_t find_tag(std::string_view text, std::string_view lead, std::string_view name, std::size_t from = 0) {
  for (auto at = text.find(lead, from); at != std::string_view::npos; at = text.find(lead, at + 1))
    if (tag_at(text, at, lead, name)) return at;
  return std::string_view::npos;
}

constexpr std::string_view open_lead = "<", close_lead = "</";

// One pass of the instruction header and the injected blocks over the start of `t`.
std::string_view strip_injected_blocks(std::string_view t) {
  if (t.starts_with(agents_header)) {
    std::string_view rest = trim_start_unicode_space(t.substr(agents_header.size()));
    if (rest.starts_with("for ")) {
      auto after = rest.substr(4);
      // The rest of the "for " line is dropped up to its line feed. Without a line feed the
      // <INSTRUCTIONS> test below fails and t stays whole.
      if (auto lf = after.find('\n'); lf != std::string_view::npos)
        rest = trim_start_unicode_space(after.substr(lf + 1));
    }
    // The header alone is never removed: only together with its instructions.
    if (rest.starts_with("<INSTRUCTIONS>")) t = rest;
  }
  // A block listed later can go in the same pass as the one before it; blocks in another order
  // wait for the next pass of clean_user_text_view.
  for (std::string_view name : INJECTED_BLOCK_TAGS)
    if (tag_at(t, 0, open_lead, name)) t = strip_leading_block(t, name);
  return t;
}

}  // namespace

std::optional<std::string_view> tag_inner_text(std::string_view text, std::string_view name) {
  auto start = find_tag(text, open_lead, name);
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view after = text.substr(start + tag_size(open_lead, name));
  auto end = find_tag(after, close_lead, name);
  if (end == std::string_view::npos) return std::nullopt;
  return trim_unicode_space_view(after.substr(0, end));
}

std::string_view strip_leading_block(std::string_view text, std::string_view name) {
  std::string_view u = trim_start_unicode_space(text);
  if (!tag_at(u, 0, open_lead, name)) return u;
  std::string_view after = u.substr(tag_size(open_lead, name));
  auto end = find_tag(after, close_lead, name);
  if (end == std::string_view::npos) return u;
  return trim_start_unicode_space(after.substr(end + tag_size(close_lead, name)));
}

std::optional<std::string> slash_command_text(std::string_view text) {
  // command-message only has to be present; its text is not used. Name "/review" with args "main"
  // gives "/review main", and blank args give "/review".
  if (!tag_inner_text(text, "command-message")) return std::nullopt;
  auto command = tag_inner_text(text, "command-name");
  if (!command || !command->starts_with('/')) return std::nullopt;
  auto args = tag_inner_text(text, "command-args");
  if (args && !args->empty()) return fmt::format("{} {}", *command, *args);
  return std::string(*command);
}

std::string clean_user_text(std::string_view text) {
  std::string slash;
  // The copy is made while slash is still alive, since the view may point into it.
  return std::string(clean_user_text_view(text, slash));
}

std::string_view clean_user_text_view(std::string_view text, std::string& slash) {
  std::string_view t = trim_start_unicode_space(text);
  if (auto command = slash_command_text(t)) {
    slash = std::move(*command);
    return slash;
  }
  for (;;) {
    std::size_t before = t.size();
    t = strip_injected_blocks(t);
    // A pass can only shorten t, so an equal size means nothing was removed and the loop ends.
    if (t.size() == before) break;
  }
  if (trim_start_unicode_space(t).starts_with("<image_files>"))
    t = strip_leading_block(t, "image_files");
  else
    t = trim_start_unicode_space(t);
  constexpr std::string_view query_open = "<user_query>";
  if (t.starts_with(query_open)) {
    t = t.substr(query_open.size());
    // A wrapper without its closing tag keeps all the text after the opening one.
    if (auto end = t.find("</user_query>"); end != std::string_view::npos) t = t.substr(0, end);
  }
  return trim_unicode_space_view(t);
}

bool is_injected_context(std::string_view text) {
  std::string_view t = trim_start_unicode_space(text);
  for (std::string_view prefix : INJECTED_CONTEXT_PREFIXES)
    if (t.starts_with(prefix)) return true;
  return false;
}

std::string first_chars(std::string_view text, std::size_t n) {
  // The index advances by whole decoded characters, so the cut does not fall inside a valid
  // multi-byte one. A text shorter than n characters comes back entire.
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    char32_t cp = 0;
    std::size_t len = util::decode_utf8(text, i, cp);
    i += len == 0 ? 1 : len;  // a stray byte counts as one character
  }
  return std::string(text.substr(0, i));
}

// Trimming first keeps leading white space from using up the n characters.
std::string truncate_chars(std::string_view text, std::size_t n) { return first_chars(trim_unicode_space_view(text), n); }

}  // namespace history

/*
 * Hides accepted internal frames from replies and internal tails from user messages. A frame is
 * recognised by the SHA-256 of its whole text, tags included: accepted_frame_hash computes it for
 * a single frame, and strip_accepted_frames hashes each closed frame it meets and drops those in
 * the set. Both must therefore agree on where a frame begins and ends. keep_message applies the
 * rules by role, editing the message in place, and filter_message wraps it for callers that pass a
 * message by value.
 */
#include "history/frames.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "history/text_cleanup.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace history::extract {

std::string sha256_hex(std::string_view bytes) { return util::sha256_hex(bytes); }

bool is_frame_name(std::string_view name) {
  if (name.empty() || name.size() > max_frame_name_bytes) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

namespace {

std::string closing_tag(std::string_view name) { return fmt::format("{}{}>", frame_close_prefix, name); }

bool is_blank(std::string_view text) { return util::trim_unicode_space_view(text).empty(); }

}  // namespace

std::optional<std::string> accepted_frame_hash(std::string_view frame) {
  // The size limit comes first: nothing larger is parsed or hashed.
  if (frame.size() > max_frame_bytes) return std::nullopt;
  if (!frame.starts_with(frame_open_prefix)) return std::nullopt;
  auto gt = frame.find('>', frame_open_prefix.size());
  if (gt == std::string_view::npos) return std::nullopt;
  // The prefix is 17 bytes, so in "<PALLIX_INTERNAL_plan>{}" `gt` is 21 and the name is the 4
  // bytes from 17.
  std::string_view name = frame.substr(frame_open_prefix.size(), gt - frame_open_prefix.size());
  if (!is_frame_name(name)) return std::nullopt;
  std::string close = closing_tag(name);
  std::string_view rest = frame.substr(gt + 1);
  if (!rest.ends_with(close)) return std::nullopt;
  std::string_view payload = rest.substr(0, rest.size() - close.size());
  // strip_accepted_frames ends a frame at its first closing tag, so a frame with another one
  // inside would never hash the same there.
  if (payload.find(close) != std::string_view::npos) return std::nullopt;
  if (!nlohmann::json::accept(payload)) return std::nullopt;
  return sha256_hex(frame);
}

std::string strip_accepted_frames(std::string text, const std::set<std::string>& accepted) {
  if (accepted.empty() || text.find(frame_open_prefix) == std::string::npos) return text;
  std::string_view rest(text);
  std::string out;
  bool removed = false;
  for (;;) {
    auto open = rest.find(frame_open_prefix);
    if (open == std::string_view::npos) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, open));
    rest = rest.substr(open);
    auto gt = rest.find('>', frame_open_prefix.size());
    if (gt == std::string_view::npos) {
      out.append(rest);
      break;
    }
    std::string_view name = rest.substr(frame_open_prefix.size(), gt - frame_open_prefix.size());
    if (!is_frame_name(name)) {
      // Not a frame: the text through this ">" is kept and the search resumes after it.
      out.append(rest.substr(0, gt + 1));
      rest = rest.substr(gt + 1);
      continue;
    }
    std::string close = closing_tag(name);
    // Only the tag with the same name closes the frame, so a differently named frame inside counts
    // as payload.
    auto close_at = rest.find(close, gt + 1);
    if (close_at == std::string_view::npos) {
      // An unclosed frame: the rest stays as written, later frames included.
      out.append(rest);
      break;
    }
    std::string_view frame = rest.substr(0, close_at + close.size());
    if (accepted.contains(sha256_hex(frame)))
      removed = true;
    else
      out.append(frame);
    rest = rest.substr(frame.size());
  }
  if (!removed) return text;
  return util::trim_unicode_space(out);
}

std::string_view cut_internal_tails(std::string_view text) {
  // npos is the largest size_t, so a marker that is found wins: 40 and npos give 40.
  auto cut = std::min(text.find(system_tail_marker), text.find(request_tail_marker));
  return cut == std::string_view::npos ? text : text.substr(0, cut);
}

bool keep_message(ExtractedMessage& message, const std::set<std::string>& accepted) {
  const std::string_view role = message.role;
  if (role == "assistant") {
    // A reply without the prefix is kept even when blank; the blank test below applies only after
    // stripping.
    if (accepted.empty() || message.text.find(frame_open_prefix) == std::string::npos) return true;
    message.text = strip_accepted_frames(std::move(message.text), accepted);
    return !(is_blank(message.text) && message.images.empty());
  }
  if (role == "user") {
    std::string slash;
    std::string_view cleaned = clean_user_text_view(cut_internal_tails(message.text), slash);
    // Injected context is dropped even when the message carries images.
    if (is_injected_context(cleaned)) return false;
    if (is_blank(cleaned) && message.images.empty()) return false;
    // The new text is made before the old one goes: `cleaned` may lie in it.
    if (cleaned != message.text) message.text = std::string(cleaned);
  }
  // Any other role passes unchanged.
  return true;
}

std::optional<ExtractedMessage> filter_message(ExtractedMessage message, const std::set<std::string>& accepted) {
  if (!keep_message(message, accepted)) return std::nullopt;
  return message;
}

}  // namespace history::extract

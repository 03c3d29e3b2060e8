// The small readers every agent's record rules share: members of a parsed
// transcript record as the rules look them up (the first of a repeated name),
// and the shapes of message several agents write alike. Inline, since they
// run for each record of a scan.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "engine/run/content_text.hpp"
#include "history/extract.hpp"
#include "util/utf8.hpp"

namespace history::extract {

using Out = std::vector<ExtractedMessage>;

inline std::optional<Element> member(const Element& v, std::string_view key) {
  Element e;
  if (v.at_key(key).get(e) != simdjson::SUCCESS) return std::nullopt;
  return e;
}

// An element already seen to be an array (an object), as one. A copy, for a
// range-for: the checked reading's `value_unsafe()` answers into a temporary
// that the loop outlives. The conversions that throw are not used for it: they
// need the library's table of error texts, which the program does not link.
inline simdjson::dom::array elements_of(const Element& v) { return v.get_array().value_unsafe(); }
inline simdjson::dom::object fields_of(const Element& v) { return v.get_object().value_unsafe(); }

inline std::optional<std::string_view> str_of(const Element& v) {
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return s;
}

inline std::optional<std::string_view> str_member(const Element& v, std::string_view key) {
  auto e = member(v, key);
  if (!e) return std::nullopt;
  return str_of(*e);
}

inline std::optional<std::string> owned(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

inline std::string_view record_type(const Element& record) { return str_member(record, "type").value_or(""); }

// The decimal text of an integer time member that fits 64 signed bits.
inline std::optional<std::string> integer_time(const Element& record, std::string_view key) {
  auto e = member(record, key);
  if (!e || !e->is_int64()) return std::nullopt;
  return std::to_string(e->get_int64().value_unsafe());
}

inline std::string content_of(const Element& v, std::string_view key) {
  auto e = member(v, key);
  return e ? engine::content_text(*e) : std::string();
}

inline bool is_empty_text(std::string_view text) { return util::trim_unicode_space_view(text).empty(); }

inline std::optional<dispatch::json> copy_member(const Element& v, std::string_view key) {
  auto e = member(v, key);
  if (!e) return std::nullopt;
  return to_json_value(*e);
}

inline std::optional<std::uint64_t> unsigned_member(const Element& v, std::string_view key) {
  auto e = member(v, key);
  std::uint64_t n;
  if (!e || !(e->is_int64() || e->is_uint64()) || e->get_uint64().get(n) != simdjson::SUCCESS) return std::nullopt;
  return n;
}

// A tool message named by the tool, with the details of its input.
inline void push_tool(Out& out, std::optional<std::string_view> name, const std::optional<Element>& input,
                      const std::optional<std::string>& ts, bool text_only) {
  auto& m = out.emplace_back("tool", std::string(name.value_or("tool")), ts);
  if (input && !text_only) set_tool_details(m, *input);
}

// The first member of each of `names`, as member() finds it, from one walk
// over the object's members: no member is found when `v` is no object.
template <std::size_t N>
void members_of(const Element& v, const std::string_view (&names)[N], std::optional<Element> (&out)[N]) {
  simdjson::dom::object object;
  if (v.get_object().get(object) != simdjson::SUCCESS) return;
  std::size_t left = N;
  for (auto [key, value] : object)
    for (std::size_t i = 0; i < N; ++i)
      if (!out[i] && key == names[i]) {
        out[i] = value;
        if (--left == 0) return;
        break;
      }
}

// The first present member of the list (whatever its type).
inline std::optional<Element> first_present(const Element& v, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (auto e = member(v, k)) return e;
  return std::nullopt;
}

// The images a prompt carries after the attachment marker; the text is cut
// before the marker, without its trailing white space.
std::vector<std::string> split_image_attachments(std::string& text, std::string_view marker);

// Assistant blocks of `text`, `thinking` and `toolCall` in order: text
// gathers until a thinking or tool block (or the end) flushes it.
struct BlockWalk {
  Out& out;
  const std::optional<std::string>& ts;
  bool text_only;
  std::string pending;

  void flush() {
    if (is_empty_text(pending)) return;
    out.emplace_back("assistant", std::move(pending), ts);
    pending.clear();
  }

  // `title` names a tool call from its name (or "tool") and its block.
  template <class Title>
  void walk(const Element& content, Title&& title) {
    for (Element block : elements_of(content)) {
      auto type = str_member(block, "type");
      if (!type) continue;
      if (*type == "text") {
        if (auto text = str_member(block, "text")) pending.append(*text);
      } else if (*type == "thinking") {
        flush();
        if (auto thinking = str_member(block, "thinking")) out.emplace_back("thinking", std::string(*thinking), ts);
      } else if (*type == "toolCall") {
        flush();
        std::string name(str_member(block, "name").value_or("tool"));
        auto& m = out.emplace_back("tool", title(name, block), ts);
        if (auto id = str_member(block, "id")) m.call_id = std::string(*id);
        if (!text_only)
          if (auto input = member(block, "arguments")) set_tool_details(m, *input);
      }
    }
  }
};

}  // namespace history::extract

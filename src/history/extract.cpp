#include "history/extract.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

#include <simdjson.h>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/agents/pi_family/auth.hpp"
#include "engine/run/content_text.hpp"
#include "engine/run/event_text.hpp"
#include "engine/run/tool_primary_arg.hpp"
#include "engine/run/tool_records.hpp"
#include "history/text_cleanup.hpp"
#include "util/ascii.hpp"
#include "util/json_member.hpp"
#include "util/utf8.hpp"

namespace history::extract {
namespace {

using simdjson::SUCCESS;
using Out = std::vector<ExtractedMessage>;

std::optional<Element> member(const Element& v, std::string_view key) {
  Element e;
  if (v.at_key(key).get(e) != SUCCESS) return std::nullopt;
  return e;
}

std::optional<std::string_view> str_of(const Element& v) {
  std::string_view s;
  if (v.get_string().get(s) != SUCCESS) return std::nullopt;
  return s;
}

std::optional<std::string_view> str_member(const Element& v, std::string_view key) {
  auto e = member(v, key);
  if (!e) return std::nullopt;
  return str_of(*e);
}

std::optional<std::string> owned(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

std::string_view record_type(const Element& record) { return str_member(record, "type").value_or(""); }

// The decimal text of an integer time member that fits 64 signed bits.
std::optional<std::string> integer_time(const Element& record, std::string_view key) {
  auto e = member(record, key);
  if (!e || !e->is_int64()) return std::nullopt;
  return std::to_string(int64_t(*e));
}

std::string content_of(const Element& v, std::string_view key) {
  auto e = member(v, key);
  return e ? engine::content_text(*e) : std::string();
}

bool is_empty_text(std::string_view text) { return util::trim_unicode_space_view(text).empty(); }

std::optional<dispatch::json> copy_member(const Element& v, std::string_view key) {
  auto e = member(v, key);
  if (!e) return std::nullopt;
  return to_json_value(*e);
}

// A tool message named by the tool, with the details of its input.
void push_tool(Out& out, std::optional<std::string_view> name, const std::optional<Element>& input,
               const std::optional<std::string>& ts, bool text_only) {
  auto& m = out.emplace_back("tool", std::string(name.value_or("tool")), ts);
  if (input && !text_only) set_tool_details(m, *input);
}

// The first member of each of `names`, as member() finds it, from one walk
// over the object's members: no member is found when `v` is no object.
template <std::size_t N>
void members_of(const Element& v, const std::string_view (&names)[N], std::optional<Element> (&out)[N]) {
  simdjson::dom::object object;
  if (v.get_object().get(object) != SUCCESS) return;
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
std::optional<Element> first_present(const Element& v, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (auto e = member(v, k)) return e;
  return std::nullopt;
}

// The images a prompt carries after the attachment marker; the text is cut
// before the marker, without its trailing white space.
std::vector<std::string> split_image_attachments(std::string& text, std::string_view marker) {
  auto p = text.find(marker);
  if (p == std::string::npos) return {};
  std::vector<std::string> images = image_path_tags(std::string_view(text).substr(p));
  text.resize(p);
  // Trailing white space only: the prompt's own leading blanks stay.
  auto trimmed = util::trim_unicode_space_view(text);
  text.resize(trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
  return images;
}

// --- kimi -------------------------------------------------------------------

void kimi_record(const Element& record, bool text_only, Out& out) {
  auto type = record_type(record);
  auto ts = integer_time(record, "time");
  if (type == "turn.prompt") {
    std::string text = content_of(record, "input");
    std::vector<std::string> images = split_image_attachments(text, kimi_image_marker);
    if (is_empty_text(text) && images.empty()) return;
    auto& m = out.emplace_back("user", std::move(text), std::move(ts));
    m.images = std::move(images);
    return;
  }
  if (type != "context.append_loop_event") return;
  auto event = member(record, "event");
  if (!event || str_member(*event, "type") != std::optional<std::string_view>("content.part")) return;
  auto part = member(*event, "part");
  if (!part) return;
  auto part_type = str_member(*part, "type");
  if (part_type == std::optional<std::string_view>("text")) {
    auto text = str_member(*part, "text").value_or("");
    if (is_empty_text(text)) return;
    out.emplace_back("assistant", std::string(text), std::move(ts));
  } else if (part_type == std::optional<std::string_view>("tool_call")) {
    auto name_value = first_present(*part, {"name", "tool_name"});
    std::optional<std::string_view> name = name_value ? str_of(*name_value) : std::nullopt;
    push_tool(out, name, first_present(*part, {"arguments", "input", "args"}), ts, text_only);
  }
}

// --- grok -------------------------------------------------------------------

void grok_record(const Element& record, bool text_only, Out& out) {
  auto type = record_type(record);
  std::optional<std::string> ts;
  for (auto key : {"timestamp", "created_at", "createdAt"})
    if (auto s = str_member(record, key)) {
      ts = std::string(*s);
      break;
    }
  if (type == "user") {
    if (member(record, "synthetic_reason")) return;
    std::string text = content_of(record, "content");
    if (is_empty_text(text)) return;
    out.emplace_back("user", std::move(text), std::move(ts));
  } else if (type == "reasoning") {
    std::string text;
    if (auto summary = member(record, "summary")) {
      if (auto s = str_of(*summary)) text = *s;
      else if (summary->is_array()) text = join_part_texts(*summary, false, "\n");
    }
    if (is_empty_text(text)) return;
    out.emplace_back("thinking", std::move(text), std::move(ts));
  } else if (type == "assistant") {
    std::string text = content_of(record, "content");
    if (!is_empty_text(text)) {
      auto& m = out.emplace_back("assistant", std::move(text), ts);
      if (!text_only) m.usage = copy_member(record, "usage");
    }
    auto calls = member(record, "tool_calls");
    if (!calls || !calls->is_array()) return;
    for (Element call : simdjson::dom::array(*calls)) {
      std::optional<std::string_view> name;
      auto function = member(call, "function");
      if (function && function->is_object()) name = str_member(*function, "name");
      if (!name) name = str_member(call, "name");
      std::optional<Element> input;
      if (function && function->is_object()) input = member(*function, "arguments");
      if (!input) input = first_present(call, {"arguments", "input"});
      push_tool(out, name, input, ts, text_only);
    }
  }
}

// --- codex ------------------------------------------------------------------

void codex_record(const Element& record, bool text_only, bool image_data, Out& out) {
  auto type = record_type(record);
  auto ts = owned(str_member(record, "timestamp"));
  auto payload = member(record, "payload");
  if (!payload) return;
  if (type == "event_msg") {
    if (str_member(*payload, "type") != std::optional<std::string_view>("token_count")) return;
    auto info = member(*payload, "info");
    if (!info || info->is_null()) return;
    auto usage = first_present(*info, {"last_token_usage", "total_token_usage"});
    if (!usage) return;
    auto& m = out.emplace_back(std::string(usage_marker), std::string(), std::move(ts));
    if (text_only) return;
    m.usage = to_json_value(*usage);
    if (m.usage->is_object())
      if (auto window = member(*info, "model_context_window")) (*m.usage)["model_context_window"] = to_json_value(*window);
    return;
  }
  if (type != "response_item") return;
  auto payload_type = str_member(*payload, "type");
  if (payload_type == std::optional<std::string_view>("reasoning")) {
    std::string text;
    if (auto summary = member(*payload, "summary"); summary && summary->is_array())
      text = join_part_texts(*summary, false, "\n");
    if (is_empty_text(text)) return;
    out.emplace_back("thinking", std::move(text), std::move(ts));
    return;
  }
  if (payload_type != std::optional<std::string_view>("message")) return;
  auto role = str_member(*payload, "role");
  if (role != std::optional<std::string_view>("user") && role != std::optional<std::string_view>("assistant")) return;
  std::string text;
  std::vector<std::string> images;
  auto content = member(*payload, "content");
  if (content && content->is_array()) {
    text = join_part_texts(*content, false, "");
    if (!text_only)
      for (Element part : simdjson::dom::array(*content)) {
        if (str_member(part, "type") != std::optional<std::string_view>("input_image")) continue;
        if (auto url = str_member(part, "image_url"); url && !url->empty()) images.emplace_back(image_data ? *url : "");
      }
  } else if (content) {
    text = engine::content_text(*content);
  }
  if (is_empty_text(text) && images.empty()) return;
  auto& m = out.emplace_back(std::string(*role), std::move(text), std::move(ts));
  m.images = std::move(images);
}

// --- dsh --------------------------------------------------------------------

void dsh_record(const Element& record, Out& out) {
  auto type = record_type(record);
  auto ts = integer_time(record, "time");
  auto data = member(record, "data");
  if (type == "user/message") {
    std::string text = data ? content_of(*data, "content") : std::string();
    auto trimmed = util::trim_unicode_space_view(text);
    if (trimmed.empty() || trimmed.starts_with("<system-reminder>") || trimmed.starts_with("Current runtime context"))
      return;
    out.emplace_back("user", std::move(text), std::move(ts));
  } else if (type == "assistant/message") {
    std::string text;
    if (data)
      if (auto message = member(*data, "message")) {
        auto content = member(*message, "content");
        if (content && content->is_array()) text = join_part_texts(*content, true, "");
        else if (content) text = engine::content_text(*content);
      }
    if (is_empty_text(text)) return;
    out.emplace_back("assistant", std::move(text), std::move(ts));
  }
}

// --- claude -----------------------------------------------------------------

// What the Claude rules read of a record and of its message.
struct ClaudeMembers {
  enum { type, timestamp, subtype, compact_metadata, is_meta, message, effort, record_count };
  enum { role, usage, model, message_effort, content, message_count };
  std::optional<Element> in_record[record_count];
  std::optional<Element> in_message[message_count];

  explicit ClaudeMembers(const Element& r) {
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
  bool meta() const { return in_record[is_meta] && in_record[is_meta]->is_bool() && bool(*in_record[is_meta]); }
};

// The members of a content block the Claude rules read.
struct ClaudeBlock {
  enum { type, thinking, name, input, content, source, text, count };
  std::optional<Element> at[count];
  explicit ClaudeBlock(const Element& block) {
    static constexpr std::string_view names[count] = {"type", "thinking", "name", "input", "content", "source", "text"};
    members_of(block, names, at);
  }
  std::optional<std::string_view> str(int i) const { return at[i] ? str_of(*at[i]) : std::nullopt; }
};

void claude_record(const ClaudeMembers& found, bool text_only, bool image_data, Out& out) {
  using F = ClaudeMembers;
  auto type = found.record_type();
  auto ts = owned(found.str(F::timestamp));
  if (type == "system") {
    if (found.str(F::subtype) != std::optional<std::string_view>("compact_boundary")) return;
    auto& meta = found.in_record[F::compact_metadata];
    if (!meta) return;
    auto n = first_present(*meta, {"postTokens", "post_tokens"});
    if (!n || !(n->is_int64() || n->is_uint64())) return;
    auto& m = out.emplace_back(std::string(usage_marker), std::string(), std::move(ts));
    if (text_only) return;
    dispatch::json tokens = to_json_value(*n);
    m.usage = dispatch::json{{"input_tokens", tokens}, {"total_tokens", tokens}};
    return;
  }
  if (type != "user" && type != "assistant") return;
  if (found.meta()) return;
  if (!found.in_record[F::message]) return;
  std::string role(found.message_str(F::role).value_or(type));
  std::optional<dispatch::json> usage;
  if (!text_only && found.in_message[F::usage]) usage = to_json_value(*found.in_message[F::usage]);
  auto model = owned(found.message_str(F::model));
  auto effort_value = found.in_record[F::effort];
  if (!effort_value) effort_value = found.in_message[F::message_effort];
  std::optional<std::string> effort = effort_value ? owned(str_of(*effort_value)) : std::nullopt;
  auto full = [&](std::string text) -> ExtractedMessage& {
    auto& m = out.emplace_back(role, std::move(text), ts);
    m.model = model;
    m.effort = effort;
    m.usage = usage;
    return m;
  };
  auto& content = found.in_message[F::content];
  if (!content || !content->is_array()) {
    std::string text = content ? engine::content_text(*content) : std::string();
    if (!is_empty_text(text)) full(std::move(text));
    return;
  }
  std::string pending;
  std::vector<std::string> images;
  auto flush = [&] {
    if (is_empty_text(pending)) return;
    full(std::move(pending));
    pending.clear();
  };
  using B = ClaudeBlock;
  for (Element element : simdjson::dom::array(*content)) {
    ClaudeBlock block(element);
    auto block_type = block.str(B::type);
    std::string_view bt = block_type.value_or("");
    if (block_type && bt == "thinking") {
      flush();
      if (auto thinking = block.str(B::thinking)) out.emplace_back("thinking", std::string(*thinking), ts);
    } else if (block_type && bt == "tool_use") {
      flush();
      push_tool(out, block.str(B::name), block.at[B::input], ts, text_only);
    } else if (block_type && bt == "tool_result") {
      auto& m = out.emplace_back(std::string(tool_result_marker), std::string(), ts);
      if (!text_only && block.at[B::content]) m.result = to_json_value(*block.at[B::content]);
    } else if (block_type && bt == "image") {
      if (text_only) continue;
      auto& source = block.at[B::source];
      if (!source) continue;
      auto data = str_member(*source, "data");
      if (!data || data->empty()) continue;
      if (!image_data) {
        images.emplace_back();
        continue;
      }
      auto media = str_member(*source, "media_type").value_or("image/png");
      std::string url;
      url.reserve(5 + media.size() + 8 + data->size());
      url.append("data:").append(media).append(";base64,").append(*data);
      images.push_back(std::move(url));
    } else if (auto text = block.str(B::text)) {
      pending.append(*text);
    }
  }
  if (!is_empty_text(pending)) {
    full(std::move(pending)).images = std::move(images);
  } else if (!images.empty()) {
    out.emplace_back(role, std::string(), ts).images = std::move(images);
  }
}

void claude_record(const Element& record, bool text_only, bool image_data, Out& out) {
  claude_record(ClaudeMembers(record), text_only, image_data, out);
}

// --- pi and omp, minimax ----------------------------------------------------

// The assistant blocks of the pi family and MiniMax in order: text gathers
// until a thinking or tool block (or the end) flushes it.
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
    for (Element block : simdjson::dom::array(content)) {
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

void pi_record(std::string_view engine, const Element& record, bool text_only, bool image_data, Out& out) {
  if (record_type(record) != "message") return;
  auto ts = owned(str_member(record, "timestamp"));
  auto message = member(record, "message");
  if (!message) return;
  std::string_view role = str_member(*message, "role").value_or("");
  std::optional<dispatch::json> usage;
  if (!text_only) usage = copy_member(*message, "usage");
  auto model = owned(str_member(*message, "model"));
  auto effort_value = first_present(record, {"effort"});
  if (!effort_value) effort_value = first_present(*message, {"effort", "thinking_effort"});
  std::optional<std::string> effort = effort_value ? owned(str_of(*effort_value)) : std::nullopt;
  auto content = member(*message, "content");
  bool blocks = content && content->is_array();
  if (role == "user") {
    std::string text;
    std::vector<std::string> images;
    if (blocks) {
      text = join_part_texts(*content, true, "");
      if (!text_only)
        for (Element block : simdjson::dom::array(*content))
          if (auto url = engine::pi_family_auth::pi_family_image_data_url(engine, block))
            images.push_back(image_data ? std::move(*url) : std::string());
    } else if (content) {
      text = engine::content_text(*content);
    }
    if (is_empty_text(text) && images.empty()) return;
    auto& m = out.emplace_back("user", std::move(text), std::move(ts));
    m.images = std::move(images);
    m.usage = std::move(usage);
  } else if (role == "assistant") {
    auto full = [&](std::string text) {
      auto& m = out.emplace_back("assistant", std::move(text), ts);
      m.model = std::move(model);
      m.effort = std::move(effort);
      m.usage = std::move(usage);
    };
    if (!blocks) {
      std::string text = content ? engine::content_text(*content) : std::string();
      if (!is_empty_text(text)) full(std::move(text));
      return;
    }
    BlockWalk walk{out, ts, text_only, {}};
    walk.walk(*content, [](const std::string& name, const Element& block) {
      return engine::title_with_detail(name, owned(str_member(block, "intent")));
    });
    // A turn that ends in a tool call keeps no usage, model or effort.
    if (!is_empty_text(walk.pending)) full(std::move(walk.pending));
  } else if (role == "toolResult") {
    auto& m = out.emplace_back(std::string(tool_result_marker), std::string(), std::nullopt);
    if (auto id = str_member(*message, "toolCallId")) m.call_id = std::string(*id);
    if (text_only) return;
    std::string text;
    if (blocks) text = join_part_texts(*content, false, "\n");
    else if (content) text = engine::content_text(*content);
    auto details = member(*message, "details");
    if (!details || details->is_null()) m.result = dispatch::json(std::move(text));
    else m.result = dispatch::json{{"text", std::move(text)}, {"details", to_json_value(*details)}};
  }
}

std::optional<std::uint64_t> unsigned_member(const Element& v, std::string_view key) {
  auto e = member(v, key);
  std::uint64_t n;
  if (!e || !(e->is_int64() || e->is_uint64()) || e->get_uint64().get(n) != SUCCESS) return std::nullopt;
  return n;
}

void minimax_record(const Element& record, bool text_only, Out& out) {
  auto message = member(record, "message");
  if (!message) return;
  std::string_view role = str_member(*message, "role").value_or("");
  auto ts = integer_time(*message, "timestamp");
  auto content = member(*message, "content");
  bool blocks = content && content->is_array();
  if (role == "user") {
    std::string text = blocks ? join_part_texts(*content, true, "") : std::string();
    std::vector<std::string> images = split_image_attachments(text, minimax_image_marker);
    if (is_empty_text(text) && images.empty()) return;
    out.emplace_back("user", std::move(text), std::move(ts)).images = std::move(images);
  } else if (role == "assistant") {
    std::size_t first = out.size();
    if (blocks) {
      BlockWalk walk{out, ts, text_only, {}};
      walk.walk(*content, [](const std::string& name, const Element&) { return name; });
      walk.flush();
    }
    if (auto model = str_member(*message, "model"))
      for (std::size_t i = out.size(); i > first; --i)
        if (out[i - 1].role == "assistant") {
          out[i - 1].model = std::string(*model);
          break;
        }
    auto usage = member(*message, "usage");
    if (!usage || !usage->is_object()) return;
    auto input = unsigned_member(*usage, "input"), output = unsigned_member(*usage, "output");
    auto total = unsigned_member(*usage, "totalTokens");
    if (!input || !output || !total) return;
    auto& m = out.emplace_back(std::string(usage_marker), std::string(), std::nullopt);
    if (text_only) return;
    auto cache = unsigned_member(*usage, "cacheRead");
    m.usage = dispatch::json{{"input_tokens", *input},
                             {"output_tokens", *output},
                             {"total_tokens", *total},
                             {"cache_read", util::json_or_null<dispatch::json>(cache)}};
  } else if (role == "toolResult") {
    auto& m = out.emplace_back(std::string(tool_result_marker), std::string(), std::nullopt);
    if (auto id = str_member(*message, "toolCallId")) m.call_id = std::string(*id);
    if (text_only) return;
    dispatch::json result = {{"text", blocks ? join_part_texts(*content, true, "") : std::string()}};
    if (auto error = member(*message, "isError"); error && error->is_bool() && bool(*error)) result["isError"] = true;
    m.result = std::move(result);
  }
}

// --- qoder ------------------------------------------------------------------

void qoder_record(const Element& record, bool text_only, bool image_data, Out& out) {
  if (auto side = member(record, "isSidechain")) {
    if (side->is_bool() && bool(*side)) return;
    if (auto s = str_of(*side); s && util::ascii_lower(*s) == "true") return;
  }
  auto type = record_type(record);
  if (type != "user" && type != "assistant") return;
  auto ts = owned(str_member(record, "timestamp"));
  auto message = member(record, "message");
  auto content = message ? member(*message, "content") : std::nullopt;
  bool blocks = content && content->is_array();
  if (type == "user" && member(record, "toolUseResult")) {
    if (!blocks) return;
    for (Element block : simdjson::dom::array(*content)) {
      if (str_member(block, "type") != std::optional<std::string_view>("tool_result")) continue;
      auto& m = out.emplace_back(std::string(tool_result_marker), std::string(), ts);
      if (auto id = first_present(block, {"tool_use_id", "toolUseId"})) m.call_id = owned(str_of(*id));
      if (!text_only) m.result = copy_member(block, "content");
    }
    return;
  }
  std::size_t first = out.size();
  claude_record(record, text_only, image_data, out);
  if (type == "assistant") {
    // The Claude rules make exactly one tool message per tool_use block, so
    // the k-th message is the k-th block's: a block without an id leaves its
    // own message without one and moves no other id.
    if (!blocks) return;
    std::size_t at = first;
    for (Element block : simdjson::dom::array(*content)) {
      if (str_member(block, "type") != std::optional<std::string_view>("tool_use")) continue;
      while (at < out.size() && out[at].role != "tool") ++at;
      if (at == out.size()) break;
      out[at++].call_id = owned(str_member(block, "id"));
    }
  } else if (out.size() == first) {
    std::string text;
    if (auto human = member(record, "humanInput")) text = util::trim_unicode_space(str_member(*human, "text").value_or(""));
    if (!text.empty()) out.emplace_back("user", std::move(text), std::move(ts));
  }
}

// The element "<name>...</name>" removed once, from its opening tag to the end
// of its closing tag; the text stays when either tag is missing.
void remove_element(std::string& text, std::string_view name) {
  std::string open = "<" + std::string(name) + ">";
  std::string close = "</" + std::string(name) + ">";
  auto start = text.find(open);
  if (start == std::string::npos) return;
  auto end = text.find(close, start + open.size());
  if (end == std::string::npos) return;
  text.erase(start, end + close.size() - start);
}

}  // namespace

dispatch::json to_json_value(const Element& v) {
  using T = simdjson::dom::element_type;
  switch (v.type()) {
    case T::ARRAY: {
      dispatch::json out = dispatch::json::array();
      for (Element e : simdjson::dom::array(v)) out.push_back(to_json_value(e));
      return out;
    }
    case T::OBJECT: {
      dispatch::json out = dispatch::json::object();
      for (auto field : simdjson::dom::object(v)) out[std::string(field.key)] = to_json_value(field.value);
      return out;
    }
    case T::INT64: return dispatch::json(int64_t(v));
    case T::UINT64: return dispatch::json(uint64_t(v));
    case T::DOUBLE: return dispatch::json(double(v));
    case T::STRING: return dispatch::json(std::string(std::string_view(v)));
    case T::BOOL: return dispatch::json(bool(v));
    case T::NULL_VALUE: return dispatch::json(nullptr);
  }
  return dispatch::json(nullptr);
}

void set_tool_details(ExtractedMessage& m, const Element& input) {
  std::optional<dispatch::json> value = to_json_value(input);
  m.path = engine::opt_tool_primary_arg(value);
  m.args = engine::compact_json_value(*value);
  if (auto todos = engine::tool_input_todos(value)) m.todos = engine::serialize_todos_payload(*todos);
}

std::string join_part_texts(const Element& parts, bool text_parts_only, std::string_view separator) {
  std::string out;
  simdjson::dom::array array;
  if (parts.get_array().get(array) != SUCCESS) return out;
  bool first = true;
  for (Element part : array) {
    if (text_parts_only && str_member(part, "type") != std::optional<std::string_view>("text")) continue;
    auto text = str_member(part, "text");
    if (!text) continue;
    if (!first) out.append(separator);
    out.append(*text);
    first = false;
  }
  return out;
}

std::vector<std::string> image_path_tags(std::string_view text) {
  static constexpr std::string_view open = "<image path=\"";
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    auto p = text.find(open, at);
    if (p == std::string_view::npos) break;
    auto start = p + open.size();
    auto q = text.find('"', start);
    if (q == std::string_view::npos) break;
    out.emplace_back(text.substr(start, q - start));
    at = q + 1;
  }
  return out;
}

std::vector<ExtractedMessage> extract_claude_record(const Element& record, bool text_only, bool image_data) {
  Out out;
  claude_record(record, text_only, image_data, out);
  return out;
}

std::vector<ExtractedMessage> extract_dsh_record(const Element& record) {
  Out out;
  dsh_record(record, out);
  return out;
}

std::vector<ExtractedMessage> extract_messages(std::string_view engine, const Element& record, bool text_only,
                                             bool image_data) {
  Out out;
  extract_messages_into(engine, record, text_only, image_data, out);
  return out;
}

void extract_messages_into(std::string_view engine, const Element& record, bool text_only, bool image_data,
                           std::vector<ExtractedMessage>& out) {
  if (engine == "claude") claude_record(record, text_only, image_data, out);
  else if (engine == "kimi") kimi_record(record, text_only, out);
  else if (engine == "grok") grok_record(record, text_only, out);
  else if (engine == "codex") codex_record(record, text_only, image_data, out);
  else if (engine == "pi" || engine == "omp") pi_record(engine, record, text_only, image_data, out);
  else if (engine == "minimax") minimax_record(record, text_only, out);
  else if (engine == "qoder" || engine == "qoder-cn") qoder_record(record, text_only, image_data, out);
}

namespace {

// join_part_texts(parts, true, ""), copied only where more than one part has
// text: a view into the record or into `storage`.
std::string_view text_parts_joined(const Element& parts, std::string& storage) {
  std::optional<std::string_view> only;
  static constexpr std::string_view names[2] = {"type", "text"};
  for (Element part : simdjson::dom::array(parts)) {
    std::optional<Element> found[2];
    members_of(part, names, found);
    if (!found[0] || str_of(*found[0]) != std::optional<std::string_view>("text")) continue;
    auto text = found[1] ? str_of(*found[1]) : std::nullopt;
    if (!text) continue;
    if (!only) {
      only = text;
      continue;
    }
    if (storage.empty()) storage.assign(*only);
    storage.append(*text);
  }
  if (!storage.empty()) return storage;
  return only.value_or(std::string_view());
}

}  // namespace

std::vector<ExtractedMessage> filter_claude_local_commands(ClaudeCommandState& state, const Element& record) {
  Out out;
  filter_claude_local_commands_into(state, record, out);
  return out;
}

void filter_claude_local_commands_into(ClaudeCommandState& state, const Element& record,
                                       std::vector<ExtractedMessage>& out) {
  static constexpr std::string_view stdout_open = "<local-command-stdout>";
  static constexpr std::string_view stdout_close = "</local-command-stdout>";
  const ClaudeMembers found(record);
  auto pass = [&] { claude_record(found, state.text_only, state.image_data, out); };
  if (found.record_type() != "user") return pass();
  if (!found.in_record[ClaudeMembers::message]) return pass();
  std::string joined;
  std::string_view text;
  if (auto& content = found.in_message[ClaudeMembers::content]; content && content->is_array())
    text = text_parts_joined(*content, joined);
  else if (content)
    text = joined = engine::content_text(*content);
  std::string_view t = util::trim_unicode_space_view(text);
  if (t.starts_with("<local-command-caveat>")) {
    state.after_caveat = true;
    return;
  }
  if (t.size() >= stdout_open.size() + stdout_close.size() && t.starts_with(stdout_open) && t.ends_with(stdout_close)) {
    auto inner = t.substr(stdout_open.size(), t.size() - stdout_open.size() - stdout_close.size());
    if (inner.find(stdout_open) == std::string_view::npos) return;
  }
  if (!state.after_caveat || t.empty()) return pass();
  if (slash_command_text(t)) {
    std::string rest(t);
    for (auto name : {"command-message", "command-name", "command-args"}) remove_element(rest, name);
    if (is_empty_text(rest)) return;
  }
  if (found.meta()) return;
  state.after_caveat = false;
  return pass();
}

}  // namespace history::extract

namespace history {

namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

// The first member of an On-Demand object named `key` (keys compared
// unescaped, as the parsed record's lookups compare them), handed to `use`;
// the other members are skipped unparsed. False on any parse error.
template <class Use>
bool with_member(od::object object, std::string_view key, bool& found, Use&& use) {
  found = false;
  for (auto field : object) {
    std::string_view name;
    if (field.unescaped_key().get(name) != SUCCESS) return false;
    if (name != key) continue;
    found = true;
    od::value value;
    if (field.value().get(value) != SUCCESS) return false;
    return use(value);
  }
  return true;
}

// The string value's text, or none when it is not a string.
bool string_of(od::value& value, std::optional<std::string_view>& out) {
  od::json_type type;
  if (value.type().get(type) != SUCCESS) return false;
  if (type != od::json_type::string) return true;
  std::string_view s;
  if (value.get_string().get(s) != SUCCESS) return false;
  out = s;
  return true;
}

// with_member on a value that is an object; nothing for any other value.
template <class Use>
bool with_object_member(od::value& value, std::string_view key, Use&& use) {
  od::json_type type;
  if (value.type().get(type) != SUCCESS) return false;
  if (type != od::json_type::object) return true;
  od::object object;
  if (value.get_object().get(object) != SUCCESS) return false;
  bool found = false;
  return with_member(object, key, found, use);
}

// The `type` string of an object value, none when it is not an object or has none.
bool type_member(od::value& value, std::optional<std::string_view>& out) {
  return with_object_member(value, "type", [&](od::value& v) { return string_of(v, out); });
}

}  // namespace

struct RecordParser::Skim {
  od::parser parser;
  std::string cut;        // the line with its image data cut out
  std::size_t cuts = 0;   // strings cut in it
};

RecordParser::RecordParser(Kind kind, std::string engine, bool text_only)
    : kind_(kind), engine_(std::move(engine)), claude_{text_only, false}, text_only_(text_only) {}
RecordParser::~RecordParser() = default;
RecordParser::RecordParser(RecordParser&&) noexcept = default;
RecordParser& RecordParser::operator=(RecordParser&&) noexcept = default;

bool RecordParser::gives_nothing(std::string_view line) {
  bool codex = kind_ == Kind::generic && engine_ == "codex";
  bool claude_summary = kind_ == Kind::claude && text_only_;
  if (!codex && !claude_summary) return false;
  // Codex writes the payload's type among a record's first bytes: a message
  // or reasoning found there is parsed whole at once, not looked at twice.
  if (codex) {
    auto head = line.substr(0, 256);
    if (head.find("\"type\":\"message\"") != std::string_view::npos ||
        head.find("\"type\":\"reasoning\"") != std::string_view::npos)
      return false;
  }
  if (!skim_) skim_ = std::make_unique<Skim>();
  od::document doc;
  if (skim_->parser.iterate(line.data(), line.size(), line.size() + simdjson::SIMDJSON_PADDING).get(doc) != SUCCESS)
    return false;
  od::object record;
  if (doc.get_object().get(record) != SUCCESS) return false;
  // One pass over the record's members, in the order written: the first
  // `type` and the first of the member the rules read next.
  std::optional<std::string_view> type, inner_type;
  bool seen_type = false, seen_inner = false, all_results = true;
  std::string_view inner = codex ? "payload" : "message";
  for (auto field : record) {
    std::string_view name;
    if (field.unescaped_key().get(name) != SUCCESS) return false;
    od::value value;
    if (field.value().get(value) != SUCCESS) return false;
    if (name == "type" && !seen_type) {
      seen_type = true;
      if (!string_of(value, type)) return false;
      // The type alone may settle it; the rest is not read.
      if (codex && type != std::optional<std::string_view>("event_msg") &&
          type != std::optional<std::string_view>("response_item"))
        return true;
      if (claude_summary && type != std::optional<std::string_view>("user")) return false;
    } else if (name == inner && !seen_inner) {
      seen_inner = true;
      if (codex) {
        if (!type_member(value, inner_type)) return false;
        continue;
      }
      // A Claude user record whose content is only tool results gives a
      // summary nothing (the results are not read, no text is there).
      od::json_type kind;
      if (value.type().get(kind) != SUCCESS || kind != od::json_type::object) return false;
      od::object message;
      if (value.get_object().get(message) != SUCCESS) return false;
      bool found = false;
      bool ok = with_member(message, "content", found, [&](od::value& content) {
        od::array blocks;
        if (content.get_array().get(blocks) != SUCCESS) return false;
        for (auto block : blocks) {
          od::value b;
          if (block.get(b) != SUCCESS) return false;
          std::optional<std::string_view> block_type;
          if (!type_member(b, block_type)) return false;
          if (block_type != std::optional<std::string_view>("tool_result")) all_results = false;
        }
        return true;
      });
      if (!ok || !found) return false;
    }
  }
  if (codex) {
    if (!seen_type || !seen_inner) return true;
    if (type == std::optional<std::string_view>("event_msg"))
      return inner_type != std::optional<std::string_view>("token_count");
    return inner_type != std::optional<std::string_view>("reasoning") &&
           inner_type != std::optional<std::string_view>("message");
  }
  return type == std::optional<std::string_view>("user") && seen_inner && all_results;
}

namespace {

// Image data shorter than this is parsed as it is.
constexpr std::size_t image_data_cut_from = 256;
// A cut string's text in the line and its value once parsed: one character,
// so that the record still tells an image from an empty data string.
constexpr std::string_view cut_text = "\\u0000";
constexpr std::string_view cut_value{"\0", 1};

// Where the run of bytes from `at` that a JSON string holds as they are
// ends: at a quote, a backslash, a control character or a byte of 0x80 and
// above. Such a run is valid string content, with no escape to check.
// A stop byte is one below 0x20 as a signed byte (control characters and
// the bytes from 0x80 both), a quote or a backslash.
std::size_t plain_run_end_bytes(const char* p, std::size_t at, std::size_t size) {
  for (; at < size; ++at) {
    auto c = static_cast<unsigned char>(p[at]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return at;
  }
  return size;
}

#if defined(__SSE2__)
std::size_t plain_run_end_sse2(const char* p, std::size_t at, std::size_t size) {
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  auto stops = [&](std::size_t i) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    return _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
  };
  // Four blocks a step while none of them stops.
  for (; at + 64 <= size; at += 64)
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(stops(at), stops(at + 16)), _mm_or_si128(stops(at + 32), stops(at + 48)))))
      break;
  for (; at + 16 <= size; at += 16)
    if (auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops(at)))) return at + static_cast<unsigned>(__builtin_ctz(mask));
  return plain_run_end_bytes(p, at, size);
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The long image strings are most of what a large transcript holds: where the
// processor has them, twice the width. (No lambdas: they would not take the
// target attribute.)
#define ORVANE_PLAIN_STOPS(v)                                                           \
  _mm256_or_si256(_mm256_cmpgt_epi8(space, v),                                         \
                  _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)))
__attribute__((target("avx2"))) std::size_t plain_run_end_avx2(const char* p, std::size_t at, std::size_t size) {
  const __m256i space = _mm256_set1_epi8(0x20), quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\');
  for (; at + 128 <= size; at += 128) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + 32));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + 64));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + 96));
    __m256i any = _mm256_or_si256(_mm256_or_si256(ORVANE_PLAIN_STOPS(a), ORVANE_PLAIN_STOPS(b)),
                                  _mm256_or_si256(ORVANE_PLAIN_STOPS(c), ORVANE_PLAIN_STOPS(d)));
    if (!_mm256_testz_si256(any, any)) break;
  }
  for (; at + 32 <= size; at += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
    if (auto mask = static_cast<unsigned>(_mm256_movemask_epi8(ORVANE_PLAIN_STOPS(v))))
      return at + static_cast<unsigned>(__builtin_ctz(mask));
  }
  return plain_run_end_bytes(p, at, size);
}
#undef ORVANE_PLAIN_STOPS
#endif

std::size_t plain_run_end(const char* p, std::size_t at, std::size_t size) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return plain_run_end_avx2(p, at, size);
#endif
#if defined(__SSE2__)
  return plain_run_end_sse2(p, at, size);
#else
  return plain_run_end_bytes(p, at, size);
#endif
}

// Strings equal to the cut value anywhere in the value, keys included.
std::size_t cut_values_within(const extract::Element& value) {
  using simdjson::dom::element_type;
  std::size_t n = 0;
  switch (value.type()) {
    case element_type::OBJECT:
      for (auto [key, member] : simdjson::dom::object(value)) n += (key == cut_value) + cut_values_within(member);
      break;
    case element_type::ARRAY:
      for (extract::Element item : simdjson::dom::array(value)) n += cut_values_within(item);
      break;
    case element_type::STRING: n = std::string_view(value) == cut_value; break;
    default: break;
  }
  return n;
}

// Cut values where the Claude rules read only whether the string is empty:
// the `data` of the `source` of a message content block whose `type` is
// "image", each found as the rules find it.
std::size_t cut_values_as_image_data(const extract::Element& record) {
  auto message = extract::member(record, "message");
  if (!message) return 0;
  auto content = extract::member(*message, "content");
  if (!content || !content->is_array()) return 0;
  std::size_t n = 0;
  for (extract::Element block : simdjson::dom::array(*content)) {
    if (extract::str_member(block, "type") != std::optional<std::string_view>("image")) continue;
    auto source = extract::member(block, "source");
    if (source && extract::str_member(*source, "data") == std::optional<std::string_view>(cut_value)) ++n;
  }
  return n;
}

}  // namespace

std::string_view RecordParser::without_image_data(std::string_view line) {
  if (kind_ != Kind::claude || claude_.image_data || line.size() < image_data_cut_from) return line;
  // Every long plain string after a `"data":` is cut, found by its quotes
  // alone; whether each was image data is told from the parsed record
  // (cuts_hold), and the line is parsed as it is where one was not.
  static constexpr std::string_view data_key = "\"data\":\"";
  if (!skim_) skim_ = std::make_unique<Skim>();
  auto& cut = skim_->cut;
  skim_->cuts = 0;
  const char* p = line.data();
  const std::size_t size = line.size();
  std::size_t copied = 0, at = 0;
  while (at < size) {
    const void* quote = std::memchr(p + at, '"', size - at);
    if (!quote) break;
    std::size_t q = static_cast<std::size_t>(static_cast<const char*>(quote) - p);
    if (line.compare(q, data_key.size(), data_key) != 0) {
      at = q + 1;
      continue;
    }
    std::size_t begin = q + data_key.size();
    std::size_t end = plain_run_end(p, begin, size);
    if (end < size && p[end] == '"' && end - begin >= image_data_cut_from) {
      if (skim_->cuts++ == 0) cut.clear();
      cut.append(line.substr(copied, begin - copied)).append(cut_text);
      copied = end;
    }
    at = end;
  }
  if (skim_->cuts == 0) return line;
  cut.append(line.substr(copied));
  cut.reserve(cut.size() + simdjson::SIMDJSON_PADDING);
  return cut;
}

bool RecordParser::cuts_hold(const extract::Element& record) const {
  if (!skim_ || skim_->cuts == 0) return true;
  return cut_values_within(record) == skim_->cuts && cut_values_as_image_data(record) == skim_->cuts;
}

void RecordParser::parse(const extract::Element& record, std::vector<extract::ExtractedMessage>& out) {
  switch (kind_) {
    case Kind::none: return;
    case Kind::dsh: extract::dsh_record(record, out); return;
    case Kind::claude: extract::filter_claude_local_commands_into(claude_, record, out); return;
    case Kind::generic: extract::extract_messages_into(engine_, record, text_only_, claude_.image_data, out); return;
  }
}

RecordParser record_parser_for(std::string_view engine, bool text_only) {
  using K = RecordParser::Kind;
  if (engine == "dsh") return RecordParser(K::dsh, std::string(engine), text_only);
  if (engine == "claude") return RecordParser(K::claude, std::string(engine), text_only);
  for (auto known : {"kimi", "grok", "codex", "pi", "omp", "minimax", "qoder", "qoder-cn"})
    if (engine == known) return RecordParser(K::generic, std::string(engine), text_only);
  return RecordParser(K::none, std::string(engine), text_only);
}

}  // namespace history

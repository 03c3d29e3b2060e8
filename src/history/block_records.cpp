/*
 * Turns a transcript record with typed content blocks into messages appended to `out`. The
 * record's members are looked up first, then its type decides: a compaction mark gives a usage
 * marker, and user and assistant records are walked block by block. Text gathers in a pending
 * buffer until a thinking or tool call block, or the end, sends it out, so those messages keep the
 * order of the blocks. Images are held back until the end of the record.
 */
#include "history/block_records.hpp"

namespace history::extract {

namespace {

// The members of a content block the block rules read.
struct ContentBlock {
  // Used as indexes into `names` and `at`, so the order here must match the order of the names;
  // `count` stays last.
  enum { type, thinking, name, input, content, source, text, count };
  std::optional<Element> at[count];
  explicit ContentBlock(const Element& block) {
    static constexpr std::string_view names[count] = {"type", "thinking", "name", "input", "content", "source", "text"};
    members_of(block, names, at);
  }
  std::optional<std::string_view> str(int i) const { return at[i] ? str_of(*at[i]) : std::nullopt; }
};

}  // namespace

void block_record(const BlockRecordMembers& found, const RecordOptions& options, Out& out) {
  const bool text_only = options.text_only, image_data = options.image_data;
  using F = BlockRecordMembers;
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
  // Copies the record's model, effort and usage onto each text message: text, tool call, text
  // gives two messages with the same usage, so adding them up would count it twice.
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
    // Text that counts as empty is not dropped but stays pending, ahead of the next text block's.
    if (is_empty_text(pending)) return;
    full(std::move(pending));
    pending.clear();
  };
  using B = ContentBlock;
  for (Element element : elements_of(*content)) {
    ContentBlock block(element);
    auto block_type = block.str(B::type);
    std::string_view bt = block_type.value_or("");
    if (block_type && bt == "thinking") {
      flush();
      if (auto thinking = block.str(B::thinking)) out.emplace_back("thinking", std::string(*thinking), ts);
    } else if (block_type && bt == "tool_use") {
      flush();
      push_tool(out, block.str(B::name), block.at[B::input], ts, text_only);
    } else if (block_type && bt == "tool_result") {
      // No flush here: text "a", a result, then text "b" gives the result's marker first and then
      // one message "ab".
      auto& m = out.emplace_back(std::string(tool_result_marker), std::string(), ts);
      if (!text_only && block.at[B::content]) m.result = to_json_value(*block.at[B::content]);
    } else if (block_type && bt == "image") {
      if (text_only) continue;
      auto& source = block.at[B::source];
      if (!source) continue;
      auto data = str_member(*source, "data");
      if (!data || data->empty()) continue;
      if (!image_data) {
        // An empty entry per image keeps the number of images known without copying their data.
        images.emplace_back();
        continue;
      }
      auto media = str_member(*source, "media_type").value_or("image/png");
      std::string url;
      // 5 and 8 are the lengths of "data:" and ";base64,".
      url.reserve(5 + media.size() + 8 + data->size());
      url.append("data:").append(media).append(";base64,").append(*data);
      images.push_back(std::move(url));
    } else if (auto text = block.str(B::text)) {
      pending.append(*text);
    }
  }
  if (!is_empty_text(pending)) {
    // Images from the whole record go on its last text, even those that came before an earlier
    // flush.
    full(std::move(pending)).images = std::move(images);
  } else if (!images.empty()) {
    out.emplace_back(role, std::string(), ts).images = std::move(images);
  }
}

void block_record(const Element& record, const RecordOptions& options, Out& out) {
  block_record(BlockRecordMembers(record), options, out);
}

}  // namespace history::extract

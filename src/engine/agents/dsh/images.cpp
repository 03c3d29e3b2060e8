/*
 * Prepares image attachments for a DSH prompt. References are loaded into memory, and a separate
 * planning step reads the provider list and the settings description to decide whether the model
 * already takes images, needs a settings change, or can only be answered with a message. The
 * prompt is then built either as a JSON value or directly as request text, which avoids holding
 * the image data in a JSON value as well. Nothing here sends or writes settings; plans and text go
 * back to the caller.
 */
#include "engine/agents/dsh/images.hpp"

#include <cstring>

#include <fmt/format.h>

#include "engine/run/images.hpp"
#include "engine/run/session_lookups.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace engine::dsh_images {

namespace {

constexpr std::string_view kNamespace = "llm-pi-ai";

// Gives null for a value that is no object as well as for a missing key. The pointer points into
// `v`, so `v` must outlive it.
const RecordJson* find_member(const RecordJson& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(std::string(key));
  return it == v.end() ? nullptr : &*it;
}

// The first model of the list whose trimmed id is the model.
std::optional<std::size_t> model_index(const RecordJson* models, std::string_view model) {
  // Accepts null, so the result of find_member can be passed in unchecked.
  if (!models || !models->is_array()) return std::nullopt;
  for (std::size_t i = 0; i < models->size(); ++i)
    if (auto* id = find_member((*models)[i], "id");
        id && id->is_string() && util::trim_unicode_space(id->get<std::string>()) == model)
      return i;
  return std::nullopt;
}

bool takes_images(const RecordJson& input) { return lookups::accepts_image_input(nlohmann::json(input)); }

ImageInputPlan message(std::string text) {
  ImageInputPlan p;
  p.kind = ImageInputPlan::Kind::Message;
  p.message = std::move(text);
  return p;
}

RecordJson text_and_image() { return RecordJson::array({"text", "image"}); }

}  // namespace

std::optional<std::string> image_name(std::string_view r) {
  // A data URL holds the content itself and has no file name to take.
  if (r.starts_with("data:")) return std::nullopt;
  while (r.starts_with("file://")) r.remove_prefix(7);
  auto slash = r.find_last_of("/\\");
  auto last = slash == std::string_view::npos ? r : r.substr(slash + 1);
  if (last.empty()) return std::nullopt;
  return std::string(last);
}

util::Result<std::vector<LoadedImage>> load_images(const std::vector<std::string>& references,
                                                   const std::filesystem::path& workspace) {
  std::vector<LoadedImage> out;
  std::vector<std::string> failures;
  for (auto& reference : references) {
    auto trimmed = util::trim_unicode_space(reference);
    if (trimmed.empty()) continue;
    auto loaded = images::load_image_reference_bytes(trimmed, workspace);
    if (!loaded) {
      // Loading goes on after a failure so that the message can list every unreadable image, but a
      // single failure still fails the whole call.
      failures.push_back(fmt::format("{}: {}", trimmed, loaded.error()));
      continue;
    }
    out.push_back({std::move(loaded->media_type), std::move(loaded->data), image_name(trimmed), loaded->encoded});
  }
  if (!failures.empty()) {
    std::string joined;
    for (auto& f : failures) joined += (joined.empty() ? "" : "；") + f;
    return util::fail(fmt::format("DSH 图片读取失败：{} 张附件中有 {} 张无法读取（{}）", references.size(),
                                  failures.size(), joined));
  }
  return out;
}

// The path is an array, so a provider id with dots or slashes stays one element.
RecordJson default_input_op(std::string_view provider) {
  return RecordJson::array({{{"op", "set"},
                             {"path", RecordJson::array({"providers", std::string(provider), "defaultInput"})},
                             {"value", text_and_image()}}});
}

// A default-constructed plan means there is nothing to do: the model already takes images, the
// provider is not listed, or its settings live in another namespace. Trouble comes back as a
// message, and a needed change as operations with the settings revision.
ImageInputPlan plan_image_input(const RecordJson& providers, const RecordJson& describe, std::string_view provider_in,
                                std::string_view model_in) {
  auto provider = util::trim_unicode_space(provider_in);
  auto model = util::trim_unicode_space(model_in);
  if (provider.empty() || model.empty()) return message("需要先选定 provider/model，pallix 才能为 DSH 声明图片输入");

  // The lookup takes another JSON type, and `entry` points into this copy, so the copy has to stay
  // alive while `entry` is used.
  nlohmann::json listed = providers;
  auto* entry = lookups::dsh_provider_entry(listed, provider);
  if (!entry) return {};
  auto ns = entry->find("settingsNs");
  if (ns == entry->end() || !ns->is_string() || ns->get_ref<const std::string&>() != kNamespace) return {};

  auto* writable = find_member(describe, "writable");
  // Only the boolean true counts as writable; a missing member is treated as not writable.
  if (!writable || *writable != true)
    return message(fmt::format(
        "DSH 设置不可写，无法为 `{}/{}` 声明图片输入。请在本机可写的 DSH host 上配置后重试。", provider, model));

  const RecordJson* space = nullptr;
  if (auto* namespaces = find_member(describe, "namespaces"); namespaces && namespaces->is_array())
    for (auto& n : *namespaces)
      if (auto* name = find_member(n, "ns"); name && *name == kNamespace) {
        space = &n;
        break;
      }
  if (!space)
    return message(fmt::format("DSH 没有 `{}` 设置命名空间，无法为 `{}/{}` 声明图片输入。", kNamespace, provider, model));

  // The "value" layer is used to judge whether images are accepted now, the "user" layer to build
  // the list that is written back. One of them is enough to show that the route exists.
  auto layer = [&](const char* key) -> const RecordJson* {
    auto* root = find_member(*space, key);
    auto* all = root ? find_member(*root, "providers") : nullptr;
    return all ? find_member(*all, provider) : nullptr;
  };
  const RecordJson* eff = layer("value");
  const RecordJson* usr = layer("user");
  if (!eff && !usr)
    return message(fmt::format(
        "DSH 的 `{}` 中没有 `{}` 的配置，pallix 不会仅为发图而凭空创建路由。请先在 DSH 设置中配置该路由。", kNamespace,
        provider));

  if (eff) {
    const RecordJson* input = nullptr;
    auto* models = find_member(*eff, "models");
    if (auto i = model_index(models, model)) input = find_member((*models)[*i], "input");
    // A non-empty list of the model decides alone: with input ["text"] a change is planned even if
    // defaultInput has "image". With an absent or empty list, defaultInput is asked.
    if (input && input->is_array() && !input->empty()) {
      if (takes_images(*input)) return {};  // the model's own list wins over the default
    } else if (auto* def = find_member(*eff, "defaultInput"); def && takes_images(*def)) {
      return {};
    }
  }

  auto* revision = find_member(*space, "revision");
  // A non-negative number may be stored as signed or unsigned, depending on how the value was
  // made, so both forms are accepted.
  if (!revision || !(revision->is_number_unsigned() || (revision->is_number_integer() && revision->get<std::int64_t>() >= 0)))
    return message("settings/describe 未返回 llm-pi-ai 的 revision，无法安全写入");

  ImageInputPlan plan;
  plan.kind = ImageInputPlan::Kind::Mutation;
  plan.revision = revision->get<std::int64_t>();
  const RecordJson* models = usr ? find_member(*usr, "models") : nullptr;
  if (auto i = model_index(models, model)) {
    // The operation sets the whole models list, so the user's full list is copied and one entry
    // changed; a list with just this model would drop the others.
    RecordJson list = *models;
    list[*i]["input"] = text_and_image();  // its other members and the other models as they are
    plan.ops = RecordJson::array({{{"op", "set"},
                                   {"path", RecordJson::array({"providers", provider, "models"})},
                                   {"value", std::move(list)}}});
  } else {
    plan.ops = default_input_op(provider);
  }
  return plan;
}

namespace {

// Takes the media type out of `image` but leaves its data alone. The data is a separate argument
// so that a null can stand in its place while the text around it is built.
RecordJson dsh_image_part(LoadedImage& image, RecordJson data) {
  RecordJson part = RecordJson::object();
  part["type"] = "image";
  part["mediaType"] = std::move(image.media_type);
  part["data"] = std::move(data);
  if (image.name)
    if (auto name = util::trim_unicode_space(*image.name); !name.empty()) part["name"] = name;
  return part;
}

// Invalid UTF-8 is replaced in the output; the default handler would throw.
std::string dsh_compact_dump(const RecordJson& value) { return value.dump(-1, ' ', false, RecordJson::error_handler_t::replace); }

// The dump of an object with a null member, cut around that null. Inside a
// dumped string every quote is escaped, so `"key":null` matches only the member.
std::pair<std::string, std::string> cut_at_null_member(const std::string& dumped, std::string_view key) {
  const std::string member = fmt::format("\"{}\":", key);
  const auto at = dumped.find(member + "null");
  if (at == std::string::npos) return {dumped, {}};
  // The 4 is the length of "null": `{"a":1,"data":null,"b":2}` is cut into `{"a":1,"data":` and
  // `,"b":2}`.
  return {dumped.substr(0, at + member.size()), dumped.substr(at + member.size() + 4)};
}

// A dumped JSON string without its quotes.
std::string_view dumped_string_body(const std::string& dumped) {
  return std::string_view(dumped).substr(1, dumped.size() - 2);
}

}  // namespace

RecordJson prompt_content(std::string_view prompt, std::vector<LoadedImage> images) {
  RecordJson out = RecordJson::array();
  // The text part comes first, even for an empty prompt, and the images follow in their given
  // order; append_prompt_args keeps the same order.
  out.push_back({{"type", "text"}, {"text", std::string(prompt)}});
  for (auto& image : images) {
    // Moved, not copied: the image then exists once, in the content.
    std::string data = image.encoded ? std::move(image.data) : util::base64_encode(image.data);
    out.push_back(dsh_image_part(image, std::move(data)));
  }
  return out;
}

// Appends `{"request":...}` to `out`, with the content array written where the request has
// "content":null; the request must carry that null member. Closing whatever `out` had opened
// before is left to the caller.
void append_prompt_args(std::string& out, const RecordJson& request, std::string_view prompt,
                        std::vector<LoadedImage> images) {
  const auto [before, after] = cut_at_null_member(dsh_compact_dump(request), "content");
  // The text already in `out` becomes the start of `head`. Until `out` is assigned again at the
  // end, its value must not be read.
  std::string head = std::move(out);
  head += "{\"request\":";
  head += before;
  head += '[';
  head += dsh_compact_dump(RecordJson{{"type", "text"}, {"text", std::string(prompt)}});
  // Each image's part around its data, which base64 joins without escaping.
  std::vector<std::pair<std::string, std::string>> parts;
  for (auto& image : images) parts.push_back(cut_at_null_member(dsh_compact_dump(dsh_image_part(image, nullptr)), "data"));
  auto append_data = [](std::string& to, LoadedImage& image) {
    // Raw bytes are encoded straight into the target. Data that is already valid base64 needs no
    // escaping and is copied; other text goes through a JSON dump, so that a quote in it cannot
    // end the string early.
    if (!image.encoded) util::base64_encode_append(to, image.data);
    else if (util::base64_valid(image.data)) to += image.data;
    else to += dumped_string_body(dsh_compact_dump(RecordJson(image.data)));
    // Swapping with an empty string gives the buffer back at once, whereas clear() may keep it;
    // the images then do not pile up beside the growing text.
    std::string().swap(image.data);
  };
  // What follows the first image's data, the other images written in.
  std::string tail;
  // `head` ends with the opening quote of the first image's data and `tail` starts with its
  // closing quote. With two images, `tail` holds the end of part 0, a comma, the start of part 1
  // with its data, and after the loop the end of part 1.
  for (std::size_t i = 0; i < images.size(); ++i) {
    std::string& to = i == 0 ? head : tail;
    if (i > 0) {
      tail += '"';
      tail += parts[i - 1].second;
    }
    to += ',';
    to += parts[i].first;
    to += '"';
    if (i > 0) append_data(tail, images[i]);
  }
  if (!images.empty()) {
    tail += '"';
    tail += parts.back().second;
  }
  tail += ']';
  tail += after;
  tail += '}';
  if (images.empty() || images[0].encoded) {
    out = std::move(head);
    out.reserve(out.size() + (images.empty() ? 0 : images[0].data.size()) + tail.size() + 2);
    if (!images.empty()) append_data(out, images[0]);
    out += tail;
    return;
  }
  // The first image's own buffer becomes the text: its bytes move up to
  // where their base64 ends and are encoded in place, the rest is written
  // around them. It was read with room for this; else it grows once here.
  std::string text = std::move(images[0].data);
  const std::size_t raw = text.size();
  const std::size_t encoded = util::base64_encoded_size(raw);
  // With 3000 raw bytes, a head of 100 and a tail of 50, `encoded` is 4000 and `total` 4150.
  // Base64 is never shorter than its input, so the resize cannot cut off image bytes.
  const std::size_t total = head.size() + encoded + tail.size();
  text.reserve(total + 2);  // and the envelope's close
  text.resize(total);
  char* base = text.data();
  // In that example the bytes move from 0 to 1100, so that they end at 4100, where the base64 ends
  // too. Source and target overlap, which memmove allows and memcpy does not.
  std::memmove(base + head.size() + encoded - raw, base, raw);
  // Writing starts at 100 and reading at 1100. Each group writes 4 bytes and reads 3, so the
  // writer catches up only at the end and does not overwrite unread input.
  util::base64_encode_to(base + head.size(), base + head.size() + encoded - raw, raw);
  // Has to follow the move, because the head covers the place where the raw bytes began.
  std::memcpy(base, head.data(), head.size());
  std::memcpy(base + head.size() + encoded, tail.data(), tail.size());
  out = std::move(text);
}

}  // namespace engine::dsh_images

namespace engine::lookups {

// The id is compared exactly, so callers trim it first; the first match wins. The result points
// into `providers` and is valid only as long as that value.
const nlohmann::json* dsh_provider_entry(const nlohmann::json& providers, std::string_view provider_id) {
  if (!providers.is_array()) return nullptr;
  for (const auto& entry : providers) {
    if (!entry.is_object()) continue;
    auto it = entry.find("provider");
    if (it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == provider_id) return &entry;
  }
  return nullptr;
}

}  // namespace engine::lookups

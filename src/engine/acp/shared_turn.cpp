/*
 * Builds and reads the JSON that several agents' turns have in common. A permission request makes
 * a round trip: permission_question emits a form together with a context holding the request id
 * and a label-to-option map, and answer_permission later needs that context to turn the chosen
 * label back into the agent's option id. The usage helpers bring differing field names to one
 * shape, and turn_error_text reads the `rpc:code:` failures that the transport writes.
 */
#include "engine/acp/shared_turn.hpp"

#include <charconv>

#include <fmt/format.h>

#include "engine/run/images.hpp"
#include "engine/run/json_access.hpp"
#include "engine/run/lookups.hpp"
#include "engine/run/resolve.hpp"
#include "engine/run/rpc.hpp"
#include "util/utf8.hpp"

namespace engine::acp {

namespace {

using json_access::member;
using json_access::non_negative;
using json_access::object_of;

std::optional<std::string> string_member(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Accepts an integer or a string that is wholly one, and yields nothing for values beyond the
// signed 64-bit range. "128000" and "+128000" both give 128000, while "128k" gives nothing because
// parsing stops before the end.
std::optional<std::int64_t> integer_of(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return v.get<std::int64_t>();
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    std::string_view digits = s;
    // std::from_chars takes no leading plus, so it is removed here. The digit check then keeps
    // "+-5" from being read as -5.
    if (!digits.empty() && digits.front() == '+') {
      digits.remove_prefix(1);
      if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    }
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace

EngineCommand session_command(const std::string& executable) {
  EngineCommand c;
  c.command = resolve::command_for_executable(executable);
  c.command.args.push_back("acp");
  c.keep_stdin_open = true;
  return c;
}


Json initialize_params_with_forms() {
  auto p = initialize_params();
  Json elicitation = Json::object();
  elicitation["form"] = Json::object();
  // Adds one key to the existing capabilities, so the `fs` entry from initialize_params stays.
  p["clientCapabilities"]["elicitation"] = std::move(elicitation);
  return p;
}

util::Result<Json> prompt_blocks(std::string_view prompt, const std::vector<std::string>& images,
                                 const fs::path& workspace) {
  Json blocks = Json::array();
  blocks.push_back(object_of({{"type", "text"}, {"text", std::string(prompt)}}));
  for (const auto& ref : images) {
    // One image that fails to load fails the whole call, so a prompt is not sent with part of its
    // images.
    auto image = TRY(images::load_image_reference(ref, workspace));
    blocks.push_back(object_of({{"type", "image"}, {"data", image.data}, {"mimeType", image.media_type}}));
  }
  return blocks;
}

Json normalize_usage(Json u) {
  // A `model_context_window` that is already there wins, whatever its value.
  if (!u.is_object() || u.contains("model_context_window")) return u;
  const Json* window = member(u, "context_window");
  // The second spelling is looked up only when the first is absent, not when its value is
  // unusable.
  if (!window) window = member(u, "contextWindow");
  if (!window) return u;
  if (auto n = integer_of(*window); n && *n > 0) u["model_context_window"] = *n;
  return u;
}

std::optional<Json> context_usage(const Json& params) {
  auto* update = member(params, "update");
  if (!update) return std::nullopt;
  auto kind = string_member(member(*update, "sessionUpdate"));
  if (!kind || *kind != "usage_update") return std::nullopt;
  auto used = non_negative(member(*update, "used"));
  auto size = non_negative(member(*update, "size"));
  // Both numbers are required; a used count without its window yields no usage.
  if (!used || !size) return std::nullopt;
  Json usage = Json::object();
  usage["input_tokens"] = *used;
  usage["model_context_window"] = *size;
  return usage;
}

Json cancelled_reply(const Json& id) {
  Json outcome = object_of({{"outcome", "cancelled"}});
  return build_jsonrpc_response(id, object_of({{"outcome", outcome}}));
}

// The return value tells the two outcomes apart: a reply means the request is already settled,
// while none means a Question is out and the agent waits for answer_permission.
std::optional<Json> permission_question(std::string_view label, const Json& id, const Json& params,
                                        const acp::RecordSink& emit) {
  auto* options = member(params, "options");
  if (!options || !options->is_array()) return cancelled_reply(id);
  Json listed = Json::array();
  Json map = Json::object();
  for (const auto& option : *options) {
    auto option_id = string_member(member(option, "optionId"));
    if (!option_id) option_id = string_member(member(option, "id"));
    // An option without a string id could not be named in a reply, so it is not offered.
    if (!option_id) continue;
    auto kind = string_member(member(option, "kind"));
    std::string name;
    if (auto n = string_member(member(option, "name"))) name = util::trim_unicode_space(*n);
    // The label is the trimmed name, else the kind, else the id: a blank name with kind
    // "allow_once" shows "allow_once".
    std::string text = !name.empty() ? name : kind ? *kind : *option_id;
    // A repeated label would let one answer pick the later option's id.
    if (map.contains(text)) {
      // Three options named "Allow" become "Allow", "Allow (2)" and "Allow (3)". Counting goes on
      // past numbered labels that are already taken.
      for (int n = 2;; ++n) {
        auto numbered = fmt::format("{} ({})", text, n);
        if (!map.contains(numbered)) {
          text = std::move(numbered);
          break;
        }
      }
    }
    // The user's answer carries only the label, so this map is the way back to the option id.
    map[text] = *option_id;
    listed.push_back(object_of({{"label", text}, {"description", kind.value_or("")}}));
  }
  if (listed.empty()) return cancelled_reply(id);
  std::string question = fmt::format("{} 请求执行一个操作", label);
  std::optional<std::string> tool_use_id;
  if (auto* call = member(params, "toolCall")) {
    if (auto title = string_member(member(*call, "title"))) {
      auto t = util::trim_unicode_space(*title);
      if (!t.empty()) question = std::move(t);
    }
    tool_use_id = string_member(member(*call, "toolCallId"));
  }
  Json form = Json::object();
  form["question"] = question;
  form["header"] = label;
  form["multiSelect"] = false;
  form["options"] = std::move(listed);
  Json context = Json::object();
  // Stored as the JSON value received, so that the reply can carry the same id.
  context["rpcId"] = id;
  context["options"] = std::move(map);
  // The answer's failures name the engine that asked.
  if (label != "MiniMax") context["label"] = label;
  Json input = Json::object();
  input["questions"] = Json::array({std::move(form)});
  input["minimaxAcp"] = std::move(context);
  emit(record::Question{request_id_text(id), tool_use_id, std::move(input)});
  return std::nullopt;
}

// Fails rather than guesses when the context or the answer does not fit. No answer, or a null one,
// is a valid outcome and becomes a cancelled reply; this is decided before the option map is
// looked at, so cancelling works without one.
util::Result<Json> answer_permission(const Json& context, const std::optional<Json>& answers) {
  // Kimi's plan-mode permissions come through here too, labelled.
  std::string engine = "MiniMax";
  // permission_question leaves the label out for the default engine, so a missing label keeps the
  // name set above.
  if (auto* label = json_access::member(context, "label"); label && label->is_string()) engine = label->get<std::string>();
  auto* id = json_access::member(context, "rpcId");
  if (!id || id->is_null()) return util::fail(fmt::format("{} permission context is missing the request id", engine));
  Json outcome = Json::object();
  Json result = Json::object();
  if (!answers || answers->is_null()) {
    outcome["outcome"] = "cancelled";
    result["outcome"] = std::move(outcome);
    return build_jsonrpc_response(*id, std::move(result));
  }
  if (!answers->is_object())
    return util::fail(fmt::format("{} answers must be an object keyed by the question text", engine));
  auto* options = json_access::member(context, "options");
  if (!options || !options->is_object())
    return util::fail(fmt::format("{} permission context is missing its option map", engine));
  auto label = lookups::first_string(*answers);
  if (!label) return util::fail(fmt::format("{} answer must carry the chosen option label", engine));
  // The label must match a key of the map exactly, including any number added to a repeated one.
  auto* option = json_access::member(*options, label->c_str());
  if (!option || !option->is_string())
    return util::fail(
        fmt::format("{} only accepts the declared options for this ask (unknown `{}`)", engine, *label));
  outcome["outcome"] = "selected";
  outcome["optionId"] = *option;
  result["outcome"] = std::move(outcome);
  return build_jsonrpc_response(*id, std::move(result));
}

// Drops the code but keeps the method: "rpc:-32000:session/prompt: Not logged in" shows
// "session/prompt: Not logged in". For a failure without that prefix, a non-blank standard-error
// tail is preferred to the failure itself.
std::string turn_error_text(std::string_view failure, const std::shared_ptr<reader::StderrTail>& tail) {
  if (failure.starts_with("rpc:")) {
    auto rest = failure.substr(4);
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
      auto part = util::trim_unicode_space(rest.substr(colon + 1));
      if (!part.empty()) return part;
    }
  }
  if (tail) {
    // The agent's own output may carry keys: masked like the reader's.
    auto trimmed = util::trim_unicode_space(reader::redact_secrets(tail->snapshot()));
    if (!trimmed.empty()) return trimmed;
  }
  return std::string(failure);
}

}  // namespace engine::acp

/*
 * Turns an agent's question request into forms for the user, and the user's decision into a
 * JSON-RPC reply. record_question either replies at once or emits a Question that carries the
 * request id as rpcId; answer_question reads an rpcId from its context and addresses the reply to
 * it. Nothing is kept between the two calls, so the id has to travel with the question.
 */
#include "engine/acp/ask_user_question.hpp"

#include <fmt/format.h>

#include "engine/run/json_access.hpp"
#include "engine/run/questions.hpp"
#include "engine/run/rpc.hpp"
#include "util/utf8.hpp"

namespace engine {

using json = nlohmann::ordered_json;

namespace question_forms {

json grok_forms(const json& questions) {
  json out = json::array();
  if (!questions.is_array()) return out;
  std::size_t n = 0;
  for (const auto& item : questions) {
    ++n;
    auto header = util::trim_ascii_space_string(str_or(item, "header", ""));
    // Each item counts towards n, so a third question with a blank header becomes "Q3" even if the
    // first two have headers of their own.
    if (header.empty()) header = fmt::format("Q{}", n);
    auto* o = json_access::member(item, "options");
    out.push_back(form(str_or(item, "question", ""), header, bool_or(item, "multiSelect"),
                       o && o->is_array() ? *o : json::array()));
  }
  return out;
}

}  // namespace question_forms

namespace grok_acp {

namespace {
std::optional<std::string> tool_call_id_of(const json& params) {
  auto* t = json_access::member(params, "toolCallId");
  if (!t || !t->is_string()) return std::nullopt;
  return t->get<std::string>();
}
}  // namespace

std::string ask_user_question_method() { return fmt::format("_{}/ask_user_question", kVendorNamespace); }

std::optional<json> record_question(const json& id, const json& params, const acp::RecordSink& emit) {
  auto* questions = json_access::member(params, "questions");
  if (!questions || !questions->is_array() || questions->empty())
    return build_jsonrpc_response(id, json_access::object_of({{"outcome", "cancelled"}}));
  json input = json::object();
  input["questions"] = question_forms::grok_forms(*questions);
  // The id stays raw JSON here, so the reply can repeat a number as a number; the record's own id
  // is only its text form.
  input["grokAcp"] = json_access::object_of({{"rpcId", id}});
  emit(record::Question{acp::request_id_text(id), tool_call_id_of(params), std::move(input)});
  return std::nullopt;
}

util::Result<json> answer_question(const json& context, const std::optional<json>& answers) {
  auto* id = json_access::member(context, "rpcId");
  if (!id || id->is_null()) return util::fail("grok question answer context is missing the request id");
  json result = json::object();
  // No answers means the user declined, which is a normal reply and not a failure.
  if (!answers || answers->is_null()) {
    result["outcome"] = "cancelled";
    return build_jsonrpc_response(*id, std::move(result));
  }
  if (!answers->is_object()) return util::fail("grok question answers must be an object keyed by the question text");
  // One value of the wrong shape rejects the whole set before a reply is built.
  for (const auto& [key, value] : answers->items())
    if (!question_forms::all_strings(value))
      return util::fail(fmt::format("grok answer for question `{}` must be a label or an array of labels", key));
  result["outcome"] = "accepted";
  result["answers"] = *answers;
  return build_jsonrpc_response(*id, std::move(result));
}

}  // namespace grok_acp

}  // namespace engine

/*
 * Builds the JSON-RPC messages that carry a user's answers back to Codex. An asynchronous question
 * no longer blocks Codex, so its answer becomes a new `turn/steer` request with a line of text for
 * the running turn. A parked question is a request still waiting for its reply, so its answer
 * becomes the response to that request. Both functions work from a context object saved with the
 * question, check the answers against it and only return the message; sending it is up to the
 * caller.
 */
#include "engine/agents/codex/app_answers.hpp"

#include <fmt/format.h>

#include <atomic>

#include "engine/run/json_access.hpp"
#include "engine/run/lookups.hpp"
#include "engine/run/questions.hpp"
#include "engine/run/rpc.hpp"

namespace engine {

using json = nlohmann::ordered_json;

namespace codex_app {

namespace {
// Atomic, so threads asking at the same time get different ids. It starts at 1 again with each
// process, so the ids are unique only within one run.
std::atomic<std::uint64_t> async_question_counter{1};

// A missing key, a non-text value and an empty text all give an empty string, which the callers
// treat as one error.
std::string nonempty_text(const json& context, const char* key) {
  auto* v = json_access::member(context, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
}  // namespace

std::string new_async_question_id() {
  return fmt::format("pallix-async-question-{}", async_question_counter.fetch_add(1));
}

util::Result<json> answer_async_question(const json& context, const std::string& request_id,
                                         const std::optional<json>& answers) {
  auto call_id = nonempty_text(context, "callId");
  if (call_id.empty()) return util::fail("async question context is missing the call id");
  auto thread_id = nonempty_text(context, "threadId");
  if (thread_id.empty()) return util::fail("async question context is missing the thread id");
  auto turn_id = nonempty_text(context, "turnId");
  if (turn_id.empty()) return util::fail("async question context is missing the turn id");
  std::string text;
  // An absent value and a JSON null both mean the user skipped. An empty object does not: it
  // passes the checks below and is sent as an answer of {}.
  if (!answers || answers->is_null()) {
    text = fmt::format("The user skipped your async question (call_id: {}).", call_id);
  } else {
    if (!answers->is_object()) return util::fail("Codex answers must be an object");
    auto* questions = json_access::member(context, "questions");
    auto titles = lookups::question_titles(questions ? *questions : json(nullptr));
    // All titles are checked before any value, so an unknown title is reported ahead of a badly
    // typed answer.
    for (const auto& [key, value] : answers->items())
      if (!titles.contains(key)) return util::fail("Codex did not ask a question titled " + question_forms::quoted(key));
    for (const auto& [key, value] : answers->items())
      if (!question_forms::all_strings(value)) return util::fail("Codex answers must contain strings or arrays of strings");
    std::string encoded;
    // dump throws on text that is not valid UTF-8; the exception is turned into a failed result
    // here.
    try {
      encoded = answers->dump();
    } catch (const std::exception& e) {
      return util::fail(fmt::format("serialize Codex answers: {}", e.what()));
    }
    text = fmt::format("The user answered your async question (call_id: {}). Answers by question title: {}",
                       call_id, encoded);
  }
  json item = json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  json params = json::object();
  params["threadId"] = thread_id;
  // Ties the text to the turn that asked, so that it is not applied to a later one.
  params["expectedTurnId"] = turn_id;
  params["input"] = json::array({std::move(item)});
  json request = json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = request_id;
  request["method"] = "turn/steer";
  request["params"] = std::move(params);
  return request;
}

// Translates question titles into Codex's own question ids. With ids {"Color?":"q1"}, the answer
// {"Color?":"red"} becomes {"answers":{"q1":{"answers":["red"]}}}. A skipped question still gets a
// response, with an empty `answers` object, because Codex is waiting for one.
util::Result<json> answer_parked_question(const json& context, const std::optional<json>& answers) {
  auto* id = json_access::member(context, "rpcId");
  if (!id) return util::fail("parked question lost its rpc id");
  auto* ids = json_access::member(context, "ids");
  json out = json::object();
  if (answers && !answers->is_null()) {
    if (!answers->is_object()) return util::fail("codex answers must be an object");
    for (const auto& [key, value] : answers->items()) {
      const json* qid = ids && ids->is_object() ? json_access::member(*ids, key.c_str()) : nullptr;
      if (!qid || !qid->is_string()) return util::fail("codex did not ask a question titled " + question_forms::quoted(key));
      // A single text is wrapped in a list, an array goes in as it is, and null leaves the list
      // empty.
      json list = json::array();
      if (value.is_string())
        list.push_back(value);
      else if (value.is_array())
        list = value;
      else if (!value.is_null())
        return util::fail(fmt::format("unsupported codex answer for {}: {}", question_forms::quoted(key), value.dump()));
      json entry = json::object();
      entry["answers"] = std::move(list);
      out[qid->get<std::string>()] = std::move(entry);
    }
  }
  json result = json::object();
  result["answers"] = std::move(out);
  // The id is passed on as the stored JSON value, so a numeric id stays a number and matches the
  // request.
  return build_jsonrpc_response(*id, std::move(result));
}

}  // namespace codex_app

}  // namespace engine

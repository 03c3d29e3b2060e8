/*
 * Converts question and option lists sent by Codex into the question, header, label and
 * description form used in question records. Input that is not an array gives an empty array, and
 * an unusable entry is skipped without affecting the others.
 */
#include "engine/agents/codex/app_question_readers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/utf8.hpp"

namespace engine::codex_app {

namespace {

using Json = nlohmann::ordered_json;

// The pointer refers into v, so it is valid only while v exists unchanged.
const std::string* text_member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() || !it->is_string() ? nullptr : &it->get_ref<const std::string&>();
}

}  // namespace

Json question_option_labels(const Json& options) {
  Json out = Json::array();
  if (!options.is_array()) return out;
  for (auto& o : options) {
    if (!o.is_string()) continue;
    auto label = util::trim_unicode_space(o.get_ref<const std::string&>());
    if (label.empty()) continue;
    Json option = Json::object();
    option["label"] = std::move(label);
    out.push_back(std::move(option));
  }
  return out;
}

Json agent_message_questions(const Json& questions) {
  Json out = Json::array();
  if (!questions.is_array()) return out;
  std::size_t position = 0;
  for (auto& q : questions) {
    // Counted before the checks, so a skipped first question leaves the second as Q2.
    ++position;
    auto* title = text_member(q, "title");
    if (!title) continue;
    auto text = util::trim_unicode_space(*title);
    if (text.empty()) continue;
    Json question = Json::object();
    question["question"] = std::move(text);
    question["header"] = fmt::format("Q{}", position);
    // Calling find is fine here because text_member has already shown q to be an object.
    auto options = q.find("options");
    question["options"] = options != q.end() ? question_option_labels(*options) : Json::array();
    out.push_back(std::move(question));
  }
  return out;
}

// Unlike question_option_labels, this keeps each label exactly as sent, even padded or empty; only
// the description is trimmed, and dropped when blank.
Json user_input_options(const Json& options) {
  Json out = Json::array();
  if (!options.is_array()) return out;
  for (auto& o : options) {
    auto* label = text_member(o, "label");
    if (!label) continue;
    Json option = Json::object();
    option["label"] = *label;
    if (auto* description = text_member(o, "description"))
      if (auto d = util::trim_unicode_space(*description); !d.empty()) option["description"] = std::move(d);
    out.push_back(std::move(option));
  }
  return out;
}

}  // namespace engine::codex_app

/*
 * Builds the reply to an extension dialog from the first answer alone, flattened to text, or a
 * cancellation when there is no answer.
 */
#include "engine/agents/pi_family/ui_response.hpp"

#include <fmt/format.h>


namespace engine {

using json = nlohmann::ordered_json;

namespace pi_family {

json build_extension_ui_response(std::string_view method, std::string_view request_id,
                                 const std::optional<json>& answers) {
  json r = json::object();
  r["type"] = "extension_ui_response";
  r["id"] = request_id;
  // Absent, non-object and empty answers all cancel the dialog; past this check begin() surely has
  // an entry.
  if (!answers || !answers->is_object() || answers->empty()) {
    r["cancelled"] = true;
    return r;
  }
  const json& first = answers->begin().value();
  std::string value;
  if (first.is_string()) {
    value = first.get<std::string>();
  } else if (first.is_array()) {
    // Only the labels count; anything else in the list is skipped.
    bool any = false;
    // For example ["A", 3, "B"] becomes "A, B", and a list without strings gives an empty value.
    for (const auto& e : first) {
      if (!e.is_string()) continue;
      if (any) value += ", ";
      value += e.get<std::string>();
      any = true;
    }
  } else {
    value = first.dump();
  }
  if (method == "confirm")
    r["confirmed"] = value == "确认";
  else
    r["value"] = value;
  return r;
}

}  // namespace pi_family

}  // namespace engine

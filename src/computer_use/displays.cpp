/*
 * Turns the platform's monitor records, whose fields may be unknown, into plain display records
 * with fallbacks filled in, and writes such a record as JSON.
 */
#include "computer_use/displays.hpp"

#include <nlohmann/json.hpp>

namespace computer_use {

void to_json(nlohmann::ordered_json& out, const DisplayInfo& d) {
  // Starting from a fresh object drops whatever `out` held. An ordered_json keeps insertion order,
  // so the order of these assignments is the order of the output.
  out = nlohmann::ordered_json::object();
  out["id"] = d.id;
  out["name"] = d.name;
  out["x"] = d.x;
  out["y"] = d.y;
  out["width"] = d.width;
  out["height"] = d.height;
  out["scale"] = d.scale;
  out["primary"] = d.primary;
}

DisplayInfo display_info(const Monitor& m) {
  return DisplayInfo{m.id,
                     m.name.value_or(""),
                     m.x.value_or(0),
                     m.y.value_or(0),
                     m.width.value_or(0),
                     m.height.value_or(0),
                     m.scale_factor ? static_cast<double>(*m.scale_factor) : 1.0,
                     m.primary.value_or(false)};
}

std::vector<DisplayInfo> display_list(const std::vector<Monitor>& monitors) {
  std::vector<DisplayInfo> out;
  out.reserve(monitors.size());
  for (auto& m : monitors) out.push_back(display_info(m));
  return out;
}

}  // namespace computer_use

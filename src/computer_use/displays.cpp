#include "computer_use/displays.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace computer_use {

void to_json(nlohmann::ordered_json& out, const DisplayInfo& d) {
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
  double scale = m.scale_factor;
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
  return DisplayInfo{m.id, m.name, m.x, m.y, m.width, m.height, scale, m.primary};
}

std::vector<DisplayInfo> display_list(const std::vector<Monitor>& monitors) {
  std::vector<DisplayInfo> out;
  out.reserve(monitors.size());
  for (auto& m : monitors) out.push_back(display_info(m));
  return out;
}

}  // namespace computer_use

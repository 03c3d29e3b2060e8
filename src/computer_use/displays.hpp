// The displays the computer-use tools see: one record per connected monitor.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/monitors.hpp"

namespace computer_use {

// A connected monitor: the platform's one enumeration fills it.
using Monitor = platform::Monitor;

struct DisplayInfo {
  std::uint32_t id = 0;
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1;
  bool primary = false;
  bool operator==(const DisplayInfo&) const = default;
};
// Members in the order id, name, x, y, width, height, scale, primary.
void to_json(nlohmann::ordered_json& out, const DisplayInfo& d);

// Its DisplayInfo, each unknown field at its fallback (empty name, 0, scale 1, not primary).
DisplayInfo display_info(const Monitor& monitor);
// One DisplayInfo per monitor, in the monitors' order.
std::vector<DisplayInfo> display_list(const std::vector<Monitor>& monitors);

}  // namespace computer_use

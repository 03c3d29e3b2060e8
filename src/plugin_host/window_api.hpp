// The main window as plugins with "host:window" see and place it, and the
// probe for the desktop chat application's main window.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/windows.hpp"
#include "plugin_host/visible_windows.hpp"
#include "util/result.hpp"
#include "util/strict_json.hpp"

namespace plugin_host {

inline constexpr std::uint32_t kMinWindowWidth = 640;
inline constexpr std::uint32_t kMinWindowHeight = 480;
inline constexpr std::uint32_t kMaxWindowDimension = 32768;
inline constexpr std::int64_t kMinVisibleOverlap = 64;
inline constexpr std::uint32_t kMinChatWidth = 480;
inline constexpr std::uint32_t kMinChatHeight = 360;

struct PluginWindowBounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
void to_json(nlohmann::ordered_json& out, const PluginWindowBounds& bounds);
// All four keys required, or the array of the four in order.
util::strict_json::Read<PluginWindowBounds> read_window_bounds(const util::strict_json::Value& value);

struct PluginWindowSnapshot {
  PluginWindowBounds bounds;
  std::string state;  // "fullscreen", "minimized", "maximized" or "normal"
  double scale_factor = 1.0;
};
void to_json(nlohmann::ordered_json& out, const PluginWindowSnapshot& snapshot);

struct PluginWechatWindow {
  PluginWindowBounds bounds;
  std::string executable;  // "Weixin.exe" or "WeChat.exe", whatever the file's case
};
void to_json(nlohmann::ordered_json& out, const PluginWechatWindow& window);

// The host gate: an installed, enabled plugin whose record lists the permission.
util::Status require_permission(const std::string& plugin_id, const std::string& permission);

util::Status validate_normal_bounds(const PluginWindowBounds& bounds, const std::vector<platform::Monitor>& monitors);

// `windows` null reads as no main window.
util::Result<PluginWindowSnapshot> window_snapshot(platform::Windows* windows, const std::string& plugin_id);
util::Result<PluginWindowSnapshot> set_normal_bounds(platform::Windows* windows, const std::string& plugin_id,
                                                     const PluginWindowBounds& bounds);

std::optional<PluginWechatWindow> wechat_candidate(const VisibleWindow& window);
// The largest candidate, the later of equal ones.
util::Result<PluginWechatWindow> find_wechat_window(const std::vector<VisibleWindow>& windows);
util::Result<PluginWechatWindow> sample_wechat(const std::string& plugin_id);

}  // namespace plugin_host

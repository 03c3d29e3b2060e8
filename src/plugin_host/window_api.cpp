/*
 * Lets plugins read and place the main window, and finds the chat client's window on the desktop.
 * window_snapshot, set_normal_bounds and sample_wechat begin with require_permission, so a refused
 * plugin learns nothing about any window. Placing goes through state, monitors and bounds before
 * the first change, and ends with a fresh snapshot that shows what the window really became. The
 * chat probe is independent of the main window: it takes the list from visible_windows, turns each
 * entry into a candidate or nothing, and keeps the largest.
 */
#include "plugin_host/window_api.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plugins/access.hpp"
#include "util/arg_record.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace plugin_host {

namespace {

namespace ar = util::arg_record;

constexpr const char* kMainWindow = "main";

bool ascii_iequals(std::string_view a, std::string_view b) { return util::ascii_lower(a) == util::ascii_lower(b); }

// The order of the tests decides when several flags are set: a window both minimized and maximized
// reports "minimized".
util::Result<std::string> window_state_name(platform::Windows& windows) {
  auto state = windows.get(kMainWindow);
  if (!state) return util::fail("main window is unavailable");
  if (state->fullscreen) return std::string("fullscreen");
  if (state->minimized) return std::string("minimized");
  if (state->maximized) return std::string("maximized");
  return std::string("normal");
}

// A null pointer, an unknown window and a destroyed one give the same refusal, so callers can use
// the returned pointer without a null test.
util::Result<platform::Windows*> main_window(platform::Windows* windows) {
  if (!windows) return util::fail("main window is unavailable");
  auto state = windows->get(kMainWindow);
  if (!state || state->destroyed) return util::fail("main window is unavailable");
  return windows;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const PluginWindowBounds& b) {
  out = nlohmann::ordered_json{{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}};
}

void to_json(nlohmann::ordered_json& out, const PluginWindowSnapshot& s) {
  out = nlohmann::ordered_json::object();
  to_json(out["bounds"], s.bounds);
  out["state"] = s.state;
  out["scaleFactor"] = s.scale_factor;
}

void to_json(nlohmann::ordered_json& out, const PluginWechatWindow& w) {
  out = nlohmann::ordered_json::object();
  to_json(out["bounds"], w.bounds);
  out["executable"] = w.executable;
}

util::strict_json::Read<PluginWindowBounds> read_window_bounds(const util::strict_json::Value& value) {
  PluginWindowBounds out;
  // The range is checked before narrowing, so 3000000000 is refused and does not wrap to a
  // negative coordinate.
  auto i32 = [](const util::strict_json::Value& v) -> util::strict_json::Read<std::int32_t> {
    auto n = util::strict_json::read_int(v, INT32_MIN, INT32_MAX, "i32");
    if (!n) return std::unexpected(std::move(n).error());
    return static_cast<std::int32_t>(*n);
  };
  auto u32 = [](const util::strict_json::Value& v) { return util::strict_json::read_u32(v); };
  return ar::finished(ar::read_record(value, "PluginWindowBounds",
                                      {ar::required("x", out.x, i32), ar::required("y", out.y, i32),
                                       ar::required("width", out.width, u32), ar::required("height", out.height, u32)}),
                      std::move(out));
}

util::Status require_permission(const std::string& plugin_id, const std::string& permission) {
  auto record = TRY(plugins::load_plugin_permissions(plugin_id));
  // Tested before the permission list, so a disabled plugin hears that it is disabled whatever
  // permissions it holds.
  if (!record.enabled) return util::fail(fmt::format("{}: plugin is disabled", plugin_id));
  if (std::find(record.permissions.begin(), record.permissions.end(), permission) == record.permissions.end())
    return util::fail(fmt::format("{}: missing permission {}", plugin_id, permission));
  return {};
}

util::Status validate_normal_bounds(const PluginWindowBounds& b, const std::vector<platform::Monitor>& monitors) {
  // The limits themselves are allowed: 640x480 passes here, and 32768 passes the next test while
  // 32769 does not.
  if (b.width < kMinWindowWidth || b.height < kMinWindowHeight)
    return util::fail(fmt::format("invalid bounds: minimum window size is {}x{}", kMinWindowWidth, kMinWindowHeight));
  if (b.width > kMaxWindowDimension || b.height > kMaxWindowDimension)
    return util::fail(fmt::format("invalid bounds: window dimensions may not exceed {}", kMaxWindowDimension));
  // The sums are made in 64 bits because x may be as large as 2147483647, and adding a width to
  // that would overflow 32 bits.
  const std::int64_t left = b.x, top = b.y, right = left + b.width, bottom = top + b.height;
  for (auto& m : monitors) {
    const std::int64_t mx = m.x.value_or(0), my = m.y.value_or(0);
    // The overlap is the smaller right edge minus the larger left edge. On a monitor from 0 to
    // 1920, a window at x 1800 with width 640 gives 1920 - 1800 = 120 and is wide enough; at x
    // 1860 it gives 60 and is not. Windows beside the monitor give a negative number, and a
    // monitor without a known size can never qualify.
    const std::int64_t across = std::min<std::int64_t>(right, mx + m.width.value_or(0)) - std::max(left, mx);
    const std::int64_t down = std::min<std::int64_t>(bottom, my + m.height.value_or(0)) - std::max(top, my);
    // Both directions must reach the minimum on the same monitor. Overlaps are not added up, so 40
    // pixels on each of two monitors do not count as 80.
    if (across >= kMinVisibleOverlap && down >= kMinVisibleOverlap) return {};
  }
  return util::fail(fmt::format("invalid bounds: at least {}x{} physical pixels must remain visible on a connected monitor",
                                kMinVisibleOverlap, kMinVisibleOverlap));
}

util::Result<PluginWindowSnapshot> window_snapshot(platform::Windows* windows, const std::string& plugin_id) {
  TRY(require_permission(plugin_id, "host:window"));
  auto* w = TRY(main_window(windows));
  auto position = TRY(w->outer_position(kMainWindow));
  auto size = TRY(w->outer_size(kMainWindow));
  PluginWindowSnapshot snapshot;
  // These are the outer position and size, the same rectangle that set_normal_bounds aims for.
  snapshot.bounds = {position.x, position.y, size.width, size.height};
  snapshot.state = TRY(window_state_name(*w));
  snapshot.scale_factor = TRY(w->scale_factor(kMainWindow));
  return snapshot;
}

util::Result<PluginWindowSnapshot> set_normal_bounds(platform::Windows* windows, const std::string& plugin_id,
                                                     const PluginWindowBounds& bounds) {
  TRY(require_permission(plugin_id, "host:window"));
  auto* w = TRY(main_window(windows));
  if (TRY(window_state_name(*w)) != "normal")
    return util::fail("main window must be in normal state before changing bounds");
  auto monitors = w->monitors();
  // Without this test an empty list would fail in validate_normal_bounds and blame the requested
  // bounds.
  if (monitors.empty()) return util::fail("no connected monitor is available");
  // The last check before the window is touched: bounds refused here leave it as it was.
  TRY(validate_normal_bounds(bounds, monitors));
  TRY(w->set_size(kMainWindow, bounds.width, bounds.height));
  TRY(w->set_position(kMainWindow, bounds.x, bounds.y));
  // The size setter sizes the content: one correction by what the frame
  // added makes the outer rectangle the one asked for.
  auto actual = TRY(w->outer_size(kMainWindow));
  auto corrected = [](std::uint32_t requested, std::uint32_t got) {
    // Asking for 800 and getting 816 means the frame takes 16, so the content is set to 2 * 800 -
    // 816 = 784. Signed 64-bit arithmetic lets the result go below zero; when the window came out
    // at twice the request or more, the requested value is kept.
    const std::int64_t v = 2 * static_cast<std::int64_t>(requested) - got;
    return v <= 0 ? requested : static_cast<std::uint32_t>(v);
  };
  const std::uint32_t width = corrected(bounds.width, actual.width);
  const std::uint32_t height = corrected(bounds.height, actual.height);
  // Skipped when the outer size already matches, which spares a second resize.
  if (width != bounds.width || height != bounds.height) TRY(w->set_size(kMainWindow, width, height));
  return window_snapshot(windows, plugin_id);
}

std::optional<PluginWechatWindow> wechat_candidate(const VisibleWindow& window) {
  std::string name = std::filesystem::path(window.image_path).filename().string();
  // Only the file name is examined, not its directory. A name that is not valid UTF-8 is rejected
  // before the case-insensitive comparison.
  if (!util::valid_utf8(name)) return std::nullopt;
  std::string executable;
  if (ascii_iequals(name, "Weixin.exe"))
    executable = "Weixin.exe";
  else if (ascii_iequals(name, "WeChat.exe"))
    executable = "WeChat.exe";
  else
    return std::nullopt;
  // The minimums are cast to signed, so a negative size compares as too small and not as a huge
  // unsigned number. Past this test both sizes are positive and the casts below keep their values.
  if (window.width < static_cast<std::int32_t>(kMinChatWidth) || window.height < static_cast<std::int32_t>(kMinChatHeight))
    return std::nullopt;
  return PluginWechatWindow{{window.x, window.y, static_cast<std::uint32_t>(window.width),
                             static_cast<std::uint32_t>(window.height)},
                            std::move(executable)};
}

util::Result<PluginWechatWindow> find_wechat_window(const std::vector<VisibleWindow>& windows) {
  std::optional<PluginWechatWindow> best;
  std::uint64_t best_area = 0;
  for (auto& window : windows) {
    auto candidate = wechat_candidate(window);
    if (!candidate) continue;
    // Widening one factor first makes the product 64 bits wide, so large windows cannot overflow
    // it.
    const std::uint64_t area = std::uint64_t{candidate->bounds.width} * candidate->bounds.height;
    // XQueryTree lists windows from bottom to top and visible_windows keeps that order, so among
    // equal areas the later one is the one stacked higher.
    if (!best || area >= best_area) {
      best_area = area;
      best = std::move(candidate);
    }
  }
  if (!best) return util::fail("NotFound: no visible Weixin.exe or WeChat.exe main window was found");
  return std::move(*best);
}

util::Result<PluginWechatWindow> sample_wechat(const std::string& plugin_id) {
  TRY(require_permission(plugin_id, "host:window"));
  auto windows = visible_windows();
  // A desktop that could not be listed gets its own message, distinct from the "NotFound" of a
  // search that ran and found nothing.
  if (!windows) return util::fail(fmt::format("failed to enumerate desktop windows: {}", windows.error()));
  return find_wechat_window(*windows);
}

}  // namespace plugin_host

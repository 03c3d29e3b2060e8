// Embedded browser tabs: child web views of a window, found again by a label
// made from the tab id. The front end keeps the tabs' list; the back end keeps
// only the web views and reports their navigations and titles as events.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/windows.hpp"
#include "util/result.hpp"

namespace browser {

// The initialisation script of every tab (tab_init.js, compiled in).
extern const std::string_view kTabInitScript;

// Fails with "invalid browser tab id: <id>" unless 1 to 64 of [A-Za-z0-9_-].
util::Status validate_tab_id(std::string_view id);
std::string tab_label(std::string_view id);
// The tab's label when its web view exists, else "browser webview <id> not found".
util::Result<std::string> find_tab_webview(const platform::WebViews& views, std::string_view id);
// An absolute URL, or "invalid url <text>: <parser message>"; answers it as given.
util::Result<std::string> parse_tab_url(std::string_view text);

// Emits one event to every window. The payload keys, sorted, are in the order
// the front end expects: {id, url} and {id, title}.
using Emit = std::function<void(std::string_view name, const nlohmann::json& payload)>;

struct Bounds {
  double x = 0, y = 0, width = 1, height = 1;
};
// Width and height below 1, or not numbers, become 1; x and y stay.
Bounds clamp_bounds(double x, double y, double width, double height);

// The nine commands; each answers null (nothing) on success unless noted.
util::Status create(platform::WebViews& views, std::string_view window, std::string_view id, std::string_view url,
                    Bounds bounds, Emit emit);
util::Status close(platform::WebViews& views, std::string_view id);
util::Status navigate(platform::WebViews& views, std::string_view id, std::string_view url);
util::Status reload(platform::WebViews& views, std::string_view id);
util::Status go_back(platform::WebViews& views, std::string_view id);
util::Status go_forward(platform::WebViews& views, std::string_view id);
util::Status set_bounds(platform::WebViews& views, std::string_view id, Bounds bounds);
util::Status set_visible(platform::WebViews& views, std::string_view id, bool visible);
// The URL, or nothing when the tab has no web view.
util::Result<std::optional<std::string>> current_url(platform::WebViews& views, std::string_view id);

}  // namespace browser

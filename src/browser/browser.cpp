/*
 * Runs the browser tabs, each a platform webview whose label is derived from the tab id. No tab
 * list is kept here: every operation checks the id, asks the WebViews object whether the tab
 * exists and passes the work on to it. Creating or closing a tab twice succeeds, and asking a
 * missing tab for its address gives none, while the other operations fail on a missing tab. Page
 * events travel the other way, through callbacks that create installs and that report to the given
 * Emit.
 */
#include "browser/browser.hpp"

#include <cmath>

#include "util/url.hpp"

namespace browser {

// Accepts 1 to 64 ASCII letters, digits, "-" and "_". The id becomes part of a webview label, so
// the operations check it before they build one.
util::Status validate_tab_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 64;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      ok = false;
  if (!ok) return util::fail("invalid browser tab id: " + std::string(id));
  return {};
}

std::string tab_label(std::string_view id) { return "browser-" + std::string(id); }

util::Result<std::string> find_tab_webview(const platform::WebViews& views, std::string_view id) {
  auto label = tab_label(id);
  if (!views.webview(label)) return util::fail("browser webview " + std::string(id) + " not found");
  return label;
}

// Parsing serves only as a check; the text is returned as given, not in a normalised form.
util::Result<std::string> parse_tab_url(std::string_view text) {
  auto parsed = util::url::parse(text);
  if (!parsed) return util::fail("invalid url " + std::string(text) + ": " + parsed.error());
  return std::string(text);
}

// NaN needs its own test because every comparison with it is false, so v <= 1 would let it
// through. A width of 0 becomes 1 and 1.5 stays; x and y are not touched.
Bounds clamp_bounds(double x, double y, double width, double height) {
  auto at_least_one = [](double v) { return std::isnan(v) || v <= 1 ? 1.0 : v; };
  return {x, y, at_least_one(width), at_least_one(height)};
}

// The existence check comes before the address is parsed, so a repeated create succeeds even with
// an invalid url.
util::Status create(platform::WebViews& views, std::string_view window, std::string_view id, std::string_view url,
                    Bounds bounds, Emit emit) {
  TRY(validate_tab_id(id));
  // An existing tab is neither moved nor navigated.
  if (views.webview(tab_label(id))) return {};
  auto target = TRY(parse_tab_url(url));
  platform::WebViewSpec spec;
  spec.label = tab_label(id);
  spec.url = target;
  spec.x = bounds.x;
  spec.y = bounds.y;
  spec.width = bounds.width;
  spec.height = bounds.height;
  spec.initialization_scripts = {std::string(kTabInitScript)};
  // The callbacks outlive this call, so they capture an owned string; the view in id may be gone
  // by then.
  const std::string tab(id);
  spec.on_navigation = [emit, tab](const std::string& to) {
    emit("browser-tab-nav", nlohmann::json{{"id", tab}, {"url", to}});
    return true;
  };
  spec.on_title = [emit, tab](const std::string& title) {
    emit("browser-tab-title", nlohmann::json{{"id", tab}, {"title", title}});
  };
  // A new window loads in the same tab; the window itself is always refused.
  platform::WebViews* shell = &views;
  // Captures a pointer, so views must outlive the tab. navigate checks the address again, and its
  // result is dropped because the callback has nowhere to report it.
  spec.on_new_window = [shell, tab](const std::string& to) { (void)navigate(*shell, tab, to); };
  if (auto made = views.create_webview(window, spec); !made)
    return util::fail("failed to create browser webview: " + made.error());
  return {};
}

util::Status close(platform::WebViews& views, std::string_view id) {
  TRY(validate_tab_id(id));
  if (!views.webview(tab_label(id))) return {};
  return views.close_webview(tab_label(id));
}

// The address is checked before the lookup, so a bad url is reported even when the tab is missing
// too.
util::Status navigate(platform::WebViews& views, std::string_view id, std::string_view url) {
  TRY(validate_tab_id(id));
  auto target = TRY(parse_tab_url(url));
  auto label = TRY(find_tab_webview(views, id));
  return views.navigate_webview(label, target);
}

util::Status reload(platform::WebViews& views, std::string_view id) {
  TRY(validate_tab_id(id));
  auto label = TRY(find_tab_webview(views, id));
  return views.reload_webview(label);
}

// history.back() does nothing when there is no earlier page, so success does not mean that the
// page changed.
util::Status go_back(platform::WebViews& views, std::string_view id) {
  TRY(validate_tab_id(id));
  auto label = TRY(find_tab_webview(views, id));
  return views.eval_webview(label, "history.back()");
}

util::Status go_forward(platform::WebViews& views, std::string_view id) {
  TRY(validate_tab_id(id));
  auto label = TRY(find_tab_webview(views, id));
  return views.eval_webview(label, "history.forward()");
}

util::Status set_bounds(platform::WebViews& views, std::string_view id, Bounds bounds) {
  TRY(validate_tab_id(id));
  auto label = TRY(find_tab_webview(views, id));
  return views.set_webview_bounds(label, bounds.x, bounds.y, bounds.width, bounds.height);
}

util::Status set_visible(platform::WebViews& views, std::string_view id, bool visible) {
  TRY(validate_tab_id(id));
  auto label = TRY(find_tab_webview(views, id));
  return visible ? views.show_webview(label) : views.hide_webview(label);
}

// None means there is no such tab; a tab whose address cannot be read is an error.
util::Result<std::optional<std::string>> current_url(platform::WebViews& views, std::string_view id) {
  TRY(validate_tab_id(id));
  if (!views.webview(tab_label(id))) return std::optional<std::string>();
  auto url = TRY(views.webview_url(tab_label(id)));
  return std::optional<std::string>(std::move(url));
}

}  // namespace browser

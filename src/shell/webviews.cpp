// Browser tabs as records. Linux has no child web view to put in a window, so
// a tab is what a program attached to its label makes of it: the bridge tells
// that program what to load and run, and hands its reports to the tab's handlers.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "shell/bridge_impl.hpp"

namespace shell {

namespace {

using ojson = nlohmann::ordered_json;

util::Status no_tab(std::string_view label) { return util::fail("webview `" + std::string(label) + "` not found"); }

}  // namespace

// Asks the tab's navigation handler, records the URL and then tells the attached program. False
// means that the tab is gone or the handler refused; in both cases no frame is sent.
bool Bridge::Impl::start_tab_load(const std::string& label, const std::string& url, std::string_view frame_type) {
  std::function<bool(const std::string&)> handler;
  {
    std::lock_guard lock(mu);
    auto it = tabs.find(label);
    if (it == tabs.end()) return false;
    // The handler is copied out and called without the lock, because it is free to call Bridge
    // methods that take the same lock.
    handler = it->second.spec.on_navigation;
  }
  if (handler && !handler(url)) return false;
  {
    std::lock_guard lock(mu);
    // Looked up afresh, since the tab may have been closed while the handler ran and the earlier
    // iterator would then be dangling.
    auto it = tabs.find(label);
    if (it == tabs.end()) return false;
    it->second.state.url = url;
  }
  ojson frame{{"type", std::string(frame_type)}, {"url", url}};
  send_frames(label, frame.dump());
  return true;
}

void Bridge::Impl::tab_report(const std::string& label, std::string_view text) {
  // With exceptions turned off, text that does not parse gives a discarded value, which is no
  // object and so is dropped by the next test.
  auto frame = nlohmann::json::parse(text, nullptr, false);
  if (!frame.is_object()) return;
  auto type = frame.value("type", std::string());
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = frame.find(key);
    if (it == frame.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // The handlers run on the main thread, as the commands that made the tab do.
  if (type == "navigation") {
    auto url = str("url");
    if (!url) return;
    // Label and URL are captured by value because the task runs after this call has returned. The
    // tab is found by label only then, so a report for a tab closed in the meantime is ignored.
    post_to_main([this, label, url = *url] {
      std::function<bool(const std::string&)> handler;
      {
        std::lock_guard lock(mu);
        auto it = tabs.find(label);
        if (it == tabs.end()) return;
        handler = it->second.spec.on_navigation;
      }
      // A refusal leaves the recorded URL as it was. No frame goes back to the program, unlike in
      // start_tab_load, where the load starts on this side.
      if (handler && !handler(url)) return;
      std::lock_guard lock(mu);
      if (auto it = tabs.find(label); it != tabs.end()) it->second.state.url = url;
    });
  } else if (type == "title" || type == "new-window") {
    // A title report carries its text under "title" and a new-window request its address under
    // "url"; one without that string is dropped.
    auto value = str(type == "title" ? "title" : "url");
    if (!value) return;
    post_to_main([this, label, type, value = *value] {
      std::function<void(const std::string&)> handler;
      {
        std::lock_guard lock(mu);
        auto it = tabs.find(label);
        if (it == tabs.end()) return;
        handler = type == "title" ? it->second.spec.on_title : it->second.spec.on_new_window;
      }
      // The value goes to the handler alone; the tab's record does not change.
      if (handler) handler(value);
    });
  }
}

// Removes the tabs under the lock and closes their sessions after it is released. Each label is
// copied before the erase that destroys its key. The window's own child_webviews list is not
// touched here.
void Bridge::Impl::drop_tabs_of(std::string_view window) {
  std::vector<std::string> gone;
  {
    std::lock_guard lock(mu);
    for (auto it = tabs.begin(); it != tabs.end();) {
      if (it->second.state.parent == window) {
        gone.push_back(it->first);
        it = tabs.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& label : gone) close_sessions(label);
}

util::Status Bridge::create_webview(std::string_view window, const platform::WebViewSpec& spec) {
  if (spec.label.empty()) return util::fail("webview label must not be empty");
  {
    std::lock_guard lock(impl_->mu);
    auto w = impl_->window_map.find(window);
    if (w == impl_->window_map.end()) return util::fail("window `" + std::string(window) + "` not found");
    // Tabs and windows share one set of labels, since frames and sessions are addressed by label
    // alone. The test and the insertion happen under one hold of the lock, so two calls with the
    // same label cannot both succeed.
    if (impl_->tabs.contains(spec.label) || impl_->window_map.contains(spec.label))
      return util::fail("a webview with label `" + spec.label + "` already exists");
    detail::TabRecord rec;
    rec.spec = spec;
    rec.state.label = spec.label;
    rec.state.parent = std::string(window);
    rec.state.x = spec.x;
    rec.state.y = spec.y;
    rec.state.width = spec.width;
    rec.state.height = spec.height;
    rec.state.initialization_scripts = spec.initialization_scripts;
    impl_->tabs.emplace(spec.label, std::move(rec));
    w->second.child_webviews.push_back(spec.label);
  }
  // Must follow the insertion, as start_tab_load finds the tab in the map, and must run outside
  // the block, as it takes the lock itself. When the handler refuses the first URL the tab still
  // exists, and the call still succeeds.
  impl_->start_tab_load(spec.label, spec.url, "navigate");
  return {};
}

// Gives a copy, so the caller can read it without the lock but sees no later change.
std::optional<platform::WebViewState> Bridge::webview(std::string_view label) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->tabs.find(label);
  if (it == impl_->tabs.end()) return std::nullopt;
  return it->second.state;
}

util::Status Bridge::close_webview(std::string_view label) {
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->tabs.find(label);
    if (it == impl_->tabs.end()) return no_tab(label);
    // The parent's list is cleaned before the erase, because the parent's label is read through
    // the iterator that the erase invalidates.
    if (auto w = impl_->window_map.find(it->second.state.parent); w != impl_->window_map.end())
      std::erase(w->second.child_webviews, std::string(label));
    impl_->tabs.erase(it);
  }
  impl_->close_sessions(std::string(label));
  return {};
}

util::Status Bridge::navigate_webview(std::string_view label, std::string_view url) {
  // Checked here because the false from start_tab_load does not tell a missing tab from a refused
  // URL. A refusal by the handler is not reported as an error.
  if (!webview(label)) return no_tab(label);
  impl_->start_tab_load(std::string(label), std::string(url), "navigate");
  return {};
}

util::Status Bridge::reload_webview(std::string_view label) {
  auto state = webview(label);
  if (!state) return no_tab(label);
  // Goes through the navigation handler again with the recorded URL, so a reload can be refused
  // too.
  impl_->start_tab_load(state->label, state->url, "reload");
  return {};
}

util::Status Bridge::eval_webview(std::string_view label, std::string_view script) {
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->tabs.find(label);
    if (it == impl_->tabs.end()) return no_tab(label);
    // The script is added to the record before the frame goes out, so the record lists scripts in
    // the order they were asked for.
    it->second.state.evaluated.emplace_back(script);
  }
  ojson frame{{"type", "eval"}, {"script", std::string(script)}};
  impl_->send_frames(std::string(label), frame.dump());
  return {};
}

// Bounds live in the record alone: no frame tells the attached program. The same holds for the
// visible flag set by the two methods below.
util::Status Bridge::set_webview_bounds(std::string_view label, double x, double y, double width, double height) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->tabs.find(label);
  if (it == impl_->tabs.end()) return no_tab(label);
  auto& s = it->second.state;
  s.x = x;
  s.y = y;
  s.width = width;
  s.height = height;
  return {};
}

util::Status Bridge::show_webview(std::string_view label) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->tabs.find(label);
  if (it == impl_->tabs.end()) return no_tab(label);
  it->second.state.visible = true;
  return {};
}

util::Status Bridge::hide_webview(std::string_view label) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->tabs.find(label);
  if (it == impl_->tabs.end()) return no_tab(label);
  it->second.state.visible = false;
  return {};
}

util::Result<std::string> Bridge::webview_url(std::string_view label) const {
  // webview takes the lock itself, so this must not be called with the lock held.
  auto state = webview(label);
  if (!state) return util::fail("webview `" + std::string(label) + "` not found");
  return state->url;
}

}  // namespace shell

// The nine browser tab commands, synchronous on the main thread.
#include <nlohmann/json.hpp>

#include "browser/browser.hpp"
#include "core/dispatch.hpp"
#include "core/event_sink.hpp"
#include "core/state.hpp"

namespace {

using dispatch::Args;
using dispatch::Context;
using dispatch::Reply;

platform::WebViews* views_of(Context& ctx) {
  return ctx.state.windows ? ctx.state.windows->web_views() : nullptr;
}

// Commands taking a tab and the shell's web views.
template <class F>
dispatch::Handler with_views(F body) {
  return [body](Context& ctx, const Args& a) -> Reply {
    auto* views = views_of(ctx);
    if (!views) return dispatch::error("this shell has no web views");
    return body(ctx, *views, a);
  };
}

browser::Bounds bounds_of(const Args& a) {
  return browser::clamp_bounds(a.number("x"), a.number("y"), a.number("width"), a.number("height"));
}

ORVANE_BIND("browser_create", with_views([](Context& ctx, platform::WebViews& v, const Args& a) -> Reply {
  std::weak_ptr<event_sink::EventEmitter> emitter = ctx.state.emitter;
  auto emit = [emitter](std::string_view name, const nlohmann::json& payload) {
    if (auto e = emitter.lock()) e->emit_json(name, payload);
  };
  auto window = ctx.caller.window_label.empty() ? std::string("main") : ctx.caller.window_label;
  return dispatch::reply_of(browser::create(v, window, a.str("id"), a.str("url"), bounds_of(a), emit));
}));

ORVANE_BIND("browser_close", with_views([](Context&, platform::WebViews& v, const Args& a) -> Reply {
  return dispatch::reply_of(browser::close(v, a.str("id")));
}));

ORVANE_BIND("browser_navigate", with_views([](Context&, platform::WebViews& v, const Args& a) -> Reply {
  return dispatch::reply_of(browser::navigate(v, a.str("id"), a.str("url")));
}));

ORVANE_BIND("browser_reload", with_views([](Context&, platform::WebViews& v, const Args& a) -> Reply {
  return dispatch::reply_of(browser::reload(v, a.str("id")));
}));

ORVANE_BIND("browser_go_back", with_views([](Context&, platform::WebViews& v, const Args& a) -> Reply {
  return dispatch::reply_of(browser::go_back(v, a.str("id")));
}));

ORVANE_BIND("browser_go_forward", with_views([](Context&, platform::WebViews& v, const Args& a) -> Reply {
  return dispatch::reply_of(browser::go_forward(v, a.str("id")));
}));

ORVANE_BIND("browser_set_bounds", with_views([](Context&, platform::WebViews& v, const Args& a) -> Reply {
  return dispatch::reply_of(browser::set_bounds(v, a.str("id"), bounds_of(a)));
}));

ORVANE_BIND("browser_set_visible", with_views([](Context&, platform::WebViews& v, const Args& a) -> Reply {
  return dispatch::reply_of(browser::set_visible(v, a.str("id"), a.boolean("visible")));
}));

ORVANE_BIND("browser_current_url", with_views([](Context&, platform::WebViews& v, const Args& a) -> Reply {
  auto url = browser::current_url(v, a.str("id"));
  if (!url) return dispatch::error(url.error());
  if (!*url) return nullptr;
  return dispatch::json(**url);
}));

}  // namespace

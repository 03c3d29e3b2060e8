// The nine browser tab commands, synchronous on the main thread.
#include <nlohmann/json.hpp>

#include "browser/browser.hpp"
#include "core/bind_command.hpp"
#include "core/event_sink.hpp"
#include "core/shared_args.hpp"
#include "core/state.hpp"
#include "util/arg_record.hpp"

namespace browser {
namespace {

using dispatch::Reply;
using dispatch::Scope;
using util::strict_json::Read;
using util::strict_json::Value;
namespace ar = util::arg_record;

// The reader fills one of these records and the command's body takes it from there. Width and
// height stay as the front end sent them; the body puts them through clamp_bounds, so a record can
// hold a size that no web view is given.
struct TabCreateArgs {
  std::string id;
  std::string url;
  double x = 0, y = 0, width = 0, height = 0;
};
struct TabUrlArgs {
  std::string id;
  std::string url;
};
// The fields of a create without the URL, since moving a tab leaves its page alone.
struct TabBoundsArgs {
  std::string id;
  double x = 0, y = 0, width = 0, height = 0;
};
struct TabVisibleArgs {
  std::string id;
  bool visible = false;
};

Read<TabCreateArgs> read_tab_create_args(const Value& v) {
  // Each entry of the list pairs a JSON key with the member it fills. The pairing is by hand: x
  // and y swapped here would still compile, so key and member have to be changed together.
  TabCreateArgs a;
  using util::strict_json::read_double;
  return ar::finished(ar::read_record(v, "TabCreateArgs",
                                      {ar::text("id", a.id), ar::text("url", a.url),
                                       ar::required("x", a.x, read_double), ar::required("y", a.y, read_double),
                                       ar::required("width", a.width, read_double),
                                       ar::required("height", a.height, read_double)}),
                      std::move(a));
}
Read<TabUrlArgs> read_tab_url_args(const Value& v) {
  TabUrlArgs a;
  return ar::finished(ar::read_record(v, "TabUrlArgs", {ar::text("id", a.id), ar::text("url", a.url)}), std::move(a));
}
Read<TabBoundsArgs> read_tab_bounds_args(const Value& v) {
  TabBoundsArgs a;
  using util::strict_json::read_double;
  return ar::finished(ar::read_record(v, "TabBoundsArgs",
                                      {ar::text("id", a.id), ar::required("x", a.x, read_double),
                                       ar::required("y", a.y, read_double), ar::required("width", a.width, read_double),
                                       ar::required("height", a.height, read_double)}),
                      std::move(a));
}
Read<TabVisibleArgs> read_tab_visible_args(const Value& v) {
  TabVisibleArgs a;
  return ar::finished(ar::read_record(v, "TabVisibleArgs", {ar::text("id", a.id), ar::flag("visible", a.visible)}),
                      std::move(a));
}

// A body taking the shell's web views and the record, as a body of the binder.
template <class R, class F>
auto with_views(F body) {
  // The body is captured by value because the returned function outlives this call. The web views
  // are looked up on every invocation and not when the command is bound, as binding happens during
  // static initialisation. A shell without windows and one whose windows offer no web views get
  // the same error, and the body then never runs.
  return [body](const Scope& s, const R& a) -> Reply {
    auto* views = s.state.windows ? s.state.windows->web_views() : nullptr;
    if (!views) return dispatch::error("this shell has no web views");
    return body(s, *views, a);
  };
}

// A body of a command that names its tab and nothing else.
template <class F>
auto on_tab(F act) {
  // Narrows a body to the web views and the id, and turns its Status into a reply, so close,
  // reload, back and forward need only name the function they call.
  return with_views<shared_args::IdArgs>([act](const Scope&, platform::WebViews& v, const shared_args::IdArgs& a) {
    return dispatch::reply_of(act(v, a.id));
  });
}

// The constant exists so that its initialiser runs the bindings during static initialisation, with
// no registration call elsewhere in this file. If this object file goes into a static library, a
// linker may leave it out when nothing refers to it, and the commands would go with it.
[[maybe_unused]] const bool browser_commands_bound = [] {
  using dispatch::bind_command;
  bind_command("browser_create", read_tab_create_args,
               with_views<TabCreateArgs>([](const Scope& s, platform::WebViews& v, const TabCreateArgs& a) {
                 // The callback is handed to create and may be called after this command has
                 // returned, so it must not hold the scope by reference. A weak pointer also keeps
                 // a tab from prolonging the emitter's life; an event that comes after the emitter
                 // is gone is dropped.
                 std::weak_ptr<event_sink::EventEmitter> emitter = s.state.emitter;
                 auto emit = [emitter](std::string_view name, const nlohmann::json& payload) {
                   if (auto e = emitter.lock()) e->emit_json(name, payload);
                 };
                 // A caller without a window label gets its tab in the window labelled main.
                 auto window = s.caller.window_label.empty() ? std::string("main") : s.caller.window_label;
                 // A size of 300 by 0 becomes 300 by 1 here, while x and y pass unchanged,
                 // negative ones included.
                 auto bounds = browser::clamp_bounds(a.x, a.y, a.width, a.height);
                 return dispatch::reply_of(browser::create(v, window, a.id, a.url, bounds, emit));
               }));
  bind_command("browser_close", shared_args::read_id_args,
               on_tab([](platform::WebViews& v, const std::string& id) { return browser::close(v, id); }));
  bind_command("browser_navigate", read_tab_url_args,
               with_views<TabUrlArgs>([](const Scope&, platform::WebViews& v, const TabUrlArgs& a) {
                 return dispatch::reply_of(browser::navigate(v, a.id, a.url));
               }));
  bind_command("browser_reload", shared_args::read_id_args,
               on_tab([](platform::WebViews& v, const std::string& id) { return browser::reload(v, id); }));
  bind_command("browser_go_back", shared_args::read_id_args,
               on_tab([](platform::WebViews& v, const std::string& id) { return browser::go_back(v, id); }));
  bind_command("browser_go_forward", shared_args::read_id_args,
               on_tab([](platform::WebViews& v, const std::string& id) { return browser::go_forward(v, id); }));
  bind_command("browser_set_bounds", read_tab_bounds_args,
               with_views<TabBoundsArgs>([](const Scope&, platform::WebViews& v, const TabBoundsArgs& a) {
                 // The same clamping as at creation, so a panel folded to height 0 leaves its tab
                 // 1 high.
                 auto bounds = browser::clamp_bounds(a.x, a.y, a.width, a.height);
                 return dispatch::reply_of(browser::set_bounds(v, a.id, bounds));
               }));
  bind_command("browser_set_visible", read_tab_visible_args,
               with_views<TabVisibleArgs>([](const Scope&, platform::WebViews& v, const TabVisibleArgs& a) {
                 return dispatch::reply_of(browser::set_visible(v, a.id, a.visible));
               }));
  bind_command("browser_current_url", shared_args::read_id_args,
               with_views<shared_args::IdArgs>(
                   [](const Scope&, platform::WebViews& v, const shared_args::IdArgs& a) -> Reply {
                     // There are two layers to unwrap: the result, which may be an error, and the
                     // optional inside it, which is empty when the tab has no web view. The first
                     // becomes an error reply, the second null, and only then is there a string to
                     // send.
                     auto url = browser::current_url(v, a.id);
                     if (!url) return dispatch::error(url.error());
                     if (!*url) return nullptr;
                     return dispatch::json(**url);
                   }));
  return true;
}();

}  // namespace
}  // namespace browser

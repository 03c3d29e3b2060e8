/*
 * Serves the computer-use tools over MCP on standard input and output. A call is looked up in the
 * route table, its arguments are parsed by the route's record, and run_body picks the work by tool
 * name on a display link made for that call. Most actions answer with their text and a fresh
 * screenshot, so the model sees the effect without asking again. Failed actions become protocol
 * errors, while unreadable arguments come back as a tool result marked as an error. The route
 * table and the names tested in run_body must be kept in step by hand.
 */
#include "computer_use/mcp_server.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "computer_use/capture.hpp"
#include "computer_use/cursor_posts.hpp"
#include "computer_use/displays.hpp"
#include "computer_use/input.hpp"
#include "platform/monitors.hpp"

namespace computer_use {
namespace mcp {
namespace {

namespace rpc = ::mcp_server;

constexpr std::string_view kInstructions =
    "These tools see and control the user's real machine. Loop: screenshot \u2192 act \u2192 read the returned "
    "screenshot. Coordinates are always in the pixels of the latest screenshot of the same display. On macOS, "
    "prefer get_app_state over screenshot for app interactions: the tree is far cheaper to read and its refs are "
    "precise. Use screenshot for whatever the tree does not expose (canvas, custom-drawn UI, web content that hides "
    "its DOM). Speed matters: when the next few steps are obvious from the current screen (e.g. click a field, "
    "type, press enter), plan them as ONE `sequence` call instead of many single-action calls. Never batch a step "
    "whose target depends on the previous step's visual result \u2014 stop the batch there and look at the "
    "returned screenshot first. If a tool reports a missing OS permission, stop and tell the user to grant it in "
    "Pallix \u2192 Settings \u2192 Computer Use. A visible pointer follows every action target on screen: it is "
    "drawn by Pallix itself, is always on while these tools run, and cannot be hidden or disabled through the tool "
    "surface. Do not call attention to it or treat it as page content; never try to click it, move it away, or "
    "work around it.";

constexpr std::string_view kAccessibility =
    "accessibility-tree state is macOS-only; use screenshot + pixel actions on this platform";
// Applies to each wait on its own. A sequence of 32 waits can therefore hold one call for 320
// seconds, plus the pauses between steps.
constexpr std::uint64_t kMaxWaitMs = 10000;
constexpr std::size_t kMaxSteps = 32;

void sleep_ms(std::uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

json text_item(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }
json image_item(std::string base64) { return {{"type", "image"}, {"data", std::move(base64)}, {"mimeType", "image/jpeg"}}; }
json result(json content) { return {{"content", std::move(content)}, {"isError", false}}; }

// Fails the request itself with JSON-RPC's internal error code, instead of returning a result
// whose isError is true.
rpc::ToolAnswer failed(std::string text) { return std::unexpected(rpc::RpcError{-32603, std::move(text), std::nullopt}); }

// The platform gives scales in single precision; written from that value,
// shortest form, without a fraction when whole.
std::string scale_text(double scale) { return fmt::format("{}", static_cast<double>(static_cast<float>(scale))); }

// Lets the click tools and the click steps share one call shape. The name only words the answer: a
// double click is the left button with count 2 and reads "Double click ×2 done."
struct Click {
  MouseButton button;
  const char* name;
  std::uint32_t count;
};

// Runs one step on the link and display of the whole batch and returns its text without a
// screenshot. Steps go through the same input operations as the single tools.
util::Result<std::string> run_step(DisplayLink& link, const SequenceAction& step, std::optional<std::uint32_t> display) {
  auto& f = step.fields;
  // The coordinates are read as required fields here, whereas the single click tools read them as
  // optional and may click in place.
  auto click = [&](Click c) { return click_at(link, c.button, c.name, f.f64("x"), f.f64("y"), display, c.count); };
  switch (step.kind) {
    case StepKind::LeftClick: return click({MouseButton::Left, "Left", 1});
    case StepKind::RightClick: return click({MouseButton::Right, "Right", 1});
    case StepKind::DoubleClick: return click({MouseButton::Left, "Double", 2});
    case StepKind::MouseMove: return move_pointer(link, f.f64("x"), f.f64("y"), display);
    case StepKind::Drag:
      return drag_pointer(link, f.f64("from_x"), f.f64("from_y"), f.f64("to_x"), f.f64("to_y"), display);
    case StepKind::Scroll:
      // Given no point, so the wheel turns wherever the earlier steps left the pointer.
      return scroll_wheel(link, std::nullopt, std::nullopt, f.i32("delta_x"), f.i32("delta_y"), display);
    case StepKind::Type: return type_unicode_text(link, f.str("text"));
    case StepKind::Key: return press_chord(link, f.str("key"));
    case StepKind::Wait: {
      // The text reports the time really waited: a request for 60000 ms waits, and answers, 10000.
      auto ms = std::min(f.u64("ms"), kMaxWaitMs);
      sleep_ms(ms);
      return fmt::format("Waited {} ms.", ms);
    }
  }
  // Reached only by a kind outside the cases above.
  return util::fail("unknown step");
}

// Checks the size of the batch before running anything, then stops at the first failing step.
// Steps already done are not undone, so the error lists them for the model to carry on from.
rpc::ToolAnswer sequence(DisplayLink& link, const Fields& p) {
  if (p.actions.empty()) return failed("actions must not be empty");
  // The number in this text is written out by hand and must change together with kMaxSteps.
  if (p.actions.size() > kMaxSteps) return failed("too many actions (max 32); split the batch");
  auto display = p.opt_u32("display_id");
  std::vector<std::string> lines;
  std::size_t n = 0;
  for (auto& step : p.actions) {
    // Raised before the step runs, so step numbers start at 1. If step 3 fails, n is 3 and `lines`
    // holds the texts of steps 1 and 2.
    ++n;
    auto done = run_step(link, step, display);
    if (!done) return failed(fmt::format("step {} failed: {}\ncompleted steps:\n{}", n, done.error(), fmt::join(lines, "\n")));
    lines.push_back(fmt::format("{}. {}", n, *done));
    // Gives the desktop a moment to react before the next step; it also runs after the last one.
    sleep_ms(50);
  }
  auto summary = fmt::format("Executed {} actions:\n{}", lines.size(), fmt::join(lines, "\n"));
  // Only an explicit false leaves the screenshot out; when the field is absent one is taken.
  if (p.opt_bool("screenshot_after") == false) return result(json::array({text_item(summary)}));
  return result(follow_up_screenshot(link, summary, display));
}

// The action arrives as a finished result, because arguments are evaluated before the call, so the
// capture comes after it. A failed action is answered with its error alone, without a screenshot.
rpc::ToolAnswer with_follow_up(DisplayLink& link, util::Result<std::string> done,
                               std::optional<std::uint32_t> display) {
  if (!done) return failed(done.error());
  return result(follow_up_screenshot(link, *done, display));
}

// Dispatches by name. Each branch reads the fields its tool's record describes, so a renamed field
// has to change in both places.
rpc::ToolAnswer run_body(std::string_view name, const Fields& p) {
  // One connection for the whole call, follow-up screenshot included.
  DisplayLink link;
  // Read on demand, so tools that take no display, such as list_displays and wait, never ask for
  // the field.
  auto display = [&] { return p.opt_u32("display_id"); };
  auto click = [&](Click c) {
    return with_follow_up(link, click_at(link, c.button, c.name, p.opt_f64("x"), p.opt_f64("y"), display(), c.count),
                          display());
  };
  // Here the image comes before its text, while a follow-up screenshot puts the action's text
  // first.
  if (name == "screenshot") {
    auto shot = capture_display(link, display());
    if (!shot) return failed(shot.error());
    auto& d = shot->display;
    auto text = fmt::format("Screenshot of display '{}' ({}\u00d7{} px image; {}\u00d7{} physical px, scale {}).",
                            d.name, shot->width, shot->height, d.width, d.height, scale_text(d.scale));
    return result(json::array({image_item(std::move(shot->base64)), text_item(std::move(text))}));
  }
  if (name == "list_displays") {
    auto conn = link.connection();
    if (!conn) return failed(fmt::format("list monitors: {}", conn.error()));
    auto monitors = platform::list_monitors(**conn);
    if (!monitors) return failed(fmt::format("list monitors: {}", monitors.error()));
    json list = json::array();
    for (auto& d : display_list(*monitors)) list.push_back(d);
    // The list travels as indented JSON inside a text item, so a client has to parse that text to
    // get at the fields.
    return result(json::array({text_item(list.dump(2))}));
  }
  // Answers with text only: unlike the clicks, drag and scroll, a move takes no follow-up
  // screenshot.
  if (name == "mouse_move") {
    auto done = move_pointer(link, p.f64("x"), p.f64("y"), display());
    if (!done) return failed(done.error());
    return result(json::array({text_item(std::move(*done))}));
  }
  if (name == "left_click") return click({MouseButton::Left, "Left", 1});
  if (name == "right_click") return click({MouseButton::Right, "Right", 1});
  if (name == "middle_click") return click({MouseButton::Middle, "Middle", 1});
  if (name == "double_click") return click({MouseButton::Left, "Double", 2});
  if (name == "drag")
    return with_follow_up(
        link, drag_pointer(link, p.f64("from_x"), p.f64("from_y"), p.f64("to_x"), p.f64("to_y"), display()),
        display());
  if (name == "scroll")
    return with_follow_up(
        link, scroll_wheel(link, p.opt_f64("x"), p.opt_f64("y"), p.i32("delta_x"), p.i32("delta_y"), display()),
        display());
  if (name == "type_text") return with_follow_up(link, type_unicode_text(link, p.str("text")), display());
  if (name == "press_key") return with_follow_up(link, press_chord(link, p.str("key")), display());
  if (name == "wait") {
    auto ms = std::min(p.u64("ms"), kMaxWaitMs);
    sleep_ms(ms);
    // The settling delay of the follow-up adds to the wait, so the picture is taken at least 250
    // ms after the reported time.
    return result(follow_up_screenshot(link, fmt::format("Waited {} ms.", ms), std::nullopt));
  }
  if (name == "sequence") return sequence(link, p);
  // press_element and set_element_value end here once their arguments have parsed. So would a new
  // route that was given no branch above.
  return failed(std::string(kAccessibility));
}

// A tool without parameters still needs an object schema in the listing, so this one stands in for
// a null record.
const json& empty_object_schema() {
  static const json schema = {{"type", "object"}, {"properties", json::object()}};
  return schema;
}

}  // namespace

rpc::ServerInfo server_info() { return {"pallix-computer", "0.2.0", std::string(kInstructions)}; }

// Built on first use and kept for the life of the process, which lets tool_list hold pointers into
// it. A null record marks a tool that takes no parameters.
const std::vector<Route>& tool_router() {
  static const std::vector<Route> routes = {
      {"screenshot",
       "Capture a screenshot of a display. Returns a JPEG image; every coordinate used by the other tools is in "
       "this image's pixels.",
       &screenshot_params()},
      {"list_displays", "List connected displays with their ids, sizes and scale factors.", nullptr},
      {"mouse_move", "Move the mouse cursor to a point, in screenshot pixels.", &point_params()},
      {"left_click",
       "Left-click at a point (screenshot pixels), or at the current cursor position when x/y are omitted.",
       &optional_point_params()},
      {"right_click",
       "Right-click at a point (screenshot pixels), or at the current cursor position when x/y are omitted.",
       &optional_point_params()},
      {"middle_click",
       "Middle-click at a point (screenshot pixels), or at the current cursor position when x/y are omitted.",
       &optional_point_params()},
      {"double_click",
       "Double-click at a point (screenshot pixels), or at the current cursor position when x/y are omitted.",
       &optional_point_params()},
      {"drag", "Drag with the left button from one point to another (screenshot pixels).", &drag_params()},
      {"scroll",
       "Scroll the mouse wheel, optionally hovering a point first (screenshot pixels). Positive delta_y scrolls "
       "content down.",
       &scroll_params()},
      {"type_text",
       "Type text at the current keyboard focus. Unicode (e.g. Chinese) is supported; this does not click "
       "anything first.",
       &type_params()},
      {"press_key",
       "Press a key or key chord: \"enter\", \"tab\", \"esc\", \"backspace\", \"delete\", arrows, \"f1\"-\"f12\", "
       "or combos like \"cmd+c\", \"ctrl+shift+t\", \"alt+tab\".",
       &key_params()},
      {"get_app_state",
       "Read the frontmost app's accessibility tree (macOS only): a fast text snapshot of its controls \u2014 role, "
       "label, position, supported actions \u2014 with refs for press_element/set_element_value. MUCH cheaper and "
       "faster than a screenshot; try this FIRST for app interactions, and fall back to screenshot when the tree "
       "does not cover the target (canvas, custom-drawn UI).",
       nullptr},
      {"press_element",
       "Press (click) an accessibility element by ref from get_app_state. Precise and does not depend on pixel "
       "coordinates.",
       &element_ref_params()},
      {"set_element_value",
       "Set the value of a text-field element by ref from get_app_state. Writes the value directly \u2014 no "
       "focusing click, no typing; better than left_click + type_text whenever the field has a ref.",
       &set_value_params()},
      {"wait", "Wait for the UI to settle (e.g. after opening an app), then take a fresh screenshot.",
       &wait_params()},
      {"sequence",
       "Execute a batch of actions in one call (clicks, typing, keys, scrolls, drags, waits). Much faster than one "
       "tool call per action: the model plans several steps from a single screenshot, and only the final "
       "screenshot comes back. Stops at the first failing step.",
       &sequence_params()},
  };
  return routes;
}

// Sorts pointers, not the routes, so the table keeps its own order while the listing goes by name:
// double_click comes before drag, whatever their places in the table.
json tool_list() {
  std::vector<const Route*> sorted;
  for (auto& r : tool_router()) sorted.push_back(&r);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  json tools = json::array();
  for (auto* r : sorted)
    tools.push_back({{"name", r->name},
                     {"description", r->description},
                     {"inputSchema", r->record ? input_schema(*r->record) : empty_object_schema()}});
  return tools;
}

// Handles the lookup and the arguments; a display link is made only after both have passed. For a
// route without a record the arguments are ignored and the fields stay empty.
rpc::ToolAnswer call_tool(const std::string& name, const json& arguments) {
  auto& routes = tool_router();
  auto route = std::find_if(routes.begin(), routes.end(), [&](const Route& r) { return r.name == name; });
  // JSON-RPC's invalid params code, which keeps an unknown tool apart from one that was found and
  // failed.
  if (route == routes.end()) return std::unexpected(rpc::RpcError{-32602, "tool not found", std::nullopt});
  // Answered before any parsing, with the same text the other two accessibility tools get at the
  // end of run_body.
  if (name == "get_app_state") return failed(std::string(kAccessibility));
  Fields params;
  if (route->record) {
    auto parsed = parse_record(*route->record, arguments);
    // Returned as a normal tool result with the error flag set, so the model can read what was
    // wrong with its arguments and call again.
    if (!parsed) return rpc::text_tool_result("failed to deserialize parameters: " + parsed.error(), true);
    params = std::move(*parsed);
  }
  return run_body(name, params);
}

// Returns the content items: the action's text, then the image and its size. If the capture fails,
// a note takes the image's place and the answer remains a success, because the action itself was
// carried out and an error would suggest otherwise.
json follow_up_screenshot(DisplayLink& link, const std::string& action_text, std::optional<std::uint32_t> display_id) {
  // Gives the screen time to show the action's effect; a capture taken at once could still show
  // the old state.
  sleep_ms(250);
  json items = json::array({text_item(action_text)});
  auto shot = capture_display(link, display_id);
  if (!shot) {
    items.push_back(text_item(fmt::format("(follow-up screenshot failed: {})", shot.error())));
    return items;
  }
  auto tail = fmt::format("Screen after the action ({}\u00d7{} px).", shot->width, shot->height);
  items.push_back(image_item(std::move(shot->base64)));
  items.push_back(text_item(std::move(tail)));
  return items;
}

}  // namespace mcp

// Blocks until serve_stdio returns, so `server` can live on the stack while its callbacks are in
// use.
util::Status run_mcp_server_blocking() {
  ::mcp_server::Server server;
  server.info = mcp::server_info();
  server.tools = [] { return mcp::tool_list(); };
  server.call_tool = [](const std::string& name, const mcp::json& arguments) { return mcp::call_tool(name, arguments); };
  // Tied to the session being established, not to the process starting, so a launch that never
  // gets that far leaves the overlay alone.
  server.on_established = [] { post_session_active(true); };
  auto served = ::mcp_server::serve_stdio(server);
  // Success means the session was established, so the overlay was told it began.
  if (served) post_session_active(false);
  return served;
}

}  // namespace computer_use

// The window records: on Linux a window is a record of the bridge, and a page
// attaches to one by opening its command channel.
#include <tuple>

#include <nlohmann/json.hpp>

#include "shell/bridge_impl.hpp"

namespace shell {

// Gives a position only when both coordinates are unset; a spec with just one of them keeps the
// other empty.
util::Status Bridge::create(const WindowSpec& spec) {
  if (spec.label.empty()) return util::fail("window label must not be empty");
  WindowState st;
  st.spec = spec;
  // Read before the lock: the monitors come from the X server.
  if (!spec.x && !spec.y) std::tie(st.spec.x, st.spec.y) = platform::default_position(spec, monitors());
  std::lock_guard lock(impl_->mu);
  // Checked under the same lock as the insertion, so of two racing creates with one label only the
  // first succeeds.
  if (impl_->window_map.contains(spec.label))
    return util::fail("a window with label `" + spec.label + "` already exists");
  st.focused = spec.focused;
  impl_->window_map.emplace(spec.label, std::move(st));
  return {};
}

// Returns a copy made under the lock; later updates don't show in it.
std::optional<WindowState> Bridge::get(std::string_view label) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->window_map.find(label);
  if (it == impl_->window_map.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Bridge::labels() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (auto& [l, w] : impl_->window_map) out.push_back(l);
  return out;
}

// Runs `change` with the lock held: it must not keep the reference, since destroy() may erase the
// record once the lock is released.
bool Bridge::update(std::string_view label, const std::function<void(WindowState&)>& change) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->window_map.find(label);
  if (it == impl_->window_map.end()) return false;
  change(it->second);
  return true;
}

util::Status Bridge::set_theme(std::string_view label, std::optional<std::string> theme) {
  if (!update(label, [&](WindowState& w) { w.spec.theme = theme; })) return util::fail("window not found");
  return {};
}

// Success means the frame was handed on, not that the script ran: with no page attached it reaches
// nobody.
util::Status Bridge::eval(std::string_view label, std::string_view script) {
  if (!get(label)) return util::fail("window not found");
  nlohmann::ordered_json frame{{"type", "eval"}, {"script", std::string(script)}};
  impl_->send_frames(std::string(label), frame.dump());
  return {};
}

// Unlike eval(), refuses when no channel is attached.
util::Status Bridge::eval_isolated(std::string_view label, std::string_view script) {
  if (!get(label)) return util::fail("window not found");
  if (attached(label) == 0) return util::fail("no page is attached to window " + std::string(label));
  nlohmann::ordered_json frame{{"type", "eval-isolated"}, {"script", std::string(script)}};
  impl_->send_frames(std::string(label), frame.dump());
  return {};
}

util::Status Bridge::close(std::string_view label) { return destroy(label); }

util::Status Bridge::destroy(std::string_view label) {
  {
    // The record goes before the channels are closed, so a page still in its handshake finds no
    // window in on_accepted() and is turned away.
    std::lock_guard lock(impl_->mu);
    auto it = impl_->window_map.find(label);
    if (it == impl_->window_map.end()) return util::fail("window not found");
    impl_->window_map.erase(it);
  }
  impl_->close_sessions(std::string(label));
  impl_->drop_tabs_of(label);
  // The application ends with its main window.
  if (label == "main") detail::request_quit(0);
  return {};
}

// Counts channels, not windows, and an empty label asks for the total: with two on "main" and one
// on "settings", "main" gives 2 and "" gives 3.
std::size_t Bridge::attached(std::string_view label) const {
  std::lock_guard lock(impl_->mu);
  if (!label.empty()) {
    auto it = impl_->attach_counts.find(label);
    // finish() erases a count that reaches zero, so a missing entry means none.
    return it == impl_->attach_counts.end() ? 0 : it->second;
  }
  std::size_t n = 0;
  for (auto& [l, c] : impl_->attach_counts) n += c;
  return n;
}

}  // namespace shell

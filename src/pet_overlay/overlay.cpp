#include "pet_overlay/overlay.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "core/paths.hpp"
#include "platform/windows.hpp"
#include "settings/app_settings.hpp"
#include "settings/store.hpp"
#include "util/arg_record.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace pet_overlay {

namespace {

std::mutex g_app_mu;
std::optional<OverlayApp> g_app;

// The stored application's settings file, else the application's own.
std::filesystem::path pet_settings_file() {
  std::lock_guard lock(g_app_mu);
  return g_app ? g_app->settings_path : paths::settings_json_path();
}

constexpr const char* kStartupScript = "window.location.hash = '#/pet-overlay';";

// The window starts hidden so that show_overlay can set click-through and position before it
// appears. Width and height are logical here, 252 by 188.8 at factor 0.6.
platform::WindowSpec pet_window_spec(double factor) {
  auto size = window_size(factor);
  platform::WindowSpec spec;
  spec.label = kWindowLabel;
  spec.url = "/index.html";
  spec.title = "Pallix Pet";
  spec.width = size.width;
  spec.height = size.height;
  spec.resizable = false;
  spec.visible = false;
  spec.transparent = true;
  spec.decorations = false;
  spec.shadow = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.initialization_scripts = {kStartupScript};
  return spec;
}

// Serializes and emits a copy after the lock is released, so a listener that reads pet_state
// cannot deadlock.
void emit_state(const OverlayApp& app) {
  PetRuntimeState copy;
  {
    std::lock_guard lock(pet_state().mutex);
    copy = pet_state().state;
  }
  if (app.events) app.events->emit("pet://state", to_json(copy).dump());
}

void announce_settings_changed(const OverlayApp& app) {
  if (app.events) settings::emit_settings_changed(*app.events);
}

// The saved corner, when it lies on a monitor (each in its own logical units,
// left and top edges inside, right and bottom outside).
std::optional<std::pair<double, double>> saved_corner_on_monitor(const platform::Windows& windows, const settings::PetPosition& at,
                                                   double factor) {
  // Goes from the saved point back to the window's corner: at factor 0.6, (500, 300) gives (431.6,
  // 236). Only this corner is tested, so the rest may hang past the monitor's edge.
  double x = at.x - 114 * factor, y = at.y - 64;
  for (const auto& m : windows.monitors()) {
    if (!m.x || !m.y || !m.width || !m.height) continue;
    // A missing or non-positive scale counts as 1. A monitor at x 0, 2560 wide at scale 2, covers
    // 0 up to but not including 1280.
    double scale = m.scale_factor && *m.scale_factor > 0 ? double(*m.scale_factor) : 1.0;
    double left = *m.x / scale, top = *m.y / scale;
    double right = left + *m.width / scale, bottom = top + *m.height / scale;
    if (x >= left && x < right && y >= top && y < bottom) return std::pair{x, y};
  }
  return std::nullopt;
}

// Builds the window from the settings if there is none, otherwise reuses it where it stands.
// Either way the state event goes out before the window is made visible.
util::Status show_overlay(const OverlayApp& app) {
  auto& windows = *app.windows;
  if (!windows.get(kWindowLabel)) {
    auto loaded = settings::load_app_settings(app.settings_path);
    auto s = loaded ? std::move(*loaded) : settings::default_app_settings();
    double factor = factor_of(s.pet_scale);
    if (auto created = windows.create(pet_window_spec(factor)); !created)
      return util::fail("create pet overlay: " + created.error());
    if (auto through = set_click_through(windows, true); !through)
      return util::fail("enable pet overlay click-through: " + through.error());
    // A corner that lies on no monitor is dropped, so a pet saved on an unplugged screen does not
    // open out of reach.
    if (s.pet_position) {
      if (auto at = saved_corner_on_monitor(windows, *s.pet_position, factor)) {
        // Asked for only now because the window must exist before it has a scale factor.
        double scale = windows.scale_factor(kWindowLabel).value_or(1.0);
        windows.update(kWindowLabel, [&](platform::WindowState& w) {
          w.spec.x = at->first * scale;
          w.spec.y = at->second * scale;
        });
      }
    }
  } else {
    bool over;
    {
      std::lock_guard lock(pet_state().mutex);
      over = pet_state().state.cursor_over;
    }
    // A reused window must go on taking clicks while the pointer is over the pet.
    if (auto through = set_click_through(windows, !over); !through)
      return util::fail("enable pet overlay click-through: " + through.error());
  }
  ensure_follow_task();
  emit_state(app);
  if (!windows.update(kWindowLabel, [](platform::WindowState& w) { w.spec.visible = true; }))
    return util::fail("show pet overlay: window not found");
  announce_settings_changed(app);
  return {};
}

}  // namespace

util::Status set_click_through(platform::Windows& windows, bool ignore) {
  if (!windows.update(kWindowLabel, [&](platform::WindowState& w) { w.spec.ignore_cursor_events = ignore; }))
    return util::fail("window not found");
  return {};
}

double factor_of(double pet_scale) {
  double s = std::isfinite(pet_scale) ? std::clamp(pet_scale, kMinScale, kMaxScale) : 1.0;
  return s * 0.6;
}

// The 64 does not grow with the factor, which is why saved_corner_on_monitor subtracts it
// unscaled.
LogicalSize window_size(double factor) { return {420 * factor, 208 * factor + 64}; }

util::strict_json::Read<PetStateUpdate> read_state_update(const util::strict_json::Value& value) {
  namespace ar = util::arg_record;
  namespace sj = util::strict_json;
  PetStateUpdate u;
  auto read = ar::read_record(
      value, "PetStateUpdate",
      {ar::opt_text("sessionKey", u.session_key), ar::opt_text("sessionName", u.session_name),
       ar::text("status", u.status),
       ar::required("lookDirection", u.look_direction,
                    [](const sj::Value& v) -> sj::Read<std::uint8_t> {
                      // The limit makes 256 an error; the cast below would otherwise turn it into
                      // 0.
                      auto n = sj::read_uint(v, 255, "u8");
                      if (!n) return std::unexpected(n.error());
                      return std::uint8_t(*n);
                    }),
       ar::text("activity", u.activity),
       ar::required("changedAt", u.changed_at,
                    [](const sj::Value& v) { return sj::read_uint(v, UINT64_MAX, "u64"); })});
  return ar::finished(std::move(read), std::move(u));
}

util::strict_json::Read<PetPositionArg> read_position(const util::strict_json::Value& value) {
  namespace ar = util::arg_record;
  namespace sj = util::strict_json;
  PetPositionArg p;
  auto read = ar::read_record(value, "PetPosition",
                              {ar::required("x", p.x, sj::read_double), ar::required("y", p.y, sj::read_double)});
  return ar::finished(std::move(read), std::move(p));
}

// Made on first use and never deleted, so a thread still running at process exit finds a live
// mutex.
SharedState& pet_state() {
  static SharedState* state = new SharedState{{}, idle_state()};
  return *state;
}

void start_pet_overlay(OverlayApp app) {
  {
    std::lock_guard lock(g_app_mu);
    // The first application stays until reset_for_tests; a later call does not replace it.
    if (!g_app) g_app = app;
  }
  (void)pet_state();
  // Unreadable settings, a disabled pet or a blank pet id end start-up quietly, without a window.
  auto loaded = settings::load_app_settings(app.settings_path);
  if (!loaded) return;
  if (!loaded->pet_enabled || util::trim_unicode_space_view(loaded->pet_id).empty()) return;
  if (auto shown = set_pet_visible(true); !shown) diag::error(diag::Component::pet_overlay, "startup failed: {}",
                                                              shown.error());
  ensure_follow_task();
}

// Success means windows is set, so callers use it unchecked; events may still be null.
util::Result<OverlayApp> overlay_app() {
  std::lock_guard lock(g_app_mu);
  if (!g_app || !g_app->windows) return util::fail("pet overlay is not initialized");
  return *g_app;
}

// Showing needs a non-blank pet id. Hiding destroys the window, or does nothing to it if there is
// none, so the next show builds it again from the saved scale and position.
util::Status set_pet_visible(bool visible) {
  if (visible) {
    auto s = TRY(settings::load_app_settings(pet_settings_file()));
    if (util::trim_unicode_space_view(s.pet_id).empty()) return util::fail("pet.err.need_import");
    return show_overlay(TRY(overlay_app()));
  }
  auto app = TRY(overlay_app());
  if (app.windows->get(kWindowLabel)) {
    if (auto closed = app.windows->destroy(kWindowLabel); !closed)
      return util::fail("close pet overlay: " + closed.error());
  }
  announce_settings_changed(app);
  return {};
}

// Refuses a scale that factor_of would clamp. With no window open only the setting changes, and
// show_overlay applies it later.
util::Result<double> set_pet_scale(double scale) {
  if (!std::isfinite(scale) || scale < kMinScale || scale > kMaxScale)
    return util::fail(fmt::format("pet scale must be between {} and {}", kMinScale, kMaxScale));
  auto app = TRY(overlay_app());
  auto& windows = *app.windows;
  if (windows.get(kWindowLabel)) {
    auto s = TRY(settings::load_app_settings(app.settings_path));
    double s0 = factor_of(s.pet_scale), s1 = 0.6 * scale;
    // Read before the resize, so the shift below starts from the old place.
    auto position = windows.outer_position(kWindowLabel);
    double sf = windows.scale_factor(kWindowLabel).value_or(1.0);
    if (!(std::isfinite(sf) && sf > 0)) sf = 1.0;
    auto size = window_size(s1);
    if (!windows.update(kWindowLabel, [&](platform::WindowState& w) {
          w.spec.width = size.width * sf;
          w.spec.height = size.height * sf;
        }))
      return util::fail("resize pet overlay: window not found");
    if (position) {
      // Keeps the point 114 * factor from the left edge still. From scale 1 to 1.5 the factor goes
      // from 0.6 to 0.9, so the window moves left by 34.2 logical units while it widens by 126.
      double left = position->x / sf + 114 * s0 - 114 * s1;
      if (!windows.update(kWindowLabel, [&](platform::WindowState& w) { w.spec.x = left * sf; }))
        return util::fail("reposition pet overlay: window not found");
    }
    if (app.events) app.events->emit("pet://scale", nlohmann::json(scale).dump());
  }
  // Saved last, so a failed resize or move leaves the stored scale as it was.
  TRY(settings::update_settings(app.settings_path, [&](settings::AppSettings& s) { s.pet_scale = scale; },
                                app.events.get()));
  return scale;
}

util::Status set_pet_state(const PetStateUpdate& next) {
  {
    std::lock_guard lock(pet_state().mutex);
    auto& s = pet_state().state;
    // Repeating these four fields keeps the old changed_at and sends no event. The update's
    // look_direction is neither compared nor copied.
    if (s.status == next.status && s.activity == next.activity && s.session_key == next.session_key &&
        s.session_name == next.session_name)
      return {};
    s.status = next.status;
    s.activity = next.activity;
    s.session_key = next.session_key;
    s.session_name = next.session_name;
    s.changed_at = next.changed_at;
  }
  auto app = overlay_app();
  if (app && app->windows->get(kWindowLabel)) emit_state(*app);
  return {};
}

util::Status save_pet_position(const PetPositionArg& position) {
  if (!std::isfinite(position.x) || !std::isfinite(position.y)) return util::fail("pet position must be finite");
  // A missing application is no error here: the position still goes to the default settings file,
  // with no event target.
  auto app = overlay_app();
  TRY(settings::update_settings(
      pet_settings_file(), [&](settings::AppSettings& s) { s.pet_position = settings::PetPosition{position.x, position.y}; },
      app ? app->events.get() : nullptr));
  return {};
}

namespace detail {
void reset_for_tests() {
  {
    std::lock_guard lock(g_app_mu);
    g_app.reset();
  }
  std::lock_guard lock(pet_state().mutex);
  pet_state().state = idle_state();
}
}  // namespace detail

}  // namespace pet_overlay

// Windows of the desktop shell as records. On Linux there is no native window:
// a page attaches to a window by opening the shell bridge's command channel
// with the window's label, and the properties here are the state the
// application reads back and changes.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/monitors.hpp"
#include "util/result.hpp"

namespace platform {

// Physical pixels of the virtual screen.
struct WindowPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct WindowSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct WindowSpec {
  std::string label;
  std::string url;  // page path on the bridge ("/index.html") or an absolute URL
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> x, y;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool resizable = true;
  bool focused = true;
  bool ignore_cursor_events = false;
  std::optional<std::string> theme;  // "light", "dark", or none for the system's
  std::vector<std::string> initialization_scripts;
};

struct WindowState {
  WindowSpec spec;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool focused = false;
  bool destroyed = false;
  std::vector<std::string> child_webviews;  // labels of web views added inside the window
};

// A child web view inside a window (the embedded browser tabs). On Linux
// there is no native web view: the shell keeps each as a record that a program
// may attach to by its label, as a page attaches to a window.
struct WebViewSpec {
  std::string label;
  std::string url;
  double x = 0, y = 0, width = 1, height = 1;
  std::vector<std::string> initialization_scripts;
  // Every load, whether the page or the record starts it: true lets it go on.
  std::function<bool(const std::string& url)> on_navigation;
  // The page asked for a new window with this URL; the window is never opened.
  std::function<void(const std::string& url)> on_new_window;
  std::function<void(const std::string& title)> on_title;
};

struct WebViewState {
  std::string label;
  std::string parent;  // the window holding it
  double x = 0, y = 0, width = 1, height = 1;
  bool visible = true;
  std::string url;
  std::vector<std::string> initialization_scripts;
  std::vector<std::string> evaluated;  // scripts run in it, in order
};

class WebViews {
 public:
  virtual ~WebViews() = default;
  virtual util::Status create_webview(std::string_view window, const WebViewSpec& spec) = 0;
  virtual std::optional<WebViewState> webview(std::string_view label) const = 0;
  virtual util::Status close_webview(std::string_view label) = 0;
  virtual util::Status navigate_webview(std::string_view label, std::string_view url) = 0;
  virtual util::Status reload_webview(std::string_view label) = 0;
  virtual util::Status eval_webview(std::string_view label, std::string_view script) = 0;
  virtual util::Status set_webview_bounds(std::string_view label, double x, double y, double width,
                                          double height) = 0;
  virtual util::Status show_webview(std::string_view label) = 0;
  virtual util::Status hide_webview(std::string_view label) = 0;
  virtual util::Result<std::string> webview_url(std::string_view label) const = 0;
};

// The monitor marked primary, else the first; null when there is none.
const Monitor* primary_of(const std::vector<Monitor>& monitors);
// The monitor whose rectangle holds the point (physical pixels); null when none does.
const Monitor* monitor_at(const std::vector<Monitor>& monitors, double x, double y);
// Where a window created without a position opens: its content centred on the
// primary monitor, or (0, 0) without one. Logical units, unrounded.
std::pair<double, double> default_position(const WindowSpec& spec, const std::vector<Monitor>& monitors);

// The window registry. The shell bridge implements it; tests may record.
class Windows {
 public:
  virtual ~Windows() = default;
  virtual util::Status create(const WindowSpec& spec) = 0;
  virtual std::optional<WindowState> get(std::string_view label) const = 0;
  virtual std::vector<std::string> labels() const = 0;
  // Changes a window's state in place; false when there is no such window.
  virtual bool update(std::string_view label, const std::function<void(WindowState&)>& change) = 0;
  virtual util::Status set_theme(std::string_view label, std::optional<std::string> theme) = 0;
  // Runs script in every page attached to the window.
  virtual util::Status eval(std::string_view label, std::string_view script) = 0;
  virtual util::Status close(std::string_view label) = 0;    // asks; may be prevented
  virtual util::Status destroy(std::string_view label) = 0;  // always ends it
  // The child web views of this shell's windows, when it has them.
  virtual WebViews* web_views() { return nullptr; }

  // Geometry in physical pixels. The record's size is the content (inner)
  // size; the outer size adds the frame's extent to each dimension, and the
  // position is the outer rectangle's. Each fails with "window not found".
  virtual util::Result<WindowPosition> outer_position(std::string_view label) const;
  virtual util::Result<WindowSize> outer_size(std::string_view label) const;
  virtual util::Result<WindowSize> inner_size(std::string_view label) const;
  // The content size.
  virtual util::Status set_size(std::string_view label, std::uint32_t width, std::uint32_t height);
  // The outer rectangle's top left corner.
  virtual util::Status set_position(std::string_view label, std::int32_t x, std::int32_t y);
  virtual util::Result<double> scale_factor(std::string_view label) const;
  // The display's monitors; none when no display can be opened.
  virtual std::vector<Monitor> monitors() const;

 protected:
  // What the frame adds to the width and to the height: none for a page of the bridge.
  virtual std::uint32_t frame_extent() const { return 0; }
};

}  // namespace platform

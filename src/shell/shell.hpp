// The desktop web-view shell on Linux: a loopback HTTP and WebSocket bridge.
// The application's pages are served at http://localhost:<port>, each custom
// scheme X at http://X.localhost:<port>, and a page attaches to a window by
// opening the command channel /ipc?label=<window>. Networking stays in the
// .cpp files; this header is safe to include anywhere.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context/config.hpp"
#include "core/dispatch.hpp"
#include "core/event_sink.hpp"
#include "platform/windows.hpp"
#include "util/result.hpp"

namespace shell {

// The window records this shell implements.
using platform::WindowSpec;
using platform::WindowState;

// One request of a custom scheme, as the bridge hands it to the scheme's handler.
struct SchemeRequest {
  std::string method;
  std::string path;   // the URL path as sent, "/" when empty
  std::string query;  // without '?'
  std::map<std::string, std::string> headers;  // names in lower case
  std::string plugin_id;  // the plugin asset scheme: the plugin the host belongs to
};

// Bytes of an open file the bridge streams in chunks as the body, so a large
// file is never held in memory; `content-length` is the length.
struct SchemeFileBody {
  std::shared_ptr<const int> fd;  // closed when the last holder lets go
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct SchemeResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<SchemeFileBody> file;  // when set, the body is these bytes instead
};

// Takes exactly one response, from any thread.
using SchemeResponder = std::function<void(SchemeResponse)>;
// Must return at once; answers through the responder, possibly later.
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

// The dispatcher entry: true when it took the name (and has answered or will).
// Taken by reference, so that a call is moved once, into the dispatcher, and
// not again at every layer on its way there.
using CommandHandler = std::function<bool(dispatch::Invocation&&, dispatch::Responder&&)>;
// The text of the answer to a call of the named command when memory holds it
// (dispatch::answer_from_memory), given the time by which the call had
// arrived; none sends the call on to the command handler.
using MemoryAnswers = std::shared_ptr<const std::string> (*)(std::string_view cmd,
                                                             std::chrono::steady_clock::time_point);
// Whether the command handler answers a call of this name before it returns,
// keeping no copy of its responder (dispatch::answers_before_return): such a
// call gets a responder that writes its answer where the call runs, and holds
// nothing once it has returned.
using AnsweredInPlace = bool (*)(std::string_view cmd);

struct Options {
  std::filesystem::path home;      // the user's home: the asset scope's base
  std::filesystem::path app_home;  // where shell-bridge.json goes
  bool write_runtime_file = true;
  bool print_url = true;           // the main window's address, once, on standard output
  bool handle_signals = false;     // SIGINT and SIGTERM end the main loop
  // Writes the runtime file and prints the address at start; when false the
  // owner calls announce() once the application can take commands.
  bool announce_on_start = true;
  std::shared_ptr<const context::AppContext> context;  // built with no front end when null
};

// The application's own: the user's home and application home from `paths`,
// the runtime file, the address printed, SIGINT and SIGTERM handled.
Options application_options(std::shared_ptr<const context::AppContext> context);

// Work for the main thread; runs in order on the thread inside Bridge::run.
void post_to_main(std::function<void()> task);
bool on_main_thread();

class Bridge : public platform::Windows,
               public platform::WebViews,
               public std::enable_shared_from_this<Bridge> {
 public:
  static util::Result<std::shared_ptr<Bridge>> start(Options options);
  ~Bridge() override;

  std::uint16_t port() const;
  const std::string& token() const;
  std::string main_url() const;     // http://localhost:<port>/?token=<token>
  std::string app_origin() const;   // http://localhost:<port>
  static std::string plugin_host_label(std::string_view plugin_id);  // lowercase hex of the id
  // The address the application opens a page of the preview, a plugin or the asset host
  // with (`host` such as "pallix-preview.localhost", `target` "/path?query"): it
  // carries the host's per-launch secret, without which the host and the
  // command channel treat the page as a program that lacks the token. The
  // application's page reaches the same address through
  // /__page/<host><target> on its own host, which redirects there.
  std::string page_address(std::string_view host, std::string_view target) const;

  // Writes shell-bridge.json (owner-only) and prints the main window's address,
  // as the options ask.
  util::Status announce();
  void register_scheme(std::string scheme, SchemeHandler handler);
  void set_command_handler(CommandHandler handler);
  // Set once the command handler answers: until then every call goes to it.
  void set_memory_answers(MemoryAnswers answers);
  // Set with the command handler it speaks for; none gives every call a responder of its own.
  void set_answered_in_place(AnsweredInPlace answers);
  // Runs on the main thread before run() returns: on SIGINT/SIGTERM, when the
  // window `main` is destroyed, or on process exit. At most once.
  void set_teardown(std::function<void()> teardown);
  // Asked by the process plugin's restart; the default re-executes the program.
  void set_restart(std::function<void()> restart);
  // Runs the teardown, then re-executes this program with its arguments (or
  // the function given to set_restart). Call on the main thread.
  void restart();
  // The emitter's desktop target: `emit` reaches every attached page,
  // `emit_to` the pages of one window. Payloads that are not JSON are dropped.
  std::shared_ptr<event_sink::EmitTarget> desktop_target();

  // The main loop: runs posted work until quit; then the teardown; answers the exit status.
  int run();
  void quit(int status = 0);
  // Stops serving and removes the runtime file. Idempotent; the destructor calls it.
  void stop();

  // platform::Windows
  util::Status create(const WindowSpec& spec) override;
  std::optional<WindowState> get(std::string_view label) const override;
  std::vector<std::string> labels() const override;
  bool update(std::string_view label, const std::function<void(WindowState&)>& change) override;
  util::Status set_theme(std::string_view label, std::optional<std::string> theme) override;
  util::Status eval(std::string_view label, std::string_view script) override;
  // Third-party script for a window: the page runs it in a sandboxed frame of an
  // opaque origin ({"type":"eval-isolated"}), which the bridge admits to no command.
  util::Status eval_isolated(std::string_view label, std::string_view script);
  util::Status close(std::string_view label) override;
  util::Status destroy(std::string_view label) override;

  platform::WebViews* web_views() override { return this; }

  // platform::WebViews: each tab is a record labelled as its spec says, listed
  // in its window's child_webviews. A program with the token attaches to it by
  // label; it is told the URL, the initialisation scripts and every script
  // run, and reports navigations ({"type":"navigation","url"}), titles
  // ({"type":"title","title"}) and new-window requests ({"type":"new-window","url"}).
  // A tab's channel is admitted to no command.
  util::Status create_webview(std::string_view window, const platform::WebViewSpec& spec) override;
  std::optional<platform::WebViewState> webview(std::string_view label) const override;
  util::Status close_webview(std::string_view label) override;
  util::Status navigate_webview(std::string_view label, std::string_view url) override;
  util::Status reload_webview(std::string_view label) override;
  util::Status eval_webview(std::string_view label, std::string_view script) override;
  util::Status set_webview_bounds(std::string_view label, double x, double y, double width, double height) override;
  util::Status show_webview(std::string_view label) override;
  util::Status hide_webview(std::string_view label) override;
  util::Result<std::string> webview_url(std::string_view label) const override;

  // Number of pages attached to a window (all windows when empty).
  std::size_t attached(std::string_view label = {}) const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  Bridge();
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell

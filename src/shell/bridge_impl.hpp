// Internal to the shell: the bridge's state and what its files share. The
// listener and admission (listener.cpp), the HTTP session and scheme serving
// (http_session.cpp), the WebSocket channel (ws_channel.cpp) and the window
// records (windows.cpp) each keep to their own file; bridge.cpp starts and
// stops it all. Only the shell's own .cpp files include this header.
#pragma once
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <atomic>
#include <initializer_list>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/main_loop.hpp"
#include "shell/platform_commands.hpp"
#include "shell/shell.hpp"

namespace shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace detail {

enum class HostKind { App, Preview, Asset, Plugin };

struct Target {
  HostKind kind = HostKind::App;
  std::string plugin_id;
  std::string host;    // the name without the port, lower case
  std::string origin;  // "http://<host>:<port>"
};

// The query key and cookie that carry a scheme host's page secret.
inline constexpr std::string_view kPageSecretKey = "orvane_page_secret";

// The hosts whose pages prove with a secret that the application opened them.
// The asset host is one too: the front end writes its addresses itself, so
// its secret rides as that host's cookie, which the application's page gets
// from kAssetCookiePath before its own scripts run.
inline bool pages_hold_a_secret(HostKind kind) { return kind != HostKind::App; }

// On the asset host: the address that answers an empty style sheet, whose
// only use is the cookie it leaves when asked with the host's secret.
inline constexpr std::string_view kAssetCookiePath = "/__cookie";

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Who opened a command channel, as its upgrade request showed.
struct ChannelPeer {
  std::string label;
  context::PageKind kind = context::PageKind::App;
  std::string plugin_id;
  std::string origin;
  bool tab = false;  // attached to a browser tab's record
};

struct TabRecord {
  platform::WebViewSpec spec;  // handlers and initialisation scripts
  platform::WebViewState state;
};

// What a response to a scheme or asset request takes from its request.
struct ReplyShape {
  bool grant_app = false;  // the application's page asks: it may read the answer
  std::string app;
  unsigned version = 11;
  bool keep = false;
  bool head = false;
  std::string cookie;  // a Set-Cookie value, when the request brought a page secret in its address
  void finish(Response& res) const;
};

struct WsChannel;
// Sends the I/O thread the answers gathered on this thread for a batch of
// calls, ahead of what the caller sends it next.
void flush_gathered_answers();

// An answer on its way out: the response, and the file stretch that is its
// body when a scheme handler answered with one.
struct Outgoing {
  Response res;
  std::optional<SchemeFileBody> file;
  bool head = false;  // a HEAD request: the file's header only
  Outgoing(Response r) : res(std::move(r)) {}  // NOLINT: every plain answer is one
  Outgoing(Response r, SchemeFileBody f) : res(std::move(r)), file(std::move(f)) {}
};

Response plain(const Request& req, http::status status, std::string_view body);
std::optional<std::string> header(const Request& req, std::string_view name);
// The first value of each name of a query (without '?'), percent escapes decoded.
std::map<std::string, std::string> query_params(std::string_view query);
// The query of a request target, empty when it has none.
std::string_view target_query(const Request& req);
// The query (without '?') less the pairs whose decoded name is one of `names`.
std::string query_without(std::string_view query, std::initializer_list<std::string_view> names);

}  // namespace detail

struct Bridge::Impl : detail::PlatformHost {
  using Request = detail::Request;
  using Response = detail::Response;
  using Target = detail::Target;

  Options opts;
  std::shared_ptr<const context::AppContext> ctx;
  Bridge* owner = nullptr;
  std::weak_ptr<Bridge> self;

  // Shared with callbacks that may answer after the bridge has gone.
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(1);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  tcp::acceptor acceptor{*io};
  asio::steady_timer accept_pause{*io};  // out of descriptors: the pause before the next accept
  bool told_exhausted = false;
  std::optional<asio::signal_set> signals;
  std::thread io_thread;
  std::uint16_t port = 0;
  std::string token;
  std::string cookie_name;
  // The per-launch key a scheme host's page secret is derived from.
  std::array<unsigned char, 32> page_key{};
  std::filesystem::path runtime_file;
  std::atomic<bool> stopped{false};

  mutable std::mutex mu;  // everything below
  std::map<std::string, WindowState, std::less<>> window_map;
  std::map<std::string, std::size_t, std::less<>> attach_counts;
  std::map<std::string, detail::TabRecord, std::less<>> tabs;  // browser tabs by label
  std::map<std::string, SchemeHandler, std::less<>> schemes;
  CommandHandler command_handler;
  std::atomic<MemoryAnswers> memory_answers{nullptr};
  std::atomic<AnsweredInPlace> answered_in_place{nullptr};
  std::function<void()> teardown;
  std::function<void()> restart_fn;
  std::shared_ptr<event_sink::EmitTarget> target;

  std::vector<std::weak_ptr<detail::WsChannel>> sessions;  // io thread only
  // What waits for each channel that hears the application's broadcasts, and
  // the events posted to the I/O thread not yet queued for any: a terminal's
  // reader waits while every such channel is behind or these pile up.
  event_sink::ReceiverLevels listeners;
  std::atomic<std::size_t> events_in_transit{0};
  event_sink::Uptake uptake() const;

  // Folders of the preview documents the application's pages framed lately.
  mutable std::mutex framed_mu;
  mutable std::deque<std::string> framed_folders;
  void note_framed(std::string_view path) const;
  bool in_framed_folder(std::string_view path) const;

  // PlatformHost
  platform::Windows& windows() override { return *owner; }
  const context::AppContext& app_context() const override { return *ctx; }
  const std::filesystem::path& home() const override { return opts.home; }
  const std::filesystem::path& app_home() const override { return opts.app_home; }
  void emit(std::string_view name, std::string_view payload) override { deliver({}, name, payload); }
  void emit_to(std::string_view label, std::string_view name, std::string_view payload) override {
    deliver(std::string(label), name, payload);
  }
  void exit(int status) override { detail::request_quit(status); }
  void restart() override;
  dispatch::Reply update_check() override;
  void default_restart();

  // listener.cpp: the listening socket, accepting, and who may ask what.
  util::Status listen();
  void accept_next();
  std::string origin_for(std::string_view host) const;
  std::string app_origin() const { return origin_for("localhost"); }
  std::optional<Target> parse_host(std::string_view host_header) const;
  // The kind of page behind an origin, with the plugin id for plugin pages.
  std::optional<std::pair<context::PageKind, std::string>> classify_origin(std::string_view origin) const;
  bool token_presented(const Request& req) const;
  // A page of a scheme host shows that the application opened it: the host's
  // secret, in its address on the first load and as the host's cookie after.
  std::string page_secret(std::string_view host) const;
  std::string page_cookie_name() const;
  bool page_secret_presented(const Request& req, std::string_view host) const;
  // "http://<host>:<port><target>" with the host's secret added to the query.
  std::string page_address(std::string_view host, std::string_view target) const;
  std::optional<std::string> admit(const Request& req, const Target& target) const;

  // http_session.cpp
  void serve_connection(tcp::socket socket);
  std::string served_csp(const std::vector<std::string>& script_hashes) const;
  detail::ReplyShape reply_shape(const Request& req) const;
  void handle_http(Request req, std::function<void(detail::Outgoing)> done);
  void serve_page(const Request& req, const Target& target, std::function<void(Response)> done);
  void serve_asset(const Request& req, std::function<void(Response)> done);
  Response page_redirect(const Request& req, std::string_view path) const;

  // ws_channel.cpp: `leftover` holds bytes the client sent after its upgrade request.
  void open_channel(tcp::socket socket, Request req, beast::flat_buffer leftover, detail::ChannelPeer peer);
  // `checked`: the payload is known to be valid JSON (a sink's batch).
  void deliver(std::optional<std::string> label, std::string_view name, std::string_view payload,
               bool checked = false);
  // A sink's batch to every page of the application, its payload kept as it came when large.
  void deliver_batch(std::string_view name, event_sink::BatchText payload);
  void send_frames(const std::optional<std::string>& label, std::string frame);
  // The channels that hear an event for `label` (every page's when none); io thread.
  std::vector<std::shared_ptr<detail::WsChannel>> receivers_of(const std::optional<std::string>& label);
  void close_sessions(const std::string& label);
  void close_all_sessions();  // io thread

  // webviews.cpp: a report from a program attached to a tab.
  void tab_report(const std::string& label, std::string_view text);
  // The record's own load passes the navigation handler; true when it went on.
  bool start_tab_load(const std::string& label, const std::string& url, std::string_view frame_type);
  void drop_tabs_of(std::string_view window);
};

}  // namespace shell

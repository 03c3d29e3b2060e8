// The loopback bridge: HTTP for pages and scheme files, a WebSocket command channel.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "platform/env.hpp"
#include "shell/main_loop.hpp"
#include "shell/platform_commands.hpp"
#include "shell/shell.hpp"
#include "settings/atomic_write.hpp"

namespace shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotBuilt = "frontend not built \xE2\x80\x94 run `pnpm build` first";
constexpr std::size_t kMaxMessage = 64u << 20;
constexpr std::size_t kMaxQueuedFrames = 4096;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space = false) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      int a = i + 1 < s.size() ? hexval(s[i + 1]) : -1;
      int b = i + 2 < s.size() ? hexval(s[i + 2]) : -1;
      if (a < 0 || b < 0) return std::nullopt;
      out.push_back(static_cast<char>(a * 16 + b));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i <= q.size()) {
    auto j = q.find('&', i);
    if (j == std::string_view::npos) j = q.size();
    auto part = q.substr(i, j - i);
    if (!part.empty()) {
      auto eq = part.find('=');
      auto k = percent_decode(part.substr(0, eq), true);
      auto v = eq == std::string_view::npos ? std::optional<std::string>("") : percent_decode(part.substr(eq + 1), true);
      if (k && v && !out.contains(*k)) out.emplace(*k, *v);
    }
    i = j + 1;
  }
  return out;
}

std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::fprintf(stderr, "[shell] no randomness for the bridge token\n");
    std::abort();
  }
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sha256_base64(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  unsigned char out[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, md, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// "http://host:port/..." -> "http://host:port"
std::optional<std::string> origin_of_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  auto rest = url.substr(scheme_end + 3);
  auto end = rest.find_first_of("/?#");
  return lower(url.substr(0, scheme_end + 3)) + lower(rest.substr(0, end));
}

std::string_view content_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".png", "image/png"}, {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".webp", "image/webp"}, {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"}, {".txt", "text/plain; charset=utf-8"}, {".woff2", "font/woff2"},
      {".woff", "font/woff"}, {".ttf", "font/ttf"}, {".mp4", "video/mp4"}, {".webm", "video/webm"},
      {".mp3", "audio/mpeg"}, {".wav", "audio/wav"}, {".pdf", "application/pdf"}, {".wasm", "application/wasm"}};
  auto l = lower(path);
  for (auto& [ext, type] : types)
    if (l.ends_with(ext)) return type;
  return "application/octet-stream";
}

enum class HostKind { App, Preview, Asset, Plugin };

struct Target {
  HostKind kind = HostKind::App;
  std::string plugin_id;
  std::string origin;  // "http://<host>:<port>"
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct WsSession;

// What a response to a scheme or asset request takes from its request.
struct ReplyShape {
  bool grant_app = false;  // the application's page asks: it may read the answer
  std::string app;
  unsigned version = 11;
  bool keep = false;
  bool head = false;

  void finish(Response& res) const {
    // Scheme files carry no CORS grant of their own; the application's pages,
    // and only they, may read them.
    if (grant_app) {
      res.set(http::field::access_control_allow_origin, app);
      res.set(http::field::vary, "Origin");
    }
    res.keep_alive(keep);
    res.prepare_payload();
    if (head) res.body().clear();
  }
};

}  // namespace

struct Bridge::Impl : detail::PlatformHost {
  Options opts;
  std::shared_ptr<const context::AppContext> ctx;
  Bridge* owner = nullptr;
  std::weak_ptr<Bridge> self;

  // Shared with callbacks that may answer after the bridge has gone.
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(1);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  tcp::acceptor acceptor{*io};
  std::optional<asio::signal_set> signals;
  std::thread io_thread;
  std::uint16_t port = 0;
  std::string token;
  std::string cookie_name;
  fs::path runtime_file;
  std::atomic<bool> stopped{false};

  mutable std::mutex mu;  // everything below
  std::map<std::string, WindowState, std::less<>> window_map;
  std::map<std::string, std::size_t, std::less<>> attach_counts;
  std::map<std::string, SchemeHandler, std::less<>> schemes;
  CommandHandler command_handler;
  std::function<void()> teardown;
  std::function<void()> restart_fn;
  std::function<dispatch::Reply()> update_check_fn;
  std::shared_ptr<event_sink::EmitTarget> target;

  std::vector<std::weak_ptr<WsSession>> sessions;  // io thread only

  // Folders of the preview documents the application's pages framed lately.
  mutable std::mutex framed_mu;
  mutable std::deque<std::string> framed_folders;
  void note_framed(std::string_view path) const;
  bool in_framed_folder(std::string_view path) const;

  // PlatformHost
  platform::Windows& windows() override { return *owner; }
  const context::AppContext& app_context() const override { return *ctx; }
  const fs::path& home() const override { return opts.home; }
  const fs::path& app_home() const override { return opts.app_home; }
  void emit(std::string_view name, std::string_view payload) override { deliver({}, name, payload); }
  void emit_to(std::string_view label, std::string_view name, std::string_view payload) override {
    deliver(std::string(label), name, payload);
  }
  void exit(int status) override { detail::request_quit(status); }
  void restart() override {
    std::function<void()> r;
    {
      std::lock_guard lock(mu);
      r = restart_fn;
    }
    if (r) r();
    else default_restart();
  }
  dispatch::Reply update_check() override {
    std::function<dispatch::Reply()> f;
    {
      std::lock_guard lock(mu);
      f = update_check_fn;
    }
    return f ? f() : dispatch::Reply(json(nullptr));
  }

  void default_restart();
  void deliver(std::optional<std::string> label, std::string_view name, std::string_view payload);
  void send_frames(const std::optional<std::string>& label, std::string frame);
  void close_sessions(const std::string& label);

  std::string origin_for(std::string_view host) const { return fmt::format("http://{}:{}", host, port); }
  std::string app_origin() const { return origin_for("localhost"); }
  std::optional<Target> parse_host(std::string_view host_header) const;
  // The kind of page behind an origin, with the plugin id for plugin pages.
  std::optional<std::pair<context::PageKind, std::string>> classify_origin(std::string_view origin) const;
  bool token_presented(const Request& req) const;
  std::optional<std::string> admit(const Request& req, const Target& target) const;
  std::string served_csp(const std::vector<std::string>& script_hashes) const;
  ReplyShape reply_shape(const Request& req) const;

  void handle_http(Request req, std::function<void(Response)> done);
  void serve_page(const Request& req, const Target& target, std::function<void(Response)> done);
  void serve_asset(const Request& req, std::function<void(Response)> done);
};

namespace {

Response plain(const Request& req, http::status status, std::string_view body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::string(body);
  res.prepare_payload();
  return res;
}

std::optional<std::string> header(const Request& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

struct WsSession : std::enable_shared_from_this<WsSession> {
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  Bridge::Impl* impl;
  std::string label;
  context::PageKind kind;
  std::string plugin_id;
  std::string origin;
  std::deque<std::string> out;
  bool writing = false;
  bool closed = false;
  bool attached = false;

  WsSession(tcp::socket socket, Bridge::Impl* i) : ws(std::move(socket)), impl(i) {}

  void start(Request req) {
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(kMaxMessage);
    ws.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->on_accepted();
    });
  }

  void on_accepted() {
    {
      std::lock_guard lock(impl->mu);
      if (!impl->window_map.contains(label)) {
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
        return;
      }
      ++impl->attach_counts[label];
      attached = true;
    }
    impl->sessions.push_back(weak_from_this());
    send(json::object({{"type", "hello"}, {"version", impl->ctx->config.version}}).dump());
    read();
  }

  void read() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      if (self->ws.got_text()) self->on_text(beast::buffers_to_string(self->buffer.data()));
      self->buffer.consume(self->buffer.size());
      self->read();
    });
  }

  void finish() {
    if (closed) return;
    closed = true;
    if (attached) {
      std::lock_guard lock(impl->mu);
      if (auto it = impl->attach_counts.find(label); it != impl->attach_counts.end() && --it->second == 0)
        impl->attach_counts.erase(it);
    }
    out.clear();
  }

  void kill() {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
    finish();
  }

  // io thread only
  void send(std::string text, bool droppable = false) {
    if (closed) return;
    if (droppable && out.size() >= kMaxQueuedFrames) return;  // a page too slow to read loses events
    out.push_back(std::move(text));
    if (!writing) write_next();
  }

  void write_next() {
    if (out.empty() || closed) {
      writing = false;
      return;
    }
    writing = true;
    ws.text(true);
    ws.async_write(asio::buffer(out.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->kill();
      if (!self->out.empty()) self->out.pop_front();
      self->write_next();
    });
  }

  dispatch::Responder responder(json id) {
    auto once = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<WsSession> weak = weak_from_this();
    auto io = impl->io;
    return [weak, io, once, id = std::move(id)](dispatch::Reply reply) {
      if (once->exchange(true)) return;
      nlohmann::ordered_json frame;
      frame["type"] = "response";
      frame["id"] = id;
      frame["ok"] = reply.has_value();
      if (reply) frame["payload"] = std::move(*reply);
      else frame["error"] = std::move(reply.error());
      std::string text;
      try {
        text = frame.dump();
      } catch (const json::exception&) {
        text = nlohmann::ordered_json{{"type", "response"}, {"id", id}, {"ok", false},
                                      {"error", "response is not valid UTF-8"}}.dump();
      }
      asio::post(*io, [weak, text = std::move(text)]() mutable {
        if (auto s = weak.lock()) s->send(std::move(text));
      });
    };
  }

  void on_text(const std::string& text) {
    json frame = json::parse(text, nullptr, false);
    if (frame.is_discarded() || !frame.is_object()) return;
    auto type = frame.find("type");
    auto id = frame.find("id");
    auto cmd = frame.find("cmd");
    if (type == frame.end() || !type->is_string() || id == frame.end() || cmd == frame.end() || !cmd->is_string())
      return;
    if (*type != "invoke") return;
    std::string name = cmd->get<std::string>();
    json args = frame.contains("args") ? frame["args"] : json(nullptr);
    auto respond = responder(*id);

    context::Caller caller{kind, label, label, origin};
    auto admission = context::admit(impl->ctx->access_control.table, caller, name);
    if (!admission.admitted) return respond(dispatch::error(admission.error));
    auto* i = impl;
    if (admission.platform) {
      post_to_main([i, admission = std::move(admission), args = std::move(args), label = label, respond] {
        respond(detail::run_platform_command(*i, admission, args, label));
      });
      return;
    }
    dispatch::Invocation inv;
    inv.cmd = name;
    inv.args = std::move(args);
    inv.caller.kind = kind == context::PageKind::App           ? dispatch::Caller::Kind::App
                      : kind == context::PageKind::PluginAsset ? dispatch::Caller::Kind::PluginPage
                                                               : dispatch::Caller::Kind::Preview;
    inv.caller.window_label = label;
    inv.caller.plugin_id = plugin_id;
    post_to_main([i, inv = std::move(inv), respond]() mutable {
      CommandHandler handler;
      {
        std::lock_guard lock(i->mu);
        handler = i->command_handler;
      }
      std::string cmd = inv.cmd;
      if (!handler || !handler(std::move(inv), respond)) respond(dispatch::error("Command " + cmd + " not found"));
    });
  }
};

struct HttpSession : std::enable_shared_from_this<HttpSession> {
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  Bridge::Impl* impl;

  HttpSession(tcp::socket s, Bridge::Impl* i) : stream(std::move(s)), impl(i) {}

  void read() {
    parser.emplace();
    parser->body_limit(16u << 20);
    stream.expires_after(std::chrono::seconds(60));
    http::async_read(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        beast::error_code ignored;
        self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        return;
      }
      self->on_request(self->parser->release());
    });
  }

  void on_request(Request req) {
    auto host = header(req, "host");
    auto target = host ? impl->parse_host(*host) : std::nullopt;
    if (!target) return write(plain(req, http::status::forbidden, "unknown host"));
    if (auto refused = impl->admit(req, *target)) return write(plain(req, http::status::forbidden, *refused));

    std::string_view t(req.target().data(), req.target().size());
    auto path = t.substr(0, t.find('?'));
    if (path == "/ipc") return upgrade(std::move(req), *target);

    auto io = impl->io;
    impl->handle_http(std::move(req), [self = shared_from_this(), io](Response res) {
      asio::post(*io, [self, res = std::move(res)]() mutable { self->write(std::move(res)); });
    });
  }

  void upgrade(Request req, const Target& target) {
    if (!websocket::is_upgrade(req)) return write(plain(req, http::status::bad_request, "not a WebSocket upgrade"));
    std::string_view t(req.target().data(), req.target().size());
    auto q = t.find('?');
    auto query = parse_query(q == std::string_view::npos ? std::string_view() : t.substr(q + 1));
    auto origin = header(req, "origin");
    context::PageKind kind = context::PageKind::App;
    std::string plugin_id;
    if (origin) {
      auto c = impl->classify_origin(*origin);
      if (!c) return write(plain(req, http::status::forbidden, "foreign origin"));
      kind = c->first;
      plugin_id = c->second;
    } else if (target.kind != HostKind::App) {
      return write(plain(req, http::status::forbidden, "programs use the application's host"));
    }
    // The application's channel reaches every own command: it needs the token,
    // which only the owner of the runtime file or the main page's cookie holds.
    if (kind == context::PageKind::App && !impl->token_presented(req))
      return write(plain(req, http::status::forbidden, "token required"));
    auto label = query.find("label");
    if (label == query.end() || label->second.empty())
      return write(plain(req, http::status::bad_request, "label required"));
    {
      std::lock_guard lock(impl->mu);
      if (!impl->window_map.contains(label->second))
        return write(plain(req, http::status::not_found, "no such window"));
    }
    auto session = std::make_shared<WsSession>(stream.release_socket(), impl);
    session->label = label->second;
    session->kind = kind;
    session->plugin_id = plugin_id;
    session->origin = origin.value_or(impl->app_origin());
    session->start(std::move(req));
  }

  void write(Response res) {
    auto sp = std::make_shared<Response>(std::move(res));
    bool keep = sp->keep_alive();
    http::async_write(stream, *sp, [self = shared_from_this(), sp, keep](beast::error_code ec, std::size_t) {
      if (ec || !keep) {
        beast::error_code ignored;
        self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read();
    });
  }
};

// The owner of the other end of a loopback connection, from /proc/net/tcp:
// the line whose local port is the peer's and whose remote port is ours.
std::optional<unsigned> loopback_peer_uid(std::uint16_t peer_port, std::uint16_t our_port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string sl, local, remote, st, queues, timer, retr;
    unsigned uid = 0;
    if (!(ls >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid)) continue;
    auto port_of = [](const std::string& a) {
      auto c = a.find(':');
      return c == std::string::npos ? 0ul : std::stoul(a.substr(c + 1), nullptr, 16);
    };
    if (port_of(local) == peer_port && port_of(remote) == our_port) return uid;
  }
  return std::nullopt;
}

void accept_loop(Bridge::Impl* impl) {
  impl->acceptor.async_accept([impl](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || impl->stopped) return;
    } else {
      beast::error_code ignored;
      // Every local user can reach a loopback port; only this user's programs
      // (and this user's browser) are the application's.
      auto peer = socket.remote_endpoint(ignored);
      auto uid = ignored ? std::nullopt : loopback_peer_uid(peer.port(), impl->port);
      if (uid && *uid != ::geteuid()) {
        socket.close(ignored);
      } else {
        socket.set_option(tcp::no_delay(true), ignored);  // small frames answer at once
        std::make_shared<HttpSession>(std::move(socket), impl)->read();
      }
    }
    accept_loop(impl);
  });
}

class DesktopTarget : public event_sink::EmitTarget {
 public:
  explicit DesktopTarget(std::weak_ptr<Bridge> bridge) : bridge_(std::move(bridge)) {}
  void emit(std::string_view name, std::string_view payload) override {
    if (auto b = bridge_.lock()) deliver(*b, std::nullopt, name, payload);
  }
  void emit_to(std::string_view label, std::string_view name, std::string_view payload) override {
    if (auto b = bridge_.lock()) deliver(*b, std::string(label), name, payload);
  }

 private:
  static void deliver(Bridge& b, std::optional<std::string> label, std::string_view name, std::string_view payload);
  std::weak_ptr<Bridge> bridge_;
  friend class shell::Bridge;
};

}  // namespace

// ---- Impl ----

std::optional<Target> Bridge::Impl::parse_host(std::string_view host_header) const {
  auto h = lower(host_header);
  auto suffix = fmt::format(":{}", port);
  if (!h.ends_with(suffix)) return std::nullopt;
  auto name = std::string_view(h).substr(0, h.size() - suffix.size());
  Target t;
  t.origin = origin_for(name);
  if (name == "localhost") return t;
  if (name == "pallix-preview.localhost") {
    t.kind = HostKind::Preview;
    return t;
  }
  if (name == "asset.localhost") {
    t.kind = HostKind::Asset;
    return t;
  }
  constexpr std::string_view kPlugin = ".pluginasset.localhost";
  if (name.ends_with(kPlugin)) {
    auto label = name.substr(0, name.size() - kPlugin.size());
    if (label.empty() || label.size() % 2 || label.size() > 126) return std::nullopt;
    std::string id;
    for (std::size_t i = 0; i < label.size(); i += 2) {
      int a = hexval(label[i]), b = hexval(label[i + 1]);
      if (a < 0 || b < 0) return std::nullopt;
      char c = static_cast<char>(a * 16 + b);
      if (static_cast<unsigned char>(c) < 0x21 || c == '/' || c == '\\' || c == 0x7f) return std::nullopt;
      id.push_back(c);
    }
    t.kind = HostKind::Plugin;
    t.plugin_id = std::move(id);
    return t;
  }
  return std::nullopt;
}

std::optional<std::pair<context::PageKind, std::string>> Bridge::Impl::classify_origin(std::string_view origin) const {
  if (!origin.starts_with("http://")) return std::nullopt;
  auto t = parse_host(origin.substr(7));
  if (!t || t->origin != lower(origin)) return std::nullopt;
  switch (t->kind) {
    case HostKind::App: return std::pair{context::PageKind::App, std::string()};
    case HostKind::Preview: return std::pair{context::PageKind::Preview, std::string()};
    case HostKind::Asset: return std::pair{context::PageKind::AssetFile, std::string()};
    case HostKind::Plugin: return std::pair{context::PageKind::PluginAsset, t->plugin_id};
  }
  return std::nullopt;
}

bool Bridge::Impl::token_presented(const Request& req) const {
  std::string_view t(req.target().data(), req.target().size());
  if (auto q = t.find('?'); q != std::string_view::npos) {
    auto query = parse_query(t.substr(q + 1));
    if (auto it = query.find("token"); it != query.end() && same_secret(it->second, token)) return true;
  }
  for (auto it = req.find(http::field::cookie); it != req.end() && it->name() == http::field::cookie; ++it) {
    std::string_view cookies(it->value().data(), it->value().size());
    std::size_t i = 0;
    while (i < cookies.size()) {
      auto j = cookies.find(';', i);
      if (j == std::string_view::npos) j = cookies.size();
      auto c = cookies.substr(i, j - i);
      while (!c.empty() && c.front() == ' ') c.remove_prefix(1);
      auto eq = c.find('=');
      if (eq != std::string_view::npos && c.substr(0, eq) == cookie_name && same_secret(c.substr(eq + 1), token))
        return true;
      i = j + 1;
    }
  }
  return false;
}

// Every request must come from the application. Browsers tell who asks
// (Origin, Sec-Fetch-Site, Referer); a request with neither Origin nor
// Sec-Fetch-Site is a program and must show the token.
std::optional<std::string> Bridge::Impl::admit(const Request& req, const Target& target) const {
  auto origin = header(req, "origin");
  auto site = header(req, "sec-fetch-site");
  if (!origin && !site) {
    if (!token_presented(req)) return "token required";
    return std::nullopt;
  }
  std::optional<std::string> initiator;
  if (origin && *origin != "null") {
    if (!classify_origin(*origin)) return "foreign origin";
    initiator = lower(*origin);
  } else if (auto ref = header(req, "referer")) {
    if (auto o = origin_of_url(*ref); o && classify_origin(*o)) initiator = *o;
  }
  // A sandboxed document has an opaque origin ("null"). It is admitted only
  // when its address, as the Referer shows, is the very host it asks, so a
  // page of a scheme can load its own files and nothing of another origin.
  if (origin && *origin == "null" && (target.kind == HostKind::App || initiator != target.origin))
    return "opaque origin";
  if (!initiator && site) {
    if (*site == "same-origin") initiator = target.origin;
    else if (*site == "none" && target.kind == HostKind::App) initiator = target.origin;  // typed by the user
  }
  if (!initiator) {
    // A sandboxed preview page (an opaque origin) loading the files beside it:
    // the browser names no initiator at all, so the request is admitted only
    // as a subresource below the folder of a document the application framed.
    auto dest = header(req, "sec-fetch-dest").value_or("");
    bool subresource = !dest.empty() && dest != "document" && dest != "iframe" && dest != "frame" &&
                       dest != "embed" && dest != "object";
    std::string_view t(req.target().data(), req.target().size());
    if (target.kind == HostKind::Preview && site == "cross-site" && subresource && !header(req, "referer") &&
        in_framed_folder(t.substr(0, t.find('?'))))
      return std::nullopt;
    return "cross-site request";
  }
  const auto app = app_origin();
  switch (target.kind) {
    case HostKind::App: return std::nullopt;
    case HostKind::Asset:
      if (*initiator != app) return "the asset protocol serves the application's pages only";
      return std::nullopt;
    case HostKind::Preview:
    case HostKind::Plugin:
      if (*initiator != app && *initiator != target.origin) return "foreign origin";
      if (target.kind == HostKind::Preview && *initiator == app) {
        auto dest = header(req, "sec-fetch-dest").value_or("");
        std::string_view t(req.target().data(), req.target().size());
        if (dest == "iframe" || dest == "frame" || dest == "document") note_framed(t.substr(0, t.find('?')));
      }
      return std::nullopt;
  }
  return "refused";
}

namespace {
// The decoded path, or nothing when it holds a "." or ".." segment.
std::optional<std::string> clean_path(std::string_view raw) {
  auto p = percent_decode(raw);
  if (!p || p->find('\0') != std::string::npos) return std::nullopt;
  std::size_t i = 0;
  while (i <= p->size()) {
    auto j = p->find('/', i);
    if (j == std::string::npos) j = p->size();
    auto seg = std::string_view(*p).substr(i, j - i);
    if (seg == "." || seg == "..") return std::nullopt;
    i = j + 1;
  }
  return p;
}
}  // namespace

void Bridge::Impl::note_framed(std::string_view path) const {
  auto p = clean_path(path);
  if (!p || p->starts_with("/__artifact/")) return;
  auto folder = p->substr(0, p->rfind('/') + 1);
  if (folder.size() <= 1) return;
  std::lock_guard lock(framed_mu);
  std::erase(framed_folders, folder);
  framed_folders.push_back(std::move(folder));
  if (framed_folders.size() > 64) framed_folders.pop_front();
}

bool Bridge::Impl::in_framed_folder(std::string_view path) const {
  auto p = clean_path(path);
  if (!p) return false;
  std::lock_guard lock(framed_mu);
  return std::any_of(framed_folders.begin(), framed_folders.end(),
                     [&](const std::string& f) { return p->starts_with(f); });
}

std::string Bridge::Impl::served_csp(const std::vector<std::string>& script_hashes) const {
  std::string csp = ctx->config.security.csp;
  auto add_after = [&](std::string_view source, const std::string& extra) {
    std::size_t pos = 0;
    while ((pos = csp.find(source, pos)) != std::string::npos) {
      auto end = pos + source.size();
      if (end == csp.size() || csp[end] == ' ' || csp[end] == ';') {
        csp.insert(end, " " + extra);
        pos = end + 1 + extra.size();
      } else {
        pos = end;
      }
    }
  };
  add_after("http://pluginasset.localhost", fmt::format("http://*.pluginasset.localhost:{}", port));
  add_after("http://asset.localhost", fmt::format("http://asset.localhost:{}", port));
  add_after("http://pallix-preview.localhost", fmt::format("http://pallix-preview.localhost:{}", port));
  add_after("http://ipc.localhost", fmt::format("ws://localhost:{}", port));
  std::string hashes;
  for (auto& h : script_hashes) hashes += " 'sha256-" + h + "'";
  if (!hashes.empty()) {
    auto pos = csp.find("script-src 'self'");
    if (pos != std::string::npos) csp.insert(pos + std::string_view("script-src 'self'").size(), hashes);
  }
  return csp;
}

ReplyShape Bridge::Impl::reply_shape(const Request& req) const {
  ReplyShape r;
  auto origin = header(req, "origin");
  r.app = app_origin();
  r.grant_app = origin && lower(*origin) == r.app;
  r.version = req.version();
  r.keep = req.keep_alive();
  r.head = req.method() == http::verb::head;
  return r;
}

void Bridge::Impl::handle_http(Request req, std::function<void(Response)> done) {
  auto target = parse_host(*header(req, "host"));
  if (req.method() != http::verb::get && req.method() != http::verb::head && target->kind != HostKind::Plugin &&
      target->kind != HostKind::Preview)
    return done(plain(req, http::status::method_not_allowed, "method not allowed"));
  if (target->kind == HostKind::App) return serve_page(req, *target, std::move(done));
  if (target->kind == HostKind::Asset) return serve_asset(req, std::move(done));

  std::string_view t(req.target().data(), req.target().size());
  auto q = t.find('?');
  SchemeRequest sr;
  sr.method = std::string(req.method_string());
  sr.path = std::string(t.substr(0, q));
  if (sr.path.empty()) sr.path = "/";
  if (q != std::string_view::npos) sr.query = std::string(t.substr(q + 1));
  for (auto& f : req) sr.headers[lower(std::string_view(f.name_string().data(), f.name_string().size()))] =
      std::string(f.value());
  std::string scheme = target->kind == HostKind::Preview ? "pallix-preview" : "pluginasset";
  if (target->kind == HostKind::Plugin) {
    // The path names its plugin; it must be the plugin whose host this is.
    auto rest = std::string_view(sr.path).substr(1);
    auto first = percent_decode(rest.substr(0, rest.find('/')));
    if (!first || *first != target->plugin_id)
      return done(plain(req, http::status::forbidden, "path names another plugin"));
    sr.plugin_id = target->plugin_id;
  }
  SchemeHandler handler;
  {
    std::lock_guard lock(mu);
    if (auto it = schemes.find(scheme); it != schemes.end()) handler = it->second;
  }
  if (!handler) return done(plain(req, http::status::not_found, "no handler for " + scheme));

  auto shape = reply_shape(req);
  auto once = std::make_shared<std::atomic<bool>>(false);
  handler(std::move(sr), [done, shape, once](SchemeResponse r) {
    if (once->exchange(true)) return;
    Response res{static_cast<http::status>(r.status), shape.version};
    for (auto& [k, v] : r.headers) {
      auto lk = lower(k);
      if (lk == "access-control-allow-origin" || lk == "content-length" || lk == "transfer-encoding") continue;
      res.insert(k, v);
    }
    res.body() = std::move(r.body);
    shape.finish(res);
    done(std::move(res));
  });
}

void Bridge::Impl::serve_page(const Request& req, const Target&, std::function<void(Response)> done) {
  std::string_view t(req.target().data(), req.target().size());
  auto q = t.find('?');
  auto query = parse_query(q == std::string_view::npos ? std::string_view() : t.substr(q + 1));
  std::string path(t.substr(0, q));
  if (path.empty() || path == "/") path = "/index.html";
  auto decoded = percent_decode(path);
  const auto& assets = *ctx->assets;
  if (assets.empty()) return done(plain(req, http::status::service_unavailable, kNotBuilt));
  auto it = decoded ? assets.find(*decoded) : assets.end();
  if (it == assets.end()) return done(plain(req, http::status::not_found, "not found"));

  Response res{http::status::ok, req.version()};
  auto type = it->second.content_type.empty() ? content_type_for(*decoded) : it->second.content_type;
  res.set(http::field::content_type, std::string(type));
  res.set(http::field::cache_control, "no-cache");
  res.keep_alive(req.keep_alive());
  std::string body(it->second.bytes);
  if (decoded->ends_with(".html")) {
    // The window's initialisation scripts run before the page's own.
    std::string label = query.contains("label") ? query["label"] : std::string("main");
    std::vector<std::string> scripts;
    {
      std::lock_guard lock(mu);
      if (auto w = window_map.find(label); w != window_map.end()) scripts = w->second.spec.initialization_scripts;
    }
    std::vector<std::string> hashes;
    std::string inject;
    for (auto& s : scripts) {
      hashes.push_back(sha256_base64(s));
      inject += "<script>" + s + "</script>";
    }
    if (!inject.empty()) {
      auto head = lower(body).find("<head>");
      body.insert(head == std::string::npos ? 0 : head + 6, inject);
    }
    res.set("Content-Security-Policy", served_csp(hashes));
  }
  if (auto tok = query.find("token"); tok != query.end() && same_secret(tok->second, token))
    res.set(http::field::set_cookie, fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name, token));
  res.body() = req.method() == http::verb::head ? std::string() : std::move(body);
  res.prepare_payload();
  done(std::move(res));
}

void Bridge::Impl::serve_asset(const Request& req, std::function<void(Response)> done) {
  std::string_view t(req.target().data(), req.target().size());
  auto decoded = percent_decode(t.substr(0, t.find('?')));
  if (!decoded || decoded->empty() || decoded->find('\0') != std::string::npos)
    return done(plain(req, http::status::bad_request, "invalid asset path"));
  fs::path path(*decoded);
  if (!context::asset_path_allowed(path, opts.home, opts.app_home))
    return done(plain(req, http::status::forbidden, "asset path not in scope"));
  auto shape = reply_shape(req);
  // Reading may take a while; keep it off the network thread.
  std::thread([path, done, shape] {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    Response res{http::status::ok, shape.version};
    std::ifstream in(canonical, std::ios::binary);
    if (ec || !in || fs::is_directory(canonical)) {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "asset not found";
    } else {
      res.set(http::field::content_type, std::string(content_type_for(canonical.string())));
      res.body().assign(std::istreambuf_iterator<char>(in), {});
    }
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    shape.finish(res);
    done(std::move(res));
  }).detach();
}

void Bridge::Impl::deliver(std::optional<std::string> label, std::string_view name, std::string_view payload) {
  if (!detail::valid_event_name(name) || !json::accept(payload)) return;
  std::string frame = R"({"type":"event","name":)" + json(std::string(name)).dump() + R"(,"payload":)" +
                      std::string(payload) + "}";
  send_frames(label, std::move(frame));
}

void Bridge::Impl::send_frames(const std::optional<std::string>& label, std::string frame) {
  asio::post(*io, [this, label, frame = std::move(frame)] {
    std::erase_if(sessions, [](auto& w) { return w.expired(); });
    for (auto& w : sessions)
      if (auto s = w.lock(); s && !s->closed && (!label || s->label == *label)) s->send(frame, true);
  });
}

void Bridge::Impl::close_sessions(const std::string& label) {
  asio::post(*io, [this, label] {
    for (auto& w : sessions)
      if (auto s = w.lock(); s && s->label == label) s->kill();
  });
}

void Bridge::Impl::default_restart() {
  // Re-execute this program with its own arguments; the teardown has ended
  // every run and its process tree by now.
  std::vector<std::string> args;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(cmdline, arg, '\0')) args.push_back(arg);
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || args.empty()) return;
  std::function<void()> td;
  {
    std::lock_guard lock(mu);
    td = std::exchange(teardown, nullptr);
  }
  if (td) td();
  if (owner) owner->stop();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // `environ` is never changed after start-up: it is the inherited environment.
  ::execve(exe.c_str(), argv.data(), environ);
  std::fprintf(stderr, "[shell] restart failed\n");
}

void DesktopTarget::deliver(Bridge& b, std::optional<std::string> label, std::string_view name,
                            std::string_view payload) {
  b.impl().deliver(std::move(label), name, payload);
}

// ---- Bridge ----

Options application_options(std::shared_ptr<const context::AppContext> context) {
  Options o;
  o.home = paths::home_dir();
  o.app_home = paths::app_home_dir();
  o.handle_signals = true;
  o.context = std::move(context);
  return o;
}

Bridge::Bridge() : impl_(std::make_unique<Impl>()) {}

Bridge::~Bridge() { stop(); }

util::Result<std::shared_ptr<Bridge>> Bridge::start(Options options) {
  std::shared_ptr<Bridge> b(new Bridge());
  auto& i = *b->impl_;
  i.owner = b.get();
  i.self = b;
  i.ctx = options.context ? options.context
                          : std::make_shared<const context::AppContext>(context::build_context(nullptr));
  i.opts = std::move(options);
  i.token = random_token();
  try {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    i.acceptor.open(ep.protocol());
    i.acceptor.set_option(asio::socket_base::reuse_address(true));
    i.acceptor.bind(ep);
    i.acceptor.listen(asio::socket_base::max_listen_connections);
    i.port = i.acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return util::fail(std::string("bridge listen failed: ") + e.what());
  }
  i.cookie_name = fmt::format("orvane_bridge_{}", i.port);
  i.target = std::make_shared<DesktopTarget>(b);
  if (i.opts.handle_signals) {
    i.signals.emplace(*i.io, SIGINT, SIGTERM);
    i.signals->async_wait([](const beast::error_code& ec, int) {
      if (!ec) detail::request_quit(0);
    });
  }
  i.guard.emplace(i.io->get_executor());
  accept_loop(&i);
  i.io_thread = std::thread([&i] { i.io->run(); });

  if (i.opts.announce_on_start) {
    if (auto st = b->announce(); !st) {
      b->stop();
      return util::fail(st.error());
    }
  }
  return b;
}

util::Status Bridge::announce() {
  auto& i = *impl_;
  if (i.opts.write_runtime_file) {
    i.runtime_file = i.opts.app_home / "shell-bridge.json";
    std::error_code ec;
    fs::remove(i.runtime_file, ec);  // a stale copy would keep its own permission bits
    nlohmann::ordered_json rt{{"url", main_url()}, {"port", i.port}, {"token", i.token}, {"pid", ::getpid()}};
    auto st = settings::write_json_atomic(i.runtime_file, rt, {.owner_only = true});
    if (!st) {
      return util::fail("write " + i.runtime_file.string() + ": " + st.error());
    }
    ::chmod(i.runtime_file.c_str(), 0600);
  }
  if (i.opts.print_url) {
    std::cout << main_url() << std::endl;
  }
  return {};
}

void Bridge::restart() { impl_->restart(); }

void Bridge::stop() {
  auto& i = *impl_;
  if (i.stopped.exchange(true)) return;
  asio::post(*i.io, [&i] {
    beast::error_code ec;
    i.acceptor.close(ec);
    if (i.signals) i.signals->cancel(ec);
    for (auto& w : i.sessions)
      if (auto s = w.lock()) s->kill();
    i.sessions.clear();
  });
  i.guard.reset();
  if (i.io_thread.joinable()) {
    // Let pending writes flush briefly, then stop whatever is still waiting.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!i.io->stopped() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    i.io->stop();
    i.io_thread.join();
  }
  if (!i.runtime_file.empty()) {
    std::error_code ec;
    fs::remove(i.runtime_file, ec);
  }
}

std::uint16_t Bridge::port() const { return impl_->port; }
const std::string& Bridge::token() const { return impl_->token; }
std::string Bridge::app_origin() const { return impl_->app_origin(); }
std::string Bridge::main_url() const { return fmt::format("http://localhost:{}/?token={}", impl_->port, impl_->token); }

std::string Bridge::plugin_host_label(std::string_view plugin_id) {
  std::string out;
  for (unsigned char c : plugin_id) out += fmt::format("{:02x}", c);
  return out;
}

void Bridge::register_scheme(std::string scheme, SchemeHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->schemes[std::move(scheme)] = std::move(handler);
}

void Bridge::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->command_handler = std::move(handler);
}

void Bridge::set_teardown(std::function<void()> teardown) {
  std::lock_guard lock(impl_->mu);
  impl_->teardown = std::move(teardown);
}

void Bridge::set_restart(std::function<void()> restart) {
  std::lock_guard lock(impl_->mu);
  impl_->restart_fn = std::move(restart);
}

void Bridge::set_update_check(std::function<dispatch::Reply()> check) {
  std::lock_guard lock(impl_->mu);
  impl_->update_check_fn = std::move(check);
}

std::shared_ptr<event_sink::EmitTarget> Bridge::desktop_target() { return impl_->target; }

int Bridge::run() {
  int status = detail::run_main_loop();
  std::function<void()> td;
  {
    std::lock_guard lock(impl_->mu);
    td = std::exchange(impl_->teardown, nullptr);
  }
  if (td) {
    try {
      td();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[shell] teardown failed: %s\n", e.what());
    }
  }
  detail::end_main_loop();
  return status;
}

void Bridge::quit(int status) { detail::request_quit(status); }

util::Status Bridge::create(const WindowSpec& spec) {
  if (spec.label.empty()) return util::fail("window label must not be empty");
  std::lock_guard lock(impl_->mu);
  if (impl_->window_map.contains(spec.label))
    return util::fail("a window with label `" + spec.label + "` already exists");
  WindowState st;
  st.spec = spec;
  st.focused = spec.focused;
  impl_->window_map.emplace(spec.label, std::move(st));
  return {};
}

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

util::Status Bridge::eval(std::string_view label, std::string_view script) {
  if (!get(label)) return util::fail("window not found");
  nlohmann::ordered_json frame{{"type", "eval"}, {"script", std::string(script)}};
  impl_->send_frames(std::string(label), frame.dump());
  return {};
}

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
    std::lock_guard lock(impl_->mu);
    auto it = impl_->window_map.find(label);
    if (it == impl_->window_map.end()) return util::fail("window not found");
    impl_->window_map.erase(it);
  }
  impl_->close_sessions(std::string(label));
  // The application ends with its main window.
  if (label == "main") detail::request_quit(0);
  return {};
}

std::size_t Bridge::attached(std::string_view label) const {
  std::lock_guard lock(impl_->mu);
  if (!label.empty()) {
    auto it = impl_->attach_counts.find(label);
    return it == impl_->attach_counts.end() ? 0 : it->second;
  }
  std::size_t n = 0;
  for (auto& [l, c] : impl_->attach_counts) n += c;
  return n;
}

}  // namespace shell

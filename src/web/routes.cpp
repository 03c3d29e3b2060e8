// One connection of the web server: requests read in turn, routed by their
// raw path, and the content routes (the front end, files of the home, plugin
// assets).
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/context/config.hpp"
#include "core/runtime.hpp"
#include "platform/unique_fd.hpp"
#include "util/ascii.hpp"
#include "util/mime.hpp"
#include "util/path_inside.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"
#include "web/web_impl.hpp"

namespace web {

namespace {

constexpr auto kWebRequestTimeout = std::chrono::seconds(30);
// Only POST /unlock carries a body, a short form.
constexpr std::size_t kMaxUnlockBody = 4096;
constexpr std::uint64_t kMaxHomeFile = 64ull << 20;
constexpr std::string_view kFrontendMissing = "frontend not built \xE2\x80\x94 run `pnpm build` first";
// Plugin assets run in an opaque origin: their script cannot reach the
// application's channels or its cookies.
constexpr std::string_view kPluginAssetPolicy = "sandbox allow-scripts allow-forms allow-popups";

std::optional<http::status> parse_refusal(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return std::nullopt;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  return http::status::bad_request;
}

fs::path canonical_or_empty(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? fs::path() : c;
}

struct HomeFile {
  platform::UniqueFd fd{-1};
  std::uint64_t size = 0;
  std::string_view mime;
};

// The file is opened first and every check is made on what was opened: its
// real path from the descriptor and its fstat. A link swapped in after a
// check cannot redirect the read, and a FIFO never blocks the open.
std::optional<HomeFile> resolve_home_file(const WebAccess& access, const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxHomeFile) return std::nullopt;
  std::error_code ec;
  auto real = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd.fd), ec);
  if (ec || !real.is_absolute()) return std::nullopt;
  auto home_dir = access.opts.user_home();
  if (!home_dir || home_dir->empty()) return std::nullopt;
  auto home = canonical_or_empty(*home_dir);
  if (home.empty() || !util::path_inside(real, home)) return std::nullopt;
  if (auto app_home = canonical_or_empty(access.opts.app_home); !app_home.empty() && util::path_inside(real, app_home))
    return std::nullopt;
  if (context::in_credential_scope(real, home)) return std::nullopt;
  HomeFile out;
  out.fd = std::move(fd);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mime = util::mime_for_path(util::lossy_utf8(real.string()));
  return out;
}

// Waits until the socket takes more bytes, at most `limit`; false when it
// did not or the connection failed.
bool wait_writable(int socket_fd, std::chrono::milliseconds limit) {
  pollfd p{socket_fd, POLLOUT, 0};
  for (;;) {
    int rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
  }
}

// The head, then the first `size` bytes of the file, as a static server sends
// them: the kernel copies the file to the socket, nothing is read here. True
// when all of it went; a connection that takes nothing for the request time
// limit, or a file cut shorter than its length, is given up on (its answer can
// only end with the connection).
bool send_file_answer(int socket_fd, std::string_view head, int file_fd, std::uint64_t size) {
  // The reactor's reads left the socket non-blocking; a blocking one would let
  // a client that stops reading hold this thread past any limit.
  if (int flags = ::fcntl(socket_fd, F_GETFL); flags >= 0 && !(flags & O_NONBLOCK))
    (void)::fcntl(socket_fd, F_SETFL, flags | O_NONBLOCK);
  while (!head.empty()) {
    auto n = ::send(socket_fd, head.data(), head.size(), MSG_NOSIGNAL | (size > 0 ? MSG_MORE : 0));
    if (n > 0) {
      head.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_writable(socket_fd, kWebRequestTimeout)) return false;
    } else {
      return false;
    }
  }
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < size) {
    auto left = size - static_cast<std::uint64_t>(offset);
    auto n = ::sendfile(socket_fd, file_fd, &offset, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)));
    if (n > 0) continue;
    if (n == 0) return false;  // the file is shorter now than its length said
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!wait_writable(socket_fd, kWebRequestTimeout)) return false;
  }
  return true;
}

std::string_view raw_path(const Request& req) {
  std::string_view t(req.target().data(), req.target().size());
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> raw_query(const Request& req) {
  std::string_view t(req.target().data(), req.target().size());
  auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

Response empty_response(const Request& req, http::status status) {
  Response res{status, req.version()};
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

Response from_asset(const Request& req, AssetResponse a) {
  Response res{static_cast<http::status>(a.status), req.version()};
  for (auto& [k, v] : a.headers) {
    auto lk = util::ascii_lower(k);
    if (lk == "content-length" || lk == "transfer-encoding") continue;
    res.insert(k, v);
  }
  res.insert("Content-Security-Policy", std::string(kPluginAssetPolicy));
  res.keep_alive(req.keep_alive());
  res.body() = std::move(a.body);
  res.prepare_payload();
  return res;
}

struct WebSession : std::enable_shared_from_this<WebSession> {
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  RouteState routes;
  asio::ip::address peer;

  WebSession(tcp::socket s, RouteState r) : stream(std::move(s)), routes(std::move(r)) {
    beast::error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) peer = ep.address();
  }

  void read() {
    if (routes.shutdown->load()) return close();
    parser.emplace();
    parser->body_limit(kMaxUnlockBody);
    stream.expires_after(kWebRequestTimeout);
    http::async_read(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->on_read_error(ec);
      self->on_request(self->parser->release());
    });
  }

  void close() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }

  void on_read_error(const beast::error_code& ec) {
    auto status = parse_refusal(ec);
    if (!status) return close();
    Response res{*status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    // Only the pairing form has a body: an oversized one is refused bare.
    if (*status != http::status::payload_too_large) res.body() = ec.message();
    res.prepare_payload();
    write(std::move(res));
  }

  void on_request(Request req) {
    // A stopped server answers nothing more, even on an open connection.
    if (routes.shutdown->load()) return close();
    auto path = raw_path(req);
    auto method = req.method();
    if (path == "/unlock") {
      if (method == http::verb::get) {
        Response res{http::status::see_other, req.version()};
        res.set(http::field::location, "/");
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        return write(std::move(res));
      }
      if (method != http::verb::post) return write(method_not_allowed(req));
      if (!util::valid_utf8(req.body())) return write(empty_response(req, http::status::bad_request));
      return off_loop(std::move(req), [](const RouteState& r, const Request& q, const asio::ip::address& p) {
        return unlock(r, q, p);
      });
    }
    if (path == "/ws") {
      if (method != http::verb::get) return write(method_not_allowed(req));
      if (!beast::websocket::is_upgrade(req)) return write(text_response(req, http::status::upgrade_required, "expected a WebSocket upgrade"));
      return admit_session(std::move(req));
    }
    if (path == "/file") {
      if (method != http::verb::get) return write(method_not_allowed(req));
      auto sp = std::make_shared<Request>(std::move(req));
      auto self = shared_from_this();
      // Nothing else of this connection runs until the answer is done: the
      // file's bytes may go out on its socket from the blocking pool.
      return serve_file(routes, *sp, peer, stream.socket().native_handle(), [self, sp](FileReply reply) {
        asio::post(self->stream.get_executor(), [self, reply = std::move(reply)]() mutable {
          if (auto* res = std::get_if<Response>(&reply)) return self->write(std::move(*res));
          if (std::get<FileSent>(reply).keep_alive) return self->read();
          self->close();
        });
      });
    }
    if (path.starts_with("/plugin-asset/")) {
      if (method != http::verb::get && method != http::verb::options) return write(method_not_allowed(req));
      return off_loop(std::move(req), serve_plugin_asset_route);
    }
    if (method != http::verb::get) return write(method_not_allowed(req));
    off_loop(std::move(req), serve_frontend);
  }

  // The gate and the token on the blocking pool; the session on this thread.
  void admit_session(Request req) {
    auto self = shared_from_this();
    auto sp = std::make_shared<Request>(std::move(req));
    runtime::spawn_blocking([self, sp] {
      auto gate = device_gate(self->routes, *sp, self->peer);
      std::optional<Response> refused;
      std::string device_id, token;
      if (auto* page = std::get_if<Response>(&gate)) {
        refused = std::move(*page);
      } else {
        device_id = std::get<std::string>(gate);
        if (auto query = raw_query(*sp))
          for (auto& [k, v] : util::url::form_pairs(*query))
            if (k == "token") {
              token = v;
              break;
            }
        if (!is_via_relay(*sp, self->peer) &&
            (!same_origin(*sp) || !access_token_matches(token, self->routes.token->get())))
          refused = empty_response(*sp, http::status::forbidden);
      }
      asio::post(self->stream.get_executor(), [self, sp, refused = std::move(refused), device_id = std::move(device_id),
                                               token = std::move(token)]() mutable {
        if (refused) return self->write(std::move(*refused));
        self->stream.expires_never();
        start_ws_session(self->routes, self->stream.release_socket(), std::move(*sp), self->peer,
                         std::move(device_id), std::move(token));
      });
    });
  }

  // A page of another site, an opaque sandboxed page or a plugin's page may
  // not open a session with a token it got hold of; a program sends no Origin.
  static bool same_origin(const Request& req) {
    auto origin = header_value(req, "origin");
    if (!origin) return true;
    auto host = header_value(req, "host");
    if (!host || !origin->starts_with("http://")) return false;
    return util::ascii_lower(origin->substr(7)) == util::ascii_lower(*host);
  }

  static Response method_not_allowed(const Request& req) {
    return text_response(req, http::status::method_not_allowed, "method not allowed");
  }

  // The gate reads the database and the settings: never on the network thread.
  template <class F>
  void off_loop(Request req, F handler) {
    auto self = shared_from_this();
    runtime::spawn_blocking([self, req = std::move(req), handler]() mutable {
      auto res = handler(self->routes, req, self->peer);
      asio::post(self->stream.get_executor(), [self, res = std::move(res)]() mutable { self->write(std::move(res)); });
    });
  }

  void write(Response res) {
    auto sp = std::make_shared<Response>(std::move(res));
    http::async_write(stream, *sp, [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (!sp->keep_alive()) return self->close();
      self->read();
    });
  }
};

}  // namespace

void serve_connection(tcp::socket socket, RouteState routes) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<WebSession>(std::move(socket), std::move(routes))->read();
}

void serve_file(const RouteState& routes, const Request& req, const asio::ip::address& peer, int socket_fd,
                std::function<void(FileReply)> done) {
  auto shared = std::make_shared<const Request>(req);
  runtime::spawn_blocking([routes, shared, peer, socket_fd, done = std::move(done)] {
    const auto& r = *shared;
    auto gate = device_gate(routes, r, peer);
    if (auto* page = std::get_if<Response>(&gate)) return done(std::move(*page));
    auto with_headers = [](Response res) {
      res.set("X-Content-Type-Options", "nosniff");
      res.set(http::field::cache_control, "no-store");
      return res;
    };
    auto finish = [&](Response res) { done(with_headers(std::move(res))); };
    std::optional<std::string> path;
    std::string token;
    if (auto q = raw_query(r)) {
      for (auto& [k, v] : util::url::form_pairs(*q)) {
        if (k == "path" && !path) path = v;
        else if (k == "token" && token.empty()) token = v;
      }
    }
    if (!path || !util::valid_utf8(*path)) return finish(text_response(r, http::status::bad_request, "missing path"));
    if (!is_via_relay(r, peer) && !access_token_matches(token, routes.token->get()))
      return finish(empty_response(r, http::status::forbidden));
    auto file = resolve_home_file(*routes.access, *path);
    if (!file) return finish(empty_response(r, http::status::not_found));
    Response res{http::status::ok, r.version()};
    res.set(http::field::content_type, std::string(file->mime));
    // A repository's page or drawing would otherwise run its script in the
    // application's own origin, next to its channels.
    if (file->mime.starts_with("text/html") || file->mime == "image/svg+xml")
      res.set("Content-Security-Policy", "sandbox");
    res.keep_alive(r.keep_alive());
    res.content_length(file->size);
    res = with_headers(std::move(res));
    std::ostringstream head;
    head << res.base();
    // The body follows the head from the file itself; the length is what the
    // file held when it was opened and checked.
    bool sent = send_file_answer(socket_fd, head.str(), file->fd.fd, file->size);
    done(FileSent{sent && res.keep_alive()});
  });
}

Response serve_plugin_asset_route(const RouteState& routes, const Request& req, const asio::ip::address& peer) {
  auto gate = device_gate(routes, req, peer);
  if (auto* page = std::get_if<Response>(&gate)) return std::move(*page);
  constexpr std::string_view kPrefix = "/plugin-asset/";
  auto path = raw_path(req);
  if (!path.starts_with(kPrefix)) return from_asset(req, asset_error_response(400));
  auto rest = path.substr(kPrefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return from_asset(req, asset_error_response(400));
  auto token = rest.substr(0, slash);
  if (!is_via_relay(req, peer) && !access_token_matches(token, routes.token->get()))
    return from_asset(req, asset_error_response(403));
  AssetRequest a;
  a.method = std::string(req.method_string());
  if (auto q = raw_query(req)) a.query = std::string(*q);
  a.asset_path = "/" + std::string(rest.substr(slash + 1));
  a.route_base = std::string(kPrefix) + std::string(token);
  return from_asset(req, routes.access->opts.plugin_assets(a));
}

Response serve_frontend(const RouteState& routes, const Request& req, const asio::ip::address& peer) {
  auto gate = device_gate(routes, req, peer);
  if (auto* page = std::get_if<Response>(&gate)) return std::move(*page);
  auto rel = raw_path(req);
  while (rel.starts_with('/')) rel.remove_prefix(1);
  std::string wanted = rel.empty() ? "index.html" : std::string(rel);
  const context::Assets* assets = routes.access->opts.context ? routes.access->opts.context->assets.get() : nullptr;
  auto find = [&](const std::string& p) -> const context::EmbeddedAsset* {
    if (!assets) return nullptr;
    std::string_view v = p;
    for (std::size_t i = 0; i <= v.size();) {
      auto j = v.find('/', i);
      if (j == std::string_view::npos) j = v.size();
      if (v.substr(i, j - i) == "..") return nullptr;
      i = j + 1;
    }
    auto it = assets->find("/" + p);
    return it == assets->end() ? nullptr : &it->second;
  };
  auto* asset = find(wanted);
  if (!asset) {
    wanted = "index.html";
    asset = find(wanted);
  }
  if (!asset) return text_response(req, http::status::service_unavailable, kFrontendMissing);
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type,
          std::string(asset->content_type.empty() ? util::mime_for_path(wanted) : asset->content_type));
  res.keep_alive(req.keep_alive());
  res.body() = std::string(asset->bytes);
  res.prepare_payload();
  return res;
}

AssetResponse asset_error_response(unsigned status) {
  AssetResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  r.body = reason.empty() || reason == "<unknown-status>" ? std::string("Asset error") : std::string(reason);
  return r;
}

AssetResponse plugin_assets_unavailable(const AssetRequest& request) {
  if (request.method == "OPTIONS") {
    AssetResponse r;
    r.status = 204;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    return r;
  }
  auto r = asset_error_response(404);
  r.body = "plugin assets are not available";
  return r;
}

}  // namespace web

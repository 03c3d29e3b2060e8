// One HTTP connection of the bridge: requests read and answered in turn, the
// application's pages, scheme files and asset files served, and the upgrade
// to a command channel handed to the channel.
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <unistd.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "shell/bridge_impl.hpp"
#include "util/ascii.hpp"
#include "util/base64.hpp"
#include "util/constant_time.hpp"
#include "util/mime.hpp"
#include "util/sha256.hpp"
#include "util/url.hpp"

namespace shell {

namespace fs = std::filesystem;
using detail::header;
using detail::HostKind;
using detail::plain;
using detail::Request;
using detail::Response;

namespace {

constexpr std::string_view kNotBuilt = "frontend not built \xE2\x80\x94 run `pnpm build` first";
constexpr std::size_t kMaxBody = 16u << 20;
constexpr std::string_view kPageRoute = "/__page/";
constexpr auto kRequestTimeout = std::chrono::seconds(60);
// After refusing a malformed request, what the client still sends is read and
// dropped for a while, so that closing does not reset the connection before
// the client has read the answer.
constexpr std::size_t kMaxDrain = 4u << 20;
constexpr auto kDrainTimeout = std::chrono::seconds(2);

std::string_view content_type_for(std::string_view path) {
  return util::mime_for_extension(path).value_or("application/octet-stream");
}

// The policy names a script by the base64 of its SHA-256 digest.
std::string script_hash(std::string_view script) {
  auto hex = util::sha256_hex(script);
  std::string digest;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    digest.push_back(static_cast<char>(util::hex_digit_value(hex[i]) * 16 + util::hex_digit_value(hex[i + 1])));
  return util::base64_encode(digest);
}

// The decoded path, or nothing when it holds a "." or ".." segment.
std::optional<std::string> clean_path(std::string_view raw) {
  auto p = util::url::percent_decode(raw);
  if (p.find('\0') != std::string::npos) return std::nullopt;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    auto seg = std::string_view(p).substr(i, j - i);
    if (seg == "." || seg == "..") return std::nullopt;
    i = j + 1;
  }
  return p;
}

// The answer to a request the parser refused, from the parser's error.
std::optional<http::status> refusal_for(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return std::nullopt;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  return http::status::bad_request;
}

struct HttpSession : std::enable_shared_from_this<HttpSession> {
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  Bridge::Impl* impl;
  std::string drain_buf;
  std::size_t drained = 0;
  std::string chunk;  // the file stretch being sent
  static constexpr std::size_t kChunk = 256 * 1024;

  HttpSession(tcp::socket s, Bridge::Impl* i) : stream(std::move(s)), impl(i) {}

  void read() {
    parser.emplace();
    parser->body_limit(kMaxBody);
    stream.expires_after(kRequestTimeout);
    http::async_read(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->on_read_error(ec);
      self->on_request(self->parser->release());
    });
  }

  void on_read_error(const beast::error_code& ec) {
    if (auto status = refusal_for(ec)) {
      Response res{*status, 11};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.set(http::field::cache_control, "no-store");
      res.keep_alive(false);
      res.body() = ec.message();
      res.prepare_payload();
      return write(std::move(res));
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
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
    impl->handle_http(std::move(req), [self = shared_from_this(), io](detail::Outgoing out) {
      asio::post(*io, [self, out = std::move(out)]() mutable {
        if (out.file) return self->write_file(std::move(out.res), std::move(*out.file), !out.head);
        self->write(std::move(out.res));
      });
    });
  }

  void upgrade(Request req, const detail::Target& target) {
    if (!beast::websocket::is_upgrade(req))
      return write(plain(req, http::status::bad_request, "not a WebSocket upgrade"));
    auto query = detail::query_params(detail::target_query(req));
    auto origin = header(req, "origin");
    detail::ChannelPeer peer;
    if (origin) {
      auto c = impl->classify_origin(*origin);
      if (!c) return write(plain(req, http::status::forbidden, "foreign origin"));
      peer.kind = c->first;
      peer.plugin_id = c->second;
      // A scheme page's Origin is easily written; the page proves itself with
      // its host's secret (in the channel's address, or as the cookie when it
      // opens the channel on its own host).
      auto page_host = impl->parse_host(std::string_view(*origin).substr(7));
      if (detail::pages_hold_a_secret(page_host->kind) && !impl->page_secret_presented(req, page_host->host) &&
          !impl->token_presented(req))
        return write(plain(req, http::status::forbidden, "token required"));
    } else if (target.kind != HostKind::App) {
      return write(plain(req, http::status::forbidden, "programs use the application's host"));
    }
    // The application's channel reaches every own command: it needs the token,
    // which only the owner of the runtime file or the main page's cookie holds.
    if (peer.kind == context::PageKind::App && !impl->token_presented(req))
      return write(plain(req, http::status::forbidden, "token required"));
    auto label = query.find("label");
    if (label == query.end() || label->second.empty())
      return write(plain(req, http::status::bad_request, "label required"));
    {
      std::lock_guard lock(impl->mu);
      peer.tab = impl->tabs.contains(label->second);
      if (!peer.tab && !impl->window_map.contains(label->second))
        return write(plain(req, http::status::not_found, "no such window"));
    }
    peer.label = label->second;
    peer.origin = origin.value_or(impl->app_origin());
    stream.expires_never();
    impl->open_channel(stream.release_socket(), std::move(req), std::move(buffer), std::move(peer));
  }

  void write(Response res) {
    auto sp = std::make_shared<Response>(std::move(res));
    bool keep = sp->keep_alive();
    http::async_write(stream, *sp, [self = shared_from_this(), sp, keep](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (!keep) return self->linger();
      self->read();
    });
  }

  // The header, then the file in chunks read as the socket takes them.
  void write_file(Response res, SchemeFileBody file, bool send_body) {
    auto head = std::make_shared<http::response<http::empty_body>>();
    head->base() = res.base();
    head->set(http::field::content_length, std::to_string(file.length));
    bool keep = res.keep_alive();
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*head);
    http::async_write_header(stream, *sr, [self = shared_from_this(), head, sr, keep, send_body,
                                           file = std::move(file)](beast::error_code ec, std::size_t) mutable {
      if (ec) return;
      if (!send_body) file.length = 0;
      self->pump(std::make_shared<SchemeFileBody>(std::move(file)), keep);
    });
  }

  void pump(std::shared_ptr<SchemeFileBody> file, bool keep) {
    if (file->length == 0) {
      if (!keep) return linger();
      return read();
    }
    chunk.resize(kChunk);
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(file->length, kChunk));
    auto n = ::pread(*file->fd, chunk.data(), want, static_cast<off_t>(file->offset));
    if (n <= 0) {
      // The header promised more than the file now holds: the client sees a
      // cut body, never bytes that were not the file's.
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    file->offset += static_cast<std::uint64_t>(n);
    file->length -= static_cast<std::uint64_t>(n);
    asio::async_write(stream, asio::buffer(chunk.data(), static_cast<std::size_t>(n)),
                      [self = shared_from_this(), file, keep](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        self->pump(file, keep);
                      });
  }

  // Ends our side, then reads what the client still sends until it ends its own.
  void linger() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(kDrainTimeout);
    drain_buf.resize(16384);
    drain();
  }

  void drain() {
    stream.async_read_some(asio::buffer(drain_buf), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained += n;
      if (!ec && self->drained < kMaxDrain) self->drain();
    });
  }
};

}  // namespace

namespace detail {

void ReplyShape::finish(Response& res) const {
  // Scheme files carry no CORS grant of their own; the application's pages,
  // and only they, may read them.
  if (grant_app) {
    res.set(http::field::access_control_allow_origin, app);
    res.set(http::field::vary, "Origin");
  }
  if (!cookie.empty()) res.set(http::field::set_cookie, cookie);
  res.keep_alive(keep);
  res.prepare_payload();
  if (head) res.body().clear();
}

Response plain(const Request& req, http::status status, std::string_view body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::string(body);
  res.prepare_payload();
  return res;
}

}  // namespace detail

void Bridge::Impl::serve_connection(tcp::socket socket) {
  std::make_shared<HttpSession>(std::move(socket), this)->read();
}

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
  // The asset host's cookie is asked for as a style sheet (serve_page), at
  // that one address: none of the host's files is ever a style of the page.
  constexpr std::string_view kStyles = "style-src 'self'";
  if (auto pos = csp.find(kStyles); pos != std::string::npos)
    csp.insert(pos + kStyles.size(), fmt::format(" {}{}", origin_for("asset.localhost"), detail::kAssetCookiePath));
  std::string hashes;
  for (auto& h : script_hashes) hashes += " 'sha256-" + h + "'";
  if (!hashes.empty()) {
    auto pos = csp.find("script-src 'self'");
    if (pos != std::string::npos) csp.insert(pos + std::string_view("script-src 'self'").size(), hashes);
  }
  return csp;
}

detail::ReplyShape Bridge::Impl::reply_shape(const Request& req) const {
  detail::ReplyShape r;
  auto origin = header(req, "origin");
  r.app = app_origin();
  r.grant_app = origin && util::ascii_lower(*origin) == r.app;
  r.version = req.version();
  r.keep = req.keep_alive();
  r.head = req.method() == http::verb::head;
  // The first load of a page opened with its host's secret keeps it as that
  // host's cookie, for what the page loads next. Frames of the application's
  // page, and the asset host its images load from, are sites of their own, so
  // the cookie must be cross-site (SameSite=None, hence Secure, which
  // *.localhost takes over plain HTTP) and partitioned, the only kind browsers
  // keep for such frames and loads.
  auto target = parse_host(header(req, "host").value_or(""));
  auto query = detail::query_params(detail::target_query(req));
  if (auto s = query.find(std::string(detail::kPageSecretKey));
      target && detail::pages_hold_a_secret(target->kind) && s != query.end() &&
      util::same_bytes_constant_time(s->second, page_secret(target->host)))
    r.cookie = fmt::format("{}={}; Path=/; HttpOnly; Secure; SameSite=None; Partitioned", page_cookie_name(),
                           s->second);
  return r;
}

void Bridge::Impl::handle_http(Request req, std::function<void(detail::Outgoing)> done) {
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
  // The page secret is the bridge's: the scheme's handler never sees it.
  if (q != std::string_view::npos) sr.query = detail::query_without(t.substr(q + 1), {detail::kPageSecretKey});
  for (auto& f : req)
    sr.headers[util::ascii_lower(std::string_view(f.name_string().data(), f.name_string().size()))] =
        std::string(f.value());
  std::string scheme = target->kind == HostKind::Preview ? "pallix-preview" : "pluginasset";
  if (target->kind == HostKind::Plugin) {
    // The path names its plugin; it must be the plugin whose host this is.
    auto rest = std::string_view(sr.path).substr(1);
    if (util::url::percent_decode(rest.substr(0, rest.find('/'))) != target->plugin_id)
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
      auto lk = util::ascii_lower(k);
      if (lk == "access-control-allow-origin" || lk == "content-length" || lk == "transfer-encoding") continue;
      res.insert(k, v);
    }
    if (!r.file) {
      res.body() = std::move(r.body);
      shape.finish(res);
      return done(std::move(res));
    }
    shape.finish(res);
    detail::Outgoing out(std::move(res), std::move(*r.file));
    out.head = shape.head;
    done(std::move(out));
  });
}

void Bridge::Impl::serve_page(const Request& req, const Target&, std::function<void(Response)> done) {
  std::string_view t(req.target().data(), req.target().size());
  auto query = detail::query_params(detail::target_query(req));
  std::string path(t.substr(0, t.find('?')));
  if (path.starts_with(kPageRoute)) return done(page_redirect(req, path));
  if (path.empty() || path == "/") path = "/index.html";
  auto decoded = util::url::percent_decode(path);
  const auto& assets = *ctx->assets;
  if (assets.empty()) return done(plain(req, http::status::service_unavailable, kNotBuilt));
  auto it = assets.find(decoded);
  if (it == assets.end()) return done(plain(req, http::status::not_found, "not found"));

  Response res{http::status::ok, req.version()};
  auto type = it->second.content_type.empty() ? content_type_for(decoded) : it->second.content_type;
  res.set(http::field::content_type, std::string(type));
  res.set(http::field::cache_control, "no-cache");
  res.keep_alive(req.keep_alive());
  std::string body(it->second.bytes);
  if (decoded.ends_with(".html")) {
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
      hashes.push_back(script_hash(s));
      inject += "<script>" + s + "</script>";
    }
    // The asset host admits the page's images by its cookie. A style sheet in
    // the head holds the page's scripts until it has loaded, so the cookie is
    // kept before the front end writes its first asset address. Only a load
    // that showed the token is handed the secret.
    if (token_presented(req))
      inject += fmt::format("<link rel=\"stylesheet\" href=\"{}\">",
                            page_address("asset.localhost", detail::kAssetCookiePath));
    if (!inject.empty()) {
      auto head = util::ascii_lower(body).find("<head>");
      body.insert(head == std::string::npos ? 0 : head + 6, inject);
    }
    res.set("Content-Security-Policy", served_csp(hashes));
  }
  if (auto tok = query.find("token"); tok != query.end() && util::same_bytes_constant_time(tok->second, token))
    res.set(http::field::set_cookie, fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name, token));
  res.body() = req.method() == http::verb::head ? std::string() : std::move(body);
  res.prepare_payload();
  done(std::move(res));
}

// /__page/<host><target>: the application's page asks for the address of a
// page of a scheme host, secret included, and is sent there.
Response Bridge::Impl::page_redirect(const Request& req, std::string_view path) const {
  if (!token_presented(req)) return plain(req, http::status::forbidden, "token required");
  auto rest = path.substr(kPageRoute.size());
  auto slash = rest.find('/');
  auto host = util::ascii_lower(rest.substr(0, slash));
  auto target = parse_host(fmt::format("{}:{}", host, port));
  if (!target || !detail::pages_hold_a_secret(target->kind))
    return plain(req, http::status::not_found, "no such page host");
  std::string page_target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The application's token never travels on to a page of another host.
  auto query = detail::query_without(detail::target_query(req), {"token", detail::kPageSecretKey});
  if (!query.empty()) page_target += "?" + query;
  Response res{http::status::temporary_redirect, req.version()};
  res.set(http::field::location, page_address(host, page_target));
  res.set(http::field::cache_control, "no-store");
  // The page it leads to tells by its Referer who framed it, so the origin
  // must go along; the rest of the application's address (its token) not.
  res.set("Referrer-Policy", "strict-origin");
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

void Bridge::Impl::serve_asset(const Request& req, std::function<void(Response)> done) {
  std::string_view t(req.target().data(), req.target().size());
  auto decoded = util::url::percent_decode(t.substr(0, t.find('?')));
  if (decoded.empty() || decoded.find('\0') != std::string::npos)
    return done(plain(req, http::status::bad_request, "invalid asset path"));
  if (decoded == detail::kAssetCookiePath) {
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/css; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    reply_shape(req).finish(res);
    return done(std::move(res));
  }
  fs::path path(decoded);
  if (!context::asset_path_allowed(path, opts.home, opts.app_home))
    return done(plain(req, http::status::forbidden, "asset path not in scope"));
  auto shape = reply_shape(req);
  // Reading may take a while; keep it off the network thread.
  runtime::spawn_blocking([path, done, shape] {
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
  });
}

}  // namespace shell

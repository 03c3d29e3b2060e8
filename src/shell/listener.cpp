// The listening socket and admission: which connections are taken, and which
// host, origin and token a request must show.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>
#include <sstream>

#include <fmt/format.h>
#include <sodium.h>

#include "platform/accept_loop.hpp"
#include "platform/sock_diag.hpp"
#include "shell/bridge_impl.hpp"
#include "util/ascii.hpp"
#include "util/constant_time.hpp"
#include "util/url.hpp"
#include "util/diag.hpp"

namespace shell {

namespace {

using detail::header;
using detail::HostKind;

// The connection table, open for the life of the process: it is read for
// every connection taken, even when no descriptor is left to open it again.
int connection_table() {
  static const int fd = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
  return fd;
}

std::optional<std::string> read_connection_table() {
  int fd = connection_table();
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[16384];
  for (off_t at = 0;;) {
    auto n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, std::size_t(n));
    at += n;
  }
}

// The owner of the other end of a loopback connection, from /proc/net/tcp:
// the line whose local port is the peer's and whose remote port is ours.
std::optional<unsigned> loopback_peer_uid(std::uint16_t peer_port, std::uint16_t our_port) {
  auto table = read_connection_table();
  if (!table) return std::nullopt;
  std::istringstream in(*table);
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

// The same owner asked of the kernel for the one socket of that address pair.
// Reading the table walks every bucket of the system's connection hash (some
// milliseconds where it is large, for each connection taken); this is one
// hashed lookup. Nothing when the kernel cannot answer it.
std::optional<unsigned> diag_peer_uid(const tcp::endpoint& peer, const tcp::endpoint& ours) {
  if (!peer.address().is_v4() || !ours.address().is_v4()) return std::nullopt;
  inet_diag_req_v2 ask{};
  ask.sdiag_family = AF_INET;
  ask.sdiag_protocol = IPPROTO_TCP;
  ask.idiag_states = ~0u;
  // The peer's socket: its own end is the peer's address, its other end ours.
  ask.id.idiag_sport = htons(peer.port());
  ask.id.idiag_dport = htons(ours.port());
  ask.id.idiag_src[0] = htonl(peer.address().to_v4().to_uint());
  ask.id.idiag_dst[0] = htonl(ours.address().to_v4().to_uint());
  ask.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::optional<unsigned> uid;
  platform::sock_diag::ask(ask, false, [&](const inet_diag_msg& found) {
    if (!uid && ntohs(found.id.idiag_sport) == peer.port() && ntohs(found.id.idiag_dport) == ours.port())
      uid = found.idiag_uid;
  });
  return uid;
}

// "http://host:port/..." -> "http://host:port"
std::optional<std::string> origin_of_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  auto rest = url.substr(scheme_end + 3);
  auto end = rest.find_first_of("/?#");
  return util::ascii_lower(url.substr(0, scheme_end + 3)) + util::ascii_lower(rest.substr(0, end));
}

// Many pages and their channels are open at once; the soft limit of a desktop
// session (often 1024) is far below what the system allows the process.
void raise_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

constexpr auto kExhaustedPause = std::chrono::milliseconds(100);

// True when the query names `key` with `secret`, or a Cookie header carries
// `cookie` with it.
bool secret_shown(const detail::Request& req, std::string_view key, std::string_view cookie, std::string_view secret) {
  auto query = detail::query_params(detail::target_query(req));
  if (auto it = query.find(std::string(key)); it != query.end() && util::same_bytes_constant_time(it->second, secret))
    return true;
  for (auto it = req.find(http::field::cookie); it != req.end() && it->name() == http::field::cookie; ++it) {
    std::string_view cookies(it->value().data(), it->value().size());
    std::size_t i = 0;
    while (i < cookies.size()) {
      auto j = cookies.find(';', i);
      if (j == std::string_view::npos) j = cookies.size();
      auto c = cookies.substr(i, j - i);
      while (!c.empty() && c.front() == ' ') c.remove_prefix(1);
      auto eq = c.find('=');
      if (eq != std::string_view::npos && c.substr(0, eq) == cookie &&
          util::same_bytes_constant_time(c.substr(eq + 1), secret))
        return true;
      i = j + 1;
    }
  }
  return false;
}

}  // namespace

namespace detail {

std::map<std::string, std::string> query_params(std::string_view query) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : util::url::form_pairs(query)) out.emplace(std::move(k), std::move(v));  // the first wins
  return out;
}

std::string query_without(std::string_view query, std::initializer_list<std::string_view> names) {
  std::string out;
  std::size_t i = 0;
  while (i < query.size()) {
    auto j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    auto pair = query.substr(i, j - i);
    auto name = util::url::percent_decode(pair.substr(0, pair.find('=')), true);
    if (!pair.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
      if (!out.empty()) out += '&';
      out += pair;
    }
    i = j + 1;
  }
  return out;
}

std::string_view target_query(const Request& req) {
  std::string_view t(req.target().data(), req.target().size());
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::optional<std::string> header(const Request& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

}  // namespace detail

util::Status Bridge::Impl::listen() {
  raise_descriptor_limit();
  if (sodium_init() < 0) return util::fail("no randomness for the page secrets");
  randombytes_buf(page_key.data(), page_key.size());
  if (connection_table() < 0) return util::fail("cannot read /proc/net/tcp to tell who connects");
  try {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(asio::socket_base::max_listen_connections);
    port = acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return util::fail(std::string("bridge listen failed: ") + e.what());
  }
  return {};
}

void Bridge::Impl::accept_next() {
  auto hooks = std::make_shared<platform::AcceptHooks>();
  hooks->stopped = [this] { return stopped.load(); };
  hooks->on_pause = [this](const beast::error_code&) {
    if (!std::exchange(told_exhausted, true))
      diag::warn(diag::Component::shell, "out of file descriptors: new connections wait");
  };
  // The bridge is the application's only way in: it keeps trying.
  hooks->on_fatal = [this](const beast::error_code&) {
    accept_pause.expires_after(kExhaustedPause);
    accept_pause.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec && !stopped) accept_next();
    });
  };
  hooks->on_socket = [this](tcp::socket socket) {
    beast::error_code ignored;
    // Every local user can reach a loopback port; only this user's programs
    // (and this user's browser) are the application's. A peer whose owner
    // cannot be told is refused.
    auto peer = socket.remote_endpoint(ignored);
    std::optional<unsigned> uid;
    if (!ignored) {
      beast::error_code no_local;
      auto ours = socket.local_endpoint(no_local);
      if (!no_local) uid = diag_peer_uid(peer, ours);
      if (!uid) uid = loopback_peer_uid(peer.port(), port);
    }
    if (!uid || *uid != ::geteuid()) {
      socket.close(ignored);
    } else {
      socket.set_option(tcp::no_delay(true), ignored);  // small frames answer at once
      serve_connection(std::move(socket));
    }
  };
  platform::accept_loop(acceptor, accept_pause, kExhaustedPause, std::move(hooks));
}

std::string Bridge::Impl::origin_for(std::string_view host) const { return fmt::format("http://{}:{}", host, port); }

std::optional<detail::Target> Bridge::Impl::parse_host(std::string_view host_header) const {
  auto h = util::ascii_lower(host_header);
  auto suffix = fmt::format(":{}", port);
  if (!h.ends_with(suffix)) return std::nullopt;
  auto name = std::string_view(h).substr(0, h.size() - suffix.size());
  Target t;
  t.host = std::string(name);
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
      int a = util::hex_digit_value(label[i]), b = util::hex_digit_value(label[i + 1]);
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
  if (!t || t->origin != util::ascii_lower(origin)) return std::nullopt;
  switch (t->kind) {
    case HostKind::App: return std::pair{context::PageKind::App, std::string()};
    case HostKind::Preview: return std::pair{context::PageKind::Preview, std::string()};
    case HostKind::Asset: return std::pair{context::PageKind::AssetFile, std::string()};
    case HostKind::Plugin: return std::pair{context::PageKind::PluginAsset, t->plugin_id};
  }
  return std::nullopt;
}

bool Bridge::Impl::token_presented(const Request& req) const {
  return secret_shown(req, "token", cookie_name, token);
}

std::string Bridge::Impl::page_secret(std::string_view host) const {
  // Keyed by the launch, so knowing a plugin's id (and so its host) is not
  // enough to make its secret.
  auto name = util::ascii_lower(host);
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(name.data()), name.size(), page_key.data());
  return util::hex_lower(std::span<const unsigned char>(mac));
}

std::string Bridge::Impl::page_cookie_name() const { return fmt::format("orvane_page_{}", port); }

bool Bridge::Impl::page_secret_presented(const Request& req, std::string_view host) const {
  return secret_shown(req, detail::kPageSecretKey, page_cookie_name(), page_secret(host));
}

std::string Bridge::Impl::page_address(std::string_view host, std::string_view target) const {
  auto name = util::ascii_lower(host);
  return fmt::format("{}{}{}{}={}", origin_for(name), target, target.find('?') == std::string_view::npos ? "?" : "&",
                     detail::kPageSecretKey, page_secret(name));
}

std::string Bridge::page_address(std::string_view host, std::string_view target) const {
  return impl_->page_address(host, target);
}

// Every request must come from the application. Browsers tell who asks
// (Origin, Sec-Fetch-Site, Referer); a request with neither Origin nor
// Sec-Fetch-Site is a program and must show the token.
std::optional<std::string> Bridge::Impl::admit(const Request& req, const Target& target) const {
  // A scheme host serves only the pages the application opened there (and
  // what they load), the asset host only the application's page: anyone can
  // write a host's Origin or Referer, only those pages hold its secret.
  // Without it the request is a program's, which needs the token.
  if (detail::pages_hold_a_secret(target.kind) && !page_secret_presented(req, target.host) && !token_presented(req))
    return "token required";
  auto origin = header(req, "origin");
  auto site = header(req, "sec-fetch-site");
  if (!origin && !site) {
    if (!token_presented(req)) return "token required";
    return std::nullopt;
  }
  std::optional<std::string> initiator;
  if (origin && *origin != "null") {
    if (!classify_origin(*origin)) return "foreign origin";
    initiator = util::ascii_lower(*origin);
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
  std::string_view t(req.target().data(), req.target().size());
  auto path = t.substr(0, t.find('?'));
  if (!initiator) {
    // A sandboxed preview page (an opaque origin) loading the files beside it:
    // the browser names no initiator at all, so the request is admitted only
    // as a subresource below the folder of a document the application framed.
    auto dest = header(req, "sec-fetch-dest").value_or("");
    bool subresource = !dest.empty() && dest != "document" && dest != "iframe" && dest != "frame" &&
                       dest != "embed" && dest != "object";
    if (target.kind == HostKind::Preview && site == "cross-site" && subresource && !header(req, "referer") &&
        in_framed_folder(path))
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
        if (dest == "iframe" || dest == "frame" || dest == "document") note_framed(path);
      }
      return std::nullopt;
  }
  return "refused";
}

}  // namespace shell

// The addresses under which the web server can be reached, for the link the
// desktop shows: the interfaces' IPv4 addresses, labelled and ranked.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/utf8.hpp"
#include "web/web.hpp"

namespace web {

namespace {

// Copies into a string because inet_pton needs a terminating null, and returns host byte order so
// that the range tests can mask plain numbers.
std::optional<std::uint32_t> parse_ipv4(std::string_view ip) {
  in_addr a{};
  std::string text(ip);
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

bool in_net(std::uint32_t a, std::uint32_t net, int bits) {
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
  return (a & mask) == (net & mask);
}

constexpr std::uint32_t ip4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

bool cgnat(std::uint32_t a) { return in_net(a, ip4(100, 64, 0, 0), 10); }
bool private_net(std::uint32_t a) {
  return in_net(a, ip4(10, 0, 0, 0), 8) || in_net(a, ip4(172, 16, 0, 0), 12) || in_net(a, ip4(192, 168, 0, 0), 16);
}
bool loopback(std::uint32_t a) { return in_net(a, ip4(127, 0, 0, 0), 8); }
// Unspecified, link-local and the benchmarking range never make a usable link.
bool skipped(std::uint32_t a) {
  return a == 0 || in_net(a, ip4(169, 254, 0, 0), 16) || in_net(a, ip4(198, 18, 0, 0), 15);
}

bool names_tailscale(std::string_view name) { return util::ascii_lower(name).find("tailscale") != std::string::npos; }

int rank_of(const LanIpEntry& e) {
  auto a = parse_ipv4(e.ip);
  if ((a && cgnat(*a)) || (e.interface_name && names_tailscale(*e.interface_name))) return 0;
  if (!a) return 2;
  if (private_net(*a)) return 1;
  if (loopback(*a)) return 3;
  return 2;
}

std::vector<InterfaceAddress> listed_addresses(const AddressSource& source) {
  return source.listing ? source.listing() : system_addresses();
}

}  // namespace

// The address the system would use to reach the internet: a UDP socket
// connected to a documentation address (nothing is sent).
std::optional<std::string> routed_address() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  to.sin_addr.s_addr = htonl(ip4(192, 0, 2, 1));
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Connecting a UDP socket only selects a route and fixes the local address, which getsockname
  // then reads. The chain stops at the first failure, so without a route the result stays empty.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    auto a = ntohl(local.sin_addr.s_addr);
    if (!loopback(a) && a != 0) {
      char buf[INET_ADDRSTRLEN];
      if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) out = buf;
    }
  }
  ::close(fd);
  return out;
}

std::vector<InterfaceAddress> system_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before its family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if (!::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) continue;
    std::string name = i->ifa_name ? i->ifa_name : "";
    // A name that is not UTF-8 is blanked rather than dropping the entry; the address is then
    // handled as unnamed.
    if (!util::valid_utf8(name)) name.clear();
    out.push_back({buf, std::move(name)});
  }
  ::freeifaddrs(list);
  return out;
}

// The order of the tests picks the label. Loopback wins over a name, a Tailscale name is shown
// even outside the CGNAT range, and a CGNAT address on any other interface reads "CGNAT" instead
// of that interface's name.
std::string ip_label(std::string_view ip, std::optional<std::string_view> interface_name) {
  auto a = parse_ipv4(ip);
  if (!a) return std::string(ip);
  if (loopback(*a)) return fmt::format("{} (Localhost)", ip);
  bool tailscale = interface_name && names_tailscale(*interface_name);
  if (cgnat(*a) || tailscale) {
    if (tailscale) return fmt::format("{} ({})", ip, *interface_name);
    return fmt::format("{} (CGNAT)", ip);
  }
  if (interface_name) {
    auto trimmed = util::trim_unicode_space(*interface_name);
    if (!trimmed.empty()) return fmt::format("{} ({})", ip, trimmed);
  }
  return std::string(ip);
}

std::vector<LanIpEntry> available_ips(const AddressSource& source) {
  std::vector<LanIpEntry> out;
  std::set<std::string> seen;
  auto listed = listed_addresses(source);
  // The adapters, then the interface list: one listing serves both here, so
  // the second pass only fills what the first could not name.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& [ip, name] : listed) {
      auto a = parse_ipv4(ip);
      if (!a || skipped(*a) || seen.contains(ip)) continue;
      seen.insert(ip);
      LanIpEntry e{ip, ip_label(ip, name), std::nullopt};
      if (pass == 1 || !name.empty()) e.interface_name = name;
      out.push_back(std::move(e));
    }
  }
  // The preferred address may come from the route lookup and so be absent from the listing; it
  // then joins without an interface name.
  if (auto preferred = preferred_lan_ip(source); preferred && !seen.contains(*preferred)) {
    seen.insert(*preferred);
    out.push_back({*preferred, ip_label(*preferred, std::nullopt), std::nullopt});
  }
  // Guarantees at least one entry, even when the system lists no interfaces.
  if (!seen.contains("127.0.0.1")) out.push_back({"127.0.0.1", "127.0.0.1 (Localhost)", "Loopback"});
  std::stable_sort(out.begin(), out.end(), [](const LanIpEntry& x, const LanIpEntry& y) {
    auto rx = rank_of(x), ry = rank_of(y);
    if (rx != ry) return rx < ry;
    return x.ip < y.ip;
  });
  return out;
}

std::optional<std::string> preferred_lan_ip(const AddressSource& source) {
  auto listed = listed_addresses(source);
  for (auto& c : listed)
    if (auto a = parse_ipv4(c.ip); a && private_net(*a)) return c.ip;
  for (auto& c : listed)
    if (auto a = parse_ipv4(c.ip); a && !loopback(*a) && !skipped(*a)) return c.ip;
  return source.routed ? source.routed() : routed_address();
}

}  // namespace web

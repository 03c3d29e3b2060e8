/*
 * Turns permission strings into grants and judges a requested host, port or program name against
 * them. Each check parses the strings afresh and keeps no state between calls. A string that does
 * not parse grants nothing and is passed over, so one bad entry leaves the others in force.
 */
#include "plugins/grants.hpp"

#include <algorithm>

#include "util/ascii.hpp"

namespace plugins::grants {

namespace {

// There is no wildcard, colon or bracket here, so a grant can hold neither a host pattern nor a
// bracketed IPv6 address.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

std::optional<std::uint16_t> parse_grant_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Leading zeros are allowed, so the length says nothing; stop counting once
  // past the largest port so a long digit string cannot wrap around.
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The value stops growing at 65535 * 10 + 9 = 655359 at most, while later characters are still
    // checked to be digits.
    if (value <= 65535) value = value * 10 + unsigned(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return std::uint16_t(value);
}

std::optional<NetworkGrant> parse_network_grant(std::string_view permission) {
  constexpr std::string_view prefix = "network:";
  if (!permission.starts_with(prefix)) return std::nullopt;
  auto body = permission.substr(prefix.size());
  if (body == "none") return std::nullopt;
  NetworkGrant grant;
  auto colon = body.find(':');
  auto host = body.substr(0, colon);
  if (colon != std::string_view::npos) {
    auto spec = body.substr(colon + 1);
    auto dash = spec.find('-');
    // The first dash splits the range, so "1-2-3" fails because "2-3" is no port, and "80-80" is a
    // range of one port.
    if (dash != std::string_view::npos) {
      auto low = parse_grant_port(spec.substr(0, dash));
      auto high = parse_grant_port(spec.substr(dash + 1));
      if (!low || !high || *high < *low) return std::nullopt;
      grant.ports = PortRange{*low, *high};
    } else {
      auto port = parse_grant_port(spec);
      if (!port) return std::nullopt;
      grant.ports = *port;
    }
  }
  if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return std::nullopt;
  grant.host = util::ascii_lower(host);
  return grant;
}

bool network_allowed(const std::vector<std::string>& grants, std::string_view host, std::optional<std::uint16_t> port) {
  const auto wanted = util::ascii_lower(host);
  for (const auto& permission : grants) {
    // Hosts must be equal once lowered: a grant for example.com does not admit api.example.com.
    auto grant = parse_network_grant(permission);
    if (!grant || grant->host != wanted) continue;
    if (std::holds_alternative<AnyPort>(grant->ports)) return true;
    // The scan goes on, since a later grant for the same host may carry no port limit.
    if (!port) continue;
    if (auto* single = std::get_if<std::uint16_t>(&grant->ports); single && *single == *port) return true;
    if (auto* range = std::get_if<PortRange>(&grant->ports); range && range->low <= *port && *port <= range->high)
      return true;
  }
  return false;
}

bool is_valid_bin_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool exec_allowed(const std::vector<std::string>& grants, std::string_view name) {
  if (!is_valid_bin_name(name)) return false;
  return std::any_of(grants.begin(), grants.end(), [&](const std::string& g) {
    // 5 is the length of "exec:"; comparing sizes first rules out longer names that merely begin
    // alike.
    return g.size() == 5 + name.size() && g.starts_with("exec:") && std::string_view(g).substr(5) == name;
  });
}

}  // namespace plugins::grants

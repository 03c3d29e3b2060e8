// The two permissions that carry an argument: a network grant names a host and
// optionally a port or an inclusive port range, an exec grant names a program.
// Pure functions over permission strings; the registry, the capability commands
// and the asset scheme all judge grants with these.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plugins::grants {

struct AnyPort {
  bool operator==(const AnyPort&) const = default;
};
struct PortRange {
  std::uint16_t low = 0;
  std::uint16_t high = 0;
  bool operator==(const PortRange&) const = default;
};

struct NetworkGrant {
  std::string host;  // ASCII lower case
  std::variant<AnyPort, std::uint16_t, PortRange> ports;
  bool operator==(const NetworkGrant&) const = default;
};

// "network:<host>", "network:<host>:<port>" or "network:<host>:<low>-<high>";
// nothing for any other string, "network:none" included.
std::optional<NetworkGrant> parse_network_grant(std::string_view permission);
// 1..=65535, decimal digits with one optional leading "+".
std::optional<std::uint16_t> parse_grant_port(std::string_view text);
// Whether a network grant among `grants` admits the host and port. Callers pass
// the URL's port, or its scheme's default; a URL without one is admitted only
// by grants without a port.
bool network_allowed(const std::vector<std::string>& grants, std::string_view host, std::optional<std::uint16_t> port);
// One or more of ASCII letters, digits, ".", "_" and "-".
bool is_valid_bin_name(std::string_view name);
// Whether "exec:<name>" is among the grants, the name compared exactly.
bool exec_allowed(const std::vector<std::string>& grants, std::string_view name);

}  // namespace plugins::grants

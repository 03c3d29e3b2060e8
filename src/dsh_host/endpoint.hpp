// Where the DSH host lives: its address from the settings, and the origin that
// is the base of every host call and the key of its stored sign-in.
#pragma once
#include <cstdint>
#include <string>

namespace settings {
struct AppSettings;
}

namespace dsh_host {

inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultPort = 3080;

struct DshEndpoint {
  std::string host;
  std::string origin;  // "http://{host}:{port}", no trailing slash
  std::uint16_t port = kDefaultPort;
  bool auto_start = false;
};

// `dshHost` trimmed (absent or empty gives 127.0.0.1; a bare IPv6 address goes
// in unbracketed), `dshPort` (absent or 0 gives 3080), `dshAutoStart` (absent counts as on).
DshEndpoint endpoint_from_settings(const settings::AppSettings& settings);
std::string base_url(const settings::AppSettings& settings);

}  // namespace dsh_host

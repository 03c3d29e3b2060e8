// The DSH host sign-in per origin, kept in dsh-host-credentials.json of the
// application home with both values sealed for the user.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dsh_host {

namespace fs = std::filesystem;

struct HostCredentials {
  std::string cookie;        // one name=value pair, the whole Cookie header value
  std::string launch_token;  // what the cookie was obtained with
  bool operator==(const HostCredentials&) const = default;
};

// Where this subsystem keeps its files. The application home and the sealing
// key by default; tests point it at a scratch folder.
struct Locations {
  fs::path app_home;
  fs::path key_file;
  static Locations current();
};
Locations locations();
void set_locations(Locations where);

fs::path credentials_path();
fs::path log_dir();

// Read afresh on every call; a missing, unreadable or unparsable file, or an
// entry lacking a field, gives none, silently.
std::optional<HostCredentials> load_credentials(std::string_view base);
std::optional<std::string> cookie_for(std::string_view base);

// Replaces the origin's entry. Other origins' entries are kept: good ones
// sealed again, malformed ones byte for byte as values. Rewrites are
// serialised process-wide. Failures are only written to standard error; with
// no sealing key nothing is written.
void persist_credentials(std::string_view origin, const HostCredentials& creds);

}  // namespace dsh_host

// The network proxy the user configures for the agents we start: checked, then
// written into the environment overlay every later child inherits.
#pragma once
#include <optional>
#include <string>

#include "util/result.hpp"

namespace settings {

// A pure check of the proxy switch and URL; changes nothing.
util::Status validate_proxy_settings(bool enabled, const std::optional<std::string>& url);

// Validates, then rewrites the eight proxy variables of the child environment:
// back to what the process inherited when the proxy is off, to the URL and the
// merged no-proxy list when it is on. A validation failure changes nothing.
util::Status apply_proxy_env(bool enabled, const std::optional<std::string>& url);

}  // namespace settings

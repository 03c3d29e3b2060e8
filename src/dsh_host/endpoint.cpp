/*
 * Turns the saved settings into the host's address, filling in the default host and port before
 * the origin is built from them.
 */
#include "dsh_host/endpoint.hpp"

#include <fmt/format.h>

#include "settings/app_settings.hpp"
#include "util/utf8.hpp"

namespace dsh_host {

DshEndpoint endpoint_from_settings(const settings::AppSettings& settings) {
  DshEndpoint ep;
  // Text made up of spaces alone trims to nothing, so it gives the default too.
  ep.host = settings.dsh_host ? util::trim_unicode_space(*settings.dsh_host) : std::string();
  if (ep.host.empty()) ep.host = kDefaultHost;
  ep.port = settings.dsh_port.value_or(0);
  if (ep.port == 0) ep.port = kDefaultPort;
  // Only an explicit false turns the start at launch off.
  ep.auto_start = settings.dsh_auto_start.value_or(true);
  ep.origin = fmt::format("http://{}:{}", ep.host, ep.port);
  return ep;
}

std::string base_url(const settings::AppSettings& settings) { return endpoint_from_settings(settings).origin; }

}  // namespace dsh_host

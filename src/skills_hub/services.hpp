// What the skills hub takes from outside, replaceable as a whole by tests: the
// addresses of GitHub and of the skills search service, and the one clock that
// every stamp and age test of the hub (caches, trash window) reads.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace skills_hub {

struct Services {
  std::string github_api_base;
  std::string github_raw_base;
  std::string github_web_base;
  std::string search_base;
  std::function<std::int64_t()> now_ms;
};
Services& services();
// The services as the application wires them.
Services default_services();

// Milliseconds since the Unix epoch by the hub's clock.
std::int64_t now_ms();

}  // namespace skills_hub

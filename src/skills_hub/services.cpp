/*
 * Builds the hub's default addresses and clock, and keeps one shared, changeable copy of them,
 * made on the first call to services().
 */
#include "skills_hub/services.hpp"

#include "core/context/config.hpp"
#include "util/time.hpp"

namespace skills_hub {

Services default_services() {
  Services s;
  s.github_api_base = std::string(context::kGithubApiBase);
  s.github_raw_base = std::string(context::kGithubRawBase);
  s.github_web_base = std::string(context::kGithubWebBase);
  s.search_base = std::string(context::kSkillsSearchBase);
  s.now_ms = [] { return static_cast<std::int64_t>(util::now_ms()); };
  return s;
}

Services& services() {
  static Services s = default_services();
  return s;
}

std::int64_t now_ms() {
  auto& clock = services().now_ms;
  // Calling an empty std::function would throw, so the system clock stands in.
  return clock ? clock() : static_cast<std::int64_t>(util::now_ms());
}

}  // namespace skills_hub

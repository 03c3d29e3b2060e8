/*
 * The engine name is checked first, so an unknown engine fails even when the environment override
 * is set; the home folder's default is worked out only without an override.
 */
#include "engine/agents/pi_family/auth.hpp"

#include "engine/run/launch.hpp"
#include "platform/env.hpp"

namespace engine::pi_family_auth {

util::Result<std::filesystem::path> agent_home(std::string_view engine) {
  if (engine != "pi" && engine != "omp")
    return util::fail("[PI_FAMILY_AUTH_ENGINE] unsupported engine: " + std::string(engine));
  if (auto dir = platform::env::get("PI_CODING_AGENT_DIR"); dir && !dir->empty()) return std::filesystem::path(*dir);
  return cli_home_dir(std::nullopt, engine == "pi" ? ".pi" : ".omp") / "agent";
}

}  // namespace engine::pi_family_auth

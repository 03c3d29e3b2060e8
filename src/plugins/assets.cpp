#include "plugins/assets.hpp"

#include <string>
#include <vector>

#include "core/context/config.hpp"
#include "core/paths.hpp"
#include "platform/env.hpp"
#include "plugins/storage.hpp"

namespace plugins::assets {

namespace {

std::filesystem::path canonical_or_given(const std::filesystem::path& p) {
  auto r = storage::resolve_existing_prefix(p);
  return r ? *r : p.lexically_normal();
}

}  // namespace

bool is_sensitive_directory(const std::filesystem::path& canonical) {
  namespace fs = std::filesystem;
  const fs::path p = canonical.lexically_normal();
  if (p == p.root_path()) return true;

  std::vector<fs::path> guarded = {canonical_or_given(paths::app_home_dir())};
  const auto home_text = paths::home_dir();
  if (!home_text.empty()) {
    const fs::path home = canonical_or_given(home_text);
    if (p == home) return true;
    // An entry that is a link guards where it leads as well.
    for (auto name : context::credential_names()) {
      guarded.push_back(home / std::string(name));
      guarded.push_back(canonical_or_given(guarded.back()));
    }
    guarded.push_back(canonical_or_given(home / ".local" / "share" / "keyrings"));
  }
  if (auto codex = platform::env::get("CODEX_HOME"); codex && !codex->empty() && fs::path(*codex).is_absolute())
    guarded.push_back(canonical_or_given(*codex));
  for (const char* system : {"/proc", "/sys", "/dev"}) guarded.emplace_back(system);

  for (const auto& g : guarded)
    if (storage::path_within(p, g) || storage::path_within(g, p)) return true;
  return false;
}

}  // namespace plugins::assets

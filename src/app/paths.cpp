// Interim version: the default home without the portable override.
#include "app/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/env.hpp"

namespace paths {

fs::path home_dir() {
  if (auto h = platform::env::inherited("HOME"); h && !h->empty()) return *h;
  if (auto* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

std::optional<fs::path> portable_app_home() { return std::nullopt; }
fs::path app_home_dir() { return home_dir() / ".orvane-desk"; }

std::error_code ensure_app_home() {
  std::error_code ec;
  fs::create_directories(app_home_dir(), ec);
  return ec;
}

util::Result<fs::path> executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return util::fail("resolve current executable: " + ec.message());
  if (!exe.has_parent_path()) return util::fail("current executable has no parent directory");
  return exe.parent_path();
}

fs::path config_json_path() { return app_home_dir() / "config.json"; }
fs::path settings_json_path() { return app_home_dir() / "settings.json"; }
fs::path app_db_path() { return app_home_dir() / "app.db"; }
fs::path codex_home_dir() { return app_home_dir() / "codex-home"; }

fs::path pallix_dot_dir() { return home_dir() / ".pallix"; }
fs::path legacy_agents_json_path() { return pallix_dot_dir() / "agent.json"; }
fs::path roaming_data_dir() {
  if (auto x = platform::env::inherited("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/') return *x;
  return home_dir() / ".config";
}
fs::path legacy_identifier_dir() { return roaming_data_dir() / "com.lorbek.pallix"; }
fs::path legacy_settings_json_path() { return legacy_identifier_dir() / "settings.json"; }
fs::path legacy_workspaces_json_path() { return legacy_identifier_dir() / "workspaces.json"; }
fs::path codex_prompts_dir() {
  if (auto c = platform::env::get("CODEX_HOME"); c && !c->empty()) return fs::path(*c) / "prompts";
  return home_dir() / ".codex" / "prompts";
}

}  // namespace paths

/*
 * Computes the paths of the hub's own state files, decides whether a cached JSON value may still
 * be used, and maps target ids to the folders that hold their skills. The state paths join a fixed
 * name to hub_home_dir. For targets, control runs from targets() or find_target to target_roots,
 * which picks the roots by id, and on to target_skill_dirs, which appends the skills folder. The
 * target table is the only state kept between calls.
 */
#include "skills_hub/home.hpp"

#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "engine/run/launch.hpp"
#include "platform/env.hpp"
#include "skills_hub/services.hpp"

namespace skills_hub {

namespace {
// A variable that is set but empty counts as unset, so the search moves on to the next variable or
// the default instead of yielding an empty path.
std::optional<std::string> non_empty_env(const char* name) {
  auto value = platform::env::get(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}
}  // namespace

fs::path hub_home_dir() { return paths::skills_hub_home_dir(); }

fs::path registry_path() { return hub_home_dir() / "registry.json"; }
fs::path activity_log_path() { return hub_home_dir() / "activity.jsonl"; }
fs::path usage_cache_path() { return hub_home_dir() / "usage-cache.json"; }
fs::path popular_cache_path() { return hub_home_dir() / "popular-cache.json"; }
fs::path updates_cache_path() { return hub_home_dir() / "updates-cache.json"; }
fs::path discover_cache_path() { return hub_home_dir() / "discover-cache.json"; }
fs::path managed_dir() { return hub_home_dir() / "managed"; }
fs::path trash_dir() { return hub_home_dir() / ".trash"; }
fs::path tmp_dir() { return hub_home_dir() / "tmp"; }

bool cache_is_fresh(const nlohmann::ordered_json& cache, std::string_view fingerprint, std::string_view time_key,
                    double max_age_ms, std::string_view payload_key, bool payload_is_object) {
  if (!cache.is_object()) return false;
  auto t = cache.find(time_key);
  if (t == cache.end() || !t->is_number()) return false;
  // Negating the comparison makes a NaN on either side count as stale. The age must be strictly
  // below the limit: with max_age_ms 1000 and a stored time of 5000, the cache is fresh at 5999
  // and stale at 6000.
  if (!(max_age_ms > static_cast<double>(now_ms()) - t->get<double>())) return false;
  auto f = cache.find("fingerprint");
  if (f == cache.end() || !f->is_string() || f->get_ref<const std::string&>() != fingerprint) return false;
  auto p = cache.find(payload_key);
  if (p == cache.end()) return false;
  return payload_is_object ? p->is_object() : p->is_array();
}

}  // namespace skills_hub

namespace skills_hub::target_sync {

namespace {

fs::path user_home() { return fs::path(platform::env::home_dir()); }

// A null `variable` means the root has no override. It is turned into nullopt first, because
// building a string_view from a null pointer is undefined.
fs::path agent_home(const char* variable, const char* default_dir) {
  return engine::cli_home_dir(variable ? std::optional<std::string_view>(variable) : std::nullopt, default_dir);
}

// The pi-family variables are used exactly as set; "agent" belongs to the defaults only.
fs::path pi_family_root(std::initializer_list<const char*> variables, const char* default_dir) {
  // Order decides: the first variable with a value wins, so "omp" prefers its own variable and
  // falls back to the one "pi" uses.
  for (const char* v : variables)
    if (auto value = non_empty_env(v)) return fs::path(*value);
  return user_home() / default_dir / "agent";
}

}  // namespace

// The table is built once and lives as long as the program, so callers may keep pointers to its
// rows.
const std::vector<SyncTarget>& targets() {
  static const std::vector<SyncTarget> table{
      {"claude", "Claude"},   {"codex", "Codex"},       {"kimi", "Kimi"},         {"grok", "Grok"},
      {"pi", "PI"},           {"omp", "OMP"},           {"dsh", "DeepSeek"},      {"agy", "Antigravity"},
      {"gemini", "Gemini"},   {"opencode", "OpenCode"}, {"qoder", "Qoder"},       {"qoder-cn", "Qoder CN"},
      {"hermes", "Hermes"},   {"agents", "Agents", false},
  };
  return table;
}

std::optional<SyncTarget> find_target(std::string_view id) {
  for (const auto& t : targets())
    if (t.id == id) return t;
  return std::nullopt;
}

// Each id in targets() needs a branch here. A row without one gets no roots, and so no skill
// folders to scan or sync.
std::vector<fs::path> target_roots(const SyncTarget& target) {
  const auto id = target.id;
  if (id == "claude") return {agent_home("CLAUDE_CONFIG_DIR", ".claude")};
  if (id == "codex") return {paths::codex_home_dir()};
  if (id == "kimi") return {agent_home("KIMI_CODE_HOME", ".kimi-code")};
  if (id == "grok") return {agent_home("GROK_HOME", ".grok")};
  if (id == "pi") return {pi_family_root({"PI_CODING_AGENT_DIR"}, ".pi")};
  if (id == "omp") return {pi_family_root({"OMP_CODING_AGENT_DIR", "PI_CODING_AGENT_DIR"}, ".omp")};
  if (id == "dsh") return {agent_home("DSH_HOME", ".dsh")};
  // The variable moves the first root only; the other two stay at their defaults.
  if (id == "agy")
    return {agent_home("ANTIGRAVITY_HOME", ".gemini/antigravity-cli"), agent_home(nullptr, ".gemini/antigravity"),
            agent_home(nullptr, ".gemini/antigravity-ide")};
  if (id == "gemini") return {agent_home("GEMINI_DIR", ".gemini")};
  // XDG_CONFIG_HOME names the shared configuration folder, so "opencode" is appended whether or
  // not it is set.
  if (id == "opencode") return {agent_home("XDG_CONFIG_HOME", ".config") / "opencode"};
  if (id == "qoder") return {agent_home(nullptr, ".qoder")};
  if (id == "qoder-cn") return {agent_home(nullptr, ".qoder-cn")};
  if (id == "hermes") return {agent_home("HERMES_HOME", ".hermes")};
  if (id == "agents") return {agent_home(nullptr, ".agents")};
  return {};
}

std::vector<fs::path> target_skill_dirs(const SyncTarget& target) {
  auto roots = target_roots(target);
  for (auto& r : roots) r /= "skills";
  return roots;
}

}  // namespace skills_hub::target_sync

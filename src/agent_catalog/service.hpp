// What the five catalog commands do: the enabled list in settings.json, the
// views the front end receives, the settings commit of a switch, and the
// command bodies, each run on the blocking pool by its command.
#pragma once
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_catalog/catalog.hpp"
#include "util/result.hpp"

namespace app { struct AppState; }

namespace agent_catalog {

struct BuiltInAgentProviderView {
  std::string id;
  std::string display_name;
  std::string source_url;
  std::string source_revision;
  std::string license;
};

struct BuiltInAgentCatalogView {
  BuiltInAgentProviderView provider;
  std::vector<BuiltInAgentDivisionView> divisions;
  std::vector<BuiltInAgentView> agents;
};

struct BuiltInAgentPrompt {
  std::string id;
  std::string prompt;
  std::string prompt_hash;
};

struct ResolvedBuiltInAgent {
  std::string id;
  std::string name;
  std::optional<std::string> icon;
  std::string prompt;
  std::string prompt_hash;
};

void to_json(nlohmann::ordered_json& out, const BuiltInAgentProviderView& v);
void to_json(nlohmann::ordered_json& out, const BuiltInAgentCatalogView& v);
void to_json(nlohmann::ordered_json& out, const BuiltInAgentPrompt& v);
void to_json(nlohmann::ordered_json& out, const ResolvedBuiltInAgent& v);

// Trimmed, only ids that pass validate_agent_id, sorted by bytes, each once.
std::vector<std::string> normalize_enabled_ids(const std::vector<std::string>& ids);
std::vector<std::string> set_agent_enabled_ids(const std::vector<std::string>& current, const std::string& id,
                                               bool enabled);
std::vector<std::string> set_division_enabled_ids(const std::vector<std::string>& current,
                                                  const std::set<std::string>& ids, bool enabled);
// The ids of the agents that name the division (exact comparison).
std::set<std::string> division_agent_ids(const std::vector<CatalogAgent>& agents, std::string_view division_id);

BuiltInAgentCatalogView catalog_view(const LoadedCatalog& catalog, const std::vector<std::string>& enabled_ids,
                                     std::string_view locale);

// The settings commit of a switch: saved under the settings write lock, then,
// with the lock released, the warning line and settings://changed through the
// state's emitter (none without a state). A failure writes no line and sends
// no event.
util::Status commit_agent_enabled(app::AppState* state, const std::string& id, bool enabled);
util::Status commit_division_enabled(app::AppState* state, const std::set<std::string>& ids, bool enabled);

// The command bodies.
util::Result<BuiltInAgentCatalogView> list_built_in_agents(const CatalogBases& bases, std::string_view locale);
util::Result<BuiltInAgentPrompt> get_built_in_agent_prompt(const CatalogBases& bases, std::string_view agent_id);
util::Result<ResolvedBuiltInAgent> resolve_enabled_built_in_agent(const CatalogBases& bases,
                                                                  std::string_view agent_id);
util::Status set_built_in_agent_enabled(app::AppState* state, const CatalogBases& bases, std::string_view agent_id,
                                        bool enabled);
util::Status set_built_in_agent_division_enabled(app::AppState* state, const CatalogBases& bases,
                                                 std::string_view division_id, bool enabled);

// The remote dispatcher's argument records.
struct LocaleArgs {
  std::string locale;
};
struct BuiltInAgentIdArgs {
  std::string agent_id;
};
struct BuiltInAgentEnabledArgs {
  std::string agent_id;
  bool enabled = false;
};
struct BuiltInAgentDivisionEnabledArgs {
  std::string division_id;
  bool enabled = false;
};
util::strict_json::Read<LocaleArgs> read_locale_args(const util::strict_json::Value& v);
util::strict_json::Read<BuiltInAgentIdArgs> read_built_in_agent_id_args(const util::strict_json::Value& v);
util::strict_json::Read<BuiltInAgentEnabledArgs> read_built_in_agent_enabled_args(const util::strict_json::Value& v);
util::strict_json::Read<BuiltInAgentDivisionEnabledArgs> read_built_in_agent_division_enabled_args(
    const util::strict_json::Value& v);

}  // namespace agent_catalog

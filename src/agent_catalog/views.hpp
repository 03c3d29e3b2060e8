// The built-in agent catalog's records and the views the front end receives,
// built per agent and per division for a locale and the enabled agent ids.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace agent_catalog {

struct LocalizedText {
  std::string en;
  std::string zh_cn;  // "zh-CN"
};

struct CatalogDivision {
  std::string id;
  std::uint64_t order = 0;
  std::uint64_t count = 0;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  LocalizedText label;
};

struct CatalogAgent {
  std::string id;
  std::string provider_id;
  std::string division_id;
  std::string source_revision;
  std::string prompt_path;
  std::string prompt_hash;
  LocalizedText name;
  LocalizedText description;
  std::optional<std::string> emoji;
};

// manifest.json and agents.json.
struct CatalogManifest {
  std::uint32_t schema_version = 0;
  std::string provider_id;
  std::string display_name;
  std::string source_url;
  std::string source_revision;
  std::string license;
  std::uint64_t division_count = 0;
  std::uint64_t agent_count = 0;
  std::vector<CatalogDivision> divisions;
};

struct CatalogAgentsDocument {
  std::uint32_t schema_version = 0;
  std::vector<CatalogAgent> agents;
};

struct BuiltInAgentView {
  std::string id;
  std::string division_id;
  std::string name;
  std::string description;
  std::optional<std::string> icon;
  bool enabled = false;
};

struct BuiltInAgentDivisionView {
  std::string id;
  std::uint64_t order = 0;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  std::string label;
  std::uint64_t count = 0;
  std::uint64_t enabled_count = 0;
};

void to_json(nlohmann::ordered_json& out, const BuiltInAgentView& v);
void to_json(nlohmann::ordered_json& out, const BuiltInAgentDivisionView& v);

// The Chinese text when the locale, trimmed and lower-cased, is "zh" or begins
// with "zh-"; otherwise the English one.
const std::string& localized_text_for(const LocalizedText& text, std::string_view locale);

std::vector<BuiltInAgentView> agent_views(const std::vector<CatalogAgent>& agents, std::string_view locale,
                                          const std::set<std::string>& enabled);
std::vector<BuiltInAgentDivisionView> division_views(const std::vector<CatalogDivision>& divisions,
                                                     std::string_view locale, const std::vector<CatalogAgent>& agents,
                                                     const std::set<std::string>& enabled);
std::set<std::string> division_ids(const std::vector<CatalogDivision>& divisions);

}  // namespace agent_catalog

// The built-in agent catalog as shipped: finding its folder, reading and
// checking manifest.json and agents.json, the id and path rules, and one
// agent's prompt with its digest check. Nothing is cached: every call reads
// the files again, so a changed catalog is seen by the next command.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_catalog/views.hpp"
#include "util/result.hpp"
#include "util/strict_json.hpp"

namespace agent_catalog {

namespace fs = std::filesystem;

struct LoadedCatalog {
  fs::path folder;
  CatalogManifest manifest;
  std::vector<CatalogAgent> agents;
};

inline constexpr std::string_view kProviderId = "agency-agents";
inline constexpr std::string_view kIdPrefix = "agency-agents:";

// The identity the shipped catalog must carry, fixed when the program is built.
std::string_view upstream_source_url();
std::string_view pinned_source_revision();

// Object form by key, or array form by position; unknown keys skipped, a
// repeated key refused.
util::strict_json::Read<LocalizedText> read_localized_text(const util::strict_json::Value& v);
util::strict_json::Read<CatalogDivision> read_catalog_division(const util::strict_json::Value& v);
util::strict_json::Read<CatalogAgent> read_catalog_agent(const util::strict_json::Value& v);
util::strict_json::Read<CatalogManifest> read_catalog_manifest(const util::strict_json::Value& v);
util::strict_json::Read<CatalogAgentsDocument> read_catalog_agents_document(const util::strict_json::Value& v);

// Where catalog folders are looked for. In-process callers give their own.
struct CatalogBases {
  std::optional<fs::path> resource_dir;    // candidates 1 and 2
  std::optional<fs::path> executable_dir;  // candidate 3
};
// The shipped resource folder (paths::resource_dir()).
std::optional<fs::path> resource_dir();
// The running program's resource folder and its own folder.
CatalogBases default_bases();
// In the order they are tried.
std::vector<fs::path> candidate_folders(const CatalogBases& bases);

util::Result<LoadedCatalog> load_catalog(const CatalogBases& bases);

util::Status ensure_safe_relative_path(std::string_view text, std::string_view label);
util::Status validate_agent_id(std::string_view id);

// The agent's entry and its prompt, whole and untrimmed, once its digest matches.
util::Result<std::pair<CatalogAgent, std::string>> read_agent_prompt(const LoadedCatalog& catalog,
                                                                     std::string_view id);

}  // namespace agent_catalog

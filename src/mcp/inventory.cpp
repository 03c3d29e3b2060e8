/*
 * Builds the MCP inventory as one JSON object: which engine is present, which servers its config
 * files name, which source files exist and which could not be read. mcp_inventory runs engine
 * detection first, then gathers entries and errors from the built-in and the registered sources
 * into one section. engine_inventory picks one engine's share out of that section and lays it out
 * as JSON. Nothing is kept between calls.
 */
#include "mcp/inventory.hpp"

#include <algorithm>
#include <exception>

#include "engine/adapters.hpp"
#include "engine/run/adapter.hpp"
#include "engine/run/mcp_runtime.hpp"
#include "mcp/sources/builtin.hpp"
#include "util/lowercase.hpp"
#include "util/time.hpp"

namespace mcp {

ojson engine_inventory(std::string_view engine, const McpConfigSection& section,
                       const std::vector<engine::EngineInfo>& detected, const std::optional<std::string>& workspace) {
  std::vector<const McpConfigEntry*> entries;
  for (const auto& e : section.entries)
    if (e.engine == engine) entries.push_back(&e);
  if (entries.size() >= 2) {
    std::vector<std::pair<std::string, const McpConfigEntry*>> keyed;
    for (const auto* e : entries) keyed.emplace_back(util::to_lower_full(e->name), e);
    // Order is by source first, then by lowercased name, so "Beta" follows "alpha" within a
    // source. The sort is stable: names that differ in case alone stay in the order they were
    // read.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      if (a.second->source != b.second->source) return a.second->source < b.second->source;
      return a.first < b.first;
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) entries[i] = keyed[i].second;
  }
  ojson config = ojson::object();
  config["entries"] = ojson::array();
  for (const auto* e : entries) config["entries"].push_back(to_json(*e));
  config["errors"] = ojson::array();
  // An error records its source, not its engine, so the source is mapped back to an engine. A
  // source that maps to no engine matches nothing here.
  for (const auto& err : section.errors)
    if (sources::source_engine(err.source) == std::optional<std::string_view>(engine))
      config["errors"].push_back(to_json(err));

  ojson infos = ojson::array();
  for (const auto& i : builtin_source_infos(engine, workspace)) infos.push_back(to_json(i));
  for (const auto& i : sources::engine_source_infos(engine, workspace)) infos.push_back(to_json(i));

  // Stays false when detection did not list the engine at all.
  bool available = false;
  for (const auto& d : detected)
    if (d.id == engine) {
      available = d.available;
      break;
    }

  // This block is the same for every engine passed in: status "unsupported", null details and an
  // empty entry list. The keys are still written, so a reader finds them without testing for
  // presence.
  ojson runtime = ojson::object();
  runtime["status"] = "unsupported";
  runtime["reason"] = nullptr;
  runtime["workspace"] = nullptr;
  runtime["sessionId"] = nullptr;
  runtime["collectedAt"] = nullptr;
  runtime["entries"] = engine::reader::mcp_runtime_entries_json({});

  ojson out = ojson::object();
  out["id"] = std::string(engine);
  out["available"] = available;
  out["support"] = std::string(sources::engine_mcp_support(engine));
  out["sources"] = std::move(infos);
  out["config"] = std::move(config);
  out["runtime"] = std::move(runtime);
  return out;
}

Result<ojson> mcp_inventory(const std::optional<std::string>& workspace) {
  std::vector<engine::EngineInfo> detected;
  try {
    detected = engine::detect_engines_blocking(engine::services());
  } catch (const std::exception& e) {
    return fail(McpError::internal(std::string("engine detection task failed: ") + e.what()));
  }
  auto section = read_builtin_sources(workspace);
  sources::read_registered_sources(section, workspace);
  // A clock before the epoch is raised to 0 before the cast; -1 would otherwise turn into
  // 18446744073709551615.
  auto collected = static_cast<std::uint64_t>(std::max<std::int64_t>(util::now_ms(), 0));
  ojson engines = ojson::array();
  for (auto id : MCP_ENGINE_IDS) {
    // The other ids are passed over, so "engines" holds a single object.
    if (id != "codex") continue;
    engines.push_back(engine_inventory(id, section, detected, workspace));
  }
  ojson out = ojson::object();
  out["engines"] = std::move(engines);
  out["collectedAt"] = collected;
  return out;
}

}  // namespace mcp

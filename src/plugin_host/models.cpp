/*
 * Answers plugins that ask which engines are installed and which models each one offers, and
 * writes the answers as JSON. All three queries go through plugin_list_engines, so the permission
 * check comes before engine detection and before any catalog, config or settings read. The grouped
 * catalog loads config and settings once, then gives each engine a source for its own list and,
 * unless that list is remote, the user's sources after it. All sources are built by
 * make_model_source, which filters the ids. Trouble with a single engine or provider goes into the
 * error list and the call still succeeds.
 */
#include "plugin_host/models.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "config/store.hpp"
#include "engine/adapters.hpp"
#include "engine/models/list.hpp"
#include "plugin_host/catalog_routines.hpp"
#include "plugin_host/window_api.hpp"
#include "provider_files/launch_env.hpp"
#include "provider_models/provider_models.hpp"
#include "settings/store.hpp"
#include "util/json_member.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace plugin_host {

namespace {

constexpr const char* kModelsPermission = "host:models";

// Starting from an explicit array makes an empty model list come out as [] and not as null.
void models_json(nlohmann::ordered_json& out, const std::vector<engine::models::EngineModel>& models) {
  out = nlohmann::ordered_json::array();
  for (auto& m : models) {
    nlohmann::ordered_json entry;
    engine::models::to_json(entry, m);
    out.push_back(std::move(entry));
  }
}

std::vector<engine::models::EngineModel> entries(const std::vector<std::string>& ids, const std::string& provider) {
  std::vector<engine::models::EngineModel> out;
  for (auto& id : ids) out.push_back(model_entry_from_id(id, provider));
  return out;
}

// A missing text and one of only whitespace count the same, so a base URL of "  " is treated as
// not configured.
bool blank(const std::optional<std::string>& text) {
  return !text || util::trim_unicode_space_view(*text).empty();
}

// The sources of one engine after its own catalog's, in the catalog's order:
// the configured default, the custom list, then each configured provider.
void user_sources(PluginModelCatalogEngine& out, std::vector<PluginModelCatalogError>& errors,
                  const settings::AppSettings& app, config::CliConfig& config, bool refresh, std::uint64_t now) {
  // The reference stays valid throughout because only out.sources grows here; out.engine is not
  // touched.
  const std::string& id = out.engine.id;
  // For an engine "abc" this source gets the id "abc:configured" and holds a single model. The
  // entry names no provider, since the setting belongs to the engine as a whole.
  if (auto it = app.default_models.find(id); it != app.default_models.end())
    out.sources.push_back(make_model_source(id + ":configured", "Configured default", "configured",
                                            {model_entry_from_id(it->second, std::string())}, false, false, now,
                                            std::nullopt));
  if (auto it = app.custom_models.find(id); it != app.custom_models.end())
    out.sources.push_back(make_model_source(id + ":custom", "Custom models", "custom", entries(it->second, ""), false,
                                            false, now, std::nullopt));
  // Without a section for the engine there are no providers to list. The two settings-based
  // sources above are already in place by then, so returning here loses nothing.
  auto* section = config::engine_section_mut(config, id);
  if (!section) return;
  for (auto& [provider_id, record] : section->providers) {
    // These two keys sit in the same map as the providers but must not show up as sources of their
    // own.
    if (provider_id == "__local_settings_json__" || provider_id == "__disabled__") continue;
    auto summary = provider_files::provider_summary(id, record);
    std::vector<engine::models::EngineModel> models;
    // The configured model is the fallback list: it stays when no refresh is asked for, when there
    // is no endpoint, and when the fetch fails.
    if (summary.model) models.push_back(model_entry_from_id(*summary.model, provider_id));
    std::optional<std::string> detail;
    if (refresh) {
      // Fetching needs both the refresh flag and a usable base URL. A provider without a key is
      // still asked, with an empty one.
      if (!blank(summary.base_url)) {
        auto fetched = provider_models::fetch_models(*summary.base_url, summary.api_key.value_or(""));
        if (fetched) {
          // A successful fetch replaces the configured model and is not merged with it. If the
          // configured id is missing from the fetched list, it is missing from this source too.
          models = entries(fetched->models, provider_id);
        } else {
          // A failed fetch is told twice: as a detail on the source, which keeps its configured
          // models, and as an error naming engine and provider. A provider without an endpoint
          // gets only the detail, as that is not an error.
          detail = "provider refresh failed; returning configured models";
          errors.push_back({id, provider_id, "provider model refresh failed"});
        }
      } else {
        detail = "no refresh endpoint configured; returning configured models";
      }
    }
    out.sources.push_back(make_model_source(provider_id, summary.name, "provider", models, false, false, now,
                                            std::move(detail)));
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const PluginModelSource& s) {
  out = nlohmann::ordered_json::object();
  out["id"] = s.id;
  out["name"] = s.name;
  out["kind"] = s.kind;
  out["authoritative"] = s.authoritative;
  out["remote"] = s.remote;
  // Indexing creates the member in place and models_json fills it. The JSON type is ordered, so
  // the order of these assignments is the order of the keys in the output.
  models_json(out["models"], s.models);
  out["refreshedAt"] = s.refreshed_at;
  util::set_if_present(out, "detail", s.detail);
}

void to_json(nlohmann::ordered_json& out, const PluginModelCatalogResult& r) {
  out = nlohmann::ordered_json::object();
  // The reference points into out, and ordered_json keeps its members in a vector, so adding
  // another key to out may move them. That is why engines is filled completely before "errors" is
  // added; sources and entry below follow the same rule.
  auto& engines = out["engines"] = nlohmann::ordered_json::array();
  for (auto& e : r.engines) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    engine::to_json(entry["engine"], e.engine);
    auto& sources = entry["sources"] = nlohmann::ordered_json::array();
    for (auto& s : e.sources) {
      nlohmann::ordered_json source;
      to_json(source, s);
      sources.push_back(std::move(source));
    }
    engines.push_back(std::move(entry));
  }
  auto& errors = out["errors"] = nlohmann::ordered_json::array();
  for (auto& e : r.errors) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["engine"] = e.engine;
    util::set_if_present(entry, "sourceId", e.source_id);
    entry["message"] = e.message;
    errors.push_back(std::move(entry));
  }
  out["refreshedAt"] = r.refreshed_at;
}

PluginModelSource make_model_source(std::string id, std::string name, std::string kind,
                                    const std::vector<engine::models::EngineModel>& models, bool authoritative,
                                    bool remote, std::uint64_t refreshed_at, std::optional<std::string> detail) {
  PluginModelSource out{std::move(id), std::move(name), std::move(kind), authoritative, remote, {}, refreshed_at,
                        std::move(detail)};
  std::set<std::string> seen;
  for (auto& m : models) {
    if (util::trim_unicode_space_view(m.id).empty()) continue;
    // The first of several equal ids wins, with its other fields. Trimming serves only the blank
    // test, so the ids "a", " a", "", "a" leave "a" and " a".
    if (!seen.insert(m.id).second) continue;
    out.models.push_back(m);
  }
  return out;
}

util::Result<std::vector<engine::EngineInfo>> plugin_list_engines(const std::string& plugin_id) {
  TRY(require_permission(plugin_id, kModelsPermission));
  return engine::detect_engines_blocking(engine::services());
}

util::Result<engine::models::EngineCatalog> plugin_list_engine_models(db::Db* db, const std::string& plugin_id,
                                                                      const std::string& engine,
                                                                      const std::optional<std::string>& workspace) {
  auto engines = TRY(plugin_list_engines(plugin_id));
  // Only ids that detection has just reported are accepted, so an unknown name is refused before
  // the catalog is consulted.
  bool known = std::any_of(engines.begin(), engines.end(), [&](const auto& e) { return e.id == engine; });
  if (!known) return util::fail("unknown engine: " + engine);
  // Here a missing catalog fails the whole call, as there is nothing else to return;
  // plugin_model_catalog notes it as an error and goes on.
  auto catalog = engine::models::list_engine_models(db, engine, workspace);
  if (!catalog) return util::fail("model catalog unavailable");
  return std::move(*catalog);
}

util::Result<PluginModelCatalogResult> plugin_model_catalog(db::Db* db, const std::string& plugin_id,
                                                            const std::optional<std::string>& workspace,
                                                            bool refresh_providers) {
  auto engines = TRY(plugin_list_engines(plugin_id));
  // Config and settings that fail to load are replaced by an empty config and the default
  // settings, so the engines' own lists are still returned.
  auto config = config::load_cli_config();
  config::CliConfig providers = config ? std::move(*config) : config::CliConfig{};
  auto loaded = settings::load_app_settings();
  settings::AppSettings app = loaded ? std::move(*loaded) : settings::default_app_settings();
  PluginModelCatalogResult result;
  result.refreshed_at = static_cast<std::uint64_t>(util::now_ms());
  // One clock reading is shared by the result and all its sources, so their refreshedAt values are
  // equal within a call.
  const auto now = result.refreshed_at;
  for (auto& info : engines) {
    PluginModelCatalogEngine entry{info, {}};
    auto catalog = engine::models::list_engine_models(db, info.id, workspace);
    engine::models::EngineCatalog own;
    if (catalog) {
      own = std::move(*catalog);
    } else {
      // With remote set to false, an engine whose catalog is missing still gets the user's sources
      // below, next to an empty "cli" source. The error carries no source id because it concerns
      // the engine itself.
      own.authoritative = false;
      own.remote = false;
      result.errors.push_back({info.id, std::nullopt, "model catalog unavailable"});
    }
    entry.sources.push_back(make_model_source(info.id + ":cli", "CLI", "cli", own.models, own.authoritative, own.remote,
                                              now, std::nullopt));
    // A remote engine's own list is the whole truth about it.
    if (!own.remote) user_sources(entry, result.errors, app, providers, refresh_providers, now);
    result.engines.push_back(std::move(entry));
  }
  return result;
}

}  // namespace plugin_host

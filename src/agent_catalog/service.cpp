/*
 * Joins the agent catalog on disk with the list of enabled agent ids in the settings, and writes
 * that list back when an agent or a whole division is switched. The reading commands load the
 * catalog and, where they need them, the settings, then build a view or fetch one prompt. The
 * switching commands check the id against the catalog first, then go through commit_enabled, which
 * computes the new list from the settings handed to it during the update. The list passes through
 * normalize_enabled_ids on reading and on writing, and the lookups here rely on the sorted,
 * duplicate-free form it gives.
 */
#include "agent_catalog/service.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "settings/store.hpp"
#include "util/arg_record.hpp"
#include "util/json_member.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace agent_catalog {

using ojson = nlohmann::ordered_json;

void to_json(ojson& out, const BuiltInAgentProviderView& v) {
  out = ojson::object();
  out["id"] = v.id;
  out["displayName"] = v.display_name;
  out["sourceUrl"] = v.source_url;
  out["sourceRevision"] = v.source_revision;
  out["license"] = v.license;
}

void to_json(ojson& out, const BuiltInAgentCatalogView& v) {
  out = ojson::object();
  to_json(out["provider"], v.provider);
  auto& divisions = out["divisions"] = ojson::array();
  for (const auto& d : v.divisions) to_json(divisions.emplace_back(), d);
  // ordered_json keeps an object's members in a vector, so adding "agents" can move the ones
  // already there. The divisions reference must not be used from here on, which is why that array
  // is filled completely first.
  auto& agents = out["agents"] = ojson::array();
  for (const auto& a : v.agents) to_json(agents.emplace_back(), a);
}

void to_json(ojson& out, const BuiltInAgentPrompt& v) {
  out = ojson::object();
  out["id"] = v.id;
  out["prompt"] = v.prompt;
  out["promptHash"] = v.prompt_hash;
}

void to_json(ojson& out, const ResolvedBuiltInAgent& v) {
  out = ojson::object();
  out["id"] = v.id;
  out["name"] = v.name;
  out["icon"] = util::json_or_null<ojson>(v.icon);
  out["prompt"] = v.prompt;
  out["promptHash"] = v.prompt_hash;
}

// An entry that fails validation is dropped without an error, so one bad id in the settings does
// not block the rest. Trimming comes before the check, so an id with outer spaces is kept in its
// trimmed form and merges with a second copy of itself.
std::vector<std::string> normalize_enabled_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto trimmed = util::trim_unicode_space(id);
    if (validate_agent_id(trimmed)) out.push_back(std::move(trimmed));
  }
  // unique removes only neighbouring duplicates, so the sort has to come first.
  // resolve_enabled_built_in_agent also needs this order for its binary search.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> set_agent_enabled_ids(const std::vector<std::string>& current, const std::string& id,
                                               bool enabled) {
  return set_division_enabled_ids(current, {id}, enabled);
}

// Takes the ids out in both directions and puts them back only when enabling, so switching on
// something already on adds no second copy. With a and b enabled and the set b, c switched on, the
// erase leaves a and the insert gives a, b, c; switched off, it stays at a.
std::vector<std::string> set_division_enabled_ids(const std::vector<std::string>& current,
                                                  const std::set<std::string>& ids, bool enabled) {
  // Normalised before the erase because the erase compares exactly: a stored id with a trailing
  // space would otherwise survive being switched off.
  auto out = normalize_enabled_ids(current);
  std::erase_if(out, [&](const std::string& e) { return ids.contains(e); });
  if (!enabled) return out;
  out.insert(out.end(), ids.begin(), ids.end());
  // The appended ids sit behind the old ones, so a, d plus b is a, d, b until this call sorts it
  // to a, b, d. It also drops added ids that do not pass validate_agent_id.
  return normalize_enabled_ids(out);
}

std::set<std::string> division_agent_ids(const std::vector<CatalogAgent>& agents, std::string_view division_id) {
  std::set<std::string> out;
  for (const auto& a : agents)
    if (a.division_id == division_id) out.insert(a.id);
  return out;
}

// Enabled ids that match no agent in the catalog have no effect on the view: rows and counts are
// built from the catalog's agents, and the set is only asked about those.
BuiltInAgentCatalogView catalog_view(const LoadedCatalog& catalog, const std::vector<std::string>& enabled_ids,
                                     std::string_view locale) {
  const auto normal = normalize_enabled_ids(enabled_ids);
  const std::set<std::string> enabled(normal.begin(), normal.end());
  const auto& m = catalog.manifest;
  return {{m.provider_id, m.display_name, m.source_url, m.source_revision, m.license},
          division_views(m.divisions, locale, catalog.agents, enabled),
          agent_views(catalog.agents, locale, enabled)};
}

namespace {

using NextList = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

// The callback edits the settings object it is given instead of a copy loaded earlier, so next
// works from the list as it stands at the time of the update.
util::Status commit_enabled(app::AppState* state, const NextList& next) {
  // Saved without an emitter: the warning line and the event come after the lock is released.
  auto warning = settings::update_settings(
      [&](settings::AppSettings& s) { s.enabled_builtin_agent_ids = next(s.enabled_builtin_agent_ids); });
  if (!warning) return util::fail(std::move(warning).error());
  // A warning does not fail the switch: the settings are committed by then, so the event still
  // goes out and the caller gets success.
  if (*warning) diag::warn(diag::Component::agent_catalog, "settings committed with warning: {}", **warning);
  if (state && state->emitter) settings::emit_settings_changed(*state->emitter);
  return {};
}

}  // namespace

util::Status commit_agent_enabled(app::AppState* state, const std::string& id, bool enabled) {
  return commit_enabled(state, [&](const auto& current) { return set_agent_enabled_ids(current, id, enabled); });
}

util::Status commit_division_enabled(app::AppState* state, const std::set<std::string>& ids, bool enabled) {
  return commit_enabled(state, [&](const auto& current) { return set_division_enabled_ids(current, ids, enabled); });
}

util::Result<BuiltInAgentCatalogView> list_built_in_agents(const CatalogBases& bases, std::string_view locale) {
  auto catalog = TRY(load_catalog(bases));
  auto s = TRY(settings::load_app_settings());
  return catalog_view(catalog, s.enabled_builtin_agent_ids, locale);
}

// Does not look at the enabled list, so the prompt of a switched-off agent can be read too. The id
// and hash in the reply come from the catalog entry, not from the argument.
util::Result<BuiltInAgentPrompt> get_built_in_agent_prompt(const CatalogBases& bases, std::string_view agent_id) {
  auto catalog = TRY(load_catalog(bases));
  auto [agent, prompt] = TRY(read_agent_prompt(catalog, util::trim_unicode_space_view(agent_id)));
  return BuiltInAgentPrompt{agent.id, std::move(prompt), agent.prompt_hash};
}

// The enabled list is checked before the catalog is opened, so an unknown or malformed id gets the
// same "is disabled" answer as an agent that is switched off. An id that is still enabled but has
// left the catalog passes this check and is left to read_agent_prompt.
util::Result<ResolvedBuiltInAgent> resolve_enabled_built_in_agent(const CatalogBases& bases,
                                                                  std::string_view agent_id) {
  const std::string id(util::trim_unicode_space_view(agent_id));
  auto s = TRY(settings::load_app_settings());
  auto enabled = normalize_enabled_ids(s.enabled_builtin_agent_ids);
  if (!std::binary_search(enabled.begin(), enabled.end(), id))
    return util::fail(fmt::format("built-in agent `{}` is disabled", id));
  auto catalog = TRY(load_catalog(bases));
  auto [agent, prompt] = TRY(read_agent_prompt(catalog, id));
  // The name follows the language in the settings, unlike list_built_in_agents, which takes its
  // locale from the caller.
  return ResolvedBuiltInAgent{agent.id, localized_text_for(agent.name, s.language), agent.emoji, std::move(prompt),
                              agent.prompt_hash};
}

// The id has to be in the catalog for switching off as well as on, and the check comes before the
// commit, so an unknown id leaves the settings untouched.
util::Status set_built_in_agent_enabled(app::AppState* state, const CatalogBases& bases, std::string_view agent_id,
                                        bool enabled) {
  const std::string id(util::trim_unicode_space_view(agent_id));
  auto catalog = TRY(load_catalog(bases));
  if (std::none_of(catalog.agents.begin(), catalog.agents.end(), [&](const CatalogAgent& a) { return a.id == id; }))
    return util::fail(fmt::format("unknown built-in agent id `{}`", id));
  return commit_agent_enabled(state, id, enabled);
}

util::Status set_built_in_agent_division_enabled(app::AppState* state, const CatalogBases& bases,
                                                 std::string_view division_id, bool enabled) {
  const std::string id(util::trim_unicode_space_view(division_id));
  auto catalog = TRY(load_catalog(bases));
  const auto& divisions = catalog.manifest.divisions;
  if (std::none_of(divisions.begin(), divisions.end(), [&](const CatalogDivision& d) { return d.id == id; }))
    return util::fail(fmt::format("unknown built-in agent division `{}`", id));
  // A division that no agent names gives an empty set. The commit still runs then, with the list
  // merely normalised, and the event is still sent.
  return commit_division_enabled(state, division_agent_ids(catalog.agents, id), enabled);
}

namespace ar = util::arg_record;

util::strict_json::Read<LocaleArgs> read_locale_args(const util::strict_json::Value& v) {
  LocaleArgs a;
  return ar::finished(ar::read_record(v, "LocaleArgs", {ar::text("locale", a.locale)}), std::move(a));
}

util::strict_json::Read<BuiltInAgentIdArgs> read_built_in_agent_id_args(const util::strict_json::Value& v) {
  BuiltInAgentIdArgs a;
  return ar::finished(ar::read_record(v, "BuiltInAgentIdArgs", {ar::text("agentId", a.agent_id)}), std::move(a));
}

util::strict_json::Read<BuiltInAgentEnabledArgs> read_built_in_agent_enabled_args(const util::strict_json::Value& v) {
  BuiltInAgentEnabledArgs a;
  return ar::finished(
      ar::read_record(v, "BuiltInAgentEnabledArgs", {ar::text("agentId", a.agent_id), ar::flag("enabled", a.enabled)}),
      std::move(a));
}

util::strict_json::Read<BuiltInAgentDivisionEnabledArgs> read_built_in_agent_division_enabled_args(
    const util::strict_json::Value& v) {
  BuiltInAgentDivisionEnabledArgs a;
  return ar::finished(ar::read_record(v, "BuiltInAgentDivisionEnabledArgs",
                                      {ar::text("divisionId", a.division_id), ar::flag("enabled", a.enabled)}),
                      std::move(a));
}

}  // namespace agent_catalog

/*
 * Turns catalog records into the rows the front end shows, picking one language for each text and
 * marking what is enabled from a set of agent ids, and writes those rows as JSON. The functions
 * keep no state, and the rows come out in the order of the records passed in.
 */
#include "agent_catalog/views.hpp"

#include <nlohmann/json.hpp>

#include "util/ascii.hpp"
#include "util/json_member.hpp"
#include "util/utf8.hpp"

namespace agent_catalog {

using ojson = nlohmann::ordered_json;

namespace {
}  // namespace

void to_json(ojson& out, const BuiltInAgentView& v) {
  out = ojson::object();
  out["id"] = v.id;
  out["divisionId"] = v.division_id;
  out["name"] = v.name;
  out["description"] = v.description;
  out["icon"] = util::json_or_null<ojson>(v.icon);
  out["enabled"] = v.enabled;
}

void to_json(ojson& out, const BuiltInAgentDivisionView& v) {
  out = ojson::object();
  out["id"] = v.id;
  out["order"] = v.order;
  out["icon"] = util::json_or_null<ojson>(v.icon);
  out["color"] = util::json_or_null<ojson>(v.color);
  out["label"] = v.label;
  out["count"] = v.count;
  out["enabledCount"] = v.enabled_count;
}

// Returns a reference into text, so the record must outlive the result. " ZH-TW " becomes "zh-tw"
// and gives the Chinese text, while "zh_CN" with an underscore gives the English one.
const std::string& localized_text_for(const LocalizedText& text, std::string_view locale) {
  auto l = util::ascii_lower(util::trim_unicode_space(locale));
  return (l == "zh" || l.starts_with("zh-")) ? text.zh_cn : text.en;
}

std::vector<BuiltInAgentView> agent_views(const std::vector<CatalogAgent>& agents, std::string_view locale,
                                          const std::set<std::string>& enabled) {
  std::vector<BuiltInAgentView> out;
  out.reserve(agents.size());
  for (auto& a : agents)
    out.push_back({a.id, a.division_id, localized_text_for(a.name, locale), localized_text_for(a.description, locale),
                   a.emoji, enabled.contains(a.id)});
  return out;
}

std::vector<BuiltInAgentDivisionView> division_views(const std::vector<CatalogDivision>& divisions,
                                                     std::string_view locale, const std::vector<CatalogAgent>& agents,
                                                     const std::set<std::string>& enabled) {
  std::vector<BuiltInAgentDivisionView> out;
  out.reserve(divisions.size());
  for (auto& d : divisions) {
    // Counted from the agents on every call, while the total beside it is the manifest's own
    // count. With three agents in the division and two of them in the set this gives 2; an enabled
    // id of another division adds nothing.
    std::uint64_t on = 0;
    for (auto& a : agents)
      if (a.division_id == d.id && enabled.contains(a.id)) ++on;
    out.push_back({d.id, d.order, d.icon, d.color, localized_text_for(d.label, locale), d.count, on});
  }
  return out;
}

std::set<std::string> division_ids(const std::vector<CatalogDivision>& divisions) {
  std::set<std::string> out;
  for (auto& d : divisions) out.insert(d.id);
  return out;
}

}  // namespace agent_catalog

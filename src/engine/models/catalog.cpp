/*
 * Builds model lists from different sources and writes them as JSON. Session entries are read into
 * AcpSessionModel values, and these or fixed id and name pairs become EngineModel records. Where a
 * record gets its provider here, it is the part of the id before the first slash. The to_json
 * functions then write single models and whole catalogs with a fixed key order.
 */
#include "engine/models/catalog.hpp"

#include <nlohmann/json.hpp>

#include "engine/acp/session_model.hpp"
#include "engine/run/adapter.hpp"
#include "util/json_member.hpp"
#include "util/utf8.hpp"

namespace engine::models {

// An absent name or context window is written as null, so those keys are always there, while an
// absent description leaves its key out.
void to_json(nlohmann::ordered_json& out, const EngineModel& model) {
  out = nlohmann::ordered_json::object();
  out["id"] = model.id;
  out["name"] = util::json_or_null<nlohmann::ordered_json>(model.name);
  util::set_if_present(out, "description", model.description);
  out["provider"] = model.provider;
  out["contextWindow"] =
      util::json_or_null<nlohmann::ordered_json>(model.context_window);
}

void to_json(nlohmann::ordered_json& out, const EngineCatalog& catalog) {
  nlohmann::ordered_json models = nlohmann::ordered_json::array();
  for (auto& m : catalog.models) {
    nlohmann::ordered_json entry;
    to_json(entry, m);
    models.push_back(std::move(entry));
  }
  out = nlohmann::ordered_json::object();
  out["models"] = std::move(models);
  out["authoritative"] = catalog.authoritative;
  out["remote"] = catalog.remote;
}

// "a/b/c" gives "a" and "b" gives the fallback. An id that starts with a slash gives an empty
// provider, not the fallback.
std::string provider_of(const std::string& id, const std::string& fallback) {
  auto slash = id.find('/');
  if (slash == std::string::npos) return fallback;
  return id.substr(0, slash);
}

}  // namespace engine::models

namespace engine::models::opencode {

std::vector<EngineModel> fallback_model_entries(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<EngineModel> out;
  out.reserve(pairs.size());
  for (auto& [id, name] : pairs) out.push_back(EngineModel{id, name, std::nullopt, provider_of(id, "opencode"), std::nullopt});
  return out;
}

}  // namespace engine::models::opencode

namespace engine::models::minimax {

std::vector<EngineModel> session_model_entries(std::vector<acp::AcpSessionModel> models) {
  std::vector<EngineModel> out;
  out.reserve(models.size());
  for (auto& m : models) {
    // Taken before the id is moved into the entry on the next line; afterwards m.id could no
    // longer be relied on.
    auto provider = provider_of(m.id, "minimax");
    out.push_back(EngineModel{std::move(m.id), std::move(m.name), std::nullopt, std::move(provider), std::nullopt});
  }
  return out;
}

}  // namespace engine::models::minimax

namespace engine::acp {

// Returns nullopt for an entry without a usable id, so the caller can skip it. "modelId" takes
// precedence over "id": if it is present but not a string, the entry is rejected and "id" is not
// tried.
std::optional<AcpSessionModel> session_model_from_json(const nlohmann::json& entry,
                                                       const std::optional<std::string>& current_id) {
  if (!entry.is_object()) return std::nullopt;
  auto id_it = entry.find("modelId");
  if (id_it == entry.end()) id_it = entry.find("id");
  if (id_it == entry.end() || !id_it->is_string()) return std::nullopt;
  auto id = util::trim_ascii_space_string(id_it->get_ref<const std::string&>());
  if (id.empty()) return std::nullopt;
  auto name_it = entry.find("name");
  if (name_it == entry.end()) name_it = entry.find("displayName");
  std::optional<std::string> name;
  if (name_it != entry.end() && name_it->is_string()) {
    auto n = util::trim_ascii_space_string(name_it->get_ref<const std::string&>());
    // A name that merely repeats the id is treated as no name, as is a blank one.
    if (!n.empty() && n != id) name = std::move(n);
  }
  // Compared with the trimmed id, and before that id is moved into the result. Without a current
  // id no model is marked as current.
  bool current = current_id && *current_id == id;
  return AcpSessionModel{std::move(id), std::move(name), current};
}

}  // namespace engine::acp

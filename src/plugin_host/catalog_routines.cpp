/*
 * Builds model entries from bare ids; one provider, if given, applies to the whole list, otherwise
 * each id is examined for its own.
 */
#include "plugin_host/catalog_routines.hpp"

namespace plugin_host {

engine::models::EngineModel model_entry_from_id(const std::string& id, const std::optional<std::string>& provider) {
  engine::models::EngineModel m;
  m.id = id;
  // Without a provider, "x/y/z" gives "x", and the entry's id keeps its full text.
  if (provider && !provider->empty())
    m.provider = *provider;
  else if (auto slash = id.find('/'); slash != std::string::npos)
    m.provider = id.substr(0, slash);
  return m;
}

std::vector<engine::models::EngineModel> catalog_model_entries(const std::vector<std::string>& ids,
                                                       const std::optional<std::string>& provider) {
  std::vector<engine::models::EngineModel> out;
  out.reserve(ids.size());
  for (auto& id : ids) out.push_back(model_entry_from_id(id, provider));
  return out;
}

}  // namespace plugin_host

#include "plugin_host/catalog_routines.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "util/url.hpp"
#include "util/utf8.hpp"

namespace plugin_host {

util::Result<std::vector<std::string>> decode_asset_path_segments(std::string_view relative_path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto end = relative_path.find('/', start);
    auto raw = relative_path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto decoded = util::url::percent_decode_strict(raw);
    if (!decoded || !util::valid_utf8(*decoded) || decoded->find_first_of("/\\") != std::string::npos ||
        *decoded == "." || *decoded == "..")
      return util::fail("invalid plugin asset path");
    out.push_back(std::move(*decoded));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

void collect_known_permissions(const nlohmann::json& known_permissions, std::set<std::string>& into) {
  for (const auto& entry : known_permissions) {
    if (!entry.is_string()) {
      std::fputs("knownPermissions entries are strings\n", stderr);
      std::abort();
    }
    into.insert(entry.get<std::string>());
  }
}

engine::models::EngineModel model_entry_from_id(const std::string& id, const std::optional<std::string>& provider) {
  engine::models::EngineModel m;
  m.id = id;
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

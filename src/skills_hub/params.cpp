#include "skills_hub/params.hpp"

#include <nlohmann/json.hpp>

#include "skills_hub/registry.hpp"
#include "skills_hub/services.hpp"
#include "skills_hub/target_sync.hpp"
#include "skills_hub/values.hpp"

namespace skills_hub::params {

bool force_flag(const nlohmann::ordered_json& params) {
  const auto* force = core::member(params, "force");
  return force && force->is_string() && force->get_ref<const std::string&>() == "1";
}

std::optional<std::vector<std::string>> string_list(const nlohmann::ordered_json& params, std::string_view key) {
  const auto* list = core::member(params, key);
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *list)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

std::int64_t activity_limit(const nlohmann::ordered_json& params) {
  return core::truncate_i64(core::number_or(core::member(params, "limit"), 50));
}

}  // namespace skills_hub::params

namespace skills_hub::query {

nlohmann::ordered_json activity_job(std::int64_t limit) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["activity"] = nlohmann::ordered_json(registry::read_activity(limit));
  return out;
}

nlohmann::ordered_json installed_job() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["targets"] = nlohmann::ordered_json(target_sync::list_target_descriptors());
  out["skills"] = nlohmann::ordered_json(target_sync::list_installed_skills());
  out["generatedAt"] = now_ms();
  return out;
}

Result<nlohmann::ordered_json> skill_content_job(std::string_view directory) {
  return target_sync::read_skill_content(directory);
}

}  // namespace skills_hub::query

/*
 * Puts a default model at the head of a list, and supplies small lookups that answer with a plain
 * fallback instead of an error. The ordering functions match on exact ids and change the caller's
 * list in place.
 */
#include "engine/models/helpers.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace engine::models {

void move_to_front(std::vector<EngineModel>& list, const std::optional<std::string>& id) {
  if (!id) return;
  auto it = std::find_if(list.begin(), list.end(), [&](const EngineModel& m) { return m.id == *id; });
  if (it == list.end() || it == list.begin()) return;
  // Rotating only up to the match leaves the other entries in their old order.
  std::rotate(list.begin(), it, it + 1);
}

void with_default_first(std::vector<EngineModel>& list, std::optional<EngineModel> default_model) {
  if (!default_model) return;
  auto it = std::find_if(list.begin(), list.end(), [&](const EngineModel& m) { return m.id == default_model->id; });
  // The listed entry is kept and the passed record dropped, so the list's own name and context
  // window stay.
  if (it != list.end()) {
    std::rotate(list.begin(), it, it + 1);
    return;
  }
  list.insert(list.begin(), std::move(*default_model));
}

std::vector<EngineModel> default_alone(std::optional<EngineModel> default_model) {
  std::vector<EngineModel> out;
  if (default_model) out.push_back(std::move(*default_model));
  return out;
}

std::optional<std::string> env_lookup_trimmed(const std::map<std::string, std::string>& map, std::string_view key) {
  auto it = map.find(std::string(key));
  if (it == map.end()) return std::nullopt;
  auto value = util::trim_unicode_space(it->second);
  if (value.empty()) return std::nullopt;
  return value;
}

std::filesystem::path canonical_or_given_path(const std::filesystem::path& path) {
  // Canonicalising needs an existing path; the `error_code` overload reports a missing one without
  // throwing.
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical;
}

}  // namespace engine::models

/*
 * Answers two yes-or-no questions about configuration values, reading them only and treating
 * unsuitable input as a plain no.
 */
#include "engine/run/session_lookups.hpp"

#include "util/utf8.hpp"

namespace engine::lookups {

bool is_valid_env_var_name(std::string_view name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (name.empty() || !letter(name.front())) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

bool accepts_image_input(const nlohmann::json& input) {
  if (!input.is_array()) return false;
  // Entries of other types are skipped; the type test must come first, because get_ref throws on a
  // mismatch.
  for (const auto& v : input)
    if (v.is_string() && v.get_ref<const std::string&>() == "image") return true;
  return false;
}

}  // namespace engine::lookups

// Secrets in what engines print, and two small readers the normaliser and the
// session drivers share.
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/run/reader.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

namespace engine::reader {

namespace {

// Compiled once, shared by every caller; a pattern that fails to compile is left out.
const std::vector<util::Regex>& secret_patterns() {
  // A local static is initialised once even when several threads call at the same time.
  static const std::vector<util::Regex> patterns = [] {
    std::vector<util::Regex> out;
    for (const char* source : {R"(sk-[a-z0-9_-]+)", R"(bearer\s+\S+)", R"(api[_-]?key\s*[=:]\s*\S+)",
                               R"(token\s*[=:]\s*\S+)"}) {
      util::Regex pattern(source, {.caseless = true, .utf = true});
      if (pattern.compiled()) out.push_back(std::move(pattern));
    }
    return out;
  }();
  return patterns;
}

// Copies the text between matches and puts "***" in place of each match: "key sk-ab1 end" becomes
// "key *** end".
std::string replace_all(const util::Regex& p, const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto m = p.find(text, start);
    if (!m) break;
    out.append(text, start, m->begin - start);
    out += "***";
    if (m->end == m->begin) {  // an empty match cannot occur with these patterns; never loop on one
      if (m->begin < text.size()) out += text[m->begin];
      start = m->begin + 1;
    } else {
      start = m->end;
    }
  }
  // Whatever follows the last match, or the whole text when nothing matched.
  if (start < text.size()) out.append(text, start, std::string::npos);
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out(text);
  // Each pattern runs over the previous one's output. "token = sk-abc" first becomes "token =
  // ***", and the token pattern then reduces it to "***".
  for (auto& p : secret_patterns()) out = replace_all(p, out);
  return out;
}

nlohmann::ordered_json model_effort_object(const std::optional<std::string>& model,
                                           const std::optional<std::string>& effort) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Trimming serves only the blank test; the value is stored as given.
  if (model && !util::trim_ascii_space_string(*model).empty()) out["model"] = *model;
  if (effort && !util::trim_ascii_space_string(*effort).empty()) out["effort"] = *effort;
  return out;
}

std::optional<std::uint64_t> first_unsigned_field(const nlohmann::json& value, std::string_view first,
                                                  std::string_view second) {
  if (!value.is_object()) return std::nullopt;
  // A key with a negative or non-integer value is passed over like a missing one, so with -1 under
  // the first and 7 under the second the result is 7.
  for (auto key : {first, second}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // Non-negative numbers can also be held as signed, for instance when the JSON was built from
    // an int, so the sign is checked before the cast.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace engine::reader

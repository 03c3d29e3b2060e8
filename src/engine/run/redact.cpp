// Secrets in what engines print, and two small readers the normaliser and the
// session drivers share.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/run/reader.hpp"

namespace engine::reader {

namespace {

// Owns its compiled pattern: the static list below is destroyed at exit, and
// the patterns go with it.
struct Pattern {
  pcre2_code* code = nullptr;
  explicit Pattern(pcre2_code* c) : code(c) {}
  Pattern(Pattern&& other) noexcept : code(std::exchange(other.code, nullptr)) {}
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  Pattern& operator=(Pattern&&) = delete;
  ~Pattern() { pcre2_code_free(code); }
};

// Compiled once, shared by every caller; a pattern that fails to compile is left out.
const std::vector<Pattern>& secret_patterns() {
  static const std::vector<Pattern> patterns = [] {
    std::vector<Pattern> out;
    for (const char* source : {R"(sk-[a-z0-9_-]+)", R"(bearer\s+\S+)", R"(api[_-]?key\s*[=:]\s*\S+)",
                               R"(token\s*[=:]\s*\S+)"}) {
      int err = 0;
      PCRE2_SIZE offset = 0;
      auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED,
                                 PCRE2_CASELESS | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
      if (!code) continue;
      pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
      out.emplace_back(code);
    }
    return out;
  }();
  return patterns;
}

std::string replace_all(const Pattern& p, const std::string& text) {
  auto* match = pcre2_match_data_create_from_pattern(p.code, nullptr);
  std::string out;
  PCRE2_SIZE start = 0;
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  while (start <= text.size()) {
    int rc = pcre2_match(p.code, subject, text.size(), start, 0, match, nullptr);
    if (rc < 0) break;
    auto* ov = pcre2_get_ovector_pointer(match);
    out.append(text, start, ov[0] - start);
    out += "***";
    if (ov[1] == ov[0]) {  // an empty match cannot occur with these patterns; never loop on one
      if (ov[0] < text.size()) out += text[ov[0]];
      start = ov[0] + 1;
    } else {
      start = ov[1];
    }
  }
  if (start < text.size()) out.append(text, start, std::string::npos);
  pcre2_match_data_free(match);
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out(text);
  for (auto& p : secret_patterns()) out = replace_all(p, out);
  return out;
}

nlohmann::ordered_json model_effort_object(const std::optional<std::string>& model,
                                           const std::optional<std::string>& effort) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (model && !trim(*model).empty()) out["model"] = *model;
  if (effort && !trim(*effort).empty()) out["effort"] = *effort;
  return out;
}

std::optional<std::uint64_t> first_unsigned_field(const nlohmann::json& value, std::string_view first,
                                                  std::string_view second) {
  if (!value.is_object()) return std::nullopt;
  for (auto key : {first, second}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace engine::reader

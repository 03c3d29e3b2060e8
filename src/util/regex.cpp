/*
 * Compiles a pattern once and owns the compiled code until it is destroyed or moved away. Each
 * search makes its own match data, so it leaves the expression unchanged. Group views point into
 * the searched text, which must outlive the match.
 */
#include "util/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <utility>

namespace util {

Regex::Regex(std::string_view pattern, RegexOptions options) {
  std::uint32_t flags = 0;
  if (options.caseless) flags |= PCRE2_CASELESS;
  // Without the second flag, a malformed sequence in the subject would make the match call fail
  // with an error.
  if (options.utf) flags |= PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (options.ucp) flags |= PCRE2_UCP;
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
      options.lf_newline ? pcre2_compile_context_create(nullptr) : nullptr, pcre2_compile_context_free);
  if (context) pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &offset,
                        context.get());
  // The result can be ignored: without JIT code, pcre2_match falls back to its interpreter.
  if (code_) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() { pcre2_code_free(code_); }

// The source is left null, so the code is freed once.
Regex::Regex(Regex&& other) noexcept : code_(std::exchange(other.code_, nullptr)) {}

Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    pcre2_code_free(code_);
    code_ = std::exchange(other.code_, nullptr);
  }
  return *this;
}

std::optional<RegexMatch> Regex::find(std::string_view text, std::size_t start) const {
  if (!code_ || start > text.size()) return std::nullopt;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_, nullptr), pcre2_match_data_free);
  if (!data) return std::nullopt;
  const int rc =
      pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, data.get(), nullptr);
  // No match and a matching error are both negative, and both answer none here.
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  // Every group of the pattern gets a place; rc counts those up to the last one
  // set (0 would mean the vector was too small, which one made from the pattern never is).
  const std::uint32_t count = pcre2_get_ovector_count(data.get());
  // With three groups of which only the first took part, rc is 2 and count 4, so places 2 and 3
  // become empty views.
  const std::uint32_t set = rc == 0 ? count : static_cast<std::uint32_t>(rc);
  RegexMatch m;
  m.begin = ov[0];
  m.end = ov[1];
  m.groups.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i)
    m.groups.push_back(i >= set || ov[2 * i] == PCRE2_UNSET ? std::string_view()
                                                            : text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
  return m;
}

}  // namespace util

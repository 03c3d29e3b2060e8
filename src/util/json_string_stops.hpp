// The bytes that end a run of a JSON string's text as written without
// escapes: a quote, a backslash or a control character. Bytes of 0x80 and
// above never stop a run, so UTF-8 text passes. The writer looks for them to
// escape them, the reader of calls to find where a plain string ends.
#pragma once
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace util::json_string {

// The stopping bytes of `w`, each marked by its high bit. The lowest mark is
// always a true one (a borrow can only mark bytes above it).
constexpr std::uint64_t stops(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto below = [](std::uint64_t v, std::uint64_t n) { return (v - kOnes * n) & ~v & kHigh; };
  return below(w, 0x20) | below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1);
}

#if defined(__SSE2__)
// The stopping bytes of sixteen, one bit each.
inline unsigned stops(__m128i v) {
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}
#endif

}  // namespace util::json_string

#include "history/record_skim.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace history::skim {

namespace {

// A stop byte is one below 0x20 as a signed byte (control characters and
// the bytes from 0x80 both), a quote or a backslash.
std::size_t plain_run_end_bytes(const char* p, std::size_t at, std::size_t size) {
  for (; at < size; ++at) {
    auto c = static_cast<unsigned char>(p[at]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return at;
  }
  return size;
}

#if defined(__SSE2__)
std::size_t plain_run_end_sse2(const char* p, std::size_t at, std::size_t size) {
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  auto stops = [&](std::size_t i) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    return _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
  };
  // Four blocks a step while none of them stops.
  for (; at + 64 <= size; at += 64)
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(stops(at), stops(at + 16)), _mm_or_si128(stops(at + 32), stops(at + 48)))))
      break;
  for (; at + 16 <= size; at += 16)
    if (auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops(at)))) return at + static_cast<unsigned>(__builtin_ctz(mask));
  return plain_run_end_bytes(p, at, size);
}
#endif

std::size_t find_bytes(const char* p, std::size_t at, std::size_t size, std::string_view needle) {
  auto found = std::string_view(p, size).find(needle, at);
  return found == std::string_view::npos ? size : found;
}

// A candidate is where the needle's first, second and last-but-one bytes all
// match: three bytes that rarely line up by chance in JSON text, where the
// first alone (a quote) comes every few bytes.
#if defined(__SSE2__)
std::size_t find_sse2(const char* p, std::size_t at, std::size_t size, std::string_view needle) {
  const std::size_t n = needle.size(), late = n - 2;
  const __m128i first = _mm_set1_epi8(needle[0]), second = _mm_set1_epi8(needle[1]), near_end = _mm_set1_epi8(needle[late]);
  for (; at + late + 16 <= size; at += 16) {
    auto load = [&](std::size_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)); };
    __m128i hits = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(load(at), first), _mm_cmpeq_epi8(load(at + 1), second)),
                                 _mm_cmpeq_epi8(load(at + late), near_end));
    for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
      std::size_t i = at + static_cast<unsigned>(__builtin_ctz(mask));
      if (i + n <= size && std::memcmp(p + i, needle.data(), n) == 0) return i;
    }
  }
  return find_bytes(p, at, size, needle);
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The long image strings are most of what a large transcript holds: where the
// processor has them, twice the width. (No lambdas: they would not take the
// target attribute.)
#define ORVANE_PLAIN_STOPS(v)                                                           \
  _mm256_or_si256(_mm256_cmpgt_epi8(space, v),                                         \
                  _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)))
__attribute__((target("avx2"))) std::size_t plain_run_end_avx2(const char* p, std::size_t at, std::size_t size) {
  const __m256i space = _mm256_set1_epi8(0x20), quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\');
  for (; at + 128 <= size; at += 128) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + 32));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + 64));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + 96));
    __m256i any = _mm256_or_si256(_mm256_or_si256(ORVANE_PLAIN_STOPS(a), ORVANE_PLAIN_STOPS(b)),
                                  _mm256_or_si256(ORVANE_PLAIN_STOPS(c), ORVANE_PLAIN_STOPS(d)));
    if (!_mm256_testz_si256(any, any)) break;
  }
  for (; at + 32 <= size; at += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
    if (auto mask = static_cast<unsigned>(_mm256_movemask_epi8(ORVANE_PLAIN_STOPS(v))))
      return at + static_cast<unsigned>(__builtin_ctz(mask));
  }
  return plain_run_end_bytes(p, at, size);
}
#undef ORVANE_PLAIN_STOPS

__attribute__((target("avx2"))) std::size_t find_avx2(const char* p, std::size_t at, std::size_t size,
                                                       std::string_view needle) {
  const std::size_t n = needle.size(), late = n - 2;
  const __m256i first = _mm256_set1_epi8(needle[0]), second = _mm256_set1_epi8(needle[1]),
                near_end = _mm256_set1_epi8(needle[late]);
  for (; at + late + 32 <= size; at += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + 1));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + late));
    __m256i hits = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, second)),
                                    _mm256_cmpeq_epi8(c, near_end));
    for (auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
      std::size_t i = at + static_cast<unsigned>(__builtin_ctz(mask));
      if (i + n <= size && std::memcmp(p + i, needle.data(), n) == 0) return i;
    }
  }
  return find_bytes(p, at, size, needle);
}

// Asked once, on first use: the processor's features are not known to
// static initialisers.
bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
#endif

}  // namespace

std::size_t plain_run_end(const char* p, std::size_t at, std::size_t size) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_avx2()) return plain_run_end_avx2(p, at, size);
#endif
#if defined(__SSE2__)
  return plain_run_end_sse2(p, at, size);
#else
  return plain_run_end_bytes(p, at, size);
#endif
}

std::size_t find(const char* p, std::size_t at, std::size_t size, std::string_view needle) {
  // The screens below compare three of its bytes.
  if (needle.size() < 3) return find_bytes(p, at, size, needle);
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_avx2()) return find_avx2(p, at, size, needle);
#endif
#if defined(__SSE2__)
  return find_sse2(p, at, size, needle);
#else
  return find_bytes(p, at, size, needle);
#endif
}

}  // namespace history::skim

// The figures a test checks that the sanitizer build (ORVANE_SANITIZE, the
// test build of CI) moves, allowed for here and nowhere else, so that every
// test runs there and checks the same thing.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace testing_support::sanitizer {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kActive = true;
#else
inline constexpr bool kActive = false;
#endif

// Under AddressSanitizer every access is checked and every allocation records
// its stack, so a step takes a few times as long; a limit on how long the
// product takes grows by this factor. A limit that tells two behaviours apart
// (an answer at once against a wait for one of the product's own timeouts)
// must stay below that timeout once grown.
inline constexpr int kTimeFactor = kActive ? 3 : 1;

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> time_limit(std::chrono::duration<Rep, Period> limit) {
  return limit * kTimeFactor;
}

// Resident memory a process may hold beyond its own live blocks: freed blocks
// stay mapped in AddressSanitizer's quarantine until it holds
// quarantine_size_mb (256 MB unless ASAN_OPTIONS, which the test's children
// inherit, says otherwise). That size counts the blocks' own bytes; each is
// held with its redzones, rounded up to its size class, and with its shadow
// (an eighth more), so a full quarantine keeps more than its size resident,
// the more the larger and more varied the blocks freed. Measured: a desktop
// serving two web sessions that never read peaked 412-422 MiB above idle with
// the default quarantine and 68 MiB without one (377 MiB when its answers
// were written through fewer, smaller blocks).
inline std::size_t resident_allowance(std::size_t quarantine_mb) {
  return kActive ? (quarantine_mb << 20) / 2 * 3 : 0;
}
inline std::size_t resident_allowance() {
  if (!kActive) return 0;
  std::size_t mb = 256;
  if (const char* options = std::getenv("ASAN_OPTIONS")) {
    std::string_view text(options);
    constexpr std::string_view key = "quarantine_size_mb=";
    for (auto at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
      if (at != 0 && text[at - 1] != ':' && text[at - 1] != ' ' && text[at - 1] != ',') continue;
      mb = std::strtoull(text.substr(at + key.size()).data(), nullptr, 10);
    }
  }
  return resident_allowance(mb);
}

// The environment for a child whose memory a test holds to a bound tighter
// than the default quarantine allows: the sanitizer's options with a
// quarantine of `mb` (freed blocks are still checked for a while), for
// resident_allowance(mb). Empty without the sanitizer.
inline std::map<std::string, std::string> quarantine_env(std::size_t mb) {
  if (!kActive) return {};
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string value = options ? options : "";
  if (!value.empty()) value += ':';
  return {{"ASAN_OPTIONS", value + "quarantine_size_mb=" + std::to_string(mb)}};
}

// Resident memory a process may keep beyond idle once it has handed its freed
// memory back (the allocator's purge empties the quarantine and returns free
// pages): the sanitizer's shadow of the pages that were in use, and its
// threads' own quarantine caches, which the purge leaves in place.
inline std::size_t purged_allowance() { return kActive ? (64u << 20) : 0; }

}  // namespace testing_support::sanitizer

// libsimdjson loaded with its first call rather than at exec.
//
// The library is the one shared C++ library the program would otherwise map
// at start, and it brings the shared C++ runtime with it: mapping, relocating
// and starting that runtime was over half a millisecond of every launch, while
// a start with nothing in its history never parses a transcript. A release
// build links the C++ runtime into the program instead (CMakeLists.txt).
//
// Of the library, the program calls two functions; every other part of it the
// header compiles inline. Both are defined here under the library's own names,
// so no caller changes: the first call loads the library and looks up the real
// function, which is kept. The definitions are hidden, so the library's own
// calls to the same names bind inside the library, never back to these. What
// else the library defines is left undefined, so a call that reaches it (the
// throwing accessors read its table of error texts) stops the link by name.
//
// Once loaded, the library runs on the shared C++ runtime that it names, beside
// the program's own copy. That holds because nothing crosses between the two
// but memory both take from and give back to the one C allocator, and the
// library's objects are only read here. It raises nothing of its own: of what
// throws, it imports only the failure of an array size past all memory, which
// both copies unwind through the one shared unwinder.
#include <simdjson.h>

#include "platform/shared_library.hpp"

namespace platform::simdjson_on_use {

// The library's file name, as the build found it (a generated file).
extern const char kSimdjsonSoname[];

namespace {

// No caller has an answer without the library: a transcript that cannot be
// parsed would read as empty, and a text that cannot be checked as broken.
template <class F>
F* function(const char* name) {
  return reinterpret_cast<F*>(SharedLibrary::required_function(kSimdjsonSoname, name, "[json]"));
}

}  // namespace
}  // namespace platform::simdjson_on_use

namespace simdjson {

__attribute__((visibility("hidden"))) internal::atomic_ptr<const implementation>& get_active_implementation() {
  using F = internal::atomic_ptr<const implementation>&();
  static F* const real = platform::simdjson_on_use::function<F>("_ZN8simdjson25get_active_implementationEv");
  return real();
}

__attribute__((visibility("hidden"))) bool validate_utf8(const char* buf, size_t len) noexcept {
  using F = bool(const char*, size_t) noexcept;
  static F* const real = platform::simdjson_on_use::function<F>("_ZN8simdjson13validate_utf8EPKcm");
  return real(buf, len);
}

}  // namespace simdjson

// Named here too, so the unity build keeps this file with the other libgit2 users.
#include <git2.h>
#include "platform/git2_on_use.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/shared_library.hpp"

namespace platform::git2 {

// The library's file name, as the build found it (a generated file).
extern const char kGit2Soname[];

void* resolve(const char* name) {
  static const util::Result<SharedLibrary> library = SharedLibrary::load(kGit2Soname);
  util::Result<void (*)()> fn = std::unexpected(library ? std::string() : library.error());
  if (library) fn = library->function<void()>(name);
  if (!fn) {
    std::fprintf(stderr, "[git] %s\n", fn.error().c_str());
    std::abort();
  }
  return reinterpret_cast<void*>(*fn);
}

}  // namespace platform::git2

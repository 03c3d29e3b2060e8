// Named here too, so the unity build keeps this file with the other libgit2 users.
#include <git2.h>
#include "platform/git2_on_use.hpp"

#include "platform/shared_library.hpp"

namespace platform::git2 {

// The library's file name, as the build found it (a generated file).
extern const char kGit2Soname[];

void* resolve(const char* name) { return SharedLibrary::required_function(kGit2Soname, name, "[git]"); }

}  // namespace platform::git2

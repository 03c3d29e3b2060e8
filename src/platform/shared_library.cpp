#include "platform/shared_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace platform {

util::Result<SharedLibrary> SharedLibrary::load(const std::string& soname) {
  static std::mutex mutex;
  static std::map<std::string, void*> loaded;
  std::lock_guard lock(mutex);
  auto it = loaded.find(soname);
  if (it == loaded.end()) {
    // Symbols stay local to the library: nothing loaded later binds to them
    // by accident. Bound at load, so a dependency it lacks fails here, not mid-call.
    void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return util::fail("cannot load " + soname + ": " + std::string(::dlerror()));
    it = loaded.emplace(soname, handle).first;
  }
  return SharedLibrary(it->second, soname);
}

util::Result<void*> SharedLibrary::symbol(const char* name) const {
  // dlerror() is per thread; clear it so a null symbol can be told from a failure.
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (const char* err = ::dlerror()) return util::fail(std::string(err));
  if (!address) return util::fail(soname_ + " has no " + name);
  return address;
}

void* SharedLibrary::required_function(const std::string& soname, const char* name, const char* tag) {
  const util::Result<SharedLibrary> library = load(soname);
  util::Result<void (*)()> fn = std::unexpected(library ? std::string() : library.error());
  if (library) fn = library->function<void()>(name);
  if (!fn) {
    std::fprintf(stderr, "%s %s\n", tag, fn.error().c_str());
    std::abort();
  }
  return reinterpret_cast<void*>(*fn);
}

}  // namespace platform

// A shared library loaded on first use instead of at exec. For libraries with
// a narrow use and a long chain of their own dependencies: mapping them at
// start-up costs every launch, while few launches ever call them.
#pragma once
#include <string>
#include <type_traits>

#include "util/result.hpp"

namespace platform {

class SharedLibrary {
 public:
  // Loads the library by its file name (a soname, looked up the loader's way)
  // once for the process; later calls answer the same handle. A failure is
  // not kept, as it can pass (no descriptor free to open the file with): the
  // next call tries again. The library stays loaded until the process ends.
  static util::Result<SharedLibrary> load(const std::string& soname);

  // The address of a function of the library, typed as the caller declares it
  // (decltype of the header's own declaration keeps the two in step).
  template <class F>
  util::Result<F*> function(const char* name) const {
    static_assert(std::is_function_v<F>);
    auto address = TRY(symbol(name));
    return reinterpret_cast<F*>(address);
  }

  const std::string& soname() const { return soname_; }

  // The address of the function `name` of the library `soname`, loaded first
  // if it is not yet. For callers with no answer without it: a library or a
  // function that cannot be had ends the process, the reason printed after `tag`.
  static void* required_function(const std::string& soname, const char* name, const char* tag);

 private:
  SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  util::Result<void*> symbol(const char* name) const;
  void* handle_;
  std::string soname_;
};

}  // namespace platform

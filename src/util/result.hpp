// Failures are values: every fallible routine answers std::expected.
#pragma once
#include <expected>
#include <string>
#include <utility>

namespace util {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace util

// Unwraps an expected or returns its error from the enclosing function.
// A GCC statement expression, so fallible code reads straight down.
#define TRY(...)                                                   \
  ({                                                               \
    auto&& try_result_ = (__VA_ARGS__);                            \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                \
  })

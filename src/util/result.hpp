// Failures are values: every fallible routine answers a util::Expected.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace util {

// std::expected under a name of its own, so that an answer dropped unread is
// an error at the call: an alias cannot carry [[nodiscard]]. Every failure
// type of the program is one of these, whatever its error value.
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  Expected() = default;
  Expected(const Base& other) : Base(other) {}
  Expected(Base&& other) : Base(std::move(other)) {}

  // Compared as the expected it is: std::expected's own comparison with a
  // value would take the other Expected for a value of T.
  friend bool operator==(const Expected& a, const Expected& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

// The common case: a failure told as a text.
template <class T>
using Result = Expected<T, std::string>;
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// Ends the program with the failure of a call its caller knows cannot fail:
// going on would build on a state that was never reached.
[[noreturn]] inline void must_failed(const std::string& error, const char* call, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: %s failed: %s\n", file, line, call, error.c_str());
  std::abort();
}

}  // namespace util

// Unwraps an expected or returns its error from the enclosing function.
// A GCC statement expression, so fallible code reads straight down. A named
// result is refused: unwrapping moves the value out, which must be written
// as std::move at the call.
#define TRY(...)                                                                        \
  ({                                                                                    \
    auto&& try_result_ = (__VA_ARGS__);                                                 \
    static_assert(!std::is_lvalue_reference_v<decltype(try_result_)>,                  \
                  "TRY moves its value out: name the result as std::move(result)");     \
    if (!try_result_) return std::unexpected(std::move(try_result_).error());           \
    std::move(try_result_).value();                                                     \
  })

// Unwraps the answer of a call that cannot fail; should it fail after all,
// ends the program with the call and the failure's text.
#define MUST(...)                                                                       \
  ({                                                                                    \
    auto&& must_result_ = (__VA_ARGS__);                                                \
    static_assert(!std::is_lvalue_reference_v<decltype(must_result_)>,                  \
                  "MUST moves its value out: name the result as std::move(result)");     \
    if (!must_result_) util::must_failed(must_result_.error(), #__VA_ARGS__, __FILE__, __LINE__); \
    std::move(must_result_).value();                                                    \
  })

// The one form in which every failing libgit2 call of the git commands is
// reported: the library's message, then its class and code by name and number.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace git {

// Our own tables, keyed by number, so names stay fixed whatever the library
// version calls them. Numbers outside the tables have no name.
std::optional<std::string_view> error_class_name(int klass);
std::optional<std::string_view> error_code_name(int code);

// "<message>; class=<Name> (<n>); code=<Name> (<n>)"; the class part is left out
// for class 0 and unnamed classes, the code part for the generic error and
// unnamed codes.
std::string format_error(std::string_view message, int klass, int code);

// The text of a libgit2 call that just failed on this thread with `code`.
std::string error_text(int code);

// The same text as a failed status.
util::Status fail_rc(int code);

}  // namespace git

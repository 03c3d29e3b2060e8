// A text in double quotes with the escapes of a debug rendering (\" \\ \n \r \t
// \0 and \u{..} for other control characters), for messages that show a value
// exactly as it was given.
#pragma once
#include <string>
#include <string_view>

namespace util {

std::string quoted(std::string_view text);

}  // namespace util

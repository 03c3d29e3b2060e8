// The text conditions of the message search, and the size estimate of a page.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "history/message.hpp"

namespace history {

namespace search {
// "m2.text LIKE ?{n} ESCAPE '\'": the condition on numbered parameter n.
std::string like_condition(int n);
// One condition for each n from a + 1 to b.
std::vector<std::string> like_conditions(int a, int b);
}  // namespace search

// Bytes a JSON value is reckoned to take in a page.
std::uint64_t estimate_json_size(const dispatch::json& value);
std::uint64_t estimate_record_size(const Message& message);
std::uint64_t estimate_records_size(const std::vector<Message>& messages);

}  // namespace history

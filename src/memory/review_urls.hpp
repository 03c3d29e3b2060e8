#pragma once
#include <string>
#include <vector>

namespace memory::review {
// Appends `text` unless an element equal byte for byte is already there.
void push_unique(std::vector<std::string>& list, std::string text);
}  // namespace memory::review

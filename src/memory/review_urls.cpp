#include "memory/review_urls.hpp"

#include <algorithm>

namespace memory::review {
void push_unique(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}
}  // namespace memory::review

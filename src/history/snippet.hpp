#pragma once
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace history::search {

struct SnippetPart {
  std::string text;
  bool marked = false;
};

// Moves `pending` into a new part unless it is empty, so no part is ever empty.
void flush_snippet_part(std::vector<SnippetPart>& parts, std::string& pending, bool marked);

// Splits a snippet whose matches are enclosed in U+0001 and U+0002.
std::vector<SnippetPart> snippet_parts(const std::string& snippet);

}  // namespace history::search

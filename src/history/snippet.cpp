/*
 * Cuts a snippet into plain and marked parts: a marker byte first flushes the text gathered under
 * the old flag, then sets the new one.
 */
#include "history/snippet.hpp"

namespace history::search {

void flush_snippet_part(std::vector<SnippetPart>& parts, std::string& pending, bool marked) {
  if (pending.empty()) return;
  parts.push_back({std::move(pending), marked});
  // A moved-from string has unspecified content, so it is emptied before reuse.
  pending.clear();
}

std::vector<SnippetPart> snippet_parts(const std::string& snippet) {
  std::vector<SnippetPart> parts;
  std::string pending;
  bool marked = false;
  for (char c : snippet) {
    if (c == '\x01') {
      flush_snippet_part(parts, pending, marked);
      marked = true;
    } else if (c == '\x02') {
      flush_snippet_part(parts, pending, marked);
      marked = false;
    } else {
      pending.push_back(c);
    }
  }
  flush_snippet_part(parts, pending, marked);
  return parts;
}

}  // namespace history::search

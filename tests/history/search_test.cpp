// The message search's own text work: LIKE snippets around the first match,
// the FTS phrase and LIKE pattern of a word, and the character fold.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history/message_search.hpp"
#include "util/lowercase.hpp"

namespace {

namespace hs = history::search;

std::string render(const std::vector<hs::SnippetPart>& parts) {
  std::string out;
  for (auto& p : parts) out += p.marked ? "[" + p.text + "]" : "(" + p.text + ")";
  return out;
}

TEST(MessageSearch, LikeSnippets) {
  const std::string x60(60, 'x'), x61(61, 'x'), y200(200, 'y');
  struct Case {
    std::string label, text;
    std::vector<std::string> words;
    std::string want;
  };
  const Case cases[] = {
      {"match at character 60", x60 + "ab", {"ab"}, "(" + x60 + ")[ab]"},
      {"match at character 61", x61 + "ab", {"ab"}, "(…)(" + std::string(60, 'x') + ")[ab]"},
      {"message ends 120 characters after the match", "ab" + std::string(118, 'y'), {"ab"},
       "[ab](" + std::string(118, 'y') + ")"},
      {"message goes on past the window", "ab" + y200, {"ab"}, "[ab](" + std::string(118, 'y') + ")(…)"},
      {"folded match keeps its own case", "say ABc", {"ab"}, "(say )[AB](c)"},
      {"non-ASCII fold", "ÜBER über", {"über"}, "[ÜBER]( )[über]"},
      {"overlapping matches", "abcd", {"abc", "bcd"}, "[abc](d)"},
      {"adjacent matches merge", "abcd", {"ab", "cd"}, "[abcd]"},
      {"every match marked", "ab ab", {"ab"}, "[ab]( )[ab]"},
      {"no word found", y200, {"zz"}, "(" + std::string(120, 'y') + ")"},
      {"characters, not bytes", "你好你好ab", {"ab"}, "(你好你好)[ab]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::u32string> folded;
    for (auto& w : c.words) folded.push_back(util::fold_chars(w));
    EXPECT_EQ(render(hs::like_snippet(c.text, folded)), c.want);
  }
}

TEST(MessageSearch, WordsAsPhrasesAndPatterns) {
  EXPECT_EQ(hs::fts_phrase("say\"hi"), "\"say\"\"hi\"");
  EXPECT_EQ(hs::like_pattern("5%_a\\b"), "%5\\%\\_a\\\\b%");
  EXPECT_EQ(util::fold_chars("ÀbΣ"), U"àbσ");
  EXPECT_EQ(util::fold_chars("\xC4\xB0").size(), 1u);  // İ folds to one character
}

}  // namespace

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "util/inline_text.hpp"

namespace {

using util::InlineText;

// Texts on both sides of the room held in place, each copied, moved and
// assigned onto every other: the text read back is always the one given,
// whichever of the two kinds of room either side used.
TEST(InlineText, KeepsEveryTextAcrossCopiesMovesAndAssignments) {
  std::vector<std::string> texts;
  for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(16), InlineText::kInline,
                        InlineText::kInline + 1, std::size_t(300)})
    texts.push_back(std::string(n, char('a' + n % 26)));
  for (const auto& a : texts) {
    InlineText t(a);
    EXPECT_EQ(t.view(), a);
    EXPECT_EQ(std::string(t.c_str()), a);
    InlineText copy(t);
    InlineText moved(std::move(copy));
    EXPECT_EQ(moved, a);
    EXPECT_TRUE(copy.empty());
    for (const auto& b : texts) {
      InlineText u(b);
      u = t;
      EXPECT_EQ(u, a);
      InlineText v(b);
      v = InlineText(a);
      EXPECT_EQ(v, a);
      InlineText w(b);
      w = std::string_view(a);
      EXPECT_EQ(w, a);
    }
  }
}

// A text given from the object's own room: the room is let go only after
// the text is copied out of it.
TEST(InlineText, TakesAPartOfItself) {
  for (std::size_t n : {std::size_t(10), InlineText::kInline + 20}) {
    const std::string whole(n, 'x');
    InlineText t(whole + "tail");
    t = t.view().substr(n);
    EXPECT_EQ(t, "tail");
    InlineText u(whole);
    u = u.view().substr(1);
    EXPECT_EQ(u, whole.substr(1));
  }
}

}  // namespace

// JSON strings written by hand must be the JSON library's own bytes: the front
// end and every test compare them with what it writes.
#include "util/json_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

TEST(JsonText, StringsAreWrittenAsTheJsonLibraryWritesThem) {
  std::vector<std::string> cases = {"", "plain text", "\x7f del stays", "quote \" and back\\slash", "/ slash",
                                    "\xE2\x82\xAC \xF0\x9F\x98\x80 \xE4\xB8\xAD", "\x1b[0;31mred\x1b[0m\r\n"};
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
  cases.push_back(every_ascii);
  for (const auto& text : cases) {
    std::string out = "prefix:";
    util::append_json_string(out, text);
    EXPECT_EQ(out, "prefix:" + nlohmann::json(text).dump()) << testing::PrintToString(text);
  }
}

}  // namespace

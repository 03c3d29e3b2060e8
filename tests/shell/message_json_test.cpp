// The channel's JSON reader against nlohmann::json::parse: the same value, or
// a refusal where json::parse refuses.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/message_json.hpp"

namespace {

using json = nlohmann::json;

TEST(MessageJson, ReadsWhatJsonParseReads) {
  const char* texts[] = {
      // values and their kinds
      R"({"type":"invoke","id":7,"cmd":"echo","args":{"a":[1,-2,3.5,true,false,null,"x"]}})",
      "0", "-0", "-1", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "1e3", "1E-3", "2.5e+10", "1e-400", "123456789012345678901234567890",
      R"("")", R"("plain")", R"("\"\\\/\b\f\n\r\t")", R"("\u00e9\u4e2d\ud83d\ude00")", "\"\xc3\xa9\xe4\xb8\xad\"",
      "[]", "{}", "[[],[{}],{\"a\":{}}]", " \t\r\n{ \"a\" : [ 1 , 2 ] } \n",
      R"({"a":1,"a":2})", "\xEF\xBB\xBF{\"bom\":true}",
      // refusals
      "", " ", "{", "}", "[1,]", "[,1]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "[1 2]", "01", "-", "1.", ".5",
      "1e", "+1", "tru", "truex", "nul", "[true false]", "\"abc", "\"a\x01\"", R"("\x")", R"("\u12")",
      R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", "1e400", "-1e400", "{} {}", "[1]x", "'a'", "NaN",
  };
  for (std::string_view text : texts) {
    auto expected = json::parse(text, nullptr, false);
    auto got = shell::detail::read_message_json(text);
    if (expected.is_discarded()) {
      EXPECT_FALSE(got) << text << " read as " << got->dump();
      continue;
    }
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->dump(), expected.dump()) << text;
    EXPECT_EQ(got->type(), expected.type()) << text;
  }
}

TEST(MessageJson, DeepNestingNeedsNoStack) {
  std::string deep(200'000, '[');
  deep += std::string(200'000, ']');
  auto v = shell::detail::read_message_json(deep);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_array());
}

}  // namespace

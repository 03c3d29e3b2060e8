// The channel's JSON reader against nlohmann::json::parse: the same value, or
// a refusal where json::parse refuses; and where it is stricter.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/message_json.hpp"

namespace {

using json = nlohmann::json;

// No expected results are written down: json::parse decides for each text whether it is a value or
// a refusal, and the reader has to agree. A new case needs only its text.
TEST(MessageJson, ReadsWhatJsonParseReads) {
  const char* texts[] = {
      // values and their kinds
      R"({"type":"invoke","id":7,"cmd":"echo","args":{"a":[1,-2,3.5,true,false,null,"x"]}})",
      "0", "-0", "-1", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "1e3", "1E-3", "2.5e+10", "1e-400", "123456789012345678901234567890",
      R"("")", R"("plain")", R"("\"\\\/\b\f\n\r\t")", R"("\u00e9\u4e2d\ud83d\ude00")", "\"\xc3\xa9\xe4\xb8\xad\"",
      "[]", "{}", "[[],[{}],{\"a\":{}}]", " \t\r\n{ \"a\" : [ 1 , 2 ] } \n",
      "\xEF\xBB\xBF{\"bom\":true}",
      // refusals
      "", " ", "{", "}", "[1,]", "[,1]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "[1 2]", "01", "-", "1.", ".5",
      "1e", "+1", "tru", "truex", "nul", "[true false]", "\"abc", "\"a\x01\"", R"("\x")", R"("\u12")",
      R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", "1e400", "-1e400", "{} {}", "[1]x", "'a'", "NaN",
  };
  // Each length is taken up to the first NUL, so a text with a NUL inside cannot be listed here;
  // the next test builds those with an explicit length.
  for (std::string_view text : texts) {
    // With exceptions off, a refused text comes back as a discarded value instead of a throw.
    auto expected = json::parse(text, nullptr, false);
    auto got = shell::detail::read_message_json(text);
    if (expected.is_discarded()) {
      EXPECT_FALSE(got) << text << " read as " << got->dump();
      continue;
    }
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->dump(), expected.dump()) << text;
    // Equal dumps are not enough: a signed and an unsigned 7 both print as 7 and differ only in
    // type.
    EXPECT_EQ(got->type(), expected.type()) << text;
  }
}

TEST(MessageJson, StricterThanJsonParse) {
  // Wraps the inner text in n arrays: nest(2) gives [[1]].
  auto nest = [](std::size_t n, std::string_view inner = "1") {
    return std::string(n, '[') + std::string(inner) + std::string(n, ']');
  };
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // Offsets count from 0. In nest(129) the brackets at bytes 0 to 127 are allowed and the one at
  // byte 128 is refused; a million levels stop at the same place. A repeated field is reported
  // where its second value starts: in {"a":1,"a":2} that is the 2 at byte 11. A bad string is
  // reported at its opening quote.
  const std::vector<Case> cases = {
      {nest(128), ""},
      {nest(129), "invalid message: nesting deeper than 128 levels at byte 128"},
      {nest(1'000'000), "invalid message: nesting deeper than 128 levels at byte 128"},
      {R"({"a":1,"a":2})", "invalid message: duplicate field `a` at byte 11"},
      {R"({"o":{"k":[],"k":{}}})", "invalid message: duplicate field `k` at byte 17"},
      {R"({"n":1e400})", "invalid message: a number out of range at byte 5"},
      {R"({"n":NaN})", "invalid message: a value expected at byte 5"},
      {R"({"s":"\ud800"})", "invalid message: a lone surrogate in a string at byte 5"},
      {std::string("{\"s\":\"a\0b\"}", 11), "invalid message: a control character in a string at byte 5"},
      {std::string("{\"s\":\0}", 7), "invalid message: a value expected at byte 5"},
  };
  for (const auto& c : cases) {
    auto got = shell::detail::read_message_json(c.text);
    if (c.error.empty()) EXPECT_TRUE(got) << got.error();
    else EXPECT_EQ(got ? "<read>" : got.error(), c.error) << c.text.substr(0, 40);
  }
}

// A message the reader refuses still names the call it meant, so it is answered.
TEST(MessageJson, TheIdOfABrokenCall) {
  const std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
  struct Case {
    std::string text;
    std::optional<json> id;
  };
  // The id is found before or after the broken part, and may be any JSON value. Brackets and an
  // escaped quote inside a string do not count as structure. Only an object whose own type is
  // "invoke" names a call, so a report or an array around a call gives none.
  const std::vector<Case> cases = {
      {R"({"type":"invoke","id":7,"cmd":"echo","args":{"n":1e400}})", 7},
      {R"({"args":NaN,"cmd":"echo","id":"x","type":"invoke"})", "x"},
      {R"({"type":"invoke","id":{"n":[1,2]},"cmd":"a","cmd":"b"})", json{{"n", {1, 2}}}},
      {R"({"type":"invoke","id":3,"cmd":"echo","args":)" + deep + "}", 3},
      {R"({"type":"invoke","id":3,"cmd":"echo","args":{"s":"}]\"{"},"x":})", 3},
      {R"({"type":"invoke","cmd":"echo","args":"abc, "id":4})", std::nullopt},  // passed over no further
      {R"({"type":"invoke","id":)" + deep + "}", std::nullopt},            // an id too deep reads as none
      {R"({"type":"invoke","id":1e400})", std::nullopt},
      {R"({"type":"report","id":5,"x":NaN})", std::nullopt},
      {R"([{"type":"invoke","id":5}])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto id = shell::detail::skim_call_id(c.text);
    EXPECT_EQ(id ? id->dump() : "<none>", c.id ? c.id->dump() : "<none>") << c.text.substr(0, 60);
  }
}

}  // namespace

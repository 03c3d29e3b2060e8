// JSON strings written by hand must be the JSON library's own bytes: the front
// end and every test compare them with what it writes.
#include "util/json_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace {

TEST(JsonText, StringsAreWrittenAsTheJsonLibraryWritesThem) {
  std::vector<std::string> cases = {"", "plain text", "\x7f del stays", "quote \" and back\\slash", "/ slash",
                                    "\xE2\x82\xAC \xF0\x9F\x98\x80 \xE4\xB8\xAD", "\x1b[0;31mred\x1b[0m\r\n"};
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
  cases.push_back(every_ascii);
  // Runs are scanned in blocks of up to sixteen bytes: each byte that needs
  // an escape, and each of its neighbours that needs none, at every offset of
  // two blocks and of the tail after them, among plain and multi-byte text.
  for (char c : {'\x00', '\x08', '\x0b', '\x1f', ' ', '!', '"', '#', '[', '\\', ']', '\x7f'})
    for (std::size_t at = 0; at < 40; ++at) {
      std::string text(40, 'a');
      text[at] = c;
      cases.push_back(text);
      cases.push_back("\xE2\x82\xAC" + text + "\xC3\xA9");
    }
  // Escapes side by side, filling whole blocks, and escapes of both lengths
  // mixed: the exact size the output is made must hold them all.
  cases.push_back(std::string(37, '\n'));
  cases.push_back(std::string(37, '\x01'));
  std::string mixed;
  for (int i = 0; i < 3000; ++i) mixed += "\"\\\x01\n\x1b[m\xC3\xA9 line " + std::string(std::size_t(i % 70), 'Z') + "\r\n";
  cases.push_back(mixed);
  for (const auto& text : cases) {
    std::string out = "prefix:";
    util::append_json_string(out, text);
    EXPECT_EQ(out, "prefix:" + nlohmann::json(text).dump()) << testing::PrintToString(text);
  }
}

TEST(JsonText, ValuesAreWrittenAsTheCompactDumpWritesThem) {
  using J = nlohmann::ordered_json;
  std::vector<J> cases = {
      J(nullptr), J(true), J(false), J(0), J(-1), J(std::numeric_limits<std::int64_t>::min()),
      J(std::numeric_limits<std::uint64_t>::max()), J(0.0), J(-0.0), J(1.0), J(0.1), J(1e300), J(-2.5e-8),
      J(123456789.125), J(std::nan("")), J(std::numeric_limits<double>::infinity()), J::object(), J::array(),
      J("line\n\t\"quoted\" \xE2\x82\xAC"),
      J::parse(R"({"z":1,"a":[1,2.5,"x",null,{}],"\u00e9 key\n":{"deep":[[],[true,false]]}})"),
      J::binary({1, 2, 3}, 7),
  };
  // The order members were set in is the order written.
  J page = J::object();
  page["messages"] = J::array({J{{"seq", 3}, {"role", "tool"}, {"text", std::string(70000, 'a') + "\x01"}}});
  page["nextBefore"] = nullptr;
  cases.push_back(page);
  for (const auto& v : cases) {
    std::string out = "prefix:";
    util::append_json(out, v);
    EXPECT_EQ(out, "prefix:" + v.dump()) << v.dump();
  }
  // Text that is not UTF-8 is refused with the library's own error, in a
  // key as in a value.
  for (const J& bad : {J("ok \xC3"), J::object({{"k", J::array({"\xFF"})}}), J::object({{"\xED\xA0\x80", 1}})}) {
    std::string out;
    EXPECT_THROW(util::append_json(out, bad), nlohmann::json::type_error);
    EXPECT_THROW((void)bad.dump(), nlohmann::json::type_error);
  }
}

// The small writer takes the values most answers are, and must give the
// compact dump's bytes for each it takes; any other it leaves to append_json.
TEST(JsonText, TheSmallWriterTakesOnlyWhatItWritesAsTheDumpDoes) {
  using J = nlohmann::ordered_json;
  auto members = [](int n) {
    J o = J::object();
    for (int i = 0; i < n; ++i) o["k" + std::to_string(i)] = i % 2 ? J(i) : J("v");
    return o;
  };
  struct Case {
    J value;
    bool small;
  };
  std::vector<Case> cases = {
      {J(nullptr), true},
      {J(true), true},
      {J(false), true},
      {J(0), true},
      {J(-1), true},
      {J(std::numeric_limits<std::int64_t>::min()), true},
      {J(std::numeric_limits<std::int64_t>::max()), true},
      {J(std::numeric_limits<std::uint64_t>::max()), true},
      {J(""), true},
      {J("0.2.0"), true},
      {J(std::string(64, 'a')), true},
      {J(std::string(65, 'a')), false},
      {J("tab\t"), false},
      {J("quote \""), false},
      {J("back\\slash"), false},
      {J("del \x7f"), false},
      {J("\xC3\xA9"), false},
      {J("ok \xC3"), false},  // not UTF-8: the general writer refuses it
      {J(0.5), false},
      {J::object(), true},
      {J::array(), true},
      {J::parse(R"({"accessibility":true,"screenRecording":true,"osPermissionsRequired":false})"), true},
      {J::parse(R"(["a",1,-2,null,false])"), true},
      {members(16), true},
      {members(17), false},
      {J::parse(R"({"nested":{}})"), false},
      {J::parse(R"([[]])"), false},
      {J::parse(R"({"f":1.5})"), false},
      {J::object({{"k\"ey", 1}}), false},
      {J::binary({1, 2}), false},
  };
  for (const auto& c : cases) {
    const std::size_t size = util::small_json_size(c.value);
    EXPECT_EQ(size != 0, c.small) << testing::PrintToString(c.value.is_binary() ? "binary" : c.value.dump(-1, ' ', true));
    if (!size) continue;
    std::string out(size + 8, '#');
    char* end = util::write_small_json(out.data() + 4, c.value);
    EXPECT_EQ(std::size_t(end - out.data() - 4), size);
    EXPECT_EQ(out, "####" + c.value.dump() + "####");
  }
}

}  // namespace

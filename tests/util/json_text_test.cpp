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

}  // namespace

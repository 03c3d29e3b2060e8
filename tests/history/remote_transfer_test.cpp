// The fetch output decoded as it arrives against the whole output cleaned and
// decoded at once: for every cut into two pieces, and for pieces of one and
// of three bytes, the same bytes or the same failure text.
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/run/wsl_transport.hpp"
#include "history/remote.hpp"
#include "util/base64.hpp"

namespace {

namespace rt = history::reader;
namespace wsl = engine::wsl_transport;

// "error: …" or "bytes: …", so that one comparison covers both outcomes.
std::string transcript_outcome(const util::Result<std::string>& r) { return r ? "bytes: " + *r : "error: " + r.error(); }

std::string decoded_in_pieces(std::string_view raw, const std::vector<std::size_t>& cuts) {
  std::string bytes;
  rt::RemoteTranscriptDecoder decoder([&](std::string_view b) { bytes.append(b); });
  wsl::RemoteOutputCleaner cleaner([&](std::string_view t) { decoder.feed(t); });
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    cleaner.feed(raw.substr(from, cut - from));
    from = cut;
  }
  cleaner.feed(raw.substr(from));
  cleaner.finish();
  auto done = decoder.finish();
  return done ? "bytes: " + bytes : "error: " + done.error();
}

}  // namespace

TEST(RemoteTranscriptStream, PiecesDecodeAsTheWholeDoes) {
  const std::string text = util::base64_encode("{\"type\":\"user\",\"text\":\"héllo 测试\"}\n{\"x\":1}\n");
  const std::string outputs[] = {
      text + "\n",
      "wsl: 警告\r\n" + text + "\r\n",
      // no-break and ideographic spaces around the text, to be trimmed
      "\xE3\x80\x80 " + text + "\xC2\xA0\xE3\x80\x80\n",
      // white space inside the text: its first byte is the invalid one
      text.substr(0, 13) + "\n" + text.substr(13),
      text + "\xE3\x80\x80QUJD\n",
      text.substr(0, 10) + "\xC2\xA0\xC2\xA0" + text.substr(10),
      std::string("QU\0JD\0\n", 7),
      "QQ==QUJD\n",
      "QR==\n",
      "QQ=\n=\n",
      "QUJ\n",
      "QQ==\xff\n",
      "QQ== \xff",
      "é\n",
      text + "\xE2\x80",
      "\xE3\x80\x80\xE3\x80QUJD",
      "ws" "l.exe line\nQUJD",
      "",
      "  \n\r\n\xE3\x80\x80",
  };
  for (const auto& raw : outputs) {
    const std::string whole = transcript_outcome(rt::decode_remote_transcript(wsl::clean_remote_output(raw)));
    const std::string shown = nlohmann::json(raw).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    for (std::size_t piece : {1, 3}) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = piece; at < raw.size(); at += piece) cuts.push_back(at);
      EXPECT_EQ(decoded_in_pieces(raw, cuts), whole) << shown << " in pieces of " << piece;
    }
    for (std::size_t cut = 0; cut <= raw.size(); ++cut)
      EXPECT_EQ(decoded_in_pieces(raw, {cut}), whole) << shown << " cut at " << cut;
  }
}

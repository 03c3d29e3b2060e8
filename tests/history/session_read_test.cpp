// Reading whole sessions: golden reads of each engine's transcript, the line
// loop over awkward files, the assembly of markers into messages, and summaries.
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "engine/run/content_text.hpp"
#include "history/extract.hpp"
#include "history/frames.hpp"
#include "history/session_read.hpp"
#include "read_support.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace ex = history::extract;
using ex::ExtractedMessage;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

using history_test::fixtures;
using history_test::read_ok;
using history_test::summary_json;

using history_test::texts;
using history_test::run;
// Both outputs are compared byte for byte with the golden files, so the two-space indent and the
// final newline added here are part of the stored format. A changed field, key or order in the
// reader shows up as a text difference.
TEST(SessionRead, GoldenReadsAndSummariesPerEngine) {
  for (std::string engine : {"claude", "codex", "kimi", "grok", "dsh"}) {
    SCOPED_TRACE(engine);
    fs::path dir = fixtures / engine;
    // Only the dsh transcript is stored compressed, so that engine's golden read goes through
    // decompression as well as its record rules.
    fs::path transcript = dir / (engine == "dsh" ? "session.jsonl.zstd" : "session.jsonl");
    dispatch::json messages = read_ok(engine, transcript);
    EXPECT_EQ(messages.dump(2) + "\n", read_file(dir / "expected.json"));
    // The last argument is the set of accepted frame hashes, empty here, so no reply is held back
    // from the summary.
    auto summary = history::summarize_session(engine, transcript, {});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary_json(*summary).dump(2) + "\n", read_file(dir / "summary.json"));
  }
}

// One file is rewritten per case and read as grok, whose user records carry their text directly in
// a top-level string. What differs between cases is thus the line handling, not the record rules.
TEST(SessionRead, LineLoopSkipsWhatCannotBeARecord) {
  // The text is pasted between the quotes without JSON escaping, so a case can put raw bytes such
  // as 0xff into the file.
  auto user = [](const std::string& text) { return R"({"type":"user","content":")" + text + R"("})"; };
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> texts;
  };
  // Two cases pin the raw check for the type key that comes before the parse. A key written with
  // an escape is valid JSON but never matches the raw bytes, so "hidden" is not returned. A line
  // with "type" only as a string value does match, is parsed, and then gives no message.
  std::vector<Case> cases = {
      {"crlf and blank lines", user("a") + "\r\n\r\n  \t \n\r\n" + user("b") + "\r\n", {"a", "b"}},
      {"last line without a line end", user("a") + "\n" + user("b"), {"a", "b"}},
      {"unicode white space around a record", "\xc2\xa0" + user("a") + "\xe3\x80\x80\n", {"a"}},
      {"invalid utf-8 skipped", user("\xff\xfe") + "\n" + user("ok") + "\n", {"ok"}},
      {"two values on a line refused", user("a") + " " + user("b") + "\n" + user("c") + "\n", {"c"}},
      {"type only as an escaped key", R"({"\u0074ype":"user","content":"hidden"})" "\n" + user("seen") + "\n", {"seen"}},
      {"type inside a string value is parsed", R"({"content":"x","tags":["type"]})" "\n" + user("y"), {"y"}},
      {"not json", "{\"type\": nope\n" + user("z"), {"z"}},
      {"no line is a record", "hello\n\n{}\n", {}},
  };
  ScratchDir dir("lines");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "t.jsonl", c.bytes);
    // read_ok and texts reduce the read to its message texts, so a skipped line simply leaves no
    // entry, and the lines after it must still be there.
    EXPECT_EQ(texts(read_ok("grok", dir / "t.jsonl")), c.texts);
  }
  // The file still holds the bytes of the last case, the one where no line is a record. That case
  // must stay at the end of the list, or this check would summarize a transcript with messages in
  // it.
  auto empty = history::summarize_session("grok", dir / "t.jsonl", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, history::SessionSummary{});
}

TEST(SessionRead, TypeKeyFoundAtEveryOffset) {
  // MiniMax reads no record type, so its line shows the raw `"type"` test
  // alone: the block's key is escaped, and the only raw `"type"` is a string
  // value moved across the search's 16-byte steps.
  auto line = [](const std::string& pad, const std::string& note) {
    // The text block is valid and would give "hi", so whether the message appears depends only on
    // whether the raw search lets the line through to the parse.
    return R"({"message":{"role":"user","content":[{"typ\u0065":"text","text":"hi"}]},"pad":")" + pad +
           R"(","note":")" + note + "\"}\n";
  };
  ScratchDir dir("type-key");
  // Forty one-byte shifts cover more than two full steps of 16, so the token starts at each
  // position within a step and also straddles the border between two steps.
  for (std::size_t k = 0; k < 40; ++k) {
    SCOPED_TRACE(k);
    std::string pad(k, 'y');
    write_file(dir / "t.jsonl", line(pad, "type"));
    EXPECT_EQ(texts(read_ok("minimax", dir / "t.jsonl")), std::vector<std::string>{"hi"});
    // Four near misses: the word cut at its end, one wrong letter inside, extra text before the
    // closing quote, and the first letter gone. None holds the exact quoted token, so all four
    // lines must be dropped although their text blocks are readable.
    write_file(dir / "t.jsonl", line(pad, "typ") + line(pad, "tyXe") + line(pad, "type x") + line(pad, "ype"));
    EXPECT_EQ(texts(read_ok("minimax", dir / "t.jsonl")), std::vector<std::string>{});
  }
  // A long line is looked at near its ends first: the key is found across
  // the edges of those stretches and in the middle, and missed nowhere.
  auto long_line = [](std::size_t before, const std::string& note, std::size_t after) {
    // Padding on both sides of the note places the token at a chosen distance from the start and
    // from the end of the line.
    return R"({"message":{"role":"user","content":[{"typ\u0065":"text","text":"hi"}]},"pad":")" +
           std::string(before, 'y') + R"(","note":")" + note + R"(","tail":")" + std::string(after, 'y') + "\"}\n";
  };
  // The pairs place the token in the middle, near the end or near the start of the line.
  for (auto [before, after] : std::vector<std::pair<std::size_t, std::size_t>>{
           {3000, 3000}, {3000, 200}, {3000, 300}, {150, 3000}, {300, 3000}}) {
    // Steps of 3 are enough to meet each alignment: 3 and 16 share no factor, so the first sixteen
    // of these twenty shifts leave sixteen different remainders modulo 16.
    for (std::size_t k = 0; k < 60; k += 3) {
      SCOPED_TRACE(std::to_string(before) + " " + std::to_string(after) + " " + std::to_string(k));
      // Bytes added in front are taken from the tail, so the line keeps its length while the token
      // moves: with 3000 and 200, a shift of 57 gives 3057 and 143. The check against zero keeps
      // the unsigned subtraction from wrapping if a smaller tail is ever added to the list.
      std::size_t b = before + k, a = after > k ? after - k : 0;
      write_file(dir / "t.jsonl", long_line(b, "type", a));
      EXPECT_EQ(texts(read_ok("minimax", dir / "t.jsonl")), std::vector<std::string>{"hi"});
      // The same positions with a near miss must give nothing, which shows that a hit above comes
      // from the token and not from long lines being let through unchecked.
      write_file(dir / "t.jsonl", long_line(b, "typ", a) + long_line(b, "ype", a));
      EXPECT_EQ(texts(read_ok("minimax", dir / "t.jsonl")), std::vector<std::string>{});
    }
  }
}

TEST(SessionRead, LongLinesReadAsTheirShortForms) {
  // Lines past the skim threshold are first looked at for their types alone;
  // padded with a member no rule reads, every fixture line must give what it
  // gives short, before or after the members the rules read.
  ScratchDir dir("long-lines");
  // One padding string of 5000 bytes is enough to take even a short fixture line past the skim
  // threshold.
  std::string pad(5000, 'p');
  // Each line padded with a member no rule reads, in front or behind.
  auto padded = [&](const std::string& bytes, bool front) {
    std::string out;
    // Splits by hand at line feeds. The final piece may have no line feed, in which case the
    // position jumps to the end of the bytes and the loop stops.
    for (std::size_t at = 0; at < bytes.size();) {
      auto nl = bytes.find('\n', at);
      std::string l = bytes.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? bytes.size() : nl + 1;
      // Only lines that look like a non-empty object are padded. The size test leaves out "{}",
      // where the inserted comma would make invalid JSON, and lines of other shapes pass through
      // unchanged.
      if (l.size() > 2 && l.front() == '{' && l.back() == '}')
        l = front ? "{\"zpad\":\"" + pad + "\"," + l.substr(1) : l.substr(0, l.size() - 1) + ",\"zpad\":\"" + pad + "\"}";
      // A line feed is added even where the fixture's last line had none, which the line loop
      // treats alike.
      out += l + "\n";
    }
    return out;
  };
  for (std::string engine : {"claude", "codex"}) {
    // The stem is a prefix of the golden file names: an empty one gives expected.json, the other
    // cli-session.expected.json. The transcript's name does not follow that pattern, so it is
    // chosen separately below.
    for (std::string stem : {"", "cli-session."}) {
      for (bool front : {true, false}) {
        SCOPED_TRACE(engine + " " + stem + (front ? "front" : "back"));
        fs::path dir_of = fixtures / engine;
        write_file(dir / "t.jsonl", padded(read_file(dir_of / (stem.empty() ? "session.jsonl" : "cli-session.jsonl")), front));
        // The golden file belongs to the unpadded transcript. Padding must therefore change
        // nothing in the messages, wherever in the line the extra member sits.
        EXPECT_EQ(dispatch::json(read_ok(engine, dir / "t.jsonl")).dump(2) + "\n", read_file(dir_of / (stem + "expected.json")));
        auto summary = history::summarize_session(engine, dir / "t.jsonl", {});
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary_json(*summary).dump(2) + "\n", read_file(dir_of / (stem + "summary.json")));
      }
    }
  }
  // Long records whose types sit after their payload, behind escaped keys,
  // twice, or that give nothing.
  auto text_msg = [&](const char* role, const char* text) {
    // Builds a Codex message payload that is long by itself, with the padding after the content,
    // so a record's own type can be placed before or after a long stretch.
    return std::string(R"({"type":"message","role":")") + role + R"(","content":[{"type":"input_text","text":")" + text +
           R"("}],"zpad":")" + pad + "\"}";
  };
  // The summary count is stated apart from the texts because reading and summarizing are separate
  // calls, and both must agree on which long lines hold a message.
  struct Case {
    const char* engine;
    std::string line;
    std::vector<std::string> texts;
    std::int64_t summary_count;
  };
  // The third case writes the type twice and expects the first to win: read as response_item it
  // gives "first type", read as event_msg it would not be a message. A payload that is a string, a
  // tool output and a token count give no text and add nothing to the count.
  std::vector<Case> cases = {
      {"codex", R"({"payload":)" + text_msg("user", "after") + R"(,"timestamp":"t","type":"response_item"})", {"after"}, 1},
      {"codex", R"({"typ\u0065":"response_item","p\u0061yload":)" + text_msg("assistant", "escaped") + "}", {"escaped"}, 1},
      {"codex", R"({"type":"response_item","type":"event_msg","payload":)" + text_msg("user", "first type") + "}", {"first type"}, 1},
      {"codex", R"({"type":"response_item","payload":{"type":"function_call_output","output":")" + pad + R"("}})", {}, 0},
      {"codex", R"({"type":"response_item","payload":")" + pad + R"("})", {}, 0},
      {"codex", R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":1}},"zpad":")" + pad + R"("}})", {}, 0},
      {"claude", R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":")" + pad + R"("},{"type":"text","text":"and a word"}]}})", {"and a word"}, 1},
      {"claude", R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":")" + pad + R"("},"x"]}})", {}, 0},
      {"claude", R"({"message":{"role":"user","content":[{"type":"tool_result","content":")" + pad + R"("}]},"type":"user"})", {}, 0},
  };
  for (auto& c : cases) {
    // The trace is cut to 80 characters, since the whole line would put thousands of padding bytes
    // into a failure report.
    SCOPED_TRACE(c.line.substr(0, 80));
    write_file(dir / "t.jsonl", c.line + "\n");
    EXPECT_EQ(texts(read_ok(c.engine, dir / "t.jsonl")), c.texts);
    auto summary = history::summarize_session(c.engine, dir / "t.jsonl", {});
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->message_count, c.summary_count);
  }
}

// A single record of more than 20 MiB must come through whole, and the short record behind it must
// still be found where it starts.
TEST(SessionRead, LineLongerThanManyChunks) {
  std::string data(20 * 1024 * 1024, 'A');
  // Varies the filler so that shifted bytes can show in the comparison. Stepping by 7 against an
  // index modulo 8 reaches all eight characters: offset 0 gives Q, 7 gives z and 14 gives 9.
  for (std::size_t i = 0; i < data.size(); i += 7) data[i] = "QUJD+/9z"[i % 8];
  std::string big = R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"see"},)"
                    R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
                    data + "\"}}]}}";
  ScratchDir dir("big");
  // The assistant record after the large one shows that the reader resumes exactly behind the long
  // line's end.
  write_file(dir / "t.jsonl",
             big + "\n" + R"({"type":"assistant","message":{"role":"assistant","content":"after"}})" + "\n");
  auto got = read_ok("claude", dir / "t.jsonl");
  // The count is asserted rather than expected, because the lines below index into the result.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "see");
  ASSERT_EQ(got[0].images.size(), 1u);
  // The image comes back as a data URL joined from the media type and the untouched base64 text,
  // so this compares the whole 20 MiB.
  EXPECT_EQ(got[0].images[0], "data:image/png;base64," + data);
  EXPECT_EQ(got[1].text, "after");
  auto summary = history::summarize_session("claude", dir / "t.jsonl", {});
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->message_count, 2);
}

// Each line and where it starts, through the moves of a partial line to the
// buffer's front and the growths a line longer than the buffer makes: lines
// of many lengths, so that the lines moved end at every position, a "\r\n"
// now and then, and a last line with no line end.
TEST(SessionRead, LinesAndTheirOffsetsAcrossMovesAndGrowth) {
  // The lines are plain runs of letters and not JSON, which is enough because the reader is used
  // directly and no record parser is involved.
  std::vector<std::string> lines;
  std::uint64_t seed = 7;
  for (int i = 0; i < 400; ++i) {
    // A linear congruential step from a fixed seed gives the same lengths on each run, so a
    // failure can be repeated. The unsigned product wraps by definition.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    std::size_t size = i == 150 ? 3 * 1024 * 1024 + 17 : i % 37 == 0 ? 300'000 + i : (seed >> 33) % 9000;
    // The letter changes from line to line, so a line mixed with bytes of its neighbour does not
    // compare equal even when the length is right.
    lines.push_back(std::string(size, static_cast<char>('a' + i % 26)));
  }
  std::string text;
  std::vector<std::uint64_t> starts;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    starts.push_back(text.size());
    text += lines[i];
    // The last line gets no line end, so it can only be returned because the file ends.
    if (i + 1 < lines.size()) text += i % 5 == 0 ? "\r\n" : "\n";
  }
  ScratchDir dir("offsets");
  write_file(dir / "t.jsonl", text);
  auto reader = history::open_transcript("claude", dir / "t.jsonl");
  ASSERT_TRUE(reader);
  std::string_view line;
  std::size_t i = 0;
  for (; reader->next(line); ++i) {
    // Must stop the test rather than only record a failure, because the next checks index the
    // expected lines with the same counter.
    ASSERT_LT(i, lines.size());
    // The length is checked first and ends the test on a mismatch. It would differ by one if the
    // "\r" of a "\r\n" were left on the line.
    ASSERT_EQ(line.size(), lines[i].size()) << "line " << i;
    EXPECT_EQ(line, lines[i]) << "line " << i;
    // The offset must be that of the line just returned, not of the read position behind it, even
    // after the buffer's contents were moved.
    EXPECT_EQ(reader->line_offset(), starts[i]) << "line " << i;
  }
  // Catches a reader that stops early, which the checks inside the loop cannot see.
  EXPECT_EQ(i, lines.size());
}

// The index reads long Claude lines with their image data cut out before the
// parse: every record must be the one the parse of the whole line gives
// (images left out), wherever the keys sit, however the strings around and
// inside the data are escaped, and never touching nested content.
TEST(SessionRead, LongImageLinesCutGiveTheRecordsOfTheWholeLine) {
  // At 6000 bytes the data is longer than the 4096 from which the scan cases below start, so a
  // line holding it is long enough to be cut.
  const std::string data(6000, 'Q');
  // The same data as a complete JSON string token with its quotes, ready to be placed as a value.
  const std::string d = "\"" + data + "\"";
  // Takes the data as a raw token, quotes included, so cases can pass strings with escapes,
  // control bytes or invalid UTF-8 that a JSON builder would not write.
  auto image = [&](const std::string& source_data) {
    return R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":)" + source_data + "}}";
  };
  auto user = [](const std::string& blocks) {
    return R"({"type":"user","message":{"role":"user","content":[)" + blocks + "]}}";
  };
  std::vector<std::string> lines = {
      // Sorted keys: the data before the block's type, the record's type at the far end.
      R"({"message":{"content":[{"source":{"data":)" + d + R"(,"media_type":"image/png","type":"base64"},"type":"image"},{"text":"after","type":"text"}],"role":"user"},"type":"user"})",
      // The CLI's order, the image last; an image-only message either way.
      user(R"({"type":"text","text":"before"},)" + image(d)),
      user(image(d)),
      R"({"message":{"content":[{"source":{"data":)" + d + R"(},"type":"image"}],"role":"user"},"type":"user"})",
      // Escaped quotes and backslashes inside the data and in the text beside it.
      user(R"({"type":"text","text":"say \"hi\" \\ \u0041"},)" + image("\"" + data + R"(\"\\)" + data + "\"")),
      user(image("\"" + data + R"(\/)" + data + "\"") + "," + image(d)),
      // Nested: a tool result's own image is a value the record copies whole.
      user(R"({"type":"tool_result","tool_use_id":"t1","content":[)" + image(d) + "]}," + image(d)),
      R"({"type":"assistant","message":{"role":"assistant","model":"m","content":[{"type":"text","text":"look"},)" + image(d) +
          R"(],"usage":{"input_tokens":3,"nested":{"data":)" + d + "}}}}",
      // First members win: an empty first data or source, a text type before an image one.
      user(R"({"type":"image","source":{"data":""},"source":{"data":)" + d + "}}," + image(d)),
      user(R"({"type":"image","source":{"data":)" + d + R"(,"data":""}},{"type":"text","text":"x"})"),
      user(R"({"type":"text","type":"image","text":"dup","source":{"data":)" + d + "}}," + image(d)),
      user(R"({"type":"image","source":")" + data + R"("},{"type":"image","source":{"data":12}},)" + image(d)),
      // Escaped keys, and spaces around the data's token.
      user(R"({"type":"image","source":{"d\u0061ta":)" + d + R"(}},{"t\u0079pe":"image","source":{"data":)" + d + "}}," + image(d)),
      user(R"({"type":"image","source":{"data" :  )" + d + "  , \"media_type\" : \"image/png\" } }," + image(d)),
      // A key that only ends in data, and a string that is what a cut string
      // becomes: the line is parsed as it is.
      user(R"({"type":"image","source":{"a\"data":)" + d + R"(,"data":)" + d + "}}," + image(d)),
      user(R"({"type":"text","text":"\u0000"},)" + image(d)),
      // A second record named "message", a non-image block with data.
      R"({"type":"user","message":{"role":"user","content":[)" + image(d) + R"(]},"message":{"role":"user","content":"second"}})",
      user(R"({"type":"document","source":{"data":)" + d + "}}," + image(d)),
      // Lines that fail the parse: an invalid escape, a raw control character,
      // bytes that are not UTF-8, all inside the data.
      user(image("\"" + data + R"(\q")")),
      user(image("\"" + data + "\x01\"")),
      user(image("\"" + data + "\xff\"")),
      user(image(d)).substr(0, 5000),
      // Short data, and a line under the threshold.
      user(image("\"QUJD\"") + "," + image("\"" + std::string(300, 'R') + "\"") + R"(,{"type":"text","text":")" + std::string(4000, 'w') + "\"}"),
      user(image("\"QUJD\"")),
  };
  // The data's scan stops at its end, an escape, a control character or a
  // byte from 0x80: each at every place within the scan's widest step and
  // its tail, past the length a line is cut from.
  for (std::size_t at = 4096; at < 4096 + 160; ++at) {
    // The run lengths go from 4096 to 4255, so the stopping byte falls on 160 successive places.
    const std::string run(at, 'Q');
    // Six stops per length, the empty one being the undisturbed run. The raw 0x1f and the lone
    // 0xff make the line invalid JSON, so neither path may give a record for it, while the two
    // escapes and the two-byte UTF-8 character are valid and must give one.
    for (std::string stop : {"", R"(\")", R"(\\)", "\x1f", "\xff", "\xc3\xa9"})
      lines.push_back(user(image("\"" + run + stop + "QQ\"") + R"(,{"type":"text","text":"t"})"));
  }
  // All lines go into one file, so a cut that went wrong in one line would also disturb the
  // comparison of the records after it.
  std::string file_text;
  for (const auto& l : lines) file_text += l + "\n";
  ScratchDir dir("image-lines");
  write_file(dir / "t.jsonl", file_text);

  // Turns a record into one string so that two records compare in a single step and a difference
  // can be read. An absent args, result or usage is written as "-", which keeps it apart from a
  // value that is present but null.
  auto dump = [](const ExtractedMessage& r) {
    dispatch::json m = {{"role", r.role},         {"text", r.text},
                                {"images", r.images},     {"call", r.call_id ? dispatch::json(*r.call_id) : dispatch::json()},
                                {"args", r.args ? *r.args : dispatch::json("-")},
                                {"result", r.result ? *r.result : dispatch::json("-")},
                                {"usage", r.usage ? *r.usage : dispatch::json("-")},
                                {"model", r.model ? dispatch::json(*r.model) : dispatch::json()}};
    return m.dump();
  };
  // What the parse of each whole line gives, images left out.
  std::vector<std::string> want;
  // One parser serves all lines in file order, as it can carry state from one record to the next.
  auto parser = history::record_parser_for("claude", false);
  // With this set, an image is still listed but as an empty string, which is the form the last
  // check of this test looks for.
  parser.leave_image_data();
  simdjson::dom::parser dom;
  for (const auto& l : lines) {
    simdjson::dom::element record;
    // Lines that fail the parse add nothing here, and the file read has to skip the same ones.
    // Otherwise the two lists differ in length.
    if (dom.parse(l).get(record) != simdjson::SUCCESS) continue;
    // The filter is applied by hand on this side because the records handed out by
    // for_each_sourced_record are compared as they arrive, with no filtering in the callback.
    for (auto& r : parser(record))
      if (auto kept = ex::filter_message(std::move(r), {})) want.push_back(dump(*kept));
  }
  std::vector<std::string> got;
  // The path under test: it reads the same lines from the file, where the long ones have their
  // image data cut out before the parse.
  auto status = history::for_each_sourced_record(
      "claude", dir / "t.jsonl", {},
      [&](ExtractedMessage&& r, const history::RecordSource&) { got.push_back(dump(r)); }, {}, UINT64_MAX);
  ASSERT_TRUE(status) << status.error();
  // Equal lengths are required before the loop, which indexes both lists with one counter.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  // The cases hold what they are meant to: images found, nested data kept whole.
  EXPECT_TRUE(std::any_of(want.begin(), want.end(), [&](const std::string& w) { return w.find(data) != std::string::npos; }));
  // Without a lower bound the comparison could pass with no image found on either side. Four
  // records with exactly one emptied image show that the lines do reach the image rule.
  EXPECT_GE(std::count_if(want.begin(), want.end(), [](const std::string& w) { return w.find(R"("images":[""])") != std::string::npos; }), 4);
}

TEST(SessionRead, DshFramesConcatenatedAndCutShort) {
  ScratchDir dir("dsh");
  // Writes the records from the first number up to, but not including, the second, so two calls
  // can produce consecutive parts of one session.
  auto lines = [](int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) {
      // Each text starts with "line", its number and a space, and ends in a comma. The checks on
      // the cut file use the start to prove order and the comma to prove that a text is complete.
      out += R"({"type":"user/message","time":)" + std::to_string(1767700000 + i) + R"(,"data":{"content":"line )" +
             std::to_string(i) + " ";
      // Text that does not compress away, so the cut falls inside the stream.
      for (int k = 0; k < 40; ++k) out += std::to_string((i * 7919 + k * 104729) % 100003) + ",";
      out += "\"}}\n";
    }
    return out;
  };
  write_file(dir / "a.jsonl", lines(0, 3));
  write_file(dir / "b.jsonl", lines(3, 5));
  // Needs the zstd command. It compresses the two files one by one into .zst files next to them,
  // and joining those gives a single file with two complete frames.
  run("zstd -q " + (dir / "a.jsonl").string() + " " + (dir / "b.jsonl").string() + " && cat " +
      (dir / "a.jsonl.zst").string() + " " + (dir / "b.jsonl.zst").string() + " > " + (dir / "two.zstd").string());
  auto two = read_ok("dsh", dir / "two.zstd");
  // Three records come from the first frame and two from the second. A reader that stopped at the
  // end of the first frame would return 3.
  ASSERT_EQ(two.size(), 5u);
  EXPECT_EQ(two[4].text.substr(0, 7), "line 4 ");

  const int total = 4000;
  write_file(dir / "many.jsonl", lines(0, total));
  run("zstd -q -1 " + (dir / "many.jsonl").string() + " -o " + (dir / "many.zstd").string());
  std::string whole = read_file(dir / "many.zstd");
  // Keeps the first 60 percent of the compressed bytes, so the stream breaks off before its end.
  write_file(dir / "cut.zstd", whole.substr(0, whole.size() * 6 / 10));
  auto cut = read_ok("dsh", dir / "cut.zstd");
  // Both bounds matter: what was decompressed before the break must be returned, and fewer than
  // all 4000 records proves that the cut really took effect.
  EXPECT_GT(cut.size(), 0u);
  EXPECT_LT(cut.size(), std::size_t(total));
  for (std::size_t i = 0; i < cut.size(); ++i) {
    // The number must equal the index, so the records are an unbroken run from 0. The compared
    // length is the 5 bytes of "line ", the digits and one space: 8 bytes for record 12.
    ASSERT_EQ(cut[i].text.substr(0, 5 + std::to_string(i).size() + 1), "line " + std::to_string(i) + " ");
    // A record whose line was cut in the middle must be left out and not delivered with a
    // shortened text.
    ASSERT_EQ(cut[i].text.back(), ',');
  }
  // Bytes that are not zstd at all end the read, they do not fail it.
  write_file(dir / "plain.zstd", lines(0, 2));
  // The file holds two valid dsh records as plain text, yet the result is empty: the content is
  // not read as JSON lines when decompression fails.
  EXPECT_TRUE(read_ok("dsh", dir / "plain.zstd").empty());
}

TEST(SessionRead, MissingTranscriptIsAnError) {
  ScratchDir dir("missing");
  // One engine with plain and one with compressed transcripts, as both must report a file that
  // cannot be opened in the same words.
  for (std::string engine : {"claude", "dsh"}) {
    auto path = dir / "none.jsonl";
    auto read = history::read_session(engine, path, {});
    ASSERT_FALSE(read);
    // The wording is fixed: the path as given, then the system's text for a file that does not
    // exist.
    EXPECT_EQ(read.error(), "open " + path.string() + ": No such file or directory");
    auto summary = history::summarize_session(engine, path, {});
    ASSERT_FALSE(summary);
    // Reading and summarizing must fail with the same message, so a caller can show either.
    EXPECT_EQ(summary.error(), read.error());
  }
  // Sessions kept in databases never fail: a missing one reads as empty.
  EXPECT_TRUE(read_ok("opencode", dir / "none").empty());
}

TEST(SessionRead, AcceptedFrameReplyLeavesReadPreviewAndCount) {
  std::string frame = R"(<PALLIX_INTERNAL_plan>{"steps":[1]}</PALLIX_INTERNAL_plan>)";
  // The hash is what marks a reply as accepted. The frame text must be recognised as a frame here,
  // or there would be nothing to put in the set.
  auto hash = ex::accepted_frame_hash(frame);
  ASSERT_TRUE(hash);
  auto item = [](const char* role, const std::string& text) {
    // The extra braces around the text item make content an array with one object in it, which is
    // the shape the Codex message rule reads.
    dispatch::json j = {{"timestamp", "2026-02-01T08:00:00Z"},
                        {"type", "response_item"},
                        {"payload", {{"type", "message"}, {"role", role}, {"content", {{{"type", "output_text"}, {"text", text}}}}}}};
    return j.dump() + "\n";
  };
  ScratchDir dir("frames");
  // The frame is the last assistant reply on purpose: if it were not left out, it would become the
  // preview.
  write_file(dir / "t.jsonl", item("user", "Plan it") + item("assistant", "First reply") + item("assistant", frame));
  std::set<std::string> accepted = {*hash};
  // Only the reply whose hash is in the set disappears. The ordinary reply before it stays.
  EXPECT_EQ(texts(read_ok("codex", dir / "t.jsonl", accepted)), (std::vector<std::string>{"Plan it", "First reply"}));
  auto summary = history::summarize_session("codex", dir / "t.jsonl", accepted);
  ASSERT_TRUE(summary);
  // The preview falls back to the assistant text before the accepted frame, and the count of 2
  // below leaves the frame out as well.
  EXPECT_EQ(summary->preview, "First reply");
  EXPECT_EQ(summary->message_count, 2);
  // The same file read without accepted hashes gives all three messages, so it is the set and not
  // the frame's form that removes the reply.
  EXPECT_EQ(read_ok("codex", dir / "t.jsonl").size(), 3u);
}

// ---------------------------------------------------------------------------
// Parsers, one record at a time.

struct Records {
  simdjson::dom::parser parser;
  std::vector<std::string> keep;
  // The document belongs to the one simdjson parser, so a new parse invalidates elements from the
  // previous call. Extract from a record before parsing the next one. A text that is not valid
  // JSON makes value() throw and fails the test.
  simdjson::dom::element parse(const std::string& text) {
    keep.push_back(text);
    return parser.parse(keep.back()).value();
  }
};

// Joins role and text as "role:text", so a whole extraction compares with a short list. A tool
// gives "tool:Bash" and a marker without text ends in the colon.
std::vector<std::string> roles_texts(const std::vector<ExtractedMessage>& out) {
  std::vector<std::string> v;
  for (auto& m : out) v.push_back(m.role + ":" + m.text);
  return v;
}

TEST(Extract, ClaudeCommandFilterSequences) {
  // The meta flag is added only when asked for, so ordinary records have no isMeta member at all
  // rather than a false one.
  auto user = [](const std::string& content, bool meta = false) {
    dispatch::json j = {{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}};
    if (meta) j["isMeta"] = true;
    return j.dump();
  };
  std::string caveat = user("<local-command-caveat>Caveat: local.</local-command-caveat>", true);
  // Nothing but command elements, which is what lets the filter drop the record. The next record
  // has the same kind of elements followed by words, and must be kept whole.
  std::string command = user("<command-name>/clear</command-name><command-message>clear</command-message><command-args></command-args>");
  std::string with_text = user("<command-name>/review</command-name><command-args>x</command-args> and more");
  std::string stdout_rec = user("<local-command-stdout>ok</local-command-stdout>");
  struct Case {
    const char* name;
    std::vector<std::string> records;
    std::vector<std::string> out;
    bool after_caveat;
  };
  // In the first case three records vanish and only "real" comes out, with the caveat no longer
  // carried at the end. Command output is dropped even with no caveat before it, but two output
  // elements in one text do not count as one and stay.
  std::vector<Case> cases = {
      {"caveat, command, stdout, prompt", {caveat, command, stdout_rec, user("real")}, {"user:real"}, false},
      {"command with other text is whole",
       {caveat, with_text},
       {"user:<command-name>/review</command-name><command-args>x</command-args> and more"},
       false},
      {"stdout without caveat", {stdout_rec}, {}, false},
      {"two stdout elements are not one", {user("<local-command-stdout>a</local-command-stdout><local-command-stdout>b</local-command-stdout>")},
       {"user:<local-command-stdout>a</local-command-stdout><local-command-stdout>b</local-command-stdout>"}, false},
      {"meta after caveat is skipped and keeps it", {caveat, user("hook", true)}, {}, true},
      {"blank after caveat passes and keeps it", {caveat, user("  ")}, {}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Records r;
    // A new parser for each case, because what it remembers of a caveat would otherwise leak into
    // the next case.
    auto parser = history::record_parser_for("claude", false);
    std::vector<std::string> got;
    for (auto& rec : c.records)
      for (auto& s : roles_texts(parser(r.parse(rec)))) got.push_back(s);
    EXPECT_EQ(got, c.out);
    // Checks the state left behind and not only the output: meta and blank records give nothing
    // and must also leave the caveat waiting for the next real one.
    EXPECT_EQ(parser.carried(), c.after_caveat);
  }
}

TEST(Extract, ClaudeBlocksInOrder) {
  Records r;
  // Five blocks that should give four messages. The one holding "b" has no type and is still read
  // as text.
  auto mixed = r.parse(R"({"type":"assistant","effort":"low","timestamp":"t","message":{"role":"assistant","model":"m","usage":{"output_tokens":1},
    "content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"t"},{"type":"text","text":"  "},{"text":"b"},{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}})");
  auto out = ex::extract_messages("claude", mixed, false);
  // The blank text stays pending and joins "b".
  EXPECT_EQ(roles_texts(out), (std::vector<std::string>{"assistant:a", "thinking:t", "assistant:  b", "tool:Bash"}));
  // The two assistant texts, at 0 and 2, both carry the record's model, effort and usage. The
  // thinking between them carries no usage.
  for (int i : {0, 2}) {
    EXPECT_EQ(out[i].model, "m");
    EXPECT_EQ(out[i].effort, "low");
    EXPECT_EQ(out[i].usage, (dispatch::json{{"output_tokens", 1}}));
  }
  EXPECT_FALSE(out[1].usage);
  EXPECT_EQ(out[3].args, (dispatch::json{{"command", "ls"}}));
  EXPECT_FALSE(out[3].path);
  // The summary's parse copies none of the kept values.
  auto lean = ex::extract_messages("claude", mixed, true);
  ASSERT_EQ(lean.size(), 4u);
  EXPECT_FALSE(lean[0].usage);
  EXPECT_FALSE(lean[3].args);

  // The second image names no media type and is given as PNG, and the third refers to a URL and
  // gives no image. The message has images alone and an empty text.
  auto images = r.parse(R"({"type":"user","message":{"role":"user","content":[{"type":"image","source":{"data":"AA","media_type":"image/gif"}},{"type":"image","source":{"data":"BB"}},{"type":"image","source":{"type":"url","url":"u"}}]}})");
  auto with = ex::extract_messages("claude", images, false);
  ASSERT_EQ(with.size(), 1u);
  EXPECT_EQ(with[0].text, "");
  EXPECT_EQ(with[0].images, (std::vector<std::string>{"data:image/gif;base64,AA", "data:image/png;base64,BB"}));
  // In the lean form the images are not collected, and with no text either nothing is left to make
  // a message of.
  EXPECT_TRUE(ex::extract_messages("claude", images, true).empty());

  // Text on both sides of a tool result is joined, "x" and "y" to "xy", and comes after the
  // result, although part of it was written before.
  auto result_then_text = r.parse(R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"x"},{"type":"tool_result","content":[{"type":"text","text":"r"}]},{"type":"text","text":"y"}]}})");
  auto rt = ex::extract_messages("claude", result_then_text, false);
  EXPECT_EQ(roles_texts(rt), (std::vector<std::string>{"__tool_result__:", "user:xy"}));
  EXPECT_EQ(rt[0].result, dispatch::json::parse(R"([{"type":"text","text":"r"}])"));

  EXPECT_TRUE(ex::extract_messages("claude", r.parse(R"({"type":"system","subtype":"compact_boundary"})"), false).empty());
  // The token count after compaction becomes a usage with input and total both at 7. Without
  // metadata, or with the fractional 7.5 below, the record gives nothing.
  auto boundary = ex::extract_messages(
      "claude", r.parse(R"({"type":"system","subtype":"compact_boundary","compactMetadata":{"post_tokens":7}})"), false);
  ASSERT_EQ(boundary.size(), 1u);
  EXPECT_EQ(boundary[0].usage, (dispatch::json{{"input_tokens", 7}, {"total_tokens", 7}}));
  EXPECT_TRUE(ex::extract_messages(
      "claude", r.parse(R"({"type":"system","subtype":"compact_boundary","compactMetadata":{"postTokens":7.5}})"), false).empty());
}

// A name written twice means its first value, as a member look-up finds it,
// in the record, its message and its blocks alike; the record's effort comes
// before the message's.
TEST(Extract, ClaudeRecordsReadTheFirstOfARepeatedName) {
  struct Case {
    const char* name;
    const char* record;
    std::vector<std::string> out;
    std::optional<std::string> effort, model;
  };
  // The expected values show the order of the sources. The role in the message wins over the
  // record's type, and the type is used when there is no role. Effort "low" from the record beats
  // "high" from the message, which counts only when the record has none.
  std::vector<Case> cases = {
      {"type", R"({"type":"assistant","type":"user","message":{"content":"a"}})", {"assistant:a"}, {}, {}},
      {"message", R"({"type":"user","message":{"content":"first"},"message":{"content":"second"}})", {"user:first"}, {}, {}},
      {"role", R"({"type":"user","message":{"role":"assistant","role":"tool","content":"a"}})", {"assistant:a"}, {}, {}},
      {"content", R"({"type":"user","message":{"content":"a","content":"b"}})", {"user:a"}, {}, {}},
      {"block type and text",
       R"({"type":"assistant","message":{"content":[{"type":"text","type":"thinking","text":"a","text":"b","thinking":"t"}]}})",
       {"assistant:a"}, {}, {}},
      {"record effort first",
       R"({"type":"assistant","effort":"low","effort":"mid","message":{"effort":"high","model":"m","model":"n","content":"a"}})",
       {"assistant:a"}, "low", "m"},
      {"message effort without one in the record",
       R"({"type":"assistant","message":{"effort":"high","content":"a"}})", {"assistant:a"}, "high", {}},
      {"isMeta", R"({"type":"user","isMeta":true,"isMeta":false,"message":{"content":"a"}})", {}, {}, {}},
      {"message not an object", R"({"type":"user","message":"a"})", {}, {}, {}},
      {"timestamp", R"({"type":"user","timestamp":"t1","timestamp":"t2","message":{"content":"a"}})", {"user:a"}, {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Records r;
    // Runs each record through the plain extraction and through the stateful parser, because both
    // must settle repeated names the same way.
    for (bool filtered : {false, true}) {
      auto parser = history::record_parser_for("claude", false);
      auto out = filtered ? parser(r.parse(c.record)) : ex::extract_messages("claude", r.parse(c.record), false);
      EXPECT_EQ(roles_texts(out), c.out);
      // Nothing came out, as the case expects, so there is no first message to inspect.
      if (out.empty()) continue;
      EXPECT_EQ(out[0].effort, c.effort);
      EXPECT_EQ(out[0].model, c.model);
      // The timestamp is checked only for the case with this exact name. Renaming that case would
      // silently turn the check off.
      if (std::string_view(c.name) == "timestamp") {
        EXPECT_EQ(out[0].ts, "t1");
      }
    }
  }
}

TEST(Extract, OtherEnginesEdgeRecords) {
  Records r;
  struct Case {
    const char* engine;
    std::string record;
    std::vector<std::string> out;
  };
  // Edge rules by engine: a grok synthetic_reason drops the record even when it is null, a tool
  // call without a name is shown as "tool", Codex joins text items whatever their type says, and
  // an unknown engine gives no messages instead of an error.
  std::vector<Case> cases = {
      {"grok", R"({"type":"user","content":"x","synthetic_reason":null})", {}},
      {"grok", R"({"type":"assistant","content":"","tool_calls":[{"function":{"name":"a"}},{}]})", {"tool:a", "tool:tool"}},
      {"grok", R"({"type":"reasoning","summary":"s"})", {"thinking:s"}},
      {"kimi", R"({"type":"context.append_loop_event","event":{"type":"content.part","part":{"type":"text","text":"  "}}})", {}},
      {"kimi", R"({"type":"context.append_loop_event","event":{"type":"content.part","part":{"type":"tool_call"}}})", {"tool:tool"}},
      {"codex", R"({"type":"event_msg","payload":{"type":"token_count","info":null}})", {}},
      {"codex", R"({"type":"event_msg","payload":{"type":"token_count","info":{"model_context_window":5}}})", {}},
      {"codex", R"({"type":"response_item","payload":{"type":"message","role":"system","content":"x"}})", {}},
      {"codex", R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"a","text":"a"},{"type":"b","text":"b"}]}})", {"assistant:ab"}},
      {"codex", R"({"type":"response_item","payload":{"type":"function_call","name":"shell"}})", {}},
      {"pi", R"({"type":"message","message":{"role":"user","content":"x"}})", {"user:x"}},
      {"nobody", R"({"type":"user","content":"x"})", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(roles_texts(ex::extract_messages(c.engine, r.parse(c.record), false)), c.out);
  }
  // A usage that is not an object is passed on without the window.
  auto number = ex::extract_messages(
      "codex", r.parse(R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":42,"model_context_window":5}}})"), false);
  ASSERT_EQ(number.size(), 1u);
  EXPECT_EQ(number[0].usage, dispatch::json(42));
  // DSH reminders after leading blanks, and the runtime context, are not the user's.
  EXPECT_TRUE(ex::extract_messages("dsh", r.parse(R"({"type":"user/message","data":{"content":"\n <system-reminder>x"}})"), false).empty());
  // A fractional time is not turned into a timestamp, but the message itself is still returned.
  EXPECT_EQ(ex::extract_messages("dsh", r.parse(R"({"type":"user/message","time":1.5,"data":{"content":"hi"}})"), false)[0].ts,
            std::nullopt);
}

// The function accepts both a simdjson element and a dispatch::json value, so one table runs
// through both and they cannot drift apart.
TEST(Extract, ContentTextSameForBothValueKinds) {
  Records r;
  struct Case {
    std::string value;
    std::string text;
  };
  // Where the text stands matters: an image item inside "parts" gives its text, while the same
  // item in a plain array is skipped. In the fourth case a missing or non-string type counts as
  // text, a text item without text adds nothing and the number is ignored, which leaves "abc".
  std::vector<Case> cases = {
      {R"({"parts":[{"type":"image","text":"x"}]})", "x"},
      {R"([{"type":"image","text":"x"}])", ""},
      {R"(["a","b"])", "ab"},
      {R"([{"text":"a"},{"type":7,"text":"b"},{"type":"text","text":"c"},{"type":"text"},3])", "abc"},
      {R"({"text":"t","parts":"no"})", "t"},
      {R"("s")", "s"},
      {R"(12)", ""},
      {R"(null)", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(engine::content_text(r.parse(c.value)), c.text);
    EXPECT_EQ(engine::content_text(dispatch::json::parse(c.value)), c.text);
  }
  // The pointer form takes null as a value that is not there and gives an empty text. The cast is
  // needed to choose that overload.
  EXPECT_EQ(engine::content_text(static_cast<const dispatch::json*>(nullptr)), "");
}

// ---------------------------------------------------------------------------
// Assembly and summaries.

ExtractedMessage msg(const char* role, const char* text, std::optional<std::string> ts = std::nullopt) {
  return ExtractedMessage(role, text, std::move(ts));
}
// A marker rather than a message: assembly moves its usage onto an assistant message and drops the
// marker from the output.
ExtractedMessage usage(dispatch::json u) {
  auto m = msg("__usage__", "");
  m.usage = std::move(u);
  return m;
}
// A tool message carries the tool's name as its text. The call id is optional, as the matching of
// results works differently with and without one.
ExtractedMessage tool(const char* name, std::optional<std::string> call = std::nullopt) {
  auto m = msg("tool", name);
  m.call_id = std::move(call);
  return m;
}
// Also a marker. Assembly puts its value on a waiting tool message, and a result that finds none
// is lost.
ExtractedMessage result(dispatch::json r, std::optional<std::string> call = std::nullopt) {
  auto m = msg("__tool_result__", "");
  m.result = std::move(r);
  m.call_id = std::move(call);
  return m;
}

// The first usage has no assistant before it and is dropped. The second goes to "b", and so does
// the third, although a tool message stands between them.
TEST(Assemble, UsageTargets) {
  std::vector<ExtractedMessage> in;
  in.push_back(usage({{"input_tokens", 1}}));
  in.push_back(msg("assistant", "a"));
  in.push_back(msg("assistant", "b"));
  in.push_back(usage({{"input_tokens", 2}, {"model_context_window", 100}}));
  in.push_back(msg("tool", "t"));
  in.push_back(usage({{"input_tokens", 3}}));
  auto out = history::assemble_messages(std::move(in));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FALSE(out[0].usage);
  // The later usage replaces the earlier one, 2 becoming 3, but the context window of 100 is kept
  // because the later one does not give a window.
  EXPECT_EQ(out[1].usage, (dispatch::json{{"input_tokens", 3}, {"model_context_window", 100}}));
  // Numbers start at 1 and are given to the messages that remain, so the three usage markers leave
  // no gaps.
  EXPECT_EQ((std::vector<std::int64_t>{out[0].seq, out[1].seq, out[2].seq}), (std::vector<std::int64_t>{1, 2, 3}));
}

// With an id, a result goes to the latest tool with that id: "second" gets r1. The second result
// for c1 is then lost and does not move on to "first", and an unknown id matches nothing. Without
// an id, the latest waiting tool is taken, so B is filled before A.
TEST(Assemble, ResultsByIdAndByLatest) {
  std::vector<ExtractedMessage> in;
  in.push_back(tool("first", "c1"));
  in.push_back(tool("second", "c1"));
  in.push_back(result("r1", "c1"));
  in.push_back(result("r2", "c1"));
  in.push_back(result("lost", "unknown"));
  in.push_back(tool("A"));
  in.push_back(tool("B"));
  in.push_back(result("toB"));
  in.push_back(result("toA"));
  in.push_back(result("dropped"));
  in.push_back(result("really dropped"));
  auto m = msg("__tool_result__", "");
  in.push_back(std::move(m));  // no result at all
  in.push_back(tool("plan"));
  in.push_back(result(dispatch::json::parse(R"({"details":{"phases":[{"name":"P","tasks":[{"content":"do","status":"done"}]}]}})")));
  auto out = history::assemble_messages(std::move(in));
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[1].result, dispatch::json("r1"));
  EXPECT_EQ(out[2].result, dispatch::json("toA"));
  EXPECT_EQ(out[3].result, dispatch::json("toB"));
  // The third result without id finds the oldest tool still waiting.
  EXPECT_EQ(out[0].result, dispatch::json("dropped"));
  // The phases are flattened into items that each name their phase, the status "done" becomes
  // "complete", and the list is marked as replacing the one before.
  EXPECT_EQ(out[4].todos, dispatch::json::parse(R"({"items":[{"content":"do","status":"complete","phase":"P"}],"replace":true})"));
}

TEST(Assemble, Durations) {
  struct Case {
    const char* name;
    std::optional<std::string> user_ts, reply_ts;
    std::optional<std::int64_t> own, expected;
  };
  // The time runs from the user message to the reply: 00:00:00 to 00:01:30 gives 90,000 ms. A
  // reply dated before the question, or 25 hours after it, gets no duration rather than a doubtful
  // one.
  std::vector<Case> cases = {
      {"90 s", "2026-01-01T00:00:00Z", "2026-01-01T00:01:30Z", std::nullopt, 90'000},
      {"25 h", "2026-01-01T00:00:00Z", "2026-01-02T01:00:00Z", std::nullopt, std::nullopt},
      {"before the user", "2026-01-01T00:01:00Z", "2026-01-01T00:00:00Z", std::nullopt, std::nullopt},
      {"user ts unreadable", "soon", "2026-01-01T00:00:00Z", std::nullopt, std::nullopt},
      {"own duration kept", "2026-01-01T00:00:00Z", "2026-01-01T00:01:30Z", 5, 5},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ExtractedMessage> in;
    // An older question with a readable time. The first case would give 150,000 if the time ran
    // from here, and the case with the unreadable "soon" would give a value instead of none.
    in.push_back(msg("user", "earlier", "2025-12-31T23:59:00Z"));
    in.push_back(msg("user", "q", c.user_ts));
    in.push_back(msg("thinking", "t", c.reply_ts));
    auto reply = msg("assistant", "a", c.reply_ts);
    // A duration the message already has is kept: the case with 5 stays at 5 although its
    // timestamps would give 90,000.
    reply.duration_ms = c.own;
    in.push_back(std::move(reply));
    auto out = history::assemble_messages(std::move(in));
    ASSERT_EQ(out.size(), 4u);
    // Thinking has the same timestamp as the reply but gets no duration. Only the assistant
    // message after it does.
    EXPECT_FALSE(out[2].duration_ms);
    EXPECT_EQ(out[3].duration_ms, c.expected);
  }
}

TEST(Summary, TitlePreviewCountAndTimes) {
  struct Case {
    const char* name;
    std::vector<ExtractedMessage> in;
    history::SessionSummary expected;
  };
  std::string long_reply(130, 'r');
  std::vector<Case> cases;
  // The expected values are first time, last time, title, preview and count. Both times are
  // 2026-01-01T00:00:00Z in milliseconds, and the title has lost the file block, the image marker
  // and the blank before it.
  cases.push_back({"file block and image marker",
                   {msg("user", "<file path=\"a.rs\">fn x() {}</file>Rename the field [Image #1]", "2026-01-01T00:00:00Z")},
                   {1767225600000, 1767225600000, "Rename the field", "", 1}});
  // With no closing tag to look for, only the opening tag is taken out and the text behind it
  // becomes the title.
  cases.push_back({"file block without its closing tag", {msg("user", "<file a.rs>body")}, {std::nullopt, std::nullopt, "body", "", 1}});
  // The first two lack a number or a name after the colon and stay. The last two are removed, and
  // the blanks that stood before them remain, hence the two spaces before "ok".
  cases.push_back({"markers that are not images stay",
                   {msg("user", "[Image #x] [Image #2: ] [Image #3, 4x5] [Image #4: a.png]ok")},
                   {std::nullopt, std::nullopt, "[Image #x] [Image #2: ]  ok", "", 1}});
  // The injected record is passed over for the title but still counts as a message.
  cases.push_back({"injected context then a real prompt",
                   {msg("user", "<system-reminder>x</system-reminder>"), msg("user", "Second")},
                   {std::nullopt, std::nullopt, "Second", "", 2}});
  // The leading blanks are trimmed before the cut: the tag has 17 characters, so 63 of the 100
  // letters fit into 80.
  cases.push_back({"no title found: first user text cut to 80",
                   {msg("user", ("  <system-reminder>" + std::string(100, 's')).c_str())},
                   {std::nullopt, std::nullopt, "<system-reminder>" + std::string(63, 's'), "", 1}});
  // The tool and thinking messages that follow do not displace the preview, and they are counted,
  // which makes 4.
  cases.push_back({"preview is the last assistant, cut to 120",
                   {msg("user", "q"), msg("assistant", long_reply.c_str()), msg("tool", "Bash"), msg("thinking", "t")},
                   {std::nullopt, std::nullopt, "q", std::string(120, 'r'), 4}});
  // A blank text alone would not be counted, as the assistant record in this case shows. The image
  // is what makes this message count.
  auto image_only = msg("user", " ");
  image_only.images = {"data:x"};
  // Counted are the question and the image-only message. The last of them has no timestamp, so the
  // last time is empty and does not fall back to the time of the question.
  cases.push_back({"markers and blank records are not counted; the last ts may be absent",
                   {msg("user", "q", "2026-01-01T00:00:00Z"), usage({}), result("r"), msg("assistant", " "),
                    std::move(image_only)},
                   {1767225600000, std::nullopt, "q", "", 2}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A builder gathers one session, so each case needs its own. Messages are added in order
    // because the preview and the last time depend on what came last.
    history::SummaryBuilder b;
    for (auto& m : c.in) b.add(m);
    auto got = b.finish();
    // Comparing the JSON text makes a failure print both summaries in full.
    EXPECT_EQ(summary_json(got).dump(), summary_json(c.expected).dump());
  }
}

}  // namespace

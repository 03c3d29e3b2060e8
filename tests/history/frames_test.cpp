// Internal frames, the message filter and the message record's JSON form.
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "history/frames.hpp"
#include "history/message.hpp"
#include "support/temp_home.hpp"

namespace {

namespace ex = history::extract;
using ex::ExtractedMessage;

// Nothing is checked here, so the tests can also build frames with names or payloads that must be
// refused.
std::string frame(const std::string& name, const std::string& payload) {
  return "<PALLIX_INTERNAL_" + name + ">" + payload + "</PALLIX_INTERNAL_" + name + ">";
}

// Hashes the bytes with the sha256sum command, which gives an expected value that does not depend
// on the code under test. If the command cannot be started, the result is an empty string and the
// comparison in the caller fails.
std::string sha256sum_of(const std::string& bytes) {
  testing_support::ScratchDir dir("sha");
  auto file = dir / "frame";
  testing_support::write_file(file, bytes);
  std::string out;
  FILE* p = ::popen(("sha256sum '" + file.string() + "'").c_str(), "r");
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  // The output starts with 64 hex digits, followed by the file name. A shorter output does not
  // throw, as substr starts at 0.
  return out.substr(0, 64);
}

TEST(Frames, AcceptedFrameHash) {
  // 17 bytes of opening prefix, 18 of closing prefix, one-byte name, two ">".
  const std::string at_limit = frame("X", "\"" + std::string(65'536 - 39 - 2, 'a') + "\"");
  // The tags take 17 + 1 + 1 bytes before the payload and 18 + 1 + 1 after it, 39 in all. With two
  // quotes and 65,495 letters that makes 65,536. If this sum slipped, the two size cases would no
  // longer sit on either side of the limit, so the test stops here.
  ASSERT_EQ(at_limit.size(), 65'536u);
  const std::string over_limit = frame("X", "\"" + std::string(65'536 - 39 - 1, 'a') + "\"");
  const std::string name128(128, 'n'), name129(129, 'n');
  const std::string plain = frame("plan_v-2", "{\"ok\": [1, 2.5, null]}");
  struct Case {
    std::string label;
    std::string text;
    bool hashed;
  };
  // White space is allowed around the payload but not around the frame, and the payload must be
  // exactly one JSON value. In the case of the repeated closing tag, the text up to the last tag
  // would be a valid JSON string, yet it is refused: a payload cannot contain its own closing tag.
  const Case cases[] = {
      {"object payload", plain, true},
      {"white space around the payload", frame("p", " \n 42 \t"), true},
      {"65,536 bytes", at_limit, true},
      {"65,537 bytes", over_limit, false},
      {"name of 128 bytes", frame(name128, "{}"), true},
      {"name of 129 bytes", frame(name129, "{}"), false},
      {"empty name", frame("", "{}"), false},
      {"name with a dot", frame("a.b", "{}"), false},
      {"name with a space", frame("a b", "{}"), false},
      {"name with a non-ASCII letter", frame("é", "{}"), false},
      {"leading space", " " + plain, false},
      {"trailing line feed", plain + "\n", false},
      {"text after the closing tag", plain + "x", false},
      {"plain-word payload", frame("p", "just words"), false},
      {"empty payload", frame("p", " "), false},
      {"two values", frame("p", "1 2"), false},
      {"closing tag of another name", "<PALLIX_INTERNAL_a>{}</PALLIX_INTERNAL_b>", false},
      {"closing tag repeated", "<PALLIX_INTERNAL_a>\"</PALLIX_INTERNAL_a>\"</PALLIX_INTERNAL_a>", false},
      {"no closing bracket", "<PALLIX_INTERNAL_a", false},
  };
  for (const auto& c : cases) {
    auto hash = ex::accepted_frame_hash(c.text);
    EXPECT_EQ(hash.has_value(), c.hashed) << c.label;
    if (hash) {
      // The hash covers the whole text, tags included, not just the payload.
      EXPECT_EQ(*hash, ex::sha256_hex(c.text)) << c.label;
    }
  }
  // The loop compares two functions of the same library with each other; these two lines tie the
  // result to an outside tool, for a short frame and for the longest one allowed.
  EXPECT_EQ(*ex::accepted_frame_hash(plain), sha256sum_of(plain));
  EXPECT_EQ(*ex::accepted_frame_hash(at_limit), sha256sum_of(at_limit));
  EXPECT_FALSE(ex::is_frame_name(name129));
  EXPECT_TRUE(ex::is_frame_name("A-z_09"));
}

TEST(Frames, StripAcceptedFrames) {
  const std::string f = frame("plan", "{\"a\":1}");
  // Same name, different payload: only the hash decides whether a frame is removed.
  const std::string other = frame("plan", "{\"a\":2}");
  const std::set<std::string> accepted = {*ex::accepted_frame_hash(f)};
  struct Case {
    std::string label;
    std::string text;
    std::string stripped;
  };
  // Once a frame is removed, the outer white space goes too, while inner white space stays: "a",
  // line feed, frame, " b ", frame becomes "a", line feed, " b". An unclosed tag with a valid name
  // shields the accepted frame after it, but a tag with an invalid name does not.
  const Case cases[] = {
      {"two copies", "a\n" + f + " b " + f, "a\n b"},
      {"white space around", " \n" + f + "\n ", ""},
      {"a word and the frame", "word\n" + f, "word"},
      {"unaccepted frame", "word\n" + other, "word\n" + other},
      {"unclosed tag before an accepted frame", "x <PALLIX_INTERNAL_y>{ " + f, "x <PALLIX_INTERNAL_y>{ " + f},
      {"invalid name before an accepted frame", "<PALLIX_INTERNAL_a b> " + f, "<PALLIX_INTERNAL_a b>"},
      {"prefix without a bracket", f + " <PALLIX_INTERNAL_", "<PALLIX_INTERNAL_"},
      {"frames of both kinds", other + f + other, other + other},
  };
  for (const auto& c : cases) EXPECT_EQ(ex::strip_accepted_frames(c.text, accepted), c.stripped) << c.label;
  // With no accepted hashes nothing is removed, and then the outer spaces must stay as well.
  EXPECT_EQ(ex::strip_accepted_frames(" " + f + " ", {}), " " + f + " ");

  // Nothing removed: the very buffer that came in goes back out.
  std::string long_text = "unchanged reply, long enough to live on the heap: " + other;
  // Taken before the move. The text has to be too long for inline storage, since a short string
  // lives inside the object and its address would change with every move. It also holds an
  // unaccepted frame, so finding a frame is not yet a reason to copy.
  const char* data = long_text.data();
  std::string back = ex::strip_accepted_frames(std::move(long_text), accepted);
  EXPECT_EQ(back.data(), data);
}

TEST(Frames, CutInternalTails) {
  const std::string sys = "\n\n[PALLIX internal system-tail]\n";
  const std::string req = "\n\n[PALLIX internal request-tail]\n";
  EXPECT_EQ(ex::cut_internal_tails("hello" + sys + "secret"), "hello");
  // With both markers present, the earlier one decides, whichever kind it is; the next line swaps
  // them.
  EXPECT_EQ(ex::cut_internal_tails("hello" + req + "a" + sys + "b"), "hello");
  EXPECT_EQ(ex::cut_internal_tails("hello" + sys + "a" + req + "b"), "hello");
  // The blank line before the marker is part of it. After a single line feed the same words are
  // ordinary text and stay.
  EXPECT_EQ(ex::cut_internal_tails("hello\n[PALLIX internal system-tail]\n"), "hello\n[PALLIX internal system-tail]\n");
  EXPECT_EQ(ex::cut_internal_tails("plain"), "plain");
}

TEST(Frames, FilterMessageByRole) {
  const std::string f = frame("plan", "{\"a\":1}");
  const std::set<std::string> accepted = {*ex::accepted_frame_hash(f)};
  auto msg = [](std::string role, std::string text, bool image = false) {
    ExtractedMessage m(std::move(role), std::move(text), "2024-01-01T00:00:00Z");
    if (image) m.images.push_back("data:image/png;base64,AA==");
    return m;
  };
  struct Case {
    std::string label;
    ExtractedMessage in;
    std::optional<std::string> text;  // nothing: left out
  };
  // An image keeps a message whose text ends up empty; without one the message is left out.
  // Accepted frames are removed from assistant replies only, and tool and thinking texts pass
  // through unchanged, even when the text is an accepted frame.
  const Case cases[] = {
      {"reply of only an accepted frame", msg("assistant", "\n" + f + "  "), std::nullopt},
      {"same, with an image", msg("assistant", "\n" + f + "  ", true), ""},
      {"word and accepted frame", msg("assistant", "word\n" + f), "word"},
      {"reply without frames", msg("assistant", "  spaced  "), "  spaced  "},
      {"user text keeps frames", msg("user", "look " + f), "look " + f},
      {"user tail cut, then cleaned",
       msg("user", "<user_query>hello</user_query>\n\n[PALLIX internal system-tail]\nsecret"), "hello"},
      {"user injected context", msg("user", " <system-reminder>r</system-reminder>"), std::nullopt},
      {"user blank", msg("user", "<environment_context>e</environment_context>  "), std::nullopt},
      {"user blank with an image", msg("user", "   ", true), ""},
      {"tool untouched", msg("tool", "  Read file  "), "  Read file  "},
      {"thinking untouched", msg("thinking", f), f},
  };
  for (const auto& c : cases) {
    auto out = ex::filter_message(c.in, accepted);
    // Has to be fatal: the checks below dereference c.text whenever a message came back.
    ASSERT_EQ(out.has_value(), c.text.has_value()) << c.label;
    if (out) {
      EXPECT_EQ(out->text, *c.text) << c.label;
      EXPECT_EQ(out->ts, c.in.ts) << c.label;
      EXPECT_EQ(out->images, c.in.images) << c.label;
    }
  }
  // Unchanged messages keep their buffers.
  for (std::string role : {"assistant", "user"}) {
    ExtractedMessage m(role, "a reply long enough to be stored on the heap, not inline", std::nullopt);
    const char* data = m.text.data();
    auto out = ex::filter_message(std::move(m), accepted);
    ASSERT_TRUE(out);
    // The user path also runs the tail cut and the cleanup, and neither may copy a text it leaves
    // as it is.
    EXPECT_EQ(out->text.data(), data) << role;
  }
}

TEST(MessageRecord, WrittenWithoutAndWithOptionalKeys) {
  history::Message bare;
  bare.seq = 1;
  bare.role = "user";
  bare.text = "hi";
  // A missing ts is written as null, while the other unset optional fields leave out their keys.
  EXPECT_EQ(dispatch::json(bare).dump(), R"({"seq":1,"role":"user","text":"hi","ts":null})");

  history::Message full;
  full.seq = 7;
  full.role = "tool";
  full.text = "Edit";
  full.ts = "1700000000";
  full.path = "src/a.cpp";
  // "z" stands before "a" on purpose: the keys must come out in the order they were read, not
  // sorted.
  full.args = dispatch::json::parse(R"({"z":1,"a":2})");
  full.result = dispatch::json("done");
  full.todos = dispatch::json::parse(R"({"items":[],"replace":true})");
  // The output count is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold
  // exactly. The value 2.0 must keep its fraction and not turn into 2.
  full.usage = dispatch::json::parse(R"({"output":18446744073709551615,"input":-3,"ratio":0.5,"whole":2.0})");
  full.model = "m";
  full.effort = "high";
  full.duration_ms = 1500;
  full.images = {"/tmp/a.png"};
  EXPECT_EQ(dispatch::json(full).dump(),
            R"({"seq":7,"role":"tool","text":"Edit","ts":"1700000000","path":"src/a.cpp","args":{"z":1,"a":2},)"
            R"("result":"done","todos":{"items":[],"replace":true},)"
            R"("usage":{"output":18446744073709551615,"input":-3,"ratio":0.5,"whole":2.0},)"
            R"("model":"m","effort":"high","durationMs":1500,"images":["/tmp/a.png"]})");

  ExtractedMessage made("__usage__", "", std::nullopt);
  EXPECT_TRUE(made.images.empty());
  EXPECT_FALSE(made.usage || made.call_id || made.duration_ms || made.path);
}

}  // namespace

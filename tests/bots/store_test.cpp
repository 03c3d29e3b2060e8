// The bot store on real folders: what bot.json files read as (and the exact
// refusals), what a save writes, the checks and normalisations of a create or
// a change, the free-slug search, and the three repairs: atomic files, one
// slug per concurrent create, and no write outside bots/.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bots/store.hpp"
#include "db/db.hpp"
#include "util/arg_record.hpp"
#include "support/temp_home.hpp"

// Records are built with designated initializers, the rest of their fields
// keeping their defaults; g++ 12 warns about each field left out. Pushed and
// popped, since the file shares a unity batch with others.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// The smallest record that reads: each of its keys is required. It is 128 characters long on one
// line, and the column numbers expected below depend on that length, so any edit here shifts them.
constexpr const char* kRequired =
    R"({"id":"b1","slug":"b1","name":"B","avatar":{"type":"generated"},"source":"custom","schemaVersion":1,"createdAt":1,"updatedAt":2})";

// kRequired with `extra` spliced in before its closing brace.
std::string with(const std::string& extra) {
  std::string s = kRequired;
  // The comma takes column 128, where the closing brace was, so the extra text starts at column
  // 129. That is the column reported for a repeated schemaVersion key.
  s.insert(s.size() - 1, "," + extra);
  return s;
}

// The three ways a load can end, flattened so that a table row can compare them as text.
struct Loaded {
  std::string outcome;  // "<bot>", "<none>" or the failure
  std::string err;      // standard error
  std::optional<bots::Bot> bot;
};

// Overwrites bot.json in the folder and loads it, so one folder serves a whole table of cases.
Loaded load_text(const fs::path& folder, const std::string& text) {
  write_file(folder / "bot.json", text);
  ::testing::internal::CaptureStderr();
  auto r = bots::load_bot(folder);
  Loaded out;
  out.err = ::testing::internal::GetCapturedStderr();
  // A failure and an empty optional are different results: the first means the file could not be
  // read, the second that there is no usable record in it.
  if (!r)
    out.outcome = r.error();
  else if (!*r)
    out.outcome = "<none>";
  else {
    out.outcome = "<bot>";
    out.bot = **r;
  }
  return out;
}

TEST(BotFile, RecordsThatReadAndRecordsThatAreRefused) {
  ScratchDir dir("bot-file");
  const auto folder = dir / "b1";
  const auto file = (folder / "bot.json").string();
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Null is accepted for title and builtinId but refused for pinned. Keys are case-sensitive, so
  // "Pinned" is an unknown key and is ignored whatever its type. A repeated key is reported before
  // missing ones, as the row with two names and no id shows. Whitespace may follow the record, but
  // a byte order mark may not precede it.
  const Case cases[] = {
      {kRequired, ""},
      {std::string(kRequired) + "\n \n", ""},
      {with(R"("color":[1,2],"Pinned":"x","pinned":true)"), ""},
      {with(R"("title":null,"builtinId":null)"), ""},
      {with(R"("schemaVersion":2)"), "duplicate field `schemaVersion` at line 1 column 129"},
      {R"({"name":"x","name":"y"})", "duplicate field `name` at line 1 column 13"},
      {"{}", "missing field `id` at line 1 column 1"},
      {R"({"id":"b1"})", "missing field `slug` at line 1 column 1"},
      {with(R"("pinned":null)"), "invalid type: null, expected a boolean at line 1 column 138"},
      {with(R"("hidden":"yes")"), "invalid type: string \"yes\", expected a boolean at line 1 column 138"},
      {with(R"("title":5)"), "invalid type: integer `5`, expected a string at line 1 column 137"},
      {std::string(kRequired) + " {}", "trailing characters after the JSON value at line 1 column 130"},
      {"[1]", "invalid type: a sequence, expected struct BotMeta at line 1 column 1"},
      {"\xEF\xBB\xBF" + std::string(kRequired), "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto got = load_text(folder, c.text);
    if (c.error.empty()) {
      EXPECT_EQ(got.outcome, "<bot>") << c.text << "\n" << got.err;
      EXPECT_EQ(got.err, "") << c.text;
    } else {
      // A corrupt record is not a failure of the load: it reads as no bot, and the reason goes to
      // standard error.
      EXPECT_EQ(got.outcome, "<none>") << c.text;
      EXPECT_EQ(got.err, "[bots] corrupt " + file + ", skipping: " + c.error + "\n") << c.text;
    }
  }
}

// Fields of each nested record and of the times, one key changed at a time in
// a record laid out one key a line, so every refusal names its line.
TEST(BotFile, NestedRecordsAndNumbers) {
  ScratchDir dir("bot-nested");
  const auto folder = dir / "b1";
  auto record = [](const std::string& key, const std::string& value) {
    // The ordered variant keeps the keys in the order they were written; the plain json type would
    // sort them.
    nlohmann::ordered_json base = nlohmann::ordered_json::parse(kRequired);
    std::string text = "{\n";
    for (auto& [k, v] : base.items())
      if (k != key) text += "  \"" + k + "\": " + v.dump() + ",\n";
    return text + "  \"" + key + "\": " + value + "\n}\n";
  };
  struct Case {
    std::string key, value, error;  // error empty: reads
  };
  // Columns include the two-space indent: in a line starting with "avatar": the value begins at
  // column 13. The number rows probe the edges: 4294967296 is one past the 32-bit limit, and
  // 18446744073709551615 is the largest 64-bit value that reads, while one more is parsed as a
  // floating-point number and refused. A schemaVersion of 2 and a runtime kind of gemini both
  // read, so loading does not judge such values.
  const Case cases[] = {
      {"avatar", R"({"type":"emoji","value":null,"shape":"s","color":"c","face":"f","x":[1]})", ""},
      {"avatar", R"({"value":"v"})", "missing field `type` at line 9 column 13"},
      {"avatar", R"({"type":null})", "invalid type: null, expected a string at line 9 column 21"},
      {"avatar", R"({"type":"generated","hue":"200"})", "invalid type: string \"200\", expected a number at line 9 column 39"},
      {"avatar", R"({"type":"generated","color":5})", "invalid type: integer `5`, expected a string at line 9 column 41"},
      {"avatar", R"({"type":"generated","type":"emoji"})", "duplicate field `type` at line 9 column 33"},
      {"runtime", R"({"kind":"direct"})", "missing field `permissionMode` at line 10 column 14"},
      {"runtime", R"({})", "missing field `kind` at line 10 column 14"},
      {"runtime", R"({"kind":"x","permissionMode":"y","extraArgs":null})",
       "invalid type: null, expected a sequence at line 10 column 59"},
      {"runtime", R"({"kind":"gemini","permissionMode":"yolo","model":null})", ""},
      {"capabilities", R"({})", ""},
      {"capabilities", R"({"skills":[1]})", "invalid type: integer `1`, expected a string at line 10 column 30"},
      {"memory", R"({"enabled":true,"writeApproval":false,"memoryCharLimit":0,"reviewEnabled":true})",
       "missing field `reviewEveryNTurns` at line 10 column 13"},
      {"memory", R"({"enabled":true,"writeApproval":false,"memoryCharLimit":-1,"reviewEnabled":true,"reviewEveryNTurns":1})",
       "invalid value: integer `-1`, expected an unsigned 32-bit integer at line 10 column 69"},
      {"memory",
       R"({"enabled":true,"writeApproval":false,"memoryCharLimit":4294967296,"reviewEnabled":true,"reviewEveryNTurns":1})",
       "invalid value: integer `4294967296`, expected an unsigned 32-bit integer at line 10 column 69"},
      {"memory",
       R"({"enabled":true,"writeApproval":false,"memoryCharLimit":2200.0,"reviewEnabled":true,"reviewEveryNTurns":1})",
       "invalid type: floating-point number `2200.0`, expected an unsigned 32-bit integer at line 10 column 69"},
      {"memory", "null", "invalid type: null, expected struct BotMemoryConfig at line 10 column 13"},
      {"createdAt", "18446744073709551615", ""},
      {"createdAt", "18446744073709551616", "invalid type: floating-point number `1.8446744073709552e+19`, expected u64 at line 9 column 16"},
      {"createdAt", "1.7e12", "invalid type: floating-point number `1700000000000.0`, expected u64 at line 9 column 16"},
      {"schemaVersion", "-1", "invalid value: integer `-1`, expected an unsigned 32-bit integer at line 9 column 20"},
      {"schemaVersion", "2", ""},
  };
  for (const auto& c : cases) {
    auto got = load_text(folder, record(c.key, c.value));
    if (c.error.empty()) {
      EXPECT_EQ(got.outcome, "<bot>") << c.key << " " << c.value << "\n" << got.err;
    } else {
      // Compares the whole of standard error, so a second message for the same file would fail
      // here too.
      EXPECT_EQ(got.err, "[bots] corrupt " + (folder / "bot.json").string() + ", skipping: " + c.error + "\n")
          << c.key << " " << c.value;
    }
  }
}

TEST(BotFile, DefaultsUnchangedValuesAndTheWrittenLayout) {
  ScratchDir dir("bot-layout");
  const auto bots = dir / "bots";
  // The keys are out of order, one is unknown and the optional sections are missing, so the load
  // must depend neither on order nor on completeness.
  auto got = load_text(bots / "b1", R"({"updatedAt":2,"extra":{"a":[1]},"avatar":{"type":"image","hue":999,"color":"red"},
    "id":"b1","slug":"b1","name":"B","source":"custom","schemaVersion":1,"createdAt":1})");
  ASSERT_EQ(got.outcome, "<bot>") << got.err;
  const auto& m = got.bot->meta;
  // A missing section is filled with its defaults instead of being refused.
  EXPECT_EQ(m.runtime, bots::default_bot_runtime());
  EXPECT_EQ(m.memory, bots::BotMemoryConfig{});
  EXPECT_EQ(m.memory.memory_char_limit, 2200u);
  EXPECT_EQ(m.capabilities, bots::BotCapabilities{});
  EXPECT_FALSE(m.pinned || m.hidden || m.title || m.description || m.builtin_id);
  EXPECT_EQ(got.bot->soul, "");  // no SOUL.md
  // Loading keeps a hue outside 0 to 360 as it is; the clamping belongs to normalize_avatar.
  EXPECT_EQ(m.avatar.hue, 999.0);
  EXPECT_EQ(m.avatar.color, "red");

  // Written back: every key in its place, the absent texts null, the old
  // avatar keys and the unknown key gone, the out-of-domain values kept.
  bots::Bot bot = *got.bot;
  // The trailing newline is deliberate input: the soul must reach SOUL.md and come back untrimmed.
  bot.soul = "灵魂\n";
  ASSERT_TRUE(bots::save_bot(bots, bot));
  // Compared byte for byte, so key order, the two-space indent, the final newline and 999.0
  // printed as a floating-point number are all part of the file format.
  EXPECT_EQ(read_file(bots / "b1" / "bot.json"), R"({
  "id": "b1",
  "slug": "b1",
  "name": "B",
  "title": null,
  "description": null,
  "avatar": {
    "type": "image",
    "hue": 999.0
  },
  "capabilities": {
    "skills": [],
    "tools": [],
    "mcpServers": []
  },
  "runtime": {
    "kind": "direct",
    "model": null,
    "cwd": null,
    "extraArgs": [],
    "permissionMode": "ask"
  },
  "memory": {
    "enabled": true,
    "writeApproval": false,
    "memoryCharLimit": 2200,
    "reviewEnabled": true,
    "reviewEveryNTurns": 5
  },
  "source": "custom",
  "builtinId": null,
  "pinned": false,
  "hidden": false,
  "schemaVersion": 1,
  "createdAt": 1,
  "updatedAt": 2
}
)");
  EXPECT_EQ(read_file(bots / "b1" / "SOUL.md"), "灵魂\n");
  // AGENTS.md is written even when the instructions are empty.
  EXPECT_EQ(read_file(bots / "b1" / "AGENTS.md"), "");
  auto again = bots::load_bot(bots / "b1");
  ASSERT_TRUE(again && *again);
  // The save leaves out the avatar's old colour key, so it has to be cleared from the expected bot
  // before the two are compared.
  bot.meta.avatar.color.reset();
  EXPECT_EQ(**again, bot);
}

TEST(BotFolder, BlankMissingCorruptAndUnreadableFiles) {
  ScratchDir dir("bot-folders");
  const auto bots = dir / "bots";
  // A missing bots folder is an empty list, not a failure.
  EXPECT_EQ(bots::list_bots_in(bots).value().size(), 0u);  // no folder yet
  // A file with nothing but whitespace is passed over silently, unlike a corrupt one.
  write_file(bots / "blank" / "bot.json", " \n\t");
  fs::create_directories(bots / "empty");
  write_file(bots / "a-file", kRequired);
  write_file(bots / "corrupt" / "bot.json", "{");
  // The byte E9 is a Latin-1 letter and not valid UTF-8 on its own, so this file fails as
  // unreadable before any JSON is parsed.
  write_file(bots / "latin1" / "bot.json", "{\"id\":\"\xE9\"}");
  write_file(bots / "good" / "bot.json", kRequired);
  ::testing::internal::CaptureStderr();
  auto all = bots::list_bots_in(bots);
  auto err = ::testing::internal::GetCapturedStderr();
  // One bad folder must not fail the whole listing; the good bot still comes back.
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].meta.id, "b1");
  const auto latin1 = bots / "latin1";
  // Searched for, not compared as a whole, because the order in which folders are visited is not
  // fixed.
  EXPECT_NE(err.find("[bots] corrupt " + (bots / "corrupt" / "bot.json").string() +
                     ", skipping: unexpected end of input while parsing an object at line 1 column 2\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[bots] " + latin1.string() + ": Failed to read " + (latin1 / "bot.json").string() +
                     ": stream did not contain valid UTF-8\n"),
            std::string::npos)
      << err;
  // Exactly two lines, which also shows that the blank file, the empty folder and the stray plain
  // file were skipped without a message.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

// A minimal bot with its id as slug, meant for save_bot. That path skips the checks of create_bot,
// so tests can fix the ids, slugs and times they need.
bots::Bot planted(const std::string& id, const std::string& name, bool pinned, std::uint64_t updated) {
  bots::Bot b;
  b.meta.id = id;
  b.meta.slug = id;
  b.meta.name = name;
  b.meta.avatar.type = "generated";
  b.meta.source = "custom";
  b.meta.pinned = pinned;
  b.meta.created_at = 1;
  b.meta.updated_at = updated;
  return b;
}

TEST(BotList, PinnedFirstThenNewestThenNameBytes) {
  ScratchDir dir("bot-order");
  const auto bots = dir / "bots";
  // Saved in an order that matches none of the sort keys, so the expected order can only come from
  // the listing.
  for (const auto& b : {planted("o", "Ø", false, 50), planted("n", "new", false, 90), planted("b", "beta", false, 50),
                        planted("p", "pinned", true, 1), planted("a", "Alpha", false, 50)})
    ASSERT_TRUE(bots::save_bot(bots, b));
  auto all = bots::list_bots_in(bots).value();
  std::vector<std::string> names;
  for (const auto& b : all) names.push_back(b.meta.name);
  // "pinned" leads despite the oldest time, then "new" with 90. The three at 50 follow by the
  // bytes of their names: A is 41, b is 62, and Ø starts with C3 in UTF-8.
  EXPECT_EQ(names, (std::vector<std::string>{"pinned", "new", "Alpha", "beta", "Ø"}));
}

TEST(BotRules, SlugsFromNamesAndGivenSlugs) {
  const std::string letters60(60, 'Q');
  const std::string letters47(47, 'x');
  // Runs of other characters become one dash, and dashes at the ends are trimmed before the cut to
  // 48. So 47 letters plus " y" make 49 characters and lose the y, leaving a dash at the end. A
  // name with nothing usable gives "bot-" plus the first six characters of the id.
  const std::pair<std::string, std::string> slugs[] = {
      {"Hello, World!", "hello-world"},
      {"--My  Bot--", "my-bot"},
      {"你好", "bot-3f2a9c"},
      {letters60, std::string(48, 'q')},
      {letters47 + " y", letters47 + "-"},
      {"Ünïcode Ñame 2", "n-code-ame-2"},
  };
  for (const auto& [name, slug] : slugs) EXPECT_EQ(bots::slugify(name, "3f2a9c1e-0000"), slug) << name;

  // A given slug is trimmed, loses its leading @ signs and is lower-cased, but is otherwise
  // refused instead of repaired: "a.b" fails where slugify would put a dash. A leading dash is
  // allowed here, and 49 characters are refused, not cut.
  const std::pair<std::string, std::string> given[] = {
      {"  @@MyBot ", "mybot"},
      {"-2", "-2"},
      {"\u212Aelvin", "kelvin"},  // the Kelvin sign lower-cases to k
      {"@", "Bot slug is required"},
      {"   ", "Bot slug is required"},
      {"a.b", "Bot slug may only contain a-z, 0-9, '-' and '_'"},
      {"ÄB", "Bot slug may only contain a-z, 0-9, '-' and '_'"},
      {std::string(48, 'a'), std::string(48, 'a')},
      {std::string(49, 'a'), "Bot slug must be at most 48 characters"},
  };
  for (const auto& [in, out] : given) {
    auto r = bots::validate_slug(in);
    EXPECT_EQ(r ? *r : r.error(), out) << in;
  }
}

TEST(BotRules, FreeSlugLeavesABotItsOwnSlug) {
  ScratchDir dir("bot-slugs");
  const auto bots = dir / "bots";
  // Works before the bots folder exists: the wanted slug is simply free.
  EXPECT_EQ(bots::free_slug(bots, "assistant").value(), "assistant");
  auto a = planted("id-a", "A", false, 1);
  a.meta.slug = "assistant";
  auto b = planted("id-b", "B", false, 1);
  b.meta.slug = "assistant-2";
  ASSERT_TRUE(bots::save_bot(bots, a));
  ASSERT_TRUE(bots::save_bot(bots, b));
  write_file(bots / "broken" / "bot.json", "{");  // takes no slug
  EXPECT_EQ(bots::free_slug(bots, "assistant").value(), "assistant-3");
  // With its own id given, a bot does not block itself, so it may keep the slug it already has.
  EXPECT_EQ(bots::free_slug(bots, "assistant", std::string("id-a")).value(), "assistant");
  // The suffix is added to the whole wanted slug, not counted up from the number already in it:
  // "assistant-2" is taken, so the answer is "assistant-2-2".
  EXPECT_EQ(bots::free_slug(bots, "assistant-2").value(), "assistant-2-2");
}

// The leading "!" keeps a failure apart from a successful value with the same text.
std::string result_text(const util::Result<std::string>& r) { return r ? *r : "!" + r.error(); }

TEST(BotRules, LimitsCountCharactersNotBytes) {
  std::string emoji64;
  for (int i = 0; i < 64; ++i) emoji64 += "😀";
  // 64 emoji are 256 bytes in UTF-8 yet pass a limit of 64, so characters are counted. The
  // ideographic space at the end is trimmed first, like an ordinary one.
  EXPECT_EQ(result_text(bots::validate_name("  " + emoji64 + "\u3000")), emoji64);
  EXPECT_EQ(result_text(bots::validate_name(emoji64 + "😀")), "!Bot name must be 1-64 characters");
  // A no-break space counts as blank too.
  EXPECT_EQ(result_text(bots::validate_name(" \t\u00A0")), "!Bot name is required");

  auto opt = [](const std::string& text, std::size_t max, const char* label) {
    auto r = bots::optional_text(text, max, label);
    return r ? r->value_or("<none>") : "!" + r.error();
  };
  std::string title48;
  for (int i = 0; i < 48; ++i) title48 += "é";
  // With its two spaces the input has 50 characters, so it passes only because trimming comes
  // before counting.
  EXPECT_EQ(opt(" " + title48 + " ", 48, "title"), title48);
  EXPECT_EQ(opt(title48 + "e", 48, "title"), "!Bot title must be at most 48 characters");
  EXPECT_EQ(opt(std::string(201, 'd'), 200, "description"), "!Bot description must be at most 200 characters");
  EXPECT_EQ(opt("   ", 48, "title"), "<none>");

  std::string text;
  for (int i = 0; i < 100000; ++i) text += "文";
  // Exactly 100,000 characters pass and one more is refused; each is three bytes, so a byte count
  // would refuse this text.
  EXPECT_EQ(result_text(bots::validate_text(text)), text);
  EXPECT_EQ(result_text(bots::validate_text(text + "x")), "!Bot text must be less than 100,000 characters");
  EXPECT_EQ(result_text(bots::validate_text(std::nullopt)), "");
  // Unlike names and titles, long texts keep their outer spaces, and an absent text becomes an
  // empty one.
  EXPECT_EQ(result_text(bots::validate_text(std::string("  kept  "))), "  kept  ");
}

TEST(BotRules, AvatarRuntimeListAndMemoryNormalisation) {
  // Compares the avatar as JSON, so a field that was dropped shows up as a missing key.
  auto avatar = [](bots::BotAvatar a) {
    auto r = bots::normalize_avatar(std::move(a));
    if (!r) return "!" + r.error();
    nlohmann::ordered_json j;
    to_json(j, *r);
    return j.dump();
  };
  // Every field is set to something that needs work. Numbers are clamped: hue 400 becomes 360,
  // saturation -3 becomes 0 and lightness 0 becomes 5. The blank value, the eyes "Happy" and the
  // old colour, shape and face keys are dropped.
  bots::BotAvatar wild;
  wild.type = "generated";
  wild.value = "  ";
  wild.fold_shape = " star ";
  wild.eyes = "Happy";
  wild.hue = 400;
  wild.saturation = -3;
  wild.lightness = 0;
  wild.color = "red";
  wild.shape = "s";
  wild.face = "f";
  EXPECT_EQ(avatar(wild), R"({"type":"generated","foldShape":"star","hue":360.0,"saturation":0.0,"lightness":5.0})");
  EXPECT_EQ(avatar({}), R"({"type":"generated"})");
  // An emoji avatar without a value falls back to a generated one.
  EXPECT_EQ(avatar({.type = "emoji"}), R"({"type":"generated"})");
  EXPECT_EQ(avatar({.type = "emoji", .value = " 🐱 ", .eyes = "sleepy"}), R"({"type":"emoji","value":"🐱","eyes":"sleepy"})");
  // An infinite hue is removed, not clamped to 360.
  EXPECT_EQ(avatar({.type = "image", .value = "data:x", .hue = std::numeric_limits<double>::infinity()}),
            R"({"type":"image","value":"data:x"})");
  // The type is matched exactly, with no trimming or change of case, and anything unknown is an
  // error, not a fallback.
  EXPECT_EQ(avatar({.type = "Emoji"}), "!Unknown avatar type: Emoji");
  EXPECT_EQ(avatar({.type = " emoji"}), "!Unknown avatar type:  emoji");

  auto runtime = [](bots::BotRuntime r) {
    auto n = bots::normalize_runtime(std::move(r));
    if (!n) return "!" + n.error();
    nlohmann::ordered_json j;
    to_json(j, *n);
    return j.dump();
  };
  // Empty kind and permission mode fall back to "direct" and "ask"; only unknown non-empty values
  // are refused.
  EXPECT_EQ(runtime({.kind = "", .permission_mode = ""}),
            R"({"kind":"direct","model":null,"cwd":null,"extraArgs":[],"permissionMode":"ask"})");
  // Arguments are trimmed and empty ones removed, but repeats stay: an argument list is ordered
  // and may hold the same flag twice.
  EXPECT_EQ(runtime({.kind = "codex", .model = "  ", .cwd = " /w ", .extra_args = {" -v ", "", "-v"}, .permission_mode = "full"}),
            R"({"kind":"codex","model":null,"cwd":"/w","extraArgs":["-v","-v"],"permissionMode":"full"})");
  // Loading accepts this kind from a file; normalisation is where it is refused.
  EXPECT_EQ(runtime({.kind = "gemini"}), "!Unknown runtime: gemini");
  EXPECT_EQ(runtime({.kind = "claude-code", .permission_mode = "Ask"}), "!Unknown permission mode: Ask");

  // Here repeats do go: entries are trimmed first, so " a " and "a" count as one, and the first
  // occurrence sets the order.
  EXPECT_EQ(bots::normalize_list({" a ", "", "b", "a", "  ", "b "}), (std::vector<std::string>{"a", "b"}));

  // The limit is held within 200 to 20000, silently: 50 becomes 200 and 100000 becomes 20000.
  const std::pair<std::uint32_t, std::uint32_t> limits[] = {{50, 200}, {200, 200}, {20000, 20000}, {100000, 20000}};
  for (auto [in, out] : limits) EXPECT_EQ(bots::clamp_memory({.memory_char_limit = in}).memory_char_limit, out) << in;
  // Turns are held within 1 to 100, so a 0 never reaches the stored record as an interval.
  const std::pair<std::uint32_t, std::uint32_t> turns[] = {{0, 1}, {1, 1}, {100, 100}, {250, 100}};
  for (auto [in, out] : turns) EXPECT_EQ(bots::clamp_memory({.review_every_n_turns = in}).review_every_n_turns, out) << in;
}

TEST(BotRules, GeneratedAvatars) {
  // The expected values are written out in full, which pins the mapping from seed to look: any
  // change to it would give a different avatar for the same seed.
  auto generated = [](std::optional<std::string> icon, std::string seed) {
    nlohmann::ordered_json j;
    to_json(j, bots::generated_avatar(icon, seed));
    return j.dump();
  };
  EXPECT_EQ(generated(std::nullopt, "abc"),
            R"({"type":"generated","foldShape":"diamond","eyes":"thinking","hue":78.0,"saturation":72.0})");
  // An empty seed is valid. It shares shape and hue with "abc" and differs only in the eyes.
  EXPECT_EQ(generated(std::nullopt, ""),
            R"({"type":"generated","foldShape":"diamond","eyes":"neutral","hue":78.0,"saturation":72.0})");
  EXPECT_EQ(generated(" 🦊 ", "abc"), R"({"type":"emoji","value":"🦊"})");
  // An icon that is a plain word, or blank as below, is ignored, and the seed decides alone.
  EXPECT_EQ(generated("robot", "abc"), generated(std::nullopt, "abc"));
  EXPECT_EQ(generated("   ", "legacy"), generated(std::nullopt, "legacy"));
}

TEST(BotMemoryQueries, EveryPairAMissingBotAndAnIdThatIsNoFolderName) {
  ScratchDir dir("bot-memory");
  const auto bots = dir / "bots";
  for (bool enabled : {false, true})
    for (bool review : {false, true}) {
      auto b = planted("m", "M", false, 1);
      b.meta.memory.enabled = enabled;
      b.meta.memory.review_enabled = review;
      // Approval is set to differ from the other two flags taken together, so the four rounds show
      // that it is read on its own: with memory off and review on, approval is still true.
      b.meta.memory.write_approval = enabled != review;
      ASSERT_TRUE(bots::save_bot(bots, b));
      // The review needs both switches; review_enabled alone is not enough while memory is off.
      EXPECT_EQ(bots::bot_memory_review_enabled(bots, "m"), enabled && review) << enabled << review;
      EXPECT_EQ(bots::bot_memory_write_approval(bots, "m"), enabled != review) << enabled << review;
    }
  EXPECT_FALSE(bots::bot_memory_review_enabled(bots, "missing"));
  EXPECT_FALSE(bots::bot_memory_write_approval(bots, "missing"));
  // A bot in the folder above bots/ is out of reach.
  auto above = planted("up", "Up", false, 1);
  above.meta.memory.write_approval = true;
  // Saved with the scratch folder as its root, which puts it at up/ beside bots/, just where the
  // id "../up" would lead.
  ASSERT_TRUE(bots::save_bot(dir.path(), above));
  // Proves that the planted bot answers true when asked for properly, so the false results below
  // come from the id and not from a broken record.
  EXPECT_TRUE(bots::bot_memory_write_approval(dir.path(), "up"));
  // Places a record directly in bots/, so that an id of "" or "." would find one if it were joined
  // to the path unchecked.
  write_file(bots / "bot.json", read_file(dir / "up" / "bot.json"));
  for (const char* id : {"..", ".", "", "../up", "a/b", "a\\b", "c:x"}) {
    EXPECT_FALSE(bots::bot_memory_review_enabled(bots, id)) << id;
    EXPECT_FALSE(bots::bot_memory_write_approval(bots, id)) << id;
    EXPECT_FALSE(bots::find_bot(bots, id).value().has_value()) << id;
  }
}

// The records as the remote dispatcher reads them from a whole argument value.
TEST(BotArgs, CreateAndUpdateArgumentRecords) {
  namespace sj = util::strict_json;
  // Reduces a parsed record to id or name plus two telling fields, with "-" for an absent one.
  // Pinned prints as 0 or 1, which separates an explicit false from a missing key.
  auto read = [](const std::string& text, bool update) -> std::string {
    auto v = sj::from_json(nlohmann::json::parse(text));
    if (update) {
      auto r = bots::read_bot_update_args(v);
      if (!r) return "!" + util::arg_record::message(r.error());
      return r->id + "|" + r->patch.name.value_or("-") + "|" + (r->patch.pinned ? std::to_string(*r->patch.pinned) : "-");
    }
    auto r = bots::read_bot_create_args(v);
    if (!r) return "!" + util::arg_record::message(r.error());
    return r->input.name + "|" + r->input.slug.value_or("-") + "|" + (r->input.avatar ? r->input.avatar->type : "-");
  };
  // Both records can also come as arrays, matched by position: the slug is the seventh of the nine
  // elements of a create, and a shorter array is refused. Keys a record does not have are ignored
  // whatever their type, such as runtime in a create or source in a patch. The messages carry no
  // line or column, since the value was parsed beforehand.
  const std::tuple<std::string, bool, std::string> cases[] = {
      {R"({"input":{"name":"N","slug":null,"pinned":true,"runtime":5}})", false, "N|-|-"},
      {R"({"input":["N",null,null,{"type":"emoji"},null,null,"s",null,null]})", false, "N|s|emoji"},
      {R"({"input":["N",null]})", false, "!invalid length 2, expected struct BotCreate with 9 elements"},
      {R"({"input":{"name":"N","avatar":[]}})", false, "!invalid type: a sequence, expected struct BotAvatar"},
      {R"({"input":{"name":"N","avatar":{"value":"v"}}})", false, "!missing field `type`"},
      {R"({})", false, "!missing field `input`"},
      {R"({"id":"b","patch":{}})", true, "b|-|-"},
      {R"(["b",{"name":"X","pinned":false,"source":"builtin","createdAt":0}])", true, "b|X|0"},
      {R"({"id":"b"})", true, "!missing field `patch`"},
      {R"({"patch":{}})", true, "!missing field `id`"},
      {R"({"id":"b","patch":{"runtime":{"kind":"direct"}}})", true, "!missing field `permissionMode`"},
      {R"({"id":"b","patch":{"title":5}})", true, "!invalid type: integer `5`, expected a string"},
  };
  for (const auto& [text, update, out] : cases) EXPECT_EQ(read(text, update), out) << text;
}

TEST(BotStore, CreateChangeAndDuplicate) {
  ScratchDir dir("bot-store");
  const auto bots = dir / "bots";
  // Only the exact word "builtin" is kept as a source; "Builtin" becomes "custom". The builtin_id
  // passes through regardless, and the blank title becomes an absent one.
  auto made = bots::create_bot(bots, {.name = " 你好 ", .title = "  ", .source = "Builtin", .builtin_id = "x"});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->meta.name, "你好");
  // The name has no usable characters, so the slug is built from the first six characters of the
  // new id.
  EXPECT_EQ(made->meta.slug, "bot-" + made->meta.id.substr(0, 6));
  EXPECT_EQ(made->meta.source, "custom");
  EXPECT_EQ(made->meta.builtin_id, "x");
  EXPECT_FALSE(made->meta.title);
  EXPECT_EQ(made->meta.created_at, made->meta.updated_at);
  EXPECT_TRUE(fs::is_regular_file(bots / made->meta.id / "AGENTS.md"));

  // A bad slug is reported before a bad name; nothing is written for either.
  EXPECT_EQ(bots::create_bot(bots, {.name = " ", .slug = "a b"}).error(),
            "Bot slug may only contain a-z, 0-9, '-' and '_'");
  EXPECT_EQ(bots::create_bot(bots, {.name = " "}).error(), "Bot name is required");
  EXPECT_EQ(bots::list_bots_in(bots).value().size(), 1u);

  // Asking for a taken slug is not an error; the next free one is used instead.
  auto second = bots::create_bot(bots, {.name = "Two", .slug = made->meta.slug, .source = "builtin"}).value();
  EXPECT_EQ(second.meta.slug, made->meta.slug + "-2");
  EXPECT_EQ(second.meta.source, "builtin");

  // A change that fails at a late key writes nothing of the earlier ones.
  const auto before = read_file(bots / second.meta.id / "bot.json");
  // The name is valid and the runtime is not. The file must stay byte for byte the same, so all
  // checks have to pass before anything is written.
  bots::BotPatch bad{.name = "Renamed", .runtime = bots::BotRuntime{.kind = "gemini"}};
  EXPECT_EQ(bots::update_bot(bots, second.meta.id, bad).error(), "Unknown runtime: gemini");
  EXPECT_EQ(read_file(bots / second.meta.id / "bot.json"), before);

  bots::BotPatch patch{.slug = made->meta.slug, .title = "T", .capabilities = bots::BotCapabilities{{" s ", "s"}, {}, {"m"}},
                       .memory = bots::BotMemoryConfig{.memory_char_limit = 5}, .pinned = true};
  auto changed = bots::update_bot(bots, second.meta.id, patch).value().value();
  // The slug asked for belongs to the first bot. The search then tries "-2", which this bot holds
  // itself and may therefore keep.
  EXPECT_EQ(changed.meta.slug, made->meta.slug + "-2");  // the other bot keeps its slug
  EXPECT_EQ(changed.meta.capabilities.skills, (std::vector<std::string>{"s"}));
  EXPECT_EQ(changed.meta.memory.memory_char_limit, 200u);
  EXPECT_TRUE(changed.meta.pinned);
  EXPECT_EQ(changed.meta.source, "builtin");
  // The leading @ is removed and the bot's own slug does not count as taken, so no new suffix is
  // added.
  auto own = bots::update_bot(bots, second.meta.id, {.slug = "@" + changed.meta.slug}).value().value();
  EXPECT_EQ(own.meta.slug, changed.meta.slug);
  // A blank title clears the field, whereas a blank name or slug, as below, is an error. An absent
  // key leaves the field alone.
  EXPECT_EQ(bots::update_bot(bots, second.meta.id, {.title = " "}).value().value().meta.title, std::nullopt);
  EXPECT_EQ(bots::update_bot(bots, second.meta.id, {.name = ""}).error(), "Bot name is required");
  EXPECT_EQ(bots::update_bot(bots, second.meta.id, {.slug = ""}).error(), "Bot slug is required");
  // An unknown id gives an empty result, not a failure, and no folder is created for it.
  EXPECT_FALSE(bots::update_bot(bots, "nobody", {}).value());
  EXPECT_FALSE(fs::exists(bots / "nobody"));

  auto copy = bots::duplicate_bot(bots, second.meta.id).value().value();
  EXPECT_EQ(copy.meta.name, "Two 副本");
  // The slug is made from the new name: the added characters turn into a dash, which is trimmed,
  // leaving "two".
  EXPECT_EQ(copy.meta.slug, "two");
  EXPECT_EQ(copy.meta.source, "custom");
  // A copy starts as an ordinary bot: the source is reset and the pin is not carried over, while
  // capabilities and memory settings are.
  EXPECT_FALSE(copy.meta.builtin_id || copy.meta.pinned);
  EXPECT_EQ(copy.meta.capabilities, changed.meta.capabilities);
  EXPECT_EQ(copy.meta.memory, changed.meta.memory);
  EXPECT_EQ(copy.meta.schema_version, 1u);
  EXPECT_FALSE(bots::duplicate_bot(bots, "nobody").value());
}

// Deleting through the command's body: the memory store's hook runs once after
// a bot folder went, never when there was none, and its failure is only logged.
TEST(BotStore, DeleteForgetsMemoryOnlyAfterAFolderWent) {
  ScratchDir dir("bot-delete");
  const auto bots = dir / "bots";
  auto db = db::Db::open_with_schema(dir / "app.db").value();
  std::vector<std::string> forgotten;
  // The hook lives in state shared by the whole process and captures locals of this test by
  // reference, so it has to be reset before they go out of scope.
  bots::services().forget_memory = [&](db::Db& d, const std::string& id) -> util::Status {
    EXPECT_EQ(&d, db.get());
    forgotten.push_back(id);
    if (id == "fails") return util::fail("db locked");
    return {};
  };
  std::vector<fs::path> trashed;
  // Stands in for the system trash with a rename inside the scratch folder. The target is a fixed
  // name, so it serves for one deletion only.
  auto to_trash = [&](const fs::path& p) -> util::Status {
    trashed.push_back(p);
    fs::rename(p, dir / "trash");
    return {};
  };
  auto no_trash = [](const fs::path&) -> util::Status { return util::fail("no trash here"); };
  ASSERT_TRUE(bots::save_bot(bots, planted("keep", "K", false, 1)));
  ASSERT_TRUE(bots::save_bot(bots, planted("gone", "G", false, 1)));
  ASSERT_TRUE(bots::save_bot(bots, planted("fails", "F", false, 1)));
  // A real record just outside bots/, so that an unchecked "../outside" would have something to
  // delete.
  write_file(dir / "outside" / "bot.json", kRequired);

  EXPECT_EQ(bots::bot_delete(db.get(), bots, "gone", to_trash), true);
  EXPECT_EQ(trashed, (std::vector<fs::path>{bots / "gone"}));
  EXPECT_TRUE(fs::exists(dir / "trash" / "bot.json"));
  // The list starts with the bot just deleted: a second delete finds no folder, returns false and
  // must not call the hook again.
  for (const char* id : {"gone", "", ".", "..", "../outside", "a/b", "a\\b", "c:x", "nobody"})
    EXPECT_EQ(bots::bot_delete(db.get(), bots, id, to_trash), false) << id;
  EXPECT_EQ(forgotten, (std::vector<std::string>{"gone"}));
  EXPECT_TRUE(fs::exists(dir / "outside" / "bot.json"));

  ::testing::internal::CaptureStderr();
  // Two things fail here, the trash and the hook, and the delete still returns true because the
  // folder is gone.
  EXPECT_EQ(bots::bot_delete(db.get(), bots, "fails", no_trash), true);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(bots / "fails"));
  // The order of the lines shows the order of work: the folder is removed first, and memory is
  // forgotten afterwards.
  EXPECT_EQ(err, "[bots] trash " + (bots / "fails").string() + " failed (no trash here); removing permanently\n" +
                     "[memory] forget_bot(fails) failed: db locked\n");
  EXPECT_EQ(forgotten, (std::vector<std::string>{"gone", "fails"}));
  EXPECT_TRUE(fs::exists(bots / "keep" / "bot.json"));
  bots::services().forget_memory = nullptr;
}

TEST(BotRepairs, EightConcurrentCreatesTakeEightSlugs) {
  ScratchDir dir("bot-race");
  const auto bots = dir / "bots";
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> slugs(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto r = bots::create_bot(bots, {.name = "Assistant"});
      // A failure is stored in place of the slug, so it shows up in the comparison below instead
      // of being lost in the thread.
      slugs[i] = r ? r->meta.slug : r.error();
    });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(slugs.begin(), slugs.end());
  // Two creates that took the same slug would leave fewer than eight entries in the set, and a
  // skipped number would show as well.
  EXPECT_EQ(distinct, (std::set<std::string>{"assistant", "assistant-2", "assistant-3", "assistant-4", "assistant-5",
                                             "assistant-6", "assistant-7", "assistant-8"}));
}

TEST(BotRepairs, AWriterKilledInItsSaveLoopLeavesAReadableRecord) {
  ScratchDir dir("bot-kill");
  const auto bots = dir / "bots";
  auto bot = planted("k", "Killed", false, 1);
  // A large soul makes each save take longer, so the kill is more likely to land in the middle of
  // one.
  bot.soul = std::string(200000, 's');
  ASSERT_TRUE(bots::save_bot(bots, bot));
  // Different delays let the kill fall at different points of the loop. Later rounds also start
  // from whatever the earlier kill left on disk.
  for (int delay_ms : {23, 61, 117}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child loops until it is killed. It works on its own copy of the bot, so the parent's
      // stays unchanged.
      for (std::uint64_t v = 2;; ++v) {
        bot.meta.updated_at = v;
        // The length changes with each save, from 0 up to 192,000 characters (96 times 2000), so a
        // record cut short or mixed from two saves would not parse.
        bot.meta.description = std::string(v % 97 * 2000, 'd');
        (void)bots::save_bot(bots, bot);
      }
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // SIGKILL cannot be caught, so the child gets no chance to finish or tidy up its write.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    // Waits until the child is really gone; otherwise the load below could race with a writer that
    // is still running.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::testing::internal::CaptureStderr();
    auto loaded = bots::load_bot(bots / "k");
    // A corrupt record would be logged and read as no bot, so silence matters as much as the
    // successful load.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(loaded && *loaded) << "after a kill at " << delay_ms << " ms";
    EXPECT_EQ((*loaded)->meta.name, "Killed");
  }
}

TEST(BotRepairs, AStoredIdThatLeavesTheBotsFolderIsRefused) {
  ScratchDir dir("bot-escape");
  const auto bots = dir / "bots";
  auto evil = planted("../x", "Evil", false, 1);
  evil.meta.id = "../x";
  // Index 7 with length 2 is the b1 inside the id's quotes, so only the id changes and the slug
  // stays b1. The harmless extra key is there just because the helper needs one.
  write_file(bots / "planted" / "bot.json", with("\"q\":0").replace(7, 2, "../x"));
  // Loading does not check the id; the refusal comes only when the record is saved.
  ASSERT_EQ(bots::load_bot(bots / "planted").value().value().meta.id, "../x");
  // The bot is looked up by its folder name but saved under the id stored in its record, which is
  // how a bad id inside a file reaches the save.
  EXPECT_EQ(bots::update_bot(bots, "planted", {.name = "N"}).error(),
            "Failed to create " + (bots / "../x").string() + ": bot id is not a plain folder name");
  EXPECT_EQ(bots::save_bot(bots, evil).error(),
            "Failed to create " + (bots / "../x").string() + ": bot id is not a plain folder name");
  // This is where bots/../x would have ended up.
  EXPECT_FALSE(fs::exists(dir / "x"));
  // A plain id that differs from its folder is written to the folder it names.
  write_file(bots / "folder" / "bot.json", with("\"q\":0").replace(7, 2, "other"));
  ASSERT_TRUE(bots::update_bot(bots, "folder", {.name = "N"}).value());
  // The save follows the id, so the record turns up in other/ although the update was asked for
  // under the name "folder".
  EXPECT_TRUE(fs::exists(bots / "other" / "bot.json"));
}

}  // namespace

#pragma GCC diagnostic pop

// The settings record and the strict JSON reader beneath it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings/app_settings.hpp"
#include "util/strict_json.hpp"

namespace {

using settings::AppSettings;
using settings::deserialize_app_settings;
namespace sj = util::strict_json;

// Builds a balanced text whose brackets nest exactly depth deep, so nested_arrays(2) gives "[[]]".
// The parser's depth limit can then be probed one step on either side.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Runs each broken text through the parser and looks for a fragment of the rendered message
// instead of the full wording. "01" counts as trailing characters because the number ends after
// the 0 and the 1 is left over.
TEST(StrictJson, ParseFailuresNameTheProblemAndWhere) {
  struct Case {
    std::string text;
    std::string fragment;
  } cases[] = {
      {"{\"a\": 1} x", "trailing characters"},
      {"{\"a\": 1,}", "trailing comma"},
      {"{\"a\": tru}", "expected value"},
      {"[1, 2", "end of input"},
      {"\"\\ud800\"", "surrogate"},
      {"\"a\x01\"", "control character"},
      {"\"\xff\"", "invalid UTF-8"},
      {"01", "trailing characters"},
      {"1e999", "out of range"},
      {nested_arrays(129), "nesting deeper than 128"},
  };
  for (const auto& c : cases) {
    auto r = sj::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().render().find(c.fragment), std::string::npos) << c.text << " -> " << r.error().render();
    // The position is part of the rendered text for each failure, whichever rule of the grammar
    // was broken.
    EXPECT_NE(r.error().render().find(" at line "), std::string::npos) << r.error().render();
  }
  // This is the other side of the limit: 128 levels are accepted, while the 129 in the table above
  // are refused.
  EXPECT_TRUE(sj::parse(nested_arrays(128)));
  // Positions count from 1. The bad x stands on the third line after two spaces, the three
  // characters of "b", a colon and a space, which makes it column 8.
  auto r = sj::parse("{\n  \"a\": [1, 2],\n  \"b\": x\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().pos.line, 3u);
  EXPECT_EQ(r.error().pos.column, 8u);
}

TEST(StrictJson, KeepsNumberKindsRepeatsAndEscapes) {
  // The two large numbers straddle the unsigned 64-bit limit: 18446744073709551615 is 2^64-1 and
  // still fits, and one more falls back to Float. The literal 16.0 stays a Float although its
  // value is whole.
  auto v = sj::parse(R"({"i": -3, "u": 18446744073709551615, "f": 16.0, "big": 18446744073709551616,
                         "s": "\u00e9\ud83d\ude00\n", "k": 1, "k": 2})");
  ASSERT_TRUE(v) << v.error().render();
  EXPECT_EQ(v->find("i")->kind, sj::Value::Kind::Int);
  EXPECT_EQ(v->find("u")->uint_value, 18446744073709551615ull);
  EXPECT_EQ(v->find("f")->kind, sj::Value::Kind::Float);
  EXPECT_EQ(v->find("big")->kind, sj::Value::Kind::Float);
  EXPECT_EQ(v->find("s")->text, "\xc3\xa9\xf0\x9f\x98\x80\n");
  // The parser keeps both "k" members, hence seven and not six. A lookup with find then gives the
  // later one, whose value is 2.
  EXPECT_EQ(v->members.size(), 7u);
  EXPECT_EQ(v->find("k")->uint_value, 2u);

  // Collapsing works in place, so it is done on a copy and the seven-member original stays
  // available for the comparison below.
  sj::Value collapsed = *v;
  sj::collapse_repeats(collapsed);
  EXPECT_EQ(collapsed.members.size(), 6u);
  // Conversion to JSON gives the same text with or without collapsing first, so a caller may skip
  // that step before converting.
  EXPECT_EQ(sj::to_ordered_json(collapsed).dump(), sj::to_ordered_json(*v).dump());
}

TEST(StrictJson, RecordReaderRefusesRepeatedFieldsAndReportsMissingOnes) {
  static const sj::FieldTable fields{"id", "name"};
  // Reads a small two-field record the way a real reader would: parse, walk the fields, then ask
  // which ones were seen. Each stage turns its error into text, so the expectations below can
  // compare whole messages.
  auto read = [&](std::string_view text) -> util::Result<std::string> {
    auto v = sj::parse(text);
    if (!v) return util::fail(v.error().render());
    std::string id, name;
    // The callback receives the position of the name in the field table, 0 for id and 1 for name,
    // so the order of the table and the choice made here must agree.
    auto seen = sj::read_fields(*v, fields, "struct Thing", [&](std::size_t i, const sj::Value& f) -> sj::Read<void> {
      (i == 0 ? id : name) = TRY(sj::read_string(f));
      return {};
    });
    if (!seen) return util::fail(seen.error().render());
    // A field that does not occur is no error for read_fields. The caller has to check the seen
    // flags itself, here for index 1, and build the message.
    if (!(*seen)[1]) return util::fail(sj::missing_field(*v, "name").render());
    return id + "/" + name;
  };
  // The repeated "other" passes because it is not in the field table; the ban on repeats covers
  // known fields.
  EXPECT_EQ(read(R"({"id": "a", "name": "b", "other": 1, "other": 2})").value(), "a/b");
  // The column points at the second "id" name, not at its value: the first member and its comma
  // end at column 11, and a space follows.
  EXPECT_EQ(read(R"({"id": "a", "id": "b", "name": "c"})").error(), "duplicate field `id` at line 1 column 13");
  EXPECT_EQ(read(R"({"id": "a"})").error(), "missing field `name` at line 1 column 1");
  // For a value of the wrong kind the position is that of the value itself, and the field name is
  // put in front as a path.
  EXPECT_EQ(read(R"({"id": 7, "name": "b"})").error(),
            "id: invalid type: integer `7`, expected a string at line 1 column 8");
  EXPECT_EQ(read(R"([1])").error(), "invalid type: a sequence, expected struct Thing at line 1 column 1");
}

// Every case reads the same way from text and from an already parsed value,
// except for repeated names, which only text can carry.
TEST(SettingsRecord, KindsAndRangesAreEnforced) {
  // One member of the settings object with the expected outcome. The pairs at 4294967295 and
  // 4294967296, and at 65535 and 65536, pin the last accepted and first refused value of the
  // 32-bit and 16-bit ranges.
  struct Case {
    std::string member;
    bool ok;
    std::string fragment;  // of the failure message
  } cases[] = {
      {R"("uiFontSize": 16)", true, ""},
      {R"("uiFontSize": 16.0)", false, "uiFontSize: invalid type: floating-point number `16.0`"},
      {R"("uiFontSize": -1)", false, "uiFontSize: invalid value: integer `-1`, expected an unsigned 32-bit integer"},
      {R"("uiFontSize": 4294967296)", false, "uiFontSize: invalid value: integer `4294967296`"},
      {R"("uiFontSize": 4294967295)", true, ""},
      {R"("uiFontSize": null)", false, "uiFontSize: invalid type: null"},
      {R"("webAccessPort": 65536)", false, "webAccessPort: invalid value: integer `65536`"},
      {R"("webAccessPort": 65535)", true, ""},
      {R"("theme": null)", false, "theme: invalid type: null, expected a string"},
      {R"("workspaceGroups": null)", false, "workspaceGroups: invalid type: null"},
      {R"("webAuthEnabled": null)", false, "webAuthEnabled"},
      {R"("petScale": null)", false, "petScale: invalid type: null, expected a number"},
      {R"("petScale": "1")", false, "petScale"},
      {R"("customModels": {"codex": ["a", 1]})", false, "customModels.codex[1]: invalid type: integer `1`"},
      {R"("workspaceGroups": [{"id": "g"}])", false, "workspaceGroups[0]: missing field `name`"},
      {R"("workspaceGroups": [{"id": "g", "name": "n", "id": "h"}])", false, "duplicate field `id`"},
      {R"("workspaceGroups": [["g", "n", 1, null, 5]])", false, "invalid length 5"},
      {R"("petPosition": {"x": 1})", false, "petPosition: missing field `y`"},
      {R"("petPosition": [1, 2, 3])", false, "invalid length 3"},
      {R"("betaFeatures": {"a": 1})", false, "betaFeatures.a: invalid type"},
  };
  for (const auto& c : cases) {
    auto text = "{" + c.member + "}";
    auto from_text = deserialize_app_settings(text);
    EXPECT_EQ(bool(from_text), c.ok) << text;
    // Both conditions are needed: if a bad text were accepted by mistake, there would be no error
    // to read, and the mismatch has already been reported.
    if (!c.ok && !from_text) {
      EXPECT_NE(from_text.error().find(c.fragment), std::string::npos) << text << " -> " << from_text.error();
    }
    // nlohmann's parser keeps a single member per name, so the repeat would be gone before the
    // settings reader saw the value and the case would no longer fail.
    if (c.fragment.find("duplicate") != std::string::npos) continue;
    auto from_value = deserialize_app_settings(nlohmann::json::parse(text));
    EXPECT_EQ(bool(from_value), c.ok) << "value " << text;
    if (!c.ok && !from_value) {
      EXPECT_NE(from_value.error().find(c.fragment), std::string::npos) << text << " -> " << from_value.error();
    }
  }
}

TEST(SettingsRecord, RepeatedKeyFailsInTextButLastWinsInParsedValue) {
  std::string text = R"({"theme": "dark", "language": "en", "theme": "light"})";
  auto r = deserialize_app_settings(text);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("duplicate field `theme`"), std::string::npos) << r.error();
  // Column 37 is where the second "theme" name begins, after the two earlier members.
  EXPECT_NE(r.error().find("line 1 column 37"), std::string::npos) << r.error();

  // Here nlohmann has already resolved the repeat in favour of the last member, so the reader
  // meets one "theme" holding "light".
  auto parsed = deserialize_app_settings(nlohmann::json::parse(text));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->theme, "light");

  // Unknown names and map members: the last of a repeated name wins, even in text.
  auto lenient = deserialize_app_settings(R"({"x": 1, "x": 2, "defaultModels": {"codex": "a", "codex": "b"}})");
  ASSERT_TRUE(lenient) << lenient.error();
  EXPECT_EQ(lenient->extra.at("x").uint_value, 2u);
  EXPECT_EQ(lenient->default_models.at("codex"), "b");
}

TEST(SettingsRecord, MissingNullAndDefaults) {
  auto empty = deserialize_app_settings("{}");
  ASSERT_TRUE(empty);
  // An empty object equals a value-initialised record, which means that missing fields take the
  // member defaults and not the fuller set from default_app_settings.
  EXPECT_EQ(*empty, AppSettings{});
  EXPECT_TRUE(empty->default_efforts.empty());
  auto defaults = settings::default_app_settings();
  EXPECT_EQ(defaults.default_efforts.size(), 12u);
  EXPECT_EQ(defaults.default_efforts.at("qoder-cn"), "high");
  // Emptying the twelve efforts makes the two records equal, which proves that the efforts are the
  // sole difference between them.
  defaults.default_efforts.clear();
  EXPECT_EQ(defaults, *empty);

  EXPECT_EQ(empty->new_session_shortcut, "cmd+n");
  EXPECT_EQ(empty->interrupt_shortcut, std::nullopt);
  EXPECT_EQ(empty->sidebar_thread_limit, 5u);
  EXPECT_EQ(empty->pet_scale, 1.0);

  // An explicit null differs from a missing field: newSessionShortcut becomes empty instead of
  // "cmd+n". Names are case-sensitive, so "Theme" lands among the extras and theme keeps "system".
  auto nulls = deserialize_app_settings(
      R"({"newSessionShortcut": null, "interruptShortcut": null, "codexHome": null, "webRelayUnattended": null,
          "webAccessPort": null, "petPosition": null, "Theme": "dark"})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(nulls->new_session_shortcut, std::nullopt);
  EXPECT_EQ(nulls->interrupt_shortcut, std::nullopt);
  EXPECT_EQ(nulls->codex_home, std::nullopt);
  EXPECT_EQ(nulls->theme, "system");
  EXPECT_EQ(nulls->extra.at("Theme").text, "dark");
  // The cleared shortcut has to be written as null. If the key were left out, the next read would
  // bring back "cmd+n".
  auto written = settings::serialize_app_settings(*nulls);
  EXPECT_TRUE(written["newSessionShortcut"].is_null());
  EXPECT_EQ(settings::deserialize_app_settings(written.dump())->new_session_shortcut, std::nullopt);
}

TEST(SettingsRecord, WritesEveryKeyInOrderThenExtras) {
  // The input mixes both accepted shapes, objects and positional arrays, for petPosition and the
  // workspace groups, and puts unknown keys before and after known ones.
  auto r = deserialize_app_settings(
      R"({"zzUnknown": {"b": 1, "a": [null, 2.5]}, "petScale": 2, "petPosition": [12.5, 40],
          "workspaceGroups": [{"id": "g", "name": "G", "sortOrder": -4, "colour": "red"}, ["h", "H"]],
          "aaUnknown": 1})");
  ASSERT_TRUE(r) << r.error();
  auto j = settings::serialize_app_settings(*r);
  // 58 keys of the record plus the two unknown ones give 60, so the record's own keys fill indices
  // 0 to 57 and the extras follow at 58 and 59.
  ASSERT_EQ(j.size(), 60u);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "theme");
  EXPECT_EQ(keys[20], "webAccessToken");
  EXPECT_EQ(keys[57], "petPosition");
  // The unknown keys in the order they came.
  EXPECT_EQ(keys[58], "zzUnknown");
  EXPECT_EQ(keys[59], "aaUnknown");

  auto compact = settings::serialize_app_settings_compact(*r).value();
  // The integer 2 comes back as 2.0 because the field is floating-point, while numbers inside an
  // unknown value keep their kind and their member order, b before a.
  EXPECT_NE(compact.find(R"("petScale":2.0,"petPosition":{"x":12.5,"y":40.0},"zzUnknown":{"b":1,"a":[null,2.5]},"aaUnknown":1})"),
            std::string::npos)
      << compact;
  // Both groups come out as objects with four members. The unknown "colour" inside a group is
  // dropped, unlike unknown keys at the top level, and positions missing from the array become
  // null.
  EXPECT_NE(compact.find(R"("workspaceGroups":[{"id":"g","name":"G","sortOrder":-4,"copiesFolder":null},)"
                         R"({"id":"h","name":"H","sortOrder":null,"copiesFolder":null}])"),
            std::string::npos)
      << compact;

  auto pretty = settings::serialize_app_settings_pretty(*r).value();
  EXPECT_EQ(pretty.substr(0, 22), "{\n  \"theme\": \"system\",");
  auto back = deserialize_app_settings(pretty);
  ASSERT_TRUE(back) << back.error();
  // Records are compared, not texts, since the output has already settled on one shape for values
  // that came in as arrays.
  EXPECT_EQ(*back, *r);

  // Only defaults and nones: still every key, none as null.
  auto bare = settings::serialize_app_settings(AppSettings{});
  // The size is checked before the lookup below, because operator[] on a mutable JSON object adds
  // a null member when the key is absent.
  EXPECT_EQ(bare.size(), 58u);
  EXPECT_TRUE(bare["interruptShortcut"].is_null());
}

TEST(SettingsRecord, EngineBinKeys) {
  // The hyphen disappears and the letter after it becomes upper case before "Bin" is appended; an
  // id without a hyphen just gains the suffix.
  EXPECT_EQ(settings::engine_bin_key("qoder-cn"), "qoderCnBin");
  EXPECT_EQ(settings::engine_bin_key("claude"), "claudeBin");
}

}  // namespace

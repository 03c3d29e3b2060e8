// The message reader against nlohmann::json::parse: the same value, or
// a refusal where json::parse refuses; and where it is stricter.
#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/message_json.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"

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
      "\xEF\xBB\xBF{\"bom\":true}",
      // refusals
      "", " ", "{", "}", "[1,]", "[,1]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "[1 2]", "01", "-", "1.", ".5",
      "1e", "+1", "tru", "truex", "nul", "[true false]", "\"abc", "\"a\x01\"", R"("\x")", R"("\u12")",
      R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", "1e400", "-1e400", "{} {}", "[1]x", "'a'", "NaN",
  };
  for (std::string_view text : texts) {
    auto expected = json::parse(text, nullptr, false);
    auto got = util::message_json::read(text);
    if (expected.is_discarded()) {
      EXPECT_FALSE(got) << text << " read as " << got->dump();
      continue;
    }
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->dump(), expected.dump()) << text;
    EXPECT_EQ(got->type(), expected.type()) << text;
  }
}

TEST(MessageJson, StricterThanJsonParse) {
  auto nest = [](std::size_t n, std::string_view inner = "1") {
    return std::string(n, '[') + std::string(inner) + std::string(n, ']');
  };
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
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
    auto got = util::message_json::read(c.text);
    if (c.error.empty()) EXPECT_TRUE(got) << got.error();
    else EXPECT_EQ(got ? "<read>" : got.error(), c.error) << c.text.substr(0, 40);
  }
}

// The trees of the remote dispatcher and of kept text come from the same
// reading: the same refusals with the same words; the strict tree with the
// places strict_json::parse gives (the record readers' messages name them),
// the ordered one with the members in the order written.
TEST(MessageJson, EveryTreeReadsAlike) {
  namespace sj = util::strict_json;
  const std::string texts[] = {
      R"({"type":"invoke","id":7,"cmd":"echo","args":{"a":[1,-2,3.5,true,false,null,"x"],"z":{},"b":-0}})",
      "0", "-0", "-1", "18446744073709551615", "18446744073709551616", "1e3", R"("\u00e9\ud83d\ude00")",
      "[[],[{}],{\"a\":{}}]", " \t\r\n{ \"b\" : [ 1 ,\n 2 ],\n\"a\":\n{\"x\":null} } \n",
      "{" + [] {
        std::string many;  // past the size at which names are kept in a set
        for (int i = 40; i > 0; --i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + (i > 1 ? "," : "");
        return many;
      }() + "}",
  };
  std::function<void(const sj::Value&, const sj::Value&, const std::string&)> same_places =
      [&](const sj::Value& a, const sj::Value& b, const std::string& text) {
        EXPECT_EQ(a.pos.line, b.pos.line) << text;
        EXPECT_EQ(a.pos.column, b.pos.column) << text;
        ASSERT_EQ(a.items.size(), b.items.size());
        for (std::size_t i = 0; i < a.items.size(); ++i) same_places(a.items[i], b.items[i], text);
        ASSERT_EQ(a.members.size(), b.members.size());
        for (std::size_t i = 0; i < a.members.size(); ++i) {
          EXPECT_EQ(a.members[i].key_pos.column, b.members[i].key_pos.column) << text;
          same_places(a.members[i].value, b.members[i].value, text);
        }
      };
  for (const auto& text : texts) {
    auto strict = sj::parse(text);
    auto value = util::message_json::read_value(text);
    ASSERT_TRUE(strict && value) << text;
    EXPECT_TRUE(*value == *strict) << text;
    same_places(*value, *strict, text);
    auto ordered = util::message_json::read_ordered(text);
    ASSERT_TRUE(ordered) << text;
    EXPECT_EQ(ordered->dump(), nlohmann::ordered_json::parse(text).dump()) << text;
  }
  for (std::string text : {std::string(129, '[') + std::string(129, ']'), std::string(R"({"a":1,"b":2,"a":3})"),
                           std::string(R"({"n":1e400})"), std::string(R"(["\udc00"])"), std::string("{} x"),
                           std::string("{\"s\":\"a\0\"}", 9)}) {
    auto json_error = util::message_json::read(text);
    auto value_error = util::message_json::read_value(text);
    auto ordered_error = util::message_json::read_ordered(text);
    ASSERT_FALSE(json_error || value_error || ordered_error) << text;
    EXPECT_EQ(value_error.error(), json_error.error());
    EXPECT_EQ(ordered_error.error(), json_error.error());
  }
}

// A call taken apart, for the bridge and for /ws: the same call, the id as written.
TEST(MessageJson, CallsOfBothTrees) {
  struct Case {
    std::string text;
    std::string cmd, id_text, refused;  // cmd "<none>": no call
  };
  const std::vector<Case> cases = {
      {R"({"type":"invoke","id": 1.50 ,"cmd":"echo","args":{"a":1}})", "echo", "1.50", ""},
      {R"({"type":"invoke","id":2,"cmd":"echo","args":{"zeta":1,"alpha":{"y":1,"x":[{"b":1,"a":2}]}}})", "echo", "2",
       ""},
      {R"({"cmd":"echo","id":{"k":["x"]},"type":"invoke"})", "echo", R"({"k":["x"]})", ""},
      {R"({"type":"invoke","id":"i","cmd":"echo","args":{"a":1,"a":1}})", "", R"("i")",
       "invalid message: duplicate field `a` at byte 57"},
      {R"({"type":"invoke","id":null})", "", "null", "invalid message: missing field `cmd`"},
      {R"({"type":"event","id":1,"cmd":"echo"})", "<none>", "", ""},
      {R"({"type":"invoke","cmd":"echo"})", "<none>", "", ""},
      {"[1]", "<none>", "", ""},
  };
  for (const auto& c : cases) {
    auto call = util::message_json::read_call(c.text);
    auto remote = util::message_json::read_call_value(c.text);
    ASSERT_EQ(bool(call), c.cmd != "<none>") << c.text;
    ASSERT_EQ(bool(remote), bool(call)) << c.text;
    if (!call) continue;
    EXPECT_EQ(call->cmd, c.cmd);
    EXPECT_EQ(remote->cmd, c.cmd);
    EXPECT_EQ(call->id_text, c.id_text);
    EXPECT_EQ(remote->id_text, c.id_text);
    EXPECT_EQ(call->id.dump(), nlohmann::ordered_json::parse(c.id_text).dump());
    EXPECT_EQ(call->refused.value_or(""), c.refused);
    EXPECT_EQ(remote->refused.value_or(""), c.refused);
    if (!c.refused.empty()) continue;
    // Both keep the members in the order written.
    EXPECT_EQ(call->args.dump(), nlohmann::ordered_json::parse(c.text).value("args", nlohmann::ordered_json()).dump());
    EXPECT_EQ(util::strict_json::to_ordered_json(remote->args).dump(),
              nlohmann::ordered_json::parse(c.text).value("args", nlohmann::ordered_json()).dump());
  }
}

// A message the reader refuses still names the call it meant, so it is answered.
TEST(MessageJson, TheIdOfABrokenCall) {
  const std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
  struct Case {
    std::string text;
    std::optional<json> id;
  };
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
    auto id = util::message_json::skim_call_id(c.text);
    EXPECT_EQ(id ? json::parse(*id).dump() : "<none>", c.id ? c.id->dump() : "<none>") << c.text.substr(0, 60);
  }
}

// A value's text; a string that is no UTF-8 (as a mutated call may hold)
// with its bad bytes replaced, so that it can be compared.
template <class J>
std::string dumped(const J& v) {
  return v.dump(-1, ' ', false, J::error_handler_t::replace);
}

// What one message showed of the short way beside the whole reading.
struct Agreement {
  bool call = false;
  bool marked_empty = false;
};

// Every reading of `text` (the short way into both trees, the bridge's lean
// way, and the whole reading) must make the same call or none: id and its
// text, name, arguments with their order and (for the strict tree) the
// places the record readers name, and the same refusal.
Agreement short_way_agrees(const std::string& text) {
  namespace sj = util::strict_json;
  std::function<void(const sj::Value&, const sj::Value&)> same_places = [&](const sj::Value& a, const sj::Value& b) {
    EXPECT_EQ(a.pos.line, b.pos.line) << text;
    EXPECT_EQ(a.pos.column, b.pos.column) << text;
    ASSERT_EQ(a.items.size(), b.items.size()) << text;
    for (std::size_t i = 0; i < a.items.size(); ++i) same_places(a.items[i], b.items[i]);
    ASSERT_EQ(a.members.size(), b.members.size()) << text;
    for (std::size_t i = 0; i < a.members.size(); ++i) {
      EXPECT_EQ(a.members[i].key_pos.line, b.members[i].key_pos.line) << text;
      EXPECT_EQ(a.members[i].key_pos.column, b.members[i].key_pos.column) << text;
      same_places(a.members[i].value, b.members[i].value);
    }
  };
  Agreement seen;
  auto got = util::message_json::read_call(text);
  auto whole = util::message_json::testing::read_call_whole(text);
  EXPECT_EQ(bool(got), bool(whole)) << text;
  auto got_value = util::message_json::read_call_value(text);
  auto whole_value = util::message_json::testing::read_call_value_whole(text);
  EXPECT_EQ(bool(got_value), bool(whole_value)) << text;
  EXPECT_EQ(bool(got_value), bool(got)) << text;
  // The bridge's lean reading: the same call, bar the id's text, with
  // arguments written as {} marked instead of made.
  auto lean = util::message_json::read_lean_call(text);
  EXPECT_EQ(bool(lean), bool(got)) << text;
  // The bridge's reading of unchecked text: refused exactly when the text is
  // not UTF-8, and otherwise the lean call.
  std::optional<util::message_json::Call<nlohmann::ordered_json>> checked;
  const bool valid = util::message_json::read_checked_lean_call(text, checked);
  EXPECT_EQ(valid, util::valid_utf8(text)) << text;
  EXPECT_EQ(util::message_json::valid_message_text(text), util::valid_utf8(text)) << text;
  if (!valid) EXPECT_FALSE(checked) << text;
  else EXPECT_EQ(bool(checked), bool(lean)) << text;
  if (valid && checked && lean) {
    EXPECT_EQ(dumped(checked->id), dumped(lean->id)) << text;
    EXPECT_EQ(checked->id.type(), lean->id.type()) << text;
    EXPECT_EQ(checked->cmd, lean->cmd) << text;
    EXPECT_EQ(checked->refused, lean->refused) << text;
    EXPECT_EQ(checked->args_empty, lean->args_empty) << text;
    EXPECT_EQ(dumped(checked->args), dumped(lean->args)) << text;
  }
  if (!got || !whole || !got_value || !whole_value || !lean) return seen;
  seen.call = true;
  EXPECT_EQ(dumped(lean->id), dumped(got->id)) << text;
  EXPECT_EQ(lean->id.type(), got->id.type()) << text;
  EXPECT_EQ(lean->cmd, got->cmd) << text;
  EXPECT_EQ(lean->refused, got->refused) << text;
  const auto lean_args = lean->args_empty ? nlohmann::ordered_json::object() : lean->args;
  EXPECT_EQ(dumped(lean_args), dumped(got->args)) << text;
  EXPECT_EQ(lean_args.type(), got->args.type()) << text;
  if (lean->args_empty) {
    EXPECT_TRUE(lean->args.is_null()) << text;
    seen.marked_empty = true;
  }
  EXPECT_EQ(dumped(got->id), dumped(whole->id)) << text;
  EXPECT_EQ(got->id.type(), whole->id.type()) << text;
  EXPECT_EQ(got->id_text, whole->id_text) << text;
  EXPECT_EQ(got->cmd, whole->cmd) << text;
  EXPECT_EQ(dumped(got->args), dumped(whole->args)) << text;
  EXPECT_EQ(got->args.type(), whole->args.type()) << text;
  EXPECT_EQ(got->refused, whole->refused) << text;
  EXPECT_EQ(got_value->id_text, whole_value->id_text) << text;
  EXPECT_EQ(got_value->cmd, whole_value->cmd) << text;
  EXPECT_EQ(got_value->refused, whole_value->refused) << text;
  EXPECT_TRUE(got_value->id == whole_value->id) << text;
  EXPECT_EQ(got_value->id.kind, whole_value->id.kind) << text;
  same_places(got_value->id, whole_value->id);
  EXPECT_TRUE(got_value->args == whole_value->args) << text;
  EXPECT_EQ(got_value->args.kind, whole_value->args.kind) << text;
  same_places(got_value->args, whole_value->args);
  return seen;
}

// The common envelope is read the short way; every call must come out of it
// as the whole reading makes it, or be left to that reading: the same call or
// none, id and its text, name, arguments with their order and (for the
// strict tree) the places the record readers name, and the same refusal.
TEST(MessageJson, TheShortWayReadsCallsAsTheWholeReading) {
  auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string inv = R"("type":"invoke")";
  const std::vector<std::string> texts = {
      // as front ends write it, in both key orders
      R"({"type":"invoke","id":1,"cmd":"get_app_settings","args":{}})",
      R"({"args":{},"cmd":"get_app_settings","id":1,"type":"invoke"})",
      // arguments: absent, null, empty with space, values of every kind, order kept
      "{" + inv + R"(,"id":2,"cmd":"c"})", "{" + inv + R"(,"id":2,"cmd":"c","args":null})",
      "{" + inv + R"(,"id":2,"cmd":"c","args":{ 	})", "{" + inv + R"(,"id":2,"cmd":"c","args":[1,{"b":2,"a":1}]})",
      "{" + inv + R"(,"id":2,"cmd":"c","args":"s"})", "{" + inv + R"(,"id":2,"cmd":"c","args":-0})",
      "{" + inv + R"(,"id":2,"cmd":"c","args":{"z":1,"a":{"y":[true,false,null],"x":"\u00e9\n"},"m":1.5e3}})",
      "{" + inv + R"(,"id":2,"cmd":"c","args":nul})", "{" + inv + R"(,"id":2,"cmd":"c","args":{"n":1e400}})",
      "{" + inv + R"(,"id":2,"cmd":"c","args":{"a":1,"a":2}})",
      "{" + inv + R"(,"id":2,"cmd":"c","args":)" + nest(127) + "}",
      "{" + inv + R"(,"id":2,"cmd":"c","args":)" + nest(128) + "}",
      // ids of every kind, and what is no integer
      "{" + inv + R"(,"id":0,"cmd":"c"})", "{" + inv + R"(,"id":-0,"cmd":"c"})", "{" + inv + R"(,"id":-7,"cmd":"c"})",
      "{" + inv + R"(,"id":18446744073709551615,"cmd":"c"})", "{" + inv + R"(,"id":18446744073709551616,"cmd":"c"})",
      "{" + inv + R"(,"id":-9223372036854775808,"cmd":"c"})", "{" + inv + R"(,"id":-9223372036854775809,"cmd":"c"})",
      "{" + inv + R"(,"id":01,"cmd":"c"})", "{" + inv + R"(,"id":1.0,"cmd":"c"})", "{" + inv + R"(,"id":1e2,"cmd":"c"})",
      "{" + inv + R"(,"id":-,"cmd":"c"})", "{" + inv + R"(,"id":"abc","cmd":"c"})", "{" + inv + R"(,"id":"","cmd":"c"})",
      "{" + inv + R"(,"id":"a\"b","cmd":"c"})", "{" + inv + R"(,"id":"\u0041","cmd":"c"})",
      "{" + inv + ",\"id\":\"\xc3\xa9\",\"cmd\":\"c\"}", "{" + inv + R"(,"id":null,"cmd":"c"})",
      "{" + inv + R"(,"id":true,"cmd":"c"})", "{" + inv + R"(,"id":{"k":[1]},"cmd":"c"})",
      "{" + inv + R"(,"id":[1],"cmd":"c"})", "{" + inv + R"(,"cmd":"c"})",
      // the command's name: escaped, not a string, missing, with a raw control character
      "{" + inv + R"(,"id":3,"cmd":"get\u005fapp_settings"})", "{" + inv + R"(,"id":3,"cmd":"a\"b"})",
      "{" + inv + R"(,"id":3,"cmd":5})", "{" + inv + R"(,"id":3})", "{" + inv + ",\"id\":3,\"cmd\":\"a\x01\"}",
      "{" + inv + R"(,"id":3,"cmd":""})",
      // the type: escaped, other, missing, not a string
      R"({"type":"\u0069nvoke","id":4,"cmd":"c"})", R"({"type":"event","id":4,"cmd":"c"})",
      R"({"id":4,"cmd":"c"})", R"({"type":1,"id":4,"cmd":"c"})",
      // names: escaped, repeated, unknown
      R"({"typ\u0065":"invoke","id":5,"cmd":"c"})", R"({"type":"invoke","id":5,"id":6,"cmd":"c"})",
      R"({"type":"invoke","id":5,"cmd":"c","cmd":"d"})", R"({"type":"invoke","type":"invoke","id":5,"cmd":"c"})",
      R"({"type":"invoke","id":5,"cmd":"c","args":{},"args":{}})", R"({"type":"invoke","id":5,"cmd":"c","extra":1})",
      // near misses of the names and the type, which the short way compares whole
      R"({"type":"invokes","id":6,"cmd":"c"})", R"({"types":"invoke","id":6,"cmd":"c"})",
      R"({"type":"invoke","ids":6,"cmd":"c"})", R"({"type":"invoke","id":6,"cmds":"c"})",
      R"({"type":"invoke","id":6,"cmd":"c","argss":{}})", R"({"type":"invoke","id":6,"cmd":"c",})",
      R"({"type":"invoke","id":6,"cmd":"c"}x)", R"({"type":"invoke","id":6,"cmd":"c"} )", "{}", R"({"")",
      R"({"cmd":"c","type":"invoke","args":{"a":[1]},"id":"q"})",
      // white space everywhere, lines that move the places of what follows
      " \t\r\n{ \"type\" :\t\"invoke\" ,\n \"id\" : 8 ,\r\n\"cmd\"\n:\n\"c\" , \"args\" :\n { \"a\" :\n [ 1 ] } } \n",
      "{\"args\":{\n\n},\"id\":\n9,\"type\":\"invoke\",\"cmd\":\"c\"}",
      "{\"args\":\n{\"k\":\n{\"j\":1}},\"id\":\n\"s\",\"type\":\"invoke\",\"cmd\":\"c\"}",
      // what is around the object
      "\xEF\xBB\xBF{" + inv + R"(,"id":10,"cmd":"c"})", "{" + inv + R"(,"id":10,"cmd":"c"} x)",
      "{" + inv + R"(,"id":10,"cmd":"c"},)", "{" + inv + R"(,"id":10,"cmd":"c",})", "{" + inv + R"(,"id":10 "cmd":"c"})",
      "{" + inv + R"(,"id":10,"cmd":"c")", "", "{}", "[]", "null", R"("invoke")",
  };
  int calls = 0, marked_empty = 0;
  for (const auto& text : texts) {
    const auto seen = short_way_agrees(text);
    calls += seen.call;
    marked_empty += seen.marked_empty;
  }
  // The table reaches calls, not only messages that are none.
  EXPECT_GT(calls, 40);
  EXPECT_GT(marked_empty, 2);
}

// Random near misses of calls as pages write them: bytes dropped, put in,
// changed and repeated where the short way reads by the word (names of
// every length about the 8- and 16-byte steps, ids of every length), each
// read by every way. Seeded, so a failure names a text that stays.
TEST(MessageJson, TheShortWayAgreesOnNearMissesOfCalls) {
  std::vector<std::string> calls;
  for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 31, 33}) {
    std::string name;
    for (std::size_t i = 0; i < n; ++i) name += char('a' + i % 26);
    calls.push_back(R"({"type":"invoke","id":12,"cmd":")" + name + R"(","args":{}})");
    calls.push_back(R"({"args":{},"cmd":")" + name + R"(","id":12,"type":"invoke"})");
  }
  std::string digits;
  for (int n = 1; n <= 21; ++n) {
    digits += char('0' + (n * 7) % 10);
    calls.push_back(R"({"type":"invoke","id":)" + digits + R"(,"cmd":"host_app_version","args":{}})");
    calls.push_back(R"({"cmd":"c","type":"invoke","id":)" + digits + "}");
  }
  calls.push_back(R"({"type":"invoke","id":"s-1","cmd":"get_app_settings","args":{"k":[1,"x"],"j":{}}})");
  calls.push_back("{\"type\":\"invoke\",\"id\":3,\"cmd\":\"caf\xc3\xa9_\xe4\xb8\xad\",\"args\":{}}");
  // Text that is no UTF-8, in the name, in a string id and in the arguments,
  // in a block of sixteen and in the bytes after it.
  calls.push_back("{\"type\":\"invoke\",\"id\":3,\"cmd\":\"abcdefghijklmnopq\xc3\",\"args\":{}}");
  calls.push_back("{\"type\":\"invoke\",\"id\":3,\"cmd\":\"abc\xff\xfe\",\"args\":{}}");
  calls.push_back("{\"type\":\"invoke\",\"id\":\"\xc3(\",\"cmd\":\"c\"}");
  calls.push_back("{\"type\":\"invoke\",\"id\":3,\"cmd\":\"c\",\"args\":{\"k\":\"\xed\xa0\x80\"}}");
  // What the mutations put in: the bytes that end or open a part, digits,
  // letters of the names, a control byte and the first byte of a non-ASCII letter.
  const std::string alphabet = std::string("\"\\{}[],:- 0129eEaitdcmgnrsvpoy.\x01\x1f\x7f\xc3") + '\0';
  std::mt19937 rng(127);
  auto pick = [&](std::size_t n) { return std::size_t(rng() % std::max<std::size_t>(n, 1)); };
  int agreed_calls = 0;
  for (int round = 0; round < 12000; ++round) {
    std::string text = calls[pick(calls.size())];
    for (int edits = 1 + int(pick(2)); edits > 0; --edits) {
      const std::size_t at = pick(text.size() + 1);
      switch (pick(5)) {
        case 0:
          if (at < text.size()) text.erase(at, 1 + pick(3));
          break;
        case 1: text.insert(at, 1, alphabet[pick(alphabet.size())]); break;
        case 2:
          if (at < text.size()) text[at] = alphabet[pick(alphabet.size())];
          break;
        case 3:
          if (at < text.size()) text.insert(at, text.substr(at, 1 + pick(8)));
          break;
        default: text.resize(at); break;
      }
    }
    agreed_calls += short_way_agrees(text).call;
    if (::testing::Test::HasFailure()) break;
  }
  // The mutations leave many calls readable, not only broken messages.
  EXPECT_GT(agreed_calls, 2000);
}

}  // namespace

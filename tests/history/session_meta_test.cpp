// The session record's reader and writer, fed the same texts.
#include <string>

#include <gtest/gtest.h>

#include "history/session_meta.hpp"

namespace {

using history::SessionMeta;

// Eight of the ten keys a record must have; messageCount and pinned are left to the caller so that
// a case can omit or spoil them. The trailing comma means another key has to follow.
const std::string base_keys =
    R"("engine":"codex","sessionId":"s1","workspacePath":"/w","filePath":"/w/t.jsonl","fileSize":10,)"
    R"("fileMtimeMs":20,"title":"T","preview":"P",)";
// Key order and spacing matter here: FieldsAndWrittenForm compares the writer's output with this
// text character for character.
const std::string sixteen = "{" + base_keys +
                            R"("createdAt":null,"updatedAt":5,"messageCount":3,"pinned":true,"customTitle":null,)"
                            R"("model":null,"effort":null,"provider":null})";

// Builds a ten-key object holding only what the reader requires. A non-empty extra must begin with
// a comma, since it lands straight after the value of pinned.
std::string with(const std::string& extra) {
  return "{" + base_keys + R"("messageCount":3,"pinned":false)" + extra + "}";
}

// The first n elements of the array form (the 19th is one too many).
std::string array_of(std::size_t n) {
  // Elements stand in the same order as the keys of the object form, with remote 17th and
  // remotePath 18th. The loop below does not check n, so it must be at most 19.
  const char* elements[] = {R"("codex")", R"("s1")", R"("/w")", R"("/w/t.jsonl")", "10", "20", R"("T")", R"("P")",
                            "null", "null", "3", "false", "null", "null", "null", "null", "false",
                            R"("/remote/t.jsonl")", "1"};
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::string(elements[i]);
  return out + "]";
}

TEST(SessionMetaRecord, ReadTable) {
  struct Case {
    std::string label;
    std::string text;
    std::string error;  // empty: reads
  };
  // Several cases pin down which error wins. With only pinned given, nine required keys are
  // missing and engine is the one reported; with engine given as 1, its wrong type is reported
  // before the missing sessionId. 2^63 is one above the largest signed 64-bit integer, so it fails
  // as an invalid value, while 1.5 fails as an invalid type.
  const Case cases[] = {
      {"16 keys with nulls", sixteen, ""},
      {"18 keys, remote false", with(R"(,"remote":false,"remotePath":"/r")"), ""},
      {"optional keys left out", with(""), ""},
      {"unknown key", with(R"(,"parentId":{"x":[1]})"), ""},
      {"pinned missing", "{" + base_keys + R"("messageCount":3})", "missing field `pinned`"},
      {"first missing key in table order", R"({"pinned":true})", "missing field `engine`"},
      {"pinned as 1", "{" + base_keys + R"("messageCount":3,"pinned":1})",
       "pinned: invalid type: integer `1`, expected a boolean"},
      {"title twice", with(R"(,"title":"again")"), "duplicate field `title`"},
      {"repeated after null", with(R"(,"customTitle":null,"customTitle":"x")"), "duplicate field `customTitle`"},
      {"fileSize -1", R"({"engine":"e","sessionId":"s","workspacePath":"w","filePath":"f","fileSize":-1,)"
                      R"("fileMtimeMs":0,"title":"","preview":"","messageCount":0,"pinned":false})",
       ""},
      {"fileSize 1.5", R"({"engine":"e","sessionId":"s","workspacePath":"w","filePath":"f","fileSize":1.5,)"
                       R"("fileMtimeMs":0,"title":"","preview":"","messageCount":0,"pinned":false})",
       "fileSize: invalid type: floating-point number `1.5`, expected a signed 64-bit integer"},
      {"fileSize 2^63",
       R"({"engine":"e","sessionId":"s","workspacePath":"w","filePath":"f","fileSize":9223372036854775808,)"
       R"("fileMtimeMs":0,"title":"","preview":"","messageCount":0,"pinned":false})",
       "fileSize: invalid value: integer `9223372036854775808`, expected a signed 64-bit integer"},
      {"engine as a number", R"({"engine":1})", "engine: invalid type: integer `1`, expected a string"},
      {"remote as a string", with(R"(,"remote":"yes")"), "remote: invalid type: string \"yes\", expected a boolean"},
      {"array of 15", array_of(15), "invalid length 15, expected struct SessionMeta with 18 elements"},
      {"array of 16", array_of(16), ""},
      {"array of 18", array_of(18), ""},
      {"array of 19", array_of(19), "invalid length 19, expected struct SessionMeta with 18 elements"},
      {"bare string", R"("codex")", "invalid type: string \"codex\", expected struct SessionMeta"},
      {"null", "null", "invalid type: null, expected struct SessionMeta"},
  };
  for (const auto& c : cases) {
    auto r = history::session_meta_from_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.label << ": " << (r ? "" : r.error());
      // The checks below dereference r, so a failed read skips to the next case, and the rest of
      // the table still runs.
      if (!r) continue;
      // Writing it and reading it back gives the same record.
      auto text = history::session_meta_text(*r);
      ASSERT_TRUE(text) << c.label;
      auto again = history::session_meta_from_text(*text);
      ASSERT_TRUE(again) << c.label;
      // Records are compared, not texts: an input in array form, or with unknown or left-out keys,
      // need not be written back as it came.
      EXPECT_EQ(*again, *r) << c.label;
    } else {
      ASSERT_FALSE(r) << c.label;
      // Only the start of the message is compared, so the reader may add further detail after it.
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.label << ": " << r.error();
    }
  }
}

TEST(SessionMetaRecord, FieldsAndWrittenForm) {
  auto r = history::session_meta_from_text(sixteen);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->updated_at, 5);
  EXPECT_FALSE(r->created_at);
  EXPECT_TRUE(r->pinned);
  // This tests that no value is held. A remote of false that was really given is a held value, as
  // the next record shows.
  EXPECT_FALSE(r->remote);
  // Sixteen keys, nulls kept, remote keys left out; compact.
  EXPECT_EQ(*history::session_meta_text(*r), sixteen);

  auto remote = history::session_meta_from_text(with(R"(,"remotePath":"/r","remote":false,"extra":1)"));
  ASSERT_TRUE(remote) << remote.error();
  EXPECT_EQ(remote->remote, false);
  auto j = dispatch::json(*remote);
  // The input had 13 keys. The unknown one is dropped and the six optional keys it left out are
  // written as null: 13 - 1 + 6 = 18.
  ASSERT_EQ(j.size(), 18u);
  // Walking back from the end checks that keys keep the writer's order, even though the input gave
  // remotePath before remote. Sorted keys would end with workspacePath instead.
  auto it = j.end();
  EXPECT_EQ((--it).key(), "remotePath");
  EXPECT_EQ((--it).key(), "remote");
  EXPECT_EQ((--it).key(), "provider");
  EXPECT_EQ(j["remote"], false);

  auto from_array = history::session_meta_from_text(array_of(18));
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->remote, false);
  EXPECT_EQ(from_array->remote_path, "/remote/t.jsonl");
  auto short_array = history::session_meta_from_text(array_of(16));
  ASSERT_TRUE(short_array);
  // Sixteen elements stop just before remote, so both remote fields stay unset.
  EXPECT_FALSE(short_array->remote || short_array->remote_path);

  // An argument value the bridge already parsed reads by the same rules.
  auto parsed = history::session_meta_from_json(dispatch::json::parse(sixteen));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, *r);
  auto wrong = history::session_meta_from_json(dispatch::json(42));
  ASSERT_FALSE(wrong);
  // Here the whole message must match, unlike the prefix check in the table.
  EXPECT_EQ(wrong.error(), "invalid type: integer `42`, expected struct SessionMeta");

  // A list is an array of the objects, first record first.
  dispatch::json list = dispatch::json::array({*r, *remote});
  // The two records differ in pinned, which is what makes their order in the list visible.
  EXPECT_EQ(list[0]["pinned"], true);
  EXPECT_EQ(list[1]["pinned"], false);
}

}  // namespace

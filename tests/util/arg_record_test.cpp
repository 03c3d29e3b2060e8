// The table-of-keys reader: each presence against absent, null, a value and a
// wrong type, in both the argument form (arrays accepted) and the stored form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/arg_record.hpp"

namespace {

namespace sj = util::strict_json;
namespace ar = util::arg_record;

// One field for each presence, plus a plain number. The initial value of b is what must remain
// when a defaulted key is absent.
struct PresenceProbe {
  std::string a;
  std::string b = "dflt";
  std::optional<std::string> c;
  std::uint32_t d = 0;
};

std::string read_presence_probe(const sj::Value& v, ar::ArrayForm form) {
  PresenceProbe p;
  auto text = [](const sj::Value& x) { return sj::read_string(x); };
  // The order of this table matters twice: it is the position of each field in the array form, and
  // it decides which missing key is reported first.
  auto r = ar::read_record(
      v, "Probe",
      {ar::field("a", ar::Presence::Required, p.a, text), ar::field("b", ar::Presence::Defaulted, p.b, text),
       ar::field("c", ar::Presence::Optional, p.c, text), ar::u32("d", p.d)},
      form);
  // The leading exclamation mark keeps an error apart from a record in the one string the tests
  // compare.
  if (!r) return "!" + r.error().render();
  return p.a + "|" + p.b + "|" + p.c.value_or("none") + "|" + std::to_string(p.d);
}

sj::Value presence_probe_value(const char* text) { return sj::from_json(nlohmann::ordered_json::parse(text)); }

}  // namespace

TEST(ArgRecordReader, PresenceOptionsInBothForms) {
  constexpr auto Both = 0, ObjectsOnly = 1, ArraysAllowed = 2;
  struct Case {
    const char* text;
    int forms;
    const char* expected;
  };
  // Null and absent differ by presence: an optional key takes both, a defaulted one may be absent
  // but not null, a required one may be neither. Errors name the key in an object and the index in
  // an array, so a null b is reported as b in one and as [1] in the other. An array must also have
  // all 4 elements.
  const Case cases[] = {
      {R"({"a":"x","d":1})", Both, "x|dflt|none|1"},
      {R"({"a":"x","b":"y","c":"z","d":2})", Both, "x|y|z|2"},
      {R"({"a":"x","c":null,"d":1})", Both, "x|dflt|none|1"},
      {R"({"a":"x","b":null,"d":1})", Both, "!b: invalid type: null, expected a string"},
      {R"({"a":null,"d":1})", Both, "!a: invalid type: null, expected a string"},
      {R"({"a":"x","c":3,"d":1})", Both, "!c: invalid type: integer `3`, expected a string"},
      // The first required key missing in table order, not in the object's.
      {R"({"b":"y"})", Both, "!missing field `a`"},
      {R"({"d":1})", Both, "!missing field `a`"},
      {R"({"a":"x"})", Both, "!missing field `d`"},
      {R"({"a":"x","d":1,"other":[1,{}]})", Both, "x|dflt|none|1"},
      {R"(5)", Both, "!invalid type: integer `5`, expected struct Probe"},
      {R"(["x",null,null,1])", ObjectsOnly, "!invalid type: a sequence, expected struct Probe"},
      {R"(["x","y","z",1])", ArraysAllowed, "x|y|z|1"},
      {R"(["x","y",null,1])", ArraysAllowed, "x|y|none|1"},
      {R"(["x",null,null,1])", ArraysAllowed, "![1]: invalid type: null, expected a string"},
      {R"(["x"])", ArraysAllowed, "!invalid length 1, expected struct Probe with 4 elements"},
  };
  for (const auto& c : cases) {
    if (c.forms != ArraysAllowed) {
      EXPECT_EQ(read_presence_probe(presence_probe_value(c.text), ar::ArrayForm::Refused), c.expected)
          << "stored " << c.text;
    }
    if (c.forms != ObjectsOnly) {
      EXPECT_EQ(read_presence_probe(presence_probe_value(c.text), ar::ArrayForm::Accepted), c.expected)
          << "args " << c.text;
    }
  }
}

TEST(ArgRecordReader, ARepeatedKeyIsRefusedWhereItStands) {
  // Parsed from text directly, since nlohmann's parser would keep just one of the two values and
  // no positions. Parsing succeeds with the repeat still in the value, and the record reader
  // refuses it. The second line starts with a space, which puts the key at column 2.
  auto v = sj::parse("{\"a\": \"x\", \"d\": 1,\n \"a\": \"y\"}");
  ASSERT_TRUE(v);
  for (auto form : {ar::ArrayForm::Refused, ar::ArrayForm::Accepted})
    EXPECT_EQ(read_presence_probe(*v, form), "!duplicate field `a` at line 2 column 2");
}

// The shared argument records read from the JSON a dispatcher receives.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files/args.hpp"
#include "util/arg_record.hpp"

namespace {

namespace sj = util::strict_json;

// Checks how JSON arguments become typed records, and the exact error text when they don't. Case
// text is parsed by nlohmann, converted to a strict_json value, handed to a record reader and
// flattened by a show function into one string, so success and failure are compared the same way.
// Each record is read both from an object, by key, and from an array, by position. The
// duplicate-key test parses with strict_json directly, because the repeat and its place in the
// text must survive. The text given to this helper must be valid JSON, since nlohmann throws on
// anything else.
sj::Value parse(const std::string& text) { return sj::from_json(nlohmann::ordered_json::parse(text)); }

// Every record read into one comparable summary, or the reader's message.
template <class T, class F>
std::string run(F read, const std::string& text, std::string (*show)(const T&)) {
  auto r = read(parse(text));
  if (!r) return "error: " + util::arg_record::message(r.error());
  return show(*r);
}

std::string show_path(const files::PathArgs& a) {
  // A dash stands for an absent optional, so {"path":"/w","meta":7} becomes /w|7|-|-. A field
  // whose text is itself a dash would look absent, so no case uses one. The dump keeps the order
  // of meta's keys, which lets a case with b before a catch any sorting.
  return a.path + "|" + (a.meta ? sj::to_ordered_json(*a.meta).dump() : "-") + "|" + a.kind.value_or("-") + "|" +
         a.parent_id.value_or("-");
}
std::string show_rename(const files::RenameItemArgs& a) { return a.from + "|" + a.to; }
std::string show_paths(const files::PathsArgs& a) {
  std::string out;
  // The comma follows every item, so an empty list gives "" while a list holding one empty string
  // gives ",".
  for (auto& p : a.paths) out += p + ",";
  return out;
}
std::string show_id(const files::IdArgs& a) { return a.id; }

TEST(Records, ObjectAndArrayForms) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing and convert to
    // it, which lets rows for different record types share one table.
    std::string (*read)(const std::string&);
    std::string text;
    std::string expected;
  };
  auto path = [](const std::string& t) { return run(files::read_path_args, t, show_path); };
  auto rename = [](const std::string& t) { return run(files::read_rename_item_args, t, show_rename); };
  auto paths = [](const std::string& t) { return run(files::read_paths_args, t, show_paths); };
  auto id = [](const std::string& t) { return run(files::read_id_args, t, show_id); };
  // In an object, an unknown key is ignored and a null optional counts as absent, but a null path
  // is a type error rather than a missing field. An array must have an element for every field,
  // optional ones included: ["/w"] fails with length 1 of 4, while ["/w",null,null,null] reads.
  // Too many elements give a different message from too few.
  std::vector<Case> cases = {
      {"path alone", path, R"({"path":"/w"})", "/w|-|-|-"},
      {"all keys", path, R"({"path":"/w","meta":{"b":1,"a":2},"kind":"ssh","parentId":"p"})", "/w|{\"b\":1,\"a\":2}|ssh|p"},
      {"meta a number", path, R"({"path":"/w","meta":7})", "/w|7|-|-"},
      {"meta a list", path, R"({"path":"/w","meta":[1,"x"]})", "/w|[1,\"x\"]|-|-"},
      {"nulls are empty", path, R"({"path":"/w","meta":null,"kind":null,"parentId":null})", "/w|-|-|-"},
      {"extra key ignored", path, R"({"path":"/w","other":{"deep":[1]}})", "/w|-|-|-"},
      {"missing path", path, R"({"kind":"x"})", "error: missing field `path`"},
      {"number as path", path, R"({"path":5})", "error: invalid type: integer `5`, expected a string"},
      {"null as path", path, R"({"path":null})", "error: invalid type: null, expected a string"},
      {"kind of wrong type", path, R"({"path":"/w","kind":3})", "error: invalid type: integer `3`, expected a string"},
      {"not an object", path, R"(42)", "error: invalid type: integer `42`, expected struct PathArgs"},
      {"null args", path, R"(null)", "error: invalid type: null, expected struct PathArgs"},
      {"string args", path, R"("x")", "error: invalid type: string \"x\", expected struct PathArgs"},
      {"array form", path, R"(["/w",{"m":1},"k","p"])", "/w|{\"m\":1}|k|p"},
      {"array nulls", path, R"(["/w",null,null,null])", "/w|-|-|-"},
      {"array too short", path, R"(["/w"])", "error: invalid length 1, expected struct PathArgs with 4 elements"},
      {"empty array", id, R"([])", "error: invalid length 0, expected struct IdArgs with 1 element"},
      {"array wrong type", path, R"([1,null,null,null])", "error: invalid type: integer `1`, expected a string"},
      {"two fields, object", rename, R"({"to":"b","from":"a"})", "a|b"},
      {"two fields, array", rename, R"(["a","b"])", "a|b"},
      {"three for two", rename, R"(["a","b","c"])", "error: invalid length 3, expected fewer elements in array"},
      {"second missing", rename, R"({"from":"a"})", "error: missing field `to`"},
      {"list", paths, R"({"paths":["a","b"]})", "a,b,"},
      {"list of wrong items", paths, R"({"paths":["a",2]})", "error: invalid type: integer `2`, expected a string"},
      {"list not a list", paths, R"({"paths":"a"})", "error: invalid type: string \"a\", expected a sequence"},
  };
  for (auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.what;
}

TEST(Records, ParsedTextKeepsPlaceAndRefusesRepeats) {
  auto v = sj::parse("{\"path\": \"/a\",\n \"path\": \"/b\"}");
  // Parsing accepts the repeated key; the refusal comes from the record reader below.
  ASSERT_TRUE(v);
  auto r = files::read_path_args(*v);
  ASSERT_FALSE(r);
  // The column counts from 1 and points at the opening quote of the second key: after the line
  // feed comes one space, then the quote at column 2.
  EXPECT_EQ(util::arg_record::message(r.error()), "duplicate field `path` at line 2 column 2");
}

TEST(Records, OptionalFieldsOfOtherTypes) {
  // A record of another subsystem built from the same makers.
  struct IndexArgs {
    std::string path;
    bool include_ignored = false;
    std::vector<std::string> ids;
    std::optional<std::int64_t> limit;
  };
  auto read = [](const std::string& text) -> std::expected<IndexArgs, std::string> {
    namespace ar = util::arg_record;
    IndexArgs a;
    // The makers are bound to the fields of a, which the read fills in, so a must exist before the
    // list is built. The list's order is also the array form's order, so ["/w",true,["a"],7] sets
    // path, flag, ids and limit in turn.
    auto r = ar::read_record(parse(text), "IndexArgs",
                             {ar::text("path", a.path), ar::opt_flag("includeIgnored", a.include_ignored),
                              ar::opt_texts("ids", a.ids), ar::opt_i64("limit", a.limit)});
    if (!r) return std::unexpected(ar::message(r.error()));
    return a;
  };
  // A null flag and the absent ids and limit all leave the fields at their initial values.
  auto empty = read(R"({"path":"/w","includeIgnored":null})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->include_ignored);
  EXPECT_TRUE(empty->ids.empty());
  EXPECT_FALSE(empty->limit);
  auto full = read(R"(["/w",true,["a"],7])");
  // The streamed error is evaluated only when the assertion fails, so error() isn't called on a
  // successful read.
  ASSERT_TRUE(full) << full.error();
  EXPECT_TRUE(full->include_ignored);
  EXPECT_EQ(full->ids, std::vector<std::string>{"a"});
  EXPECT_EQ(full->limit, 7);
  // A fraction is refused, not cut down to 1.
  EXPECT_EQ(read(R"({"path":"/w","limit":1.5})").error(),
            "invalid type: floating-point number `1.5`, expected a signed 64-bit integer");
  EXPECT_EQ(read(R"({"path":"/w","includeIgnored":"yes"})").error(),
            "invalid type: string \"yes\", expected a boolean");
}

TEST(Records, IndexAndSearchArguments) {
  auto index = [](const std::string& t) {
    // The plus turns the lambda into a function pointer; without it the compiler could not deduce
    // T from the show parameter.
    return run(files::read_file_index_args, t, +[](const files::FileIndexArgs& a) {
      return a.path + "|" + (a.include_ignored ? "true" : "false");
    });
  };
  auto search = [](const std::string& t) {
    return run(files::read_search_text_args, t, +[](const files::SearchTextArgs& a) { return a.path + "|" + a.query; });
  };
  struct Case {
    const char* what;
    // The reads run while the table is being built, so the loop below only compares finished
    // strings.
    std::string got, expected;
  };
  std::vector<Case> cases = {
      {"index, object", index(R"({"path":"/w","includeIgnored":true})"), "/w|true"},
      {"index, flag absent", index(R"({"path":"/w"})"), "/w|false"},
      {"index, flag null", index(R"({"path":"/w","includeIgnored":null})"), "/w|false"},
      {"index, array", index(R"(["/w",true])"), "/w|true"},
      {"index, array with null", index(R"(["/w",null])"), "/w|false"},
      {"index, short array", index(R"([])"), "error: invalid length 0, expected struct FileIndexArgs with 2 elements"},
      {"index, missing path", index(R"({"includeIgnored":true})"), "error: missing field `path`"},
      {"index, flag a string", index(R"({"path":"/w","includeIgnored":"1"})"),
       "error: invalid type: string \"1\", expected a boolean"},
      {"search, object", search(R"({"query":"q","path":"/w","x":1})"), "/w|q"},
      {"search, array", search(R"(["/w","q"])"), "/w|q"},
      {"search, missing path", search(R"({"query":"q"})"), "error: missing field `path`"},
      {"search, missing query", search(R"({"path":"/w"})"), "error: missing field `query`"},
      {"search, number as query", search(R"({"path":"/w","query":5})"),
       "error: invalid type: integer `5`, expected a string"},
      {"search, not an object", search(R"(true)"), "error: invalid type: boolean `true`, expected struct SearchTextArgs"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

}  // namespace

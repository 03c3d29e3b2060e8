// The shared builders of tool, plan and todo records.
#include "engine/agents/qoder/session.hpp"
#include "engine/run/tool_records.hpp"

#include <gtest/gtest.h>

using Json = engine::RecordJson;

namespace {

// An absent payload becomes the JSON string "none", so a table can hold both outcomes in one
// column and a mismatch prints as readable JSON.
Json payload(const std::optional<engine::TodosPayload>& p) {
  return p ? engine::serialize_todos_payload(*p) : Json("none");
}

}  // namespace

// Matching is exact in case: "in_progress" is active, but "IN_PROGRESS" is not recognised and
// falls to pending, the same result as for absent or empty text.
TEST(ToolRecords, StatusTable) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"in_progress", "active"}, {"IN_PROGRESS", "pending"}, {"running", "active"},   {"active", "active"},
      {"done", "complete"},      {"completed", "complete"},  {"complete", "complete"}, {"blocked", "blocked"},
      {"cancelled", "dropped"},  {"abandoned", "dropped"},   {"deleted", "dropped"},   {"dropped", "dropped"},
      {std::nullopt, "pending"}, {"", "pending"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(engine::normalize_todo_status(in), out) << in.value_or("<absent>");
}

TEST(ToolRecords, CompactJsonValue) {
  // Text is trimmed and parsed, but a parse that ends in an empty array or null keeps the trimmed
  // text: " [] " gives the string "[]", not an empty array. Text that does not parse stays as it
  // is.
  const std::pair<Json, Json> cases[] = {
      {Json("  {\"a\": 1}  "), Json{{"a", 1}}},
      {Json(" [] "), Json("[]")},
      {Json("\"\\\"inner\\\"\""), Json("inner")},  // a string holding a JSON string is unwrapped twice
      {Json("42"), Json(42)},
      {Json("null"), Json("null")},
      {Json("not json"), Json("not json")},
      {Json(true), Json(true)},
      {Json::array({1}), Json::array({1})},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(engine::compact_json_value(in), std::optional<Json>(out)) << in.dump();
  // These count as no value at all. The empty array given as JSON is dropped here, while the same
  // thing written as text survives in the table above.
  for (const Json& absent : {Json(), Json::object(), Json::array(), Json("   ")})
    EXPECT_EQ(engine::compact_json_value(absent), std::nullopt) << absent.dump();
}

TEST(ToolRecords, ToolAndResultMessages) {
  // The arguments arrive as JSON text and are stored as the parsed object. Only the derived path
  // and the call id are trimmed; the file_path inside the arguments keeps its blanks.
  auto call = engine::tool_message("Edit", Json(R"({"file_path": "  /w/a b.txt  ", "x": 1})"), std::string(" t1 "));
  EXPECT_EQ(call.role, "tool");
  EXPECT_EQ(call.text, "Edit");
  EXPECT_EQ(call.path, std::optional<std::string>("/w/a b.txt"));
  EXPECT_EQ(call.args, std::optional<Json>(Json{{"file_path", "  /w/a b.txt  "}, {"x", 1}}));
  EXPECT_EQ(call.tool_call_id, std::optional<std::string>("t1"));
  EXPECT_FALSE(call.todos);
  EXPECT_FALSE(call.patch);

  auto todo = engine::tool_message_without_id("TodoWrite", Json{{"todos", {{{"content", "a"}, {"status", "done"}}}}});
  EXPECT_EQ(payload(todo.todos), Json::parse(R"({"items":[{"content":"a","status":"complete"}],"replace":true})"));
  EXPECT_EQ(todo.tool_call_id, std::nullopt);

  auto bare = engine::tool_plan_message_without_id("Plan", std::nullopt);
  EXPECT_TRUE(bare.patch);
  EXPECT_FALSE(bare.args || bare.result || bare.todos);
  Json result = {{"details", {{"phases", {{{"name", "P1"}, {"tasks", {{{"content", " step "}, {"status", "running"}}}}}}}}}};
  auto planned = engine::tool_plan_message("Plan", result, std::string("id"));
  EXPECT_TRUE(planned.patch);
  EXPECT_EQ(planned.result, std::optional<Json>(result));
  EXPECT_EQ(payload(planned.todos),
            Json::parse(R"({"items":[{"content":"step","status":"active","phase":"P1"}],"replace":true})"));
  auto assistant = engine::assistant_message("hi");
  EXPECT_EQ(assistant.role, "assistant");
  EXPECT_FALSE(assistant.patch);
}

TEST(ToolRecords, PlanItemsAndTaskObjects) {
  const std::pair<const char*, const char*> plans[] = {
      // a numeric phase name: the phase's own "phase" key is not consulted, each task's own is used
      {R"({"details":{"phases":[{"name":3,"phase":"ignored","tasks":[{"content":"a","phase":"own","blocker":"b","reason":"r","description":"d"},{"content":"  "}]}]}})",
       R"({"items":[{"content":"a","status":"pending","phase":"own","reason":"b","detail":"d"}],"replace":true})"},
      {R"({"details":{"phases":[{"phase":"P","tasks":[{"content":"x","detail":"","reason":7}]}]}})",
       R"({"items":[{"content":"x","status":"pending","phase":"P","detail":""}],"replace":true})"},
      {R"({"details":{"phases":[{"name":"P","tasks":[{"content":" "}]},{"name":"Q"}]}})", R"("none")"},
      {R"({"details":{"phases":{}}})", R"("none")"},
      {R"({"phases":[]})", R"("none")"},
  };
  // The expected text is parsed too, so the row "none" with its quotes equals the string that
  // payload() gives for an absent value.
  for (auto& [in, out] : plans) EXPECT_EQ(payload(engine::parse_plan_items(Json::parse(in))), Json::parse(out)) << in;

  auto task = [](const char* text) {
    auto item = engine::todo_item_from_task(Json::parse(text));
    return item ? engine::serialize_todo_item(*item) : Json("none");
  };
  // Here the reason wins over the blocker, while the plan items above take the blocker first from
  // the same two values. The numeric content is passed over and the title is used, trimmed to "T".
  EXPECT_EQ(task(R"({"content":5,"title":" T ","taskId":"9","blocker":"b","reason":"r"})"),
            Json::parse(R"({"id":"9","content":"T","status":"pending","reason":"r"})"));
  EXPECT_EQ(task(R"({"subject":"  "})"), Json("none"));
}

TEST(ToolRecords, TodoReaderOfToolInputs) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"command":"ls","todos":[{"content":"a"}]})", R"("none")"},
      {R"({"todos":[]})", R"({"items":[],"replace":true})"},
      {R"({"todos":"x"})", R"("none")"},
      {R"({"subject":"  two words ","status":"in_progress","description":"d"})",
       R"({"items":[{"content":"two words","status":"active","detail":"d"}],"replace":false})"},
      {R"({"subject":"s","taskId":"7","status":"completed"})",
       R"({"items":[{"id":"7","content":"s","status":"complete"}],"replace":false})"},
      {R"({"taskId":"   "})", R"("none")"},
      {R"({"op":"init","list":[{"phase":"A","items":["x",1,"y"]},{"name":"B","items":["z"]},{"name":"C"}]})",
       R"({"items":[{"content":"x","status":"pending","phase":"A"},{"content":"y","status":"pending","phase":"A"},{"content":"z","status":"pending","phase":"B"}],"replace":true})"},
      {R"({"op":"append","items":["n",2]})", R"({"items":[{"content":"n","status":"pending"}],"replace":false})"},
      {R"({"op":"append","list":[{"phase":"A","items":["q"]}]})",
       R"({"items":[{"content":"q","status":"pending","phase":"A"}],"replace":false})"},
      {R"({"op":"block","task":" t ","phase":"P","blocker":"why","i":"more"})",
       R"({"items":[{"content":" t ","status":"blocked","phase":"P","reason":"why","detail":"more"}],"replace":false})"},
      // A first choice that is present but not text counts as missing: no fall-back to the second.
      {R"({"subject":"s","description":5,"detail":"d"})",
       R"({"items":[{"content":"s","status":"pending"}],"replace":false})"},
      {R"({"op":"drop","task":"t","reason":null,"blocker":"b","detail":1,"i":"x"})",
       R"({"items":[{"content":"t","status":"dropped"}],"replace":false})"},
      {R"({"op":"done"})", R"("none")"},
      {R"({"op":"clear"})", R"({"items":[],"replace":true})"},
      {R"({"op":"other"})", R"("none")"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(payload(engine::tool_input_todos(Json::parse(in))), Json::parse(out)) << in;
  EXPECT_EQ(engine::tool_input_todos(std::nullopt), std::nullopt);
}

TEST(ToolRecords, TextOperations) {
  // Text blocks are joined with a newline. The image and the text block without text add nothing,
  // not even an empty line.
  EXPECT_EQ(engine::message_content_text(Json::parse(
                R"({"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"},{"type":"text"}]})")),
            "a\nb");
  EXPECT_EQ(engine::message_content_text(Json{{"content", 3}}), "");
  EXPECT_EQ(engine::message_content_text(Json{{"content", "plain"}}), "plain");

  // Case and surrounding text do not matter, but a whole phrase is needed: the word "permission"
  // alone is no denial.
  EXPECT_TRUE(engine::looks_like_permission_denial("Error: path is OUTSIDE WORKSPACE"));
  EXPECT_TRUE(engine::looks_like_permission_denial("  Permission denied (os error 13)"));
  EXPECT_FALSE(engine::looks_like_permission_denial("permission was granted"));
  EXPECT_FALSE(engine::looks_like_permission_denial(""));

  // A leading space keeps a command line tool from reading the prompt as an option or a file
  // reference. Only the first character decides, so later dashes and at signs are left alone.
  EXPECT_EQ(engine::prompt_cli_argument("plain words"), "plain words");
  EXPECT_EQ(engine::prompt_cli_argument("-v"), " -v");
  EXPECT_EQ(engine::prompt_cli_argument("@file"), " @file");
  EXPECT_EQ(engine::prompt_cli_argument("a -b @c"), "a -b @c");

  // Only the file name counts, after either kind of slash, with case, outer blanks and an .exe
  // ending ignored. So "qodercli" and a folder called "qoder.cli" do not match.
  const std::pair<const char*, bool> qoder[] = {
      {"C:\\Program Files\\Qoder\\Qoder.EXE ", true}, {"/usr/bin/qoder", true}, {"qoder", true},
      {"/usr/bin/qodercli", false},                   {"qoder.cli/x", false},   {"", false}};
  for (auto& [p, want] : qoder) EXPECT_EQ(engine::qoder_session::is_qoder_executable(p), want) << p;

  std::vector<engine::EngineRecord> out;
  // A record is appended only for text that is not blank, and the id is trimmed. The number and
  // the blank string leave the vector as it was, so one record remains from three calls.
  engine::push_session_field(Json{{"sid", "  s1 "}, {"n", 1}}, "sid", out);
  engine::push_session_field(Json{{"n", 1}}, "n", out);
  engine::push_session_field(Json{{"b", "  "}}, "b", out);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].is<engine::record::Session>());
  EXPECT_EQ(out[0].get<engine::record::Session>()->session_id, "s1");
}

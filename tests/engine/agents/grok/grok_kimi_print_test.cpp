// Grok's and Kimi's adapters: session commands, print-mode arguments and the
// print-mode parsers, as tables.
#include <sys/stat.h>

#include "engine/acp/acp_support.hpp"
#include "engine/adapters.hpp"
#include "engine/agents/grok/print_adapter.hpp"
#include "engine/run/launch.hpp"

namespace {

using namespace acp_test;
namespace fs = std::filesystem;

// Renders an argument list with "|" between the parts, so one comparison covers order, count and
// inner spaces: {"-m", " grok-4 "} gives "-m| grok-4 ". The separator depends on out being
// non-empty, so an empty first argument gets none after it.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (auto& a : args) out += (out.empty() ? "" : "|") + a;
  return out;
}

// Flattens parsed records into one line, a tag per kind and " ; " between records, so a table row
// can hold the expected result as text. An empty list gives "", which is how the tables say that a
// line yields nothing.
std::string shown(const std::vector<engine::EngineRecord>& out) {
  std::string got;
  for (auto& r : out) {
    if (!got.empty()) got += " ; ";
    if (auto* d = r.get<engine::record::Delta>()) got += "delta:" + d->text;
    if (auto* t = r.get<engine::record::Thinking>()) got += "thinking:" + t->text;
    if (auto* e = r.get<engine::record::Error>()) got += "error:" + e->message;
    if (auto* s = r.get<engine::record::Session>()) got += "session:" + s->session_id;
    if (auto* u = r.get<engine::record::Usage>()) got += "usage:" + u->usage.dump();
    // A dash stands for a missing session id or missing usage, so "done:-:-" is an end event that
    // carried neither.
    if (auto* d = r.get<engine::record::Done>())
      got += "done:" + d->session_id.value_or("-") + ":" + (d->usage ? d->usage->dump() : "-");
    if (auto* m = r.get<engine::record::ChatMessage>())
      got += m->message.role + ":" + m->message.text + (m->message.args ? ":" + m->message.args->dump() : "");
  }
  return got;
}

TEST(GrokAdapter, SessionAndPrintCommands) {
  testing_support::ScratchDir dir("grok-print");
  fs::create_directories(dir / "ws");
  // The hex escape ends at P, which is no hex digit, so the string is the four bytes 0x89, P, N,
  // G.
  testing_support::write_file(dir / "ws/pic.png", "\x89PNG");
  engine::LaunchRequest r;
  r.workspace = dir / "ws";
  r.prompt = "-hello";
  r.model = " grok-4 ";
  // A blank effort has to count as no effort: the nine arguments checked below leave no room for
  // an --effort pair.
  r.effort = "   ";
  auto session = engine::grok::session_command(r, "/opt/grok");
  // The model goes through with its spaces as given, unlike effort, which is trimmed before use
  // further down.
  EXPECT_EQ(joined(session.command.args), "agent|--always-approve|-m| grok-4 |stdio");
  EXPECT_EQ(session.command.env->at("GROK_DISABLE_AUTOUPDATER"), "1");
  EXPECT_TRUE(session.keep_stdin_open);

  auto fresh = engine::grok::build_command(r, "/opt/grok", dir / "home");
  ASSERT_TRUE(fresh) << fresh.error();
  auto& a = fresh->command.args;
  // Five shared arguments, then -s with its id, then -p with the prompt. The assertion stops the
  // test here because the lines below index up to a[8].
  ASSERT_EQ(a.size(), 9u);
  EXPECT_EQ(joined({a.begin(), a.begin() + 5}), "--output-format|streaming-json|--always-approve|-m| grok-4 ");
  EXPECT_EQ(a[5], "-s");
  EXPECT_EQ(a[6].size(), 36u);
  // The request has no session id yet, so the builder makes one up. It must hand back the same
  // value it put on the command line, or a later turn could not resume this session.
  EXPECT_EQ(fresh->session_id, std::optional<std::string>(a[6]));
  EXPECT_EQ(a[7], "-p");
  // The prompt starts with a dash, so a space goes in front to keep it from reading as an option.
  EXPECT_EQ(a[8], " -hello");
  EXPECT_EQ(fresh->command.env->at("GROK_DISABLE_AUTOUPDATER"), "1");
  EXPECT_FALSE(fresh->keep_stdin_open);

  // The same request goes on with its model and prompt unchanged. A session id now selects -r in
  // place of -s, and an image moves the prompt out of the arguments.
  r.session_id = "g-1";
  r.effort = " high ";
  r.images = {"pic.png"};
  auto with_image = engine::grok::build_command(r, "/opt/grok", dir / "home");
  ASSERT_TRUE(with_image) << with_image.error();
  auto& b = with_image->command.args;
  EXPECT_EQ(joined({b.begin() + 5, b.begin() + 9}), "--effort|high|-r|g-1");
  ASSERT_EQ(b[b.size() - 2], "--prompt-file");
  // With an image the last argument is a file path, and that file carries both prompt and picture.
  fs::path file = b.back();
  EXPECT_EQ(file.parent_path(), dir / "home/grok-staging");
  EXPECT_TRUE(file.filename().string().starts_with("grok-prompt-"));
  EXPECT_EQ(with_image->staging_paths, std::vector<fs::path>{file});
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode. The staged file holds the user's prompt, so it
  // must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto doc = Json::parse(testing_support::read_file(file));
  // Inside the JSON file the prompt is data and not an argument, so it keeps its dash without the
  // extra space. Text comes before the image.
  EXPECT_EQ(doc[0]["text"], "-hello");
  EXPECT_EQ(doc[1]["type"], "image");

  // An image that can't be found fails the whole build instead of starting a turn without it.
  r.images = {"missing.png"};
  auto bad = engine::grok::build_command(r, "/opt/grok", dir / "home");
  EXPECT_FALSE(bad);

  auto adapter = engine::new_engine_adapter("grok");
  EXPECT_EQ(adapter->normalize_permission_mode(std::string_view("plan")), "bypass");
  EXPECT_TRUE(adapter->drives_own_transport(false));
  EXPECT_FALSE(adapter->drives_own_transport(true));
}

TEST(GrokAdapter, ParserFixtures) {
  struct L {
    const char* line;
    std::string records;
  };
  // Window sizes are read from text: "200k" is 200 * 1000 = 200000 and "1.5M" is 1500000. "abc"
  // adds no field, a number too large stops at the signed 64-bit maximum, and a
  // model_context_window already present stays at 5 despite contextWindow 9.
  const std::vector<L> cases = {
      {R"({"type":"text","data":"hi"})", "delta:hi"},
      {R"({"type":"text","data":""})", ""},
      {R"({"type":"thought","data":"hm"})", "thinking:hm"},
      {R"({"type":"end","sessionId":" g1 ","usage":{"contextWindow":"200k"}})",
       R"(done:g1:{"contextWindow":"200k","model_context_window":200000})"},
      {R"({"type":"end","sessionId":"  ","usage":{"context_window":"1.5M"}})",
       R"(done:-:{"context_window":"1.5M","model_context_window":1500000})"},
      {R"({"type":"end","usage":{"contextWindow":"abc"}})", R"(done:-:{"contextWindow":"abc"})"},
      {R"({"type":"end","usage":{"contextWindow":"99999999999999999999M"}})",
       R"(done:-:{"contextWindow":"99999999999999999999M","model_context_window":9223372036854775807})"},
      {R"({"type":"end","usage":{"model_context_window":5,"contextWindow":9}})",
       R"(done:-:{"model_context_window":5,"contextWindow":9})"},
      {R"({"type":"end"})", "done:-:-"},
      {R"({"type":"error","message":"  "})", "error:grok error"},
      {R"({"type":"error","message":" boom "})", "error:boom"},
      {R"({"type":"other"})", ""},
      {"nope", ""},
  };
  for (const auto& l : cases) {
    SCOPED_TRACE(l.line);
    std::vector<engine::EngineRecord> out;
    // The parser takes no state, so each row stands alone. Unknown types and text that isn't JSON
    // add no record, while a blank error message still reports an error under a default text.
    engine::grok::parse_line(l.line, out);
    EXPECT_EQ(shown(out), l.records);
  }
}

TEST(KimiAdapter, ParserAndCommands) {
  // Longer than the 200 characters that a tool result keeps, so the row below shows the cut.
  const std::string long_tool(500, 't');
  struct L {
    // Owned strings here, since the row with the long tool text is built by concatenation and a
    // pointer into that temporary would dangle.
    std::string line;
    std::string records;
  };
  // One assistant line can fan out into several records in a fixed order: joined text, tool calls,
  // usage. Tool arguments arrive either as JSON packed in a string or as a plain object, and both
  // end up as an object.
  const std::vector<L> cases = {
      {R"({"role":"assistant","content":[{"type":"text","text":"Hi "},{"type":"text","text":"there"}],"tool_calls":[{"function":{"name":"Shell","arguments":"{\"command\":\"ls\"}"}},{"name":"Read","input":{"path":"a"}}],"usage":{"contextWindow":"100"}})",
       R"(assistant:Hi there ; tool:Shell:{"command":"ls"} ; tool:Read:{"path":"a"} ; usage:{"contextWindow":"100","model_context_window":100})"},
      {R"({"role":"tool","content":")" + long_tool + R"("})", "tool:" + std::string(200, 't')},
      {R"({"role":"tool","content":"   "})", ""},
      {R"({"role":"meta","type":"session.resume_hint","session_id":" k-9 "})", "session:k-9"},
      {R"({"role":"meta","type":"other","session_id":"k-9"})", ""},
      {R"({"role":"user","content":"x"})", ""},
  };
  auto adapter = engine::new_engine_adapter("kimi");
  for (const auto& l : cases) {
    SCOPED_TRACE(l.line.substr(0, 80));
    std::vector<engine::EngineRecord> out;
    adapter->parse_output_line(l.line, out);
    EXPECT_EQ(shown(out), l.records);
  }
  engine::LaunchRequest r;
  auto session = adapter->build_session_command(r, "/opt/kimi");
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(joined(session->command.args), "acp");
  EXPECT_TRUE(session->keep_stdin_open);
  r.permission_mode = "plan";
  auto refused = adapter->build_turn_command(r, "/opt/kimi");
  // The error is read just when the build failed; an unexpected success shows as "" and fails the
  // comparison.
  EXPECT_EQ(refused ? "" : refused.error(), "Kimi plan mode requires the local ACP transport; prompt mode cannot enforce it");
}

}  // namespace

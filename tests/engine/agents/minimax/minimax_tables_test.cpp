// MiniMax's pure pieces as tables: model values, the pick, the catalog
// entries, modes, usage, error texts, permission questions, the print mode.
#include "engine/acp/acp_support.hpp"
#include "engine/acp/shared_turn.hpp"
#include "engine/acp/transport.hpp"
#include "engine/adapters.hpp"
#include "engine/agents/minimax/acp_session.hpp"
#include "engine/agents/minimax/print_adapter.hpp"
#include "engine/run/launch.hpp"

namespace {

using namespace acp_test;
namespace mm = engine::minimax_acp;

TEST(MiniMaxModels, ValuesPicksAndEntries) {
  struct V {
    const char* text;
    std::optional<std::pair<std::string, std::string>> parsed;
  };
  // A value reads m:provider:model, optionally followed by :v:variant, with spaces around the
  // parts trimmed. "m: minimax : M2 :v:thinking" gives id "minimax/M2" and variant "thinking". A
  // fourth part other than "v" leaves the variant empty but keeps the id. An empty provider,
  // another prefix or too few parts gives no value.
  const std::vector<V> values = {
      {"m:minimax:M2", std::pair<std::string, std::string>{"minimax/M2", ""}},
      {"m: minimax : M2 :v:thinking", std::pair<std::string, std::string>{"minimax/M2", "thinking"}},
      {"m:p:n:x:thinking", std::pair<std::string, std::string>{"p/n", ""}},
      {"m::M2", std::nullopt},
      {"x:p:M2", std::nullopt},
      {"m:p", std::nullopt},
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.text);
    auto p = mm::parse_model_value(v.text);
    // Presence must agree before the contents are compared, since the branch below dereferences
    // the expected pair whenever the parser returned one.
    ASSERT_EQ(p.has_value(), v.parsed.has_value());
    if (p) {
      EXPECT_EQ(std::make_pair(p->id, p->variant), *v.parsed);
    }
  }

  // An unrelated entry without options sits in front, so the lookup has to go by the id "model".
  const Json both = Json::parse(R"({"configOptions":[{"id":"other"},{"id":"model","options":[
    {"value":"m:minimax:M2","name":"M2"},{"value":"m:minimax:M2:v:thinking","name":"M2 · thinking"}]}]})");
  const Json thinking_only = Json::parse(R"({"configOptions":[{"id":"model","options":[
    {"value":"m:minimax:M2:v:thinking"}]}]})");
  struct P {
    // Rows point at the JSON documents above instead of copying them, so those must outlive the
    // table.
    const Json* result;
    std::string model;
    std::optional<std::string> effort;
    std::optional<std::string> picked;
  };
  // The model id matches without regard to case, and " minimax/M2 #fast" is reduced to
  // "minimax/M2" first. No effort, or one such as "high", picks the thinking variant; "off" and
  // "none" pick the plain value. If the thinking variant is the sole one offered, it is picked
  // even for "off". A model that isn't listed gives no pick.
  const std::vector<P> picks = {
      {&both, "MiniMax/m2", std::nullopt, "m:minimax:M2:v:thinking"},
      {&both, "minimax/M2", "off", "m:minimax:M2"},
      {&both, "minimax/M2", "none", "m:minimax:M2"},
      {&both, " minimax/M2 #fast", "high", "m:minimax:M2:v:thinking"},
      {&thinking_only, "minimax/M2", "off", "m:minimax:M2:v:thinking"},
      {&both, "other/X", std::nullopt, std::nullopt},
  };
  for (const auto& p : picks) {
    SCOPED_TRACE(p.model);
    EXPECT_EQ(mm::pick_model_value(*p.result, p.model, p.effort), p.picked);
  }
  // A configOptions of the wrong type counts as having no options.
  EXPECT_FALSE(mm::pick_model_value(Json::parse(R"({"configOptions":{}})"), "a/b", std::nullopt));

  // Variants of one model collapse into a single entry and the current model moves to the front.
  // Of the five options "bad" is dropped and the two for b/Two merge, which leaves three.
  auto entries = mm::model_options(Json::parse(R"({"configOptions":[{"id":"model","currentValue":"m:b:Two:v:thinking",
    "options":[{"value":"m:a:One","name":"One · quick"},{"value":"bad"},{"value":"m:b:Two","name":"   "},
               {"value":"m:b:Two:v:thinking","name":"Two thinking"},{"value":"m:c:Three"}]}]})"));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, "b/Two");
  EXPECT_TRUE(entries[0].current);
  // The plain value's name is blank and the name of the thinking variant isn't borrowed, so the
  // entry has none.
  EXPECT_FALSE(entries[0].name);
  EXPECT_EQ(entries[1].id, "a/One");
  // The part after the middle dot names a variant, so "One · quick" is cut back to "One".
  EXPECT_EQ(entries[1].name, std::optional<std::string>("One"));
  EXPECT_EQ(entries[2].id, "c/Three");
  // A current value that can't be parsed marks no entry as current, and the options keep their
  // listed order.
  auto unparsed = mm::model_options(Json::parse(R"({"configOptions":[{"id":"model","currentValue":"zzz",
    "options":[{"value":"m:a:One"},{"value":"m:b:Two"}]}]})"));
  ASSERT_EQ(unparsed.size(), 2u);
  EXPECT_EQ(unparsed[0].id, "a/One");
  EXPECT_FALSE(unparsed[0].current || unparsed[1].current);
}

TEST(MiniMaxSession, ModesIdsUsageAndTexts) {
  struct M {
    const char* result;
    const char* mode;
    std::optional<std::string> id;
  };
  // The list may sit under "modes" or at the top level, and its entries may be objects or bare
  // strings. Matching looks at id and name without regard to case, so "PLAN only" serves "plan".
  // The result is the agent's own spelling, such as "Plan-Mode", because that is the id to send
  // back. Other permission modes match by related words: "bypass" finds "yolo" and "manual" finds
  // "Ask first".
  const std::vector<M> modes = {
      {R"({"modes":{"availableModes":[{"id":"default"},{"id":"x1","name":"PLAN only"}]}})", "plan", "x1"},
      {R"({"availableModes":["Auto","Plan-Mode"]})", "plan", "Plan-Mode"},
      {R"({"availableModes":[{"id":"a"}]})", "plan", std::nullopt},
      {R"({"modes":{"availableModes":[{"id":"yolo"}]}})", "bypass", "yolo"},
      {R"({"modes":{"availableModes":[{"id":"d","name":"Ask first"}]}})", "manual", "d"},
      {R"({"modes":{"availableModes":[{"id":"accept-edits"}]}})", "auto", "accept-edits"},
      {R"({})", "plan", std::nullopt},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.result);
    EXPECT_EQ(mm::find_mode_id(Json::parse(m.result), m.mode), m.id);
  }
  // This mapping is fixed and looks at no agent reply, unlike the search above.
  EXPECT_EQ(mm::acp_mode_for_permission("manual"), "default");
  EXPECT_EQ(mm::acp_mode_for_permission("bypass"), "bypassPermissions");
  EXPECT_EQ(mm::acp_mode_for_permission("auto"), "auto");
  EXPECT_EQ(engine::normalize_permission_mode_default_auto(std::string("weird")), "auto");

  EXPECT_EQ(mm::session_id_of(Json::parse(R"({"sessionId":" s1 "})")), std::optional<std::string>("s1"));
  // A blank sessionId is no id, and the snake_case key beside it isn't used as a substitute. The
  // next case shows that "_meta" is searched when the top level has no id.
  EXPECT_FALSE(mm::session_id_of(Json::parse(R"({"sessionId":"  ","session_id":"s2"})")));
  EXPECT_EQ(mm::session_id_of(Json::parse(R"({"_meta":{"sessionId":"s3"}})")), std::optional<std::string>("s3"));

  struct U {
    const char* result;
    std::string usage;  // empty: none
  };
  // A missing total is computed from both parts: 4 + 6 = 10. With one part alone there is no total
  // and so no usage. Negative and fractional counts are discarded, so the fourth row is left with
  // inputTokens 1 and gives nothing. The comparison is on dumped text, so the order of keys
  // matters as well.
  const std::vector<U> usages = {
      {R"({"_meta":{"totalTokens":9,"inputTokens":4}})", R"({"totalTokens":9,"inputTokens":4})"},
      {R"({"_meta":{"inputTokens":4,"outputTokens":6}})", R"({"totalTokens":10,"inputTokens":4,"outputTokens":6})"},
      {R"({"_meta":{"inputTokens":4}})", ""},
      {R"({"_meta":{"totalTokens":-1,"inputTokens":1,"outputTokens":1.5}})", ""},
      {R"({"stopReason":"end_turn"})", ""},
  };
  for (const auto& u : usages) {
    SCOPED_TRACE(u.result);
    auto got = mm::prompt_usage(Json::parse(u.result));
    EXPECT_EQ(got ? got->dump() : "", u.usage);
  }
  EXPECT_EQ(engine::acp::context_usage(Json::parse(R"({"update":{"sessionUpdate":"usage_update","used":3,"size":8}})"))->dump(),
            R"({"input_tokens":3,"model_context_window":8})");
  // A negative count voids the whole update; no record with the size alone comes out.
  EXPECT_FALSE(engine::acp::context_usage(Json::parse(R"({"update":{"sessionUpdate":"usage_update","used":-3,"size":8}})")));

  // The tail starts empty, so the error text itself must be used, with the "rpc:code:" prefix
  // taken off where there is one.
  auto tail = std::make_shared<engine::reader::StderrTail>();
  EXPECT_EQ(engine::acp::turn_error_text("rpc:-32000:session/prompt: boom", tail), "session/prompt: boom");
  EXPECT_EQ(engine::acp::turn_error_text("session/prompt timed out", tail), "session/prompt timed out");
  // Once the process has written to stderr, that text replaces the bare timeout message. It is
  // trimmed, and the credential is masked before it can reach a user.
  tail->bytes = "  Authorization: Bearer abc\n";
  EXPECT_EQ(engine::acp::turn_error_text("session/prompt timed out", tail), "Authorization: ***");
  // The text is split into its code and its message, with the method name dropped and the message
  // trimmed.
  EXPECT_EQ(mm::set_config_option_error("rpc:-32602:session/set_config_option:  nope "),
            std::make_pair(std::string("nope"), std::int64_t{-32602}));
  // Without the "rpc:" prefix there is no code to read, so the whole text is kept and the code
  // becomes -32603, JSON-RPC's internal error.
  EXPECT_EQ(mm::set_config_option_error("session/set_config_option timed out"),
            std::make_pair(std::string("session/set_config_option timed out"), std::int64_t{-32603}));
}

TEST(MiniMaxQuestions, PermissionQuestionCases) {
  struct Q {
    const char* params;
    std::string reply;  // empty: a question instead
    std::string input;
  };
  // A request that offers nothing to choose from is answered at once as cancelled, so the agent
  // isn't left waiting: an empty list, an option without an id, or a list that isn't an array. In
  // the last row labels fall back from the blank name to the kind, and from there to the id. The
  // map from label to id, "allow_once" to "o1", lets the chosen label be turned back into the id
  // the agent expects.
  const std::vector<Q> cases = {
      {R"({"options":[]})", R"({"jsonrpc":"2.0","id":3,"result":{"outcome":{"outcome":"cancelled"}}})", ""},
      {R"({"options":[{"name":"x"}]})", R"({"jsonrpc":"2.0","id":3,"result":{"outcome":{"outcome":"cancelled"}}})", ""},
      {R"({"options":"no"})", R"({"jsonrpc":"2.0","id":3,"result":{"outcome":{"outcome":"cancelled"}}})", ""},
      {R"({"options":[{"id":"o1","name":"  ","kind":"allow_once"},{"optionId":"o2"}]})", "",
       R"({"questions":[{"question":"MiniMax 请求执行一个操作","header":"MiniMax","multiSelect":false,"options":[{"label":"allow_once","description":"allow_once"},{"label":"o2","description":""}]}],"minimaxAcp":{"rpcId":3,"options":{"allow_once":"o1","o2":"o2"}}})"},
  };
  for (const auto& q : cases) {
    SCOPED_TRACE(q.params);
    std::vector<engine::EngineRecord> records;
    // The outcome is either a returned reply or an emitted question. The branches below check both
    // sides, so a case that did both would fail.
    auto reply = engine::acp::permission_question("MiniMax", 3, Json::parse(q.params),
                                         [&](engine::EngineRecord r) { records.push_back(std::move(r)); });
    EXPECT_EQ(reply ? reply->dump() : "", q.reply);
    if (q.input.empty()) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      auto* question = records[0].get<engine::record::Question>();
      ASSERT_TRUE(question);
      // The numeric RPC id becomes text here, while the input keeps it as the number 3 under
      // rpcId, the form a JSON-RPC answer has to repeat.
      EXPECT_EQ(question->request_id, "3");
      EXPECT_FALSE(question->tool_use_id);
      EXPECT_EQ(question->input.dump(), q.input);
    }
  }
}

TEST(MiniMaxPrintMode, ArgumentsPerMode) {
  testing_support::ScratchDir dir("mm-print");
  testing_support::write_file(dir / "pic.png", "png");
  struct A {
    std::optional<std::string> mode;
    std::optional<std::string> model, effort, session;
    std::vector<std::string> images;
    std::string prompt;
    std::string args;  // joined by |, or the failure
  };
  const std::string remote_refusal =
      "MiniMax manual/plan modes require the local ACP transport; remote workspaces only support auto/bypass";
  // No mode and an unknown mode both run as "smart", "bypass" as "full", and "manual" and "plan"
  // are refused. Blank model and effort give no flags. Prompts starting with "-" or "@" get a
  // space in front so that they aren't taken for syntax, while "hi" stays as it is. The data URL
  // image gives no --file argument; "pic.png" is resolved against the workspace.
  const std::vector<A> cases = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, "hi", "exec|--output-format|stream-json|--permission|smart|hi"},
      {"bypass", " M2 ", " high ", "s-1", {}, "-x", "exec|--output-format|stream-json|--permission|full|--model|M2|--effort|high|--session|s-1| -x"},
      {"weird", "  ", "  ", std::nullopt, {"data:image/png;base64,AAAA", "pic.png"}, "@f",
       "exec|--output-format|stream-json|--permission|smart|--file|" + (dir / "pic.png").string() + "| @f"},
      {"manual", std::nullopt, std::nullopt, std::nullopt, {}, "p", remote_refusal},
      {"plan", std::nullopt, std::nullopt, std::nullopt, {}, "p", remote_refusal},
  };
  for (const auto& a : cases) {
    SCOPED_TRACE(a.args);
    engine::LaunchRequest r;
    r.workspace = dir.path();
    r.permission_mode = a.mode;
    r.model = a.model;
    r.effort = a.effort;
    r.session_id = a.session;
    r.images = a.images;
    r.prompt = a.prompt;
    auto c = engine::minimax::build_command(r, "/opt/mcode");
    std::string joined;
    if (c) {
      EXPECT_EQ(c->command.program, "/opt/mcode");
      // The prompt travels as the last argument, so the process needs no input: stdin is closed
      // and no text is queued for it.
      EXPECT_FALSE(c->keep_stdin_open);
      EXPECT_FALSE(c->stdin_text);
      for (auto& arg : c->command.args) joined += (joined.empty() ? "" : "|") + arg;
    }
    // One column serves both outcomes: the joined arguments on success, the failure text
    // otherwise.
    EXPECT_EQ(c ? joined : c.error(), a.args);
  }
  auto session = engine::acp::session_command("/opt/mcode");
  EXPECT_EQ(session.command.args, std::vector<std::string>{"acp"});
  // The ACP session runs its conversation over stdin, so here it must stay open, unlike in print
  // mode.
  EXPECT_TRUE(session.keep_stdin_open);

  auto adapter = engine::new_engine_adapter("minimax");
  ASSERT_TRUE(adapter);
  EXPECT_TRUE(adapter->drives_own_transport(false));
  EXPECT_FALSE(adapter->drives_own_transport(true));
  EXPECT_EQ(adapter->normalize_permission_mode(std::string_view("x")), "auto");
}

TEST(MiniMaxPrintMode, ParserFixtures) {
  struct L {
    const char* line;
    std::string record;  // empty: none
  };
  // Usage keys come in short and long forms, and the long form goes out: "total" 10 becomes
  // totalTokens. Counts that are negative, fractional or text are dropped one by one, and if none
  // is left there is no record. A tool call without a name gives nothing. A failure whose error
  // isn't an object gets the default text, so "plain" isn't shown.
  const std::vector<L> cases = {
      {R"({"type":"session.started","sessionId":" s9 "})", "session:s9"},
      {R"({"type":"session.resumed","sessionId":"  "})", ""},
      {R"({"type":"turn.failed","error":"plain"})", "error:MiniMax turn failed"},
      {R"({"type":"turn.failed","error":{"message":"quota"}})", "error:quota"},
      {R"({"type":"exec.completed","usage":{"total":10,"input":4,"outputTokens":-1,"output":"x"}})",
       R"(usage:{"totalTokens":10,"inputTokens":4})"},
      {R"({"type":"turn.completed","usage":{"totalTokens":1.5}})", ""},
      {R"({"type":"item.completed","item":{"type":"agent_message","content":"  "}})", ""},
      {R"({"type":"item.completed","item":{"type":"agent_message","content":"Done."}})", "message:assistant:Done."},
      {R"({"type":"item.completed","item":{"type":"reasoning","content":"hmm"}})", "thinking:hmm"},
      {R"({"type":"item.completed","item":{"type":"tool_call","toolCall":{"arguments":{"a":1}}}})", ""},
      {R"({"type":"item.completed","item":{"type":"tool_call","toolCall":{"name":"Bash","input":{"command":"ls"}}}})",
       R"(message:tool:Bash:{"command":"ls"})"},
      {R"({"type":"item.completed"})", ""},
      {"not json", ""},
      {R"({"type":7})", ""},
  };
  for (const auto& l : cases) {
    SCOPED_TRACE(l.line);
    std::vector<engine::EngineRecord> out;
    engine::minimax::parse_line(l.line, out);
    std::string got;
    for (auto& r : out) {
      if (auto* s = r.get<engine::record::Session>()) got = "session:" + s->session_id;
      if (auto* e = r.get<engine::record::Error>()) got = "error:" + e->message;
      if (auto* u = r.get<engine::record::Usage>()) got = "usage:" + u->usage.dump();
      if (auto* t = r.get<engine::record::Thinking>()) got = "thinking:" + t->text;
      if (auto* m = r.get<engine::record::ChatMessage>())
        got = "message:" + m->message.role + ":" + m->message.text + (m->message.args ? ":" + m->message.args->dump() : "");
    }
    // Each branch above overwrites got, so a second record would hide the first; this check rules
    // that out.
    EXPECT_LE(out.size(), 1u);
    EXPECT_EQ(got, l.record);
  }
}

}  // namespace

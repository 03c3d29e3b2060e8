// The question forms of the session engines and the answer builders, as tables.
#include <gtest/gtest.h>

#include "engine/acp/shared_turn.hpp"
#include "engine/agents/codex/app_answers.hpp"
#include "engine/agents/dsh/questions.hpp"
#include "engine/acp/ask_user_question.hpp"
#include "engine/agents/kimi/questions.hpp"
#include "engine/agents/opencode/questions.hpp"
#include "engine/agents/pi_family/ui_response.hpp"
#include "engine/run/lookups.hpp"
#include "engine/run/questions.hpp"

namespace {

using nlohmann::ordered_json;
namespace qf = engine::question_forms;

// Ordered JSON keeps keys as written, which the comparisons of dumped text rely on.
ordered_json parse_json(const char* text) { return ordered_json::parse(text); }

// One list of odd questions goes through three builders, so the expected texts show where they
// differ in headers, options, details and the flag for several choices.
TEST(QuestionForms, GrokDshAndOpenCode) {
  auto questions = parse_json(R"([{"question":"A?","header":"  Pick  ","multiSelect":true,"options":[{"label":"x"}]},
                         {"question":"B?","header":"   ","options":{"odd":1},"multiple":true,"detail":"  "},
                         {"header":7,"detail":"more"}])");
  // Grok headers are trimmed, and a blank or non-string one becomes "Q" and the position counted
  // from one, so the second question gets "Q2". Options that are not a list become an empty list,
  // and `multiple` and `detail` have no effect.
  EXPECT_EQ(qf::grok_forms(questions).dump(),
            R"([{"question":"A?","header":"Pick","multiSelect":true,"options":[{"label":"x"}]},)"
            R"({"question":"B?","header":"Q2","multiSelect":false,"options":[]},)"
            R"({"question":"","header":"Q3","multiSelect":false,"options":[]}])");
  // Here a header that is a string stays untouched, even a blank one, and only the number 7 gives
  // way to the default. The odd options object is passed on. A detail follows the question after
  // an empty line, so the third entry, which has no question, becomes "\n\nmore"; a detail of
  // blanks adds nothing.
  EXPECT_EQ(qf::dsh_forms(questions).dump(),
            R"([{"question":"A?","header":"  Pick  ","multiSelect":true,"options":[{"label":"x"}]},)"
            R"({"question":"B?","header":"   ","multiSelect":false,"options":{"odd":1}},)"
            R"({"question":"\n\nmore","header":"提问","multiSelect":false,"options":[]}])");
  // OpenCode reads `multiple`, not `multiSelect`.
  EXPECT_EQ(qf::opencode_forms(questions).dump(),
            R"([{"question":"A?","header":"  Pick  ","multiSelect":false,"options":[{"label":"x"}]},)"
            R"({"question":"B?","header":"   ","multiSelect":true,"options":{"odd":1}},)"
            R"({"question":"","header":"提问","multiSelect":false,"options":[]}])");
}

TEST(QuestionForms, KimiFieldsChoicesLinesAndRefusals) {
  // Field a takes one choice from `oneOf`, while b takes several because it is an array with the
  // choices under `items.anyOf`. The two bad fields break one rule each: an array with its choices
  // at the top level, and a `const` that is not a string.
  auto properties = parse_json(R"({"a":{"title":"Colour","oneOf":[{"const":"red","description":"warm"},{"const":"blue"}]},
                          "b":{"type":"array","items":{"anyOf":[{"const":"x"}]}},
                          "c":{"oneOf":[{"const":"y"}]},
                          "bad_multi":{"type":"array","oneOf":[{"const":"x"}]},
                          "bad_const":{"oneOf":[{"const":1}]}})");
  // Both line endings are accepted, and the final newline does not produce a fourth, empty line.
  EXPECT_EQ(qf::message_lines("one\r\ntwo\nthree\n"), (std::vector<std::string>{"one", "two", "three"}));
  // With as many lines as fields, each line becomes the question of the field at the same
  // position. The header is the field's title or, without one, its key, and a choice without a
  // description gets null.
  auto three = qf::kimi_forms(parse_json(R"(["a","b","c"])"), properties, qf::message_lines("one\r\ntwo\nthree\n"));
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->dump(),
            R"([{"key":"a","question":"one","header":"Colour","multiSelect":false,"allowOther":false,)"
            R"("options":[{"label":"red","description":"warm"},{"label":"blue","description":null}]},)"
            R"({"key":"b","question":"two","header":"b","multiSelect":true,"allowOther":false,)"
            R"("options":[{"label":"x","description":null}]},)"
            R"({"key":"c","question":"three","header":"c","multiSelect":false,"allowOther":false,)"
            R"("options":[{"label":"y","description":null}]}])");
  // Two lines cannot be matched to three fields, so none is used: each question is built from its
  // number and header, as in "Q3 · c".
  auto two_lines = qf::kimi_forms(parse_json(R"(["a","b","c"])"), properties, qf::message_lines("one\ntwo"));
  ASSERT_TRUE(two_lines);
  EXPECT_EQ((*two_lines)[0]["question"], "Q1 · Colour");
  EXPECT_EQ((*two_lines)[2]["question"], "Q3 · c");
  struct Case {
    const char* order;
    const char* text;
  } refusals[] = {{R"([1])", "Invalid Kimi field id"},
                  {R"(["zz"])", "Missing Kimi field"},
                  {R"(["bad_multi"])", "Unsupported Kimi choices"},
                  {R"(["a","bad_const"])", "Invalid Kimi choice"}};
  // One bad field refuses the whole form: the last case fails although its first field, a, is
  // good.
  for (const auto& c : refusals) {
    auto out = qf::kimi_forms(parse_json(c.order), properties, {});
    ASSERT_FALSE(out) << c.order;
    EXPECT_EQ(out.error(), c.text);
  }
}

TEST(AnswerBuilders, AcceptedFormsDismissalsAndRefusals) {
  // An empty optional stands for a form the user dismissed; an empty object would be an answer
  // without entries.
  std::optional<ordered_json> none;
  // Answers arrive under the question text and leave under the field key: "Q1" becomes k1 and "Q2"
  // becomes k2. The accepted case sends them in the other order with an extra entry, and the
  // result still follows the order of the fields without the extra.
  auto kimi = parse_json(R"({"rpcId":5,"fields":[{"key":"k1","question":"Q1","options":[{"label":"a"},{"label":"b"}]},
                    {"key":"k2","question":"Q2","multiSelect":true,"options":[{"label":"c"}]}]})");
  // Each reply repeats the request's rpcId in its own JSON type, 5 as a number and "g" as a
  // string. For MiniMax only a string answer counts as the choice: with "Q" a list and "R" the
  // string "Allow", the label is looked up in the options and gives "opt-1", while a list alone is
  // refused. A parked Codex question maps each title to its id, and a null answer becomes an empty
  // list.
  struct Case {
    std::string name;
    util::Result<ordered_json> got;
    std::string want;  // compact JSON, or "!" and the failure text
  } cases[] = {
      {"kimi accept", engine::kimi_acp::answer_elicitation(kimi, parse_json(R"({"Q2":["c"],"Q1":"a","extra":1})")),
       R"({"jsonrpc":"2.0","id":5,"result":{"action":"accept","content":{"k1":"a","k2":["c"]}}})"},
      {"kimi cancel", engine::kimi_acp::answer_elicitation(kimi, none),
       R"({"jsonrpc":"2.0","id":5,"result":{"action":"cancel"}})"},
      {"kimi missing", engine::kimi_acp::answer_elicitation(kimi, parse_json(R"({"Q1":"a"})")),
       "!Answer every Kimi question before submitting"},
      {"kimi empty multi", engine::kimi_acp::answer_elicitation(kimi, parse_json(R"({"Q1":"a","Q2":[]})")),
       "!Kimi only accepts the declared choices for this question"},
      {"kimi no id", engine::kimi_acp::answer_elicitation(parse_json(R"({"rpcId":null})"), none), "!Missing Kimi request id"},
      {"grok", engine::grok_acp::answer_question(parse_json(R"({"rpcId":"g"})"), parse_json(R"({"Q":["a","b"],"R":"c"})")),
       R"({"jsonrpc":"2.0","id":"g","result":{"outcome":"accepted","answers":{"Q":["a","b"],"R":"c"}}})"},
      {"grok bad", engine::grok_acp::answer_question(parse_json(R"({"rpcId":"g"})"), parse_json(R"({"Q":[1]})")),
       "!grok answer for question `Q` must be a label or an array of labels"},
      {"minimax", engine::acp::answer_permission(parse_json(R"({"rpcId":3,"options":{"Allow":"opt-1"}})"),
                                                          parse_json(R"({"Q":["x"],"R":"Allow"})")),
       R"({"jsonrpc":"2.0","id":3,"result":{"outcome":{"outcome":"selected","optionId":"opt-1"}}})"},
      {"minimax unknown", engine::acp::answer_permission(parse_json(R"({"rpcId":3,"options":{}})"), parse_json(R"({"Q":"No"})")),
       "!MiniMax only accepts the declared options for this ask (unknown `No`)"},
      {"minimax array only", engine::acp::answer_permission(parse_json(R"({"rpcId":3,"options":{}})"), parse_json(R"({"Q":["x"]})")),
       "!MiniMax answer must carry the chosen option label"},
      {"codex parked", engine::codex_app::answer_parked_question(parse_json(R"({"rpcId":9,"ids":{"Which?":"q-1","Also":"q-2"}})"),
                                                                 parse_json(R"({"Which?":"A","Also":null})")),
       R"({"jsonrpc":"2.0","id":9,"result":{"answers":{"q-1":{"answers":["A"]},"q-2":{"answers":[]}}}})"},
      {"codex parked skip", engine::codex_app::answer_parked_question(parse_json(R"({"rpcId":9})"), none),
       R"({"jsonrpc":"2.0","id":9,"result":{"answers":{}}})"},
      {"codex parked unknown", engine::codex_app::answer_parked_question(parse_json(R"({"rpcId":9,"ids":{}})"), parse_json(R"({"say \"hi\"":"A"})")),
       R"(!codex did not ask a question titled "say \"hi\"")"},
      {"codex parked number", engine::codex_app::answer_parked_question(parse_json(R"({"rpcId":9,"ids":{"T":"q"}})"), parse_json(R"({"T":4})")),
       R"(!unsupported codex answer for "T": 4)"},
      {"codex async unknown", engine::codex_app::answer_async_question(
           parse_json(R"({"callId":"c","threadId":"t","turnId":"u","questions":[{"question":"A"}]})"), "id-1", parse_json(R"({"B":"x"})")),
       R"(!Codex did not ask a question titled "B")"},
      {"codex async no turn", engine::codex_app::answer_async_question(parse_json(R"({"callId":"c","threadId":"t"})"), "id", none),
       "!async question context is missing the turn id"},
  };
  for (const auto& c : cases) {
    // A success is a JSON object and starts with a brace, so a leading "!" cannot be mistaken for
    // one. The mark is cut off before the failure text is compared in full.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(c.got) << c.name;
      EXPECT_EQ(c.got.error(), c.want.substr(1)) << c.name;
    } else {
      ASSERT_TRUE(c.got) << c.name << ": " << c.got.error();
      EXPECT_EQ(c.got->dump(), c.want) << c.name;
    }
  }
}

TEST(AnswerBuilders, PiOpenCodeDshAndTheLookUps) {
  using engine::pi_family::build_extension_ui_response;
  // Only the exact label "确认" confirms.
  EXPECT_EQ(build_extension_ui_response("confirm", "r", parse_json(R"({"Q":"确认"})")).dump(),
            R"({"type":"extension_ui_response","id":"r","confirmed":true})");
  // Another text is still an answer: it is sent as confirmed false, not as cancelled.
  EXPECT_EQ(build_extension_ui_response("confirm", "r", parse_json(R"({"Q":"好"})")).dump(),
            R"({"type":"extension_ui_response","id":"r","confirmed":false})");
  // This reply has room for one string, so a list of labels is joined with a comma and a space.
  EXPECT_EQ(build_extension_ui_response("select", "r", parse_json(R"({"Q":["a","b"]})")).dump(),
            R"({"type":"extension_ui_response","id":"r","value":"a, b"})");
  // Other elements of the list are skipped; a first value of another kind is its JSON text.
  EXPECT_EQ(build_extension_ui_response("select", "r", parse_json(R"({"Q":["a",3,"b"],"R":"x"})")).dump(),
            R"({"type":"extension_ui_response","id":"r","value":"a, b"})");
  EXPECT_EQ(build_extension_ui_response("input", "r", parse_json(R"({"Q":{"k":1}})")).dump(),
            R"({"type":"extension_ui_response","id":"r","value":"{\"k\":1}"})");
  // With no answer at all there is no value to send, so the reply is a cancel.
  EXPECT_EQ(build_extension_ui_response("input", "r", parse_json(R"({})")).dump(),
            R"({"type":"extension_ui_response","id":"r","cancelled":true})");

  // The reply has no titles, only one list per question in the order of the request. C must
  // therefore keep its place with an empty list although 5 is not usable; a single string is
  // wrapped in a list, and the 2 among B's answers is dropped.
  auto request = parse_json(R"({"questions":[{"question":"A"},{"question":"B"},{"question":"C"}]})");
  EXPECT_EQ(engine::opencode_session::build_question_answers(request, parse_json(R"({"A":"x","B":["y",2,"z"],"C":5})"))->dump(),
            R"([["x"],["y","z"],[]])");
  // A request without questions, and answers that are not an object, give no result instead of an
  // empty one.
  EXPECT_FALSE(engine::opencode_session::build_question_answers(parse_json("{}"), parse_json("{}")));
  EXPECT_FALSE(engine::opencode_session::build_question_answers(request, parse_json("[]")));

  // A question with a detail is answered under the joined text, "Why\n\ncontext", the same text
  // dsh_forms shows for it. "a" is a declared label and counts as selected, while "own" is not
  // among the labels and goes into `custom`. The list for "Many" is taken as selected although
  // that question declares no options. "More" has neither id nor answer and still gets an entry,
  // with an empty id.
  auto dsh = parse_json(R"({"questions":[{"id":"1","question":"Pick","options":[{"label":"a"}]},
                               {"id":"2","question":"Why","detail":"context","options":[{"label":"b"}]},
                               {"question":"More"},{"id":"4","question":"Many"}]})");
  EXPECT_EQ(engine::dsh_session::build_question_outcome(dsh, parse_json(R"({"Pick":"a","Why\n\ncontext":"own","Many":["p","q"]})")).dump(),
            R"({"kind":"result","value":{"answers":[{"id":"1","selected":["a"]},{"id":"2","selected":[],"custom":"own"},)"
            R"({"id":"","selected":[]},{"id":"4","selected":["p","q"]}]}})");
  EXPECT_EQ(engine::dsh_session::build_question_outcome(dsh, std::nullopt).dump(),
            R"({"kind":"rejected","error":{"name":"UserQuestionError","code":"cancelled",)"
            R"("message":"the user cancelled ask_user_question"}})");

  // A permission held back in plan mode: only "allow" grants it, once.
  auto held = parse_json(R"({"pallixPlanPermission":true,"hostRequest":{"tool":"Bash"}})");
  // Unlike the cancel of an ordinary question above, this error has no `name`.
  const std::string refused = R"({"kind":"rejected","error":{"code":"cancelled","message":"the user cancelled ask_user_question"}})";
  // The grant needs both the exact title and the exact label, as a string or in a list. The
  // refusing label, the right label under another title and a dismissed form all end in the same
  // refusal.
  struct Held { std::optional<nlohmann::ordered_json> answers; std::string outcome; };
  for (auto& c : std::vector<Held>{{parse_json(R"({"DSH 请求执行操作（计划尚未批准）":"允许一次"})"), R"({"kind":"result","value":"allowed-once"})"},
                                   {parse_json(R"({"DSH 请求执行操作（计划尚未批准）":["允许一次"]})"), R"({"kind":"result","value":"allowed-once"})"},
                                   {parse_json(R"({"DSH 请求执行操作（计划尚未批准）":"拒绝"})"), refused},
                                   {parse_json(R"({"other":"允许一次"})"), refused},
                                   {std::nullopt, refused}})
    EXPECT_EQ(engine::dsh_session::build_question_outcome(held, c.answers).dump(), c.outcome);

  // Goes through the values in written order and takes the first that is itself a string: the list
  // under "a" is passed over, not opened, so "y" is found.
  EXPECT_EQ(engine::lookups::first_string(parse_json(R"({"a":["x"],"b":"y","c":"z"})")), "y");
  EXPECT_FALSE(engine::lookups::first_string(parse_json(R"([1,null])")));
  // Elements that are not objects and titles that are not strings are skipped, and the repeated
  // "A" merges in the set.
  EXPECT_EQ(engine::lookups::question_titles(parse_json(R"([{"question":"A"},{"question":3},"B",{"question":"A"}])")),
            (std::set<std::string>{"A"}));
}

}  // namespace

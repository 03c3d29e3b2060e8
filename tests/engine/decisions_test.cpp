// answer_question and respond_plan_review through the bridge, against sessions
// whose standard input is a real child recording each line.
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "engine/decisions.hpp"
#include "engine/plan_review.hpp"
#include "engine/reader.hpp"
#include "engine/spawn.hpp"
#include "engine/start_run.hpp"
#include "support/http_server.hpp"
#include "bridge_desk.hpp"
#include "support.hpp"

namespace {

using nlohmann::ordered_json;
using engine_test::RecordingChild;

ordered_json J(const char* text) { return ordered_json::parse(text); }

class Decisions : public ::testing::Test {
 protected:
  void SetUp() override {
    desk.state->runs = reg;
    auto opened = db::Db::open_with_schema(desk.home / "app.db");
    ASSERT_TRUE(opened) << opened.error();
    desk.state->db = *opened;
    channel = std::make_unique<engine_test::Channel>(desk.bridge->port(), desk.bridge->token());
  }
  void ask(const std::string& request_id, const ordered_json& context) {
    auto entry = engine::registry::get_live_session(*reg, "sess");
    std::lock_guard lock(entry->pending_questions->mutex);
    entry->pending_questions->entries[request_id] = context;
  }
  bool pending(const std::string& request_id) {
    auto entry = engine::registry::get_live_session(*reg, "sess");
    std::lock_guard lock(entry->pending_questions->mutex);
    return entry->pending_questions->entries.contains(request_id);
  }
  // null on success, else the failure text.
  ordered_json answer(const std::string& request_id, const std::optional<ordered_json>& answers,
                      const std::string& session = "sess") {
    ordered_json args{{"sessionId", session}, {"requestId", request_id}};
    if (answers) args["answers"] = *answers;
    auto r = channel->call("answer_question", args);
    return r["ok"] == true ? r["payload"] : r["error"];
  }
  engine_test::Desk desk;
  std::shared_ptr<engine::Registries> reg = std::make_shared<engine::Registries>();
  std::unique_ptr<engine_test::Channel> channel;
};

TEST_F(Decisions, AnswerRoutesWriteTheEnginesReplyLine) {
  RecordingChild child(*reg, "sess", desk.home.path(), "run-1");
  struct Case {
    const char* name;
    ordered_json context;
    std::optional<ordered_json> answers;
    std::string line;  // the line written, or "!" and the failure (the question then stays pending)
  } cases[] = {
      {"claude object", J(R"({"questions":[{"question":"Q"}],"answers":{"old":1}})"), J(R"({"Q":"A"})"),
       R"({"type":"control_response","response":{"subtype":"success","request_id":"r","response":{"behavior":"allow",)"
       R"("updatedInput":{"questions":[{"question":"Q"}],"answers":{"Q":"A"}}}}})"},
      {"claude array dismissed", J(R"([{"question":"Q"}])"), std::nullopt,
       R"({"type":"control_response","response":{"subtype":"success","request_id":"r","response":{"behavior":"allow",)"
       R"("updatedInput":{"questions":[{"question":"Q"}]}}}})"},
      {"kimi accept", J(R"({"questions":[],"kimiAcp":{"rpcId":4,"fields":[{"key":"k","question":"Q","options":[{"label":"a"}]}]}})"),
       J(R"({"Q":"a"})"), R"({"jsonrpc":"2.0","id":4,"result":{"action":"accept","content":{"k":"a"}}})"},
      {"kimi null answers", J(R"({"kimiAcp":{"rpcId":4,"fields":[]}})"), ordered_json(nullptr),
       R"({"jsonrpc":"2.0","id":4,"result":{"action":"cancel"}})"},
      {"kimi missing answer", J(R"({"kimiAcp":{"rpcId":4,"fields":[{"key":"k","question":"Q","options":[]}]}})"),
       J(R"({})"), "!Answer every Kimi question before submitting"},
      {"grok before codex", J(R"({"grokAcp":{"rpcId":"g1"},"codexApp":{"rpcId":1}})"), std::nullopt,
       R"({"jsonrpc":"2.0","id":"g1","result":{"outcome":"cancelled"}})"},
      {"minimax", J(R"({"minimaxAcp":{"rpcId":8,"options":{"Yes":"y"}}})"), J(R"({"Q":"Yes"})"),
       R"({"jsonrpc":"2.0","id":8,"result":{"outcome":{"outcome":"selected","optionId":"y"}}})"},
      {"codex parked", J(R"({"codexApp":{"rpcId":"c","ids":{"T":"q1"}}})"), J(R"({"T":["a"]})"),
       R"({"jsonrpc":"2.0","id":"c","result":{"answers":{"q1":{"answers":["a"]}}}})"},
      {"codex parked refusal", J(R"({"codexApp":{"rpcId":"c","ids":{}}})"), J(R"({"T":"a"})"),
       R"(!codex did not ask a question titled "T")"},
      {"pi confirm", J(R"({"extui":{"method":"confirm"}})"), J(R"({"Q":"确认"})"),
       R"({"type":"extension_ui_response","id":"r","confirmed":true})"},
  };
  std::size_t lines = 0;
  for (const auto& c : cases) {
    ask("r", c.context);
    auto got = answer("r", c.answers);
    if (c.line.starts_with("!")) {
      EXPECT_EQ(got, c.line.substr(1)) << c.name;
      EXPECT_TRUE(pending("r")) << c.name;
      continue;
    }
    EXPECT_TRUE(got.is_null()) << c.name << ": " << got.dump();
    EXPECT_EQ(child.wait_line(++lines), c.line) << c.name;
    EXPECT_FALSE(pending("r")) << c.name;
  }
  EXPECT_EQ(answer("r", std::nullopt), "question is no longer pending");
  EXPECT_EQ(answer("r", std::nullopt, "other-session"), "no running session for this answer");
  // DSH: a host that cannot be reached keeps the question pending.
  ask("d", J(R"({"dsh":{"origin":"http://127.0.0.1:1","clientId":"c","eventId":"e","request":{}}})"));
  EXPECT_TRUE(answer("d", J(R"({})")).is_string());
  EXPECT_TRUE(pending("d"));
  ask("d2", J(R"({"dsh":{"origin":"http://127.0.0.1:1","clientId":"c"}})"));
  EXPECT_EQ(answer("d2", std::nullopt), "question answer context is missing the event id");
}

TEST_F(Decisions, CodexAsynchronousAnswersWaitForTheirAcknowledgement) {
  RecordingChild child(*reg, "sess", desk.home.path(), "run-1");
  ask("a", J(R"({"codexAppAsync":{"callId":"call","threadId":"th","turnId":"tu","questions":[{"question":"Q"}]}})"));
  engine::AnswerOptions quick{std::chrono::milliseconds(300)};
  auto start = [&](std::optional<ordered_json> answers) {
    return std::async(std::launch::async,
                      [this, answers, quick] { return engine::answer_question(*reg, "sess", "a", answers, quick); });
  };
  // The parked slot of the id on the last line, resolved as the app-server client does.
  auto slot_id = [&](std::size_t count) {
    return ordered_json::parse(child.wait_line(count))["id"].get<std::string>();
  };
  auto resolve = [&](const std::string& id, std::optional<engine::ReplyResult> value) {
    std::shared_ptr<std::promise<engine::ReplyResult>> p;
    for (int i = 0; i < 200 && !p; ++i) {
      {
        std::lock_guard lock(reg->replies_mutex);
        if (auto it = reg->replies.find({"run-1", id}); it != reg->replies.end()) {
          p = it->second;
          reg->replies.erase(it);
        }
      }
      if (!p) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(p);
    if (value) p->set_value(*value);
  };

  auto timed_out = start(std::nullopt);
  auto first = slot_id(1);
  EXPECT_TRUE(first.starts_with("pallix-async-question-"));
  EXPECT_EQ(timed_out.get().error(), "Codex did not acknowledge the question answer; it is still available to retry");
  {
    std::lock_guard lock(reg->replies_mutex);
    EXPECT_TRUE(reg->replies.empty());
  }
  auto dropped = start(std::nullopt);
  auto second = slot_id(2);
  EXPECT_NE(second, first);
  resolve(second, std::nullopt);
  EXPECT_EQ(dropped.get().error(), "Codex app-server stopped before acknowledging the answer");
  auto invalid = start(std::nullopt);
  resolve(slot_id(3), ordered_json::object());
  EXPECT_EQ(invalid.get().error(), "Codex returned an invalid turn/steer response");
  EXPECT_TRUE(pending("a"));
  auto accepted = start(J(R"({"Q":"yes"})"));
  auto line = ordered_json::parse(child.wait_line(4));
  resolve(line["id"], ordered_json{{"turnId", "tu"}});
  EXPECT_TRUE(accepted.get());
  EXPECT_EQ(line["method"], "turn/steer");
  EXPECT_EQ(line["params"].dump(),
            R"({"threadId":"th","expectedTurnId":"tu","input":[{"type":"text","text":"The user answered your async )"
            R"(question (call_id: call). Answers by question title: {\"Q\":\"yes\"}"}]})");
  EXPECT_FALSE(pending("a"));
}

TEST_F(Decisions, OpenCodeRepliesRejectsAndCutsAFailure) {
  RecordingChild child(*reg, "sess", desk.home.path(), "run-1");
  std::string long_body = "  " + std::string(250, 'x') + "  ";
  testing_support::HttpServer server([&](const testing_support::HttpRequest& r) {
    if (r.target.find("/question/gone/") == 0) return testing_support::http_response(404, "Not Found", long_body);
    return testing_support::http_response(200, "OK", "true");
  });
  auto context = [&](const std::string& id) {
    return ordered_json{{"opencode", {{"origin", server.base_url()}, {"directory", "/w s&x"}, {"requestId", id},
                                      {"request", J(R"({"questions":[{"question":"A"},{"question":"B"}]})")}}}};
  };
  ask("ui-1", context("oc-1"));
  ask("oc-1", context("oc-1"));  // the normaliser records OpenCode questions under their own id
  EXPECT_TRUE(answer("ui-1", J(R"({"A":"x","B":["y","z"]})")).is_null());
  EXPECT_FALSE(pending("oc-1"));
  EXPECT_TRUE(pending("ui-1"));
  ask("oc-2", context("oc-2"));
  EXPECT_TRUE(answer("oc-2", std::nullopt).is_null());
  ask("gone", context("gone"));
  EXPECT_EQ(answer("gone", std::nullopt), "opencode /question/gone/reject 失败（404 Not Found）: " + std::string(200, 'x'));
  EXPECT_TRUE(pending("gone"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/question/oc-1/reply?directory=%2Fw%20s%26x");
  EXPECT_EQ(requests[0].body, R"({"answers":[["x"],["y","z"]]})");
  EXPECT_EQ(requests[1].target, "/question/oc-2/reject?directory=%2Fw%20s%26x");
  EXPECT_EQ(requests[1].body, "");
}

}  // namespace

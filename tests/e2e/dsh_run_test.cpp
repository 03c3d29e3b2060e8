// A chat with DSH as a new user has it: the real application starts the
// scripted host named by `dshBin`, signs in with its launch token, and the turn
// streams through the host's WebSocket to the bridge's `engine://event`.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/loopback_sshd.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using testing_support::BridgePage;
using testing_support::DeskProcess;
using testing_support::ScratchDir;

// Gives the body as dumped text, because a scripted reply carries its body as a string and not as
// nested JSON. For {"sessionId":"dsh-s1"} the text is
// {"type":"server-response","result":{"ok":true,"value":{"sessionId":"dsh-s1"}}}.
std::string server_ok(const ojson& value) {
  return ojson{{"type", "server-response"}, {"result", {{"ok", true}, {"value", value}}}}.dump();
}
// The stream id chooses the path: "follow" carries what happens in the session, "events" carries
// the ready notice and the questions that want an answer.
ojson stream_item(const std::string& stream, const ojson& value) {
  return {{"json", {{"type", "item"}, {"streamId", stream}, {"value", value}}}};
}
// Adds two layers: the item's value is an "event" envelope, and `type` and `data` sit one level
// further in.
ojson follow_event(const std::string& type, const ojson& data) {
  return stream_item("follow", {{"type", "event"}, {"event", {{"type", type}, {"data", data}}}});
}
// Assistant text and token usage travel as chunk frames on the follow stream, unlike tool calls
// and the end of a turn, which are follow events.
ojson chunk(const ojson& c) {
  return stream_item("follow", {{"type", "assistant-stream"}, {"frame", {{"type", "chunk"}, {"chunk", c}}}});
}

// Holds one scripted host scenario and the desk that runs against it. The constructor writes the
// files and starts the desk; open() must come next, since `page` is null until then. Members are
// destroyed in reverse order, so the page goes first, then the desk, and the folder both depend on
// last.
struct DshDesk {
  ScratchDir home{"dsh-desk"};
  fs::path scenario = home / "scenario";
  std::uint16_t port = testing_support::free_loopback_port();
  // A pointer, so that the process can be created at the end of the constructor, once its settings
  // and the scenario are on disk.
  std::unique_ptr<DeskProcess> desk;
  std::unique_ptr<BridgePage> page;

  // The host's replies and stream scenario, before the desk starts.
  explicit DshDesk(std::function<void(ojson& replies, ojson& stream)> amend = nullptr) {
    fs::create_directories(home / "ws");
    fs::create_directories(scenario);
    fs::create_directories(home / ".orvane-desk");
    testing_support::write_file(home / ".orvane-desk" / "settings.json",
                                ojson{{"dshPort", port}, {"dshBin", testing_support::peer_program("fake_dsh").string()}}.dump());
    // The keys are request targets without their "/api/" prefix: "session/prompt" answers
    // "/api/session/prompt". The id "dsh-s1" given here is the session id the tests later expect
    // in events and pass to commands.
    ojson replies = {{"workspace/create", {{"status", 200}, {"body", server_ok({{"workspace", {{"workspaceId", "w1"}}}})}}},
                    {"session/create", {{"status", 200}, {"body", server_ok({{"sessionId", "dsh-s1"}})}}},
                    {"session/prompt", {{"status", 200}, {"body", server_ok(nullptr)}}}};
    // Items under "open" belong to the opening of a stream, items under "after" to the call they
    // are filed under. The turn is filed under the prompt, so it cannot run before the prompt was
    // sent. The client id "c1" must come back in each answer to a question.
    ojson stream = {
        {"open",
         {{"follow", {stream_item("follow", {{"type", "snapshot"}})}},
          {"events", {stream_item("events", {{"type", "ready"}, {"clientId", "c1"}})}}}},
        {"after",
         {{"session/prompt",
           {chunk({{"type", "text-delta"}, {"text", "Hel"}}), chunk({{"type", "text-delta"}, {"text", "lo"}}),
            follow_event("tool/call", {{"name", "Bash"}, {"callId", "t1"}, {"arguments", {{"command", "ls"}}}}),
            follow_event("tool/result",
                         {{"message", {{"source", {{"callId", "t1"}}}, {"content", {{{"text", "a.txt"}}}}}}}),
            follow_event("request/context", {{"contextWindow", 65536}}),
            chunk({{"type", "usage"}, {"usage", {{"input_tokens", 7}, {"output_tokens", 2}}}}),
            follow_event("turn/end", {{"reason", {{"kind", "completed"}}}})}}}}};
    // Runs after the defaults and before the files are written, so it can add keys or replace
    // them. Assigning a key under "after" drops the default list whole, including its turn/end.
    if (amend) amend(replies, stream);
    testing_support::write_file(scenario / "replies.json", replies.dump());
    testing_support::write_file(scenario / "stream.json", stream.dump());
    // The host learns its files from these variables in the desk's environment. The record file is
    // not created here, only named.
    desk = std::make_unique<DeskProcess>(
        home.path(), std::map<std::string, std::string>{{"FAKE_DSH_REPLIES", (scenario / "replies.json").string()},
                                                        {"FAKE_DSH_STREAM", (scenario / "stream.json").string()},
                                                        {"FAKE_DSH_RECORD", (scenario / "record.jsonl").string()}});
  }

  // Reads the whole file again on each call, so a caller can poll it for new entries. A file that
  // does not exist yet gives an empty list.
  std::vector<ojson> records() {
    std::vector<ojson> out;
    std::ifstream f(scenario / "record.jsonl");
    for (std::string line; std::getline(f, line);)
      if (!line.empty()) out.push_back(ojson::parse(line));
    return out;
  }

  // Returns void because the ASSERT macros leave the function without a value.
  void open() {
    auto info = desk->wait_ready();
    ASSERT_TRUE(info) << desk->stderr_text();
    page = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(page->open());
  }
  // The arguments of the host's "$events/result" calls.
  std::vector<ojson> results() {
    std::vector<ojson> out;
    // The recorded body is text and has to be parsed again. Ordered JSON keeps the keys as the
    // desk sent them, which lets a test compare the dumped string.
    for (auto& r : records())
      if (r["target"] == "/api/$events/result") out.push_back(ojson::parse(r["body"].get<std::string>())["payload"]["args"]);
    return out;
  }
  // Events of the run until one of `kind` arrived (or the run ended). Frames a
  // call read while it waited for its answer come first: an event the call set
  // off may well arrive before the call's own answer.
  std::vector<ojson> events_until(const std::string& run_id, const std::string& kind) {
    std::vector<ojson> got;
    // Takes every matching event of the frame, even after a hit, because one frame can carry
    // several and the rest would otherwise be lost.
    auto take = [&](const nlohmann::json& frame) {
      if (frame["type"] != "event" || frame["name"] != "engine://event") return false;
      bool hit = false;
      for (auto& e : frame["payload"]) {
        if (e["runId"] != run_id) continue;
        // Goes through text to get from the page's sorted JSON type to the ordered one; the keys
        // therefore come out in alphabetical order.
        got.push_back(ojson::parse(e.dump()));
        // The |= keeps an earlier hit when later events follow in the same frame. "done" and
        // "error" also count, so the wait stops with the run even if `kind` never came.
        hit |= e["kind"] == kind || e["kind"] == "done" || e["kind"] == "error";
      }
      return hit;
    };
    // Each frame is removed before it is looked at, and those behind the hit stay queued, so the
    // next call carries on where this one stopped.
    while (!page->events.empty()) {
      auto frame = std::move(page->events.front());
      page->events.erase(page->events.begin());
      if (take(frame)) return got;
    }
    for (;;)
      if (take(page->read(30))) return got;
  }

  // Collects the run up to "done" or "error". It leaves out "generating" events, so that a test
  // can compare the exact list of kinds.
  std::vector<ojson> run_events(const std::string& run_id) {
    std::vector<ojson> got;
    auto take = [&](const nlohmann::json& frame) {
      if (frame["type"] != "event" || frame["name"] != "engine://event") return false;
      bool final = false;
      for (auto& e : frame["payload"]) {
        if (e["runId"] != run_id || e["kind"] == "generating") continue;
        got.push_back(ojson::parse(e.dump()));
        if (e["kind"] == "done" || e["kind"] == "error") final = true;
      }
      return final;
    };
    for (auto& f : page->events)
      if (take(f)) return got;
    // These frames have been taken already; left in place, they would be seen again by a later
    // call.
    page->events.clear();
    for (;;)
      if (take(page->read(30))) return got;
  }
};

}  // namespace

// Plays the default scenario unchanged and follows each scripted item to the event it becomes.
TEST(DshDesk, ANewUsersChatRunsThroughTheHost) {
  DshDesk d;
  d.open();
  auto answer = d.page->call("send_message", {{"engine", "dsh"}, {"workspacePath", (d.home / "ws").string()},
                                              {"prompt", "list the files"}, {"promptContributions", nlohmann::json::array()},
                                              {"runId", "dsh-run-1"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  auto events = d.run_events("dsh-run-1");
  std::vector<std::string> kinds;
  for (auto& e : events) kinds.push_back(e["kind"]);
  // "session" comes from the created session, the deltas from "Hel" and "lo", the messages from
  // the tool's call and result, "usage" from the usage chunk and "done" from turn/end. The
  // request/context item has no event of its own. This must be an ASSERT, since the lines below
  // index up to 6.
  ASSERT_EQ(kinds, (std::vector<std::string>{"session", "delta", "delta", "message", "message", "usage", "done"}))
      << ojson(events).dump() << d.desk->stderr_text();
  EXPECT_EQ(events[0]["data"], "dsh-s1");
  // Compared as sorted JSON, so the order of the keys does not matter.
  EXPECT_EQ(nlohmann::json(events[3]["data"]), nlohmann::json::parse(R"({"role":"tool","text":"Bash","toolCallId":"t1","args":{"command":"ls"}})"));
  EXPECT_EQ(events[4]["data"]["toolCallId"], "t1");
  EXPECT_EQ(events[4]["data"]["patch"], true);
  // The window of 65536 was sent in request/context, ahead of the usage chunk, and is merged into
  // the usage event.
  EXPECT_EQ(nlohmann::json(events[5]["data"]), nlohmann::json::parse(R"({"input_tokens":7,"model_context_window":65536,"output_tokens":2})"));
  EXPECT_EQ(events[6]["data"]["usage"], events[5]["data"]);
  EXPECT_EQ(events[6]["sessionId"], "dsh-s1");

  // The stream went through with the cookie the launch token was traded for.
  bool upgraded = false, closed = false;
  for (auto& r : d.records()) {
    if (r["target"] == "/api/remote.mux" && r["method"] == "GET") {
      upgraded = true;
      bool cookie = false;
      // Headers are recorded as pairs, with the name at index 0.
      for (auto& h : r["headers"]) cookie |= h[0] == "Cookie";
      EXPECT_TRUE(cookie) << r.dump();
    }
    if (r["method"] == "WS" && r["ws"] == "close") closed = true;
  }
  EXPECT_TRUE(upgraded);
  // The close may be recorded a little after "done" reached the page, so the record is polled up
  // to 200 times at 10 ms, about 2 seconds. It is done before the stop below, so the desk's exit
  // cannot be what closed the socket.
  for (int i = 0; i < 200 && !closed; ++i) {
    usleep(10000);
    for (auto& r : d.records()) closed |= r["method"] == "WS" && r["ws"] == "close";
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(d.desk->stop(SIGTERM), 0);
}

// Keeps two requests of one turn open together, a plan to approve and a question to answer, and
// checks that each reply reaches the host under its own event id.
TEST(DshDesk, PlanReviewQuestionAndImageThroughTheBridge) {
  const std::string plan = "# Tidy the tree\n1. move files";
  DshDesk d([&](ojson& replies, ojson& stream) {
    replies["commands/list"] = {{"status", 200}, {"body", server_ok(ojson::array({{{"name", "plan"}}}))}};
    replies["commands/execute"] = {{"status", 200}, {"body", server_ok({{"commandId", "k"}})}};
    stream["after"]["commands/execute"] = {follow_event("plan/mode", {{"active", true}})};
    // The "plan-review" intent makes this question a review instead of a plain question. Its
    // "approve" label, "Go", is what the host must get back as the selection.
    ojson plan_q = {{"questions", {{{"id", "pq"}, {"detail", plan}, {"intent", {{"kind", "plan-review"}, {"approve", "Go"}}}}}}};
    ojson ask = {{"questions", {{{"id", "q1"}, {"question", "Color?"}, {"options", {{{"label", "Red"}}}}}}}};
    // These go out on the "events" stream; the event id is what ties the later answer to its
    // request.
    auto waterfall = [](const std::string& id, const std::string& kind, const ojson& request) {
      return stream_item("events", {{"type", "waterfall"}, {"eventId", id}, {"event", kind}, {"request", request}});
    };
    // Replaces the default turn and has no turn/end, so the run stays open until both requests are
    // answered.
    stream["after"]["session/prompt"] = {waterfall("ev-plan", "user-questions/request", plan_q),
                                         waterfall("ev-ask", "user-questions/request", ask)};
    // the approval's reply, then the answer's, then the end
    stream["after"]["$events/result"] = {
        {"sequence", {ojson::array(), {follow_event("turn/end", {{"reason", {{"kind", "completed"}}}})}}}};
  });
  d.open();
  auto answer = d.page->call("send_message", {{"engine", "dsh"}, {"workspacePath", (d.home / "ws").string()},
                                              {"prompt", "tidy"}, {"promptContributions", nlohmann::json::array()},
                                              {"permission", "plan"}, {"model", "p/m"},
                                              {"imagePaths", {"data:image/png;base64,iVBORw0KGgo="}},
                                              {"runId", "dsh-run-2"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // The question is scripted after the plan, so the review should already be among the events when
  // this returns.
  auto events = d.events_until("dsh-run-2", "question");
  ASSERT_EQ(events.back()["kind"], "question") << ojson(events).dump() << d.desk->stderr_text();
  ojson review;
  for (auto& e : events)
    if (e["kind"] == "plan_review") review = e["data"];
  ASSERT_FALSE(review.is_null()) << ojson(events).dump();

  auto listed = d.page->call("list_plan_reviews", {{"engine", "dsh"}, {"sessionId", "dsh-s1"}});
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  ASSERT_EQ(listed["payload"].size(), 1u);
  // The plan id is "dsh-plan-" followed by the event id, and the title is the plan's first line
  // without its heading mark.
  EXPECT_EQ(listed["payload"][0]["planId"], "dsh-plan-ev-plan");
  EXPECT_EQ(listed["payload"][0]["title"], "Tidy the tree");
  auto decided = d.page->call("respond_plan_review", {{"planId", "dsh-plan-ev-plan"}, {"expectedRevision", 1}, {"decision", "approve"}});
  ASSERT_EQ(decided["ok"], true) << decided.dump();
  // The page answers by the question's text, "Color?", while the host is told the question's id,
  // "q1".
  auto answered = d.page->call("answer_question", {{"sessionId", "dsh-s1"}, {"requestId", "ev-ask"}, {"answers", {{"Color?", "Red"}}}});
  ASSERT_EQ(answered["ok"], true) << answered.dump();
  auto rest = d.events_until("dsh-run-2", "done");
  EXPECT_EQ(rest.back()["kind"], "done") << ojson(rest).dump();

  auto results = d.results();
  ASSERT_EQ(results.size(), 2u);
  // "approve" has become the label "Go". The string comparison fixes the order of the keys as well
  // as their values.
  EXPECT_EQ(results[0].dump(),
            R"({"clientId":"c1","eventId":"ev-plan","outcome":{"kind":"result","value":{"answers":[{"id":"pq","selected":["Go"]}]}}})");
  EXPECT_EQ(results[1].dump(),
            R"({"clientId":"c1","eventId":"ev-ask","outcome":{"kind":"result","value":{"answers":[{"id":"q1","selected":["Red"]}]}}})");
  // The image went inside the prompt's content, after the text.
  for (auto& r : d.records())
    if (r["target"] == "/api/session/prompt") {
      // The data URL is split up: its media type goes to "mediaType", and the part after the comma
      // is passed on unchanged as "data".
      EXPECT_EQ(ojson::parse(r["body"].get<std::string>())["payload"]["args"]["request"]["content"].dump(),
                R"([{"type":"text","text":"tidy"},{"type":"image","mediaType":"image/png","data":"iVBORw0KGgo="}])");
    }
  EXPECT_EQ(d.desk->stop(SIGTERM), 0);
}

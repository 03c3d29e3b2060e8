// The OpenCode turn's pieces: the event-stream cutter, the event mapping and
// the request bodies.
#include "engine/agents/opencode/session.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/run/launch.hpp"

namespace oc = engine::opencode_session;
using Json = oc::Json;

namespace {

// Stands in for the rest of the engine: it keeps the emitted records, the HTTP posts and the
// stored questions in separate lists, so a test can see which way an event went.
struct OpencodeRecorder {
  std::vector<engine::EngineRecord> records;
  std::vector<std::pair<std::string, Json>> posts;
  std::vector<std::pair<std::string, Json>> stored;
  // The callbacks capture this, so the recorder must stay in place and outlive the sinks it gives
  // out.
  oc::EventSinks sinks() {
    oc::EventSinks s;
    s.emit = [this](engine::EngineRecord r) { records.push_back(std::move(r)); };
    s.post = [this](const std::string& p, const Json& b) { posts.emplace_back(p, b); };
    s.store_question = [this](const std::string& id, const Json& c) { stored.emplace_back(id, c); };
    return s;
  }
};

Json ev(std::string_view text) { return Json::parse(text); }

}  // namespace

TEST(OpencodeStream, CutsEventsAcrossChunks) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Json> values;
  };
  // The sign takes three bytes at offsets 6 to 8, after the six characters {"d":". Cutting at 8
  // leaves two of them in the first read, so the parser has to hold raw bytes until the line is
  // complete.
  std::string euro = "{\"d\":\"\xE2\x82\xAC\"}";
  // Two data lines in one event give two values and aren't joined into one. Carriage returns,
  // comments and event names are ignored, and data that isn't JSON is skipped without losing the
  // next event. Without the closing blank line nothing is given out yet.
  const Case cases[] = {
      {"a character split between reads", {"data: " + euro.substr(0, 8), euro.substr(8) + "\n\n"}, {Json{{"d", "€"}}}},
      {"two data lines", {"data: {\"a\":1}\ndata: {\"b\":2}\n\n"}, {Json{{"a", 1}}, Json{{"b", 2}}}},
      {"event and comment lines ignored", {"event: x\n: ping\ndata: 3\r\n\n"}, {Json(3)}},
      {"non-JSON skipped", {"data: nope\n\ndata: [1]\n\n"}, {Json::array({1})}},
      {"blank line split between reads", {"data: 1\n", "\ndata: 2\n", "\n"}, {Json(1), Json(2)}},
      {"unfinished event kept", {"data: 1"}, {}},
  };
  for (const auto& c : cases) {
    // The parser keeps the unfinished rest of its input between calls, so each case needs a fresh
    // one.
    oc::SseParser parser;
    std::vector<Json> got;
    for (const auto& chunk : c.chunks)
      for (auto& v : parser.feed(chunk)) got.push_back(std::move(v));
    EXPECT_EQ(got, c.values) << c.name;
  }
  EXPECT_TRUE(oc::of_session(ev(R"({"properties":{"sessionID":"s1"}})"), "s1"));
  EXPECT_FALSE(oc::of_session(ev(R"({"properties":{"sessionID":"s2"}})"), "s1"));
  // An event that names no session belongs to none, rather than to the one asked about.
  EXPECT_FALSE(oc::of_session(ev(R"({"properties":{}})"), "s1"));
}

TEST(OpencodeMapping, DeltasUsageStatusAndErrors) {
  oc::OpencodeTurnState state;
  // The key is provider and model joined by a slash, as built from providerID "p" and modelID "m"
  // in the assistant event below.
  state.context_windows["p/m"] = 200000;
  OpencodeRecorder rec;
  auto sinks = rec.sinks();
  // Order matters: the first event tells the state that part "r" is reasoning, which turns its
  // later delta into thinking, while a delta for an unknown part counts as plain text. Nine events
  // give seven records, since the part registration, the empty delta and the user message give
  // none and the assistant message gives two, usage and a warning.
  const char* events[] = {
      R"({"type":"message.part.updated","properties":{"part":{"type":"reasoning","messageID":"m","id":"r"}}})",
      R"({"type":"message.part.delta","properties":{"messageID":"m","partID":"r","delta":"think"}})",
      R"({"type":"message.part.delta","properties":{"messageID":"m","partID":"unknown","delta":"text"}})",
      R"({"type":"message.part.delta","properties":{"messageID":"m","partID":"r","delta":""}})",
      R"({"type":"message.updated","properties":{"info":{"role":"user","tokens":{"input":1}}}})",
      R"({"type":"message.updated","properties":{"info":{"role":"assistant","providerID":"p","modelID":"m","tokens":{"input":5},"error":{"data":{"message":"  quota  "}}}}})",
      R"({"type":"session.status","properties":{"status":{"type":"retry","attempt":2,"message":"wait"}}})",
      R"({"type":"session.status","properties":{"status":{"type":"busy"}}})",
      R"({"type":"session.error","properties":{}})",
  };
  for (auto e : events) oc::handle_event(state, ev(e), sinks, "http://h", "/w", "once");
  ASSERT_EQ(rec.records.size(), 7u);
  EXPECT_EQ(rec.records[0].get<engine::record::Thinking>()->text, "think");
  EXPECT_EQ(rec.records[1].get<engine::record::Delta>()->text, "text");
  EXPECT_EQ(rec.records[2].get<engine::record::Usage>()->usage, (Json{{"input", 5}, {"model_context_window", 200000}}));
  EXPECT_EQ(rec.records[3].get<engine::record::Warn>()->message, "quota");
  EXPECT_EQ(rec.records[4].get<engine::record::Retry>()->attempt, 2u);
  EXPECT_EQ(rec.records[4].get<engine::record::Retry>()->message, "wait");
  // A busy status also arrives as a retry record, with an empty message.
  EXPECT_EQ(rec.records[5].get<engine::record::Retry>()->message, "");
  // The event carried no error text, so a fixed fallback is shown.
  EXPECT_EQ(rec.records[6].get<engine::record::Error>()->message, "opencode 会话错误");
  EXPECT_TRUE(state.finished);
  // The state keeps the same usage that was emitted, with the context window already added.
  EXPECT_EQ(state.last_usage, (Json{{"input", 5}, {"model_context_window", 200000}}));
}

TEST(OpencodeMapping, ToolPartsQuestionsAndPermissions) {
  oc::OpencodeTurnState state;
  OpencodeRecorder rec;
  auto sinks = rec.sinks();
  // The extra text is spliced in right after the status string, so a non-empty one must begin with
  // a comma to keep the JSON valid.
  auto tool = [](const char* status, const char* extra) {
    return ev(std::string(R"({"type":"message.part.updated","properties":{"part":{"type":"tool","tool":"bash","messageID":"m","id":"t","state":{"status":")") +
              status + "\"" + extra + "}}}}");
  };
  // The first pair is written out because bare braces alone would give the list no element type to
  // deduce; the others convert to it.
  for (auto [status, extra] : {std::pair{"pending", ""}, {"running", R"(,"input":{"command":"ls"})"},
                               {"completed", R"(,"output":"ok")"}, {"error", R"(,"error":"boom")"}, {"other", ""}})
    oc::handle_event(state, tool(status, extra), sinks, "http://h", "/w", "once");
  EXPECT_EQ(rec.records.size(), 4u);  // "other" gives nothing
  for (auto& r : rec.records) EXPECT_TRUE(r.is<engine::record::ChatMessage>());

  rec.records.clear();
  // A question without an id couldn't be answered, and one without questions has nothing to show,
  // so neither event gives a record.
  oc::handle_event(state, ev(R"({"type":"question.asked","properties":{"questions":[{"question":"q"}]}})"), sinks, "http://h", "/w", "once");
  oc::handle_event(state, ev(R"({"type":"question.asked","properties":{"id":"r1"}})"), sinks, "http://h", "/w", "once");
  EXPECT_TRUE(rec.records.empty());
  oc::handle_event(state, ev(R"({"type":"question.asked","properties":{"id":"r1","sessionID":"s","questions":[{"question":"q"}]}})"),
                   sinks, "http://h", "/w", "once");
  ASSERT_EQ(rec.records.size(), 1u);
  EXPECT_EQ(rec.records[0].get<engine::record::Question>()->request_id, "r1");
  // Beside the record, the server origin and the original request are stored, since an answer
  // given later needs to know where to go and for which session.
  ASSERT_EQ(rec.stored.size(), 1u);
  EXPECT_EQ(rec.stored[0].second["opencode"]["origin"], "http://h");
  EXPECT_EQ(rec.stored[0].second["opencode"]["request"]["sessionID"], "s");
  oc::handle_event(state, ev(R"({"type":"question.replied","properties":{"requestID":"r1"}})"), sinks, "http://h", "/w", "once");
  EXPECT_EQ(rec.records.back().get<engine::record::QuestionSettled>()->request_id, "r1");

  // A permission request isn't shown to the user: the reply derived from the permission mode is
  // posted at once, under a path that holds the request's id.
  oc::handle_event(state, ev(R"({"type":"permission.asked","properties":{"id":"p1"}})"), sinks, "http://h", "/w",
                   oc::permission_reply(std::string("plan")));
  ASSERT_EQ(rec.posts.size(), 1u);
  EXPECT_EQ(rec.posts[0].first, "/permission/p1/reply");
  EXPECT_EQ(rec.posts[0].second, (Json{{"reply", "reject"}}));
  EXPECT_EQ(oc::permission_reply(std::string("bypass")), "always");
  EXPECT_EQ(oc::permission_reply(std::string("auto")), "once");
  EXPECT_EQ(oc::permission_reply(std::nullopt), "once");
}

TEST(OpencodeMapping, ErrorTextsAndContextLimits) {
  // The message may sit in several places, and the text is trimmed. Blank text is passed over: in
  // the second case the " " under error gives way to "b" from the outer data. An error that is
  // itself a string is used directly, and if nothing but blanks is found there is no message.
  EXPECT_EQ(oc::error_message(ev(R"({"error":{"message":" a "}})")), "a");
  EXPECT_EQ(oc::error_message(ev(R"({"error":{"data":{"message":" "}},"data":{"message":"b"}})")), "b");
  EXPECT_EQ(oc::error_message(ev(R"({"error":"c"})")), "c");
  EXPECT_EQ(oc::error_message(ev(R"({"error":"  "})")), std::nullopt);
  // Just "p/m" survives. A negative limit, a model without a limit and a models field that isn't
  // an object are skipped, so one bad entry doesn't spoil the rest.
  auto limits = oc::context_limits(ev(
      R"({"provider":{"p":{"models":{"m":{"limit":{"context":1000}},"n":{"limit":{"context":-1}},"o":{}}},"q":{"models":3}}})"));
  EXPECT_EQ(limits, (std::map<std::string, std::uint64_t>{{"p/m", 1000}}));
  EXPECT_TRUE(oc::context_limits(Json::object()).empty());
}

TEST(OpencodeBodies, SessionAndPromptBodies) {
  EXPECT_EQ(oc::session_body("   "), Json::object());
  // Titles are cut to 40 characters; a blank one above gives an empty body with no title key.
  EXPECT_EQ(oc::session_body(std::string(100, 'x'))["title"], std::string(40, 'x'));
  struct Case {
    std::optional<std::string> model, mode, effort;
    Json expected_tail;
  };
  // The model is split at its first slash, so "p/m/x" is provider "p" and model "m/x". "bare" has
  // no provider and is left out of the body. Of the modes here just "plan" names an agent, and
  // effort is trimmed and sent as the variant.
  const Case cases[] = {
      {"p/m/x", "plan", " high ", Json{{"model", {{"providerID", "p"}, {"modelID", "m/x"}}}, {"agent", "plan"}, {"variant", "high"}}},
      {"bare", "bypass", "  ", Json::object()},
      {std::nullopt, "auto", std::nullopt, Json::object()},
  };
  for (const auto& c : cases) {
    engine::LaunchRequest req;
    req.prompt = " hi ";
    req.model = c.model;
    req.permission_mode = c.mode;
    req.effort = c.effort;
    auto body = oc::prompt_body(req);
    ASSERT_TRUE(body);
    Json expected = Json::object();
    // The prompt keeps its outer spaces, unlike effort.
    expected["parts"] = Json::array({Json{{"type", "text"}, {"text", " hi "}}});
    for (auto& [k, v] : c.expected_tail.items()) expected[k] = v;
    EXPECT_EQ(*body, expected) << c.model.value_or("-");
  }
  engine::LaunchRequest refused;
  // An image that can't be read refuses the whole body.
  refused.images = {"/nonexistent/missing.png"};
  EXPECT_FALSE(oc::prompt_body(refused));
}

// The stream and answers the real `opencode serve` 1.19.5 gave for one turn
// (HOME in a scratch folder, a loopback fake of its model API answering
// "Hel" "lo" with 7 input and 2 output tokens), cut into 4 KiB reads.
TEST(OpencodeStream, ARealServersTurn) {
  auto dir = std::filesystem::path(ORVANE_TEST_SOURCE_DIR) / "fixtures" / "opencode";
  // A file that can't be opened reads as an empty string, so a missing fixture shows up at the
  // JSON parse or in the checks below.
  auto slurp = [&](const char* name) {
    std::ifstream in(dir / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  auto session = Json::parse(slurp("session.json"));
  auto id = session["id"].get<std::string>();
  oc::OpencodeTurnState state;
  // The limits must be loaded before the events run, because usage gets its context window from
  // this table.
  state.context_windows = oc::context_limits(Json::parse(slurp("config.json")));
  EXPECT_EQ(state.context_windows["fake/m"], 1000u);
  auto stream = slurp("turn-events.sse");
  OpencodeRecorder rec;
  auto sinks = rec.sinks();
  oc::SseParser parser;
  std::size_t others = 0;
  // The offset stays below the stream's size, which substr requires; the last slice may be shorter
  // than 4096 bytes. Cuts fall at arbitrary bytes, so the parser has to join events across reads.
  for (std::size_t off = 0; off < stream.size() && !state.finished; off += 4096)
    for (auto& event : parser.feed(std::string_view(stream).substr(off, 4096))) {
      // handle_event isn't told which session the turn belongs to, so foreign events must be
      // filtered out before it.
      if (!oc::of_session(event, id)) {
        ++others;
        continue;
      }
      oc::handle_event(state, event, sinks, "http://127.0.0.1:1", "/w", "once");
      // One read can hold events beyond the end of the turn, and these must not reach a finished
      // state.
      if (state.finished) break;
    }
  EXPECT_TRUE(state.finished);
  EXPECT_GT(others, 10u);  // server.connected, plugin.added, catalog.updated ... belong to no session
  std::string text;
  std::optional<Json> usage;
  // The answer arrives in pieces that are joined in order, while usage is replaced so that the
  // last report counts.
  for (auto& r : rec.records) {
    if (auto* d = std::get_if<engine::record::Delta>(&r)) text += d->text;
    if (auto* u = std::get_if<engine::record::Usage>(&r)) usage = u->usage;
  }
  EXPECT_EQ(text, "Hello");
  ASSERT_TRUE(usage);
  EXPECT_EQ((*usage)["input"], 7);
  EXPECT_EQ((*usage)["output"], 2);
  EXPECT_EQ((*usage)["model_context_window"], 1000);
  // Posts carry permission replies, and this turn asked for none.
  EXPECT_TRUE(rec.posts.empty());
}

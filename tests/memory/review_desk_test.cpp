// memory_review as the front end meets it: the real orvane-desk with a private
// HOME and a real app.db, bots made with bot_create, providers in config.json
// pointing at the loopback fake of the model services, which logs every
// request the review makes.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/fake_model_api.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::FakeModelApi;
using testing_support::write_file;

// Tests read the key from this constant when they check the logged x-api-key and authorization
// headers, so it can change here without touching any expectation.
const std::string kReviewKey = "sk-review-secret";

// A model reply whose text is `text`, for a request whose body holds `match`.
json text_reply(const std::string& text, const std::string& match = "") {
  // The brace depth decides the JSON shape: the innermost pair becomes an object and the braces
  // around it an array, giving {"blocks":[{"text":"..."}]}. One level fewer would turn blocks into
  // a plain object.
  json r{{"blocks", {{{"text", text}}}}};
  // Without a match text the key is left out altogether, so the reply is not tied to one request
  // body.
  if (!match.empty()) r["match"] = match;
  return r;
}

// Takes any JSON value, so an empty array gives {"memory_ops":[]}. The overload below is the one a
// braced list of operations picks.
std::string ops_text(const json& ops) { return json{{"memory_ops", ops}}.dump(); }
// Always an array, also of one operation.
std::string ops_text(std::initializer_list<json> ops) { return ops_text(json::array_t(ops)); }

// The target is passed on unchecked, which lets tests build operations the review has to reject,
// such as one for "shared" or "MEMORY".
json add_op(const std::string& target, const std::string& content) {
  return {{"action", "add"}, {"target", target}, {"content", content}};
}

// The transcript inside a logged request's prompt.
std::string logged_transcript(const json& request) {
  const auto& body = request["body"];
  // The Responses dialect carries the prompt as one string under "input"; the other two put it in
  // the first message's content.
  const std::string prompt = body.contains("input") ? body["input"].get<std::string>()
                                                    : body["messages"][0]["content"].get<std::string>();
  // Both headings must match the prompt template word for word, as TemplateLineByLine in
  // review_test.cpp spells it. The tail is searched from the start of the prompt, so a transcript
  // used with this helper must not contain that heading itself.
  const std::string head = "对话片段：\n", tail = "\n\n判断标准：";
  const auto from = prompt.find(head) + head.size();
  return prompt.substr(from, prompt.find(tail) - from);
}

// GoogleTest builds a new fixture object for each test, so each one starts its own desk process on
// its own home directory, and bots, memory and config never carry over. Commands go through frame,
// which waits for the matching response; payload and review_on add the check that the command
// succeeded.
class DeskReview : public ::testing::Test {
 protected:
  // The order matters: wait_ready supplies the port and token that open_page uses. The fatal
  // assertion leaves SetUp before the empty result is dereferenced, and GoogleTest then skips the
  // test body.
  void SetUp() override {
    desk = std::make_unique<testing_support::DeskProcess>(home);
    auto info = desk->wait_ready();
    ASSERT_TRUE(info) << desk->stderr_text();
    bridge = *info;
    page = open_page();
  }
  // Each call makes a separate page object. A test needs a second one when a command is still
  // waiting on the first. The check is EXPECT because a fatal assertion cannot be used in a
  // function that returns a value.
  std::unique_ptr<testing_support::BridgePage> open_page() {
    auto p = testing_support::main_window_page(bridge.port, bridge.token);
    EXPECT_TRUE(p->open());
    return p;
  }
  // The response frame with its keys in the order they came.
  static ordered_json frame(testing_support::BridgePage& on, int id, const std::string& cmd, const json& args) {
    on.invoke(id, cmd, args);
    // Frames that are not the response to this id are read and dropped. Two calls must therefore
    // not wait on the same page at once, or one would swallow the other's answer.
    for (;;) {
      auto f = ordered_json::parse(on.read_text(90));
      if (f["type"] == "response" && f["id"] == id) return f;
    }
  }
  // A refused command is recorded as a failure with the command, its arguments and the whole
  // frame, but the test runs on. Indexing the mutable frame then yields null if it has no payload.
  ordered_json payload(const std::string& cmd, const json& args) {
    auto f = frame(*page, next_id++, cmd, args);
    EXPECT_TRUE(f.value("ok", false)) << cmd << " " << args.dump() << ": " << f.dump();
    return f["payload"];
  }
  // Memory and review are both switched on here, so a new bot passes the review's gates unless a
  // test closes one afterwards with set_memory.
  std::string make_bot(const std::string& name, bool approval = false) {
    auto id = payload("bot_create", {{"input", {{"name", name}}}}).value("id", "");
    set_memory(id, true, true, approval);
    return id;
  }
  // The whole memory section is sent each time, so the result does not depend on earlier calls.
  // Mind the order of the three flags: (false, true, false) means memory off, review on, no
  // approval.
  void set_memory(const std::string& id, bool enabled, bool review, bool approval) {
    payload("bot_update", {{"id", id},
                           {"patch",
                            {{"memory",
                              {{"enabled", enabled},
                               {"writeApproval", approval},
                               {"memoryCharLimit", 0},
                               {"reviewEnabled", review},
                               {"reviewEveryNTurns", 5}}}}}});
  }
  // config.json with one provider of `engine`, current unless `current` says otherwise.
  void use_provider(const std::string& engine, json record, const json& current = "p") {
    // The file is replaced as a whole, so only one engine has a provider at a time. Tests call
    // this between reviews with the desk still running and count on the next review seeing the new
    // content. A null `current` is written as null, which is how a test asks for no selected
    // provider.
    json section{{"providers", {{"p", std::move(record)}}}, {"current", current}};
    write_file(app_home / "config.json", json{{engine, section}}.dump());
  }
  // With the bare base URL a review has two candidates, /v1/messages and then /messages. The
  // suffix "/v1" leaves just one, because the base already ends in a version.
  void use_claude(const FakeModelApi& api, const std::string& base_suffix = "") {
    use_provider("claude", {{"name", "p"}, {"baseUrl", api.base_url() + base_suffix}, {"apiKey", kReviewKey},
                            {"model", "claude-test"}});
  }
  // No providerId or model is given, so the review falls back to the engine's current provider and
  // to that provider's model.
  json review_args(const std::string& bot, const std::string& transcript, const std::string& engine = "claude") {
    return {{"botId", bot}, {"engine", engine}, {"transcript", transcript}};
  }
  // The page and id come from the caller, so a second thread can run a review on its own page
  // without touching the shared page or next_id.
  ordered_json review_on(testing_support::BridgePage& on, int id, const json& args) {
    auto f = frame(on, id, "memory_review", args);
    EXPECT_TRUE(f.value("ok", false)) << f.dump();
    return f["payload"];
  }
  // next_id is a plain int without a lock, so this belongs on the test's main thread.
  ordered_json review(const json& args) { return review_on(*page, next_id++, args); }
  // "status applied/staged/failed[ message]".
  static std::string summary(const ordered_json& o) {
    // For example, status "failed" with three zero counts and message "engine codex is disabled"
    // becomes "failed 0/0/0 engine codex is disabled". One string comparison thus also catches an
    // unexpected message or a wrong count.
    std::string s = o["status"].get<std::string>() + " " + std::to_string(o["applied"].get<int>()) + "/" +
                    std::to_string(o["staged"].get<int>()) + "/" + std::to_string(o["failed"].get<int>());
    if (o.contains("message")) s += " " + o["message"].get<std::string>();
    return s;
  }
  ordered_json memory_view(const std::string& bot) { return payload("memory_list", {{"botId", bot}}); }

  // Declaration order carries meaning here. home is computed from scratch and app_home from home,
  // and since members are destroyed in reverse, the page goes first, then the desk process, and
  // the directory it works in last.
  testing_support::ScratchDir scratch{"desk-review"};
  // canonical resolves symbolic links, which some systems have in their temporary path, and
  // requires the directory to exist already.
  const fs::path home = fs::canonical(scratch.path());
  const fs::path app_home = home / ".orvane-desk";
  std::unique_ptr<testing_support::DeskProcess> desk;
  testing_support::BridgeInfo bridge;
  std::unique_ptr<testing_support::BridgePage> page;
  // Ids need to be distinct only within one page, since frame matches them on the page it reads. A
  // second page can start again at 1.
  int next_id = 1;
};

// For each engine the fake answers 404 on the first path and a valid reply on the second, so a
// single review shows both requests. The order of paths differs: claude tries the /v1 path first,
// codex and kimi try it last.
TEST_F(DeskReview, EachDialectSendsItsBodyAndHeadersToItsCandidatesInOrder) {
  const auto bot = make_bot("Dialects");
  const std::string ok = ops_text({add_op("memory", "uses tabs")});
  struct Case {
    std::string engine;
    json extra;  // provider fields beside baseUrl and apiKey
    std::vector<std::string> paths;
    // The expected body with PROMPT where the prompt goes. It stands without quotes because the
    // replacement brings its own.
    std::string body;
    bool anthropic_headers;
  };
  // The line break and the Chinese text check that the transcript survives JSON escaping and UTF-8
  // on its way to the model.
  const std::string transcript = "U: 我用 tab 缩进\nA: ok";
  const Case cases[] = {
      {"claude", {{"model", "claude-test"}}, {"/v1/messages", "/messages"},
       R"({"model":"claude-test","max_tokens":2048,"temperature":0,"messages":[{"role":"user","content":PROMPT}]})",
       true},
      {"codex", {{"model", "gpt-test"}, {"configToml", "wire_api = \"responses\"\n"}}, {"/responses", "/v1/responses"},
       R"({"model":"gpt-test","max_output_tokens":2048,"input":PROMPT})", false},
      {"kimi", {{"model", "kimi-test"}}, {"/chat/completions", "/v1/chat/completions"},
       R"({"model":"kimi-test","max_tokens":2048,"temperature":0,"stream":false,"messages":[{"role":"user","content":PROMPT}]})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    // The first candidate is missing; the second answers.
    FakeModelApi api(json{{"replies", {{{"path", c.paths[0]}, {"status", 404}}, text_reply(ok)}}});
    // The record is completed inside the loop because each case starts its own fake, whose base
    // URL is known only then.
    json record = c.extra;
    record["baseUrl"] = api.base_url();
    record["apiKey"] = kReviewKey;
    use_provider(c.engine, record);
    EXPECT_EQ(summary(review(review_args(bot, transcript, c.engine))), "applied 1/0/0");
    // The body is compared as text, so its keys must come in the order they were sent. Sorted keys
    // would put max_tokens and messages before model, and the comparison would fail.
    auto logged = api.requests_in_order();
    // Fatal, because the loop below indexes both entries.
    ASSERT_EQ(logged.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& r = logged[i];
      EXPECT_EQ(r["method"], "POST");
      EXPECT_EQ(r["path"], c.paths[i]);
      const auto& h = r["headers"];
      EXPECT_EQ(h.value("content-type", ""), "application/json");
      EXPECT_EQ(h.value("authorization", ""), "Bearer " + kReviewKey);
      // Beside what the HTTP client adds of its own, only the dialect's headers.
      std::vector<std::string> names;
      for (auto& [name, value] : h.items())
        if (name != "host" && name != "content-length" && name != "accept-encoding" && name != "expect")
          names.push_back(name);
      // The comparison covers order as well as content, so an added, dropped or reordered header
      // fails the test.
      const std::vector<std::string> dialect =
          c.anthropic_headers ? std::vector<std::string>{"content-type", "x-api-key", "anthropic-version", "authorization"}
                              : std::vector<std::string>{"content-type", "authorization"};
      EXPECT_EQ(names, dialect);
      if (c.anthropic_headers) {
        EXPECT_EQ(h.value("x-api-key", ""), kReviewKey);
        EXPECT_EQ(h.value("anthropic-version", ""), "2023-06-01");
      } else {
        EXPECT_FALSE(h.contains("x-api-key"));
        EXPECT_FALSE(h.contains("anthropic-version"));
      }
      auto body = r["body"];
      const auto prompt = c.engine == "codex" ? body["input"] : body["messages"][0]["content"];
      auto expected = c.body;
      // dump() returns the prompt as a quoted and escaped JSON string, which takes the place of
      // the six letters of PROMPT. As the prompt is copied from the body itself, this checks what
      // surrounds it; the transcript check below covers the inside.
      expected.replace(expected.find("PROMPT"), 6, prompt.dump());
      EXPECT_EQ(body.dump(), expected);
      EXPECT_EQ(logged_transcript(r), transcript);
    }
  }
}

// Each case scripts the replies and lists the paths that must be requested, in order. A 404, a
// 401, a reply that is not JSON and a reply without text all move the review to the second
// candidate, and when both fail the outcome names the second one.
TEST_F(DeskReview, AttemptsPerCandidate) {
  const auto bot = make_bot("Attempts");
  // A second origin whose answer would be accepted. If a redirect led there, its request log would
  // no longer be empty.
  FakeModelApi elsewhere(json{{"default", text_reply(ops_text({add_op("memory", "stolen")}))}});
  // 400 letters with two spaces at each end. The outcome keeps 300 characters after trimming, so
  // the 200 a's are followed by 100 b's; cutting before trimming would leave 298 letters.
  const std::string long_body = "  " + std::string(200, 'a') + std::string(200, 'b') + "  ";
  const std::string ok = ops_text({add_op("memory", "attempt ok")});
  struct Case {
    std::string name;
    json replies;
    std::string outcome;  // with {2} for the second candidate's URL
    std::vector<std::string> paths;
  };
  // The two redirect cases draw the line at the origin. A Location on another server is not
  // followed and counts as a failed attempt, so the message shows the second attempt's 308. A
  // relative Location is followed with the key still attached, and its success means /messages is
  // never tried.
  const Case cases[] = {
      {"404 then text", {{{"path", "/v1/messages"}, {"status", 404}, {"error", {{"e", "gone"}}}}, text_reply(ok)},
       "applied 1/0/0", {"/v1/messages", "/messages"}},
      {"401 twice",
       {{{"status", 401}, {"raw", long_body}}, {{"status", 401}, {"raw", long_body}}},
       "failed 0/0/0 {2}: HTTP 401: " + std::string(200, 'a') + std::string(100, 'b'),
       {"/v1/messages", "/messages"}},
      {"not JSON", {{{"raw", "<html>busy</html>"}}, {{"raw", "<html>busy</html>"}}},
       "failed 0/0/0 {2}: reply was not JSON", {"/v1/messages", "/messages"}},
      {"no text", {{{"blocks", json::array()}}, {{"blocks", {{{"thinking", "hm"}}}}}},
       "failed 0/0/0 {2}: reply carried no text", {"/v1/messages", "/messages"}},
      {"redirect elsewhere",
       {{{"status", 307}, {"headers", {{"Location", elsewhere.base_url() + "/v1/messages"}}}},
        {{"status", 308}, {"headers", {{"Location", elsewhere.base_url() + "/messages"}}}}},
       "failed 0/0/0 {2}: HTTP 308", {"/v1/messages", "/messages"}},
      {"redirect within the origin",
       {{{"path", "/v1/messages"}, {"status", 307}, {"headers", {{"Location", "/moved/v1/messages"}}}},
        text_reply(ok)},
       "applied 1/0/0", {"/v1/messages", "/moved/v1/messages"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelApi api(json{{"replies", c.replies}});
    use_claude(api);
    auto expected = c.outcome;
    // {2} becomes the second candidate's full URL, which depends on the fake started for this
    // case.
    if (auto at = expected.find("{2}"); at != std::string::npos)
      expected.replace(at, 3, api.base_url() + "/messages");
    auto got = review(review_args(bot, "U: " + c.name));
    EXPECT_EQ(summary(got), expected);
    std::vector<std::string> paths;
    for (auto& r : api.requests()) {
      paths.push_back(r["path"]);
      EXPECT_EQ(r["headers"].value("x-api-key", ""), kReviewKey);
      // The prompt must be complete on each attempt, including the request repeated after a
      // redirect.
      EXPECT_EQ(logged_transcript(r), "U: " + c.name);
    }
    EXPECT_EQ(paths, c.paths);
  }
  // The key never left the provider's origin.
  EXPECT_TRUE(elsewhere.requests().empty());
  // What the answers wrote: the two successful reviews.
  auto entries = memory_view(bot)["memory"]["entries"];
  // Two cases succeed with the same text, yet a single entry remains: adding a duplicate is
  // reported as applied without storing it twice.
  ASSERT_EQ(entries.size(), 1u) << entries.dump();
  EXPECT_EQ(entries[0]["content"], "attempt ok");
  EXPECT_EQ(entries[0]["source"], "review");
}

// The replies are tied to their cases by a "case=name;" tag, which the review sends as the
// transcript and the fake finds in the request body.
TEST_F(DeskReview, RepliesAndWhatTheyWrite) {
  const auto bot = make_bot("Replies");
  json ten = json::array();
  for (int i = 0; i < 10; ++i) ten.push_back(add_op("memory", "fact " + std::to_string(i)));
  // Three different reasons for rejection: an unknown target, a missing content and a target in
  // the wrong letter case.
  json bad = json::array({add_op("shared", "x"), {{"action", "add"}, {"target", "memory"}}, add_op("MEMORY", "y")});
  struct Case {
    std::string name;
    std::string text;
    std::string outcome;
  };
  // An empty, null or missing list is a normal "empty" outcome, while a memory_ops of another type
  // or a reply without an object is a failure. Operations beyond the eighth count as failed, so
  // ten give 8/0/2. When no valid operation is left, the rejected ones appear in the message
  // instead and the failed count stays 0.
  const Case cases[] = {
      {"prose", "Here you go:\n" + ops_text({add_op("user", "prefers short answers")}) + "\nHope that helps.",
       "applied 1/0/0"},
      {"empty list", ops_text(json::array()), "empty 0/0/0"},
      {"null list", R"({"memory_ops":null})", "empty 0/0/0"},
      {"missing list", R"({"note":"nothing"})", "empty 0/0/0"},
      {"object", R"({"memory_ops":{"action":"add"}})", "failed 0/0/0 review reply: memory_ops is not an array"},
      {"no object", "nothing to keep", "failed 0/0/0 review reply: reply contained no JSON object"},
      {"ten", ops_text(ten), "applied 8/0/2"},
      {"three invalid", ops_text(bad), "empty 0/0/0 3 invalid ops ignored"},
  };
  json replies = json::array();
  // The closing semicolon keeps a name from matching a longer one that begins with it.
  for (const auto& c : cases) replies.push_back(text_reply(c.text, "case=" + c.name + ";"));
  FakeModelApi api(json{{"replies", replies}});
  use_claude(api);
  for (const auto& c : cases)
    EXPECT_EQ(summary(review(review_args(bot, "case=" + c.name + ";"))), c.outcome) << c.name;
  auto view = memory_view(bot);
  // The eight accepted facts of the "ten" case; the "prose" case wrote to the user target instead.
  EXPECT_EQ(view["memory"]["entries"].size(), 8u);
  ASSERT_EQ(view["user"]["entries"].size(), 1u);
  EXPECT_EQ(view["user"]["entries"][0]["content"], "prefers short answers");
  EXPECT_EQ(view["user"]["entries"][0]["source"], "review");
}

// Both bots get the same two operations from the same fake and differ only in the approval flag,
// so the differing results come from that flag alone.
TEST_F(DeskReview, ApprovalStagesAndItsAbsenceApplies) {
  const auto staging = make_bot("Staging", true);
  const auto applying = make_bot("Applying", false);
  FakeModelApi api(json{{"default", text_reply(ops_text({add_op("memory", "likes rust"), add_op("memory", "uses vim")}))}});
  use_claude(api);

  auto staged = review(review_args(staging, "U: hi"));
  EXPECT_EQ(summary(staged), "staged 0/2/0");
  // The outcome's keys in their order, the time a real one.
  std::vector<std::string> keys;
  for (auto& [k, v] : staged.items()) keys.push_back(k);
  // The exact list also proves that a successful outcome has no "message" key.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "applied", "staged", "failed", "at"}));
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // Both values are milliseconds since the epoch, so the tolerance is one minute. They are cast
  // because EXPECT_NEAR compares doubles.
  EXPECT_NEAR(static_cast<double>(staged["at"].get<std::int64_t>()), static_cast<double>(now), 60'000.0);
  auto view = memory_view(staging);
  // Staged writes must show up under pending and leave the entries untouched until they are
  // approved.
  EXPECT_TRUE(view["memory"]["entries"].empty());
  ASSERT_EQ(view["pending"].size(), 2u);
  for (auto& w : view["pending"]) EXPECT_EQ(w["origin"], "review");

  EXPECT_EQ(summary(review(review_args(applying, "U: hi"))), "applied 2/0/0");
  view = memory_view(applying);
  ASSERT_EQ(view["memory"]["entries"].size(), 2u);
  for (auto& e : view["memory"]["entries"]) EXPECT_EQ(e["source"], "review");
  EXPECT_TRUE(view["pending"].empty());
}

// Each case stops at a gate before any request is sent. The empty request log at the end proves
// that for all of them together.
TEST_F(DeskReview, EndsBeforeTheModel) {
  // This answer would be accepted, so a gate that let a review through would leave an entry as
  // well as a logged request.
  FakeModelApi api(json{{"default", text_reply(ops_text({add_op("memory", "never")}))}});
  const auto bot = make_bot("Gates");
  const auto memory_off = make_bot("NoMemory");
  set_memory(memory_off, false, true, false);
  const auto review_off = make_bot("NoReview");
  set_memory(review_off, true, false, false);
  const json full{{"name", "p"}, {"baseUrl", api.base_url()}, {"apiKey", kReviewKey}, {"model", "m"}};
  // A copy of the full record without its key, so the key is the one thing that can stop that
  // case.
  json keyless = full;
  keyless.erase("apiKey");
  struct Case {
    std::string name;
    std::string engine;
    json record;
    json current;
    std::string bot;
    std::optional<std::string> provider_id;
    std::string outcome;
  };
  // The first two cases use a complete provider, so only the bot's settings can end them, and a
  // bot that does not exist gives the same "disabled". Having no provider or an incomplete one is
  // "skipped", whereas a disabled engine or an unknown provider id is "failed".
  const Case cases[] = {
      {"memory off", "claude", full, "p", memory_off, std::nullopt, "skipped 0/0/0 disabled"},
      {"review off", "claude", full, "p", review_off, std::nullopt, "skipped 0/0/0 disabled"},
      {"missing bot", "claude", full, "p", "no-such-bot", std::nullopt, "skipped 0/0/0 disabled"},
      {"no current provider", "claude", full, nullptr, bot, std::nullopt, "skipped 0/0/0 no_channel"},
      {"no key", "claude", keyless, "p", bot, std::nullopt,
       "skipped 0/0/0 channel_incomplete: channel has no API key"},
      {"disabled engine", "codex", full, "__disabled__", bot, std::nullopt, "failed 0/0/0 engine codex is disabled"},
      {"unknown provider id", "claude", full, "p", bot, "nope",
       "failed 0/0/0 provider nope not found for engine claude"},
  };
  for (const auto& c : cases) {
    use_provider(c.engine, c.record, c.current);
    auto args = review_args(c.bot, "U: hi", c.engine);
    // The id is sent only where a case sets one. "nope" fails although "p" is current, so an
    // explicit id does not fall back to the current provider.
    if (c.provider_id) args["providerId"] = *c.provider_id;
    EXPECT_EQ(summary(review(args)), c.outcome) << c.name;
  }
  EXPECT_TRUE(api.requests().empty());
  EXPECT_TRUE(memory_view(bot)["memory"]["entries"].empty());
  // Only arguments the command cannot read are an error rather than an outcome.
  auto f = frame(*page, next_id++, "memory_review", {{"botId", bot}, {"engine", "claude"}});
  // The default of true makes a frame without an "ok" field fail this check too.
  EXPECT_FALSE(f.value("ok", true));
  EXPECT_NE(f["error"].get<std::string>().find("transcript"), std::string::npos) << f.dump();
}

// One review is held open on a second page while the main page tries another review of the same
// bot, reviews a different bot and changes the settings.
TEST_F(DeskReview, OneReviewPerBotWhileTheModelThinks) {
  const auto held = make_bot("Held");
  const auto other = make_bot("Other");
  // The file does not exist yet. Creating it later is the signal for the fake to send the held
  // answer.
  const auto release = scratch / "release";
  FakeModelApi api(json{{"replies",
                     {json{{"match", "case=held;"}, {"hold_until", release.string()},
                           {"blocks", {{{"text", ops_text({add_op("memory", "must not land")})}}}}},
                      text_reply(ops_text({add_op("memory", "other bot fact")}), "case=other;"),
                      text_reply(ops_text({add_op("memory", "held again")}), "case=held-again;")}}});
  use_claude(api);

  // The main page has to stay free for the commands below, because frame blocks its page until the
  // response arrives.
  auto held_page = open_page();
  // Written by the thread and read only after join, so it needs no lock.
  ordered_json first;
  std::thread waiting([&] { first = review_on(*held_page, 1, review_args(held, "case=held;")); });
  // The first review's request has reached the model, which holds its answer.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polling for up to 30 seconds makes sure the first review really is under way; without it the
  // "busy" check could run before the first review had started.
  while (api.requests().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(api.requests().size(), 1u);

  // Returns at once instead of queueing behind the first review, and sends nothing to the model.
  EXPECT_EQ(summary(review(review_args(held, "case=second;"))), "skipped 0/0/0 busy");
  // The guard is kept per bot, so another bot's review runs through while the first is still held.
  EXPECT_EQ(summary(review(review_args(other, "case=other;"))), "applied 1/0/0");
  // Review switched off while the model thinks: the answer writes nothing.
  set_memory(held, true, false, false);
  write_file(release, "");
  waiting.join();
  // The settings are looked at again after the answer arrives, so the held operation is dropped
  // even though review was on when the request went out.
  EXPECT_EQ(summary(first), "skipped 0/0/0 disabled");
  EXPECT_TRUE(memory_view(held)["memory"]["entries"].empty());
  EXPECT_TRUE(memory_view(held)["pending"].empty());
  EXPECT_EQ(memory_view(other)["memory"]["entries"].size(), 1u);
  // The guard went with the first review.
  set_memory(held, true, true, false);
  EXPECT_EQ(summary(review(review_args(held, "case=held-again;"))), "applied 1/0/0");
  // Held, other and held-again make three; the busy review adds none.
  EXPECT_EQ(api.requests().size(), 3u);
}

// The limit is 12,000 characters. A transcript of exactly that length passes unchanged, and one
// character more costs the oldest one and puts the marker in front.
TEST_F(DeskReview, TranscriptsAreCutByCharacters) {
  const auto bot = make_bot("Transcripts");
  FakeModelApi api(json{{"default", text_reply(ops_text(json::array()))}});
  use_claude(api, "/v1");
  const std::string marker = "……（更早的对话已省略）\n";
  std::string chinese;
  // Each character takes three bytes, so this is 36,000 bytes in 12,000 characters. A limit
  // counted in bytes would cut it.
  for (int i = 0; i < 12'000; ++i) chinese += "记";
  const std::string exact(12'000, 'x');
  const std::pair<std::string, std::string> cases[] = {
      {exact, exact},
      {"y" + exact, marker + exact},
      {chinese, chinese},
  };
  for (const auto& [sent, seen] : cases) {
    EXPECT_EQ(summary(review(review_args(bot, sent))), "empty 0/0/0");
    auto logged = api.requests();
    ASSERT_FALSE(logged.empty());
    // A base that already ends in /v1 must not have the version added a second time.
    EXPECT_EQ(logged.back()["path"], "/v1/messages");
    // Compared inside EXPECT_TRUE so that a failure prints the size in bytes rather than two texts
    // of 12,000 characters.
    EXPECT_TRUE(logged_transcript(logged.back()) == seen) << sent.size();
  }
  EXPECT_EQ(api.requests().size(), 3u);
}

// The record has no model of its own. ANTHROPIC_MODEL names the alias "haiku", which the haiku
// mapping turns into "haiku-mapped"; the sonnet mapping is there to show that it is not picked by
// mistake.
TEST_F(DeskReview, ClaudeModelFollowsTheLaunchRule) {
  const auto bot = make_bot("Haiku");
  FakeModelApi api(json{{"default", text_reply(ops_text(json::array()))}});
  use_provider("claude", {{"name", "p"},
                          {"baseUrl", api.base_url()},
                          {"apiKey", kReviewKey},
                          {"settingsConfig",
                           {{"env",
                             {{"ANTHROPIC_MODEL", "haiku"},
                              {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "haiku-mapped"},
                              {"ANTHROPIC_DEFAULT_SONNET_MODEL", "sonnet-mapped"}}}}}});
  EXPECT_EQ(summary(review(review_args(bot, "U: hi"))), "empty 0/0/0");
  auto logged = api.model_requests();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["body"]["model"], "haiku-mapped");
}

}  // namespace

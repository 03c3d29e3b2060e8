// The plugin marketplace in process, through the dispatcher, against the
// loopback Git-host fake: the catalogue's records and caches, featured cards,
// READMEs, update checks, the byte caps, and installing from pinned release files.
#include <atomic>
#include <future>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "core/dispatch_support.hpp"
#include "platform/env.hpp"
#include "plugins/market.hpp"
#include "plugins/state.hpp"
#include "support/git_host_fake.hpp"
#include "support/temp_home.hpp"
#include "util/sha256.hpp"
#include "util/strict_json.hpp"
#include "web/dispatch/dispatch.hpp"

namespace {

namespace fs = std::filesystem;
namespace market = plugins::market;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The time that now_secs reports to the code under test. Tests move it by adding seconds, so an
// hour passes without waiting. No test sets it back, so expectations must rest on how far it moved
// since a fetch and not on its value.
std::atomic<std::int64_t> market_test_clock{1'000'000};

// What a command answered: its value, or its message.
struct MarketAnswer {
  // Stays false both for an error reply and for a command that got no answer. value and text are
  // then left empty, so check ok, or look at error, before reading them.
  bool ok = false;
  json value;
  std::string text;  // the value as written, keys in their order
  std::string error;
};

// Keeps the payloads of install progress events in the order they arrive and drops events of other
// names. The test holds the same object through the fixture's shared pointer, so it can read them
// after the command has answered.
class MarketEvents : public event_sink::EmitTarget {
 public:
  void emit(std::string_view name, std::string_view payload) override {
    std::lock_guard g(mutex);
    if (name != "plugin://install-progress") return;
    // Runs before the first payload is stored, so the callback sees things as they were when
    // progress began. The mutex is held during the call and is not recursive, so the callback must
    // not lock it again.
    if (events.empty() && on_first) on_first();
    events.emplace_back(payload);
  }
  std::mutex mutex;
  std::vector<std::string> events;
  std::function<void()> on_first;
};

// Points the process-wide market services at a loopback fake and HOME at a scratch folder, so that
// commands sent through call() run the real fetch, cache and install code. A test sets up replies
// first, then calls commands, then looks at the answer, the fake's request log and the files on
// disk.
class MarketHost : public ::testing::Test {
 protected:
  // HTTP clients commonly take a proxy from these variables, in either case. SetUp unsets them so
  // that a proxy on the developer's machine does not come between the code and the loopback fake.
  static constexpr const char* kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                               "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  void SetUp() override {
    for (auto* v : kProxyVars) platform::env::unset(v);
    // plugins_dir() and state_file() spell out the paths that the code derives from HOME. If the
    // layout below HOME changes, those helpers and the folder created on the next line must change
    // with it.
    platform::env::set("HOME", (scratch.path() / "home").string());
    fs::create_directories(scratch.path() / "home" / ".orvane-desk");
    fs::create_directories(temp_parent());
    // This is a reference to state shared by the whole process, so the assignments below last
    // until TearDown puts the defaults back.
    auto& s = market::services();
    s.index_base = fake.base_url() + "/index";
    s.raw_base = fake.base_url() + "/raw";
    s.release_base = fake.base_url() + "/gh";
    // The fake speaks plain http, which the fetcher refuses while https_only is set, as
    // FetchFailuresNameTheAddress shows.
    s.https_only = false;
    s.now_secs = [] { return market_test_clock.load(); };
    s.temp_parent = temp_parent();
    // The caches outlive a test. Without this, a list cached by an earlier test could answer in
    // place of this test's fake.
    market::clear_caches();
    app.state.emitter = std::make_shared<event_sink::EventEmitter>(events);
  }
  // Services and caches belong to the process and not to the fixture. Left as they are, they would
  // send later tests to a fake that no longer runs or answer from this test's catalogue.
  void TearDown() override {
    for (auto* v : kProxyVars) platform::env::reset(v);
    platform::env::reset("HOME");
    market::services() = market::default_services();
    market::clear_caches();
  }

  fs::path temp_parent() const { return scratch.path() / "tmp"; }
  fs::path plugins_dir() const { return scratch.path() / "home" / ".orvane-desk" / "plugins"; }
  fs::path state_file() const { return scratch.path() / "home" / ".orvane-desk" / "plugins.json"; }

  // This helper and the three after it set the body of one catalogue document. Setting the same
  // document again replaces its body, but a list that is already cached keeps answering until a
  // forced fetch, an expired hour or clear_caches().
  void index(const json& rows) { fake.reply("/index/community-plugins.json", {{"body", rows.dump()}}); }
  void detail(const std::string& id, const json& d) { fake.reply("/index/plugins/" + id + ".json", {{"body", d.dump()}}); }
  void counts(const json& c) { fake.reply("/index/download-counts.json", {{"body", c.dump()}}); }
  void featured(const json& rows) { fake.reply("/index/featured.json", {{"body", rows.dump()}}); }
  // An index of plugins each with a plain detail at version 1.0.0.
  void publish(const std::vector<std::string>& ids) {
    json rows = json::array();
    for (auto& id : ids) {
      // The slug is o/ followed by the whole id, so the raw files of demo.alpha lie under
      // /raw/o/demo.alpha/HEAD/. Tests that write their own rows use shorter slugs such as
      // o/alpha.
      rows.push_back({{"id", id}, {"repo", "o/" + id}, {"name", id}});
      detail(id, {{"id", id}, {"version", "1.0.0"}});
    }
    index(rows);
    counts(json::object());
  }

  // Runs a command as the main window and blocks until the collector has its answer or a minute
  // has gone by. An answer that is still empty afterwards is reported as the error "declined".
  MarketAnswer call(const std::string& command, const json& args = json::object()) {
    // Waits longer than TestApp::call: a loaded machine slows the Python fake.
    dispatch_test::Collector collector;
    std::optional<dispatch_test::Answer> answer;
    if (dispatch::invoke(app.state, dispatch::Invocation{command, args, false, dispatch_test::main_window()},
                         collector.responder()))
      answer = collector.wait(std::chrono::seconds(60));
    MarketAnswer out;
    if (!answer) {
      out.error = "declined";
      return out;
    }
    if (answer->reply) {
      out.ok = true;
      // The text is kept beside the parsed value because json sorts object keys when it parses.
      // The order in which the command wrote them survives only in the text.
      out.text = answer->reply->dump();
      out.value = json::parse(out.text);
    } else {
      // An error is JSON too. A string is taken without its quotes, so tests can compare plain
      // messages, and another kind of value is written out as JSON.
      out.error = answer->reply.error().is_string() ? answer->reply.error().get<std::string>() : answer->reply.error().dump();
    }
    return out;
  }
  // The answer and the "[market]" lines written meanwhile.
  std::pair<MarketAnswer, std::string> call_logged(const std::string& command, const json& args = json::object()) {
    ::testing::internal::CaptureStderr();
    auto answer = call(command, args);
    // The capture ends here. GoogleTest allows one stderr capture at a time, so this helper must
    // not be called while a test has its own capture open.
    return {answer, ::testing::internal::GetCapturedStderr()};
  }
  // Keeps the order of the fake's log, so a result shows which requests were made, how many and in
  // what sequence. The log reaches back to the last clear_log(), or to the start of the test.
  std::vector<std::string> targets_under(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& t : fake.targets())
      if (t.starts_with(prefix)) out.push_back(t);
    return out;
  }

  // Members are built in this order and destroyed in reverse. The fake works in a folder below
  // scratch, so scratch must come before it and outlive it.
  testing_support::ScratchDir scratch{"plugin-market"};
  testing_support::GitHostFake fake{scratch.path() / "fake"};
  std::shared_ptr<MarketEvents> events = std::make_shared<MarketEvents>();
  dispatch_test::TestApp app;
};

// Of four rows one survives. "Bad Id" fails the id check, demo.gone has no detail document, and
// the detail of demo.other names another id. Each loss is logged and the command still succeeds.
TEST_F(MarketHost, IndexRecordsAsTheFrontEndReceivesThem) {
  index(json::array({
      {{"id", "demo.alpha"}, {"repo", "o/alpha"}, {"name", ""}},
      {{"id", "Bad Id"}, {"repo", "o/bad"}, {"name", "bad"}},
      {{"id", "demo.gone"}, {"repo", "o/gone"}, {"name", "Gone"}},
      {{"id", "demo.other"}, {"repo", "o/other"}, {"name", "Other"}, {"description", "d"}, {"author", "a"}},
  }));
  detail("demo.alpha", {{"id", "demo.alpha"},
                        {"version", "1.4.0"},
                        {"tier", "js"},
                        {"permissions", {"storage"}},
                        {"sha256", {{"manifest.json", std::string(64, 'a')}}},
                        {"screenshots", {"shots/one.png", "/abs.png", "https://cdn.example/two.png"}},
                        {"icon", "../../../escape.png"}});
  detail("demo.other", {{"id", "demo.elsewhere"}, {"version", "1.0.0"}});
  counts({{"demo.alpha", 12}});

  auto [answer, log] = call_logged("plugin_fetch_index", {{"force", false}});
  ASSERT_TRUE(answer.ok) << answer.error;
  // A relative artwork path is resolved against the raw base, the repo slug and HEAD, so
  // shots/one.png becomes an address under this prefix. The absolute https address is kept as
  // written, /abs.png is dropped, and an icon that climbs out with ../ becomes null. The empty
  // name falls back to the id.
  const std::string raw = fake.base_url() + "/raw/o/alpha/HEAD/";
  const json want = json::array({json::parse(R"({"id":"demo.alpha","repo":"o/alpha","name":"demo.alpha",
      "description":"","author":"","tier":"js","version":"1.4.0","updatedAt":null,"minAppVersion":null,
      "sdkVersion":null,"permissions":["storage"],"downloads":12,
      "screenshots":[")" + raw + R"(shots/one.png","https://cdn.example/two.png"],"icon":null})")});
  EXPECT_EQ(answer.value, want);
  EXPECT_EQ(answer.value.dump().find("sha256"), std::string::npos) << "pins stay in memory";
  // Keys in their order.
  std::vector<std::string> keys;
  // ordered_json keeps keys as they stand in the text. Reading answer.value here would give
  // alphabetical order and hide a change in what the command wrote.
  const auto written = nlohmann::ordered_json::parse(answer.text);
  for (auto& [k, v] : written[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "repo", "name", "description", "author", "tier", "version",
                                            "updatedAt", "minAppVersion", "sdkVersion", "permissions", "downloads",
                                            "screenshots", "icon"}));
  EXPECT_THAT(log, HasSubstr("[market] skipping index row: Bad Id: invalid plugin id"));
  EXPECT_THAT(log, HasSubstr("[market] skipping demo.gone: GET " + fake.base_url() +
                             "/index/plugins/demo.gone.json: HTTP 404 Not Found\n"));
  EXPECT_THAT(log, HasSubstr("[market] skipping demo.other: detail id demo.elsewhere disagrees\n"));
  // A refused id never becomes part of a request.
  for (auto& t : fake.targets()) EXPECT_EQ(t.find("Bad"), std::string::npos) << t;
}

// A malformed row is treated more strictly than a bad detail. A detail that is missing or
// disagrees costs its own plugin, while a row of the wrong shape fails the whole list, even with a
// good row beside it.
TEST_F(MarketHost, OneBadRowOrCountFailsItsWholeDocument) {
  const json good = {{"id", "demo.alpha"}, {"repo", "o/alpha"}, {"name", "A"}};
  // The null icon is accepted like a missing one. The plugin must stay listed, because the second
  // loop reads its downloads from row 0.
  detail("demo.alpha", {{"id", "demo.alpha"}, {"version", "1.0.0"}, {"icon", nullptr}});
  const std::vector<json> bad_rows = {
      {{"id", "demo.beta"}, {"name", "B"}},                                      // no repo
      {{"id", "demo.beta"}, {"repo", "o/b"}, {"name", 7}},                       // numeric name
      {{"id", "demo.beta"}, {"repo", "o/b"}, {"name", "B"}, {"description", nullptr}},
  };
  for (auto& row : bad_rows) {
    // The good row comes first, so an answer that kept the rows read before the bad one would be
    // caught here.
    index(json::array({good, row}));
    auto answer = call("plugin_fetch_index", {{"force", true}});
    EXPECT_THAT(answer.error, StartsWith("parse community-plugins.json: ")) << row.dump();
  }
  // A negative count, or one past 64 bits, loses every count but not the list.
  for (auto& bad : {json{{"demo.alpha", 3}, {"demo.x", -1}}, json::parse(R"({"demo.alpha": 18446744073709551616})")}) {
    // 18446744073709551616 is 2 to the 64th, one more than an unsigned 64-bit integer can hold. In
    // the other document demo.alpha has a valid count of 3, which is lost because of the -1 beside
    // it, so downloads is null in both rounds.
    index(json::array({good}));
    counts(bad);
    auto [answer, log] = call_logged("plugin_fetch_index", {{"force", true}});
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_TRUE(answer.value[0]["downloads"].is_null());
    EXPECT_THAT(log, HasSubstr("[market] download counts unavailable: parse download-counts.json: "));
  }
}

// The steps share one clock and one set of caches, so their order matters. The list is loaded at
// some time T, is still fresh at T+3599 and has expired at T+3600. A forced load that fails in
// between neither drops the list nor renews its age.
TEST_F(MarketHost, CachesHoldForAnHourAndFailuresChangeNothing) {
  publish({"demo.alpha"});
  featured(json::array({{{"id", "demo.alpha"}}}));
  ASSERT_TRUE(call("plugin_fetch_index", {{"force", false}}).ok);
  const auto first = fake.targets().size();
  EXPECT_EQ(first, 3u);  // list, counts, one detail
  // One second short of the hour. The unchanged request count shows that the second answer came
  // from the cache.
  market_test_clock += 3599;
  ASSERT_TRUE(call("plugin_fetch_index", {{"force", false}}).ok);
  EXPECT_EQ(fake.targets().size(), first) << "still fresh";

  // A forced load that fails answers its failure and keeps the older list.
  fake.reply("/index/community-plugins.json", {{"status", 500}, {"body", "down"}});
  auto forced = call("plugin_fetch_index", {{"force", true}});
  EXPECT_EQ(forced.error, "GET " + fake.base_url() + "/index/community-plugins.json: HTTP 500 Internal Server Error");
  // The fake still answers 500 for the index, so this one-row list can only be the cached copy.
  auto kept = call("plugin_fetch_index", {{"force", false}});
  ASSERT_TRUE(kept.ok) << kept.error;
  EXPECT_EQ(kept.value.size(), 1u);

  // A forced featured list fetches featured.json again but reuses the index.
  fake.clear_log();
  // The index address still fails at this point. Both calls succeed with no index request because
  // the cards are built from the cached list, and force applies to featured.json alone.
  ASSERT_TRUE(call("plugin_fetch_featured", {{"force", false}}).ok);
  ASSERT_TRUE(call("plugin_fetch_featured", {{"force", true}}).ok);
  EXPECT_EQ(fake.targets(), (std::vector<std::string>{"/index/featured.json", "/index/featured.json"}));

  // Past the hour the list is fetched again (and the index fails now).
  market_test_clock += 1;
  // Exactly 3600 seconds after the first load the copy no longer counts as fresh. The expired list
  // is not handed out as a fallback, so the caller gets the fetch error.
  EXPECT_THAT(call("plugin_fetch_index", {{"force", false}}).error, HasSubstr("HTTP 500"));

  // A failed featured list answers [] and is not cached.
  publish({"demo.alpha"});
  fake.reply("/index/featured.json", {{"status", 404}});
  fake.clear_log();
  auto [none, log] = call_logged("plugin_fetch_featured", {{"force", true}});
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(none.value, json::array());
  EXPECT_THAT(log, HasSubstr("[market] featured list unavailable: GET " + fake.base_url() +
                             "/index/featured.json: HTTP 404 Not Found\n"));
  // The next call does not force. Had the empty answer been cached, it would come back as [] and
  // not as one card.
  featured(json::array({{{"id", "demo.alpha"}}}));
  auto again = call("plugin_fetch_featured", {{"force", false}});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value.size(), 1u);
}

// A paired device reads the catalogue as the desktop does, but never forces a
// fetch: within the hour it gets the copy, also when it asks for force.
TEST_F(MarketHost, RemoteRowsReadTheDesktopsCopy) {
  // Sends a command through the web dispatcher as a default Caller and blocks until the callback
  // delivers the reply. Both outcomes come back as text. A value is dumped as JSON, so a README
  // keeps its quotes, and an error is prefixed with "error: ".
  auto remote = [&](const std::string& cmd, const std::string& args) {
    auto parsed = util::strict_json::parse(args);
    EXPECT_TRUE(parsed) << args;
    std::promise<dispatch::Reply> p;
    auto fut = p.get_future();
    web::dispatch::dispatch(app.state, dispatch::Caller{}, cmd, std::move(*parsed),
                            [&p](dispatch::Reply r) { p.set_value(std::move(r)); });
    auto r = fut.get();
    return r ? r->dump() : "error: " + (r.error().is_string() ? r.error().get<std::string>() : r.error().dump());
  };
  publish({"demo.alpha"});
  featured(json::array({{{"id", "demo.alpha"}}}));
  fake.reply("/raw/o/demo.alpha/HEAD/README.md", {{"body", "# alpha"}});
  auto first = remote("plugin_fetch_index", "null");
  ASSERT_EQ(json::parse(first).size(), 1u) << first;
  // Two calls follow the same fetch. The second asks for force, and the unchanged count proves
  // that the flag was ignored for this caller without being refused.
  const auto fetched = fake.targets().size();
  EXPECT_EQ(json::parse(remote("plugin_fetch_index", R"({"force":true})")).size(), 1u);
  EXPECT_EQ(fake.targets().size(), fetched) << "a remote call never forces";

  // The desktop forces a new list; the next remote call answers from it.
  publish({"demo.alpha", "demo.beta"});
  // The force has to come from the desktop side. Without it the remote caller would go on seeing
  // the one-row list, since the clock does not move in this test.
  ASSERT_TRUE(call("plugin_fetch_index", {{"force", true}}).ok);
  EXPECT_EQ(json::parse(remote("plugin_fetch_index", "null")).size(), 2u);

  EXPECT_EQ(json::parse(remote("plugin_fetch_featured", "null")).size(), 1u);
  EXPECT_EQ(remote("plugin_fetch_market_readme", R"({"id":"demo.alpha"})"), R"("# alpha")");
  // The other remote calls here accept null as their arguments. This one needs an id, so null is
  // refused while the arguments are read.
  EXPECT_EQ(remote("plugin_fetch_market_readme", "null").rfind("error: invalid args: ", 0), 0u);
  // The test writes no plugins.json into its scratch home. The missing file counts as nothing
  // installed, which gives an empty list and no error.
  EXPECT_EQ(remote("plugin_check_updates", "null"), "[]");
}

// Covers how rows become cards: the limit of eight, unknown and repeated ids, the clean-up of
// texts and image paths, and the shortcut for an empty file. Cards follow the order of the rows in
// featured.json.
TEST_F(MarketHost, FeaturedCards) {
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back("demo.p" + std::to_string(i));
  publish(ids);
  auto rows_of = [](const std::vector<std::string>& list) {
    json rows = json::array();
    for (auto& id : list) rows.push_back({{"id", id}});
    return rows;
  };
  auto ids_of = [](const json& cards) {
    std::vector<std::string> out;
    for (auto& c : cards) out.push_back(c["id"]);
    return out;
  };
  const std::string too_many = "[market] featured.json has more than 8 rows — ignoring the rest\n";
  const std::vector<std::string> eight(ids.begin(), ids.begin() + 8);
  struct Case {
    const char* what;
    std::vector<std::string> rows;
    std::vector<std::string> cards;
    bool limit_line;
    std::string other_line;
  };
  // The ninth row could never become a card, yet the limit line is still expected. An unknown id
  // counts towards the limit like a known one.
  auto eight_then_unknown = eight;
  eight_then_unknown.push_back("demo.unknown");
  const Case cases[] = {
      {"ten rows", ids, eight, true, ""},
      {"exactly eight", eight, eight, false, ""},
      {"eight and an unknown id", eight_then_unknown, eight, true, ""},
      {"duplicates, also of an unknown id", {"demo.nope", "demo.p1", "demo.nope", "demo.p1", "demo.p2"},
       {"demo.p1", "demo.p2"}, false, "[market] featured row demo.nope is not in the index — skipped\n"},
  };
  for (auto& c : cases) {
    // Ten plugins stay published for every case and only featured.json changes. The call has to
    // force, or the second case would be answered with the cached cards of the first.
    featured(rows_of(c.rows));
    auto [answer, log] = call_logged("plugin_fetch_featured", {{"force", true}});
    ASSERT_TRUE(answer.ok) << c.what << ": " << answer.error;
    EXPECT_EQ(ids_of(answer.value), c.cards) << c.what;
    EXPECT_EQ(log.find(too_many) != std::string::npos, c.limit_line) << c.what << "\n" << log;
    if (!c.other_line.empty()) {
      EXPECT_THAT(log, HasSubstr(c.other_line)) << c.what;
      // The first and the last match are the same position, so the line occurs once. In the
      // duplicates case demo.nope is listed twice but reported a single time.
      EXPECT_EQ(log.find(c.other_line), log.rfind(c.other_line)) << "the repeat is silent";
    }
  }

  // Texts and the image.
  featured(json::array({{{"id", "demo.p1"}, {"tagline", "   "}, {"note", "  kept  "}, {"image", "art/card.png"}},
                        {{"id", "demo.p2"}, {"tagline", "a\tb"}, {"note", nullptr}, {"image", "../../../x.png"}}}));
  // Texts are trimmed, so "  kept  " becomes "kept" and a tagline of spaces becomes null. A tab
  // inside a tagline also makes it null. The image path that climbs out with ../ is dropped, but
  // its card stays.
  auto cards = call("plugin_fetch_featured", {{"force", true}});
  ASSERT_TRUE(cards.ok) << cards.error;
  EXPECT_EQ(cards.value, json::parse(R"([{"id":"demo.p1","tagline":null,"note":"kept","image":")" + fake.base_url() +
                                     R"(/raw/o/demo.p1/HEAD/art/card.png"},
                                     {"id":"demo.p2","tagline":null,"note":null,"image":null}])"));

  // An empty file loads no index.
  market::clear_caches();
  featured(json::array());
  fake.clear_log();
  auto empty = call("plugin_fetch_featured", {{"force", false}});
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.value, json::array());
  // The caches were just cleared, so loading the index would have left a request in this log. The
  // single entry proves that no index was needed.
  EXPECT_EQ(fake.targets(), (std::vector<std::string>{"/index/featured.json"}));
}

// A README is tried under two names in a fixed order, README.md and then readme.md, and the text
// that is found is cached by plugin id. If both fail, the caller sees the failure of the second
// name.
TEST_F(MarketHost, Readmes) {
  // The slug o/a/b has one part too many. The row is still listed, and the slug is refused when a
  // README is asked for, as the end of this test shows.
  index(json::array({{{"id", "demo.alpha"}, {"repo", "o/alpha"}, {"name", "A"}},
                     {{"id", "demo.slug"}, {"repo", "o/a/b"}, {"name", "S"}}}));
  for (auto id : {"demo.alpha", "demo.slug"}) detail(id, {{"id", id}, {"version", "1.0.0"}});
  const std::string upper = "/raw/o/alpha/HEAD/README.md", lower = "/raw/o/alpha/HEAD/readme.md";

  // Neither name: the second failure.
  auto missing = call("plugin_fetch_market_readme", {{"id", "demo.alpha"}});
  EXPECT_EQ(missing.error, "GET " + fake.base_url() + lower + ": HTTP 404 Not Found");
  // README.md missing, readme.md answers.
  fake.reply(lower, {{"body", "# lower"}, {"content_type", "text/markdown"}});
  EXPECT_EQ(call("plugin_fetch_market_readme", {{"id", "demo.alpha"}}).value, "# lower");
  // Cached now: a new upper-case file is not seen within the hour.
  fake.reply(upper, {{"body", "# upper"}});
  EXPECT_EQ(call("plugin_fetch_market_readme", {{"id", "demo.alpha"}}).value, "# lower");
  // Bytes that are not UTF-8 move on to the second name.
  market::clear_caches();
  // The byte ff never occurs in UTF-8, so the file is refused although it was fetched without
  // error. A body that cannot be decoded is handled like a missing file.
  fake.reply(upper, {{"body_hex", "23ff20"}});
  fake.clear_log();
  EXPECT_EQ(call("plugin_fetch_market_readme", {{"id", "demo.alpha"}}).value, "# lower");
  EXPECT_EQ(targets_under("/raw"), (std::vector<std::string>{upper, lower}));
  // Now both names hold bad bytes. The upper-case file goes wrong at byte 1 and this one at byte
  // 0, so the position in the message also tells which file was reported.
  fake.reply(lower, {{"body_hex", "ff"}});
  market::clear_caches();
  EXPECT_EQ(call("plugin_fetch_market_readme", {{"id", "demo.alpha"}}).error,
            fake.base_url() + lower + ": not UTF-8: invalid UTF-8 at byte 0");

  // These three are refused at different points: the id is well formed but not listed, the listed
  // slug is malformed, and the id itself is malformed. The last gets its own message and not the
  // one for an unlisted id.
  EXPECT_EQ(call("plugin_fetch_market_readme", {{"id", "demo.none"}}).error, "demo.none: not in the marketplace index");
  EXPECT_EQ(call("plugin_fetch_market_readme", {{"id", "demo.slug"}}).error, "demo.slug: invalid repo slug o/a/b");
  EXPECT_THAT(call("plugin_fetch_market_readme", {{"id", "../x"}}).error, StartsWith("../x: invalid plugin id"));
}

// Calls the cache functions directly, without the fixture or a fake host. That is why the test
// sets the clock itself and puts the services and caches back at its end.
TEST(MarketReadmeCache, SixtyFiveIdsEmptyItAndAReplacedTextStaysAlone) {
  market::clear_caches();
  auto& s = market::services();
  s.now_secs = [] { return market_test_clock.load(); };
  for (int i = 0; i < 64; ++i) market::readme_cache_put("demo.r" + std::to_string(i), "text " + std::to_string(i));
  // The cache is full with 64 entries, but demo.r5 is already among them. Replacing its text adds
  // no entry, so its neighbour demo.r6 must survive.
  market::readme_cache_put("demo.r5", "new five");
  EXPECT_EQ(market::readme_cache_get("demo.r5"), "new five");
  EXPECT_EQ(market::readme_cache_get("demo.r6"), "text 6");
  // A new id arrives at a full cache, which drops the old entries and keeps the new one. This is a
  // complete reset and not an eviction of the oldest, so demo.r6 is gone as well.
  market::readme_cache_put("demo.r64", "sixty-five");
  EXPECT_EQ(market::readme_cache_get("demo.r64"), "sixty-five");
  EXPECT_EQ(market::readme_cache_get("demo.r6"), std::nullopt);
  // Stale entries go before the count is taken.
  market_test_clock += 3600;
  // The entry is now exactly 3600 seconds old and counts as stale, the same limit that applies to
  // the index list.
  EXPECT_EQ(market::readme_cache_get("demo.r64"), std::nullopt);
  market::services() = market::default_services();
  market::clear_caches();
}

TEST_F(MarketHost, UpdateChecks) {
  index(json::array({
      {{"id", "demo.a"}, {"repo", "o/a"}, {"name", "a"}},
      {{"id", "demo.b"}, {"repo", "o/b"}, {"name", "b"}},
      {{"id", "demo.c"}, {"repo", "o/c"}, {"name", "c"}},
      {{"id", "demo.d"}, {"repo", "o/d"}, {"name", "d"}},
      {{"id", "demo.e"}, {"repo", "o/e"}, {"name", "e"}},
      {{"id", "demo.f"}, {"repo", "o/f"}, {"name", "f"}},
      {{"id", "demo.twice"}, {"repo", "o/t1"}, {"name", "t1"}},
      {{"id", "demo.twice"}, {"repo", "o/t2"}, {"name", "t2"}},
  }));
  // Detail documents are per id, so the twice-listed id has one version; the
  // later row's version is what counts, and both carry it here.
  const std::map<std::string, std::pair<std::string, std::string>> versions = {
      // id: installed, index
      {"demo.a", {"1.2.9", "1.2.10"}},   // update
      {"demo.b", {"1.2.10", "1.2.9"}},   // lower index
      {"demo.c", {"1.2", "1.2.3"}},      // two parts installed
      {"demo.d", {"1.2.3", "1.2"}},      // two parts in the index
      {"demo.e", {"01.2.3", "1.2.3"}},   // the same numbers
      {"demo.f", {"1.0.0", "9.0.0"}},    // builtin: never
      {"demo.twice", {"1.0.0", "2.0.0"}},
  };
  json plugins_json = json::object();
  // The first of each pair is written as the installed version and the second goes into the detail
  // document. The one builtin entry has a much higher version in the index, so its source alone
  // must keep it out of the answer.
  for (auto& [id, v] : versions) {
    detail(id, {{"id", id}, {"version", v.second}});
    plugins_json[id] = {{"version", v.first}, {"enabled", true}, {"source", id == "demo.f" ? "builtin" : "marketplace"},
                        {"permissions", json::array()}, {"quarantined", false}, {"lastError", nullptr},
                        {"installedAt", 1}};
  }
  plugins_json["demo.local"] = plugins_json["demo.a"];
  plugins_json["demo.local"]["source"] = "local";
  testing_support::write_file(state_file(), json{{"plugins", plugins_json}}.dump());
  counts(json::object());
  // No index was fetched before this, so the command has to load the catalogue itself before it
  // can compare versions.
  auto answer = call("plugin_check_updates");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value, json::parse(R"([{"id":"demo.a","currentVersion":"1.2.9","latestVersion":"1.2.10"},
      {"id":"demo.twice","currentVersion":"1.0.0","latestVersion":"2.0.0"}])"));

  // The last index row of an id counts.
  std::vector<market::MarketPlugin> twice(2);
  // compute_updates is called directly because one detail document cannot give two rows of the
  // same id different versions. With 2.0.0 installed, the first row at 3.0.0 would be an update
  // and the last at 1.0.0 is not, so an empty result shows that the last one wins.
  twice[0].id = twice[1].id = "demo.x";
  twice[0].version = "3.0.0";
  twice[1].version = "1.0.0";
  EXPECT_TRUE(market::compute_updates(twice, {{"demo.x", "2.0.0"}}).empty());

  // A state file that does not parse must fail the command. Reading it as nothing installed would
  // tell the user that everything is up to date.
  testing_support::write_file(state_file(), "{ not json");
  EXPECT_FALSE(call("plugin_check_updates").ok);
}

// A cap is inclusive: a body of exactly cap bytes is returned whole and one more byte is an error,
// never a shortened body. Seven caps, two settings of no_length and two sizes make 28 requests.
TEST_F(MarketHost, EveryCapExactlyAndOneByteOver) {
  const std::pair<const char*, std::uint64_t> caps[] = {
      {"index", market::kIndexCap},   {"counts", market::kCountsCap}, {"detail", market::kDetailCap},
      {"featured", market::kFeaturedCap}, {"readme", market::kReadmeCap}, {"asset", market::kAssetCap},
      {"icon", market::kIconCap},
  };
  for (auto& [what, cap] : caps) {
    for (bool no_length : {false, true}) {
      for (std::uint64_t size : {cap, cap + 1}) {
        // Cap, setting and size are all part of the path, so each combination has a reply of its
        // own and a failure message names the case.
        const std::string target = fmt::format("/cap/{}/{}/{}", what, no_length, size);
        fake.reply(target, {{"size", size}, {"no_length", no_length}});
        auto got = market::http_get_capped(fake.base_url() + target, std::chrono::seconds(30), cap);
        const std::string label = fmt::format("{} size {} no_length {}", what, size, no_length);
        if (size == cap) {
          ASSERT_TRUE(got) << label << ": " << got.error();
          EXPECT_EQ(got->bytes.size(), cap) << label;
        } else {
          EXPECT_EQ(got.error(), fmt::format("GET {}{}: exceeds the {} byte cap", fake.base_url(), target, cap)) << label;
        }
      }
    }
  }
  // The commands use their caps: one byte over the index cap fails the index.
  fake.reply("/index/community-plugins.json", {{"size", market::kIndexCap + 1}, {"fill", " "}});
  // The number is written out here and not taken from kIndexCap, so changing the constant breaks
  // this test and has to be a conscious decision.
  EXPECT_EQ(call("plugin_fetch_index", {{"force", true}}).error,
            "GET " + fake.base_url() + "/index/community-plugins.json: exceeds the 1048576 byte cap");
}

TEST_F(MarketHost, FetchFailuresNameTheAddress) {
  // A slow host past the time-out, and https only outside tests.
  fake.reply("/slow", {{"delay", 2}, {"body", "late"}});
  // The reply is held back for 2 seconds against a limit of 300 milliseconds. The body fits well
  // within the 10 byte cap, so the time limit is what ends the request.
  auto late = market::http_get_capped(fake.base_url() + "/slow", std::chrono::milliseconds(300), 10);
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error(), StartsWith("GET " + fake.base_url() + "/slow: "));
  EXPECT_THAT(late.error(), HasSubstr("timed out"));
  // TearDown restores this setting together with the other services. From here on, every request
  // to the fake in this test is refused.
  market::services().https_only = true;
  fake.reply("/plain", {{"body", "x"}});
  auto plain = market::http_get_capped(fake.base_url() + "/plain", std::chrono::seconds(5), 10);
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error(), StartsWith("GET " + fake.base_url() + "/plain: "));
  // The error alone could also come from a request that was sent and then failed. The empty log
  // shows that the address was refused before anything reached the host.
  EXPECT_TRUE(targets_under("/plain").empty()) << "never sent over plain http";
}

// Looks at order and parallelism together. Ids run from demo.p299 down to demo.p000 and delays
// cycle from 0 to 24 milliseconds, so an answer sorted by id or by time of arrival would not match
// the order of the rows.
TEST_F(MarketHost, DetailFetchesRunSixteenAtATimeInRowOrder) {
  json rows = json::array();
  for (int i = 0; i < 300; ++i) {
    const std::string id = fmt::format("demo.p{:03}", 299 - i);
    rows.push_back({{"id", id}, {"repo", "o/" + id}, {"name", id}});
    fake.reply("/index/plugins/" + id + ".json",
               {{"body", json{{"id", id}, {"version", "1.0.0"}}.dump()}, {"delay", (i % 7) * 0.004}});
  }
  index(rows);
  counts(json::object());
  auto answer = call("plugin_fetch_index", {{"force", false}});
  ASSERT_TRUE(answer.ok) << answer.error;
  ASSERT_EQ(answer.value.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(answer.value[i]["id"], rows[i]["id"]) << i;
  // The fake counts how many requests were open at once. The upper bound guards the limit of
  // sixteen, and the check below rules out a version that stays under it by fetching one at a
  // time.
  EXPECT_LE(fake.max_inflight(), 16);
  EXPECT_GT(fake.max_inflight(), 1) << "the details are fetched at the same time";
  EXPECT_LE(fake.max_connections(), 16);
}

// A plugin published with its release files pinned.
struct Release {
  std::string id = "demo.market";
  std::string repo = "o/market";
  std::string version = "1.4.0";
  // When this is null, publish_release writes no manifest.json and pins none, unless files already
  // holds one under that name.
  json manifest;
  std::map<std::string, std::string> files;  // asset name to bytes
  std::map<std::string, std::string> pins;   // overrides of the computed digests
  // Merged into the detail document last, so a key given here replaces the one that
  // publish_release computed.
  json detail_extra = json::object();
};

// Adds a complete release to the fixture. A test takes release(), spoils one thing, publishes it
// and installs, so a refusal can be traced to that one change.
class MarketInstall : public MarketHost {
 protected:
  // The version and the permission match what publish_release puts into the detail document, so an
  // unchanged release passes the comparison of manifest and index.
  json base_manifest(const std::string& id = "demo.market") {
    return {{"id", id}, {"name", "Market"}, {"version", "1.4.0"}, {"tier", "js"}, {"permissions", {"storage"}}};
  }
  Release release() {
    Release r;
    r.manifest = base_manifest();
    r.files = {{"main.js", "console.log(1)"}, {"icon.png", "PNG-verified"}};
    return r;
  }
  void publish_release(const Release& r) {
    // Works on a copy so that the caller's release keeps its own file list. A manifest that is not
    // null overwrites an entry of the same name in that copy.
    auto files = r.files;
    if (!r.manifest.is_null()) files["manifest.json"] = r.manifest.dump();
    json pins = json::object();
    for (auto& [name, bytes] : files) {
      // Each pin is computed from the very bytes that are served, so it agrees by default.
      // Overrides are applied after this loop, which lets a test spoil a pin without touching the
      // file.
      pins[name] = util::sha256_hex(bytes);
      fake.reply("/gh/" + r.repo + "/releases/download/" + r.version + "/" + name, {{"body", bytes}});
    }
    for (auto& [name, pin] : r.pins) pins[name] = pin;
    json d = {{"id", r.id}, {"version", r.version}, {"permissions", {"storage"}}, {"sha256", pins}};
    d.update(r.detail_extra);
    index(json::array({{{"id", r.id}, {"repo", r.repo}, {"name", "Market"}}}));
    detail(r.id, d);
    counts(json::object());
    // Tests publish several releases in a row. Without this, the next install would read the index
    // cached for the previous one, and without the cleared log downloads() would still count its
    // requests.
    market::clear_caches();
    fake.clear_log();
  }
  std::vector<std::string> downloads() const {
    std::vector<std::string> out;
    for (auto& t : targets_under("/gh/")) out.push_back(t.substr(t.rfind('/') + 1));
    return out;
  }
  // Lists what is left in the folder used for temporary files. It must be empty after a refused
  // install as well as after a successful one.
  std::vector<std::string> leftovers() const { return testing_support::folder_names(temp_parent()); }
  MarketAnswer install(const std::string& id = "demo.market") {
    return call("plugin_install_from_marketplace", {{"id", id}});
  }
};

TEST_F(MarketInstall, DownloadsInNameOrderThenInstallsAsMarketplace) {
  auto r = release();
  publish_release(r);
  std::size_t requests_at_first_event = 0;
  // Notes how many requests the fake had seen when the first progress event arrived. Below, this
  // must equal the final count, so a download made after progress had begun would fail the test.
  events->on_first = [&] { requests_at_first_event = fake.targets().size(); };

  auto answer = install();
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value["id"], "demo.market");
  EXPECT_EQ(answer.value["source"], "marketplace");
  EXPECT_EQ(downloads(), (std::vector<std::string>{"icon.png", "main.js", "manifest.json"}));
  // Each through the 302 to the file storage.
  EXPECT_EQ(targets_under("/objects/").size(), 3u);
  EXPECT_EQ(testing_support::read_file(plugins_dir() / "demo.market" / "main.js"), "console.log(1)");
  auto state = plugins::read_state(state_file()).value();
  EXPECT_EQ(state.plugins.at("demo.market").source, "marketplace");
  ASSERT_FALSE(events->events.empty());
  EXPECT_EQ(requests_at_first_event, fake.targets().size()) << "progress only after the last download";
  EXPECT_THAT(events->events.back(), HasSubstr("\"finished\":true"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(MarketInstall, AMismatchStopsAtOnceAndLeavesNoFolder) {
  auto r = release();
  r.pins["icon.png"] = std::string(64, '0');
  publish_release(r);
  auto answer = install();
  EXPECT_EQ(answer.error, "icon.png: SHA-256 mismatch (index pins " + std::string(64, '0') + ", got " +
                              util::sha256_hex("PNG-verified") + ") — refusing to install");
  // Files are fetched in name order, so icon.png comes first. Its mismatch ends the install before
  // main.js and manifest.json are requested.
  EXPECT_EQ(downloads(), (std::vector<std::string>{"icon.png"}));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(fs::exists(plugins_dir() / "demo.market"));

  // The right digest in upper-case hexadecimal is a mismatch too.
  auto upper = release();
  // Pins are compared as text, and the computed digest is in lower case. A pin with the same value
  // in capitals is therefore refused, and the message repeats it as the index wrote it.
  auto digest = util::sha256_hex(upper.files["main.js"]);
  for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.pins["main.js"] = digest;
  publish_release(upper);
  answer = install();
  EXPECT_EQ(answer.error, "main.js: SHA-256 mismatch (index pins " + digest + ", got " +
                              util::sha256_hex(upper.files["main.js"]) + ") — refusing to install");
  EXPECT_EQ(downloads(), (std::vector<std::string>{"icon.png", "main.js"}));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(fs::exists(plugins_dir() / "demo.market"));
}

// These faults can be seen from the id, the index and the detail document alone, so no release
// file may be requested. The index itself may still be fetched, which is why the check looks at
// downloads() and not at the whole log.
TEST_F(MarketInstall, RefusedBeforeAnyDownload) {
  struct Case {
    const char* what;
    std::function<void(Release&)> change;
    std::string id;
    std::string error;
  };
  // Each change goes through publish_release, so a new file is pinned too and the null manifest
  // takes its pin away. The last two cases leave the release intact and ask for a different id.
  const Case cases[] = {
      {"a name with a slash", [](Release& r) { r.files["lib/x.js"] = "x"; }, "demo.market",
       "demo.market: invalid asset name lib/x.js in index"},
      {"a name of ..", [](Release& r) { r.files[".."] = "x"; }, "demo.market",
       "demo.market: invalid asset name .. in index"},
      {"no manifest pin", [](Release& r) { r.manifest = nullptr; }, "demo.market",
       "demo.market: index pins no manifest.json hash"},
      {"a v before the version", [](Release& r) { r.version = "v1.4.0"; }, "demo.market",
       "demo.market: index version v1.4.0 is not x.y.z"},
      {"a bad slug", [](Release& r) { r.repo = "o/m/x"; }, "demo.market", "demo.market: invalid repo slug o/m/x"},
      {"not listed", [](Release&) {}, "demo.other", "demo.other: not in the marketplace index"},
      {"a bad id", [](Release&) {}, "Demo", "Demo: invalid plugin id (want dot-separated [a-z0-9][a-z0-9-]* segments, 2..=64 bytes)"},
  };
  for (auto& c : cases) {
    auto r = release();
    c.change(r);
    publish_release(r);
    EXPECT_EQ(install(c.id).error, c.error) << c.what;
    EXPECT_TRUE(downloads().empty()) << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
}

// The manifest is changed before publishing, so its pin matches and the digest check passes. What
// stops the install is the comparison of its contents with the index. The messages show the JSON
// kind of the value found, as in Number(1.4) for a version that is not a string.
TEST_F(MarketInstall, TheDownloadedManifestMustAgreeWithTheIndex) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"a numeric version", [](json& m) { m["version"] = 1.4; },
       "demo.market: downloaded manifest version Number(1.4) != index version 1.4.0"},
      {"another version", [](json& m) { m["version"] = "1.4.1"; },
       "demo.market: downloaded manifest version String(\"1.4.1\") != index version 1.4.0"},
      {"no id", [](json& m) { m.erase("id"); }, "demo.market: downloaded manifest id Null disagrees with the index"},
      {"a permission the index does not list", [](json& m) { m["permissions"] = {"storage", "agent", "exec:git"}; },
       "demo.market: downloaded manifest asks for permissions the index does not list: agent, exec:git"},
  };
  for (auto& c : cases) {
    auto r = release();
    c.change(r.manifest);
    publish_release(r);
    EXPECT_EQ(install().error, c.error) << c.what;
    EXPECT_FALSE(fs::exists(plugins_dir() / "demo.market")) << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
  auto r = release();
  r.files["manifest.json"] = "{not json";
  // Keeps publish_release from replacing the broken text with a valid manifest. The broken bytes
  // are pinned correctly, so the install gets as far as parsing them.
  r.manifest = nullptr;
  publish_release(r);
  EXPECT_THAT(install().error, StartsWith("demo.market: downloaded manifest.json does not parse: "));
}

// The icon in the manifest says where the artwork belongs in the plugin folder, and the icon in
// the detail says where to fetch it. In the first case art/icon.png is fetched and stored as
// assets/icon.png. The file is not pinned, so a problem with it is logged and the install goes on.
TEST_F(MarketInstall, IconArtwork) {
  const std::string art = "/raw/o/market/HEAD/art/icon.png";
  struct Case {
    const char* what;
    json manifest_icon;
    json index_icon;  // the detail's reference
    bool art_served;
    int art_requests;
    std::string line;  // "" for none
    std::string file;  // the installed icon's bytes, when one is expected
  };
  // An https icon or one with a query names no plain file in the plugin folder, so nothing is
  // fetched or logged. icon.png is already a pinned release file, so fetching artwork for it is
  // refused with a log line.
  const Case cases[] = {
      {"materialized", "assets/icon.png", "art/icon.png", true, 1, "", "fetched art"},
      {"an https icon", "https://cdn.example/i.png", "art/icon.png", true, 0, "", ""},
      {"an icon with a query", "assets/icon.png?v=2", "art/icon.png", true, 0, "", ""},
      {"a failing fetch", "assets/icon.png", "art/icon.png", false, 1,
       "[market] demo.market: artwork unavailable: GET " + fake.base_url() + art + ": HTTP 404 Not Found\n", ""},
      {"no icon in the index", "assets/icon.png", nullptr, true, 0,
       "[market] demo.market: manifest declares assets/icon.png but the index carries no artwork\n", ""},
      {"a pinned file", "icon.png", "art/icon.png", true, 0,
       "[market] demo.market: artwork not materialized: icon.png is a pinned file\n", ""},
  };
  for (auto& c : cases) {
    auto r = release();
    r.manifest["icon"] = c.manifest_icon;
    r.detail_extra["icon"] = c.index_icon;
    publish_release(r);
    // The reply is set in both branches because the fake still holds the one from the case before.
    if (c.art_served)
      fake.reply(art, {{"body", "fetched art"}});
    else
      fake.reply(art, {{"status", 404}});
    ::testing::internal::CaptureStderr();
    auto answer = install();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Holds for every case, also for the failed fetch: missing artwork must not cost the user the
    // plugin.
    ASSERT_TRUE(answer.ok) << c.what << ": " << answer.error;
    EXPECT_EQ(static_cast<int>(targets_under(art).size()), c.art_requests) << c.what;
    if (!c.line.empty()) {
      EXPECT_THAT(log, HasSubstr(c.line)) << c.what;
    }
    if (!c.file.empty()) {
      // The cases install into the same home, one over the other. Only the first expects this
      // file, so its bytes cannot be left from an earlier case.
      EXPECT_EQ(testing_support::read_file(plugins_dir() / "demo.market" / "assets" / "icon.png"), c.file) << c.what;
    }
    // The verified file is never replaced.
    EXPECT_EQ(testing_support::read_file(plugins_dir() / "demo.market" / "icon.png"), "PNG-verified") << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
}

TEST_F(MarketInstall, PluginPagesMayNotInstall) {
  publish_release(release());
  // call() acts as the main window, so this test uses app.call with a caller of its own. The page
  // belongs to the very plugin it asks for, and that gives it no right to install.
  dispatch::Caller page;
  page.kind = dispatch::Caller::Kind::PluginPage;
  page.plugin_id = "demo.market";
  auto answer = app.call("plugin_install_from_marketplace", {{"id", "demo.market"}}, page);
  ASSERT_TRUE(answer);
  // The command must be answered with an error and not merely ignored. The empty download list
  // shows that it was refused before any release file was requested.
  EXPECT_FALSE(answer->reply.has_value());
  EXPECT_TRUE(downloads().empty());
}

}  // namespace

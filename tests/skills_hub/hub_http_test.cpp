// The hub's GitHub and search client against the scripted loopback fake: the
// branch order of tree listings, the failure of every kind of answer, bytes
// as received, the search's query and page rules, and the proxy of the
// environment overlay.
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/http_client.hpp"
#include "skills_hub/http.hpp"
#include "skills_hub/services.hpp"
#include "support/http_server.hpp"
#include "support/skills_fake.hpp"
#include "support/temp_home.hpp"

namespace {

namespace hh = skills_hub::http;
using ojson = nlohmann::ordered_json;
using nlohmann::json;
using namespace std::chrono_literals;

// "code: message" of a failure, or "<ok>".
template <class T>
std::string outcome_text(const skills_hub::Result<T>& r) {
  if (r) return "<ok>";
  auto e = skills_hub::error_code(r.error());
  return e.code + ": " + e.message;
}

// Each test has its own fake, which plays the API, the raw file host and the search service at
// once, told apart by path prefix. One request log therefore shows every kind of call in the order
// it was made.
class HubClientFake : public ::testing::Test {
 protected:
  // Unset before each test, so that a proxy configured on the machine running the tests cannot
  // come between the client and the loopback fake. Both spellings are listed because environment
  // names are case-sensitive on POSIX.
  static constexpr const char* kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                               "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  void SetUp() override {
    for (auto* v : kProxyVars) platform::env::unset(v);
    // A reference to settings that outlive the fixture. TearDown must assign the defaults back, or
    // later tests would call the address of a fake that is gone.
    auto& s = skills_hub::services();
    s.github_api_base = fake.base_url();
    s.github_raw_base = fake.base_url() + "/raw";
    s.search_base = fake.base_url() + "/svc";
  }
  void TearDown() override {
    for (auto* v : kProxyVars) platform::env::reset(v);
    skills_hub::services() = skills_hub::default_services();
  }
  // The target in the form the fake logs it: path and query without the host. The branch must be
  // passed in already percent-encoded, as in "feature%2Fx%20y".
  static std::string tree_target(const std::string& branch) { return "/repos/o/r/git/trees/" + branch + "?recursive=1"; }
  hh::Client client(std::chrono::milliseconds limit = hh::kRequestLimit) { return *hh::build_client(limit); }

  // Must stay declared before the fake, which is built from its path. Members are destroyed in
  // reverse order, so the directory also outlives the fake.
  testing_support::ScratchDir scratch{"hub-http"};
  testing_support::SkillsFake fake{scratch.path()};
};

TEST_F(HubClientFake, TreeListingTriesBranchesInOrder) {
  const json tree = json::array({{{"path", "a/SKILL.md"}, {"type", "blob"}, {"sha", "1"}}});
  // Every candidate answers 404: the order is the request log, the failure the last one.
  const std::pair<std::optional<std::string>, std::vector<std::string>> orders[] = {
      {"HEAD", {"main", "master"}},      {"head", {"main", "master"}},  {"hEaD", {"main", "master"}},
      {"dev", {"dev", "main", "master"}}, {"main", {"main", "master"}},  {"master", {"master", "main"}},
      {"", {"main", "master"}},          {std::nullopt, {"main", "master"}},
      {"feature/x y", {"feature%2Fx%20y", "main", "master"}},
  };
  // "HEAD" in any letter case, an empty name and no name all mean main, then master. Another name
  // is tried first, and neither fallback is repeated: "master" gives master, main, and "dev" gives
  // dev, main, master.
  for (auto& [branch, tried] : orders) {
    fake.clear_log();
    auto got = hh::fetch_repo_tree(client(), "o", "r", branch ? std::optional<std::string_view>(*branch) : std::nullopt);
    EXPECT_EQ(outcome_text(got), "http: HTTP 404") << branch.value_or("<none>");
    std::vector<std::string> want;
    for (auto& b : tried) want.push_back(tree_target(b));
    EXPECT_EQ(fake.targets(), want) << branch.value_or("<none>");
  }

  // dev is missing, main answers: main and its array, master never asked.
  fake.reply(tree_target("main"), {{"body", json{{"sha", "x"}, {"tree", tree}}.dump()}});
  fake.clear_log();
  auto listed = hh::fetch_repo_tree(client(), "o", "r", "dev");
  ASSERT_TRUE(listed) << outcome_text(listed);
  EXPECT_EQ(listed->branch, "main");
  // Objects of the plain json type keep their keys sorted, so this comparison ignores the key
  // order of the listing.
  EXPECT_EQ(json(listed->tree), tree);
  EXPECT_EQ(fake.targets(), (std::vector<std::string>{tree_target("dev"), tree_target("main")}));
  const auto headers = fake.requests().front()["headers"];
  EXPECT_EQ(headers["user-agent"], "fennick-skills");
  EXPECT_EQ(headers["accept"], "application/vnd.github+json");
  EXPECT_FALSE(headers.contains("authorization"));

  // A rate limit does not stop the listing; the last failure is reported.
  fake.reply(tree_target("dev"), {{"status", 429}, {"body", "{}"}});
  fake.reply(tree_target("main"), {{"status", 404}, {"body", "{}"}});
  // This answer succeeds, but its tree is an object, so it is passed over without a failure of its
  // own. The 404 of main stays the last failure and has already replaced the 429 of dev.
  fake.reply(tree_target("master"), {{"body", R"({"tree": {"not": "an array"}})"}});
  EXPECT_EQ(outcome_text(hh::fetch_repo_tree(client(), "o", "r", "dev")), "http: HTTP 404");

  // Answers without a tree array are passed over without being remembered.
  for (auto b : {"dev", "main", "master"}) fake.reply(tree_target(b), {{"body", R"({"message": "odd"})"}});
  // All three requests succeeded at the HTTP level, so there is no earlier failure to report and
  // the general one naming the repository is given.
  EXPECT_EQ(outcome_text(hh::fetch_repo_tree(client(), "o", "r", "dev")), "internal: Unable to read o/r");
}

TEST_F(HubClientFake, EveryKindOfAnswerHasItsFailure) {
  struct Case {
    json reply;
    std::string json_outcome, text_outcome;  // exact, or a prefix ending in ": "
  };
  // The two calls part ways over the body. HTML with status 200 fails only as JSON, and a body cut
  // short is invalid JSON to get_json but a network failure to get_text.
  const std::vector<Case> cases = {
      {{{"status", 403}, {"body", "{}"}},
       "rate_limited: GitHub rate-limited this request (HTTP 403). Try again later.",
       "rate_limited: GitHub rate-limited this request (HTTP 403). Try again later."},
      {{{"status", 429}, {"body", "slow down"}},
       "rate_limited: GitHub rate-limited this request (HTTP 429). Try again later.",
       "rate_limited: GitHub rate-limited this request (HTTP 429). Try again later."},
      {{{"status", 500}, {"body", "{}"}}, "http: HTTP 500", "http: HTTP 500"},
      {{{"status", 301}, {"body", ""}}, "http: HTTP 301", "http: HTTP 301"},
      {{{"body", "<html>not json</html>"}}, "http: invalid JSON response: ", "<ok>"},
      {{{"body", R"({"tree": [1, 2, 3]})"}, {"truncate", 5}}, "http: invalid JSON response: ",
       "network: failed to read response body: "},
      // The status is judged before the lost body.
      {{{"status", 404}, {"body", "long enough body"}, {"truncate", 3}}, "http: HTTP 404", "http: HTTP 404"},
      {{{"stall", true}}, "network: request failed: ", "network: request failed: "},
      {{{"delay", 0.2}, {"body", "{}"}}, "<ok>", "<ok>"},
  };
  auto matches = [](const std::string& got, const std::string& want) {
    // An expectation ending in ": " also demands some detail after the prefix, so a bare "network:
    // request failed: " does not pass. "http: HTTP 404" has no such ending and must match exactly.
    return want.ends_with(": ") ? got.starts_with(want) && got.size() > want.size() : got == want;
  };
  for (const auto& c : cases) {
    fake.reply("/x", c.reply);
    const auto t0 = std::chrono::steady_clock::now();
    const auto as_json = outcome_text(hh::get_json(client(1500ms), fake.base_url() + "/x"));
    const auto as_text = outcome_text(hh::get_text(client(1500ms), fake.base_url() + "/x"));
    EXPECT_TRUE(matches(as_json, c.json_outcome)) << c.reply << " gave " << as_json;
    EXPECT_TRUE(matches(as_text, c.text_outcome)) << c.reply << " gave " << as_text;
    // The stalled case may use up the 1500 ms limit in both calls, about 3 s together. Ten seconds
    // leaves room for a slow machine and still catches a limit that is not applied.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << c.reply;
  }
  // Nobody listening (port 1 on loopback), and a name that does not resolve.
  EXPECT_TRUE(outcome_text(hh::get_json(client(), "http://127.0.0.1:1/x")).starts_with("network: request failed: "));
  // The .invalid domain is reserved and never resolves in public DNS.
  EXPECT_TRUE(outcome_text(hh::get_text(client(2s), "http://no-such-host.invalid/x")).starts_with("network: request failed: "));
}

TEST_F(HubClientFake, BytesComeBackAsReceived) {
  // The explicit length is needed because the first byte is zero and would end a C string. The
  // literal is split because "A" is a hex digit and would otherwise be read as part of the \xff
  // escape.
  const std::string bytes("\0\xff" "A\xc3", 4);
  fake.reply("/raw/o/r/main/SKILL.md", {{"body_hex", "00ff41c3"}, {"content_type", "application/octet-stream"}});
  const std::string url = fake.base_url() + "/raw/o/r/main/SKILL.md";
  auto got = hh::get_bytes(client(), url);
  ASSERT_TRUE(got) << outcome_text(got);
  EXPECT_EQ(*got, bytes);
  auto text = hh::get_text(client(), url);
  ASSERT_TRUE(text);
  // Text is repaired to valid UTF-8: ff and the lone lead byte c3 each become U+FFFD, three bytes
  // long, while the zero byte and "A" stay. That makes 1 + 3 + 1 + 3 = 8 bytes.
  EXPECT_EQ(*text, std::string("\0\xEF\xBF\xBD" "A\xEF\xBF\xBD", 8));
  EXPECT_EQ(fake.requests().back()["headers"]["accept"], "text/plain");
}

TEST_F(HubClientFake, SearchQueriesAndPages) {
  namespace up = skills_hub::updates_popular;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Under two UTF-16 units nothing is sent.
  const std::pair<const char*, const char*> short_queries[] = {
      {"a", R"({"query":"a","totalCount":0,"skills":[]})"},
      {"  a \t", R"({"query":"a","totalCount":0,"skills":[]})"},
      {"\xE3\x80\x80" "b" "\xE3\x80\x80", R"({"query":"b","totalCount":0,"skills":[]})"},
      {" ", R"({"query":"","totalCount":0,"skills":[]})"},
  };
  for (auto& [q, want] : short_queries) {
    auto got = up::search_skills(client(), q, 20, 0);
    ASSERT_TRUE(got);
    // The query is trimmed before it is measured, and the ideographic space U+3000 counts as
    // blank, so the echo is the trimmed text. Comparing the dump also fixes the key order.
    EXPECT_EQ(got->dump(), want) << q;
  }
  EXPECT_TRUE(fake.targets().empty());

  // One emoji is two units: it is asked for; the limit and offset as sent.
  const struct {
    std::string q;
    double limit, offset;
    std::string target;
  } pages[] = {
      {"\xF0\x9F\x98\x80", 20, 0, "/svc/api/search?q=%F0%9F%98%80&limit=20&offset=0"},
      {"ab", 0, 0, "/svc/api/search?q=ab&limit=20&offset=0"},
      {"ab", nan, nan, "/svc/api/search?q=ab&limit=20&offset=0"},
      {"ab", 500, 0, "/svc/api/search?q=ab&limit=50&offset=0"},
      {"ab", -3, 0, "/svc/api/search?q=ab&limit=1&offset=0"},
      {"ab", 7.9, 0, "/svc/api/search?q=ab&limit=7&offset=0"},
      {"ab", 20, -5, "/svc/api/search?q=ab&limit=20&offset=0"},
      {"ab", 20, 40.9, "/svc/api/search?q=ab&limit=20&offset=40"},
      {" pdf tools ", 20, 0, "/svc/api/search?q=pdf+tools&limit=20&offset=0"},
  };
  // Limits are cut to whole numbers and held within 1 to 50: 7.9 gives 7, 500 gives 50 and -3
  // gives 1. Zero and NaN mean the default of 20 instead. A negative or NaN offset becomes 0, and
  // 40.9 becomes 40. Spaces inside the query are sent as "+", unlike the %20 of branch names.
  for (const auto& p : pages) {
    fake.clear_log();
    auto got = up::search_skills(client(), p.q, p.limit, p.offset);
    EXPECT_EQ(outcome_text(got), "http: HTTP 404") << p.target;  // nothing scripted yet
    EXPECT_EQ(fake.targets(), std::vector<std::string>{p.target});
  }

  // The answer: hits mapped (the unmappable dropped), the count and the echo.
  const json hits = json::array({{{"source", "o/r"}, {"name", "one"}},
                                 {{"source", "o/r"}, {"name", "two"}},
                                 {{"name", "no repository"}},
                                 {{"source", "p/q"}, {"skillId", "three"}, {"installs", 5}}});
  // A count of 0 or one that is not numeric gives way to the number of mapped hits, here 3 of 4,
  // while the string "120" is read as a number and 7.5 is kept. A missing or empty query in the
  // answer is replaced by the one asked for.
  const std::pair<json, std::string> answers[] = {
      {{{"count", 0}, {"skills", hits}}, R"("query":"ab","totalCount":3)"},
      {{{"count", "120"}, {"skills", hits}, {"query", "AB"}}, R"("query":"AB","totalCount":120)"},
      {{{"count", "many"}, {"skills", hits}, {"query", ""}}, R"("query":"ab","totalCount":3)"},
      {{{"count", 7.5}}, R"("query":"ab","totalCount":7.5,"skills":[])"},
      {{{"skills", "none"}}, R"("query":"ab","totalCount":0,"skills":[])"},
  };
  for (const auto& [answer, head] : answers) {
    // Scripted under the bare path, this reply also answers requests that carry a query string.
    fake.reply("/svc/api/search", {{"body", answer.dump()}});
    auto got = up::search_skills(client(), "ab", 20, 0);
    ASSERT_TRUE(got) << outcome_text(got);
    EXPECT_TRUE(got->dump().starts_with("{" + head)) << got->dump();
    if ((*got)["skills"].size()) {
      EXPECT_EQ((*got)["skills"].size(), 3u);
      // The hit without a source is dropped, so the fourth one moves up to index 2. Its directory
      // comes from skillId.
      EXPECT_EQ((*got)["skills"][2]["directory"], "three");
      // Built from the hit's source on the public site, not from github_api_base, which points at
      // the fake here.
      EXPECT_EQ((*got)["skills"][0]["readmeUrl"], "https://github.com/o/r");
    }
  }
  fake.reply("/svc/api/search", {{"status", 429}, {"body", "{}"}});
  EXPECT_EQ(outcome_text(up::search_skills(client(), "ab", 20, 0)),
            "rate_limited: GitHub rate-limited this request (HTTP 429). Try again later.");
}

TEST(HubManifestPaths, BlobsThatAreManifestsInTreeOrder) {
  const auto tree = ojson::parse(R"([
    {"path": "SKILL.md", "type": "blob"}, {"path": "a/skill.MD", "type": "blob"},
    {"path": "b/SKILL.md", "type": "tree"}, {"path": "c/notSKILL.md", "type": "blob"},
    {"path": 7, "type": "blob"}, {"type": "blob"}, "odd", {"path": "d/e/Skill.md", "type": "blob"}])");
  // Three of eight entries remain. The last path component must be SKILL.md as a whole, in any
  // letter case, which rules out "notSKILL.md", and the type must be blob. A numeric path, a
  // missing path and an entry that is no object are skipped without an error.
  EXPECT_EQ(hh::manifest_paths(std::vector<ojson>(tree.begin(), tree.end())),
            (std::vector<std::string>{"SKILL.md", "a/skill.MD", "d/e/Skill.md"}));
}

TEST_F(HubClientFake, ProxyOfTheEnvironmentOverlayCarriesTheRequests) {
  // A forwarding proxy on loopback: it receives the absolute address and asks the fake itself.
  testing_support::HttpServer proxy([](const testing_support::HttpRequest& r) {
    ::http::Request forward;
    forward.url = r.target;
    // http_proxy names this very proxy while the test runs, so a forward that obeyed it would come
    // straight back here.
    forward.use_proxy_env = false;
    for (auto& [k, v] : r.headers)
      if (k == "Accept" || k == "User-Agent") forward.headers.emplace_back(k, v);
    auto out = ::http::perform(forward);
    // A failed forward becomes a 502, so the listing under test fails with a status instead of
    // waiting for an answer.
    if (!out.response) return testing_support::http_response(502, "Bad Gateway", "");
    return testing_support::http_response(int(out.response->status), "OK", out.response->body);
  });
  fake.reply(tree_target("main"), {{"body", R"({"tree": []})"}});
  platform::env::set("http_proxy", proxy.base_url());
  auto listed = hh::fetch_repo_tree(client(), "o", "r", std::nullopt);
  ASSERT_TRUE(listed) << outcome_text(listed);
  EXPECT_EQ(listed->branch, "main");
  // Fatal, because the next line reads the first entry.
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, fake.base_url() + tree_target("main"));
  // The proxy saw the absolute address and the fake only path and query. One entry in each log
  // shows that the request went through the proxy and was not also sent directly.
  EXPECT_EQ(fake.targets(), std::vector<std::string>{tree_target("main")});
}

}  // namespace

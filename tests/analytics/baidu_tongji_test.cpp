/*
 * Checks the analytics code in layers, from pure checks on URLs, user agents and cookies, through
 * the stored visitor cookie, to full HTTPS exchanges. The transport tests run a local TLS server
 * and redirect connections for the real host name to it, so URL and certificate checks work on the
 * real name. A visitor cookie travels from a response into the state and its JSON file, then out
 * again with the next beacon. Most tests are tables in which an empty error text marks input that
 * must be accepted.
 */
#include "analytics/baidu_tongji.hpp"

#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/temp_home.hpp"

namespace {

namespace bt = baidu_tongji;
namespace fs = std::filesystem;
using testing_support::http_response;
using testing_support::HttpRequest;
using testing_support::HttpServer;
using testing_support::ScratchDir;

const std::string kHost(bt::ANALYTICS_HOST);
const std::string kSite(bt::SITE_ID);
const std::string kUa = "Mozilla/5.0 (X11; Linux x86_64) TestView/1.0";

// The form an accepted URL is normalised to: https, no port and the host in lower case. It
// therefore serves both as input and as the expected result.
std::string beacon(const std::string& rest) { return "https://" + kHost + "/hm.gif?" + rest; }

TEST(AnalyticsChecks, BeaconUrls) {
  std::string ok_query = "cc=1&si=" + kSite + "&hca=ABC123&rnd=9";
  std::string long_q = "si=" + kSite + "&hca=X&pad=";
  std::string at_limit = beacon(long_q);
  // Pads the URL to exactly 8192 characters, the longest accepted; the table then adds one more to
  // cross the limit. The part before the padding must be shorter than 8192, or the unsigned
  // subtraction wraps round.
  at_limit += std::string(8192 - at_limit.size(), 'a');
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
    std::string normalised;
  };
  // The accepted rows show http raised to https, an explicit 443 dropped and the query left as it
  // was. The port must suit the scheme as written, so both https on 80 and http on 443 are
  // refused. `si` must occur once and match the site, and `hca` must hold 1 to 256 bytes after
  // decoding: %41 followed by 255 letters is 258 characters in the URL but 256 bytes, so it
  // passes.
  std::vector<Case> cases = {
      {beacon(ok_query), "", beacon(ok_query)},
      {"http://" + kHost + "/hm.gif?" + ok_query, "", beacon(ok_query)},
      {"https://" + kHost + ":443/hm.gif?" + ok_query, "", beacon(ok_query)},
      {"https://HM.BAIDU.COM/hm.gif?" + ok_query, "", beacon(ok_query)},
      {at_limit, "", at_limit},
      {at_limit + "a", "invalid native analytics beacon URL length", ""},
      {"", "invalid native analytics beacon URL length", ""},
      {"not a url", "invalid native analytics beacon URL", ""},
      {"ftp://" + kHost + "/hm.gif?" + ok_query, "native analytics beacon scheme is not allowed", ""},
      {"https://" + kHost + ":80/hm.gif?" + ok_query, "native analytics beacon port is not allowed", ""},
      {"http://" + kHost + ":443/hm.gif?" + ok_query, "native analytics beacon port is not allowed", ""},
      {"https://" + kHost + "/hm.js?" + ok_query, "native analytics beacon endpoint is not allowed", ""},
      {"https://other.example/hm.gif?" + ok_query, "native analytics beacon endpoint is not allowed", ""},
      {beacon(ok_query) + "#frag", "native analytics beacon endpoint is not allowed", ""},
      {"https://u@" + kHost + "/hm.gif?" + ok_query, "native analytics beacon endpoint is not allowed", ""},
      {beacon("si=" + kSite + "&si=" + kSite + "&hca=1"), "native analytics beacon identity is invalid", ""},
      {beacon("si=" + std::string(kSite.size(), 'F') + "&hca=1"), "native analytics beacon identity is invalid", ""},
      {beacon("si=" + kSite + "&hca="), "native analytics beacon identity is invalid", ""},
      {beacon("si=" + kSite), "native analytics beacon identity is invalid", ""},
      {beacon("si=" + kSite + "&hca=" + std::string(256, 'x')), "", beacon("si=" + kSite + "&hca=" + std::string(256, 'x'))},
      {beacon("si=" + kSite + "&hca=" + std::string(257, 'x')), "native analytics beacon identity is invalid", ""},
      // percent escapes count as the bytes they decode to
      {beacon("si=" + kSite + "&hca=%41" + std::string(255, 'x')), "", beacon("si=" + kSite + "&hca=%41" + std::string(255, 'x'))},
  };
  for (auto& c : cases) {
    auto r = bt::validate_beacon_url(c.url);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a result that holds a value. URLs are cut to 120 characters because some rows are over
      // 8000 long.
      ASSERT_TRUE(r.has_value()) << c.url.substr(0, 120) << ": " << r.error();
      EXPECT_EQ(r->serialize(), c.normalised);
    } else {
      ASSERT_FALSE(r.has_value()) << c.url.substr(0, 120);
      EXPECT_EQ(r.error(), c.error) << c.url.substr(0, 120);
    }
  }
}

TEST(AnalyticsChecks, UserAgentsAndCookies) {
  // The refused values are an empty string, a space at either end, control characters including
  // tab and DEL, 1025 characters, and a no-break space at the end, written as its two UTF-8 bytes.
  // The line after the loop shows that 1024 characters still pass.
  for (std::string bad : {std::string(), std::string("ua "), std::string(" ua"), std::string("a\tb"),
                          std::string("a\nb"), std::string(1025, 'a'), std::string("ua\xc2\xa0"), std::string("a\x7f")})
    EXPECT_EQ(bt::validate_user_agent(bad).error(), "invalid native analytics user-agent") << bad;
  EXPECT_TRUE(bt::validate_user_agent(std::string(1024, 'a')).has_value());

  struct Case {
    http::Headers headers;
    std::optional<std::string> want;
  };
  // An unusable value does not end the search: the next candidate is tried, whether it stands in
  // another Set-Cookie header or later in the same one after a semicolon or a comma. Spaces, plus
  // signs, non-ASCII bytes and 129 characters make a value unusable. Other headers are not looked
  // at.
  std::vector<Case> cases = {
      {{{"Set-Cookie", "HMACCOUNT=ABC.def-1_2; Path=/; Domain=.example"}}, "ABC.def-1_2"},
      {{{"set-cookie", "hmaccount=abc"}}, std::nullopt},
      {{{"Set-Cookie", "HMACCOUNT=a+b"}, {"Set-Cookie", "HMACCOUNT=good"}}, "good"},
      {{{"Set-Cookie", "HMACCOUNT=a b; HMACCOUNT=second"}}, "second"},
      {{{"Set-Cookie", "HMACCOUNT=" + std::string(129, 'x')}}, std::nullopt},
      {{{"Set-Cookie", "x=1, HMACCOUNT=viaComma"}}, "viaComma"},
      {{{"Set-Cookie", "HMACCOUNT=caf\xc3\xa9"}, {"Set-Cookie", "HMACCOUNT=ascii"}}, "ascii"},
      {{{"Other", "HMACCOUNT=nope"}}, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(bt::visitor_cookie_from_response(c.headers), c.want);
}

TEST(AnalyticsState, LoadsQuarantinesAndCompareAndSets) {
  ScratchDir dir("analytics");
  auto path = dir / "analytics" / "baidu-tongji.json";
  // `content` is the file before loading, with nullopt for no file at all. `quarantined` says
  // whether that file must be set aside.
  struct Case {
    std::optional<std::string> content;
    std::optional<std::string> cookie;
    bool quarantined;
  };
  // No file, an empty object and a null value all mean that there is no cookie yet, which is not
  // damage. An unknown key is ignored. A cookie with a space in it, broken JSON, a repeated key, a
  // number and invalid UTF-8 each count as damage, and the cookie then starts out empty.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false},
      {"{}", std::nullopt, false},
      {R"({"hmacCount":null})", std::nullopt, false},
      {R"( { "hmacCount" : "Abc-1", "x": 2 } )", "Abc-1", false},
      {R"({"hmacCount":"a b"})", std::nullopt, true},
      {"not json", std::nullopt, true},
      {R"({"hmacCount":"a","hmacCount":"b"})", std::nullopt, true},
      {R"({"hmacCount":7})", std::nullopt, true},
      {"{\"hmacCount\":\"\xff\"}", std::nullopt, true},
  };
  for (auto& c : cases) {
    // Clears what the previous row left, or its quarantined file would be counted again.
    fs::remove_all(dir / "analytics");
    if (c.content) testing_support::write_file(path, *c.content);
    auto state = bt::init_state(path);
    EXPECT_EQ(state->visitor_cookie, c.cookie) << c.content.value_or("(none)");
    int quarantined = 0;
    if (fs::exists(dir / "analytics"))
      for (auto& e : fs::directory_iterator(dir / "analytics"))
        if (e.path().filename().string().rfind("baidu-tongji.json.corrupted-", 0) == 0) ++quarantined;
    EXPECT_EQ(quarantined, c.quarantined ? 1 : 0) << c.content.value_or("(none)");
    // A file that loads stays where it is, and a damaged one must be gone from its path. Loading
    // alone must not create a file.
    EXPECT_EQ(fs::exists(path), c.content.has_value() && !c.quarantined);
  }

  // two exchanges that both started without a cookie: the first answer wins
  fs::remove_all(dir / "analytics");
  auto state = bt::init_state(path);
  // The second argument is the cookie the exchange started with, and the new one is stored only if
  // that still matches the state. The first call finds none and stores "first"; the second also
  // expects none, finds "first" and is dropped.
  bt::update_visitor_cookie(*state, std::nullopt, std::string("first"));
  bt::update_visitor_cookie(*state, std::nullopt, std::string("second"));
  EXPECT_EQ(state->visitor_cookie, "first");
  EXPECT_EQ(testing_support::read_file(path), R"({"hmacCount":"first"})");
  // receiving what is stored writes nothing
  fs::remove(path);
  bt::update_visitor_cookie(*state, std::string("first"), std::string("first"));
  EXPECT_FALSE(fs::exists(path));
}

class AnalyticsTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate is issued for the real host name, because that is the name the client still
    // checks after its connection is redirected.
    certs_ = testing_support::make_test_certificates(dir_.path().string(), kHost);
  }
  // Builds a state that accepts the test CA and sends connections for port 443 of the real host to
  // the server's port on 127.0.0.1. The storage path is the same on each call, so states made
  // within one test share their cookie file.
  std::shared_ptr<bt::BaiduTongjiState> state_for(HttpServer& server) {
    bt::TransportOverrides t;
    t.ca_file = certs_.ca_cert;
    t.connect_to = {kHost + ":443:127.0.0.1:" + std::to_string(server.port())};
    return bt::init_state(dir_ / "analytics" / "baidu-tongji.json", t);
  }
  ScratchDir dir_{"analytics"};
  testing_support::TlsFiles certs_;
};

// Puts both markers the loader looks for at the front, then pads to exactly n bytes behind a
// script comment. An n shorter than that front part would cut the markers off.
std::string script_of_size(size_t n) {
  std::string s = "var u='" + kHost + "/hm.gif';var s='" + kSite + "';//";
  s.resize(n, 'x');
  return s;
}

// Builds a response without a Content-Length, so a size limit has to be applied to the bytes as
// they arrive. The largest accepted script, 131072 bytes, goes out as 32 chunks of 4000 and one of
// 3072.
std::string chunked(int status, const std::string& body, const std::string& extra_headers = "") {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " OK\r\nTransfer-Encoding: chunked\r\n" + extra_headers +
                    "Connection: close\r\n\r\n";
  for (size_t off = 0; off < body.size(); off += 4000) {
    auto part = body.substr(off, 4000);
    char len[16];
    // Chunk lengths are written in hexadecimal, so 4000 becomes "fa0".
    std::snprintf(len, sizeof len, "%zx", part.size());
    out += std::string(len) + "\r\n" + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST_F(AnalyticsTransport, ScriptChecks) {
  struct Case {
    std::string response;
    std::string error;  // empty: evaluated
  };
  // 131072 bytes is the limit and one more is refused, with a declared length as well as chunked.
  // Each of the two marker rows lacks one marker: the first has no host before the path, the
  // second no site id. Redirects and 304 count as failures.
  std::vector<Case> cases = {
      {http_response(200, "OK", script_of_size(131072)), ""},
      {chunked(200, script_of_size(131072)), ""},
      {http_response(200, "OK", script_of_size(131073)), "native analytics script exceeds size limit"},
      {chunked(200, script_of_size(131073)), "native analytics script exceeds size limit"},
      {http_response(200, "OK", ""), "native analytics script body has invalid size"},
      {http_response(200, "OK", script_of_size(200) + "\xff"), "native analytics script is not UTF-8"},
      {http_response(200, "OK", "x/hm.gif " + kSite), "native analytics script transport marker changed"},
      {http_response(200, "OK", kHost + "/hm.gif"), "native analytics script transport marker changed"},
      {http_response(302, "Found", "", {{"Location", "https://" + kHost + "/other.js"}}),
       "native analytics script returned HTTP 302 Found"},
      {http_response(304, "Not Modified", ""), "native analytics script returned HTTP 304 Not Modified"},
  };
  for (auto& c : cases) {
    // Each row gets its own server, so the request count checked below belongs to that row alone.
    HttpServer server([&](const HttpRequest&) { return c.response; }, certs_);
    auto state = state_for(server);
    int evaluated = 0;
    auto r = bt::load_script(*state, kUa, [&](const std::string&) -> util::Status {
      ++evaluated;
      return {};
    });
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(evaluated, 1);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      // A refused script must never reach the evaluator.
      EXPECT_EQ(evaluated, 0);
    }
    auto reqs = server.requests();
    // Exactly one request also proves that the 302 row did not follow its Location and that
    // failures are not retried.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/hm.js?" + kSite);
  }
}

TEST_F(AnalyticsTransport, BeaconCarriesAndKeepsTheVisitorCookie) {
  int calls = 0;
  HttpServer server(
      [&](const HttpRequest&) {
        ++calls;
        return http_response(200, "OK", "", {{"Set-Cookie", "HMACCOUNT=VISITOR1; path=/"}});
      },
      certs_);
  auto state = state_for(server);
  // The server speaks TLS and the redirect covers port 443, so this http URL arrives only because
  // validation turns it into https first.
  std::string url = "http://" + kHost + "/hm.gif?si=" + kSite + "&hca=1";
  ASSERT_TRUE(bt::send_beacon(*state, url, kUa).has_value());
  ASSERT_TRUE(bt::send_beacon(*state, url, kUa).has_value());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The first beacon has no cookie to send. Its response supplies one, and the second beacon
  // carries it.
  EXPECT_EQ(reqs[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(reqs[1].header("Cookie"), "HMACCOUNT=VISITOR1");
  EXPECT_EQ(reqs[0].header("User-Agent"), kUa);
  EXPECT_EQ(reqs[0].header("Accept"), "*/*");
  EXPECT_EQ(reqs[0].header("Referer"), "https://localhost/");
  EXPECT_EQ(testing_support::read_file(state->storage_path), R"({"hmacCount":"VISITOR1"})");

  // a fresh start reads the cookie back
  auto again = bt::init_state(state->storage_path);
  EXPECT_EQ(again->visitor_cookie, "VISITOR1");
}

TEST_F(AnalyticsTransport, RefusedResponsesLeaveTheCookie) {
  HttpServer server(
      [&](const HttpRequest&) {
        // The redirect offers a well-formed cookie, so it is the status alone that must keep the
        // cookie out of both the state and the file.
        return http_response(302, "Found", "", {{"Set-Cookie", "HMACCOUNT=NEW"}, {"Location", "/x"}});
      },
      certs_);
  auto state = state_for(server);
  auto r = bt::send_beacon(*state, beacon("si=" + kSite + "&hca=1"), kUa);
  EXPECT_EQ(r.error(), "native analytics beacon returned HTTP 302 Found");
  EXPECT_FALSE(state->visitor_cookie.has_value());
  EXPECT_FALSE(fs::exists(state->storage_path));

  // an untrusted certificate is no response at all
  bt::TransportOverrides t;
  // Same server and redirect as before but without the CA file, so the TLS handshake fails. The
  // error reports that as a failure to connect.
  t.connect_to = {kHost + ":443:127.0.0.1:" + std::to_string(server.port())};
  auto untrusted = bt::init_state(dir_ / "other.json", t);
  EXPECT_EQ(bt::send_beacon(*untrusted, beacon("si=" + kSite + "&hca=1"), kUa).error(),
            "native analytics request failed: connect");
}

}  // namespace

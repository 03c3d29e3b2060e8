// Provider model lists against loopback servers: the candidates in order, the
// answer shapes, the key headers, redirects and the time limit.
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "provider_models/provider_models.hpp"
#include "util/arg_record.hpp"
#include "support/http_server.hpp"

using testing_support::http_response;
using testing_support::HttpRequest;
using testing_support::HttpServer;

namespace {

std::string json_reply(const std::string& body) { return http_response(200, "OK", body, {{"Content-Type", "application/json"}}); }

}  // namespace

// The trailing slash of the base is dropped, then v1/models is appended, and next models alone.
// For /x/v1/ that asks /x/v1/v1/models, gets a 404, and moves on to /x/v1/models.
TEST(ProviderModels, CandidatesUntilOneAnswersJson) {
  HttpServer server([](const HttpRequest& r) {
    if (r.target == "/x/v1/v1/models") return http_response(404, "Nope", "missing");
    // Five entries give two models: " m1 " is trimmed, the second m1 is then a duplicate, the
    // object without an id and the empty string are dropped, and the plain string m2 is accepted
    // beside the objects.
    if (r.target == "/x/v1/models") return json_reply(R"({"data":[{"id":" m1 "},{"id":"m1"},{},"m2",""]})");
    return http_response(500, "Err", "");
  });
  auto base = server.base_url() + "/x/v1/";
  auto list = provider_models::fetch_models(base, "  sk-test  ");
  ASSERT_TRUE(list) << list.error();
  nlohmann::ordered_json out;
  provider_models::to_json(out, *list);
  EXPECT_EQ(out.dump(), R"({"models":["m1","m2"],"endpoint":")" + server.base_url() + R"(/x/v1/models"})");
  auto requests = server.requests();
  // Exactly two requests: the search stops at the first usable answer. Both carry the trimmed key
  // in both headers, including the one that failed.
  ASSERT_EQ(requests.size(), 2u);
  for (auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("Authorization"), std::optional<std::string>("Bearer sk-test"));
    EXPECT_EQ(r.header("x-api-key"), std::optional<std::string>("sk-test"));
  }
}

TEST(ProviderModels, AnswerShapesAndFailures) {
  // The handler reads this through a reference, so it has to be set before the fetch that should
  // receive it.
  std::string reply;
  HttpServer server([&](const HttpRequest& r) {
    if (r.target == "/v1/models") return reply;
    return http_response(404, "Not Found", "");
  });
  // The list may be the whole body or sit under models, besides the data form above. An object
  // with neither is a success with an empty list, not a failure.
  const std::pair<std::string, std::string> shapes[] = {
      {R"(["a","b"])", R"(["a","b"])"},
      {R"({"models":["a","b"]})", R"(["a","b"])"},
      {R"({"object":"list"})", R"([])"},
  };
  for (auto& [body, want] : shapes) {
    reply = json_reply(body);
    auto list = provider_models::fetch_models(server.base_url(), "k");
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(nlohmann::json(list->models).dump(), want) << body;
    EXPECT_EQ(list->endpoint, server.base_url() + "/v1/models");
  }
  // Every candidate fails: the message names the last one, with the standard phrase.
  reply = http_response(503, "Custom Words", "");
  // The base already ends in /v1, so the first candidate gets the 404 and the second the 503. Only
  // the second appears in the message, and the server's own "Custom Words" does not.
  auto failed = provider_models::fetch_models(server.base_url() + "/v1", "k");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to fetch models: " + server.base_url() + "/v1/models returned HTTP 503 Service Unavailable");
  // A 200 status is not enough; a body that does not parse fails the candidate.
  reply = json_reply("not json");
  failed = provider_models::fetch_models(server.base_url(), "k");
  ASSERT_FALSE(failed);
  // rfind with position 0 is a prefix test. The parser's own words follow and are not pinned down.
  EXPECT_EQ(failed.error().rfind("failed to fetch models: " + server.base_url() + "/v1/models: failed to parse JSON response: ", 0), 0u)
      << failed.error();
  EXPECT_EQ(provider_models::fetch_models("   ", "k").error(), "empty base url");
  // Not blank, so it passes the first check, but nothing is left once the slashes are gone and no
  // candidate can be built.
  EXPECT_EQ(provider_models::fetch_models("//", "k").error(), "failed to fetch models: no candidate endpoint succeeded");
  auto refused = provider_models::fetch_models("http://127.0.0.1:1", "k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("failed to fetch models: http://127.0.0.1:1/v1/models: ", 0), 0u) << refused.error();
}

// The blank key is trimmed to nothing, but the headers are not left out. The space after Bearer
// stays.
TEST(ProviderModels, BlankKeyStillSendsBothHeaders) {
  HttpServer server([](const HttpRequest&) { return json_reply("[]"); });
  ASSERT_TRUE(provider_models::fetch_models(server.base_url(), "   "));
  auto r = server.requests().at(0);
  auto auth = r.header("Authorization");
  ASSERT_TRUE(auth);
  EXPECT_EQ(*auth, "Bearer ");
  EXPECT_EQ(r.header("x-api-key"), std::optional<std::string>(""));
}

// The first candidate is redirected to a path on the same server and answers there, so the
// /v1/models route that leads away is not needed in this half.
TEST(ProviderModels, RedirectsStayWithinTheOrigin) {
  HttpServer elsewhere([](const HttpRequest&) { return json_reply(R"(["stolen"])"); });
  HttpServer server([&](const HttpRequest& r) {
    if (r.target == "/v1/v1/models") return http_response(302, "Found", "", {{"Location", "/moved/models"}});
    if (r.target == "/moved/models") return json_reply(R"(["same-origin"])");
    if (r.target == "/v1/models") return http_response(307, "Temporary Redirect", "", {{"Location", elsewhere.base_url() + "/v1/models"}});
    return http_response(404, "Not Found", "");
  });
  auto list = provider_models::fetch_models(server.base_url() + "/v1", "secret");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->models, std::vector<std::string>{"same-origin"});
  // The endpoint is the candidate that was asked, not /moved/models where the redirect ended.
  EXPECT_EQ(list->endpoint, server.base_url() + "/v1/v1/models");
  // The last request is the redirected one, so the key does follow a redirect within the origin.
  EXPECT_EQ(server.requests().back().header("x-api-key"), std::optional<std::string>("secret"));

  // A redirect to another port ends that candidate with its status; the other
  // server never sees the key.
  HttpServer only_away([&](const HttpRequest&) {
    return http_response(307, "Temporary Redirect", "", {{"Location", elsewhere.base_url() + "/v1/models"}});
  });
  auto away = provider_models::fetch_models(only_away.base_url(), "secret");
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error(), "failed to fetch models: " + only_away.base_url() + "/v1/models returned HTTP 307 Temporary Redirect");
  // This covers both halves of the test, as the server has been running since its start.
  EXPECT_TRUE(elsewhere.requests().empty());

  // A loop within the origin stops after ten hops.
  HttpServer looping([](const HttpRequest&) { return http_response(302, "Found", "", {{"Location", "/v1/models"}}); });
  auto looped = provider_models::fetch_models(looping.base_url(), "k");
  ASSERT_FALSE(looped);
  // One first request plus ten followed redirects. The count also shows that this base has a
  // single candidate; a second one would add its own requests.
  EXPECT_EQ(looping.requests().size(), 11u);
}

// The server answers after 1500 ms and the client may wait 300 ms. Returning in under 1400 ms
// shows that the client gave up by itself and did not wait for the answer.
TEST(ProviderModels, SilentServerTimesOut) {
  HttpServer silent([](const HttpRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return json_reply("[]");
  });
  provider_models::FetchLimits limits;
  limits.connect = std::chrono::milliseconds(300);
  limits.total = std::chrono::milliseconds(300);
  auto begun = std::chrono::steady_clock::now();
  auto r = provider_models::fetch_models(silent.base_url(), "k", limits);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1400));
  EXPECT_EQ(r.error().rfind("failed to fetch models: " + silent.base_url() + "/v1/models: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
}

// Arguments come as an object or as an array in field order. Unknown object fields are ignored,
// but a surplus array element is an error.
TEST(ProviderModels, CommandArguments) {
  namespace sj = util::strict_json;
  const std::pair<const char*, std::string> cases[] = {
      {R"({"baseUrl":"https://h","apiKey":"k","other":1})", "https://h|k"},
      {R"({"baseUrl":"https://h"})", "missing field `apiKey`"},
      {R"(["https://h","k"])", "https://h|k"},
      {R"({"apiKey":"k"})", "missing field `baseUrl`"},
      {R"({"baseUrl":"a","baseUrl":"b"})", "duplicate"},
      {R"(["a","b","c"])", "invalid length 3"},
  };
  for (auto& [text, want] : cases) {
    auto value = sj::parse(text);
    std::string got;
    if (!value) {
      // Either stage may refuse the text, so both errors go through the same formatter and the
      // case need not say which one it was.
      got = util::arg_record::message(value.error());
    } else if (auto args = provider_models::read_fetch_args(*value)) {
      got = args->base_url + "|" + args->api_key;
    } else {
      got = util::arg_record::message(args.error());
    }
    EXPECT_NE(got.find(want), std::string::npos) << text << " -> " << got;
  }
}

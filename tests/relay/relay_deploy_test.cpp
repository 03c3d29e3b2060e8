// Relay deployment against a loopback stand-in of the Cloudflare API that
// records every request, and the deploy pack read back by unzip, Python's
// zipfile and toml++.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "platform/process.hpp"
#include "relay/deploy.hpp"
#include "relay/relay.hpp"
#include "relay/worker.hpp"
#include "support/loopback_port.hpp"
#include "support/program_output.hpp"
#include "support/bridge_page.hpp"
#include "support/http_server.hpp"
#include "support/peers.hpp"
#include "support/temp_home.hpp"
#include "web/web_fixture.hpp"

namespace {

using testing_support::HttpRequest;
using testing_support::http_response;
using njson = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kDomain = "workers.test";

// Raw answers by route ("account": GET /accounts/{id}, "accounts", "subdomain",
// "upload", "route"); a route not named answers its success.
using CloudflareAnswers = std::map<std::string, std::string>;

// Wraps a result in the envelope the API uses for success: ok_json({{"subdomain", "sub"}}) sends
// {"errors":[],"result":{"subdomain":"sub"},"success":true} with status 200.
std::string ok_json(const njson& result) {
  return http_response(200, "OK", njson{{"success", true}, {"errors", njson::array()}, {"result", result}}.dump(),
                       {{"Content-Type", "application/json"}});
}

// The API under /client/v4 of a loopback server. The script exists once an
// upload has been accepted.
struct FakeCloudflare {
  // Set this before the first request. The handler reads it under mu, but the tests assign it
  // without taking the lock.
  CloudflareAnswers answers;
  std::mutex mu;
  bool uploaded = false;
  // Declared last on purpose: members are built in order and destroyed in reverse, so the map,
  // mutex and flag that the handler uses exist before the server starts and outlive it. The lambda
  // captures this, so the object has to stay where it was built.
  testing_support::HttpServer server{[this](const HttpRequest& r) { return answer(r); }};

  std::string base() const { return server.base_url() + "/client/v4"; }
  std::vector<HttpRequest> requests() const { return server.requests(); }

  std::optional<std::string> given(const std::string& route) const {
    auto it = answers.find(route);
    if (it == answers.end()) return std::nullopt;
    return it->second;
  }

  // Routes match on the exact method and target. Anything else gets a 400 that quotes the request,
  // so a call to a wrong path does not pass for a success. The lock covers the uploaded flag,
  // which one request sets and a later one reads.
  std::string answer(const HttpRequest& r) {
    std::lock_guard lock(mu);
    const std::string script = "/client/v4/accounts/acc-1/workers/scripts/pallix-relay";
    if (r.method == "GET" && r.target == "/client/v4/accounts")
      return given("accounts").value_or(ok_json(njson::array({{{"id", "acc-1"}, {"name", "Team"}}})));
    if (r.method == "GET" && r.target == "/client/v4/accounts/acc-1")
      return given("account").value_or(ok_json({{"id", "acc-1"}, {"name", "Team by id"}}));
    if (r.method == "GET" && r.target == "/client/v4/accounts/acc-1/workers/subdomain")
      return given("subdomain").value_or(ok_json({{"subdomain", "sub"}}));
    // The only answer that depends on earlier requests: 404 until an upload is accepted, 200
    // afterwards. This is the difference between a first and a second deployment as the client
    // sees it.
    if (r.method == "GET" && r.target == script)
      return uploaded ? ok_json({{"id", "pallix-relay"}}) : http_response(404, "Not Found", R"({"success":false})");
    if (r.method == "PUT" && r.target == script) {
      // A canned upload answer returns before the flag is set, so the script still counts as
      // absent afterwards, whatever status the canned answer carries.
      if (auto upload = given("upload")) return *upload;
      uploaded = true;
      return ok_json({{"id", "pallix-relay"}});
    }
    if (r.method == "POST" && r.target == script + "/subdomain")
      return given("route").value_or(ok_json({{"enabled", true}}));
    return http_response(400, "Bad Request", "unexpected " + r.method + " " + r.target);
  }
};

// Turns recorded requests into "METHOD /path" lines with the ten characters of /client/v4 cut off,
// so expected sequences can be written as plain lists. A target shorter than that prefix would
// make substr throw.
std::vector<std::string> deploy_calls(const std::vector<HttpRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method + " " + r.target.substr(std::string("/client/v4").size()));
  return out;
}

struct ReceivedPart {
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// A multipart/form-data body split by the boundary its Content-Type names.
std::vector<ReceivedPart> form_parts(const HttpRequest& r) {
  auto type = r.header("Content-Type").value_or("");
  auto at = type.find("boundary=");
  // Anything that is not a multipart form gives an empty list. Callers assert the part count
  // before indexing, so a wrong content type ends the test there.
  if (type.rfind("multipart/form-data;", 0) != 0 || at == std::string::npos) return {};
  // The 9 skips "boundary=". The rest of the header is taken as it stands, so the boundary has to
  // be the last parameter and unquoted. In the body each boundary is preceded by two dashes.
  const std::string delimiter = "--" + type.substr(at + 9);
  std::vector<ReceivedPart> parts;
  std::size_t pos = r.body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // Two more dashes right after a delimiter mark the closing one, so no part follows.
    if (r.body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    auto head_end = r.body.find("\r\n\r\n", pos);
    // The CRLF before a delimiter belongs to the delimiter, so searching for both together keeps
    // it out of the part's body. If head_end was not found, this search starts past the end and
    // also finds nothing, which lets one check below cover both.
    auto next = r.body.find("\r\n" + delimiter, head_end);
    if (head_end == std::string::npos || next == std::string::npos) return {};
    ReceivedPart part;
    std::string head = r.body.substr(pos, head_end - pos);
    for (std::size_t line = 0; line < head.size();) {
      auto end = head.find("\r\n", line);
      if (end == std::string::npos) end = head.size();
      auto text = head.substr(line, end - line);
      auto colon = text.find(": ");
      std::string name = text.substr(0, colon);
      for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      part.headers[name] = text.substr(colon + 2);
      // On the last header line end equals head.size(), so this steps past the end and stops the
      // loop.
      line = end + 2;
    }
    // The blank line takes four bytes. With head_end at 50 and next at 80, the body is the 26
    // bytes starting at 54.
    part.body = r.body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    // Skips only the CRLF, leaving pos on the delimiter itself, which the top of the loop then
    // steps over.
    pos = next + 2;
  }
  return parts;
}

// The result points into the caller's vector, so that vector must outlive it.
// FakeCloudflare::requests() returns by value, which is why tests store it in a local first.
// Matching by suffix keeps "/pallix-relay" from also finding the ".../pallix-relay/subdomain"
// call.
const HttpRequest* find_call(const std::vector<HttpRequest>& requests, const std::string& method,
                             const std::string& suffix) {
  for (const auto& r : requests)
    if (r.method == method && r.target.ends_with(suffix)) return &r;
  return nullptr;
}

// The metadata part an upload must carry. It is compared as parsed JSON, so the order of object
// keys is free, while the order of the two bindings counts.
njson expected_metadata(const std::string& key, bool first) {
  njson meta = {{"main_module", "index.js"},
                {"compatibility_date", "2025-01-01"},
                {"bindings",
                 {{{"type", "durable_object_namespace"}, {"name", "RELAY"}, {"class_name", "Relay"}},
                  {{"type", "secret_text"}, {"name", "RELAY_KEY"}, {"text", key}}}}};
  // Only a first upload declares the Durable Object class. The brace depth matters: nlohmann reads
  // a list of string-and-value pairs as an object, and the extra pair of braces around it makes
  // "steps" an array holding that one object.
  if (first) meta["migrations"] = {{"new_tag", "v1"}, {"steps", {{{"new_sqlite_classes", {"Relay"}}}}}};
  return meta;
}

// Without an account id the client has to list accounts first, then take the first one. The whole
// sequence is compared, so an added, missing or reordered request fails the test.
TEST(RelayDeploy, ListsUploadsAndSwitchesTheRouteInOrderWithTheTrimmedToken) {
  FakeCloudflare api;
  auto done = relay::deploy_worker(" \t tok-123 \n", std::nullopt, api.base(), kDomain);
  ASSERT_TRUE(done) << done.error();
  const auto requests = api.requests();
  const std::vector<std::string> order = {
      "GET /accounts",
      "GET /accounts/acc-1/workers/subdomain",
      "GET /accounts/acc-1/workers/scripts/pallix-relay",
      "PUT /accounts/acc-1/workers/scripts/pallix-relay",
      "POST /accounts/acc-1/workers/scripts/pallix-relay/subdomain",
  };
  EXPECT_EQ(deploy_calls(requests), order);
  for (const auto& r : requests) EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer tok-123") << r.target;

  const auto* upload = find_call(requests, "PUT", "/pallix-relay");
  ASSERT_NE(upload, nullptr);
  auto parts = form_parts(*upload);
  ASSERT_EQ(parts.size(), 2u) << upload->body.substr(0, 400);
  EXPECT_EQ(parts[0].headers["content-disposition"], R"(form-data; name="metadata")");
  EXPECT_EQ(parts[0].headers["content-type"], "application/json");
  // The expected metadata is built from the key the call returned, which proves that the key
  // handed to the user is the one installed in the Worker.
  EXPECT_EQ(njson::parse(parts[0].body), expected_metadata(done->key, true));
  EXPECT_EQ(parts[1].headers["content-disposition"], R"(form-data; name="index.js"; filename="index.js")");
  EXPECT_EQ(parts[1].headers["content-type"], "application/javascript+module");
  EXPECT_EQ(parts[1].body, relay::WORKER_SOURCE);

  const auto& route = requests.back();
  EXPECT_EQ(route.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(njson::parse(route.body), njson({{"enabled", true}}));

  EXPECT_EQ(done->url, "https://pallix-relay.sub.workers.test");
  EXPECT_EQ(done->account_id, "acc-1");
  EXPECT_EQ(done->account_name, "Team");
  // Compared as text, so the field order url, key, accountId, accountName is part of the check.
  // The key is new on each deployment and is spliced in from the result.
  EXPECT_EQ(relay::to_json(*done).dump(), R"({"url":"https://pallix-relay.sub.workers.test","key":")" + done->key +
                                              R"(","accountId":"acc-1","accountName":"Team"})");
}

TEST(RelayDeploy, ASecondDeploymentSendsNoMigrationAndInstallsAnotherKey) {
  FakeCloudflare api;
  auto first = relay::deploy_worker("tok", std::string_view("acc-1"), api.base(), kDomain);
  ASSERT_TRUE(first) << first.error();
  const auto after_first = api.requests().size();
  auto second = relay::deploy_worker("tok", std::string_view("acc-1"), api.base(), kDomain);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->key, second->key);
  EXPECT_EQ(second->key.size(), 32u);
  EXPECT_EQ(second->url, "https://pallix-relay.sub.workers.test");
  EXPECT_EQ(second->account_name, "Team by id");

  auto requests = api.requests();
  // Keeps only the requests of the second deployment. Searching the full list would return the
  // first upload, which does carry a migration.
  std::vector<HttpRequest> later(requests.begin() + long(after_first), requests.end());
  EXPECT_EQ(deploy_calls(later).front(), "GET /accounts/acc-1");
  const auto* upload = find_call(later, "PUT", "/pallix-relay");
  ASSERT_NE(upload, nullptr);
  auto parts = form_parts(*upload);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(njson::parse(parts[0].body), expected_metadata(second->key, false));
}

// Runs one deployment per table row. An empty error means success is expected, and calls is only a
// prefix of the requests, so an empty list there checks nothing.
TEST(RelayDeploy, FailuresAndTheStepsThatNeverFail) {
  const std::string chinese300 = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "中";
    return s;
  }();
  // The character takes three bytes in UTF-8, so 600 bytes are 200 characters. The quoted body is
  // thus cut by characters, not bytes, and no character is split.
  const std::string chinese200 = chinese300.substr(0, 200 * 3);
  const std::string account_token_message =
      "这个 Token 是账户令牌（cfat_ 开头），Cloudflare 不允许它列出账户：请在下方填写 Account ID（在 Cloudflare "
      "控制台右侧栏可复制），或改用用户令牌（My Profile → API Tokens 里创建）";
  struct Case {
    std::string name;
    std::string token;
    std::optional<std::string> account;
    CloudflareAnswers answers;
    std::string error;                // empty: the deployment succeeds
    std::vector<std::string> calls;   // the first requests, in order
    std::string account_name;         // on success
  };
  // Two steps may be refused without failing the deployment: the account lookup, where the id then
  // serves as the name, and the route switch at the end. Error entries without a string message
  // are left out of the joined text, as "bad token; expired" shows for a list of four entries.
  const std::vector<Case> cases = {
      {"token of spaces", " \t ", std::nullopt, {}, "缺少 Cloudflare API Token", {}, ""},
      {"account token without id", "cfat_abc", std::nullopt, {}, account_token_message, {}, ""},
      {"account token with id", "cfat_abc", "acc-1", {}, "", {"GET /accounts/acc-1", "GET /accounts/acc-1/workers/subdomain"}, "Team by id"},
      {"account id of spaces", "tok", "   ", {}, "", {"GET /accounts", "GET /accounts/acc-1/workers/subdomain"}, "Team"},
      {"account lookup refused", "tok", "acc-1",
       {{"account", http_response(403, "Forbidden", R"({"success":false,"errors":[{"message":"no"}]})")}}, "",
       {"GET /accounts/acc-1"}, "acc-1"},
      {"account without a name", "tok", "acc-1", {{"account", ok_json({{"id", "acc-1"}, {"name", ""}})}}, "", {}, "acc-1"},
      {"empty listing", "tok", std::nullopt, {{"accounts", ok_json(njson::array())}},
       "这个 Token 下没有可用的 Cloudflare 账号", {"GET /accounts"}, ""},
      {"listing without an array", "tok", std::nullopt, {{"accounts", ok_json({{"id", "acc-1"}})}},
       "这个 Token 下没有可用的 Cloudflare 账号", {}, ""},
      {"first account without id", "tok", std::nullopt,
       {{"accounts", ok_json(njson::array({{{"name", "x"}}, {{"id", "acc-2"}}}))}}, "账号缺少 id", {"GET /accounts"}, ""},
      {"listing refused with messages", "tok", std::nullopt,
       {{"accounts", http_response(599, "Whatever",
                                  R"({"errors":[{"message":"bad token"},{"code":7},{"message":5},{"message":"expired"}]})")}},
       "读取账号失败（HTTP 599 <unknown status code>）：bad token; expired", {}, ""},
      {"no subdomain", "tok", std::nullopt, {{"subdomain", ok_json({{"subdomain", ""}})}},
       "这个账号还没有设置 workers.test 子域：先到 Cloudflare 控制台 Workers & Pages 页面设置一次，再回来部署", {}, ""},
      {"subdomain refused", "tok", std::nullopt,
       {{"subdomain", http_response(404, "Not Found", R"({"success":false,"errors":[]})")}},
       R"(读取 workers.test 子域失败（HTTP 404 Not Found）：{"success":false,"errors":[]})", {}, ""},
      {"upload with success false", "tok", std::nullopt,
       {{"upload", http_response(200, "OK",
                                R"({"success":false,"errors":[{"code":1,"message":"first"},{"message":"second"}]})")}},
       "上传 Worker失败（HTTP 200 OK）：first; second", {}, ""},
      {"upload 500 with a long non-JSON body", "tok", std::nullopt,
       {{"upload", http_response(500, "Internal Server Error", chinese300)}},
       "上传 Worker失败（HTTP 500 Internal Server Error）：" + chinese200, {}, ""},
      {"route switch refused", "tok", std::nullopt, {{"route", http_response(403, "Forbidden", "{}")}}, "", {}, "Team"},
  };
  for (const auto& c : cases) {
    FakeCloudflare api;
    api.answers = c.answers;
    std::optional<std::string_view> account;
    // The view points into the row's string, which outlives the call.
    if (c.account) account = *c.account;
    auto done = relay::deploy_worker(c.token, account, api.base(), kDomain);
    const auto made = deploy_calls(api.requests());
    if (c.error.empty()) {
      ASSERT_TRUE(done) << c.name << ": " << done.error();
      EXPECT_EQ(done->account_id, "acc-1") << c.name;
      EXPECT_EQ(done->account_name, c.account_name) << c.name;
      // Holds for the refused route switch too: the request was made, and only its answer was
      // ignored.
      EXPECT_EQ(made.back(), "POST /accounts/acc-1/workers/scripts/pallix-relay/subdomain") << c.name;
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(done.error(), c.error) << c.name;
    }
    // These two errors are decided from the token and the missing id alone, so nothing may reach
    // the network.
    if (c.error == "缺少 Cloudflare API Token" || c.error == account_token_message) {
      EXPECT_TRUE(made.empty()) << c.name;
    }
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      ASSERT_LT(i, made.size()) << c.name;
      EXPECT_EQ(made[i], c.calls[i]) << c.name;
    }
    // An account token cannot list accounts, so with an id given the listing must not even be
    // tried.
    if (c.account && c.token.starts_with("cfat_")) {
      EXPECT_EQ(std::count(made.begin(), made.end(), "GET /accounts"), 0) << c.name;
    }
  }
}

TEST(RelayDeploy, ARefusedConnectionNamesTheStepAndAnAccountIdStaysOneSegment) {
  auto done = relay::deploy_worker("tok", std::nullopt, "http://127.0.0.1:" + std::to_string(testing_support::closed_port()), kDomain);
  ASSERT_FALSE(done);
  // Only the start is fixed, because the rest is the connection error's own wording. The next
  // check makes sure that some such wording follows.
  EXPECT_EQ(done.error().rfind("读取账号失败：", 0), 0u) << done.error();
  EXPECT_GT(done.error().size(), std::string("读取账号失败：").size());

  // An id that would climb out of its path segment reaches the API escaped.
  FakeCloudflare api;
  auto odd = relay::deploy_worker("tok", std::string_view("../x?y"), api.base(), kDomain);
  ASSERT_FALSE(odd);  // the stand-in knows no such account
  ASSERT_FALSE(api.requests().empty());
  // The dots are escaped along with the slash and question mark: "../x?y" becomes %2E%2E%2Fx%3Fy,
  // so nothing in the id can act as a parent folder, a separator or the start of a query.
  EXPECT_EQ(api.requests().front().target, "/client/v4/accounts/%2E%2E%2Fx%3Fy");
}

// ---- the deploy pack ----

std::string source_worker_js() {
  // Reads the script from the source tree, so the pack is compared with the repository's file and
  // not with the copy built into the program.
  return testing_support::read_file(fs::path(ORVANE_SOURCE_DIR) / "src/relay/worker.js");
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the tool does
// not run, the caller gets a default Output and goes on to its own checks.
platform::process::Output run_pack_tool(const std::string& name, std::vector<std::string> args) {
  auto out = testing_support::run_program(name, std::move(args), std::chrono::seconds(30));
  EXPECT_TRUE(out) << name << ": " << (out ? std::string() : out.error());
  return out.value_or(platform::process::Output{});
}

// The struct starts zeroed, so a failed stat gives mode 0, which matches none of the expected
// modes. The mask drops the file type bits.
mode_t pack_mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(RelayDeployPack, UnzipAndPythonReadTheThreeStoredEntries) {
  if (!platform::process::find_program("unzip") || !platform::process::find_program("python3")) {
    ORVANE_SKIP_WITHOUT_PEER() << "unzip and python3 are needed";
  }
  testing_support::ScratchDir dir("pack");
  const auto pack = dir / "relay.zip";
  const std::string key = "23456789BCDFGHJKLMNPQRSTVWXZ2345";
  auto written = relay::write_deploy_pack(pack.string(), std::string_view(key));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, key);

  auto tested = run_pack_tool("unzip", {"-t", pack.string()});
  EXPECT_TRUE(tested.status.success()) << tested.stdout_text << tested.stderr_text;
  EXPECT_NE(tested.stdout_text.find("No errors detected"), std::string::npos) << tested.stdout_text;

  // Prints each entry's zip fields as JSON, with the contents in hex so that any byte survives the
  // trip. testzip rereads every entry against its checksum and returns None when all match.
  const std::string script = R"(
import json, sys, zipfile
out = []
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    for i in z.infolist():
        out.append({"name": i.filename, "date": list(i.date_time), "method": i.compress_type,
                    "flags": i.flag_bits, "extra": i.extra.hex(), "made": i.create_version,
                    "needed": i.extract_version, "external": i.external_attr, "offset": i.header_offset,
                    "hex": z.read(i).hex()})
print(json.dumps(out))
)";
  auto listed = run_pack_tool("python3", {"-c", script, pack.string()});
  ASSERT_TRUE(listed.status.success()) << listed.stderr_text;
  auto entries = njson::parse(listed.stdout_text);
  ASSERT_EQ(entries.size(), 3u);
  const std::vector<std::string> names = {"pallix-relay/README.txt", "pallix-relay/wrangler.toml",
                                          "pallix-relay/src/index.js"};
  const std::vector<std::string> bodies = {relay::deploy_pack_readme(), relay::deploy_pack_wrangler_toml(key),
                                           source_worker_js()};
  auto unhex = [](const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  };
  // Where the next local header should start. Each entry takes a 30-byte header, its name and its
  // stored body, with no extra field: the 23-character README name puts the second entry at 53
  // plus the README's size.
  std::size_t offset = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& e = entries[i];
    EXPECT_EQ(e["name"], names[i]);
    EXPECT_EQ(e["date"], njson::parse("[2025,1,1,0,0,0]")) << names[i];
    EXPECT_EQ(e["method"], 0) << names[i];
    EXPECT_EQ(e["flags"], 0) << names[i];
    EXPECT_EQ(e["extra"], "") << names[i];
    EXPECT_EQ(e["made"], 20) << names[i];
    EXPECT_EQ(e["needed"], 20) << names[i];
    EXPECT_EQ(e["external"], 0) << names[i];
    EXPECT_EQ(e["offset"], offset) << names[i];
    EXPECT_EQ(unhex(e["hex"]), bodies[i]) << names[i];
    offset += 30 + names[i].size() + bodies[i].size();
  }
  // Nothing beyond the listed fields: local headers, central records, end record.
  std::size_t central = 0;
  // A central record is 46 bytes plus the name, and the end record is 22 bytes without a comment.
  // Names of 23, 26 and 25 characters give 212, so the file must be 234 bytes longer than the
  // three entries.
  for (const auto& n : names) central += 46 + n.size();
  EXPECT_EQ(fs::file_size(pack), offset + central + 22);

  const std::string toml = bodies[1];
  EXPECT_EQ(std::count(toml.begin(), toml.end(), '\n'), 17);
  EXPECT_TRUE(toml.ends_with("\nRELAY_KEY = \"" + key + "\"\n")) << toml;
  EXPECT_EQ(toml.find('\r'), std::string::npos);
  const std::string readme = bodies[0];
  EXPECT_EQ(readme.rfind("Pallix 外网穿透 · 中继部署包\nPallix relay deploy pack\n", 0), 0u);
  for (auto title : {"\n【部署步骤 / Steps】\n", "\n【包里有什么 / What's inside】\n", "\n【说明 / Notes】\n"})
    EXPECT_NE(readme.find(title), std::string::npos) << title;
  EXPECT_EQ(readme.find('\r'), std::string::npos);
}

TEST(RelayDeployPack, KeysModesAndWriteFailures) {
  testing_support::ScratchDir dir("pack");
  const auto a = dir / "a.zip", b = dir / "b.zip";
  // The same key must give the same bytes in two files, which holds only if nothing such as the
  // current time goes into the pack.
  ASSERT_TRUE(relay::write_deploy_pack(a.string(), std::string_view("K1")));
  ASSERT_TRUE(relay::write_deploy_pack(b.string(), std::string_view("K1")));
  EXPECT_EQ(testing_support::read_file(a), testing_support::read_file(b));
  EXPECT_EQ(testing_support::read_file(a), relay::deploy_pack_bytes("K1"));
  EXPECT_EQ(pack_mode_of(a), 0600u);

  // A file that exists keeps its mode across the rewrite.
  fs::permissions(b, fs::perms(0644));
  ASSERT_TRUE(relay::write_deploy_pack(b.string(), std::string_view("K2")));
  EXPECT_EQ(pack_mode_of(b), 0644u);
  EXPECT_EQ(testing_support::read_file(b), relay::deploy_pack_bytes("K2"));

  // The key is trimmed before it is written, and the trimmed form is returned, so the caller shows
  // exactly what the pack holds.
  auto padded = relay::write_deploy_pack(a.string(), std::string_view("  \tPADDED \n"));
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, "PADDED");
  EXPECT_EQ(testing_support::read_file(a), relay::deploy_pack_bytes("PADDED"));

  std::set<std::string> fresh;
  // A missing, empty or blank key each leads to a generated one of 32 characters. The set ends
  // with three members only if no key was repeated.
  for (auto key : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                   std::optional<std::string_view>("   ")}) {
    auto made = relay::write_deploy_pack(a.string(), key);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->size(), 32u);
    EXPECT_EQ(testing_support::read_file(a), relay::deploy_pack_bytes(*made));
    fresh.insert(*made);
  }
  EXPECT_EQ(fresh.size(), 3u);

  const std::string missing = (dir / "no-such-folder" / "p.zip").string();
  auto failed = relay::write_deploy_pack(missing, std::string_view("K"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to write " + missing + ": No such file or directory");
  // A failed write must not create the missing parent folder on the way.
  EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
}

TEST(RelayDeployPack, AKeyWithQuotesAndLineBreaksStaysOneValue) {
  // Written unescaped, this key would close its quotes and add an entry and a [build] table with a
  // command to the configuration. It holds a quote, four line breaks and a final backslash, each
  // of which has to be escaped in TOML.
  const std::string key = "a\"b\nevil = 1\n[build]\ncommand = \"sh -c 'touch x'\"\n\\";
  const std::string text = relay::deploy_pack_wrangler_toml(key);
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    FAIL() << e.what() << "\n" << text;
  }
  std::vector<std::string> top;
  for (auto& [k, v] : doc) top.emplace_back(k.str());
  std::sort(top.begin(), top.end());
  // The exact list of top-level names shows that no build table slipped in, and the single entry
  // in vars below shows the same for the extra line.
  EXPECT_EQ(top, (std::vector<std::string>{"compatibility_date", "durable_objects", "main", "migrations", "name", "vars"}));
  auto* vars = doc["vars"].as_table();
  ASSERT_NE(vars, nullptr);
  EXPECT_EQ(vars->size(), 1u);
  EXPECT_EQ(doc["vars"]["RELAY_KEY"].value<std::string>(), key);
  EXPECT_EQ(doc["name"].value<std::string>(), "pallix-relay");
  EXPECT_EQ(doc["main"].value<std::string>(), "src/index.js");
  EXPECT_EQ(doc["compatibility_date"].value<std::string>(), "2025-01-01");
  EXPECT_EQ(doc["durable_objects"]["bindings"][0]["name"].value<std::string>(), "RELAY");
  EXPECT_EQ(doc["durable_objects"]["bindings"][0]["class_name"].value<std::string>(), "Relay");
  EXPECT_EQ(doc["migrations"][0]["tag"].value<std::string>(), "v1");
  EXPECT_EQ(doc["migrations"][0]["new_sqlite_classes"][0].value<std::string>(), "Relay");
  // The same 17 lines as with an ordinary key: the four line breaks inside the key are written as
  // escapes and add none.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17);
}

// The next response frame of a /ws session, passing over events.
njson next_remote_response(testing_support::BridgePage& page) {
  // The limit keeps a session that sends nothing but events from looping forever. After 50 frames
  // without a response the caller gets a JSON null.
  for (int i = 0; i < 50; ++i) {
    auto frame = njson::parse(page.read_text(10));
    if (frame.value("type", "") == "response") return frame;
  }
  return nullptr;
}

TEST(RelayDeployPack, ARemoteSessionWritesTheSamePackOnlyWhereItsFileCommandsMay) {
  web_testing::Fixture f(true, "relay-pack");
  f.start();
  auto port = f.port();
  testing_support::BridgePage page(port, "127.0.0.1:" + std::to_string(port), "/ws?token=" + f.token());
  ASSERT_TRUE(page.open());
  // Outside every workspace, directly or through a link inside one: refused, nothing written.
  const auto workspace = f.dir / "project";
  std::filesystem::create_directories(workspace);
  // Registers the folder as a workspace directly in the database. Without this row the later write
  // to project/remote.zip would be outside every workspace too.
  f.sqlite("INSERT INTO workspaces(id, path, name) VALUES('w', '" + workspace.string() + "', 'project');");
  std::filesystem::create_directories(f.dir / "elsewhere");
  std::filesystem::create_symlink(f.dir / "elsewhere", workspace / "out");
  int id = 10;
  // The second path lies inside the workspace by its text but leads to "elsewhere" through the
  // link, so a check on the text alone would let it through. The error quotes the path as it was
  // sent, not where the link leads.
  for (const auto& outside : {f.dir / "remote.zip", workspace / "out" / "remote.zip"}) {
    page.send(njson{{"type", "invoke"}, {"id", ++id}, {"cmd", "relay_deploy_pack"}, {"args", {{"path", outside.string()}}}}
                  .dump());
    njson refused = next_remote_response(page);
    EXPECT_EQ(refused["error"], "path is outside the registered workspaces: " + outside.string()) << refused.dump();
    EXPECT_FALSE(std::filesystem::exists(outside)) << outside;
  }
  // Looks at the link's target folder as a whole, so a leftover under another name would be
  // noticed as well.
  EXPECT_TRUE(testing_support::folder_names(f.dir / "elsewhere").empty());

  const auto path = workspace / "remote.zip";
  page.send(njson{{"type", "invoke"}, {"id", 1}, {"cmd", "relay_deploy_pack"},
                  {"args", {{"path", path.string()}, {"key", " REMOTEKEY "}}}}
                .dump());
  njson response = next_remote_response(page);
  ASSERT_EQ(response.value("ok", false), true) << response.dump();
  EXPECT_EQ(response["payload"], "REMOTEKEY");
  // The file written through the remote session must match deploy_pack_bytes for the trimmed key,
  // so the remote route gives the same pack as a direct call.
  EXPECT_EQ(testing_support::read_file(path), relay::deploy_pack_bytes("REMOTEKEY"));

  page.send(njson{{"type", "invoke"}, {"id", 2}, {"cmd", "relay_deploy"}, {"args", {{"accountId", "x"}}}}.dump());
  response = next_remote_response(page);
  EXPECT_EQ(response["error"], "invalid args: missing field `token` at line 1 column 9") << response.dump();
  page.send(R"({"type":"invoke","id":3,"cmd":"web_relay_start","args":{"key":"k"}})");
  response = next_remote_response(page);
  // Only the start of the message is compared, so the position after it may vary.
  EXPECT_EQ(response["error"].get<std::string>().rfind("invalid args: missing field `url`", 0), 0u) << response.dump();
}

}  // namespace

/*
 * Puts the relay Worker into a Cloudflare account through a fixed series of API requests and
 * answers its address with a fresh key. deploy_worker leads: it settles the account, reads its
 * Workers subdomain, looks for an existing script, uploads source and metadata, then turns on the
 * subdomain route. CloudflareClient sends these requests with one token and one connection pool,
 * and read_cloudflare_json turns the answers that must succeed into JSON or an error naming the
 * step. The order matters: the account id is part of the later paths, and the script lookup
 * decides whether the upload carries a migration. Requests before the upload only read.
 */
#include "relay/deploy.hpp"

#include <chrono>

#include "platform/http_client.hpp"
#include "platform/http_form.hpp"
#include "relay/relay.hpp"
#include "relay/worker.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace relay {

namespace {

constexpr std::chrono::milliseconds kDeployRequestTimeout{60'000};
constexpr std::string_view kAccountTokenPrefix = "cfat_";

// Lives for one deployment. The pool is shared by its requests, so a later one can reuse an open
// connection.
class CloudflareClient {
 public:
  CloudflareClient(std::string_view api_base, std::string token)
      : base_(api_base), bearer_("Bearer " + std::move(token)), pool_(std::make_shared<http::ConnectionPool>()) {}

  // With no content type and no body, send adds neither a Content-Type nor an Expect header.
  http::Outcome get(const std::string& path) const { return send("GET", path, {}, {}); }
  http::Outcome send(const std::string& method, const std::string& path, const std::string& content_type,
                     std::string body) const {
    http::Request req;
    req.method = method;
    req.url = base_ + path;
    req.headers.emplace_back("Authorization", bearer_);
    if (!content_type.empty()) req.headers.emplace_back("Content-Type", content_type);
    // No wait for a 100 Continue the API may never send.
    if (!body.empty()) req.headers.emplace_back("Expect", "");
    req.body = std::move(body);
    req.connect_timeout = kDeployRequestTimeout;
    req.total_timeout = kDeployRequestTimeout;
    // The token goes to the API host alone; the API answers with no redirect.
    req.follow_redirects = false;
    req.pool = pool_;
    return http::perform(req);
  }

 private:
  std::string base_;
  std::string bearer_;
  std::shared_ptr<http::ConnectionPool> pool_;
};

// The client's own description of an exchange that brought no response.
std::string deploy_failure_text(const http::Outcome& outcome) {
  // A failure's message goes before an abort's text; the last line covers an outcome that has
  // neither.
  if (outcome.failure) return outcome.failure->message;
  if (outcome.aborted) return *outcome.aborted;
  return "no response";
}

// An account id as one path segment: the id is free text, and a "/", "?" or
// ".." in it must not move the request to another API path.
std::string account_path(std::string_view account_id) {
  std::string out = "/accounts/";
  // The dot is not among the characters left as they are, so "a/b" becomes "a%2Fb" and ".."
  // becomes "%2E%2E".
  util::url::percent_encode(out, account_id, "-_~");
  return out;
}

// A missing member, one of another type and an answer that is no object all give an empty string,
// so callers test for that alone.
std::string cf_string_member(const dispatch::json& object, std::string_view name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

const dispatch::json& cf_result_of(const dispatch::json& answer) {
  static const dispatch::json kNull;
  if (!answer.is_object()) return kNull;
  auto it = answer.find("result");
  return it == answer.end() ? kNull : *it;
}

dispatch::json worker_metadata(const std::string& key, bool first_deployment) {
  dispatch::json meta = dispatch::json::object();
  // Must equal the name of the source part in the upload form.
  meta["main_module"] = "index.js";
  meta["compatibility_date"] = "2025-01-01";
  // The binding names and the class are the ones in deploy_pack_wrangler_toml too; a change here
  // belongs there as well.
  meta["bindings"] = dispatch::json::array({
      dispatch::json{{"type", "durable_object_namespace"}, {"name", "RELAY"}, {"class_name", "Relay"}},
      dispatch::json{{"type", "secret_text"}, {"name", "RELAY_KEY"}, {"text", key}},
  });
  // The migration creates the Durable Object class, so it goes with the first upload only.
  if (first_deployment)
    meta["migrations"] = dispatch::json{{"new_tag", "v1"},
                                        {"steps", dispatch::json::array({dispatch::json{
                                                      {"new_sqlite_classes", dispatch::json::array({"Relay"})}}})}};
  return meta;
}

}  // namespace

dispatch::json to_json(const RelayDeployResult& result) {
  return dispatch::json{{"url", result.url},
                        {"key", result.key},
                        {"accountId", result.account_id},
                        {"accountName", result.account_name}};
}

// Success needs both a 2xx status and no explicit refusal: a 200 whose body says success false is
// an error, while a 200 without that member passes.
util::Result<dispatch::json> read_cloudflare_json(std::string_view step, const http::Response& response) {
  const std::string& text = response.body;
  // Parsing does not throw. Unreadable text becomes null, which under a 2xx status is returned as
  // it is, and the caller then finds its members missing.
  auto value = dispatch::json::parse(text, nullptr, false);
  if (value.is_discarded()) value = nullptr;
  bool refused = false;
  if (value.is_object())
    if (auto it = value.find("success"); it != value.end() && it->is_boolean() && !it->get<bool>()) refused = true;
  if (response.status >= 200 && response.status <= 299 && !refused) return value;

  std::string details;
  bool any = false;
  if (value.is_object())
    if (auto errors = value.find("errors"); errors != value.end() && errors->is_array())
      for (const auto& e : *errors) {
        // Entries of an unexpected shape are skipped, so one odd entry does not hide the messages
        // of the others. Two messages "a" and "b" give "a; b".
        if (!e.is_object()) continue;
        auto m = e.find("message");
        if (m == e.end() || !m->is_string()) continue;
        if (any) details += "; ";
        details += m->get<std::string>();
        any = true;
      }
  // Without a message the start of the body has to do. It is made valid UTF-8 first and cut by
  // characters, so no character is split.
  if (!any) {
    auto readable = util::lossy_utf8(text);
    details = std::string(util::prefix_chars(readable, 200));
  }
  return util::fail(std::string(step) + "失败（HTTP " + std::to_string(response.status) + " " +
                    http::reason_phrase(response.status) + "）：" + details);
}

util::Result<RelayDeployResult> deploy_worker(std::string_view token_arg, std::optional<std::string_view> account_arg,
                                              std::string_view api_base, std::string_view workers_domain) {
  std::string token = util::trim_unicode_space(token_arg);
  if (token.empty()) return util::fail("缺少 Cloudflare API Token");
  std::optional<std::string> account_id;
  // A blank account id counts as none, and the account is then looked up from the token.
  if (account_arg)
    if (auto trimmed = util::trim_unicode_space(*account_arg); !trimmed.empty()) account_id = std::move(trimmed);

  // A new key on every deployment: the key a desktop used before stops working.
  RelayDeployResult out;
  // The key reaches the caller only with the final result; a deployment that fails earlier does
  // not report it.
  out.key = generate_relay_key();
  const CloudflareClient api(api_base, token);

  if (account_id) {
    // Only the display name is looked for here: no failure ends the deployment.
    out.account_id = *account_id;
    // The id serves as the name until the lookup brings a better one.
    out.account_name = *account_id;
    auto answer = api.get(account_path(*account_id));
    if (answer.response)
      if (auto json = read_cloudflare_json("读取账号", *answer.response))
        if (auto name = cf_string_member(cf_result_of(*json), "name"); !name.empty()) out.account_name = std::move(name);
  } else {
    // Asked only when no account id was given; with one, a token of this kind goes on, as nothing
    // needs to be listed.
    if (token.starts_with(kAccountTokenPrefix))
      return util::fail(
          "这个 Token 是账户令牌（cfat_ 开头），Cloudflare 不允许它列出账户：请在下方填写 Account ID（在 Cloudflare "
          "控制台右侧栏可复制），或改用用户令牌（My Profile → API Tokens 里创建）");
    auto answer = api.get("/accounts");
    if (!answer.response) return util::fail("读取账号失败：" + deploy_failure_text(answer));
    auto json = TRY(read_cloudflare_json("读取账号", *answer.response));
    const auto& accounts = cf_result_of(json);
    if (!accounts.is_array() || accounts.empty()) return util::fail("这个 Token 下没有可用的 Cloudflare 账号");
    // Of several accounts the first one listed is taken; another has to be named by its id.
    out.account_id = cf_string_member(accounts.front(), "id");
    if (out.account_id.empty()) return util::fail("账号缺少 id");
    out.account_name = cf_string_member(accounts.front(), "name");
  }
  const std::string account = account_path(out.account_id);
  const std::string domain(workers_domain);

  // Read before the upload, since the final address is built from it: an account without a
  // subdomain stops here with nothing uploaded.
  auto sub_answer = api.get(account + "/workers/subdomain");
  if (!sub_answer.response) return util::fail("读取 " + domain + " 子域失败：" + deploy_failure_text(sub_answer));
  auto sub_json = TRY(read_cloudflare_json("读取 " + domain + " 子域", *sub_answer.response));
  const std::string subdomain = cf_string_member(cf_result_of(sub_json), "subdomain");
  if (subdomain.empty())
    return util::fail("这个账号还没有设置 " + domain +
                      " 子域：先到 Cloudflare 控制台 Workers & Pages 页面设置一次，再回来部署");

  const std::string script = account + "/workers/scripts/" + std::string(kWorkerName);
  auto existing = api.get(script);
  // A 404 here means a first deployment, whose metadata then includes the migration.
  const bool exists = existing.response && existing.response->status >= 200 && existing.response->status <= 299;

  const std::string metadata = worker_metadata(out.key, !exists).dump();
  auto form = http::multipart_form({
      {"metadata", std::nullopt, "application/json", metadata},
      {"index.js", std::string("index.js"), "application/javascript+module", WORKER_SOURCE},
  });
  // The script name is fixed, so a repeated deployment replaces the Worker in place, now with the
  // new key.
  auto upload = api.send("PUT", script, form.content_type, std::move(form.body));
  if (!upload.response) return util::fail("上传 Worker 失败：" + deploy_failure_text(upload));
  // From here on the new key is in force at the Worker.
  TRY(read_cloudflare_json("上传 Worker", *upload.response));

  // The route on the Workers subdomain: whatever comes back, the Worker is in place.
  (void)api.send("POST", script + "/subdomain", "application/json", R"({"enabled":true})");

  // The Worker's name, the account's subdomain and the shared domain, joined by dots.
  out.url = "https://" + std::string(kWorkerName) + "." + subdomain + "." + domain;
  return out;
}

}  // namespace relay

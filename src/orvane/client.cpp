// The one authenticated request to the maker's model service, and the model list.
#include <cstdio>
#include <unordered_set>

#include <fmt/format.h>

#include "core/context/config.hpp"
#include "orvane/orvane.hpp"
#include "platform/http_client.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace orvane {

// Any status other than 401 gets the missing-permission text, so ask only about authentication
// failures.
std::string auth_error_hint(long status) {
  return status == 401 ? "密钥无效或已过期，请重新保存密钥" : "这个密钥没有查询用量的权限";
}

namespace {

// Only a 404 uses the request's own hint, since what a missing path means depends on the endpoint.
// A status without a branch, such as 500, gives "上游返回 HTTP 500".
std::string status_message(long status, const std::string& not_found_hint) {
  if (status == 429) return "查询太频繁，稍后再试";
  if (status == 403) return "HTTP 403 · " + auth_error_hint(403);
  if (status == 404) return not_found_hint.empty() ? "HTTP 404" : "HTTP 404 · " + not_found_hint;
  if (status == 401) return "HTTP 401 · " + auth_error_hint(401);
  return "上游返回 HTTP " + std::to_string(status);
}

}  // namespace

util::Result<json> request_json(const Request& r) {
  http::Request req;
  req.method = "GET";
  // Joined without a separator, so the path has to bring its leading slash.
  req.url = r.base_url + r.path;
  req.headers = {{"User-Agent", fmt::format("{}/{}", context::kProductName, context::kVersion)},
                 {"Authorization", "Bearer " + r.key},
                 {"Accept", "application/json"}};
  req.total_timeout = r.timeout;
  // Equal to the total limit, so a slow connection may use up all of the time allowed.
  req.connect_timeout = r.timeout;
  // A redirect would carry the key to another host: the status is reported instead.
  req.follow_redirects = false;
  req.use_proxy_env = true;

  long status = 0;
  static constexpr std::string_view kNotRead = "status outside 2xx: body not read";
  // Returning a text stops the transfer before the body is read; returning none lets it continue.
  // The status is kept outside the callback because an aborted request has no response to take it
  // from.
  auto outcome = http::perform(req, [&](long s, const http::Headers&) -> std::optional<std::string> {
    status = s;
    if (s < 200 || s > 299) return std::string(kNotRead);
    return std::nullopt;
  });
  // Tested before the transport failures, since this abort came from the callback and not from the
  // network. A status of 0 means no headers arrived; a 302 ends here as "上游返回 HTTP 302".
  if (outcome.aborted && status != 0 && (status < 200 || status > 299))
    return util::fail(status_message(status, r.not_found_hint));
  if (!outcome.response) {
    if (outcome.failure && outcome.failure->kind == http::FailureKind::Timeout)
      return util::fail("读取超时，检查网络后重试");
    // The transport's detail goes to the log together with the URL, while the caller gets a
    // general sentence.
    std::string error = outcome.failure ? outcome.failure->message : outcome.aborted.value_or("no response");
    diag::error(diag::Component::orvane, "request to {}{} failed: {}", r.base_url.c_str(), r.path.c_str(),
                error.c_str());
    return util::fail("连接不上服务器，检查网络后重试");
  }
  // With exceptions turned off, a malformed or empty body yields a discarded value instead of
  // throwing.
  auto parsed = json::parse(outcome.response->body, nullptr, false);
  if (parsed.is_discarded()) return util::fail("上游返回的不是有效的数据");
  return parsed;
}

// Keeps the service's order and passes over entries without a usable id. A value of another shape
// gives an empty list, not an error.
std::vector<OrvaneModel> parse_models(const json& value) {
  std::vector<OrvaneModel> out;
  if (!value.is_object()) return out;
  auto data = value.find("data");
  if (data == value.end() || !data->is_array()) return out;
  std::unordered_set<std::string> seen;
  for (const auto& item : *data) {
    if (!item.is_object()) continue;
    auto id_it = item.find("id");
    if (id_it == item.end() || !id_it->is_string()) continue;
    auto id = util::trim_unicode_space(id_it->get_ref<const std::string&>());
    // The insert both tests and records the id. Ids are compared trimmed, so "m1" and " m1 " are
    // one model and the first entry wins.
    if (id.empty() || !seen.insert(id).second) continue;
    // A present `display_name` decides, whatever its type.
    auto name_it = item.find("display_name");
    // "name" is consulted only when "display_name" is absent: with a null "display_name" and
    // "name" set to "M", model "m1" is shown as "m1".
    if (name_it == item.end()) name_it = item.find("name");
    std::string name = id;
    if (name_it != item.end() && name_it->is_string()) {
      auto trimmed = util::trim_unicode_space(name_it->get_ref<const std::string&>());
      if (!trimmed.empty()) name = std::move(trimmed);
    }
    out.push_back({std::move(id), std::move(name)});
  }
  return out;
}

json to_json(const std::vector<OrvaneModel>& models) {
  json out = json::array();
  for (const auto& m : models) out.push_back(json{{"id", m.id}, {"name", m.name}});
  return out;
}

util::Result<std::vector<OrvaneModel>> list_models(const Locations& where) {
  auto stored = load_stored_key(where.stored_key);
  auto key = resolve_api_key(where.key_file, stored);
  // Without a key no request is made.
  if (!key) return util::fail("还没有保存密钥");
  Request req;
  req.timeout = std::chrono::seconds(8);
  req.base_url = normalize_base_url(stored.base_url);
  req.path = "/models";
  req.key = *key;
  req.not_found_hint = "上游没有开放模型列表接口";
  auto value = request_json(req);
  if (!value) return util::fail(value.error());
  return parse_models(*value);
}

}  // namespace orvane

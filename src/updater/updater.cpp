/*
 * Asks the first configured endpoint for its update manifest and turns the answer into a version
 * and an optional date, or into one error text. Settings are checked first, so no request goes out
 * without an endpoint; then transport outcome, HTTP status and JSON body are checked in that
 * order. to_json is a separate step for the reply.
 */
#include "updater/updater.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "util/json_member.hpp"

namespace updater {

nlohmann::ordered_json to_json(const LatestReleaseInfo& info) {
  nlohmann::ordered_json j;
  j["version"] = info.version;
  j["pubDate"] = util::json_or_null<nlohmann::ordered_json>(info.pub_date);
  return j;
}

util::Result<LatestReleaseInfo> fetch_latest_release_info(const nlohmann::json& plugin_settings,
                                                          const FetchOptions& options) {
  std::string endpoint;
  {
    auto up = plugin_settings.is_object() ? plugin_settings.find("updater") : plugin_settings.end();
    if (!plugin_settings.is_object() || up == plugin_settings.end() || !up->is_object())
      return util::fail("updater endpoint not configured");
    auto eps = up->find("endpoints");
    // The empty check has to stand before [0], since indexing past the end of a const JSON array
    // is undefined. Later endpoints are not tried.
    if (eps == up->end() || !eps->is_array() || eps->empty() || !(*eps)[0].is_string())
      return util::fail("updater endpoint not configured");
    endpoint = (*eps)[0].get<std::string>();
  }

  http::Request req;
  req.url = endpoint;
  req.connect_timeout = std::chrono::seconds(10);
  req.total_timeout = std::chrono::seconds(15);
  req.follow_redirects = true;
  req.max_redirects = 10;
  req.ca_file = options.ca_file;
  auto outcome = http::perform(req);
  if (outcome.failure) return util::fail(endpoint + ": " + outcome.failure->message);
  auto& resp = *outcome.response;
  // A 404 is worded as a client error and a 503 as a server error; other statuses go on to the
  // parser.
  if (resp.status >= 400 && resp.status <= 599) {
    const char* cls = resp.status < 500 ? "client" : "server";
    return util::fail(fmt::format("{}: HTTP status {} error ({} {}) for url ({})", endpoint, cls, resp.status,
                                  http::reason_phrase(resp.status), endpoint));
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(resp.body);
  } catch (const nlohmann::json::exception& e) {
    return util::fail(std::string("parse update manifest: ") + e.what());
  }
  if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string())
    return util::fail("update manifest missing version");
  LatestReleaseInfo info;
  info.version = doc["version"].get<std::string>();
  // A date that is absent, null or not a string stays unset, and the look-up still succeeds.
  if (auto it = doc.find("pub_date"); it != doc.end() && it->is_string()) info.pub_date = it->get<std::string>();
  return info;
}

}  // namespace updater

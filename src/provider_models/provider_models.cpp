/*
 * Finds out which models a provider offers by asking a few likely addresses derived from its base
 * URL. fetch_models tries the candidates in order, one request at a time, and stops at the first
 * that answers with a 2xx status and valid JSON; the ids are then picked out of that body. A
 * failed candidate only leaves its error text behind, and the last such text is reported when none
 * succeeds. No state is kept between calls.
 */
#include "provider_models/provider_models.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "util/arg_record.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace provider_models {

namespace {

// One candidate: the JSON body, or the candidate's error text. Redirects are
// followed only within the candidate's own origin, so the key headers never
// reach another host, port or scheme; a redirect elsewhere answers its status.
util::Result<nlohmann::json> ask(const std::string& candidate, const std::string& key,
                                 const FetchLimits& limits) {
  http::Request request;
  request.method = "GET";
  request.connect_timeout = limits.connect;
  request.total_timeout = limits.total;
  request.redirects_within_origin = true;
  request.max_redirects = limits.max_redirects;
  // The key goes out both as a bearer token and as x-api-key, so a server that reads either header
  // finds it.
  request.headers = {{"Authorization", "Bearer " + key}};
  // An empty value would make the client drop the header; "Name;" sends it empty.
  if (key.empty())
    request.headers.emplace_back("x-api-key;", "");
  else
    request.headers.emplace_back("x-api-key", key);
  request.url = candidate;
  auto outcome = http::perform(request);
  // Errors while reading or decoding the body get their own wording, which shows that the server
  // was reached and had begun to answer.
  if (outcome.failure) {
    if (outcome.failure->kind == http::FailureKind::ResponseBody || outcome.failure->kind == http::FailureKind::Decode)
      return std::unexpected(candidate + ": failed to read response body: " + outcome.failure->message);
    return std::unexpected(candidate + ": " + outcome.failure->message);
  }
  if (!outcome.response) return std::unexpected(candidate + ": " + outcome.aborted.value_or("no response"));
  const auto& response = *outcome.response;
  const long status = response.status;
  // A redirect to another origin is not followed and ends here with its 3xx status as an error.
  if (status < 200 || status > 299)
    return std::unexpected(candidate + " returned HTTP " + std::to_string(status) + " " + http::reason_phrase(status));
  // parse throws on bad JSON, such as an HTML page sent with status 200. Turning that into an
  // error lets the caller go on to the next candidate.
  try {
    return nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(candidate + ": failed to parse JSON response: " + e.what());
  }
}

}  // namespace

util::strict_json::Read<FetchProviderModelsArgs> read_fetch_args(const util::strict_json::Value& args) {
  namespace ar = util::arg_record;
  FetchProviderModelsArgs out;
  auto read = ar::read_record(args, "FetchProviderModelsArgs",
                              {ar::text("baseUrl", out.base_url), ar::text("apiKey", out.api_key)});
  return ar::finished(std::move(read), std::move(out));
}

// The JSON library finds this function by argument-dependent lookup when a list is converted to
// ordered_json.
void to_json(nlohmann::ordered_json& out, const ProviderModelList& list) {
  out = nlohmann::ordered_json::object();
  out["models"] = list.models;
  out["endpoint"] = list.endpoint;
}

// Keeps the first position of a repeated address, so the order of attempts stays and no address is
// asked twice.
void push_candidate(std::vector<std::string>& list, std::string_view address) {
  if (util::trim_unicode_space(address).empty()) return;
  if (std::find(list.begin(), list.end(), address) != list.end()) return;
  list.emplace_back(address);
}

std::vector<std::string> candidate_urls(std::string_view base_url) {
  std::vector<std::string> out;
  const auto base = std::string(util::trim_end_chars(util::trim_unicode_space_view(base_url), "/"));
  if (base.empty()) return out;
  push_candidate(out, base + "/v1/models");
  if (base.ends_with("/v1")) push_candidate(out, base + "/models");
  if (base.ends_with("/anthropic")) {
    auto stem = std::string(util::trim_end_chars(std::string_view(base).substr(0, base.size() - std::string_view("/anthropic").size()), "/"));
    // A base of just "/anthropic" leaves nothing before the suffix and would yield an address
    // without a host.
    if (!stem.empty()) push_candidate(out, stem + "/v1/models");
  }
  // A base that does not parse as a URL merely adds no origin candidate; those already listed
  // remain.
  if (auto url = util::url::parse(base))
    if (auto origin = util::url::origin_text(*url)) push_candidate(out, *origin + "/v1/models");
  return out;
}

// Accepts "m1" as well as {"id": "m1"} and silently skips anything else. Comparison comes after
// trimming, so " m1 " and "m1" give one entry.
void push_model_id(std::vector<std::string>& list, const nlohmann::json& element) {
  const std::string* id = nullptr;
  if (element.is_string()) {
    id = &element.get_ref<const std::string&>();
  } else if (element.is_object()) {
    auto it = element.find("id");
    if (it != element.end() && it->is_string()) id = &it->get_ref<const std::string&>();
  }
  if (!id) return;
  auto trimmed = util::trim_unicode_space(*id);
  if (trimmed.empty() || std::find(list.begin(), list.end(), trimmed) != list.end()) return;
  list.push_back(std::move(trimmed));
}

// Tries the shapes in a fixed order: an array under "data", a bare array, an array under "models".
// A "data" member that is not an array does not block the later shapes. An unknown shape gives an
// empty list, not an error.
std::vector<std::string> extract_model_ids(const nlohmann::json& response) {
  const nlohmann::json* array = nullptr;
  if (response.is_object() && response.contains("data") && response["data"].is_array())
    array = &response["data"];
  else if (response.is_array())
    array = &response;
  else if (response.is_object() && response.contains("models") && response["models"].is_array())
    array = &response["models"];
  std::vector<std::string> out;
  if (!array) return out;
  for (auto& element : *array) push_model_id(out, element);
  return out;
}

util::Result<ProviderModelList> fetch_models(std::string_view base_url, std::string_view api_key,
                                             const FetchLimits& limits) {
  const auto base = util::trim_unicode_space(base_url);
  if (base.empty()) return util::fail("empty base url");
  // The client is built per request; building it cannot fail here.
  const auto key = util::trim_unicode_space(api_key);
  // This first text survives only when there is no candidate at all: a base of "/" passes the
  // blank check above, but candidate_urls trims it to nothing.
  std::string last_error = "no candidate endpoint succeeded";
  for (auto& candidate : candidate_urls(base)) {
    auto body = ask(candidate, key, limits);
    if (!body) {
      last_error = std::move(body).error();
      continue;
    }
    // Returns the address that answered along with the ids. Any parsed body ends the search, even
    // one in which no ids were found.
    return ProviderModelList{extract_model_ids(*body), candidate};
  }
  return util::fail("failed to fetch models: " + last_error);
}

util::Result<ProviderModelList> fetch_provider_models(const FetchProviderModelsArgs& args) {
  return fetch_models(args.base_url, args.api_key);
}

}  // namespace provider_models

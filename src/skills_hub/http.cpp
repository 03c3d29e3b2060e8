/*
 * Performs the hub's GET requests and shapes their answers into JSON, text, a repository tree or
 * search results. fetch does each exchange and separates three outcomes: no response head, a
 * refused status, and a body lost after a good head. get_json and get_bytes then turn a lost body
 * into their own error, and the tree and search functions build on get_json. The connection pool
 * in the Client is the state that requests share.
 */
#include "skills_hub/http.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "skills_hub/discover.hpp"
#include "skills_hub/services.hpp"
#include "skills_hub/values.hpp"
#include "util/lowercase.hpp"
#include "util/utf8.hpp"

namespace skills_hub::http {

namespace {

using ojson = nlohmann::ordered_json;

// The response of one GET whose head arrived: its status checked, and, when
// the body was lost after the head, the library's text of that loss.
struct Fetched {
  // Empty when body_lost is set, so callers must look at body_lost before using it.
  std::string body;
  std::optional<std::string> body_lost;
};

Result<Fetched> fetch(const Client& client, const std::string& url, std::string_view accept) {
  ::http::Request request;
  request.url = url;
  request.headers = {{"Accept", std::string(accept)}, {"User-Agent", std::string(kUserAgent)}};
  request.total_timeout = client.limit;
  request.connect_timeout = client.limit;
  request.pool = client.pool;
  auto outcome = ::http::perform(request);
  if (outcome.response) {
    TRY(check_status(outcome.response->status));
    return Fetched{std::move(outcome.response->body), std::nullopt};
  }
  // The transport's message is preferred, then the reason for an abort, and the bare word
  // "aborted" when neither is there.
  const std::string text = outcome.failure ? outcome.failure->message : outcome.aborted.value_or("aborted");
  // Status 0, or no failure record at all, means that no response head arrived, so there is no
  // status to judge and the error is a network one.
  if (!outcome.failure || outcome.failure->status == 0)
    return fail(HubFailure::coded("network", "request failed: " + text));
  // The status is judged before the loss of the body, so a 403 whose body broke off is still
  // reported as a rate limit.
  TRY(check_status(outcome.failure->status));
  return Fetched{{}, text};
}

}  // namespace

// Each client starts with a pool of its own; copies of the client share it through the shared_ptr.
Result<Client> build_client(std::chrono::milliseconds limit) {
  return Client{std::make_shared<::http::ConnectionPool>(), limit};
}

HubFailure rate_limit_error(long status) {
  return HubFailure::rate_limited(
      fmt::format("GitHub rate-limited this request (HTTP {}). Try again later.", status));
}

Status check_status(long status) {
  if (status >= 200 && status <= 299) return {};
  if (status == 403 || status == 429) return fail(rate_limit_error(status));
  return fail(HubFailure::coded("http", fmt::format("HTTP {}", status)));
}

Result<nlohmann::ordered_json> get_json(const Client& client, const std::string& url) {
  auto fetched = TRY(fetch(client, url, "application/vnd.github+json"));
  // A lost body gets the same code and prefix as a body that does not parse, so callers handle
  // both as one case.
  if (fetched.body_lost) return fail(HubFailure::coded("http", "invalid JSON response: " + *fetched.body_lost));
  try {
    return ojson::parse(fetched.body);
  } catch (const ojson::exception& e) {
    return fail(HubFailure::coded("http", std::string("invalid JSON response: ") + e.what()));
  }
}

Result<std::string> get_bytes(const Client& client, const std::string& url) {
  auto fetched = TRY(fetch(client, url, "text/plain"));
  if (fetched.body_lost) return fail(HubFailure::coded("network", "failed to read response body: " + *fetched.body_lost));
  // The explicit move matters: a member of a local is not moved implicitly on return, and the
  // whole body would be copied.
  return std::move(fetched.body);
}

Result<std::string> get_text(const Client& client, const std::string& url) {
  auto bytes = TRY(get_bytes(client, url));
  // Valid text is returned untouched; only text with invalid sequences goes through the replacing
  // conversion.
  if (util::valid_utf8(bytes)) return bytes;
  return util::lossy_utf8(bytes);
}

Result<RepoTree> fetch_repo_tree(const Client& client, std::string_view owner, std::string_view repo,
                                 std::optional<std::string_view> branch) {
  std::vector<std::string> candidates;
  // "HEAD" is compared in lower case and dropped. For "dev" the candidates are dev, main, master;
  // for "master" they are master, main.
  if (branch && !branch->empty() && util::to_lower_full(*branch) != "head") candidates.emplace_back(*branch);
  for (const char* fallback : {"main", "master"})
    if (std::find(candidates.begin(), candidates.end(), fallback) == candidates.end()) candidates.emplace_back(fallback);

  std::optional<HubFailure> last;
  for (const auto& candidate : candidates) {
    const std::string url = fmt::format("{}/repos/{}/{}/git/trees/{}?recursive=1", services().github_api_base, owner,
                                        repo, core::component_encode(candidate));
    auto answer = get_json(client, url);
    if (!answer) {
      // Each failure replaces the one before, so when no candidate answers, the caller sees the
      // error of the last one that failed.
      last = std::move(answer.error());
      continue;
    }
    auto tree = answer->find("tree");
    // An answer without a `tree` array leaves `last` alone. The "Unable to read" error therefore
    // appears only when no request failed but none brought a tree.
    if (tree == answer->end() || !tree->is_array()) continue;
    // A mutable reference to the array lets the entries be moved out instead of copied, which is
    // fine because `answer` ends with this return.
    auto& entries = tree->get_ref<ojson::array_t&>();
    return RepoTree{candidate, std::vector<ojson>(std::make_move_iterator(entries.begin()),
                                                  std::make_move_iterator(entries.end()))};
  }
  if (last) return fail(std::move(*last));
  return fail(HubFailure::internal(fmt::format("Unable to read {}/{}", owner, repo)));
}

std::vector<std::string> manifest_paths(const std::vector<nlohmann::ordered_json>& tree) {
  std::vector<std::string> out;
  for (const auto& entry : tree) {
    if (!entry.is_object()) continue;
    auto type = entry.find("type");
    auto path = entry.find("path");
    // A `type` that is not text simply compares unequal to "blob", so it needs no check of its
    // own.
    if (type == entry.end() || path == entry.end() || !path->is_string() || *type != "blob") continue;
    const auto& text = path->get_ref<const std::string&>();
    if (discover::is_manifest_path(text)) out.push_back(text);
  }
  return out;
}

}  // namespace skills_hub::http

namespace skills_hub::updates_popular {

namespace {

// UTF-16 code units of the text; a byte that is not UTF-8 counts as one.
std::size_t utf16_length(std::string_view text) {
  // Counts as the search service's minimum length needs: "é" is one unit, while an emoji such as
  // U+1F600 is two and so passes the two-unit minimum alone.
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = util::decode_utf8(text, i, cp);
    if (n == 0) {
      // An invalid stretch is skipped as a whole, and cp is reset so that it adds exactly one unit
      // whatever the decoder left there.
      n = util::invalid_utf8_length(text, i);
      cp = 0;
    }
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units;
}

// The page size the service is asked for: 0 or NaN the default 20, else 1 to 50, whole.
long long search_limit(double limit) {
  if (limit == 0 || std::isnan(limit)) return 20;
  // Clamping comes before the cast, so infinite or huge values cannot overflow the integer: 0.5
  // and -3 give 1, 20.9 gives 20, 1000 gives 50.
  return static_cast<long long>(std::trunc(std::clamp(limit, 1.0, 50.0)));
}

long long search_offset(double offset) {
  if (std::isnan(offset) || offset < 0) return 0;
  // Far beyond any page the service holds; kept in range of the integer.
  return static_cast<long long>(std::trunc(std::min(offset, 9e15)));
}

}  // namespace

Result<nlohmann::ordered_json> search_skills(const http::Client& client, std::string_view query, double limit,
                                             double offset) {
  using ojson = nlohmann::ordered_json;
  const std::string trimmed = util::trim_unicode_space(query);
  ojson out = ojson::object();
  // Too short a query is answered here with the same three keys as a real search, so callers need
  // no special case.
  if (utf16_length(trimmed) < 2) {
    out["query"] = trimmed;
    out["totalCount"] = 0;
    out["skills"] = ojson::array();
    return out;
  }
  const std::string url = fmt::format("{}/api/search?q={}&limit={}&offset={}", services().search_base,
                                      core::form_encode(trimmed), search_limit(limit), search_offset(offset));
  auto answer = TRY(http::get_json(client, url));
  ojson skills = ojson::array();
  if (const ojson* hits = core::member(answer, "skills"); hits && hits->is_array())
    for (const auto& hit : *hits)
      if (auto summary = search_result_to_summary(hit)) skills.push_back(std::move(*summary));
  // The service's own form of the query is shown when it sends one; otherwise the trimmed input
  // stands in.
  const std::string echoed = core::value_to_string(core::member(answer, "query"));
  out["query"] = echoed.empty() ? trimmed : echoed;
  const double count = core::value_as_f64(core::member(answer, "count"));
  // A count of 0 or NaN is replaced by the number of summaries kept. The size must be read before
  // `skills` is moved into the answer below.
  out["totalCount"] = (std::isnan(count) || count == 0)
                          ? core::json_number(static_cast<double>(skills.size()))
                          : core::json_number(count);
  out["skills"] = std::move(skills);
  return out;
}

}  // namespace skills_hub::updates_popular

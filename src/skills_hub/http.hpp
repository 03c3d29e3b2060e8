// Everything the skills hub fetches from the network: JSON from the GitHub API
// and the skills search service, raw files from GitHub's raw-content host, a
// repository's recursive file tree, and keyword searches. No credentials are
// ever sent and nothing is retried.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "skills_hub/error.hpp"

namespace http {
class ConnectionPool;
}

namespace skills_hub::http {

inline constexpr std::string_view kUserAgent = "fennick-skills";
inline constexpr std::chrono::milliseconds kRequestLimit{20'000};

// One per hub command call: its requests share the pool's connections, and
// the limit bounds each whole exchange (connecting included).
struct Client {
  std::shared_ptr<::http::ConnectionPool> pool;
  std::chrono::milliseconds limit = kRequestLimit;
};

// Every request of the client carries its own handle, so building one cannot
// fail; the Result keeps the callers' shape.
Result<Client> build_client(std::chrono::milliseconds limit = kRequestLimit);

// Status 200 to 299 passes; 403 and 429 are a rate limit; anything else "HTTP {status}".
Status check_status(long status);
HubFailure rate_limit_error(long status);

// Accept "application/vnd.github+json"; the body parsed.
Result<nlohmann::ordered_json> get_json(const Client& client, const std::string& url);
// Accept "text/plain"; the body exactly as received.
Result<std::string> get_bytes(const Client& client, const std::string& url);
// get_bytes as UTF-8, invalid sequences replaced.
Result<std::string> get_text(const Client& client, const std::string& url);

struct RepoTree {
  std::string branch;                       // the candidate that answered
  std::vector<nlohmann::ordered_json> tree; // GitHub tree entries as received
};
// The given branch (unless empty or "head" in any case), then "main", then
// "master", each once; the first answer holding a `tree` array wins.
Result<RepoTree> fetch_repo_tree(const Client& client, std::string_view owner, std::string_view repo,
                                 std::optional<std::string_view> branch);
// The `path` of every blob that is a manifest, in tree order.
std::vector<std::string> manifest_paths(const std::vector<nlohmann::ordered_json>& tree);

}  // namespace skills_hub::http

namespace skills_hub::updates_popular {

// {query, totalCount, skills}; a query under two UTF-16 units sends nothing.
Result<nlohmann::ordered_json> search_skills(const http::Client& client, std::string_view query, double limit,
                                             double offset);

}  // namespace skills_hub::updates_popular

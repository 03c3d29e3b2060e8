// Putting the relay Worker into the user's Cloudflare account: through the
// Cloudflare API with the user's token, or as a deploy pack (a ZIP archive)
// for Cloudflare's own command-line tool.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/dispatch.hpp"
#include "util/result.hpp"

namespace http { struct Response; }

namespace relay {

inline constexpr std::string_view kWorkerName = "pallix-relay";

struct RelayDeployResult {
  std::string url;
  std::string key;
  std::string account_id;
  std::string account_name;
};
dispatch::json to_json(const RelayDeployResult& result);

// The answer's JSON when the API accepted the call (a 2xx status and a
// `success` that is not false), else "{step}失败（HTTP {status}）：{details}".
util::Result<dispatch::json> read_cloudflare_json(std::string_view step, const http::Response& response);

// `api_base` is the API's version 4 root (no trailing slash), `workers_domain`
// the shared domain of the accounts' Workers subdomains.
util::Result<RelayDeployResult> deploy_worker(std::string_view token, std::optional<std::string_view> account_id,
                                              std::string_view api_base, std::string_view workers_domain);

// The three texts of the pack, in the archive's order.
std::string deploy_pack_readme();
std::string deploy_pack_wrangler_toml(std::string_view key);
// The archive's bytes for a key.
std::string deploy_pack_bytes(std::string_view key);
// Writes the pack to `path` (no folder is made) and answers the key it carries:
// the trimmed `key`, or a new one when it is absent or blank.
util::Result<std::string> write_deploy_pack(std::string_view path, std::optional<std::string_view> key);

}  // namespace relay

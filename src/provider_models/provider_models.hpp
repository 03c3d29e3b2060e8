// Which models a provider's service offers: a few likely model-list addresses
// derived from its base URL, asked one after the other.
#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"
#include "util/strict_json.hpp"

namespace provider_models {

struct FetchProviderModelsArgs {
  std::string base_url;  // "baseUrl"
  std::string api_key;   // "apiKey"
};
// The command's record, on the desktop and the remote rows alike.
util::strict_json::Read<FetchProviderModelsArgs> read_fetch_args(const util::strict_json::Value& args);

struct ProviderModelList {
  std::vector<std::string> models;
  std::string endpoint;
};
void to_json(nlohmann::ordered_json& out, const ProviderModelList& list);

struct FetchLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{15'000};  // per candidate
  long max_redirects = 10;
};

util::Result<ProviderModelList> fetch_models(std::string_view base_url, std::string_view api_key,
                                             const FetchLimits& limits = {});
// The command's body.
util::Result<ProviderModelList> fetch_provider_models(const FetchProviderModelsArgs& args);

std::vector<std::string> candidate_urls(std::string_view base_url);
// Appends unless blank or already present.
void push_candidate(std::vector<std::string>& list, std::string_view address);
std::vector<std::string> extract_model_ids(const nlohmann::json& response);
void push_model_id(std::vector<std::string>& list, const nlohmann::json& element);

}  // namespace provider_models

// The review's own line to a language model: the provider a launch of the
// engine would use, asked directly over HTTP in one of three dialects, with no
// agent process in between.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/cli_config.hpp"
#include "platform/env.hpp"
#include "util/result.hpp"

namespace memory::review {

enum class ChannelKind { Anthropic, OpenAi, OpenAiResponses };
// "anthropic", "openai", "openai-responses".
std::string_view kind_text(ChannelKind kind);

struct ReviewChannel {
  std::string base_url;  // trimmed, not empty
  std::string api_key;   // trimmed, not empty
  std::string model;     // trimmed, not empty, without a trailing "[1m]"
  ChannelKind kind = ChannelKind::OpenAi;
};

// What the review takes from the engine core, which includes the memory
// folder and so may not be included by it: the setup step wires it. Unwired,
// a Claude channel finds no model this way and falls back to the provider's
// default mappings.
struct Services {
  std::function<std::optional<std::string>(const std::optional<std::string>& requested,
                                           const config::ProviderRecord* provider,
                                           const platform::env::Environment& provider_env)>
      claude_effective_model;
};
Services& services();

// The first of `names` found in the launch environment, then as a top-level
// string of the provider record; only a value that is not blank counts, trimmed.
std::optional<std::string> first_channel_value(const platform::env::Environment& env,
                                               const config::ProviderRecord& provider,
                                               std::initializer_list<std::string_view> names);

// The errors are "channel has no base URL", "channel has no API key" and
// "channel has no model".
util::Result<ReviewChannel> resolve_channel(std::string_view engine, const config::ProviderRecord& provider,
                                            const std::optional<std::string>& model);

// One or two URLs, in the order they are tried.
std::vector<std::string> candidate_endpoints(const ReviewChannel& channel);

nlohmann::ordered_json request_body(const ReviewChannel& channel, std::string_view prompt);

// The reply's text; none when it carries none that is not blank.
std::optional<std::string> reply_text(const ReviewChannel& channel, const nlohmann::json& reply);

// "HTTP {status}: {first 300 characters of the trimmed body}", or "HTTP {status}"
// for a blank body.
std::string http_error_text(long status, std::string_view body);

// The candidates one after another, one attempt each, until one answers text:
// that text, or the error recorded for the last candidate tried.
util::Result<std::string> ask_model(const ReviewChannel& channel, std::string_view prompt);

}  // namespace memory::review

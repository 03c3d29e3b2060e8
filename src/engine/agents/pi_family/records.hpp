// The records the pi-family credential and models commands answer, the known
// provider list behind them, and the envelope every RPC output line of a pi or
// omp process is first read through.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace engine::pi_family {

struct AuthStoreInfo {
  std::string path;
  std::string kind;  // "authJson" (pi) or "sqlite" (omp)
  bool exists = false;
};

struct AuthProviderSnapshot {
  std::string id;
  std::optional<std::string> env_var;
  std::string state;  // "configured" or "none"
  std::optional<std::string> masked_key;
  std::optional<std::string> key_source;
};

struct AuthListResult {
  AuthStoreInfo store;
  std::vector<AuthProviderSnapshot> providers;
  std::vector<std::string> oauth_providers;
};

struct ModelsFileInfo {
  std::string path;
  std::string format;  // "json" (pi) or "yaml" (omp)
  bool exists = false;
};

struct CustomProviderSummary {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> base_url;
  std::optional<std::string> api;
  std::uint64_t model_count = 0;
  bool has_api_key = false;
};

struct ModelsConfigReadResult {
  ModelsFileInfo file;
  std::optional<std::string> text;
  std::string template_text;
  std::vector<CustomProviderSummary> providers;
  std::optional<std::string> parse_error;
};

void to_json(nlohmann::ordered_json& out, const AuthStoreInfo& v);
void to_json(nlohmann::ordered_json& out, const AuthProviderSnapshot& v);
void to_json(nlohmann::ordered_json& out, const AuthListResult& v);
void to_json(nlohmann::ordered_json& out, const ModelsFileInfo& v);
void to_json(nlohmann::ordered_json& out, const CustomProviderSummary& v);
void to_json(nlohmann::ordered_json& out, const ModelsConfigReadResult& v);

struct KnownProvider {
  std::string_view id;
  std::optional<std::string_view> env_var;
};
// The same list for pi and omp, in the order `providers` lists them.
std::span<const KnownProvider> known_providers();
const KnownProvider* find_known_provider(std::string_view id);

// "command" for "!...", "envRef" for "$...", else "literal".
std::string key_source(std::string_view stored);
// A command or a reference as it is; a literal key of 20 characters or fewer as
// eight middle dots, a longer one as its first 6 and last 4 around them.
std::string masked_key(std::string_view stored);
// The snapshot of a known provider, given the stored API key when the store
// holds an "api_key" credential with a text key for it.
AuthProviderSnapshot provider_snapshot(const KnownProvider& provider, const std::optional<std::string>& stored_key);

// One summary per member of the document's `providers` mapping, sorted by id.
std::vector<CustomProviderSummary> summarize_custom_providers(const nlohmann::json& document);
// The read answer for a models file: without text, or with blank text, no
// providers and no error; otherwise `parse` (the engine's own validation)
// gives the document or the message for `parseError`.
ModelsConfigReadResult models_config_read_result(
    ModelsFileInfo file, std::optional<std::string> text, std::string template_text,
    const std::function<util::Result<nlohmann::json>(std::string_view)>& parse);

struct PiRpcDelta {
  std::string type;
  std::optional<std::string> delta;
  bool operator==(const PiRpcDelta&) const = default;
};
struct PiRpcEnvelope {
  std::string type;
  std::optional<PiRpcDelta> assistant_message_event;
  bool operator==(const PiRpcEnvelope&) const = default;
};
// One output line; a failure is the reader's message (the line is dropped).
util::Result<PiRpcEnvelope> read_rpc_envelope(std::string_view line);

}  // namespace engine::pi_family

/*
 * Turns credential and models-file data into the JSON answers of the commands, and reads RPC
 * output lines into typed envelopes. Provider snapshots combine the static provider table with a
 * stored key, which leaves here only through masked_key. Custom providers are reduced from a
 * parsed models document to short summaries that say whether a key exists but not what it is. The
 * RPC readers are separate from this and use the strict JSON field reader, so a malformed line
 * becomes an error instead of a partly filled envelope.
 */
#include "engine/agents/pi_family/records.hpp"

#include <algorithm>

#include "util/json_member.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"

namespace engine::pi_family {

using ojson = nlohmann::ordered_json;
namespace sj = util::strict_json;

namespace {

// Ids are unique, but variables may repeat: opencode and opencode-go both use OPENCODE_API_KEY. An
// entry without a variable holds nullopt, which is answered as a null envVar. The order here is
// the order callers see.
constexpr KnownProvider kKnown[] = {
    {"anthropic", "ANTHROPIC_API_KEY"},
    {"ant-ling", "ANT_LING_API_KEY"},
    {"azure-openai-responses", "AZURE_OPENAI_API_KEY"},
    {"openai", "OPENAI_API_KEY"},
    {"deepseek", "DEEPSEEK_API_KEY"},
    {"nvidia", "NVIDIA_API_KEY"},
    {"google", "GEMINI_API_KEY"},
    {"amazon-bedrock", "AWS_BEARER_TOKEN_BEDROCK"},
    {"mistral", "MISTRAL_API_KEY"},
    {"groq", "GROQ_API_KEY"},
    {"cerebras", "CEREBRAS_API_KEY"},
    {"cloudflare-ai-gateway", "CLOUDFLARE_API_KEY"},
    {"cloudflare-workers-ai", "CLOUDFLARE_API_KEY"},
    {"xai", "XAI_API_KEY"},
    {"openrouter", "OPENROUTER_API_KEY"},
    {"vercel-ai-gateway", "AI_GATEWAY_API_KEY"},
    {"zai", "ZAI_API_KEY"},
    {"zai-coding-cn", "ZAI_CODING_CN_API_KEY"},
    {"opencode", "OPENCODE_API_KEY"},
    {"opencode-go", "OPENCODE_API_KEY"},
    {"radius", "RADIUS_API_KEY"},
    {"huggingface", "HF_TOKEN"},
    {"fireworks", "FIREWORKS_API_KEY"},
    {"together", "TOGETHER_API_KEY"},
    {"baseten", "BASETEN_API_KEY"},
    {"kimi-coding", "KIMI_API_KEY"},
    {"moonshotai", "MOONSHOT_API_KEY"},
    {"moonshotai-cn", "MOONSHOT_API_KEY"},
    {"minimax", "MINIMAX_API_KEY"},
    {"minimax-cn", "MINIMAX_CN_API_KEY"},
    {"qwen-token-plan", "QWEN_TOKEN_PLAN_API_KEY"},
    {"qwen-token-plan-individual", "QWEN_TOKEN_PLAN_API_KEY"},
    {"qwen-token-plan-cn", "QWEN_TOKEN_PLAN_CN_API_KEY"},
    {"xiaomi", "XIAOMI_API_KEY"},
    {"xiaomi-token-plan-cn", "XIAOMI_TOKEN_PLAN_CN_API_KEY"},
    {"xiaomi-token-plan-ams", "XIAOMI_TOKEN_PLAN_AMS_API_KEY"},
    {"xiaomi-token-plan-sgp", "XIAOMI_TOKEN_PLAN_SGP_API_KEY"},
    {"github-copilot", std::nullopt},
};

// A fixed number of dots, so the mask does not tell how long the key is.
constexpr std::string_view kDots = "\u00B7\u00B7\u00B7\u00B7\u00B7\u00B7\u00B7\u00B7";
// Compared with a count of characters, not bytes, whenever the key decodes as UTF-8.
constexpr std::size_t kShortKey = 20;


// A member of another type reads the same as a missing one, so a wrongly typed field does not fail
// the summary.
std::optional<std::string> string_member(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void to_json(ojson& out, const AuthStoreInfo& v) {
  out = ojson::object();
  out["path"] = v.path;
  out["kind"] = v.kind;
  out["exists"] = v.exists;
}

// An absent envVar is written as null, while maskedKey and keySource are left out when absent.
void to_json(ojson& out, const AuthProviderSnapshot& v) {
  out = ojson::object();
  out["id"] = v.id;
  out["envVar"] = util::json_or_null<ojson>(v.env_var);
  out["state"] = v.state;
  util::set_if_present(out, "maskedKey", v.masked_key);
  util::set_if_present(out, "keySource", v.key_source);
}

// The nested assignments use the to_json overloads for the store and for each provider.
void to_json(ojson& out, const AuthListResult& v) {
  out = ojson::object();
  out["store"] = v.store;
  out["providers"] = v.providers;
  out["oauthProviders"] = v.oauth_providers;
}

void to_json(ojson& out, const ModelsFileInfo& v) {
  out = ojson::object();
  out["path"] = v.path;
  out["format"] = v.format;
  out["exists"] = v.exists;
}

// Carries hasApiKey only; the key itself has no field in the summary.
void to_json(ojson& out, const CustomProviderSummary& v) {
  out = ojson::object();
  out["id"] = v.id;
  out["name"] = util::json_or_null<ojson>(v.name);
  out["baseUrl"] = util::json_or_null<ojson>(v.base_url);
  out["api"] = util::json_or_null<ojson>(v.api);
  out["modelCount"] = v.model_count;
  out["hasApiKey"] = v.has_api_key;
}

// The member is template_text because `template` is a C++ keyword; the JSON name has no such
// limit.
void to_json(ojson& out, const ModelsConfigReadResult& v) {
  out = ojson::object();
  out["file"] = v.file;
  out["text"] = util::json_or_null<ojson>(v.text);
  out["template"] = v.template_text;
  out["providers"] = v.providers;
  out["parseError"] = util::json_or_null<ojson>(v.parse_error);
}

// The span views static storage, so it stays valid for the whole program, as do the pointers from
// find_known_provider.
std::span<const KnownProvider> known_providers() { return kKnown; }

// Matches the exact, case-sensitive id and gives null for an unknown one, so callers must check.
const KnownProvider* find_known_provider(std::string_view id) {
  for (auto& p : kKnown)
    if (p.id == id) return &p;
  return nullptr;
}

// Only the first character decides: "$KEY" is a reference, "a$KEY" is a literal, and so is an
// empty string.
std::string key_source(std::string_view stored) {
  if (stored.starts_with('!')) return "command";
  if (stored.starts_with('$')) return "envRef";
  return "literal";
}

std::string masked_key(std::string_view stored) {
  // Commands and references are returned whole, since they say where a key comes from.
  if (key_source(stored) != "literal") return std::string(stored);
  std::u32string cps;
  if (!util::decode_utf8(stored, cps)) cps.assign(stored.begin(), stored.end());  // bytes count as characters
  // Showing 10 characters of a short key would leave most of it in view.
  if (cps.size() <= kShortKey) return std::string(kDots);
  std::string out;
  for (std::size_t i = 0; i < 6; ++i) util::append_utf8(out, cps[i]);
  out += kDots;
  // More than 20 characters are certain here, so size - 4 cannot wrap and the two ends cannot
  // overlap. A key of 24 characters shows positions 0 to 5 and 20 to 23 and hides the 14 between.
  for (std::size_t i = cps.size() - 4; i < cps.size(); ++i) util::append_utf8(out, cps[i]);
  return out;
}

// The state follows presence alone: a stored but empty key is still "configured" and is masked as
// dots. The masked key and its source are set together or not at all.
AuthProviderSnapshot provider_snapshot(const KnownProvider& provider, const std::optional<std::string>& stored_key) {
  AuthProviderSnapshot s;
  s.id = std::string(provider.id);
  if (provider.env_var) s.env_var = std::string(*provider.env_var);
  s.state = stored_key ? "configured" : "none";
  if (stored_key) {
    s.masked_key = masked_key(*stored_key);
    s.key_source = key_source(*stored_key);
  }
  return s;
}

// A document that is not an object, or whose `providers` is missing or not an object, gives an
// empty list rather than an error.
std::vector<CustomProviderSummary> summarize_custom_providers(const nlohmann::json& document) {
  std::vector<CustomProviderSummary> out;
  if (!document.is_object()) return out;
  auto providers = document.find("providers");
  if (providers == document.end() || !providers->is_object()) return out;
  for (auto& [id, p] : providers->items()) {
    CustomProviderSummary s;
    s.id = id;
    // An entry that is not an object is still listed, with its id and the default values.
    if (p.is_object()) {
      s.name = string_member(p, "name");
      s.base_url = string_member(p, "baseUrl");
      s.api = string_member(p, "api");
      // Without an array of models the count stays 0.
      if (auto models = p.find("models"); models != p.end() && models->is_array()) s.model_count = models->size();
      auto key = string_member(p, "apiKey");
      // A key made only of whitespace counts as no key.
      s.has_api_key = key && !util::trim_unicode_space(*key).empty();
    }
    out.push_back(std::move(s));
  }
  // Byte order, so upper case sorts before lower case: "Zed" comes before "abc".
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.id < b.id; });
  return out;
}

// Fills either the providers or the parse error, never both. Blank text skips `parse` but is still
// returned as it was read.
ModelsConfigReadResult models_config_read_result(
    ModelsFileInfo file, std::optional<std::string> text, std::string template_text,
    const std::function<util::Result<nlohmann::json>(std::string_view)>& parse) {
  ModelsConfigReadResult r;
  r.file = std::move(file);
  r.template_text = std::move(template_text);
  if (text && !util::trim_unicode_space(*text).empty()) {
    if (auto doc = parse(*text))
      r.providers = summarize_custom_providers(*doc);
    else
      r.parse_error = doc.error();
  }
  // Moved only now, because the check and the parse above still read it.
  r.text = std::move(text);
  return r;
}

namespace {

// Handed to read_optional by read_rpc_envelope as the reader of the nested event; its errors pass
// up unchanged and fail the whole line.
sj::Read<PiRpcDelta> read_delta(const sj::Value& v) {
  // The order matters: the callback gets the position in this table, so 0 is `type` and 1 is
  // `delta`.
  static const sj::FieldTable table{"type", "delta"};
  PiRpcDelta d;
  auto seen = sj::read_fields(v, table, "struct PiRpcDelta", [&](std::size_t i, const sj::Value& f) -> sj::Read<void> {
    if (i == 0) {
      auto t = sj::read_string(f);
      if (!t) return std::unexpected(t.error());
      d.type = std::move(*t);
    } else {
      auto t = sj::read_optional(f, sj::read_string);
      if (!t) return std::unexpected(t.error());
      d.delta = std::move(*t);
    }
    return {};
  });
  if (!seen) return std::unexpected(seen.error());
  // The callback runs only for fields that are there, so a missing `type` has to be caught
  // afterwards through the seen flags. `delta` may be absent.
  if (!(*seen)[0]) return std::unexpected(sj::missing_field(v, "type"));
  return d;
}

}  // namespace

// Fails on invalid JSON, on a field that cannot be read and on a missing `type`, each time with
// the reader's rendered message. A line without assistantMessageEvent is accepted and leaves that
// member empty.
util::Result<PiRpcEnvelope> read_rpc_envelope(std::string_view line) {
  auto parsed = sj::parse(line);
  if (!parsed) return util::fail(parsed.error().render());
  // Position 0 is the required `type`; the callback and the seen check below both rely on it.
  static const sj::FieldTable table{"type", "assistantMessageEvent"};
  PiRpcEnvelope e;
  auto seen =
      sj::read_fields(*parsed, table, "struct PiRpcEnvelope", [&](std::size_t i, const sj::Value& f) -> sj::Read<void> {
        if (i == 0) {
          auto t = sj::read_string(f);
          if (!t) return std::unexpected(t.error());
          e.type = std::move(*t);
        } else {
          auto d = sj::read_optional(f, read_delta);
          if (!d) return std::unexpected(d.error());
          e.assistant_message_event = std::move(*d);
        }
        return {};
      });
  if (!seen) return util::fail(seen.error().render());
  if (!(*seen)[0]) return util::fail(sj::missing_field(*parsed, "type").render());
  return e;
}

}  // namespace engine::pi_family

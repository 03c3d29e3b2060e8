/*
 * Turns an engine and its provider record into a channel (API kind, base URL, key, model) and
 * carries one prompt over it. resolve_channel gathers the four values from the provider's
 * environment variables and the record itself, and fails if the URL, key or model is absent.
 * ask_model then builds one body for the channel's kind and posts it to each candidate URL in turn
 * until one yields text. The kind decides the headers, path, body shape and reply parser, so a new
 * kind must be handled in all of these. The Services hook is the one piece of shared state.
 */
#include "memory/review_channel.hpp"

#include <chrono>

#include "platform/http_client.hpp"
#include "provider_files/launch_env.hpp"
#include "util/utf8.hpp"

namespace memory::review {

namespace {

constexpr std::string_view kWideContext = "[1m]";
constexpr std::size_t kErrorBodyChars = 300;
constexpr int kMaxTokens = 2048;

// Answers the trimmed copy, so callers get values without surrounding space, and blank text counts
// as absent.
std::optional<std::string> nonblank(std::string_view text) {
  auto t = util::trim_unicode_space(text);
  if (t.empty()) return std::nullopt;
  return t;
}

// A variable set to blank is treated like an unset one, which lets the search go on to the next
// source.
std::optional<std::string> env_value(const platform::env::Environment& env, std::string_view name) {
  auto it = env.find(std::string(name));
  if (it == env.end()) return std::nullopt;
  return nonblank(it->second);
}

std::optional<std::string> provider_text(const config::ProviderRecord& provider, std::string_view name) {
  if (!provider.is_object()) return std::nullopt;
  auto it = provider.find(name);
  return provider_files::value_nonempty_str(it == provider.end() ? nullptr : &*it);
}

// The engine name settles the kind except for "codex", where the configToml text is searched for
// the responses setting. A record that is no object, or has no such string, means the chat format.
ChannelKind kind_for(std::string_view engine, const config::ProviderRecord& provider) {
  if (engine == "claude") return ChannelKind::Anthropic;
  if (engine != "codex") return ChannelKind::OpenAi;
  auto it = provider.is_object() ? provider.find("configToml") : provider.end();
  if (it == provider.end() || !it->is_string()) return ChannelKind::OpenAi;
  // Dropping spaces lets `wire_api = "responses"` and `wire_api="responses"` match the same search
  // text.
  std::string packed;
  for (char c : it->get_ref<const std::string&>())
    if (c != ' ') packed += c;
  return packed.find(R"(wire_api="responses")") != std::string::npos ? ChannelKind::OpenAiResponses
                                                                     : ChannelKind::OpenAi;
}

std::optional<std::string> channel_model(std::string_view engine, const config::ProviderRecord& provider,
                                         const platform::env::Environment& env,
                                         const std::optional<std::string>& model) {
  // A blank model or the word "default" counts as no choice, so the fallbacks below apply.
  std::optional<std::string> explicit_model = model ? nonblank(*model) : std::nullopt;
  if (explicit_model == "default") explicit_model.reset();
  if (engine == "claude") {
    // The hook may be unset, so it is tested before the call. It receives the explicit model, and
    // an absent or blank answer falls through to the Sonnet variable, then the Haiku one, then the
    // record's own model.
    const auto& effective = services().claude_effective_model;
    if (effective)
      if (auto chosen = effective(explicit_model, &provider, env))
        if (auto t = nonblank(*chosen)) return t;
    if (auto v = env_value(env, "ANTHROPIC_DEFAULT_SONNET_MODEL")) return v;
    if (auto v = env_value(env, "ANTHROPIC_DEFAULT_HAIKU_MODEL")) return v;
    return provider_text(provider, "model");
  }
  // For other engines the caller's choice comes first, then the record, then the two environment
  // variables.
  if (explicit_model) return explicit_model;
  if (auto v = provider_text(provider, "model")) return v;
  if (auto v = env_value(env, "ANTHROPIC_MODEL")) return v;
  return env_value(env, "KIMI_MODEL_NAME");
}

// "v" and one or more ASCII digits.
bool is_version_segment(std::string_view segment) {
  // The size test rejects a bare "v"; "v1" and "v10" pass, while "v1beta" fails at the 'b'.
  if (segment.size() < 2 || segment.front() != 'v') return false;
  for (char c : segment.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// The text strings of an array's elements, joined; `typed` keeps only those
// whose "type" is "text".
std::string joined_texts(const nlohmann::json& items, bool typed) {
  // Pieces are joined without a separator. If nothing qualifies the result is an empty string,
  // which reply_text later turns into none.
  std::string out;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    if (typed) {
      auto type = item.find("type");
      // A "type" that is not a string simply compares unequal, so the element is skipped without
      // an exception.
      if (type == item.end() || *type != "text") continue;
    }
    auto text = item.find("text");
    if (text != item.end() && text->is_string()) out += text->get_ref<const std::string&>();
  }
  return out;
}

std::optional<std::string> anthropic_text(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto content = reply.find("content");
  if (content == reply.end() || !content->is_array()) return std::nullopt;
  return joined_texts(*content, true);
}

std::optional<std::string> chat_text(const nlohmann::json& reply) {
  static const auto pointer = nlohmann::json::json_pointer("/choices/0/message/content");
  // contains is checked first because at would throw on a missing path, for example when "choices"
  // is empty.
  if (!reply.is_object() || !reply.contains(pointer)) return std::nullopt;
  const auto& content = reply.at(pointer);
  // The content may be one string or an array of parts; parts are joined whatever their "type".
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) return joined_texts(content, false);
  return std::nullopt;
}

std::optional<std::string> responses_text(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto output = reply.find("output");
  if (output == reply.end() || !output->is_array()) return std::nullopt;
  std::string out;
  for (const auto& item : *output) {
    if (!item.is_object()) continue;
    auto content = item.find("content");
    // Output items without a content array add nothing, and the texts of the others are joined in
    // order.
    if (content != item.end() && content->is_array()) out += joined_texts(*content, false);
  }
  return out;
}

http::Headers kind_headers(const ReviewChannel& channel) {
  http::Headers headers = {{"content-type", "application/json"}};
  // The Anthropic kind sends the key twice, here as x-api-key and below as a bearer token, so an
  // endpoint that reads either header finds it.
  if (channel.kind == ChannelKind::Anthropic) {
    headers.emplace_back("x-api-key", channel.api_key);
    headers.emplace_back("anthropic-version", "2023-06-01");
  }
  headers.emplace_back("authorization", "Bearer " + channel.api_key);
  return headers;
}

// One attempt: the reply text, or the error recorded for this URL.
util::Result<std::string> attempt(const ReviewChannel& channel, const std::string& url, const std::string& body) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = kind_headers(channel);
  request.body = body;
  // Both limits are set per attempt, so a channel with two candidate URLs can take about twice the
  // 60 seconds.
  request.connect_timeout = std::chrono::seconds(10);
  request.total_timeout = std::chrono::seconds(60);
  // The key travels in the headers: it may follow a redirect only to the
  // server it was meant for.
  request.redirects_within_origin = true;
  request.max_redirects = 10;
  auto outcome = http::perform(request);
  if (!outcome.response) {
    // Tells a body that broke off or could not be decoded from a request that got no answer. With
    // a known status the former becomes a response with an empty body: a 500 is then reported as
    // "HTTP 500", and a 200 fails below as not being JSON.
    const bool unread = outcome.failure && (outcome.failure->kind == http::FailureKind::ResponseBody ||
                                            outcome.failure->kind == http::FailureKind::Decode);
    // A head that arrived before the body broke still has its status to report.
    if (!unread || outcome.failure->status == 0)
      return util::fail(url + ": " +
                        (outcome.failure ? outcome.failure->message : outcome.aborted.value_or("no response")));
    outcome.response = http::Response{outcome.failure->status, {}, {}};
  }
  const auto& response = *outcome.response;
  if (response.status < 200 || response.status > 299)
    return util::fail(url + ": " + http_error_text(response.status, response.body));
  // With exceptions turned off, bad JSON comes back as a discarded value, so it becomes this URL's
  // error and ask_model can try the next one.
  auto parsed = nlohmann::json::parse(response.body, nullptr, false);
  if (parsed.is_discarded()) return util::fail(url + ": reply was not JSON");
  auto text = reply_text(channel, parsed);
  if (!text) return util::fail(url + ": reply carried no text");
  return std::move(*text);
}

}  // namespace

std::string_view kind_text(ChannelKind kind) {
  switch (kind) {
    case ChannelKind::Anthropic: return "anthropic";
    case ChannelKind::OpenAiResponses: return "openai-responses";
    // Leaves the switch for the final return, so there is a result on every path.
    case ChannelKind::OpenAi: break;
  }
  return "openai";
}

// The reference is mutable so that the hook can be installed from outside. No lock is taken here,
// so the hook must not be replaced while a review may be reading it.
Services& services() {
  static Services s;
  return s;
}

std::optional<std::string> first_channel_value(const platform::env::Environment& env,
                                               const config::ProviderRecord& provider,
                                               std::initializer_list<std::string_view> names) {
  // The order of names outranks the source: a record's ANTHROPIC_BASE_URL beats an OPENAI_BASE_URL
  // from the environment. For one name, the environment is asked before the record.
  for (auto name : names) {
    if (auto v = env_value(env, name)) return v;
    if (auto v = provider_text(provider, name)) return v;
  }
  return std::nullopt;
}

util::Result<ReviewChannel> resolve_channel(std::string_view engine, const config::ProviderRecord& provider,
                                            const std::optional<std::string>& model) {
  const auto env = provider_files::provider_env_vars(engine, provider);
  ReviewChannel channel;
  channel.kind = kind_for(engine, provider);
  auto base = first_channel_value(
      env, provider, {"ANTHROPIC_BASE_URL", "OPENAI_BASE_URL", "KIMI_BASE_URL", "XAI_API_BASE_URL", "baseUrl"});
  if (!base) return util::fail("channel has no base URL");
  auto key = first_channel_value(env, provider,
                                 {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "KIMI_API_KEY",
                                  "XAI_API_KEY", "apiKey"});
  if (!key) return util::fail("channel has no API key");
  auto chosen = channel_model(engine, provider, env, model);
  // Cuts one trailing "[1m]" marker from the model name before it is sent. A name that consists of
  // the marker alone becomes empty, which the next check refuses.
  if (chosen && chosen->ends_with(kWideContext)) chosen->resize(chosen->size() - kWideContext.size());
  if (!chosen || chosen->empty()) return util::fail("channel has no model");
  channel.base_url = std::move(*base);
  channel.api_key = std::move(*key);
  channel.model = std::move(*chosen);
  return channel;
}

std::vector<std::string> candidate_endpoints(const ReviewChannel& channel) {
  std::string base = util::trim_unicode_space(channel.base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string_view path = channel.kind == ChannelKind::Anthropic         ? "/messages"
                                : channel.kind == ChannelKind::OpenAiResponses ? "/responses"
                                                                               : "/chat/completions";
  // Without any slash the whole base counts as its last segment.
  const auto slash = base.rfind('/');
  const std::string_view last = slash == std::string::npos ? std::string_view(base) : std::string_view(base).substr(slash + 1);
  // A base that already ends in a version, such as "/v1", gets a single URL, since adding another
  // "/v1" would double it.
  if (is_version_segment(last)) return {base + std::string(path)};
  std::string plain = base + std::string(path);
  std::string versioned = base + "/v1" + std::string(path);
  // Order matters, as ask_model stops at the first success: the Anthropic kind tries the "/v1"
  // form first, the others try the base as given.
  if (channel.kind == ChannelKind::Anthropic) return {std::move(versioned), std::move(plain)};
  return {std::move(plain), std::move(versioned)};
}

// Each kind names the token limit and the prompt in its own way; the responses kind takes the
// prompt as a plain string and gets no temperature.
nlohmann::ordered_json request_body(const ReviewChannel& channel, std::string_view prompt) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["model"] = channel.model;
  const auto messages = [&] {
    nlohmann::ordered_json message = nlohmann::ordered_json::object();
    message["role"] = "user";
    message["content"] = std::string(prompt);
    return nlohmann::ordered_json::array({std::move(message)});
  };
  switch (channel.kind) {
    case ChannelKind::Anthropic:
      body["max_tokens"] = kMaxTokens;
      body["temperature"] = 0;
      body["messages"] = messages();
      break;
    case ChannelKind::OpenAiResponses:
      body["max_output_tokens"] = kMaxTokens;
      body["input"] = std::string(prompt);
      break;
    case ChannelKind::OpenAi:
      body["max_tokens"] = kMaxTokens;
      body["temperature"] = 0;
      body["stream"] = false;
      body["messages"] = messages();
      break;
  }
  return body;
}

std::optional<std::string> reply_text(const ReviewChannel& channel, const nlohmann::json& reply) {
  std::optional<std::string> text;
  switch (channel.kind) {
    case ChannelKind::Anthropic: text = anthropic_text(reply); break;
    case ChannelKind::OpenAiResponses: text = responses_text(reply); break;
    case ChannelKind::OpenAi: text = chat_text(reply); break;
  }
  // Blank text counts as no reply, so attempt reports an error and the next URL gets its turn.
  // Other text is returned untrimmed.
  if (!text || util::trim_unicode_space(*text).empty()) return std::nullopt;
  return text;
}

std::string http_error_text(long status, std::string_view body) {
  const auto trimmed = util::trim_unicode_space(body);
  // Trimming comes first, so a body of mere whitespace gives "HTTP 502" with no dangling colon.
  if (trimmed.empty()) return "HTTP " + std::to_string(status);
  // The outcome goes to the front end as JSON text, which a body that is not
  // UTF-8 could not be written into.
  return "HTTP " + std::to_string(status) + ": " + util::lossy_utf8(util::prefix_chars(trimmed, kErrorBodyChars));
}

util::Result<std::string> ask_model(const ReviewChannel& channel, std::string_view prompt) {
  // Serialized once, because the body doesn't depend on the URL.
  const auto body = request_body(channel, prompt).dump();
  std::optional<std::string> recorded;
  for (const auto& url : candidate_endpoints(channel)) {
    auto text = attempt(channel, url, body);
    if (text) return text;
    // Any failure, be it a timeout, a 401 or a reply without text, moves on to the next URL and
    // overwrites the earlier error. After a 404 and then a 401, the caller sees the 401.
    recorded = std::move(text).error();
  }
  return util::fail(recorded.value_or("no candidate endpoint succeeded"));
}

}  // namespace memory::review

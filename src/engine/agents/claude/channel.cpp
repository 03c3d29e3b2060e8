/*
 * Decides which model a Claude launch asks for and which model its run is compared with, and
 * writes a provider's environment into a private settings file named on the command line. Staging
 * turns the provider's JSON and the environment into one document and records the file's path in
 * the command. The two model computations are separate: the requested id keeps a context suffix,
 * the compared id drops it. The comparison first merges settings into a record, later texts
 * overriding earlier ones, and consults the table scanned from the program for what the record
 * leaves open.
 */
#include "engine/agents/claude/channel.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/agents/claude/adapter.hpp"
#include "engine/agents/claude/models.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/resolve.hpp"
#include "engine/run/staging.hpp"
#include "platform/file_read.hpp"
#include "util/ascii.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace {

// Matched case-sensitively and only at the end of an id.
constexpr std::string_view kClaudeContextSuffix = "[1m]";

}  // namespace

nlohmann::ordered_json blank_claude_provider_env() {
  // An ordered object keeps insertion order, so the list below also fixes the key order of the
  // dumped file; a later assignment to an existing key keeps its place.
  auto env = nlohmann::ordered_json::object();
  for (auto key : {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_MODEL",
                   "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                   "ANTHROPIC_DEFAULT_FABLE_MODEL", "ANTHROPIC_SMALL_FAST_MODEL", "CLAUDE_CODE_USE_BEDROCK",
                   "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY", "CLAUDE_CODE_OAUTH_TOKEN",
                   "CLAUDE_CODE_API_KEY_FILE_DESCRIPTOR", "CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR"})
    env[key] = "";
  return env;
}

// The arguments are added last, so a command whose staging failed does not point at a half-written
// file. Each failure returns a status whose text names the failed step.
util::Status stage_claude_channel(const nlohmann::ordered_json& provider, const platform::env::Environment& env,
                                  const LaunchRequest& request, EngineCommand& command, const fs::path& app_home) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // Only these two keys are taken from the provider's config; a missing or non-object config adds
  // nothing.
  if (auto it = provider.find("settingsConfig"); it != provider.end() && it->is_object()) {
    for (auto key : {"model", "alwaysThinkingEnabled"})
      if (auto v = it->find(key); v != it->end()) doc[key] = *v;
  }
  // Blanks come first and real values overwrite them, so a run that sets only ANTHROPIC_BASE_URL
  // leaves the other fourteen blank. Variables outside the list are appended after them.
  auto env_obj = blank_claude_provider_env();
  for (auto& [k, v] : env) env_obj[k] = v;
  doc["env"] = std::move(env_obj);
  // An absent or blank request becomes "default"; any other text is written untrimmed.
  doc["model"] = request.model && !util::trim_unicode_space(*request.model).empty() ? *request.model : "default";
  doc["apiKeyHelper"] = "";
  std::string text;
  // dump() throws on strings that are not valid UTF-8, which environment values may contain; that
  // becomes a failed status here.
  try {
    text = doc.dump();
  } catch (const std::exception&) {
    return util::fail("Cannot serialize Claude channel settings");
  }
  const auto dir = app_home / "claude-staging";
  if (auto made = staging_private_dir(dir, true); !made) return util::fail("create Claude staging directory: " + made.error());
  // A new UUID per call keeps launches that share app_home from writing to the same file.
  const auto file = dir / fmt::format("channel-{}.json", util::new_uuid());
  auto fd = create_staging_file(file);
  if (!fd) return util::fail("create private Claude settings: " + fd.error());
  // Recorded before the write, so the path is listed in the command even if writing or closing
  // fails.
  command.staging_paths.push_back(file);
  auto written = write_staging_bytes(*fd, text);
  // Closed before the write result is checked, so the descriptor is released on both paths.
  // close() can itself report a write error, hence its result counts too.
  const bool closed = ::close(*fd) == 0;
  if (!written) return util::fail("write private Claude settings: " + written.error());
  if (!closed) return util::fail(std::string("write private Claude settings: ") + std::strerror(errno));
  command.command.args.push_back("--settings");
  command.command.args.push_back(file.string());
  return {};
}

// Without a provider the request is resolved through the user's own Claude settings; with one,
// only the provider's JSON and environment count. An empty return means neither the request nor
// the channel names a model.
std::optional<std::string> claude_effective_model(const std::optional<std::string>& requested,
                                                  const nlohmann::ordered_json* provider,
                                                  const platform::env::Environment& env) {
  if (!provider) {
    if (requested) return models::claude::resolve_model_alias(*requested);
    return std::nullopt;
  }
  // The environment variable wins; the provider's settingsConfig model is read only when it yields
  // nothing.
  auto channel = staged_env_value(env, "ANTHROPIC_MODEL");
  if (!channel) {
    const auto ptr = nlohmann::ordered_json::json_pointer("/settingsConfig/model");
    // contains() comes first because at() throws when the path does not exist.
    if (provider->contains(ptr) && provider->at(ptr).is_string()) {
      auto t = util::trim_unicode_space(provider->at(ptr).get_ref<const std::string&>());
      if (!t.empty()) channel = t;
    }
  }
  std::optional<std::string> chosen;
  // A blank request or the exact word "default" leaves the choice to the channel.
  if (requested && !util::trim_unicode_space(*requested).empty() && *requested != "default") chosen = *requested;
  else chosen = channel;
  if (!chosen) return std::nullopt;
  std::string id = *chosen;
  // The suffix is set aside so that the alias compares equal: "opus[1m]" is looked up as "opus",
  // and a variable value of "x" gives "x[1m]".
  const bool had = id.ends_with(kClaudeContextSuffix);
  if (had) id.resize(id.size() - kClaudeContextSuffix.size());
  if (id == "opus" || id == "sonnet" || id == "haiku" || id == "fable") {
    if (auto it = env.find("ANTHROPIC_DEFAULT_" + util::ascii_upper(id) + "_MODEL"); it != env.end()) id = it->second;
  }
  // A mapped id that already ends with the suffix does not get it twice.
  if (had && !id.ends_with(kClaudeContextSuffix)) id += kClaudeContextSuffix;
  return id;
}

// Fills a record, picks an id from it, then reduces an alias to a concrete id, returning nothing
// when that is impossible. A remote run without a provider has neither record nor table, so only
// an explicit id that is no alias comes back.
std::optional<std::string> claude_run_model(const LaunchRequest& request, const nlohmann::ordered_json* provider,
                                            const platform::env::Environment& provider_env, bool remote,
                                            const std::string& program) {
  const std::string requested = request.model ? *request.model : "default";
  models::claude::ClaudeSettings record;
  if (provider) {
    nlohmann::json env = nlohmann::json::object();
    for (auto& [k, v] : provider_env) env[k] = v;
    models::claude::read_claude_env_model(record, nlohmann::json{{"env", env}}.dump());
  } else if (!remote) {
    nlohmann::json env = nlohmann::json::object();
    // Process variables are merged first, so the settings files below override them. Their bytes
    // are made valid UTF-8 because dump() would throw otherwise.
    for (auto name : {"ANTHROPIC_MODEL", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY",
                      "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                      "ANTHROPIC_DEFAULT_FABLE_MODEL"})
      if (auto v = platform::env::get(name)) env[name] = util::strict_json::lossy_utf8(*v);
    models::claude::read_claude_env_model(record, nlohmann::json{{"env", env}}.dump());
    // Weakest to strongest: the user's folder before the workspace, and settings.json before
    // settings.local.json in each. Unreadable files are skipped.
    for (const auto& dir : {models::claude::claude_config_dir(), request.workspace / ".claude"})
      for (auto name : {"settings.json", "settings.local.json"})
        if (auto text = platform::file_read::read_capped(dir / name, platform::file_read::kMaxDocumentBytes))
          models::claude::read_claude_env_model(record, *text);
  }
  std::optional<models::claude::ClaudeModelTable> table;
  // The scan needs the program on this machine, so a remote run has no table.
  if (!remote) table = models::claude::parse_bundle_model_table(resolve::find_on_path("claude", program));
  std::string id = requested;
  if (requested == "default") {
    auto configured = models::claude::with_context_suffix(record);
    if (configured) id = *configured;
    else if (table && table->best) id = *table->best;
    else return std::nullopt;
  }
  // Aliases are stored without the suffix, so it must go before the lookup.
  if (id.ends_with(kClaudeContextSuffix)) id.resize(id.size() - kClaudeContextSuffix.size());
  if (auto mapped = models::claude::lookup_alias(record, id)) {
    id = *mapped;
    if (id.ends_with(kClaudeContextSuffix)) id.resize(id.size() - kClaudeContextSuffix.size());  // the run model never carries it
  }
  // Still an alias here means that the record has no mapping for it, leaving the table as the last
  // source.
  if (id == "default" || id == "opus" || id == "fable" || id == "sonnet" || id == "haiku") {
    if (!table) return std::nullopt;
    std::optional<std::string> cloud;
    for (auto [var, name] : {std::pair{"CLAUDE_CODE_USE_BEDROCK", "bedrock"}, std::pair{"CLAUDE_CODE_USE_VERTEX", "vertex"},
                             std::pair{"CLAUDE_CODE_USE_FOUNDRY", "foundry"}}) {
      // Only "1" and "true" switch a cloud on; with several on, the list order decides.
      auto it = record.cloud_switches.find(var);
      if (it != record.cloud_switches.end() && (it->second == "1" || it->second == "true")) {
        cloud = name;
        break;
      }
    }
    if (cloud) {
      // A cloud without its own entry gives no answer instead of the general default below.
      auto it = table->per_provider.find({id, *cloud});
      if (it == table->per_provider.end()) return std::nullopt;
      return it->second;
    }
    auto it = table->alias_defaults.find(id);
    if (it == table->alias_defaults.end()) return std::nullopt;
    return it->second;
  }
  return id;
}

namespace claude {

std::optional<std::string> ClaudeAdapter::effective_model(const std::optional<std::string>& requested,
                                                          const nlohmann::ordered_json* provider,
                                                          const platform::env::Environment& provider_env) const {
  return claude_effective_model(requested, provider, provider_env);
}

util::Status ClaudeAdapter::stage_channel(const nlohmann::ordered_json& provider,
                                          const platform::env::Environment& provider_env,
                                          const LaunchRequest& request, EngineCommand& command,
                                          const fs::path& app_home) const {
  return stage_claude_channel(provider, provider_env, request, command, app_home);
}

std::optional<std::optional<std::string>> ClaudeAdapter::comparison_model(
    const LaunchRequest& request, const nlohmann::ordered_json* provider,
    const platform::env::Environment& provider_env, bool remote, const std::string& program) const {
  // Claude compares every run: against its model, or null when it cannot be told.
  return std::optional<std::optional<std::string>>(std::in_place,
                                                   claude_run_model(request, provider, provider_env, remote, program));
}

// Without a model the launch event shows the model Claude Code's "default"
// alias resolves to.
std::optional<std::string> ClaudeAdapter::default_display_model() const {
  // With no model configured this returns the word "default" itself, so the optional is always
  // filled.
  return models::claude::resolve_model_alias("default");
}

}  // namespace claude

}  // namespace engine

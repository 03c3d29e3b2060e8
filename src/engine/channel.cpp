#include "engine/channel.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/cli_config.hpp"
#include "engine/agents/codex/provider_env.hpp"
#include "engine/models/claude.hpp"
#include "engine/run/resolve.hpp"
#include "engine/run/staging.hpp"
#include "platform/file_read.hpp"
#include "provider_files/launch_env.hpp"
#include "util/strict_json.hpp"
#include "util/toml_edit.hpp"
#include "util/utf8.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = "[1m]";

std::optional<std::string> env_value(const platform::env::Environment& env, const std::string& key) {
  auto it = env.find(key);
  if (it == env.end()) return std::nullopt;
  auto t = util::trim_unicode_space(it->second);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string sys_error(int err) { return std::strerror(err); }

// Links are skipped (never followed); a folder already on the stack is a cycle.
util::Status copy_tree(const fs::path& from, const fs::path& to, std::vector<fs::path>& stack) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return util::fail(sys_error(errno));
  if (S_ISLNK(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    auto canonical = fs::canonical(from, ec);
    if (ec) return util::fail(ec.message());
    for (auto& p : stack)
      if (p == canonical) return util::fail("cycle in Grok configuration directories");
    stack.push_back(canonical);
    if (::mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) return util::fail(sys_error(errno));
    fs::directory_iterator it(from, ec);
    if (ec) return util::fail(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return util::fail(ec.message());
      TRY(copy_tree(it->path(), to / it->path().filename(), stack));
    }
    if (ec) return util::fail(ec.message());
    stack.pop_back();
    return {};
  }
  if (!S_ISREG(st.st_mode)) return {};
  return copy_staging_file(from, to);
}

}  // namespace

nlohmann::ordered_json blank_claude_provider_env() {
  auto env = nlohmann::ordered_json::object();
  for (auto key : {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_MODEL",
                   "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                   "ANTHROPIC_DEFAULT_FABLE_MODEL", "ANTHROPIC_SMALL_FAST_MODEL", "CLAUDE_CODE_USE_BEDROCK",
                   "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY", "CLAUDE_CODE_OAUTH_TOKEN",
                   "CLAUDE_CODE_API_KEY_FILE_DESCRIPTOR", "CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR"})
    env[key] = "";
  return env;
}

namespace {

util::Status stage_claude(const ProviderJson& provider, const platform::env::Environment& env,
                          const LaunchRequest& request, EngineCommand& command, const fs::path& app_home) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (auto it = provider.find("settingsConfig"); it != provider.end() && it->is_object()) {
    for (auto key : {"model", "alwaysThinkingEnabled"})
      if (auto v = it->find(key); v != it->end()) doc[key] = *v;
  }
  auto env_obj = blank_claude_provider_env();
  for (auto& [k, v] : env) env_obj[k] = v;
  doc["env"] = std::move(env_obj);
  doc["model"] = request.model && !util::trim_unicode_space(*request.model).empty() ? *request.model : "default";
  doc["apiKeyHelper"] = "";
  std::string text;
  try {
    text = doc.dump();
  } catch (const std::exception&) {
    return util::fail("Cannot serialize Claude channel settings");
  }
  const auto dir = app_home / "claude-staging";
  if (auto made = staging_private_dir(dir, true); !made) return util::fail("create Claude staging directory: " + made.error());
  const auto file = dir / fmt::format("channel-{}.json", util::new_uuid());
  auto fd = create_staging_file(file);
  if (!fd) return util::fail("create private Claude settings: " + fd.error());
  command.staging_paths.push_back(file);
  auto written = write_staging_bytes(*fd, text);
  const bool closed = ::close(*fd) == 0;
  if (!written) return util::fail("write private Claude settings: " + written.error());
  if (!closed) return util::fail("write private Claude settings: " + sys_error(errno));
  command.command.args.push_back("--settings");
  command.command.args.push_back(file.string());
  return {};
}

util::Status stage_kimi(const platform::env::Environment& env, const LaunchRequest& request, EngineCommand& command) {
  auto model = request.model ? std::optional(util::trim_unicode_space(*request.model)) : std::nullopt;
  if (model && model->empty()) model.reset();
  if (!model) model = env_value(env, "KIMI_MODEL_NAME");
  if (!model) return util::fail("Select a model for the Kimi channel before sending");
  auto key = env_value(env, "KIMI_MODEL_API_KEY");
  if (!key) key = env_value(env, "KIMI_API_KEY");
  if (!key) return util::fail("The selected Kimi channel has no API key");
  auto type = env_value(env, "KIMI_MODEL_PROVIDER_TYPE").value_or("openai");
  if (type != "openai" && type != "anthropic" && type != "kimi")
    return util::fail("Unsupported Kimi channel provider type");
  if (!command.command.env) command.command.env.emplace();
  auto& out = *command.command.env;
  out["KIMI_MODEL_NAME"] = *model;
  out["KIMI_MODEL_API_KEY"] = *key;
  out["KIMI_MODEL_PROVIDER_TYPE"] = type;
  auto base = env_value(env, "KIMI_MODEL_BASE_URL");
  if (!base) base = env_value(env, "KIMI_BASE_URL");
  if (base) {
    out["KIMI_MODEL_BASE_URL"] = *base;
  } else {
    out.erase("KIMI_MODEL_BASE_URL");
    command.command.env_unset.push_back("KIMI_MODEL_BASE_URL");
  }
  if (request.effort) {
    auto effort = util::trim_unicode_space(*request.effort);
    if (!effort.empty()) out["KIMI_MODEL_THINKING_EFFORT"] = effort;
  }
  return {};
}

}  // namespace


util::Status stage_grok_home(const ProviderJson& provider, const LaunchRequest& request, EngineCommand& command,
                             const fs::path& app_home) {
  const auto real_home = cli_home_dir("GROK_HOME", ".grok");
  std::string text;
  {
    namespace fr = platform::file_read;
    auto read = fr::read_optional(real_home / "config.toml", fr::kMaxDocumentBytes);
    if (!read) return util::fail(fmt::format("read {}: {}", (real_home / "config.toml").string(), fr::reason(read.error())));
    if (*read) text = std::move(**read);
  }
  const auto grok_env = provider_files::provider_env_vars("grok", provider);
  text = TRY(provider_files::write_grok_config(text, provider));
  auto parsed = toml_edit::Document::parse(text);
  if (!parsed) return util::fail("Invalid Grok config TOML");
  auto& doc = *parsed;
  std::optional<std::string> model;
  if (request.model && !util::trim_unicode_space(*request.model).empty()) model = *request.model;
  if (!model) model = env_value(grok_env, "GROK_MODEL");
  if (!model) model = doc.get_string({"models", "default"});
  if (model) {
    if (doc.contains({"models"}) && !doc.is_table({"models"})) return util::fail("Grok models must be a table");
    if (auto st = doc.set({"models"}, {"default"}, *model); !st) return util::fail("Cannot serialize Grok channel config");
    if (doc.contains({"model"}) && !doc.is_table({"model"})) return util::fail("Grok model must be a table");
    const toml_edit::Path entry{"model", *model};
    if (doc.contains(entry) && !doc.is_table(entry)) return util::fail("Grok model entry must be a table");
    if (auto st = doc.set(entry, {"model"}, *model); !st) return util::fail("Cannot serialize Grok channel config");
    if (auto base = env_value(grok_env, "GROK_MODELS_BASE_URL"))
      if (auto st = doc.set(entry, {"base_url"}, *base); !st) return util::fail("Cannot serialize Grok channel config");
    auto key = env_value(grok_env, "XAI_API_KEY");
    if (!key) key = env_value(grok_env, "GROK_CODE_XAI_API_KEY");
    if (key) {
      auto e = entry;
      e.push_back("env_key");
      if (auto st = doc.remove(e); !st) return util::fail("Cannot serialize Grok channel config");
      if (auto st = doc.set(entry, {"api_key"}, *key); !st) return util::fail("Cannot serialize Grok channel config");
    }
  }
  const std::string serialised = doc.text();

  const auto staging = app_home / "grok-staging";
  if (auto made = staging_private_dir(staging, true); !made) return util::fail("create grok staging dir: " + made.error());
  const auto home = staging / fmt::format("grok-channel-{}", util::new_uuid());
  if (auto made = staging_private_dir(home, false); !made) return util::fail("create private grok home: " + made.error());
  command.staging_paths.push_back(home);

  std::error_code ec;
  if (fs::is_directory(real_home, ec)) {
    fs::directory_iterator it(real_home, ec);
    if (ec) return util::fail("read grok home: " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return util::fail("read grok home entry: " + ec.message());
      const auto name = it->path().filename().string();
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) return util::fail("read grok home entry: " + sys_error(errno));
      if (S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode) && name != "skills") continue;
      if (name.ends_with(".lock")) continue;
      std::vector<fs::path> stack;
      if (auto copied = copy_tree(it->path(), home / name, stack); !copied)
        return util::fail("copy grok configuration input: " + copied.error());
    }
    if (ec) return util::fail("read grok home entry: " + ec.message());
  }
  // The copied config.toml gives way to the channel's own.
  ::unlink((home / "config.toml").c_str());
  if (auto w = write_staging_file(home / "config.toml", serialised); !w)
    return util::fail("write grok channel config: " + w.error());
  const auto sessions = real_home / "sessions";
  fs::create_directories(sessions, ec);
  if (ec) return util::fail("create grok sessions dir: " + ec.message());
  if (::symlink(sessions.c_str(), (home / "sessions").c_str()) != 0)
    return util::fail("link grok session history: " + sys_error(errno));
  if (!command.command.env) command.command.env.emplace();
  auto& out = *command.command.env;
  out["GROK_HOME"] = home.string();
  for (auto name : {"GROK_CONFIG", "GROK_CONFIG_PATH"}) {
    out.erase(name);
    command.command.env_unset.push_back(name);
  }
  return {};
}

util::Status stage_channel(std::string_view engine, const ProviderJson& provider,
                           const platform::env::Environment& provider_env, const LaunchRequest& request,
                           EngineCommand& command, const config::Locations& where) {
  if (engine == "claude") return stage_claude(provider, provider_env, request, command, where.app_home);
  if (engine == "kimi") return stage_kimi(provider_env, request, command);
  if (engine == "codex") return codex_provider_env::write_channel_config(command.command, provider, provider_env, request);
  if (engine == "grok") return stage_grok_home(provider, request, command, where.app_home);
  return {};
}

std::optional<std::string> claude_effective_model(const std::optional<std::string>& requested,
                                                  const ProviderJson* provider,
                                                  const platform::env::Environment& env) {
  if (!provider) {
    if (requested) return models::claude::resolve_model_alias(*requested);
    return std::nullopt;
  }
  auto channel = env_value(env, "ANTHROPIC_MODEL");
  if (!channel) {
    const auto ptr = nlohmann::ordered_json::json_pointer("/settingsConfig/model");
    if (provider->contains(ptr) && provider->at(ptr).is_string()) {
      auto t = util::trim_unicode_space(provider->at(ptr).get_ref<const std::string&>());
      if (!t.empty()) channel = t;
    }
  }
  std::optional<std::string> chosen;
  if (requested && !util::trim_unicode_space(*requested).empty() && *requested != "default") chosen = *requested;
  else chosen = channel;
  if (!chosen) return std::nullopt;
  std::string id = *chosen;
  const bool had = id.ends_with(kSuffix);
  if (had) id.resize(id.size() - kSuffix.size());
  if (id == "opus" || id == "sonnet" || id == "haiku" || id == "fable") {
    std::string upper = id;
    for (auto& c : upper) c = static_cast<char>(c - 'a' + 'A');
    if (auto it = env.find("ANTHROPIC_DEFAULT_" + upper + "_MODEL"); it != env.end()) id = it->second;
  }
  if (had && !id.ends_with(kSuffix)) id += kSuffix;
  return id;
}

std::optional<std::string> claude_run_model(const LaunchRequest& request, const ProviderJson* provider,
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
    for (auto name : {"ANTHROPIC_MODEL", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY",
                      "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                      "ANTHROPIC_DEFAULT_FABLE_MODEL"})
      if (auto v = platform::env::get(name)) env[name] = util::strict_json::lossy_utf8(*v);
    models::claude::read_claude_env_model(record, nlohmann::json{{"env", env}}.dump());
    for (const auto& dir : {models::claude::claude_config_dir(), request.workspace / ".claude"})
      for (auto name : {"settings.json", "settings.local.json"})
        if (auto text = platform::file_read::read_capped(dir / name, platform::file_read::kMaxDocumentBytes))
          models::claude::read_claude_env_model(record, *text);
  }
  std::optional<models::claude::ClaudeModelTable> table;
  if (!remote) table = models::claude::parse_bundle_model_table(resolve::find_on_path("claude", program));
  std::string id = requested;
  if (requested == "default") {
    auto configured = models::claude::with_context_suffix(record);
    if (configured) id = *configured;
    else if (table && table->best) id = *table->best;
    else return std::nullopt;
  }
  if (id.ends_with(kSuffix)) id.resize(id.size() - kSuffix.size());
  if (auto mapped = models::claude::lookup_alias(record, id)) {
    id = *mapped;
    if (id.ends_with(kSuffix)) id.resize(id.size() - kSuffix.size());  // the run model never carries it
  }
  if (id == "default" || id == "opus" || id == "fable" || id == "sonnet" || id == "haiku") {
    if (!table) return std::nullopt;
    std::optional<std::string> cloud;
    for (auto [var, name] : {std::pair{"CLAUDE_CODE_USE_BEDROCK", "bedrock"}, std::pair{"CLAUDE_CODE_USE_VERTEX", "vertex"},
                             std::pair{"CLAUDE_CODE_USE_FOUNDRY", "foundry"}}) {
      auto it = record.cloud_switches.find(var);
      if (it != record.cloud_switches.end() && (it->second == "1" || it->second == "true")) {
        cloud = name;
        break;
      }
    }
    if (cloud) {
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

}  // namespace engine

/*
 * Turns one provider record into what an agent needs: single fields, a launch environment, an
 * edited Grok config text and a short summary. provider_field is the shared lookup; it tries the
 * record's own member first and then the engine's variable in the record's env maps.
 * provider_env_vars goes the other way round: it copies the env maps first and uses fields to fill
 * variables that are still absent. The code here returns values and writes no files, and its only
 * lasting state is a constant table of refused names.
 */
#include "provider_files/launch_env.hpp"

#include <cstdio>
#include <set>

#include "util/ascii.hpp"
#include "util/json_member.hpp"
#include "util/toml_edit.hpp"
#include "util/diag.hpp"
#include "util/utf8.hpp"

namespace provider_files {

using ojson = nlohmann::ordered_json;

namespace {

// settingsConfig.env first, then the record's own env; each only when an object.
std::vector<const ojson*> env_maps(const ojson& record) {
  // The order is the precedence, since the users of this list stop at the first map with a usable
  // value. The pointers refer to values inside the record, so they must not outlive it.
  std::vector<const ojson*> maps;
  if (const auto* sc = util::json_member(record, "settingsConfig"))
    if (const auto* env = util::json_member(*sc, "env"); env && env->is_object()) maps.push_back(env);
  if (const auto* env = util::json_member(record, "env"); env && env->is_object()) maps.push_back(env);
  return maps;
}

// A blank or non-string key counts as no key, so callers can go on to their next source.
std::optional<std::string> auth_openai_key(const ojson& record) {
  if (const auto* sc = util::json_member(record, "settingsConfig"))
    if (const auto* auth = util::json_member(*sc, "auth")) return value_nonempty_str(util::json_member(*auth, "OPENAI_API_KEY"));
  return std::nullopt;
}

// An empty result means there is no variable to look up, whether the field is unknown or the
// engine lacks one, as with "model" for codex.
std::string_view field_variable(const EngineEnvKeys& keys, std::string_view field) {
  if (field == "baseUrl") return keys.base_url;
  if (field == "apiKey") return keys.api_key;
  if (field == "model") return keys.model;
  return {};
}

}  // namespace

// The views point at string literals, so the result may be kept for any length of time. An unknown
// engine gets three empty names, which the callers treat as having no variable rather than as an
// error.
EngineEnvKeys engine_env_keys(std::string_view engine) {
  if (engine == "claude") return {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL"};
  if (engine == "kimi") return {"KIMI_BASE_URL", "KIMI_API_KEY", "KIMI_MODEL_NAME"};
  if (engine == "grok") return {"GROK_BASE_URL", "GROK_API_KEY", "GROK_MODEL"};
  if (engine == "codex") return {"OPENAI_BASE_URL", "OPENAI_API_KEY", ""};
  return {};
}

// Takes null, so a json_member lookup can be passed straight in. " k1 " gives "k1"; "   ", a
// number or a missing member gives nullopt.
std::optional<std::string> value_nonempty_str(const ojson* value) {
  if (!value || !value->is_string()) return std::nullopt;
  auto t = util::trim_unicode_space(value->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

// A blank value does not end the search. For kimi and "apiKey", a record with apiKey "  " goes on
// to KIMI_API_KEY in settingsConfig.env, then to the same name in the record's own env.
std::optional<std::string> provider_field(std::string_view engine, const ojson& record, std::string_view field) {
  if (auto v = value_nonempty_str(util::json_member(record, field))) return v;
  auto variable = field_variable(engine_env_keys(engine), field);
  if (variable.empty()) return std::nullopt;
  for (const auto* map : env_maps(record))
    if (auto v = value_nonempty_str(util::json_member(*map, variable))) return v;
  return std::nullopt;
}

// The key in settingsConfig.auth goes first here, ahead of the record's apiKey; provider_env_vars
// turns to it only when the env maps and the field gave nothing.
std::optional<std::string> codex_api_key(const ojson& record) {
  if (auto v = auth_openai_key(record)) return v;
  return provider_field("codex", record, "apiKey");
}

bool is_blocked_env_key(std::string_view name) {
  static const std::set<std::string, std::less<>> kNames = {
      "NODE_OPTIONS", "NODE_REPL_EXTERNAL_MODULE", "NODE_EXTRA_CA_CERTS", "BASH_ENV", "ENV", "SHELLOPTS",
      "PYTHONSTARTUP", "PYTHONINSPECT", "PYTHONPATH", "RUBYOPT", "PERL5OPT", "PATH", "HTTP_PROXY", "HTTPS_PROXY",
      "ALL_PROXY", "GIT_SSH", "GIT_SSH_COMMAND", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_COUNT",
      "GIT_TEMPLATE_DIR", "GIT_EXEC_PATH", "SSH_ASKPASS", "PROMPT_COMMAND", "EDITOR", "GIT_PAGER", "PAGER", "IFS",
      // the same risks on Linux: exported shell functions' carriers aside, these
      // make git, Python, Perl, Ruby or Node load code from elsewhere
      "GIT_ASKPASS", "GIT_CONFIG_PARAMETERS", "PYTHONHOME", "PERL5LIB", "RUBYLIB", "NODE_PATH"};
  // Prefixes cover families without a fixed list of names, such as GIT_CONFIG_KEY_0,
  // GIT_CONFIG_KEY_1 and so on.
  static constexpr std::string_view kPrefixes[] = {"DYLD_", "LD_", "GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_",
                                                   "BASH_FUNC_"};
  // Both tables are upper case and the name is folded to match: "ld_preload" becomes "LD_PRELOAD"
  // and hits "LD_". An entry added in lower case would never match.
  auto upper = util::ascii_upper(name);
  for (auto prefix : kPrefixes)
    if (std::string_view(upper).starts_with(prefix)) return true;
  return kNames.contains(upper);
}

platform::env::Environment provider_env_vars(std::string_view engine, const ojson& record) {
  platform::env::Environment env;
  for (const auto* map : env_maps(record)) {
    for (auto it = map->begin(); it != map->end(); ++it) {
      const auto& name = it.key();
      // The first map wins for a name it really supplied. A name skipped below, for example as
      // blank, is not in env yet, so the second map may still provide it.
      if (env.contains(name)) continue;
      // A refused name is logged without its value and skipped; the remaining variables still go
      // through.
      if (is_blocked_env_key(name)) {
        diag::warn(diag::Component::provider_files, "refusing to inject blocked env key: {}", name.c_str());
        continue;
      }
      // Numbers and booleans become their JSON text, so 1 gives "1" and true gives "true". Null,
      // arrays and objects have no such form and are left out.
      std::string text;
      const auto& v = it.value();
      if (v.is_string())
        text = v.get<std::string>();
      else if (v.is_number())
        text = v.dump();
      else if (v.is_boolean())
        text = v.get<bool>() ? "true" : "false";
      else
        continue;
      // Trimming serves the blank test alone: the stored text keeps its outer spaces, while a
      // value filled in from a field below is stored trimmed.
      if (util::trim_unicode_space_view(text).empty()) continue;
      env.emplace(name, std::move(text));
    }
  }
  // Usable strings from the env maps are already in env, so what this loop adds comes from the
  // record's own baseUrl, apiKey or model.
  auto keys = engine_env_keys(engine);
  for (std::string_view field : {"baseUrl", "apiKey", "model"}) {
    auto variable = std::string(field_variable(keys, field));
    if (variable.empty() || env.contains(variable)) continue;
    if (auto v = provider_field(engine, record, field)) env.emplace(variable, std::move(*v));
  }
  if (engine == "codex" && !env.contains("OPENAI_API_KEY"))
    if (auto v = auth_openai_key(record)) env.emplace("OPENAI_API_KEY", std::move(*v));
  if (engine == "grok") {
    if (auto it = env.find("GROK_BASE_URL"); it != env.end()) {
      // Copied before the erase, which would leave a reference into the entry dangling.
      auto base = it->second;
      env.erase(it);
      while (!base.empty() && base.back() == '/') base.pop_back();
      env.emplace("GROK_MODELS_BASE_URL", base);
      env.emplace("GROK_XAI_API_BASE_URL", base);
      env.emplace("GROK_CLI_CHAT_PROXY_BASE_URL", base);
      env.emplace("GROK_MODELS_LIST_URL", base + "/models");
    }
    if (auto it = env.find("GROK_API_KEY"); it != env.end()) {
      auto key = it->second;
      env.erase(it);
      env.emplace("XAI_API_KEY", std::move(key));
    }
  }
  return env;
}

// Works on text and returns the edited text; storing it is left to the caller. The first failing
// edit returns its error, so half-edited text never gets out.
util::Result<std::string> write_grok_config(const std::string& toml_text, const ojson& record) {
  auto doc_result = toml_edit::Document::parse(toml_text);
  if (!doc_result) return util::fail("Invalid legacy Grok config TOML");
  auto& doc = *doc_result;
  // A missing key passes, as the edits below can create it. A key of another type is refused
  // before the first edit.
  for (const char* key : {"endpoints", "models", "model"})
    if (doc.contains({key}) && !doc.is_table({key})) return util::fail(fmt::format("Grok config {} must be a table", key));
  if (auto base = provider_field("grok", record, "baseUrl")) {
    while (!base->empty() && base->back() == '/') base->pop_back();
    TRY(doc.set({"endpoints"}, {"models_base_url"}, *base));
    TRY(doc.set({"endpoints"}, {"xai_api_base_url"}, *base));
    TRY(doc.set({"endpoints"}, {"cli_chat_proxy_base_url"}, *base));
    TRY(doc.set({"endpoints"}, {"models_list_url"}, *base + "/models"));
  }
  // The key is stored in the model's own table, so it is written only when the record also names a
  // model.
  auto api_key = provider_field("grok", record, "apiKey");
  if (auto model = provider_field("grok", record, "model")) {
    TRY(doc.set({"models"}, {"default"}, *model));
    // The model name is one element of the path, so a dot in it, as in "a.b", does not split it
    // into two tables.
    TRY(doc.set({"model", *model}, {"model"}, *model));
    if (api_key) TRY(doc.set({"model", *model}, {"api_key"}, *api_key));
  }
  return doc.text();
}

ProviderSummary provider_summary(std::string_view engine, const ojson& record) {
  ProviderSummary s;
  s.name = value_nonempty_str(util::json_member(record, "name")).value_or("Provider");
  s.model = provider_field(engine, record, "model");
  // Codex has no model variable, so the top-level model of the record's config.toml fragment is
  // the fallback. A fragment that does not parse leaves the model empty and does not fail the
  // summary.
  if (engine == "codex" && !s.model) {
    if (const auto* sc = util::json_member(record, "settingsConfig"))
      if (const auto* cfg = util::json_member(*sc, "config"); cfg && cfg->is_string())
        if (auto doc = toml_edit::Document::parse(cfg->get<std::string>()))
          s.model = doc->get_string({"model"});
  }
  s.base_url = provider_field(engine, record, "baseUrl");
  s.api_key = engine == "codex" ? codex_api_key(record) : provider_field(engine, record, "apiKey");
  return s;
}

}  // namespace provider_files

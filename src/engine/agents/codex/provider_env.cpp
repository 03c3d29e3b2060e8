/*
 * Turns a channel's config.toml text and provider environment into `-c key=value` arguments and
 * environment variables for the Codex child. write_channel_config parses the text, edits it
 * through Ordered, moves keys, tokens and headers into variables and appends the arguments.
 * probe_provider_env reads the user's config file and those arguments for variable names and asks
 * a login shell for the ones that are not set. Both work on the same ProcessCommand, so the probe
 * sees the channel's providers only if it runs second. The first reports failures; the second has
 * no result and just leaves variables unset.
 */
#include "engine/agents/codex/provider_env.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "core/paths.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/session_lookups.hpp"
#include "platform/file_read.hpp"
#include "platform/process.hpp"
#include "util/toml_edit.hpp"
#include "util/utf8.hpp"

namespace engine::codex_provider_env {

namespace fs = std::filesystem;
namespace proc = platform::process;

// Prints each value between a start and an end line carrying its name, so value_in can find it
// among whatever the shell's startup files print. An unset variable gives an empty value, not a
// failed script.
const std::string_view kProbeScript =
    "\n"
    "for K in \"$@\"; do\n"
    "  printf '__PALLIX_CODEX_ENV_START__%s\\n' \"$K\"\n"
    "  V=$(/usr/bin/printenv -- \"$K\" 2>/dev/null) || V=\n"
    "  printf '%s\\n' \"$V\"\n"
    "  printf '__PALLIX_CODEX_ENV_END__%s\\n' \"$K\"\n"
    "done\n";

namespace {

constexpr std::string_view kProviderId = "pallix";
constexpr std::string_view kApiKeyVar = "PALLIX_CODEX_API_KEY";

std::optional<std::string> env_value(const platform::env::Environment& env, const std::string& name) {
  if (auto it = env.find(name); it != env.end()) return it->second;
  return std::nullopt;
}

// toml++ keeps a table's keys sorted; what is written keeps the document's
// order, taken from the source positions, with keys added later after them.
class Ordered {
 public:
  // Must be built right after parsing, while the source positions describe the document. The order
  // is kept by table address, so the document must not be moved or copied afterwards.
  explicit Ordered(toml::table& root) { index(root); }

  // Recorded keys that still exist come first, then unrecorded ones in the table's sorted order. A
  // document with b before a, to which c is added by put, gives b, a, c.
  std::vector<std::string> keys(const toml::table& t) const {
    std::vector<std::string> out;
    if (auto it = order_.find(&t); it != order_.end())
      for (auto& k : it->second)
        if (t.contains(k) && std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
    for (auto&& [k, v] : t) {
      std::string s(k.str());
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
    return out;
  }

  template <typename V>
  void put(toml::table& t, const std::string& key, V&& value) {
    auto& keys = order_[&t];
    // Overwriting an existing key keeps its place; a new key, or one that was removed earlier,
    // goes to the end.
    if (!t.contains(key) || std::find(keys.begin(), keys.end(), key) == keys.end()) {
      keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
      keys.push_back(key);
    }
    t.insert_or_assign(key, std::forward<V>(value));
  }

  // A fresh empty table stored at `key`.
  toml::table& put_table(toml::table& t, const std::string& key) {
    put(t, key, toml::table{});
    auto* made = t.get(key)->as_table();
    // The new table may sit at the address of one freed earlier, whose recorded keys would
    // otherwise be taken for its own.
    order_[made].clear();
    return *made;
  }

  void erase(toml::table& t, const std::string& key) {
    t.erase(key);
    if (auto it = order_.find(&t); it != order_.end())
      it->second.erase(std::remove(it->second.begin(), it->second.end(), key), it->second.end());
  }

 private:
  // Descends through arrays as well, so inline tables inside them keep their order too. Keys sort
  // by line, then column.
  void index(toml::node& node) {
    if (auto* t = node.as_table()) {
      std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, std::string>> at;
      for (auto&& [k, v] : *t) {
        const auto& where = k.source().begin;
        at.push_back({{where.line, where.column}, std::string(k.str())});
        index(v);
      }
      std::stable_sort(at.begin(), at.end(), [](auto& a, auto& b) { return a.first < b.first; });
      auto& keys = order_[t];
      for (auto& [pos, k] : at) keys.push_back(k);
    } else if (auto* a = node.as_array()) {
      for (auto& item : *a) index(item);
    }
  }
  std::map<const toml::table*, std::vector<std::string>> order_;
};

std::string write_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // A whole number is printed without a point, which TOML would read back as an integer: 3.0
  // prints as "3" and becomes "3.0". A text with an exponent is already a float and stays as it
  // is.
  auto s = fmt::format("{}", d);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

template <typename T>
std::string streamed(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// Writes everything in inline form, tables included, so a nested provider table fits in one
// argument. keys() returns only keys that are present, which is why the get() result is
// dereferenced unchecked.
std::string write_value(const toml::node& node, const Ordered& order) {
  switch (node.type()) {
    case toml::node_type::table: {
      const auto& t = *node.as_table();
      std::string out = "{";
      bool first = true;
      for (auto& k : order.keys(t)) {
        out += first ? "" : ", ";
        first = false;
        out += toml_edit::render_key(k) + " = " + write_value(*t.get(k), order);
      }
      return out + "}";
    }
    case toml::node_type::array: {
      std::string out = "[";
      bool first = true;
      for (auto& item : *node.as_array()) {
        out += first ? "" : ", ";
        first = false;
        out += write_value(item, order);
      }
      return out + "]";
    }
    case toml::node_type::string:
      return toml_edit::quote(node.as_string()->get(), toml_edit::HexDigits::lower);
    case toml::node_type::integer: return std::to_string(node.as_integer()->get());
    case toml::node_type::floating_point: return write_float(node.as_floating_point()->get());
    case toml::node_type::boolean: return node.as_boolean()->get() ? "true" : "false";
    case toml::node_type::date: return streamed(node.as_date()->get());
    case toml::node_type::time: return streamed(node.as_time()->get());
    case toml::node_type::date_time: return streamed(node.as_date_time()->get());
    default: return "\"\"";
  }
}

// Only the record's own `model`: a `settingsConfig.model` belongs to the
// Claude channel's settings and never names a Codex model.
std::optional<std::string> provider_model(const nlohmann::ordered_json& provider) {
  if (auto it = provider.find("model"); it != provider.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

}  // namespace

util::Status write_channel_config(ProcessCommand& command, const nlohmann::ordered_json& provider,
                                  const platform::env::Environment& provider_env, const LaunchRequest& request) {
  std::string text;
  const auto cfg = nlohmann::ordered_json::json_pointer("/settingsConfig/config");
  // A missing or non-string config leaves the text empty; that parses to an empty table, and the
  // later steps can still fill it from the environment.
  if (provider.contains(cfg) && provider.at(cfg).is_string()) text = provider.at(cfg).get<std::string>();
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    return util::fail("Invalid Codex channel config.toml");
  }
  Ordered order(doc);
  if (!command.env) command.env.emplace();
  auto& env = *command.env;

  // 2
  if (util::trim_unicode_space_view(text).empty())
    if (auto model = provider_model(provider); model && !util::trim_unicode_space_view(*model).empty()) order.put(doc, "model", *model);
  const auto api_key = env_value(provider_env, "OPENAI_API_KEY");
  const auto base_url = env_value(provider_env, "OPENAI_BASE_URL");
  // 3
  if (!doc.contains("model_provider") && (api_key || base_url)) {
    // Applies only when the channel names no provider itself. With a key but no base URL the entry
    // gets the default address; with a base URL alone it is still made, but without a key
    // variable.
    order.put(doc, "model_provider", std::string(kProviderId));
    auto& providers = order.put_table(doc, "model_providers");
    auto& entry = order.put_table(providers, std::string(kProviderId));
    order.put(entry, "name", std::string("Pallix"));
    order.put(entry, "base_url", base_url ? *base_url : std::string(kOpenAiBaseUrl));
    order.put(entry, "wire_api", std::string("responses"));
  }
  // 4
  if (api_key) {
    // Step 3 has set model_provider whenever there is a key and the config named none, so "openai"
    // is used only when the configured value is not a string.
    std::string id = "openai";
    if (auto* p = doc.get("model_provider"); p && p->is_string()) id = p->as_string()->get();
    if (!doc.contains("model_providers")) order.put_table(doc, "model_providers");
    auto* providers = doc.get("model_providers")->as_table();
    if (!providers) return util::fail("Codex channel model_providers must be a table");
    if (!providers->contains(id)) order.put_table(*providers, id);
    auto* entry = providers->get(id)->as_table();
    if (!entry) return util::fail("Codex channel provider must be a table");
    if (!entry->contains("name")) order.put(*entry, "name", id);
    // The config carries only the variable's name; the key itself goes into the child's
    // environment and stays out of the argument list.
    order.put(*entry, "env_key", std::string(kApiKeyVar));
    order.put(*entry, "requires_openai_auth", false);
    // Must happen before step 5, which would otherwise find the token and replace the env_key just
    // set with a bearer variable.
    order.erase(*entry, "experimental_bearer_token");
    env[std::string(kApiKeyVar)] = *api_key;
  }
  // 5
  if (auto* providers = doc.get("model_providers") ? doc.get("model_providers")->as_table() : nullptr) {
    // Counts every provider, with or without a token, so names stay distinct: a token in the third
    // entry goes to PALLIX_CODEX_BEARER_2.
    std::size_t i = 0;
    for (auto& name : order.keys(*providers)) {
      auto* entry = providers->get(name)->as_table();
      if (!entry) return util::fail("Codex channel provider must be a table");
      if (auto* token = entry->get("experimental_bearer_token")) {
        if (!token->is_string()) return util::fail("Codex channel bearer token must be a string");
        const std::string var = fmt::format("PALLIX_CODEX_BEARER_{}", i);
        // Copied before the erase below, which destroys the node that `token` points to.
        env[var] = token->as_string()->get();
        order.erase(*entry, "experimental_bearer_token");
        order.put(*entry, "env_key", var);
        order.put(*entry, "requires_openai_auth", false);
      }
      if (auto* headers_node = entry->get("http_headers")) {
        if (!headers_node->is_table()) return util::fail("Codex channel headers must be a table");
        // The values are copied because the erase below destroys the original table. The names are
        // taken from the original, since the recorded order belongs to its address and not to the
        // copy's.
        toml::table headers = *headers_node->as_table();
        const auto header_names = order.keys(*headers_node->as_table());
        order.erase(*entry, "http_headers");
        if (!entry->contains("env_http_headers")) order.put_table(*entry, "env_http_headers");
        auto* env_headers = entry->get("env_http_headers")->as_table();
        if (!env_headers) return util::fail("Codex channel env headers must be a table");
        std::size_t j = 0;
        for (auto& h : header_names) {
          auto* value = headers.get(h);
          if (!value->is_string()) return util::fail("Codex channel header must be a string");
          std::string var;
          // A variable the config already names for this header is kept; otherwise one is made
          // from both counters, such as PALLIX_CODEX_HEADER_0_1 for the first provider's second
          // header.
          if (auto* existing = env_headers->get(h)) {
            if (!existing->is_string()) return util::fail("Codex channel header env key must be a string");
            var = existing->as_string()->get();
          } else {
            var = fmt::format("PALLIX_CODEX_HEADER_{}_{}", i, j);
            order.put(*env_headers, h, var);
          }
          // A value already present in the provider's or this process's environment wins over the
          // one written in the config.
          if (!provider_env.contains(var) && !platform::env::get(var)) env[var] = value->as_string()->get();
          ++j;
        }
      }
      ++i;
    }
  }
  // 6
  for (std::string_view key : {"model", "model_provider", "model_reasoning_effort", "model_context_window",
                               "model_auto_compact_token_limit", "preferred_auth_method", "model_providers"}) {
    // The request's own model or effort takes precedence, so the channel's value is not passed
    // beside it.
    if (key == "model" && request.model) continue;
    if (key == "model_reasoning_effort" && request.effort) continue;
    if (auto* node = doc.get(key)) {
      // Only the keys listed above are passed on; anything else in the channel text is left out.
      // The value is written as TOML, the form collect_env_keys parses again later.
      command.args.push_back("-c");
      command.args.push_back(fmt::format("{}={}", key, write_value(*node, order)));
    }
  }
  return {};
}

namespace {

// The `env_key` names of every provider entry of a TOML text, sorted, once each.
void collect_env_keys(std::string_view text, std::set<std::string>& names) {
  // The text is either a whole config file or one `-c` argument, since key=value is itself a TOML
  // document. Text that does not parse adds no names.
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    return;
  }
  auto* providers = doc.get("model_providers") ? doc.get("model_providers")->as_table() : nullptr;
  if (!providers) return;
  for (auto&& [id, entry] : *providers) {
    auto* t = entry.as_table();
    if (!t) continue;
    auto* key = t->get("env_key");
    if (!key || !key->is_string()) continue;
    auto name = std::string(util::trim_unicode_space_view(key->as_string()->get()));
    // These names become shell arguments and environment keys, so invalid ones are dropped here.
    if (lookups::is_valid_env_var_name(name)) names.insert(name);
  }
}

std::optional<fs::path> login_shell(const fs::path& fallback) {
  std::error_code ec;
  // The probe script needs a Bourne-style shell, so a SHELL such as fish is passed over and the
  // fallback tried. Without either there is no probe.
  if (auto shell = platform::env::get("SHELL"); shell && !shell->empty()) {
    const fs::path p(*shell);
    const auto base = p.filename().string();
    if ((base == "bash" || base == "zsh") && fs::exists(p, ec)) return p;
  }
  if (!fallback.empty() && fs::exists(fallback, ec)) return fallback;
  return std::nullopt;
}

std::optional<std::string> value_in(std::string_view out, const std::string& name) {
  // The newline is part of the marker, so looking for FOO does not stop at the marker of FOO_BAR.
  // A missing end marker or a blank value gives none, and the variable then stays unset.
  const auto start = "__PALLIX_CODEX_ENV_START__" + name + "\n";
  const auto end = "__PALLIX_CODEX_ENV_END__" + name + "\n";
  const auto s = out.find(start);
  if (s == std::string_view::npos) return std::nullopt;
  const auto from = s + start.size();
  const auto e = out.find(end, from);
  if (e == std::string_view::npos) return std::nullopt;
  auto value = std::string(util::trim_unicode_space_view(out.substr(from, e - from)));
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

void probe_provider_env(ProcessCommand& command, const ProbeOptions& options) {
  std::set<std::string> names;
  const auto config = options.config_path ? *options.config_path : paths::codex_config_toml_path();
  if (auto text = platform::file_read::read_capped(config, platform::file_read::kMaxDocumentBytes))
    collect_env_keys(*text, names);
  // Looks at each `-c` together with the argument after it. Writing the bound as k + 1 also keeps
  // an empty list from underflowing.
  for (std::size_t k = 0; k + 1 < command.args.size(); ++k)
    if (command.args[k] == "-c") collect_env_keys(command.args[k + 1], names);

  std::vector<std::string> missing;
  // A name already set for the child or in this process needs no probe; if none is left, no shell
  // is started.
  for (auto& name : names) {
    if (command.env && command.env->contains(name)) continue;
    if (platform::env::get(name)) continue;
    missing.push_back(name);
  }
  if (missing.empty()) return;
  const auto shell = login_shell(options.fallback_shell);
  if (!shell) return;

  proc::SpawnOptions spawn;
  spawn.program = *shell;
  // The argument after a `-c` script becomes $0, so the provider id fills that place. Without it
  // the first missing name would be taken as $0 and be absent from "$@". The -l and -i flags make
  // the shell load its login and interactive startup files.
  spawn.args = {"-l", "-i", "-c", std::string(kProbeScript), std::string(kProviderId)};
  spawn.args.insert(spawn.args.end(), missing.begin(), missing.end());
  spawn.stdin_mode = proc::Stdio::Null;
  spawn.stdout_mode = proc::Stdio::Pipe;
  spawn.stderr_mode = proc::Stdio::Null;
  // An interactive login shell may take a controlling terminal; in its own
  // session it has none to take from us.
  spawn.new_session = true;
  // The probe still runs when no group can be created.
  if (auto group = proc::KillGroup::create()) spawn.group = *group;
  auto out = proc::run_with_timeout(spawn, options.limit, 1024 * 1024);
  // A timed-out probe is discarded whole, even if some values had already been printed.
  if (!out || out->timed_out) return;
  const auto text = util::lossy_utf8(out->stdout_text);
  for (auto& name : missing) {
    if (auto value = value_in(text, name)) {
      if (!command.env) command.env.emplace();
      (*command.env)[name] = *value;
    }
  }
}

}  // namespace engine::codex_provider_env

/*
 * Builds the model lists of Codex, Kimi and Grok from their CLIs' JSON listings and their TOML
 * config files. Full TOML parsing feeds the config lists, while `toml_top_level_string` scans
 * lines for a single setting and so still works on text the parser rejects. The local and remote
 * paths try the richer source first, fall back when it is empty, and bring in the configured
 * default model. Most failures become an empty list or no value; `parse_debug_models` is the one
 * that returns an error text.
 */
#include "engine/models/toml_sources.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "engine/models/helpers.hpp"
#include "engine/models/runner.hpp"
#include "engine/run/launch.hpp"
#include "platform/file_read.hpp"
#include "util/utf8.hpp"

namespace engine::models {

namespace {

// The reason for a failed read is dropped, so a missing file and an unreadable one look the same
// to callers.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto text = platform::file_read::read_capped(path, platform::file_read::kMaxDocumentBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Takes an optional so that `read_text` can be passed straight in. The library reports bad syntax
// by throwing, and the catch turns that into no value.
std::optional<toml::table> parse_toml(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return toml::parse(*text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

std::vector<EngineModel> toml_table_models(const toml::table& root, std::string_view key,
                                           std::string_view default_provider, const TomlModelKeys& keys) {
  std::vector<EngineModel> out;
  const auto* table = root[key].as_table();
  if (!table) return out;
  for (auto&& [entry_key, value] : *table) {
    EngineModel m;
    m.id = std::string(entry_key.str());
    m.provider = std::string(default_provider);
    // An entry that is not a table still becomes a model, with its key as id and the default
    // provider.
    if (const auto* entry = value.as_table()) {
      // Keys are tried in order of preference and the first one holding a string ends the search,
      // even if that string is blank or repeats the id and so gives no name.
      for (auto& name_key : keys.name_keys)
        if (const auto* s = (*entry)[name_key].as_string()) {
          auto name = util::trim_unicode_space(s->get());
          if (!name.empty() && name != m.id) m.name = std::move(name);
          break;
        }
      if (keys.provider_key)
        if (const auto* p = (*entry)[*keys.provider_key].as_string()) m.provider = p->get();
      for (auto& window_key : keys.context_window_keys)
        if (const auto* i = (*entry)[window_key].as_integer()) {
          // The sign is checked before the cast, as a negative number would turn into a huge
          // unsigned one. A value of -1 leaves the window unset and also ends the search, so a
          // second key is not tried.
          if (i->get() >= 0) m.context_window = static_cast<std::uint64_t>(i->get());
          break;
        }
    }
    out.push_back(std::move(m));
  }
  // Plain byte order, so capitals sort before lower case. Callers that want the default first must
  // move it after this step.
  if (out.size() >= 2)
    std::stable_sort(out.begin(), out.end(), [](const EngineModel& a, const EngineModel& b) { return a.id < b.id; });
  return out;
}

// The order inside each list is the order of preference: `display_name` is tried before `model`,
// and `max_context_size` before `context_window`.
const TomlModelKeys& kimi_keys() {
  static const TomlModelKeys keys{{"display_name", "model"}, {"max_context_size", "context_window"}, "provider"};
  return keys;
}
const TomlModelKeys& grok_keys() {
  static const TomlModelKeys keys{{"name"}, {"context_window"}, std::nullopt};
  return keys;
}

std::filesystem::path kimi_config() { return cli_home_dir("KIMI_CODE_HOME", ".kimi-code") / "config.toml"; }
std::filesystem::path grok_config() { return cli_home_dir("GROK_HOME", ".grok") / "config.toml"; }


std::optional<std::uint64_t> json_non_negative(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // The JSON parser stores non-negative integers as unsigned, so this is the usual case; the next
  // test covers a signed value that is not negative. Fractions, strings and negative numbers give
  // no value.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::vector<EngineModel> toml_text_models(std::string_view toml_text, std::string_view key,
                                          std::string_view default_provider, const TomlModelKeys& keys) {
  // Copied into a string because the parser helper takes an owned optional text.
  auto root = parse_toml(std::string(toml_text));
  if (!root) return {};
  return toml_table_models(*root, key, default_provider, keys);
}

std::optional<std::string> toml_top_level_string(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto line = util::trim_unicode_space_view(text.substr(pos, end - pos));
    // Steps past the newline before any `continue` below, so every path moves forward. After a
    // last line without a newline this lies beyond the end and stops the loop.
    pos = end + 1;
    // Keys after a table header belong to that table, so the search for a top-level key ends here.
    if (line.starts_with('[')) return std::nullopt;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The whole trimmed text before the first equals sign must match: looking for `model` skips
    // `model_provider = "x"` and also the commented line `# model = "x"`.
    if (util::trim_unicode_space_view(line.substr(0, eq)) != key) continue;
    auto value = util::trim_start_unicode_space(line.substr(eq + 1));
    for (char quote : {'"', '\''}) {
      if (!value.starts_with(quote)) continue;
      // Looks for the closing quote from index 1, past the opening one. For `"abc" # note` it is
      // found at 4, so 3 characters are taken and the trailing comment is ignored.
      auto close = value.find(quote, 1);
      if (close == std::string_view::npos) continue;
      auto taken = util::trim_unicode_space(value.substr(1, close - 1));
      // A blank or unclosed value does not end the scan; a later line with the same key may still
      // supply one.
      if (!taken.empty()) return taken;
    }
  }
  return std::nullopt;
}

}  // namespace engine::models

namespace engine::models::codex {

std::vector<EngineModel> builtin_models() {
  struct Row {
    const char *id, *name, *description;
  };
  // The rows are returned in this order.
  static constexpr Row kRows[] = {{"gpt-6.1-sol", "GPT-6.1", "推荐 · 综合能力最强"},
                                  {"gpt-6", "GPT-6", "快速 · 日常够用"},
                                  {"gpt-5.6-sol", "GPT-5.6 Sol", "深度 · 复杂推理"},
                                  {"gpt-5.6", "GPT-5.6", "稳定 · 经典版本"}};
  std::vector<EngineModel> out;
  for (auto& r : kRows) out.push_back(EngineModel{r.id, std::string(r.name), std::string(r.description), "orvane", std::nullopt});
  return out;
}

util::Result<std::vector<EngineModel>> parse_debug_models(std::string_view text) {
  // With exceptions turned off, bad text gives a discarded value, which is told apart from valid
  // JSON of the wrong shape by its own message.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return util::fail("debug models printed no JSON");
  if (!doc.is_object() || !doc.contains("models") || !doc["models"].is_array())
    return util::fail("debug models printed no models array");
  std::vector<EngineModel> out;
  std::set<std::string> taken;
  for (auto& element : doc["models"]) {
    if (!element.is_object()) continue;
    auto visibility = element.find("visibility");
    // Only the exact value "list" is accepted; an entry without the field is left out.
    if (visibility == element.end() || *visibility != "list") continue;
    auto slug = element.find("slug");
    if (slug == element.end() || !slug->is_string() || slug->get_ref<const std::string&>().empty()) continue;
    // `insert` reports whether the slug was new, so of two entries with the same slug the first is
    // kept.
    if (!taken.insert(slug->get<std::string>()).second) continue;
    EngineModel m;
    m.id = slug->get<std::string>();
    if (auto name = element.find("display_name"); name != element.end() && name->is_string()) m.name = name->get<std::string>();
    m.provider = "codex";
    m.context_window = json_non_negative(element, "context_window");
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<EngineModel> remote_models(const wsl_transport::RemoteTarget& target, const std::string& dir,
                                       const std::string& command) {
  std::vector<EngineModel> list;
  // `dir` and `command` go into the script unquoted, so they must come from `wsl::remote_cd_dir`
  // and `wsl::remote_engine_command`. The semicolon lets the listing run even when `cd` fails. A
  // failed script or an unusable listing leaves the list empty.
  if (auto out = wsl_transport::run_remote_script(target, fmt::format("cd {} 2>/dev/null; {} debug models 2>/dev/null", dir, command)))
    if (auto parsed = parse_debug_models(*out)) list = std::move(*parsed);
  // Fetched by a second script whether or not the listing worked, as it either leads the list or
  // stands alone.
  auto default_model = wsl::remote_codex_default(target);
  if (list.empty()) return default_alone(std::move(default_model));
  with_default_first(list, std::move(default_model));
  return list;
}

}  // namespace engine::models::codex

namespace engine::models::wsl {

std::optional<EngineModel> remote_codex_default(const wsl_transport::RemoteTarget& target) {
  // The remote shell expands the variables, so the remote user's CODEX_HOME counts, with `.codex`
  // in the home folder when it is unset or empty.
  auto out = wsl_transport::run_remote_script(target, R"(cat "${CODEX_HOME:-$HOME/.codex}/config.toml" 2>/dev/null)");
  if (!out) return std::nullopt;
  auto id = toml_top_level_string(*out, "model");
  if (!id) return std::nullopt;
  return EngineModel{*id, std::nullopt, std::nullopt, "codex", std::nullopt};
}

}  // namespace engine::models::wsl

namespace engine::models::kimi {

std::vector<EngineModel> parse_provider_list(std::string_view text) {
  // The ordered type keeps the models in the order the CLI printed them; the plain one would sort
  // them by key.
  auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  std::vector<EngineModel> out;
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto models = doc.find("models");
  if (models == doc.end() || !models->is_object()) return out;
  for (auto& [key, value] : models->items()) {
    EngineModel m;
    m.id = key;
    m.provider = "kimi";
    // A value that is not an object still counts as a model, known by its key alone.
    if (value.is_object()) {
      if (auto name = value.find("displayName"); name != value.end() && name->is_string()) m.name = name->get<std::string>();
      if (auto provider = value.find("provider"); provider != value.end() && provider->is_string())
        m.provider = provider->get<std::string>();
      if (auto w = value.find("maxContextSize"); w != value.end()) {
        if (w->is_number_unsigned()) m.context_window = w->get<std::uint64_t>();
        else if (w->is_number_integer() && w->get<std::int64_t>() >= 0) m.context_window = w->get<std::uint64_t>();
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Uses the line scan, not the parser, so a syntax error elsewhere in the file does not hide the
// default.
std::optional<EngineModel> default_model() {
  auto text = read_text(kimi_config());
  if (!text) return std::nullopt;
  auto id = toml_top_level_string(*text, "default_model");
  if (!id) return std::nullopt;
  return EngineModel{*id, std::nullopt, std::nullopt, "kimi", std::nullopt};
}

std::vector<EngineModel> config_models() {
  auto root = parse_toml(read_text(kimi_config()));
  if (!root) return {};
  std::optional<std::string> default_id;
  if (const auto* s = (*root)["default_model"].as_string())
    if (auto t = util::trim_unicode_space(s->get()); !t.empty()) default_id = std::move(t);
  auto list = toml_table_models(*root, "models", "kimi", kimi_keys());
  // Done after the table has been sorted by id, which would otherwise undo it.
  move_to_front(list, default_id);
  return list;
}

// Tries three sources in turn: the CLI's listing, the models table of the config file, then the
// default model alone. A listing that ran but gave no models counts as a miss.
std::vector<EngineModel> local_models() {
  auto program = engine_program("kimi");
  if (auto out = run_model_command(program, {"provider", "list", "--json"}, "provider list")) {
    auto list = parse_provider_list(*out);
    if (!list.empty()) {
      with_default_first(list, default_model());
      return list;
    }
  }
  if (auto list = config_models(); !list.empty()) return list;
  // Can still find a model when `config_models` came back empty because the file did not parse,
  // since `default_model` only scans lines.
  return default_alone(default_model());
}

std::vector<EngineModel> remote_models(const wsl_transport::RemoteTarget& target, const std::string& dir,
                                       const std::string& command) {
  // The two scripts do not depend on each other: a missing config file still leaves the listing,
  // and a failed listing still leaves the default.
  std::optional<EngineModel> default_model;
  if (auto out = wsl_transport::run_remote_script(target, R"(cat "${KIMI_CODE_HOME:-$HOME/.kimi-code}/config.toml" 2>/dev/null)"))
    if (auto id = toml_top_level_string(*out, "default_model"))
      default_model = EngineModel{*id, std::nullopt, std::nullopt, "kimi", std::nullopt};
  std::vector<EngineModel> list;
  if (auto out = wsl_transport::run_remote_script(target, fmt::format("cd {} 2>/dev/null; {} provider list --json 2>/dev/null", dir, command)))
    list = parse_provider_list(*out);
  if (list.empty()) return default_alone(std::move(default_model));
  with_default_first(list, std::move(default_model));
  return list;
}

}  // namespace engine::models::kimi

namespace engine::models::grok {

std::vector<EngineModel> grok_models() {
  auto root = parse_toml(read_text(grok_config()));
  if (!root) return {};
  std::optional<std::string> default_id;
  const toml::node* chosen = nullptr;
  // A string at `models.default` wins over a top-level `model` string; the latter is read only
  // when the former is missing or not a string.
  if (const auto* models = (*root)["models"].as_table())
    if (const auto* d = (*models)["default"].node(); d && d->is_string()) chosen = d;
  if (!chosen)
    if (const auto* m = (*root)["model"].node(); m && m->is_string()) chosen = m;
  // A blank choice gives no default at all, with no second try at the other key.
  if (chosen)
    if (auto t = util::trim_unicode_space(chosen->as_string()->get()); !t.empty()) default_id = std::move(t);
  // The key `model` may hold either a table of models or one string. With `model = "x1"` there is
  // no table, the list is empty, and the last line returns "x1" as the single entry.
  auto list = toml_table_models(*root, "model", "grok", grok_keys());
  if (!list.empty()) {
    move_to_front(list, default_id);
    return list;
  }
  if (!default_id) return {};
  return {EngineModel{*default_id, std::nullopt, std::nullopt, "grok", std::nullopt}};
}

}  // namespace engine::models::grok

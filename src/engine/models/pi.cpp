/*
 * Builds the model list from three kinds of input: JSON printed by the program, a text table it
 * prints, and the engine's models file. Locally, `local_models` reads the file first as a
 * stand-by, tries the listing commands in turn, and merges the first list that isn't empty with
 * the stand-by entries. Remotely, a single JSON listing is parsed and nothing is merged. Each path
 * names a model mostly as "provider/id", which is what lets entries from different inputs be
 * matched.
 */
#include "engine/models/pi.hpp"

#include <cctype>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/agents/pi_family/auth.hpp"
#include "engine/models/runner.hpp"
#include "util/unicode_class.hpp"
#include "util/utf8.hpp"

namespace engine::models::pi {

namespace {

using ojson = nlohmann::ordered_json;

struct ModelsFile {
  bool exists = false;
  std::string text;
};

// The same reading and the same check as the models-file commands, so the
// catalog and the settings page agree on what a valid file is.
util::Result<ModelsFile> read_models_file(std::string_view engine) {
  auto read = TRY(engine::pi_family_auth::pi_family_models_config_read(engine));
  return ModelsFile{read.file.exists, read.text.value_or(std::string())};
}
util::Result<ojson> validate_models_file(std::string_view engine, std::string_view text) {
  return engine::pi_family_auth::validate_models_config(engine, text);
}

// Accepts JSON integers only: a negative number, a fraction, a string or a missing key gives none.
// The signed branch covers non-negative values that the JSON value happens to store as signed.
std::optional<std::uint64_t> non_negative_integer(const ojson& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// The result points into `object`, so it holds only while that document lives unchanged. Null
// stands for a non-object, a missing key and a value of another type alike.
const std::string* string_member(const ojson& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// ESC "[" up to and including the first ASCII letter goes; a lone ESC goes alone.
std::string strip_colour(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\x1b') {
      out.push_back(line[i]);
      continue;
    }
    if (i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < line.size() && !((line[j] >= 'A' && line[j] <= 'Z') || (line[j] >= 'a' && line[j] <= 'z'))) ++j;
      i = j;  // the letter (or the end) is dropped with the sequence
    }
  }
  return out;
}

// Runs of blanks count as one divider, so an empty table cell can't be told apart and later cells
// move left. The views point into `line`, which must outlive them.
std::vector<std::string_view> columns(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    auto start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

// A part of the wrong type is passed over without failing the rest. The id is trimmed but the
// provider key is used as written: key "local" with id " m1 " gives "local/m1".
std::vector<EngineModel> models_from_document(const ojson& document) {
  std::vector<EngineModel> out;
  if (!document.is_object()) return out;
  auto providers = document.find("providers");
  if (providers == document.end() || !providers->is_object()) return out;
  for (auto& [key, provider] : providers->items()) {
    if (!provider.is_object()) continue;
    auto models = provider.find("models");
    if (models == provider.end() || !models->is_array()) continue;
    for (auto& element : *models) {
      auto id = string_member(element, "id");
      if (!id) continue;
      auto trimmed = util::trim_unicode_space(*id);
      if (trimmed.empty()) continue;
      EngineModel m;
      m.id = key + "/" + trimmed;
      if (auto name = string_member(element, "name"))
        if (auto n = util::trim_unicode_space(*name); !n.empty()) m.name = std::move(n);
      m.provider = key;
      m.context_window = non_negative_integer(element, "contextWindow");
      out.push_back(std::move(m));
    }
  }
  return out;
}

util::Result<std::vector<EngineModel>> models_file_models(std::string_view engine) {
  auto file = TRY(read_models_file(engine));
  // A missing or blank file means no models; checking this first keeps blank text from reaching
  // the validator.
  if (!file.exists || util::trim_unicode_space(file.text).empty()) return std::vector<EngineModel>{};
  auto document = TRY(validate_models_file(engine, file.text));
  return models_from_document(document);
}

util::Result<std::vector<EngineModel>> parse_models_json(std::string_view text) {
  // With exceptions switched off, bad JSON comes back as a discarded value, which must be tested
  // before anything else is read from it.
  auto doc = ojson::parse(text, nullptr, false);
  if (doc.is_discarded()) return util::fail("models --json printed no JSON");
  if (!doc.is_object() || !doc.contains("models") || !doc["models"].is_array())
    return util::fail("models --json printed no models array");
  std::vector<EngineModel> out;
  std::set<std::string> taken;
  for (auto& element : doc["models"]) {
    if (!element.is_object()) continue;
    auto provider_text = string_member(element, "provider");
    std::string provider = provider_text ? *provider_text : std::string();
    std::string id;
    // A non-empty selector is the full id. Otherwise provider "acme" and id "m1" give "acme/m1",
    // an absent provider leaves "m1", and an element with neither selector nor id is skipped.
    if (auto selector = string_member(element, "selector"); selector && !selector->empty()) {
      id = *selector;
    } else {
      auto plain = string_member(element, "id");
      if (!plain) continue;
      id = provider.empty() ? *plain : provider + "/" + *plain;
    }
    // The first element with an id wins. The set takes a copy, because the id is moved into the
    // record just below.
    if (!taken.insert(id).second) continue;
    EngineModel m;
    m.id = std::move(id);
    if (auto name = string_member(element, "name")) m.name = *name;
    m.provider = std::move(provider);
    m.context_window = non_negative_integer(element, "contextWindow");
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<std::uint64_t> parse_context_column(std::string_view column) {
  std::string text(util::trim_ascii_space(column));
  if (text.empty()) return std::nullopt;
  double factor = 1;
  // The suffix is removed before parsing: "200K" becomes 200 times 1000, or 200000, and "1.5m"
  // becomes 1500000. A suffix alone leaves no text and gives none.
  switch (text.back()) {
    case 'K': case 'k': factor = 1e3; text.pop_back(); break;
    case 'M': case 'm': factor = 1e6; text.pop_back(); break;
    default: break;
  }
  if (text.empty()) return std::nullopt;
  // A plain decimal number: digits with at most one point, an optional sign and exponent.
  std::size_t used = 0;
  double value = 0;
  try {
    // Text that doesn't start with a number, or a number out of range, makes `stod` throw. It also
    // stops quietly at the first character it can't use, so "4096x" is caught by comparing `used`
    // with the length.
    value = std::stod(text, &used);
  } catch (...) {
    return std::nullopt;
  }
  if (used != text.size()) return std::nullopt;
  for (char c : text)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E'))
      return std::nullopt;  // no "inf", "nan" or hexadecimal forms
  const double product = value * factor;
  if (!std::isfinite(product) || product < 0) return std::nullopt;
  // The limit is 2 to the 64th, tested before the cast because converting a larger double is
  // undefined. Below it the cast drops any fraction.
  if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(product);
}

std::vector<EngineModel> parse_list_models_table(std::string_view text) {
  std::vector<EngineModel> out;
  std::set<std::string> taken;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    // Colour codes go before the split, otherwise they would stick to the column text and spoil
    // both the header test and the ids.
    auto line = strip_colour(text.substr(pos, end - pos));
    pos = end + 1;
    // `cols` holds views into `trimmed`, so it must stay a named value for the whole pass.
    const auto trimmed = util::trim_unicode_space(line);
    auto cols = columns(trimmed);
    if (cols.size() < 2) continue;
    if (cols[0] == "provider" && cols[1] == "model") continue;
    // The provider column may hold only letters, digits, "-" and "_", which keeps a message line
    // such as "Error: failed" from becoming a model.
    if (!util::is_letters_digits_or(cols[0], "-_")) continue;
    std::string id = std::string(cols[0]) + "/" + std::string(cols[1]);
    if (!taken.insert(id).second) continue;
    EngineModel m;
    m.id = std::move(id);
    m.provider = std::string(cols[0]);
    if (cols.size() >= 3) m.context_window = parse_context_column(cols[2]);
    out.push_back(std::move(m));
  }
  return out;
}

// On a shared id the entry already in `list` stays and the extra one is dropped, so what the
// program reported wins over the models file. Added entries follow in their own order.
std::vector<EngineModel> append_missing(std::vector<EngineModel> list, const std::vector<EngineModel>& extra) {
  std::set<std::string> ids;
  for (auto& m : list) ids.insert(m.id);
  for (auto& m : extra)
    if (!ids.contains(m.id)) list.push_back(m);
  return list;
}

std::vector<EngineModel> local_models(std::string_view engine) {
  const auto program = engine_program(engine);
  auto standby = models_file_models(engine);
  // A models file that can't be read or fails its check only empties the stand-by list; the
  // listing attempts still run.
  const std::vector<EngineModel> extra = standby ? std::move(*standby) : std::vector<EngineModel>{};
  struct Attempt {
    std::vector<std::string> args;
    const char* label;
    bool json;
  };
  // The order matters, as the first attempt that yields models ends the search: JSON, then the
  // table with extensions off, then the plain table. `json` picks the parser for the output.
  const Attempt attempts[] = {{{"models", "--json"}, "models --json", true},
                              {{"--list-models", "--no-extensions"}, "--list-models", false},
                              {{"--list-models"}, "--list-models", false}};
  for (auto& attempt : attempts) {
    auto out = run_model_command(program, attempt.args, attempt.label);
    if (!out) continue;
    std::vector<EngineModel> list;
    if (attempt.json) {
      if (auto parsed = parse_models_json(*out)) list = std::move(*parsed);
    } else {
      list = parse_list_models_table(*out);
    }
    // Output that doesn't parse and a list without models both count as a failed attempt and lead
    // to the next one.
    if (!list.empty()) return append_missing(std::move(list), extra);
  }
  // With no attempt successful, the models file alone makes the catalog, which may be empty.
  return extra;
}

// `dir` and `command` enter the script as given, so they must already be fit for a shell. The
// semicolon lets the listing run even when the directory change fails. A failed script or unusable
// output gives an empty list.
std::vector<EngineModel> remote_models(const wsl_transport::RemoteTarget& target, const std::string& dir,
                                       const std::string& command) {
  auto out = wsl_transport::run_remote_script(target, fmt::format("cd {} 2>/dev/null; {} models --json", dir, command));
  if (!out) return {};
  auto parsed = parse_models_json(*out);
  return parsed ? std::move(*parsed) : std::vector<EngineModel>{};
}

}  // namespace engine::models::pi

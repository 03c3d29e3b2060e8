/*
 * Loads, changes and saves the provider document. Loading parses the file into one section per
 * engine and opens the sealed secrets; saving seals a copy and replaces the file. The commands
 * share mutate, which holds the store lock from reading the file to writing it and runs the engine
 * files hook in between. Lookups for a launch take no lock and open the secrets of one engine
 * only. No document is kept between calls: what is loaded belongs to the caller, and a change
 * lasts only once it is saved.
 */
#include "config/store.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "platform/env.hpp"
#include "platform/file_read.hpp"
#include "platform/secret.hpp"
#include "settings/atomic_write.hpp"
#include "util/ascii.hpp"
#include "util/json_member.hpp"
#include "util/strict_json.hpp"
#include "util/diag.hpp"
#include "util/utf8.hpp"

namespace config {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// ---------------------------------------------------------------- types

ProviderRecord* ProviderSection::find(std::string_view id) {
  // The pointer goes into the vector, so adding, removing or reordering providers makes it
  // invalid.
  for (auto& [key, record] : providers)
    if (key == id) return &record;
  return nullptr;
}

const ProviderRecord* ProviderSection::find(std::string_view id) const {
  return const_cast<ProviderSection*>(this)->find(id);
}

namespace {

// A set, non-empty variable wins over the default below the home folder. A leading ~ is expanded
// here, as no shell may have done it: "~/work/claude" loses two characters and is joined to home.
// Were the slash left in, the rest would be an absolute path and the join would drop home. Other
// values, "~name/x" included, are used as they are.
fs::path cli_home_dir(const char* variable, const fs::path& relative) {
  auto home = paths::home_dir();
  if (auto v = platform::env::get(variable); v && !v->empty()) {
    if (*v == "~") return home;
    if (v->starts_with("~/")) return home / v->substr(2);
    return *v;
  }
  return home / relative;
}

}  // namespace

Locations Locations::current() {
  Locations l;
  l.app_home = paths::app_home_dir();
  l.legacy_dir = paths::pallix_dot_dir();
  l.key_file = platform::secret::default_key_path();
  l.claude_dir = cli_home_dir("CLAUDE_CONFIG_DIR", ".claude");
  l.codex_dir = paths::codex_home_dir();
  l.kimi_dir = cli_home_dir("KIMI_CODE_HOME", ".kimi-code");
  l.grok_dir = cli_home_dir("GROK_HOME", ".grok");
  l.agy_dir = cli_home_dir("ANTIGRAVITY_HOME", fs::path(".gemini") / "antigravity-cli");
  return l;
}

Locations Locations::under(const fs::path& root) {
  Locations l;
  auto home = root / "home";
  l.app_home = root / "app";
  l.legacy_dir = home / ".pallix";
  l.key_file = root / "keys" / "seal.key";
  l.claude_dir = home / ".claude";
  l.codex_dir = l.app_home / "codex-home";
  l.kimi_dir = home / ".kimi-code";
  l.grok_dir = home / ".grok";
  l.agy_dir = home / ".gemini" / "antigravity-cli";
  return l;
}

// One object for the process, since mutate's lock only works if all writers take the same one.
ConfigStore& ConfigStore::instance() {
  static ConfigStore store;
  return store;
}

// ---------------------------------------------------------------- secrets at rest

namespace {

// Sealed values carry this prefix, so a clear value written by hand or by an
// earlier version is told apart and sealed on the next save.
constexpr std::string_view kSealedPrefix = "orvane-sealed:v1:";

bool is_sealed(std::string_view v) { return v.starts_with(kSealedPrefix); }

// Case does not matter and the underscore belongs to the match: MY_API_KEY and my_token count as
// secret, MY_KEY does not.
bool secret_env_name(std::string_view name) {
  const std::string upper = util::ascii_upper(name);
  return upper.ends_with("_API_KEY") || upper.ends_with("_TOKEN");
}

// Walks arrays and objects to any depth and lets fn change the strings in place; object keys are
// not visited.
void each_string(ojson& value, const std::function<void(std::string&)>& fn) {
  if (value.is_string()) {
    fn(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& child : value) each_string(child, fn);
  }
}

void each_env_secret(ojson& env, const std::function<void(std::string&)>& fn) {
  if (!env.is_object()) return;
  for (auto it = env.begin(); it != env.end(); ++it)
    if (it->is_string() && secret_env_name(it.key())) fn(it->get_ref<std::string&>());
}

// Visits every secret value of a record: apiKey, every string under
// settingsConfig.auth, and *_API_KEY / *_TOKEN values of both env maps.
void each_secret(ojson& record, const std::function<void(std::string&)>& fn) {
  // Sealing and unsealing both go through this walk, so a place added here is covered in both
  // directions.
  if (!record.is_object()) return;
  if (auto it = record.find("apiKey"); it != record.end() && it->is_string()) fn(it->get_ref<std::string&>());
  if (auto it = record.find("env"); it != record.end()) each_env_secret(*it, fn);
  if (auto sc = record.find("settingsConfig"); sc != record.end() && sc->is_object()) {
    if (auto it = sc->find("auth"); it != sc->end() && it->is_object()) each_string(*it, fn);
    if (auto it = sc->find("env"); it != sc->end()) each_env_secret(*it, fn);
  }
}

// Opens the sealed values of one record; the key is loaded on first need.
util::Status unseal_record(const std::string& id, ojson& record, const fs::path& key_file,
                           std::shared_ptr<const platform::secret::Key>& key) {
  util::Status status;
  each_secret(record, [&](std::string& v) {
        // The walk cannot be stopped from inside, so after a failed key load the remaining visits
        // just return.
        if (!is_sealed(v) || !status) return;
        if (!key) {
          auto loaded = platform::secret::key_for(key_file);
          if (!loaded) {
            status = util::fail(loaded.error());
            return;
          }
          key = *loaded;
        }
        auto clear = platform::secret::unseal_base64(*key, std::string_view(v).substr(kSealedPrefix.size()));
        if (clear) {
          v = std::move(*clear);
        } else {
          // Sealed under another key (another account, a lost key file): kept as
          // it is, so it is written back unchanged rather than lost.
          diag::error(diag::Component::config, "cannot unseal a secret of provider {}: {}", id.c_str(),
                      clear.error().c_str());
        }
      });
  return status;
}

// Only a key that cannot be loaded ends this with a failure; a value that does not open is logged
// and stays sealed. A document without sealed values never asks for the key.
util::Status unseal_all(CliConfig& doc, const fs::path& key_file) {
  std::shared_ptr<const platform::secret::Key> key;
  for (auto& section : doc.sections)
    for (auto& [id, record] : section.providers) TRY(unseal_record(id, record, key_file, key));
  return {};
}

}  // namespace

// ---------------------------------------------------------------- reading

namespace {

// Returns the number of engines for an unknown name. That is one past the last section, so compare
// before using it as an index.
std::size_t engine_index(std::string_view engine) {
  for (std::size_t i = 0; i < kEngineIds.size(); ++i)
    if (kEngineIds[i] == engine) return i;
  return kEngineIds.size();
}

util::Result<std::optional<std::string>> optional_text(const ojson& section, const char* key,
                                                       std::string_view engine) {
  auto it = section.find(key);
  if (it == section.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return util::fail(fmt::format("{}.{} must be a string or null", engine, key));
  return it->get<std::string>();
}

// Empties `value` as it goes, since the records are moved out. Just the three keys read here
// survive a load and save; other keys inside a section are not carried over, unlike those at the
// top level.
util::Result<ProviderSection> read_section(ojson& value, std::string_view engine) {
  ProviderSection section;
  if (value.is_null()) return section;
  if (!value.is_object()) return util::fail(fmt::format("{} must be an object", engine));
  if (auto it = value.find("providers"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return util::fail(fmt::format("{}.providers must be an object", engine));
    section.providers.reserve(it->size());
    for (auto p = it->begin(); p != it->end(); ++p) section.providers.emplace_back(p.key(), std::move(p.value()));
  }
  section.current = TRY(optional_text(value, "current", engine));
  section.disabled_from = TRY(optional_text(value, "disabled_from", engine));
  return section;
}

}  // namespace

util::Result<CliConfig> parse_cli_config(std::string_view text, const std::string& path) {
  CliConfig doc;
  if (util::trim_ascii_space_string(text).empty()) return doc;
  // A key given twice inside a section is an error; the parser alone would keep the last.
  std::string top_key;
  std::set<std::string> section_keys;
  std::set<std::string> engines_seen;
  std::optional<std::string> duplicate;
  // Called by the parser for each event. Depth 1 is a top-level key and depth 2 a key directly
  // inside it, so {"claude": {"current": "a", "current": "b"}} is caught on the second "current".
  // Deeper keys, such as provider ids, and repeated keys outside the engines are not compared.
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, ojson& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::key && depth == 1) {
      top_key = parsed.get<std::string>();
      section_keys.clear();
      // An engine given twice would otherwise silently keep its last section.
      if (engine_index(top_key) < kEngineIds.size() && !engines_seen.insert(top_key).second && !duplicate)
        duplicate = fmt::format("duplicate field `{}`", top_key);
    } else if (event == E::key && depth == 2 && engine_index(top_key) < kEngineIds.size()) {
      auto key = parsed.get<std::string>();
      if (!section_keys.insert(key).second && !duplicate) duplicate = fmt::format("duplicate key `{}` in {}", key, top_key);
    }
    // False would make the parser drop the element, so a duplicate is only noted here and reported
    // after parsing.
    return true;
  };
  ojson root;
  try {
    root = ojson::parse(text.begin(), text.end(), callback);
  } catch (const std::exception& e) {
    return util::fail(fmt::format("parse {}: {}", path, e.what()));
  }
  if (duplicate) return util::fail(fmt::format("parse {}: {}", path, *duplicate));
  if (!root.is_object()) return util::fail(fmt::format("parse {}: the document must be a JSON object", path));
  for (auto it = root.begin(); it != root.end(); ++it) {
    auto index = engine_index(it.key());
    if (index == kEngineIds.size()) {
      // Unknown top-level keys are kept so that the next save writes them back.
      doc.extra[it.key()] = std::move(it.value());
      continue;
    }
    auto section = read_section(it.value(), kEngineIds[index]);
    if (!section) return util::fail(fmt::format("parse {}: {}", path, section.error()));
    doc.sections[index] = std::move(*section);
  }
  return doc;
}

namespace {

// The document with its secrets still sealed: for readers that need one record at most.
util::Result<CliConfig> load_sealed(const Locations& where) {
  auto path = where.config_json();
  auto text = TRY(platform::file_read::read_optional_file(path, platform::file_read::kMaxRecordBytes));
  // A file that does not exist yet reads as an empty configuration, while a file that cannot be
  // read is a failure.
  if (!text) return CliConfig{};
  return parse_cli_config(*text, path.string());
}

}  // namespace

util::Result<CliConfig> load_cli_config(const Locations& where) {
  auto doc = TRY(load_sealed(where));
  TRY(unseal_all(doc, where.key_file));
  return doc;
}

util::Result<CliConfig> load_cli_config() { return load_cli_config(Locations::current()); }

// ---------------------------------------------------------------- writing

ojson to_json(const CliConfig& doc) {
  // Every engine is written, with or without providers, in kEngineIds order and then the extra
  // keys, so the order of the top-level keys in the file can change on a save.
  ojson root = ojson::object();
  for (std::size_t i = 0; i < kEngineIds.size(); ++i) {
    const auto& section = doc.sections[i];
    ojson s = ojson::object();
    ojson providers = ojson::object();
    for (const auto& [id, record] : section.providers) providers[id] = record;
    s["providers"] = std::move(providers);
    s["current"] = util::json_or_null<ojson>(section.current);
    util::set_if_present(s, "disabled_from", section.disabled_from);
    root[std::string(kEngineIds[i])] = std::move(s);
  }
  for (auto it = doc.extra.begin(); it != doc.extra.end(); ++it)
    if (engine_index(it.key()) == kEngineIds.size()) root[it.key()] = it.value();
  return root;
}

util::Status save_cli_config(const Locations& where, const CliConfig& doc) {
  // Sealing works on a copy, so the caller's document keeps its secrets in clear.
  CliConfig sealed = doc;
  std::shared_ptr<const platform::secret::Key> key;
  util::Status key_status;
  for (auto& section : sealed.sections)
    for (auto& [id, record] : section.providers)
      each_secret(record, [&](std::string& v) {
        // A value that could not be opened on loading still has its prefix and passes unchanged;
        // sealing it again would wrap it twice. Empty strings hold nothing to seal, and a document
        // without clear secrets needs no key.
        if (v.empty() || is_sealed(v) || !key_status) return;
        if (!key) {
          auto loaded = platform::secret::key_for(where.key_file);
          if (!loaded) {
            key_status = util::fail(loaded.error());
            return;
          }
          key = *loaded;
        }
        v = std::string(kSealedPrefix) + platform::secret::seal_base64(*key, v);
      });
  // Never fall back to writing a key in clear.
  if (!key_status) return util::fail("seal provider secrets: " + key_status.error());
  TRY(settings::write_json_atomic(where.config_json(), to_json(sealed), {.owner_only = true}));
  // The file holds keys: an older copy made readable by others is tightened too.
  std::error_code ec;
  fs::permissions(where.config_json(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  return {};
}

util::Status save_cli_config(const CliConfig& doc) { return save_cli_config(Locations::current(), doc); }

// ---------------------------------------------------------------- lookups

ProviderSection* engine_section_mut(CliConfig& doc, std::string_view engine) {
  auto i = engine_index(engine);
  return i < kEngineIds.size() ? &doc.sections[i] : nullptr;
}

const ProviderSection* engine_section(const CliConfig& doc, std::string_view engine) {
  auto i = engine_index(engine);
  return i < kEngineIds.size() ? &doc.sections[i] : nullptr;
}

// Looks for the exact id first, then for one that differs by a prefix ending in '_', in either
// direction. "abc" finds the stored "user_abc": sizes 3 and 8, and character 8 - 3 - 1 = 4 is the
// '_'. "user_abc" finds a stored "abc" the same way. The size tests come first so that the
// subtraction cannot wrap. The answer carries the stored id, which may not be the one asked for.
util::Result<std::optional<std::pair<std::string, ProviderRecord>>> find_provider(const ProviderSection& section,
                                                                                  std::string_view id) {
  if (const auto* exact = section.find(id)) return std::make_pair(std::string(id), *exact);
  const std::pair<std::string, ProviderRecord>* found = nullptr;
  for (const auto& entry : section.providers) {
    const auto& key = entry.first;
    bool match = (key.size() > id.size() && key.ends_with(id) && key[key.size() - id.size() - 1] == '_') ||
                 (id.size() > key.size() && id.ends_with(key) && id[id.size() - key.size() - 1] == '_');
    if (!match) continue;
    if (found) return util::fail(fmt::format("provider id {} is ambiguous: matches {} and {}", id, found->first, key));
    found = &entry;
  }
  if (!found) return std::nullopt;
  return *found;
}

namespace {

bool is_reserved(std::string_view id) { return id == kDisabled || id == kLocalSettingsJson || id == kLocalConfigToml; }

// Sealed: the callers open only the record they answer.
util::Result<std::pair<CliConfig, std::size_t>> load_section(const Locations& where, std::string_view engine) {
  auto doc = TRY(load_sealed(where));
  auto index = engine_index(engine);
  if (index == kEngineIds.size()) return util::fail(fmt::format("unknown engine: {}", engine));
  // An index and not a pointer, because the document is moved into the result.
  return std::make_pair(std::move(doc), index);
}

}  // namespace

namespace {

// A static inside a function, so the hook exists even when another file installs it during its
// static initialization.
EngineFilesSync& engine_files_sync() {
  static EngineFilesSync sync;
  return sync;
}

util::Status sync_engine_files(const Locations& where, std::string_view engine, const ProviderSection& section) {
  auto& sync = engine_files_sync();
  return sync ? sync(where, engine, section) : util::Status{};
}

}  // namespace

void set_engine_files_sync(EngineFilesSync sync) { engine_files_sync() = std::move(sync); }

// Three outcomes: a record to launch with, nullopt for the engine's own configuration, or a
// failure. `requested` wins over `current`; blank text counts as not requested, and " p1 " becomes
// "p1".
util::Result<std::optional<ProviderRecord>> resolve_launch_provider(const Locations& where, std::string_view engine,
                                                                    const std::optional<std::string>& requested) {
  auto [doc, index] = TRY(load_section(where, engine));
  auto& section = doc.sections[index];
  // Only this engine's records are opened: the migration compares them in clear.
  std::shared_ptr<const platform::secret::Key> key;
  for (auto& [id, record] : section.providers) TRY(unseal_record(id, record, where.key_file, key));
  // Comes before the choice of a provider, so a failing sync stops the launch whichever provider
  // was meant.
  TRY(sync_engine_files(where, engine, section));
  std::string id;
  bool explicit_choice = false;
  if (requested && !util::trim_ascii_space_string(*requested).empty()) {
    id = util::trim_ascii_space_string(*requested);
    explicit_choice = true;
  } else if (section.current) {
    id = util::trim_ascii_space_string(*section.current);
  }
  if (id == kDisabled) return util::fail(fmt::format("engine {} is disabled", engine));
  if (id.empty() || id == kLocalSettingsJson || id == kLocalConfigToml) return std::nullopt;
  auto found = TRY(find_provider(section, id));
  if (found) return std::move(found->second);
  // A provider asked for by name has to exist. A stored choice that no longer matches is only
  // logged, and the engine falls back to its own configuration.
  if (explicit_choice) return util::fail(fmt::format("provider {} not found for engine {}", id, engine));
  diag::warn(diag::Component::config, "current provider {} not found for {}, falling back to official config",
             id.c_str(), engine);
  return std::nullopt;
}

util::Result<std::optional<ProviderRecord>> resolve_launch_provider(std::string_view engine,
                                                                    const std::optional<std::string>& requested) {
  return resolve_launch_provider(Locations::current(), engine, requested);
}

util::Status ensure_engine_enabled(const Locations& where, std::string_view engine) {
  auto [doc, index] = TRY(load_section(where, engine));
  // No choice at all counts as enabled. The secrets stay sealed, as `current` is not one of them.
  if (doc.sections[index].current == kDisabled) return util::fail(fmt::format("engine {} is disabled", engine));
  return {};
}

util::Status ensure_engine_enabled(std::string_view engine) {
  return ensure_engine_enabled(Locations::current(), engine);
}

// ---------------------------------------------------------------- commands

namespace {

constexpr std::string_view kMigrationConflictPrefix = "PALLIX_PROVIDER_MIGRATION_CONFLICT:";

// The frame of every change: lock, load, change, migrate with the previous
// section, save. A migration failure saves nothing.
template <class Change>
util::Status mutate(const Locations& where, std::string_view engine, Change&& change) {
  // Held until the return. Loading before the lock would let two commands start from the same
  // file, and the later save would undo the earlier change.
  auto guard = TRY(ConfigStore::instance().lock());
  auto doc = TRY(load_cli_config(where));
  auto* section = engine_section_mut(doc, engine);
  if (!section) return util::fail(fmt::format("unknown engine: {}", engine));
  // Copied before the change, which may remove or move records the sync still needs.
  ProviderSection previous = *section;
  TRY(change(*section));
  // Up to two syncs: first with the section as it was, then, only for an error with the conflict
  // prefix, with the changed one. If that fails too, the error returned is the first one.
  if (auto migrated = sync_engine_files(where, engine, previous); !migrated) {
    // A conflict names the provider still chosen; a change that leaves the engine
    // on its own configuration (or on no provider) is how the user resolves it,
    // so that change is checked against the section it produces.
    if (!migrated.error().starts_with(kMigrationConflictPrefix) ||
        !sync_engine_files(where, engine, *section))
      return migrated;
  }
  return save_cli_config(where, doc);
}

}  // namespace

util::Status upsert_provider(const Locations& where, std::string_view engine, const std::string& id,
                             ProviderRecord record) {
  // An empty id or a reserved value would be stored and later read as "no provider"
  // or "disabled" once chosen as current.
  auto trimmed = util::trim_ascii_space_string(id);
  if (trimmed.empty()) return util::fail("provider id must not be empty");
  if (is_reserved(trimmed)) return util::fail(fmt::format("provider id {} is reserved", id));
  // Every reader of the file takes a provider as an object, and the file is
  // written indented: a deep value would cost its depth squared on disk.
  if (!record.is_object()) return util::fail("provider record must be a JSON object");
  if (auto deep = util::strict_json::kept_depth_error(util::strict_json::nesting_depth(record), "provider record"))
    return util::fail(*deep);
  return mutate(where, engine, [&](ProviderSection& s) -> util::Status {
    // A known id keeps its place and its record is replaced whole, not merged; a new id goes to
    // the end.
    if (auto* existing = s.find(id))
      *existing = std::move(record);
    else
      s.providers.emplace_back(id, std::move(record));
    return {};
  });
}

util::Status delete_provider(const Locations& where, std::string_view engine, const std::string& id) {
  return mutate(where, engine, [&](ProviderSection& s) -> util::Status {
    auto it = std::find_if(s.providers.begin(), s.providers.end(), [&](const auto& e) { return e.first == id; });
    if (it != s.providers.end()) {
      // Swap removal: the last provider takes the removed one's place.
      if (it != s.providers.end() - 1) *it = std::move(s.providers.back());
      s.providers.pop_back();
    }
    // `disabled_from` may still name the removed provider; set_engine_enabled checks for that when
    // it restores the choice.
    if (s.current == id) s.current.reset();
    return {};
  });
}

util::Status set_current_provider(const Locations& where, std::string_view engine, const std::string& id) {
  return mutate(where, engine, [&](ProviderSection& s) -> util::Status {
    if (is_reserved(id)) {
      s.current = id;
      return {};
    }
    auto found = TRY(find_provider(s, id));
    if (!found) return util::fail(fmt::format("provider {} not found for {}", id, engine));
    // Takes the stored id: for "abc" matched to "user_abc" the latter is saved, which later
    // lookups find exactly.
    s.current = found->first;
    return {};
  });
}

util::Status reorder_providers(const Locations& where, std::string_view engine, const std::vector<std::string>& ids) {
  return mutate(where, engine, [&](ProviderSection& s) -> util::Status {
    // Each provider sits in a slot that is emptied once taken, so repeated and unknown ids have no
    // effect: [a, b, c] with ids [c, x, c, a] gives [c, a, b].
    std::vector<std::optional<std::pair<std::string, ProviderRecord>>> rest;
    rest.reserve(s.providers.size());
    for (auto& e : s.providers) rest.emplace_back(std::move(e));
    std::vector<std::pair<std::string, ProviderRecord>> ordered;
    ordered.reserve(rest.size());
    for (const auto& id : ids)
      for (auto& slot : rest)
        if (slot && slot->first == id) {
          ordered.push_back(std::move(*slot));
          // A moved-from optional still counts as filled, so without the reset the slot would be
          // taken again.
          slot.reset();
          break;
        }
    for (auto& slot : rest)
      if (slot) ordered.push_back(std::move(*slot));
    s.providers = std::move(ordered);
    return {};
  });
}

util::Status set_engine_enabled(const Locations& where, std::string_view engine, bool enabled) {
  return mutate(where, engine, [&](ProviderSection& s) -> util::Status {
    bool disabled = s.current == kDisabled;
    if (!enabled) {
      // Disabling twice must not save the disabled marker as the choice to return to.
      if (!disabled) {
        s.disabled_from = s.current;
        s.current = std::string(kDisabled);
      }
      return {};
    }
    if (!disabled) return {};
    auto previous = std::move(s.disabled_from);
    s.disabled_from.reset();
    // With "p1" current, disabling leaves `current` at kDisabled and `disabled_from` at "p1", and
    // enabling restores it. If "p1" was deleted meanwhile, or no provider had been chosen before,
    // the engine comes back on its local settings.
    if (previous && *previous != kDisabled && s.find(*previous))
      s.current = std::move(previous);
    else
      s.current = std::string(kLocalSettingsJson);
    return {};
  });
}

// ---------------------------------------------------------------- legacy import

void migrate_legacy_config(const Locations& where) {
  std::error_code ec;
  // Runs only while there is no config.json; a failed check counts as existing, so a file that may
  // be there is not overwritten.
  if (fs::exists(where.config_json(), ec) || ec) return;
  auto legacy_path = where.legacy_dir / "config.json";
  auto text = platform::file_read::read_optional_file(legacy_path, platform::file_read::kMaxRecordBytes);
  if (!text || !*text) return;
  auto legacy = ojson::parse(**text, nullptr, false);
  if (legacy.is_discarded() || !legacy.is_object()) return;
  CliConfig doc;
  for (std::size_t i = 0; i < kEngineIds.size(); ++i) {
    if (kEngineIds[i] == "codex") continue;  // Codex providers stay behind on purpose
    auto it = legacy.find(std::string(kEngineIds[i]));
    if (it == legacy.end() || !it->is_object()) continue;
    auto& section = doc.sections[i];
    if (auto p = it->find("providers"); p != it->end() && p->is_object())
      for (auto e = p->begin(); e != p->end(); ++e) section.providers.emplace_back(e.key(), e.value());
    if (auto c = it->find("current"); c != it->end() && c->is_string()) section.current = c->get<std::string>();
  }
  // On a first run the folder may not exist yet. Clear keys from the old file are sealed by the
  // save, whose failure is ignored: as long as there is no config.json, the next call tries the
  // import again.
  fs::create_directories(where.app_home, ec);
  (void)save_cli_config(where, doc);
}

void migrate_legacy_config() { migrate_legacy_config(Locations::current()); }

}  // namespace config

/*
 * Names each engine's official files and undoes provider edits in them with the help of stored
 * backups. sync_engine_files works in two passes: it first judges every pending file by rendering
 * the providers over its backup and comparing the result with the current text, then restores,
 * removes or keeps each file and writes a marker. The render functions exist for that comparison,
 * so a change in their output can make an edited file unrecognisable. One process-wide lock covers
 * both passes, and a static initialiser hands the function to the configuration store.
 */
#include "provider_files/migration.hpp"

#include "config/store.hpp"

#include <fmt/format.h>

#include "platform/file_lock.hpp"
#include "platform/file_read.hpp"
#include "provider_files/launch_env.hpp"
#include "settings/atomic_write.hpp"
#include "util/json_member.hpp"
#include "util/poison_lock.hpp"
#include "util/toml_edit.hpp"

namespace provider_files {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

std::vector<ConfigEntry> engine_config_paths(const config::Locations& where, std::string_view engine) {
  auto backups = where.app_home / "provider-backups" / std::string(engine);
  // The backup keeps the official file name inside the engine's folder, so codex's auth.json pairs
  // with provider-backups/codex/auth.json.
  auto entry = [&](const fs::path& official) { return ConfigEntry{official, backups / official.filename()}; };
  if (engine == "claude") return {entry(where.claude_dir / "settings.json")};
  if (engine == "codex") return {entry(where.codex_dir / "config.toml"), entry(where.codex_dir / "auth.json")};
  if (engine == "kimi") return {entry(where.kimi_dir / "config.toml")};
  if (engine == "grok") return {entry(where.grok_dir / "config.toml")};
  if (engine == "agy") return {entry(where.agy_dir / "settings.json")};
  return {};
}

std::string config_format_of(const fs::path& path) { return path.extension() == ".toml" ? "toml" : "json"; }

namespace {

// Swaps the extension instead of appending one: config.toml with "migrated" gives config.migrated.
// Two files of one engine must therefore differ before the extension, or they would share a
// marker.
fs::path sibling(const fs::path& backup, const char* word) {
  auto p = backup;
  p.replace_extension(word);
  return p;
}

// Agent files hold tokens: new ones are made owner-only, existing ones keep their mode.
util::Status write_text(const fs::path& path, std::string_view text) {
  return settings::write_bytes_atomic(path, text, {.owner_only = true});
}

util::Result<std::string> render_claude(const std::string& base, const ojson& provider) {
  // With exceptions turned off, bad text yields a discarded value. It is tested before is_object
  // so that the error names the right cause.
  ojson root = ojson::parse(base, nullptr, false);
  if (root.is_discarded()) return util::fail("Invalid legacy Claude settings JSON");
  if (!root.is_object()) return util::fail("Legacy Claude settings root is not a JSON object");
  // Provider variables left in the base are removed first, so that none of them survives beside
  // the new provider's values. An env that ends up empty goes too and is created again below only
  // when there is something to put in it.
  if (auto it = root.find("env"); it != root.end() && it->is_object()) {
    for (const char* key : {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_MODEL",
                            "ANTHROPIC_DEFAULT_FABLE_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
                            "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                            "ANTHROPIC_SMALL_FAST_MODEL"})
      it->erase(key);
    if (it->empty()) root.erase("env");
  }
  // Each member replaces the base's member of that name as a whole, with no deep merge. "env" is
  // held back because its values must pass the name check in provider_env_vars.
  if (const auto* sc = util::json_member(provider, "settingsConfig"); sc && sc->is_object())
    for (auto it = sc->begin(); it != sc->end(); ++it)
      if (it.key() != "env") root[it.key()] = it.value();
  auto env = provider_env_vars("claude", provider);
  if (!env.empty()) {
    // An env that is not an object is replaced, since indexing a string or number by key would
    // throw.
    if (!root.contains("env") || !root["env"].is_object()) root["env"] = ojson::object();
    for (auto& [k, v] : env) root["env"][k] = v;
  }
  return root.dump(2);
}

// Takes one of two routes: a config fragment in the record decides everything and returns early;
// without one, the table is built from the single fields.
util::Result<std::string> render_codex_toml(const std::string& base, const ojson& provider) {
  auto parsed = toml_edit::Document::parse(base);
  if (!parsed) return util::fail("Invalid legacy Codex config TOML");
  auto& doc = *parsed;
  // Stays null for a missing, non-string or blank config, which then takes the field route.
  const ojson* fragment = nullptr;
  if (const auto* sc = util::json_member(provider, "settingsConfig"))
    if (const auto* c = util::json_member(*sc, "config"); c && c->is_string() && !c->get<std::string>().empty() &&
                                               c->get<std::string>().find_first_not_of(" \t\r\n") != std::string::npos)
      fragment = c;
  if (fragment) {
    auto channel = toml_edit::Document::parse(fragment->get<std::string>());
    if (!channel) return util::fail("parse channel config.toml: " + channel.error());
    // Only these four top-level keys and model_providers are carried over; other settings in the
    // fragment are ignored and the base keeps its own.
    for (const char* key : {"model", "model_provider", "model_reasoning_effort", "preferred_auth_method"})
      if (auto v = channel->get({key})) TRY(doc.set({key}, *v));
    if (channel->contains({"model_providers"})) {
      auto leaves = channel->leaves({"model_providers"});
      if (!leaves) return util::fail("parse channel config.toml: unsupported model_providers value");
      // The base's providers are dropped first, so the result holds the fragment's providers and
      // no mixture of both.
      TRY(doc.remove({"model_providers"}));
      for (auto& [path, value] : *leaves) {
        // Leaf paths are relative to model_providers. The path {"acme", "base_url"} becomes table
        // {"model_providers", "acme"} with key "base_url".
        toml_edit::Path table{"model_providers"};
        table.insert(table.end(), path.begin(), path.end() - 1);
        TRY(doc.set(table, {path.back()}, value));
      }
    }
    return doc.text();
  }
  if (auto base_url = provider_field("codex", provider, "baseUrl")) {
    auto name = value_nonempty_str(util::json_member(provider, "name")).value_or("Pallix");
    TRY(doc.set({"model_providers", "pallix"}, {"name"}, name));
    TRY(doc.set({"model_providers", "pallix"}, {"base_url"}, *base_url));
    // Stores the name of the variable that holds the key, not the key itself; render_codex_auth
    // puts the key into auth.json.
    TRY(doc.set({"model_providers", "pallix"}, {"env_key"}, std::string("OPENAI_API_KEY")));
    TRY(doc.set({"model_provider"}, std::string("pallix")));
  }
  // Runs without a base URL as well, in which case the model is the only change and the base's
  // model_provider stays.
  if (auto model = provider_field("codex", provider, "model")) TRY(doc.set({"model"}, *model));
  return doc.text();
}

util::Result<std::string> render_codex_auth(const std::string& base, const ojson& provider) {
  auto key = codex_api_key(provider);
  // Without a key the base comes back byte for byte and is not even parsed, so this path cannot
  // fail on bad JSON.
  if (!key) return base;
  ojson root = ojson::parse(base, nullptr, false);
  if (root.is_discarded()) return util::fail("Invalid legacy Codex auth JSON");
  if (!root.is_object()) return util::fail("Legacy Codex auth root is not a JSON object");
  root["OPENAI_API_KEY"] = *key;
  return root.dump(2);
}

util::Result<std::string> render_kimi(const std::string& base, const ojson& provider) {
  auto parsed = toml_edit::Document::parse(base);
  if (!parsed) return util::fail("Invalid legacy Kimi config TOML");
  auto& doc = *parsed;
  auto base_url = provider_field("kimi", provider, "baseUrl");
  auto api_key = provider_field("kimi", provider, "apiKey");
  auto model = provider_field("kimi", provider, "model");
  // With neither URL nor key there is no provider table to write, and default_model holds the
  // model's own name. Below, it holds the name of a models entry instead, which in turn points at
  // the provider table.
  if (!base_url && !api_key) {
    if (model) TRY(doc.set({"default_model"}, *model));
    return doc.text();
  }
  TRY(doc.set({"providers", "pallix"}, {"type"}, std::string("openai")));
  if (base_url) TRY(doc.set({"providers", "pallix"}, {"base_url"}, *base_url));
  if (api_key) TRY(doc.set({"providers", "pallix"}, {"api_key"}, *api_key));
  if (model) {
    TRY(doc.set({"models", "pallix"}, {"provider"}, std::string("pallix")));
    TRY(doc.set({"models", "pallix"}, {"model"}, *model));
    TRY(doc.set({"default_model"}, std::string("pallix")));
  }
  return doc.text();
}

// TOML is compared byte for byte, so one different space is enough to make a file count as not
// matched.
bool same_content(const std::string& format, const std::string& a, const std::string& b) {
  if (format == "toml") return a == b;
  // JSON compares as values: key order and white space do not matter.
  auto ja = nlohmann::json::parse(a, nullptr, false);
  auto jb = nlohmann::json::parse(b, nullptr, false);
  // Texts that do not parse never match, not even when they are identical.
  return !ja.is_discarded() && !jb.is_discarded() && ja == jb;
}

// What the first pass found out about one pending file. An empty optional means that the file did
// not exist, which is different from empty text. `matched` says that some provider's rendering
// reproduces the current text.
struct Record {
  fs::path marker;
  std::optional<std::string> current;
  std::optional<std::string> backup;
  ConfigEntry entry;
  bool matched = false;
};

// A local static is built on first use, so the lock is ready even for a call made during static
// initialisation.
util::PoisonLock& migration_lock() {
  static util::PoisonLock lock;
  return lock;
}

}  // namespace

// Fails for an engine without a renderer, such as agy, although agy has an official file.
// sync_engine_files treats a failed rendering as no match.
util::Result<std::string> legacy_rendering(std::string_view engine, const fs::path& official, const std::string& base,
                                           const config::ProviderRecord& provider) {
  if (engine == "claude") return render_claude(base, provider);
  if (engine == "codex")
    return official.filename() == "auth.json" ? render_codex_auth(base, provider) : render_codex_toml(base, provider);
  if (engine == "kimi") return render_kimi(base, provider);
  if (engine == "grok") return write_grok_config(base, provider);
  return util::fail("no legacy rendering");
}

util::Status sync_engine_files(const config::Locations& where, std::string_view engine,
                               const config::ProviderSection& section) {
  auto entries = engine_config_paths(where, engine);
  if (entries.empty()) return {};
  auto guard = TRY(migration_lock().acquire());

  // Judging all files before touching one means that a conflict in codex's auth.json also leaves
  // its config.toml alone. If the second pass fails halfway, files already marked are skipped next
  // time and the rest are taken up again.
  std::vector<Record> records;
  for (const auto& entry : entries) {
    auto marker = sibling(entry.backup, "migrated");
    // The marker's existence is what counts; its text is not looked at.
    if (TRY(platform::file_read::read_optional_file(marker, platform::file_read::kMaxDocumentBytes))) continue;
    auto backup = TRY(platform::file_read::read_optional_file(entry.backup, platform::file_read::kMaxDocumentBytes));
    std::error_code ec;
    // An "absent" file beside the backup path records that there was no official file before the
    // edit. With neither of the two there is nothing to undo, and the file gets no marker.
    if (!backup && !fs::exists(sibling(entry.backup, "absent"), ec)) continue;
    auto current = TRY(platform::file_read::read_optional_file(entry.official, platform::file_read::kMaxDocumentBytes));
    Record record{marker, current, backup, entry, false};
    // Nothing to undo, which includes both being missing, but the file still needs its marker. A
    // run that restored the file and failed before marking it also ends up here on the next try.
    if (current == backup) {
      records.push_back(std::move(record));
      continue;
    }
    auto format = config_format_of(entry.official);
    // Stands in for a file that did not exist: the JSON renderers need an object and would reject
    // empty text, while an empty TOML document will do.
    std::string base = backup ? *backup : (format == "json" ? "{}" : "");
    if (current) {
      // Every provider is tried, not just the selected one, because the text may stem from any of
      // them. The first match is enough, as the undo does not depend on which one it was.
      for (const auto& [id, provider] : section.providers) {
        auto rendered = legacy_rendering(engine, entry.official, base, provider);
        if (rendered && same_content(format, *rendered, *current)) {
          record.matched = true;
          break;
        }
      }
    }
    if (!record.matched) {
      // While providers are disabled, the one active before counts. An unrecognised text is a
      // conflict only if a real provider is in force; with none, or with a local settings choice,
      // the text is kept and the file is merely marked.
      auto effective = section.current == config::kDisabled ? section.disabled_from : section.current;
      if (effective && !effective->empty() && *effective != config::kLocalSettingsJson &&
          *effective != config::kLocalConfigToml) {
        ojson detail = ojson::object();
        detail["path"] = entry.official.string();
        detail["backup"] = entry.backup.string();
        return util::fail("PALLIX_PROVIDER_MIGRATION_CONFLICT:" + detail.dump());
      }
    }
    records.push_back(std::move(record));
  }

  for (const auto& record : records) {
    const auto& official = record.entry.official;
    // Others rewrite Codex's config.toml in place too; check and write as one step.
    auto held = platform::lock_file(official);
    auto changed = [&] {
      return util::fail(fmt::format("{} changed during provider migration; retry", official.string()));
    };
    // Saves the edited text beside the backup before it is replaced or removed. An existing copy
    // is left alone, so a repeated attempt does not overwrite the first one.
    auto keep_previous = [&]() -> util::Status {
      auto pre = sibling(record.entry.backup, "pre-migration");
      std::error_code ec;
      if (record.current && !fs::exists(pre, ec)) TRY(write_text(pre, *record.current));
      return {};
    };
    // A match with a backup is restored here, and a match without one is removed further down. A
    // file that did not match keeps its content, but is read again so that the marker is set only
    // for the text that was judged.
    if (record.matched && record.backup) {
      // The agent writes this file too: compared and replaced in one step.
      auto restore = [&](const std::optional<std::string>& now) -> util::Result<std::optional<std::string>> {
        // A different text means that somebody wrote the file after the first pass, so the match
        // no longer says anything about it.
        if (now != record.current) return changed();
        TRY(keep_previous());
        return *record.backup;
      };
      settings::SharedRewriteOptions options;
      options.write.owner_only = true;
      options.max_bytes = platform::file_read::kMaxDocumentBytes;
      TRY(settings::rewrite_shared_file(official, restore, settings::message_of, options));
    } else {
      auto now = TRY(platform::file_read::read_optional_file(official, platform::file_read::kMaxDocumentBytes));
      if (now != record.current) return changed();
    }
    // The file did not exist before the edit, so undoing the edit means removing it.
    if (record.matched && !record.backup) {
      TRY(keep_previous());
      std::error_code ec;
      if (fs::exists(official, ec)) {
        fs::remove(official, ec);
        if (ec) return util::fail(fmt::format("remove {}: {}", official.string(), ec.message()));
      }
    }
    // Written last, so that an error in any earlier step leaves the file pending for the next run.
    TRY(write_text(record.marker, official.string()));
  }
  return {};
}

namespace {
// Every provider change and launch resolution of the configuration store runs
// the migration; the store sits below this folder, so the migration installs itself.
const bool kInstalled = [] {
  config::set_engine_files_sync(sync_engine_files);
  return true;
}();
}  // namespace

}  // namespace provider_files

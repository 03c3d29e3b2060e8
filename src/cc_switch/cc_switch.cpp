// cc-switch's data read in either of its forms, merged into the provider
// configuration, and the seen/dismissed state kept beside it.
#include "cc_switch/cc_switch.hpp"

#include <sys/stat.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include "config/store.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "platform/file_read.hpp"
#include "provider_files/migration.hpp"
#include "settings/atomic_write.hpp"
#include "util/json_member.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"

namespace cc_switch {

namespace sj = util::strict_json;

// ---------------------------------------------------------------- places and sources

Places current_places() {
  // Resolved afresh on every call; nothing is cached here.
  return {paths::home_dir() / ".cc-switch", paths::app_home_dir(), config::Locations::current()};
}

// One slot shared by the whole program, handed out by reference so that a test can assign to it.
// An empty function means the real places. Nothing here locks it, so it is to be set before
// check_cc_switch starts its task, which reads it on another thread.
std::function<Places()>& places_override() {
  static std::function<Places()> override_fn;
  return override_fn;
}

// An installed function is called each time, so two calls within one operation ask it twice and
// should get the same answer.
Places places() {
  auto& o = places_override();
  return o ? o() : current_places();
}

fs::path cc_switch_dir() { return places().cc_dir; }

std::optional<fs::path> find_source_in(const fs::path& cc_dir) {
  // The order is the preference: with both files present the database is used and config.json is
  // ignored. The error_code form makes a folder that cannot be examined count as having no source
  // instead of throwing.
  for (const char* name : {"cc-switch.db", "config.json"}) {
    std::error_code ec;
    auto candidate = cc_dir / name;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_source() { return find_source_in(cc_switch_dir()); }

std::optional<SourceFingerprint> source_fingerprint(const fs::path& path) {
  struct stat st {};
  // A time before 1970 has negative seconds, which would wrap to a huge number in the unsigned
  // arithmetic below, so such a file gets no fingerprint.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  SourceFingerprint f;
  // For example 1700000000 s and 123456789 ns give 1700000000123 ms, and with a size of 2048 bytes
  // the hash is "1700000000123:2048". The contents are not read, so this stays cheap for a large
  // database.
  f.modified_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  f.hash = fmt::format("{}:{}", f.modified_ms, static_cast<std::uint64_t>(st.st_size));
  return f;
}

// Compares the text after the last dot, ignoring ASCII case: "config.JSON" is JSON and
// "cc-switch.db" is not. A file named just ".json" counts too, which fs::path::extension would not
// report. Whatever fails this test is treated as a database by the callers.
bool is_json_source(const fs::path& path) {
  auto name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  auto ext = name.substr(dot + 1);
  if (ext.size() != 4) return false;
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return ext == "json";
}

// A name other than "all" is passed on unchecked. An unknown one finds no app type in the readers,
// so its entry has no providers and an import ends with all counters at zero and not with an
// error.
std::vector<std::string> engines_for(std::string_view engine) {
  if (engine == "all") return {"claude", "codex", "grok"};
  return {std::string(engine)};
}

// cc-switch's own name for an engine, used as the app_type column and as the key under "apps".
// Only grok differs, being "grokbuild" there.
std::optional<std::string> app_type_for(std::string_view engine) {
  if (engine == "claude") return "claude";
  if (engine == "codex") return "codex";
  if (engine == "grok") return "grokbuild";
  return std::nullopt;
}

namespace {

// The same three engines that engines_for gives for "all"; an engine added to one list has to be
// added to the other, or the status would count differently from the import.
const std::vector<std::string>& all_engines() {
  static const std::vector<std::string> list = {"claude", "codex", "grok"};
  return list;
}

// A missing key and a value that is not an object both give a shared null, so calls can be nested
// without checks in between. The answer otherwise refers into the given value, which must outlive
// it.
const ordered_json& member(const ordered_json& value, std::string_view key) {
  static const ordered_json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

std::string_view sqlite_type_name(int type) {
  if (type == SQLITE_INTEGER) return "Integer";
  if (type == SQLITE_FLOAT) return "Real";
  if (type == SQLITE_BLOB) return "Blob";
  if (type == SQLITE_NULL) return "Null";
  return "Text";
}

util::Result<std::string> text_column(SQLite::Statement& stmt, int index) {
  auto column = stmt.getColumn(index);
  // No conversion is made: a numeric id fails with "Invalid column type Integer at index: 0, name:
  // id" and is not turned into text.
  if (!column.isText())
    return util::fail(fmt::format("read cc-switch db row: Invalid column type {} at index: {}, name: {}",
                                  sqlite_type_name(column.getType()), index, column.getName()));
  // The length is taken from the column and not from a terminator, so text with a NUL character
  // inside stays whole.
  return std::string(static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes()));
}

// Far above any real export; a larger file is not cc-switch's.
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

util::Result<std::string> read_text_file(const fs::path& path) {
  auto text = platform::file_read::read_capped(path, kMaxConfigBytes);
  if (!text) return util::fail("read cc-switch config: " + text.error().message);
  // Checked ahead of parsing, so wrong encoding is reported as such and not as a JSON syntax
  // error.
  if (!util::valid_utf8(*text)) return util::fail("read cc-switch config: stream did not contain valid UTF-8");
  return std::move(*text);
}

}  // namespace

// ---------------------------------------------------------------- reading

util::Result<std::vector<EngineProviders>> read_db_providers(const fs::path& path,
                                                            const std::vector<std::string>& engines) {
  // Held in an optional so that it can be opened inside the try block and still live through the
  // loop. Opening, preparing, binding and stepping each have their own try block, which gives each
  // failure its own message.
  std::optional<SQLite::Database> db;
  try {
    // Read-only also means that a missing file is an error; SQLite would not create an empty
    // database in its place.
    db.emplace(path.string(), SQLite::OPEN_READONLY);
  } catch (const std::exception& e) {
    return util::fail(fmt::format("open cc-switch db: {}", e.what()));
  }
  std::vector<EngineProviders> out;
  for (const auto& engine : engines) {
    auto app_type = app_type_for(engine);
    if (!app_type) {
      // No list at all is different from an empty one. The import skips this engine, whereas an
      // empty list with removal on would take out every provider imported before.
      out.push_back({engine, std::nullopt});
      continue;
    }
    std::optional<SQLite::Statement> stmt;
    try {
      // New providers are appended in the order they are read, so this ordering carries over into
      // the configuration.
      stmt.emplace(*db, "SELECT id, name, settings_config FROM providers WHERE app_type = ?1 ORDER BY sort_index, created_at");
    } catch (const std::exception& e) {
      return util::fail(fmt::format("prepare cc-switch db query: {}", e.what()));
    }
    try {
      stmt->bind(1, *app_type);
    } catch (const std::exception& e) {
      return util::fail(fmt::format("query cc-switch db: {}", e.what()));
    }
    std::vector<CcSwitchProvider> providers;
    for (;;) {
      bool row = false;
      try {
        row = stmt->executeStep();
      } catch (const std::exception& e) {
        return util::fail(fmt::format("read cc-switch db row: {}", e.what()));
      }
      if (!row) break;
      // One unreadable column fails the whole read. A shortened list must not reach the merge,
      // where removal would take the absent providers for deleted ones.
      auto id = TRY(text_column(*stmt, 0));
      auto name = TRY(text_column(*stmt, 1));
      auto settings = TRY(text_column(*stmt, 2));
      ordered_json provider = ordered_json::object();
      provider["name"] = name;
      // Settings that are not valid JSON become an empty object, so the provider is still imported
      // with its id and name but without a key, model or URL.
      auto parsed = ordered_json::parse(settings, nullptr, /*allow_exceptions=*/false);
      provider["settingsConfig"] = parsed.is_discarded() ? ordered_json::object() : std::move(parsed);
      providers.push_back({std::move(id), std::move(provider)});
    }
    // A known engine without rows arrives here with an empty list, which is a real answer: there
    // are no providers left for it.
    out.push_back({engine, std::move(providers)});
  }
  return out;
}

util::Result<std::vector<EngineProviders>> read_json_providers(const fs::path& path,
                                                              const std::vector<std::string>& engines) {
  auto text = TRY(read_text_file(path));
  ordered_json doc;
  try {
    // Unlike damaged settings of a single database row, a damaged file fails the import as a
    // whole.
    doc = ordered_json::parse(text);
  } catch (const std::exception& e) {
    return util::fail(fmt::format("parse cc-switch config: {}", e.what()));
  }
  std::vector<EngineProviders> out;
  for (const auto& engine : engines) {
    auto app_type = app_type_for(engine);
    const auto& apps = member(doc, "apps");
    // An app that the file does not mention is left alone by the import. One that is mentioned but
    // has no providers goes on to give an empty list, and with removal on loses its imported
    // records.
    if (!app_type || !apps.is_object() || !apps.contains(*app_type)) {
      out.push_back({engine, std::nullopt});
      continue;
    }
    const auto& list = member(apps[*app_type], "providers");
    std::vector<CcSwitchProvider> providers;
    if (list.is_object()) {
      // In the object form the key is the id, and the value is taken whatever its type, since
      // provider_record copes with one that is not an object. In the array form the id is inside
      // the entry, and entries without a text id are passed over.
      for (const auto& [id, value] : list.items()) providers.push_back({id, value});
    } else if (list.is_array()) {
      for (const auto& value : list)
        if (value.is_object() && member(value, "id").is_string())
          providers.push_back({member(value, "id").get<std::string>(), value});
    }
    out.push_back({engine, std::move(providers)});
  }
  return out;
}

std::uint64_t count_db_providers(SQLite::Database& db, const std::vector<std::string>& engines) {
  std::uint64_t total = 0;
  for (const auto& engine : engines) {
    auto app_type = app_type_for(engine);
    if (!app_type) continue;
    try {
      // Prepared anew within the try block for each engine, so a failing query adds nothing for
      // that engine and the loop goes on.
      SQLite::Statement stmt(db, "SELECT COUNT(*) FROM providers WHERE app_type = ?1");
      stmt.bind(1, *app_type);
      if (stmt.executeStep()) total += static_cast<std::uint64_t>(std::max<std::int64_t>(0, stmt.getColumn(0).getInt64()));
    } catch (const std::exception&) {
      // no providers table, or not a database: nothing to count
    }
  }
  return total;
}

std::uint64_t count_json_providers(const ordered_json& doc, const std::vector<std::string>& engines) {
  std::uint64_t total = 0;
  for (const auto& engine : engines) {
    auto app_type = app_type_for(engine);
    if (!app_type) continue;
    const auto& list = member(member(member(doc, "apps"), *app_type), "providers");
    // Counts the entries as they stand, without the id check that read_json_providers makes on
    // arrays.
    if (list.is_object() || list.is_array()) total += list.size();
  }
  return total;
}

// ---------------------------------------------------------------- records

namespace {

// Trims the text and treats a blank one as absent: "  abc " gives "abc", while "   " gives
// nothing, so the record lacks the key instead of holding an empty value.
std::optional<std::string> env_text(const ordered_json& value) {
  if (!value.is_string()) return std::nullopt;
  auto trimmed = util::trim_unicode_space(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

struct CodexConfig {
  std::optional<std::string> model;
  std::optional<std::string> base_url;
};

// The model and the first provider table's base URL, in the order the file has them.
std::optional<CodexConfig> read_codex_config(const std::string& text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  CodexConfig out;
  // A model of another TOML type is ignored and does not spoil the rest.
  if (auto* model = root.get_as<std::string>("model")) out.model = model->get();
  if (auto* providers = root.get_as<toml::table>("model_providers")) {
    std::vector<const toml::table*> tables;
    for (auto& [key, node] : *providers)
      if (auto* t = node.as_table()) tables.push_back(t);
    std::stable_sort(tables.begin(), tables.end(), [](const toml::table* a, const toml::table* b) {
      auto pa = a->source().begin, pb = b->source().begin;
      return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    // A table without a text base_url is passed over, so the answer can come from a later table.
    for (auto* t : tables)
      if (auto* url = t->get_as<std::string>("base_url")) {
        out.base_url = url->get();
        break;
      }
  }
  return out;
}

}  // namespace

ordered_json provider_record(std::string_view engine, const CcSwitchProvider& source) {
  const auto& p = source.provider;
  ordered_json record = ordered_json::object();
  const auto& name = member(p, "name");
  // The id stands in for a name that is missing or is not text, so a record has a name in either
  // case.
  record["name"] = name.is_string() ? name : ordered_json(source.id);
  // Copied whole and whatever its type, next to the single values picked out of it below.
  if (p.is_object() && p.contains("settingsConfig")) record["settingsConfig"] = p["settingsConfig"];
  if (const auto& icon = member(p, "icon"); icon.is_string()) record["icon"] = icon;
  if (const auto& color = member(p, "iconColor"); color.is_string()) record["iconColor"] = color;
  const auto& settings = member(p, "settingsConfig");
  // Leaves the key out when the value is absent, blank or not text.
  auto set_text = [&](const char* key, const ordered_json& value) {
    if (auto text = env_text(value)) record[key] = *text;
  };
  // These two keep their settings as environment variables and differ only in the variable names.
  if (engine == "claude" || engine == "grok") {
    const auto& env = member(settings, "env");
    bool claude = engine == "claude";
    set_text("baseUrl", member(env, claude ? "ANTHROPIC_BASE_URL" : "GROK_BASE_URL"));
    set_text("apiKey", member(env, claude ? "ANTHROPIC_AUTH_TOKEN" : "GROK_API_KEY"));
    set_text("model", member(env, claude ? "ANTHROPIC_MODEL" : "GROK_MODEL"));
  } else if (engine == "codex") {
    // Codex splits its settings: the key is in the auth object, while model and URL are inside a
    // TOML text stored under "config". If that text does not parse, the record still keeps the
    // key.
    set_text("apiKey", member(member(settings, "auth"), "OPENAI_API_KEY"));
    if (const auto& text = member(settings, "config"); text.is_string())
      if (auto parsed = read_codex_config(text.get<std::string>())) {
        util::set_if_present(record, "model", parsed->model);
        util::set_if_present(record, "baseUrl", parsed->base_url);
      }
  }
  // This mark is what from_cc_switch looks for. Without it the next import would take the record
  // for the user's own, and neither update nor remove it.
  record["source"] = "cc-switch";
  record["ccsId"] = source.id;
  return record;
}

ordered_json to_json(const Counters& c) {
  ordered_json out = ordered_json::object();
  out["added"] = c.added;
  out["updated"] = c.updated;
  out["skipped"] = c.skipped;
  out["removed"] = c.removed;
  return out;
}

// ---------------------------------------------------------------- merging

namespace {

bool from_cc_switch(const config::ProviderRecord& record) {
  auto& source = member(record, "source");
  return source.is_string() && source.get_ref<const std::string&>() == "cc-switch";
}

}  // namespace

util::Status import_into_engine(const config::Locations& where, std::string_view engine,
                                const std::vector<CcSwitchProvider>& providers, bool remove, Counters& counters) {
  auto doc = TRY(config::load_cli_config(where));
  // Points into doc, so the edits below are what save_cli_config writes at the end.
  auto* section = config::engine_section_mut(doc, engine);
  if (!section) return util::fail(fmt::format("unknown engine: {}", engine));
  // A copy and not a reference, because sync_engine_files is given the section as it was before
  // the merge.
  const config::ProviderSection previous = *section;
  // Counted apart from the caller's totals, which are added to only after both writes have
  // succeeded.
  Counters mine;
  for (const auto& provider : providers) {
    auto record = provider_record(engine, provider);
    // With A imported earlier and B made by hand, an import of A, B and C counts one updated, one
    // skipped and one added. B is left as it is even though the ids match.
    if (auto* existing = section->find(provider.id)) {
      if (from_cc_switch(*existing)) {
        *existing = std::move(record);
        ++mine.updated;
      } else {
        ++mine.skipped;
      }
    } else {
      section->providers.emplace_back(provider.id, std::move(record));
      ++mine.added;
    }
  }
  if (remove) {
    // Ids are collected first and removed afterwards, since erasing would invalidate the loop over
    // the same list. Records without the cc-switch mark are never candidates.
    std::vector<std::string> gone;
    for (const auto& [id, record] : section->providers) {
      if (!from_cc_switch(record)) continue;
      bool kept = std::any_of(providers.begin(), providers.end(), [&](const CcSwitchProvider& p) { return p.id == id; });
      if (!kept) gone.push_back(id);
    }
    auto& list = section->providers;
    for (const auto& id : gone) {
      // Searched again for each id because an earlier removal may have moved entries. Removing B
      // from A, B, C, D leaves A, D, C; when the entry is itself the last, it is just popped,
      // which avoids moving it onto itself.
      auto it = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == id; });
      if (it == list.end()) continue;
      // The last entry takes the freed place; the others keep theirs.
      if (std::next(it) != list.end()) *it = std::move(list.back());
      list.pop_back();
      // The selection must not name a record that is gone; no other provider is chosen in its
      // place.
      if (section->current == id) section->current.reset();
      ++mine.removed;
    }
  }
  // Runs before the save, so if it fails the stored configuration is not written and the counters
  // stay as they were.
  TRY(provider_files::sync_engine_files(where, engine, previous));
  TRY(config::save_cli_config(where, doc));
  counters.added += mine.added;
  counters.updated += mine.updated;
  counters.skipped += mine.skipped;
  counters.removed += mine.removed;
  return {};
}

// ---------------------------------------------------------------- sync state

fs::path sync_state_path() { return places().app_home / "cc-switch-sync.json"; }

namespace {

std::optional<SyncState> parse_sync_state(std::string_view text) {
  auto value = sj::parse(text);
  if (!value) return std::nullopt;
  SyncState state;
  // The array form goes by position: ["a"] sets the seen hash and leaves the dismissed one empty,
  // and an empty array gives an empty state. More than two items, or one that is not text, make
  // the whole record unusable.
  if (value->is_array()) {
    if (value->items.size() > 2) return std::nullopt;
    std::string* slots[2] = {&state.seen_hash, &state.dismissed_hash};
    for (std::size_t i = 0; i < value->items.size(); ++i) {
      auto s = sj::read_string(value->items[i]);
      if (!s) return std::nullopt;
      *slots[i] = std::move(*s);
    }
    return state;
  }
  // The callback gets the position of a field in this table, 0 being seenHash, so the order here
  // and the choice below belong together.
  static const sj::FieldTable fields{"seenHash", "dismissedHash"};
  auto read = sj::read_fields(*value, fields, "struct SyncState", [&](std::size_t index, const sj::Value& v) -> sj::Read<void> {
    auto s = sj::read_string(v);
    if (!s) return std::unexpected(std::move(s).error());
    (index == 0 ? state.seen_hash : state.dismissed_hash) = std::move(*s);
    return {};
  });
  if (!read) return std::nullopt;
  return state;
}

}  // namespace

// A missing, oversized or damaged file gives the empty state, not an error. The effect is that a
// source present now is reported as changed again.
SyncState load_sync_state() {
  auto text = platform::file_read::read_capped(sync_state_path(), platform::file_read::kMaxRecordBytes);
  if (!text) return {};
  return parse_sync_state(*text).value_or(SyncState{});
}

// Writes both hashes each time, so a caller changing one must load the state first or it would
// wipe the other.
util::Status save_sync_state(const SyncState& state) {
  ordered_json out = ordered_json::object();
  out["seenHash"] = state.seen_hash;
  out["dismissedHash"] = state.dismissed_hash;
  return settings::write_bytes_atomic(sync_state_path(), out.dump());
}

// ---------------------------------------------------------------- status and commands

ordered_json to_json(const CcSwitchStatus& s) {
  ordered_json out = ordered_json::object();
  out["installed"] = s.installed;
  out["changed"] = s.changed;
  out["providers"] = s.providers;
  out["hash"] = s.hash;
  out["modifiedMs"] = s.modified_ms;
  return out;
}

namespace {

// Only feeds the number shown in the status, so any failure counts as 0 here, while the import
// reports the same failure as an error.
std::uint64_t count_providers(const fs::path& source) {
  if (is_json_source(source)) {
    auto text = read_text_file(source);
    if (!text) return 0;
    auto doc = ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
    return doc.is_discarded() ? 0 : count_json_providers(doc, all_engines());
  }
  try {
    SQLite::Database db(source.string(), SQLite::OPEN_READONLY);
    return count_db_providers(db, all_engines());
  } catch (const std::exception&) {
    return 0;
  }
}

util::Result<Counters> import_from(const fs::path& source, std::string_view engine, bool remove) {
  // SQLite opens the name itself and would wait on a FIFO: the source is first
  // judged by what an open that cannot wait finds there.
  if (!is_json_source(source))
    if (auto file = platform::file_read::open_regular(source); !file)
      return util::fail("open cc-switch db: " + file.error().message);
  auto engines = engines_for(engine);
  auto where = places().config;
  // Taken before the source is read and held until return, which covers the load, merge and save
  // of every engine, as import_into_engine requires.
  auto guard = TRY(config::ConfigStore::instance().lock());
  auto read = is_json_source(source) ? read_json_providers(source, engines) : read_db_providers(source, engines);
  auto lists = TRY(std::move(read));
  Counters counters;
  // Each engine is loaded, synced and saved on its own. An error for codex therefore ends the
  // import before grok, with claude's changes already stored.
  for (const auto& entry : lists)
    if (entry.providers) TRY(import_into_engine(where, entry.engine, *entry.providers, remove, counters));
  return counters;
}

}  // namespace

CcSwitchStatus check_status() {
  CcSwitchStatus status;
  auto source = find_source();
  if (!source) return status;
  auto fingerprint = source_fingerprint(*source);
  // The source can vanish between being found and being examined; it then counts as not installed.
  if (!fingerprint) return status;
  status.installed = true;
  status.hash = fingerprint->hash;
  status.modified_ms = fingerprint->modified_ms;
  auto state = load_sync_state();
  // A source already imported or dismissed returns with its hash but with providers at 0, as
  // counting means opening the file. An empty stored hash cannot match, since a fingerprint
  // contains a colon.
  if (status.hash == state.seen_hash || status.hash == state.dismissed_hash) return status;
  status.changed = true;
  status.providers = count_providers(*source);
  return status;
}

util::Result<CcSwitchStatus> check_cc_switch() {
  // Shared so that the task owns the promise too and does not depend on this function's stack.
  auto promise = std::make_shared<std::promise<util::Result<CcSwitchStatus>>>();
  auto future = promise->get_future();
  runtime::spawn_blocking([promise] {
    // An exception must not leave the task, or the caller waiting below would never get its answer
    // from it; it is passed on as an error.
    try {
      promise->set_value(check_status());
    } catch (const std::exception& e) {
      promise->set_value(util::fail(e.what()));
    }
  });
  // Blocks the calling thread until the task is done.
  return future.get();
}

util::Result<Counters> import_cc_switch(std::string_view engine) {
  auto source = find_source();
  if (!source) return util::fail("cc-switch not found (~/.cc-switch/cc-switch.db or config.json)");
  // Removal is on because the tool's own source is the full list: a provider deleted there
  // disappears here too.
  auto counters = TRY(import_from(*source, engine, true));
  // Reached only after a successful import, so a failed one leaves the source reported as changed.
  // Loading the state first keeps the dismissed hash.
  auto state = load_sync_state();
  if (auto fingerprint = source_fingerprint(*source)) {
    state.seen_hash = fingerprint->hash;
    TRY(save_sync_state(state));
  }
  return counters;
}

util::Result<Counters> import_cc_switch_from_path(const std::string& path, std::string_view engine) {
  // A file picked by path only adds and updates. Records missing from it stay, and the seen hash
  // is untouched, so the status of the tool's own source does not change.
  return import_from(fs::path(path), engine, false);
}

util::Status dismiss_cc_switch(const std::string& hash) {
  auto state = load_sync_state();
  // Silences just this fingerprint: once the source is modified its hash differs and check_status
  // reports a change again.
  state.dismissed_hash = hash;
  return save_sync_state(state);
}

}  // namespace cc_switch

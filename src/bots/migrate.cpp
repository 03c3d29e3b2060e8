/*
 * Turns the agents of two older JSON files into bots on disk. Both imports take the same path: a
 * marker in the database ends the call early, the file is read with a size cap and parsed into its
 * legacy record, and each agent goes through save_legacy_bot under the store lock. The marker is
 * written last, so a returned failure leaves the import to run again, and agents whose id already
 * names a bot folder are then passed over. They differ on unparsable text: import_legacy_agents
 * fails, while migrate_agents_to_bots logs it and finishes.
 */
#include "bots/migrate.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "bots/store.hpp"
#include "core/paths.hpp"
#include "db/db.hpp"
#include "db/legacy_markers.hpp"
#include "db/sql.hpp"
#include "platform/file_read.hpp"
#include "util/arg_record.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace bots {

namespace {

namespace sjson = util::strict_json;
namespace ar = util::arg_record;
using ar::Presence;

auto legacy_text = [](const sjson::Value& v) { return sjson::read_string(v); };

// The id and name may be missing here: migrate_agents_to_bots makes up an id for a blank one and
// skips an agent whose name is not valid.
sjson::Read<LegacyAgent> read_legacy_agent(const sjson::Value& value) {
  LegacyAgent a;
  return util::arg_record::finished(
      ar::read_object(value, "LegacyAgent",
                      {ar::field("id", Presence::Defaulted, a.id, legacy_text),
                       ar::field("name", Presence::Defaulted, a.name, legacy_text),
                       ar::field("prompt", Presence::Optional, a.prompt, legacy_text),
                       ar::field("icon", Presence::Optional, a.icon, legacy_text),
                       ar::field("createdAt", Presence::Optional, a.created_at,
                                 [](const sjson::Value& v) { return sjson::read_uint(v, UINT64_MAX, "u64"); })}),
      std::move(a));
}

// Unlike in agents.json the name is required, so one entry without it fails the whole file.
// `createdAt` is signed here, and import_legacy_agents deals with negative values.
sjson::Read<LegacyAppAgent> read_legacy_app_agent(const sjson::Value& value) {
  LegacyAppAgent a;
  return util::arg_record::finished(
      ar::read_object(value, "LegacyAppAgent",
                      {ar::field("id", Presence::Defaulted, a.id, legacy_text),
                       ar::field("name", Presence::Required, a.name, legacy_text),
                       ar::field("prompt", Presence::Optional, a.prompt, legacy_text),
                       ar::field("icon", Presence::Optional, a.icon, legacy_text),
                       ar::field("createdAt", Presence::Optional, a.created_at, sjson::read_i64)}),
      std::move(a));
}

// What one older agent becomes. Skipped (false) when its id cannot name a
// folder of bots/ or names one that is there already: imported before.
util::Result<bool> save_legacy_bot(const fs::path& bots, const std::string& id, std::string name,
                                   const std::optional<std::string>& prompt, const std::optional<std::string>& icon,
                                   std::string_view seed, std::uint64_t time) {
  std::error_code ec;
  // The id is checked before it is joined to the path, since an absolute path on the right of `/`
  // would replace bots/ altogether. Both callers hold store_mutex() from this check through the
  // slug choice to the save.
  if (!is_plain_id(id) || fs::is_directory(bots / id, ec)) return false;
  Bot bot;
  auto& m = bot.meta;
  m.id = id;
  // Needs the name before the next line moves it away.
  m.slug = TRY(free_slug(bots, slugify(name, id)));
  m.name = std::move(name);
  m.avatar = generated_avatar(icon, seed);
  bot.soul = prompt ? util::trim_unicode_space(*prompt) : std::string();
  m.source = "custom";
  m.created_at = m.updated_at = time;
  TRY(save_bot(bots, bot));
  return true;
}

template <class T, class R>
util::Result<T> parse_file_text(const std::string& text, R read) {
  auto parsed = sjson::parse(text);
  auto record = parsed ? read(*parsed) : std::unexpected(std::move(parsed).error());
  if (!record) return util::fail(util::arg_record::message(record.error()));
  return std::move(*record);
}

bool marker_done(db::Db& db, const char* marker) {
  auto locked = db.lock();
  return db::marker_present(locked, marker);
}

util::Status mark_done(db::Db& db, const char* marker) {
  auto locked = db.lock();
  return db::write_marker(locked, marker);
}

std::uint64_t now_u64() { return static_cast<std::uint64_t>(util::now_ms()); }

}  // namespace

sjson::Read<AgentStoreV1> read_agent_store_v1(const sjson::Value& value) {
  AgentStoreV1 s;
  return util::arg_record::finished(
      ar::read_object(value, "AgentStoreV1",
                      {ar::field("agents", Presence::Defaulted, s.agents,
                                 [](const sjson::Value& v) { return sjson::read_list(v, read_legacy_agent); })}),
      std::move(s));
}

sjson::Read<LegacyAppAgentFile> read_legacy_app_agent_file(const sjson::Value& value) {
  LegacyAppAgentFile f;
  return util::arg_record::finished(
      ar::read_object(value, "LegacyAppAgentFile",
                      {ar::field("agents", Presence::Defaulted, f.agents,
                                 [](const sjson::Value& v) { return sjson::read_map(v, read_legacy_app_agent); })}),
      std::move(f));
}

MigrationPlaces MigrationPlaces::current() {
  return MigrationPlaces{bots::bots_dir(), paths::app_home_dir() / "agents.json", paths::legacy_agents_json_path()};
}

util::Status import_legacy_agents(db::Db& db) { return import_legacy_agents(db, MigrationPlaces::current()); }

util::Status import_legacy_agents(db::Db& db, const MigrationPlaces& places) {
  if (marker_done(db, db::kLegacyAgentsMarker)) return {};
  const auto& file = places.legacy_agent_json;
  // A file turned down here still leads to the marker, so one that appears later is not imported.
  if (db::sql::is_legacy_file(file, diag::Component::bots)) {
    auto text = platform::file_read::read_utf8_text(file, platform::file_read::kMaxRecordBytes);
    if (!text) return util::fail(fmt::format("read {}: {}", file.string(), text.error()));
    auto parsed = parse_file_text<LegacyAppAgentFile>(*text, read_legacy_app_agent_file);
    if (!parsed) return util::fail(fmt::format("parse {}: {}", file.string(), parsed.error()));
    // Held over the whole loop and let go at the end of this block, before mark_done locks the
    // database.
    std::lock_guard lock(store_mutex());
    for (const auto& [entry_key, agent] : parsed->agents) {
      auto id = util::trim_unicode_space(agent.id);
      // A blank id under the key "writer" becomes "writer", the same on every run, so a repeat
      // recognises its folder.
      if (id.empty()) id = entry_key;
      auto name = validate_name(agent.name);
      if (!name) {
        diag::warn(diag::Component::bots, "skipping invalid legacy agent {}", id.c_str());
        continue;
      }
      // A time of -5, or none, gives the current time; 0 is kept as 0.
      const auto time = agent.created_at && *agent.created_at >= 0 ? static_cast<std::uint64_t>(*agent.created_at)
                                                                   : now_u64();
      // The first failed save ends the import without the marker; bots saved before it stay and
      // are skipped next time.
      TRY(save_legacy_bot(places.bots_dir, id, std::move(*name), agent.prompt, agent.icon, "legacy", time));
    }
  }
  return mark_done(db, db::kLegacyAgentsMarker);
}

util::Result<std::size_t> migrate_agents_to_bots(db::Db& db) {
  return migrate_agents_to_bots(db, MigrationPlaces::current());
}

util::Result<std::size_t> migrate_agents_to_bots(db::Db& db, const MigrationPlaces& places) {
  if (marker_done(db, db::kAgentsToBotsMarker)) return 0;
  const auto& file = places.agents_json;
  std::size_t made = 0;
  std::error_code ec;
  if (db::sql::is_legacy_file(file, diag::Component::bots)) {
    auto backup = fs::path(file).replace_extension("json.migrated.bak");
    // For agents.json the backup is agents.json.migrated.bak. symlink_status does not follow
    // links, so even a dangling link counts as an existing backup, and one from an earlier run is
    // not overwritten.
    if (!fs::exists(fs::symlink_status(backup, ec))) {
      // Capped as its reading is: a giant or a special file in its place is refused, not copied.
      namespace fr = platform::file_read;
      if (auto copied = fr::copy_capped(file, backup, fr::kMaxRecordBytes); !copied)
        return util::fail(fmt::format("Failed to back up {}: {}", file.string(), fr::reason(copied.error())));
    }
    auto text = platform::file_read::read_utf8_text(file, platform::file_read::kMaxRecordBytes);
    if (!text) return util::fail(fmt::format("Failed to read {}: {}", file.string(), text.error()));
    auto parsed = parse_file_text<AgentStoreV1>(*text, read_agent_store_v1);
    if (!parsed) {
      // Not returned as a failure: the file is still moved aside and marked done, and the backup
      // stays.
      diag::error(diag::Component::bots, "cannot parse {}: {}", file.c_str(), parsed.error().c_str());
    } else {
      std::lock_guard lock(store_mutex());
      for (const auto& agent : parsed->agents) {
        auto name = validate_name(agent.name);
        if (!name) {
          diag::warn(diag::Component::bots, "skipping migration of blank-named agent {}", agent.id.c_str());
          continue;
        }
        auto id = util::trim_unicode_space(agent.id);
        if (id.empty()) id = util::new_uuid();
        const auto time = agent.created_at.value_or(now_u64());
        // Counts only new bots: of three agents, one blank-named and one whose folder exists,
        // `made` ends at 1.
        if (TRY(save_legacy_bot(places.bots_dir, id, std::move(*name), agent.prompt, agent.icon, id, time))) ++made;
      }
    }
    // Gives agents.json.v1. A failed rename is only logged, as the marker written below keeps the
    // file from being imported again.
    fs::rename(file, fs::path(file).replace_extension("json.v1"), ec);
    if (ec) diag::error(diag::Component::bots, "could not retire {}: {}", file.c_str(), ec.message().c_str());
  }
  // Comes after the rename: if this write fails with the file already moved, the next start has
  // only the marker left to write.
  TRY(mark_done(db, db::kAgentsToBotsMarker));
  return made;
}

}  // namespace bots

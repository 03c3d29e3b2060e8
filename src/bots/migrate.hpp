// The start-up imports of the older agent lists into bots, each run until its
// marker row in `meta` says it finished: agent.json of the earlier build's
// per-user folder, then agents.json of the application home. Neither source
// is written; agents.json is copied to a backup once and then moved aside.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"
#include "util/strict_json.hpp"

namespace db { class Db; }

namespace bots {

namespace fs = std::filesystem;

// One agent of agents.json.
struct LegacyAgent {
  std::string id;
  std::string name;
  std::optional<std::string> prompt;
  std::optional<std::string> icon;
  std::optional<std::uint64_t> created_at;  // "createdAt"
};
struct AgentStoreV1 {
  std::vector<LegacyAgent> agents;
};

// One agent of agent.json, under its key in `agents`.
struct LegacyAppAgent {
  std::string id;
  std::string name;
  std::optional<std::string> prompt;
  std::optional<std::string> icon;
  std::optional<std::int64_t> created_at;  // "createdAt"
};
struct LegacyAppAgentFile {
  std::map<std::string, LegacyAppAgent> agents;  // a repeated key keeps its later entry
};

util::strict_json::Read<AgentStoreV1> read_agent_store_v1(const util::strict_json::Value& value);
util::strict_json::Read<LegacyAppAgentFile> read_legacy_app_agent_file(const util::strict_json::Value& value);

// Where the imports read and write; current() gives the application's own.
struct MigrationPlaces {
  fs::path bots_dir;           // bots::bots_dir
  fs::path agents_json;        // <app home>/agents.json
  fs::path legacy_agent_json;  // paths::legacy_agents_json_path
  static MigrationPlaces current();
};

// agent.json: fails ("read {path}: ...", "parse {path}: ...", a save's or the
// marker's failure) without writing the marker, so it runs again next start.
util::Status import_legacy_agents(db::Db& db);
util::Status import_legacy_agents(db::Db& db, const MigrationPlaces& places);
// agents.json: the number of bots made. An unparsable file is logged, retired
// and marked done; a failed backup, read, save or marker write is the failure.
util::Result<std::size_t> migrate_agents_to_bots(db::Db& db);
util::Result<std::size_t> migrate_agents_to_bots(db::Db& db, const MigrationPlaces& places);

}  // namespace bots

// A bot as its folder keeps it (bot.json beside SOUL.md and AGENTS.md) and as
// the commands answer it, with the records the front end creates and changes
// bots with. Stored records are read strictly (a repeated key, a missing
// required key, a wrong type or a null where none is allowed refuse the file)
// and written in one fixed key order; nothing read is normalised.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/strict_json.hpp"

namespace bots {

using util::strict_json::Read;
using util::strict_json::Value;

struct BotAvatar {
  std::string type;
  std::optional<std::string> value;
  std::optional<std::string> fold_shape;  // "foldShape"
  std::optional<std::string> eyes;
  std::optional<double> hue;
  std::optional<double> saturation;
  std::optional<double> lightness;
  // An older avatar form: read, never written.
  std::optional<std::string> shape;
  std::optional<std::string> color;
  std::optional<std::string> face;
  bool operator==(const BotAvatar&) const = default;
};

struct BotCapabilities {
  std::vector<std::string> skills;
  std::vector<std::string> tools;
  std::vector<std::string> mcp_servers;  // "mcpServers"
  bool operator==(const BotCapabilities&) const = default;
};

struct BotRuntime {
  std::string kind = "direct";
  std::optional<std::string> model;
  std::optional<std::string> cwd;
  std::vector<std::string> extra_args;  // "extraArgs"
  std::string permission_mode = "ask";  // "permissionMode"
  bool operator==(const BotRuntime&) const = default;
};

struct BotMemoryConfig {
  bool enabled = true;
  bool write_approval = false;                // "writeApproval"
  std::uint32_t memory_char_limit = 2200;     // "memoryCharLimit"
  bool review_enabled = true;                 // "reviewEnabled"
  std::uint32_t review_every_n_turns = 5;     // "reviewEveryNTurns"
  bool operator==(const BotMemoryConfig&) const = default;
};

// The whole of bot.json.
struct BotMeta {
  std::string id;
  std::string slug;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  BotAvatar avatar;
  BotCapabilities capabilities;
  BotRuntime runtime;
  BotMemoryConfig memory;
  std::string source;
  std::optional<std::string> builtin_id;  // "builtinId"
  bool pinned = false;
  bool hidden = false;
  std::uint32_t schema_version = 1;  // "schemaVersion"
  std::uint64_t created_at = 0;      // "createdAt"
  std::uint64_t updated_at = 0;      // "updatedAt"
  bool operator==(const BotMeta&) const = default;
};

// What the commands answer: the record with its two texts.
struct Bot {
  BotMeta meta;
  std::string soul;          // SOUL.md
  std::string instructions;  // AGENTS.md
  bool operator==(const Bot&) const = default;
};

// The wishes for a new bot (`input` of bot_create).
struct BotCreate {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<BotAvatar> avatar;
  std::optional<std::string> soul;
  std::optional<std::string> instructions;
  std::optional<std::string> slug;
  std::optional<std::string> source;
  std::optional<std::string> builtin_id;  // "builtinId"
};

// The parts of a bot to replace (`patch` of bot_update); absent or null keeps them.
struct BotPatch {
  std::optional<std::string> name;
  std::optional<std::string> slug;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<BotAvatar> avatar;
  std::optional<std::string> soul;
  std::optional<std::string> instructions;
  std::optional<BotCapabilities> capabilities;
  std::optional<BotRuntime> runtime;
  std::optional<BotMemoryConfig> memory;
  std::optional<bool> pinned;
  std::optional<bool> hidden;
};

struct BotCreateArgs {
  BotCreate input;
};

struct BotUpdateArgs {
  std::string id;
  BotPatch patch;
};

// Readers of the stored records: objects only.
Read<BotAvatar> read_avatar(const Value& value);
Read<BotCapabilities> read_capabilities(const Value& value);
Read<BotRuntime> read_runtime(const Value& value);
Read<BotMemoryConfig> read_memory(const Value& value);
Read<BotMeta> read_bot_meta(const Value& value);

// Readers of the command records: an object, or an array of the values in
// declaration order (util/arg_record.hpp).
Read<BotCreate> read_bot_create(const Value& value);
Read<BotPatch> read_bot_patch(const Value& value);
Read<BotCreateArgs> read_bot_create_args(const Value& value);
Read<BotUpdateArgs> read_bot_update_args(const Value& value);

void to_json(nlohmann::ordered_json& out, const BotAvatar& avatar);
void to_json(nlohmann::ordered_json& out, const BotCapabilities& capabilities);
void to_json(nlohmann::ordered_json& out, const BotRuntime& runtime);
void to_json(nlohmann::ordered_json& out, const BotMemoryConfig& memory);
// bot.json's sixteen keys.
void to_json(nlohmann::ordered_json& out, const BotMeta& meta);
// The eighteen keys of the answer: the two texts after `avatar`.
void to_json(nlohmann::ordered_json& out, const Bot& bot);

}  // namespace bots

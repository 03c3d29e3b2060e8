/*
 * Converts bots between JSON and their C++ types, for the bot record and for command arguments.
 * Reading goes from the outside in: the larger readers hand nested objects to the smaller ones
 * defined before them, and a mismatch comes back as the error of the Read. Writing goes through
 * the to_json overloads, which nlohmann finds by argument-dependent lookup and which therefore
 * belong in the types' namespace. No state is shared, and the readers settle only shape and type,
 * leaving values such as names and slugs unchecked.
 */
#include "bots/record.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/arg_record.hpp"
#include "util/json_member.hpp"

namespace bots {

namespace {

namespace sj = util::strict_json;
namespace ar = util::arg_record;
using ojson = nlohmann::ordered_json;
using ar::Presence;
using ar::read_object;

auto text = [](const Value& v) { return sj::read_string(v); };
auto texts = [](const Value& v) { return sj::read_list(v, sj::read_string); };
auto flag = [](const Value& v) { return sj::read_bool(v); };
auto number = [](const Value& v) { return sj::read_double(v); };
auto u32 = [](const Value& v) { return sj::read_u32(v); };
auto u64 = [](const Value& v) { return sj::read_uint(v, UINT64_MAX, "u64"); };

constexpr auto Req = Presence::Required;
constexpr auto Def = Presence::Defaulted;
constexpr auto Opt = Presence::Optional;

}  // namespace

// Only `type` must be there. `shape`, `color` and `face` are accepted on reading, but to_json does
// not write them, so an avatar written again comes out without them.
Read<BotAvatar> read_avatar(const Value& value) {
  BotAvatar a;
  return ar::finished(
      read_object(value, "BotAvatar",
                  {ar::field("type", Req, a.type, text), ar::field("value", Opt, a.value, text),
                   ar::field("foldShape", Opt, a.fold_shape, text), ar::field("eyes", Opt, a.eyes, text),
                   ar::field("hue", Opt, a.hue, number), ar::field("saturation", Opt, a.saturation, number),
                   ar::field("lightness", Opt, a.lightness, number), ar::field("shape", Opt, a.shape, text),
                   ar::field("color", Opt, a.color, text), ar::field("face", Opt, a.face, text)}),
      std::move(a));
}

// A list that is left out keeps the value of a default-constructed BotCapabilities instead of
// failing.
Read<BotCapabilities> read_capabilities(const Value& value) {
  BotCapabilities c;
  return ar::finished(read_object(value, "BotCapabilities",
                                  {ar::field("skills", Def, c.skills, texts), ar::field("tools", Def, c.tools, texts),
                                   ar::field("mcpServers", Def, c.mcp_servers, texts)}),
                      std::move(c));
}

// `kind` and `permissionMode` are required inside the object, although read_bot_meta lets the
// whole object be absent: no runtime is accepted, a runtime of {"model": "x"} is an error.
Read<BotRuntime> read_runtime(const Value& value) {
  BotRuntime r;
  return ar::finished(read_object(value, "BotRuntime",
                                  {ar::field("kind", Req, r.kind, text), ar::field("model", Opt, r.model, text),
                                   ar::field("cwd", Opt, r.cwd, text), ar::field("extraArgs", Def, r.extra_args, texts),
                                   ar::field("permissionMode", Req, r.permission_mode, text)}),
                      std::move(r));
}

// The five settings go together, in a patch too: {"enabled": true} alone is refused, so a caller
// that changes one must send the other four.
Read<BotMemoryConfig> read_memory(const Value& value) {
  BotMemoryConfig m;
  return ar::finished(
      read_object(value, "BotMemoryConfig",
                  {ar::field("enabled", Req, m.enabled, flag), ar::field("writeApproval", Req, m.write_approval, flag),
                   ar::field("memoryCharLimit", Req, m.memory_char_limit, u32),
                   ar::field("reviewEnabled", Req, m.review_enabled, flag),
                   ar::field("reviewEveryNTurns", Req, m.review_every_n_turns, u32)}),
      std::move(m));
}

// Absent capabilities, runtime, memory, pinned and hidden keep the defaults of BotMeta, so a
// record without them still loads. `schemaVersion` is read but compared with nothing here. The
// soul and instructions are not in this table; they are members of Bot.
Read<BotMeta> read_bot_meta(const Value& value) {
  BotMeta b;
  return ar::finished(
      read_object(value, "BotMeta",
                  {ar::field("id", Req, b.id, text), ar::field("slug", Req, b.slug, text),
                   ar::field("name", Req, b.name, text), ar::field("title", Opt, b.title, text),
                   ar::field("description", Opt, b.description, text), ar::field("avatar", Req, b.avatar, read_avatar),
                   ar::field("capabilities", Def, b.capabilities, read_capabilities),
                   ar::field("runtime", Def, b.runtime, read_runtime), ar::field("memory", Def, b.memory, read_memory),
                   ar::field("source", Req, b.source, text), ar::field("builtinId", Opt, b.builtin_id, text),
                   ar::field("pinned", Def, b.pinned, flag), ar::field("hidden", Def, b.hidden, flag),
                   ar::field("schemaVersion", Req, b.schema_version, u32),
                   ar::field("createdAt", Req, b.created_at, u64), ar::field("updatedAt", Req, b.updated_at, u64)}),
      std::move(b));
}

// Only `name` is required. The id and the times have no place in this record, so they have to be
// set elsewhere.
Read<BotCreate> read_bot_create(const Value& value) {
  BotCreate c;
  return ar::finished(
      ar::read_record(value, "BotCreate",
                      {ar::text("name", c.name), ar::opt_text("title", c.title),
                       ar::opt_text("description", c.description), ar::optional("avatar", c.avatar, read_avatar),
                       ar::opt_text("soul", c.soul), ar::opt_text("instructions", c.instructions),
                       ar::opt_text("slug", c.slug), ar::opt_text("source", c.source),
                       ar::opt_text("builtinId", c.builtin_id)}),
      std::move(c));
}

// Every field is optional, so a field that was not sent differs from one sent as an empty text.
// Nested objects keep their own required fields.
Read<BotPatch> read_bot_patch(const Value& value) {
  BotPatch p;
  return ar::finished(
      ar::read_record(value, "BotPatch",
                      {ar::opt_text("name", p.name), ar::opt_text("slug", p.slug), ar::opt_text("title", p.title),
                       ar::opt_text("description", p.description), ar::optional("avatar", p.avatar, read_avatar),
                       ar::opt_text("soul", p.soul), ar::opt_text("instructions", p.instructions),
                       ar::optional("capabilities", p.capabilities, read_capabilities),
                       ar::optional("runtime", p.runtime, read_runtime),
                       ar::optional("memory", p.memory, read_memory), ar::optional("pinned", p.pinned, flag),
                       ar::optional("hidden", p.hidden, flag)}),
      std::move(p));
}

// Expects the bot one level down, as in {"input": {"name": "Ada"}}.
Read<BotCreateArgs> read_bot_create_args(const Value& value) {
  BotCreateArgs a;
  return ar::finished(ar::read_record(value, "BotCreateArgs", {ar::required("input", a.input, read_bot_create)}),
                      std::move(a));
}

// The id stands beside the patch, which has none of its own, as in {"id": "a1", "patch":
// {"pinned": true}}.
Read<BotUpdateArgs> read_bot_update_args(const Value& value) {
  BotUpdateArgs a;
  return ar::finished(ar::read_record(value, "BotUpdateArgs",
                                      {ar::text("id", a.id), ar::required("patch", a.patch, read_bot_patch)}),
                      std::move(a));
}

void to_json(ojson& out, const BotAvatar& a) {
  out = ojson::object();
  out["type"] = a.type;
  // From here on an unset value leaves its key out, unlike the nulls written for BotRuntime.
  util::set_if_present(out, "value", a.value);
  util::set_if_present(out, "foldShape", a.fold_shape);
  util::set_if_present(out, "eyes", a.eyes);
  // Doubles, so a whole number is written with its fraction (220.0).
  util::set_if_present(out, "hue", a.hue);
  util::set_if_present(out, "saturation", a.saturation);
  util::set_if_present(out, "lightness", a.lightness);
}

void to_json(ojson& out, const BotCapabilities& c) {
  out = ojson::object();
  out["skills"] = c.skills;
  out["tools"] = c.tools;
  out["mcpServers"] = c.mcp_servers;
}

void to_json(ojson& out, const BotRuntime& r) {
  out = ojson::object();
  out["kind"] = r.kind;
  // `model` and `cwd` keep their keys when unset, with null as the value.
  out["model"] = util::json_or_null<ojson>(r.model);
  out["cwd"] = util::json_or_null<ojson>(r.cwd);
  out["extraArgs"] = r.extra_args;
  out["permissionMode"] = r.permission_mode;
}

void to_json(ojson& out, const BotMemoryConfig& m) {
  out = ojson::object();
  out["enabled"] = m.enabled;
  out["writeApproval"] = m.write_approval;
  out["memoryCharLimit"] = m.memory_char_limit;
  out["reviewEnabled"] = m.review_enabled;
  out["reviewEveryNTurns"] = m.review_every_n_turns;
}

namespace {

// The record's keys, with the two texts (when given) after `avatar`.
void write_bot(ojson& out, const BotMeta& b, const std::string* soul, const std::string* instructions) {
  // Drops whatever `out` held. An ordered_json keeps keys in the order they are first assigned, so
  // moving a line below changes the written order.
  out = ojson::object();
  out["id"] = b.id;
  out["slug"] = b.slug;
  out["name"] = b.name;
  out["title"] = util::json_or_null<ojson>(b.title);
  out["description"] = util::json_or_null<ojson>(b.description);
  // Fills the new member in place. ordered_json stores its members in a vector, so a reference
  // like this one must not be kept across the next new key.
  to_json(out["avatar"], b.avatar);
  util::set_if_present(out, "soul", soul);
  util::set_if_present(out, "instructions", instructions);
  to_json(out["capabilities"], b.capabilities);
  to_json(out["runtime"], b.runtime);
  to_json(out["memory"], b.memory);
  out["source"] = b.source;
  out["builtinId"] = util::json_or_null<ojson>(b.builtin_id);
  out["pinned"] = b.pinned;
  out["hidden"] = b.hidden;
  out["schemaVersion"] = b.schema_version;
  out["createdAt"] = b.created_at;
  out["updatedAt"] = b.updated_at;
}

}  // namespace

void to_json(ojson& out, const BotMeta& meta) { write_bot(out, meta, nullptr, nullptr); }

// Neither pointer is null here, so both text keys are written, while the BotMeta overload leaves
// them out. They point into `bot` and are used only during the call.
void to_json(ojson& out, const Bot& bot) { write_bot(out, bot.meta, &bot.soul, &bot.instructions); }

}  // namespace bots

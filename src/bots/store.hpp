// The bot store: one folder per bot in <app home>/bots, named by the bot's id.
// Every operation reads the folders afresh; nothing is cached. The checks and
// normalisations are those a create or a change applies; reading checks nothing.
#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bots/record.hpp"
#include "util/result.hpp"

namespace db { class Db; }

namespace bots {

namespace fs = std::filesystem;

// <app home>/bots; not created here.
fs::path bots_dir();

// An id from outside names a bot only when it is one plain folder name: not
// empty, not "." or "..", free of "/", "\" and ":".
bool is_plain_id(std::string_view id);

// Held from the free-slug search to the save by every routine that makes or
// changes a bot, so two of them cannot both take one slug.
std::mutex& store_mutex();

// None when bot.json is not a regular file or holds only white space, or when
// it does not read (that writes the "[bots] corrupt" line); fails when it
// cannot be read as UTF-8 text.
util::Result<std::optional<Bot>> load_bot(const fs::path& folder);
// load_bot of bots/<id>; none for an id that is not a plain folder name.
util::Result<std::optional<Bot>> find_bot(const fs::path& bots, std::string_view id);
util::Result<std::optional<Bot>> find_bot(std::string_view id);
// Every readable bot: pinned first, then newest update, then name by bytes.
util::Result<std::vector<Bot>> list_bots_in(const fs::path& bots);
util::Result<std::vector<Bot>> list_bots();
// bot.json, SOUL.md and AGENTS.md in bots/<id>, each replaced atomically, in
// that order; an id that is not a plain folder name is refused before anything
// is made.
util::Status save_bot(const fs::path& bots, const Bot& bot);

util::Result<std::string> validate_name(std::string_view name);
util::Result<std::string> validate_slug(std::string_view slug);
util::Result<std::string> validate_text(const std::optional<std::string>& text);
util::Result<std::optional<std::string>> optional_text(const std::optional<std::string>& text, std::size_t max,
                                                       std::string_view label);
util::Result<BotAvatar> normalize_avatar(BotAvatar avatar);
util::Result<BotRuntime> normalize_runtime(BotRuntime runtime);
std::vector<std::string> normalize_list(const std::vector<std::string>& list);
BotMemoryConfig clamp_memory(BotMemoryConfig memory);
std::string slugify(std::string_view text, std::string_view fallback);
// `wanted`, or its first free numbered form ("-2" up to "-9999"); the bot with
// the id `except` does not count as taking a slug.
util::Result<std::string> free_slug(const fs::path& bots, const std::string& wanted,
                                    const std::optional<std::string>& except = std::nullopt);
BotAvatar generated_avatar(const std::optional<std::string>& icon, std::string_view seed);
BotRuntime default_bot_runtime();

// False for an id that names no readable bot.
bool bot_memory_review_enabled(const fs::path& bots, std::string_view id);
bool bot_memory_review_enabled(std::string_view id);
bool bot_memory_write_approval(const fs::path& bots, std::string_view id);
bool bot_memory_write_approval(std::string_view id);
// Whether an agent's or a review's memory write for this bot waits for the
// user: the bot asks for approval, or a bot id is named but the bot does not
// load (a missing folder or an unreadable bot.json must never let writes
// through unreviewed). An empty id (no bot) applies at once.
bool memory_writes_need_approval(const fs::path& bots, std::string_view id);
bool memory_writes_need_approval(std::string_view id);

// The blocking bodies of the commands.
util::Result<Bot> create_bot(const fs::path& bots, const BotCreate& input);
util::Result<std::optional<Bot>> update_bot(const fs::path& bots, std::string_view id, const BotPatch& patch);
util::Result<std::optional<Bot>> duplicate_bot(const fs::path& bots, std::string_view id);
using TrashFn = std::function<util::Status(const fs::path&)>;
// True when bots/<id> was a folder and is gone: into the trash, else removed
// for good. The trash is platform::desktop::trash unless given.
util::Result<bool> delete_bot(const fs::path& bots, std::string_view id, const TrashFn& trash = {});
// delete_bot, then, after a true answer, the memory store's forget hook.
util::Result<bool> bot_delete(db::Db* db, const fs::path& bots, std::string_view id, const TrashFn& trash = {});

// What the bot store needs of the memory store, which includes this one: the
// setup step wires it. Unwired, a deleted bot's memory is left alone.
struct Services {
  std::function<util::Status(db::Db& db, const std::string& bot_id)> forget_memory;
};
Services& services();

}  // namespace bots

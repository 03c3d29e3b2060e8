/*
 * Keeps each bot as a folder on disk and turns create, change, copy and delete requests into work
 * on whole folders. Reading goes through load_bot, which gives a bot, none or an error; the
 * lookups, the listing and the memory flag queries all build on it. create_bot, update_bot and
 * duplicate_bot hold store_mutex while they build a complete Bot in memory and pick its slug from
 * a fresh listing, and save_bot comes last, so a failed check returns through TRY before anything
 * on disk has changed. Deleting goes through the trash, and bot_delete then passes the id to the
 * hook kept in services().
 */
#include "bots/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "platform/desktop.hpp"
#include "platform/file_read.hpp"
#include "settings/atomic_write.hpp"
#include "util/arg_record.hpp"
#include "util/lowercase.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace bots {

namespace {

namespace sj = util::strict_json;

// The order matters: generated_avatar takes one index, h % 9, for both this table and kPalette.
// Both must keep nine entries, and reordering either one changes the avatar a given seed produces.
constexpr std::string_view kFoldShapes[] = {"slender", "pocket", "petal", "flower", "star",
                                            "heart",   "cloud",  "diamond", "shield"};
// What normalize_avatar accepts as eyes; any other value is dropped there rather than refused.
constexpr std::string_view kEyes[] = {"neutral", "happy",     "angry",   "thinking", "shook",   "curious",
                                      "wink",    "sleepy",    "sad",     "worried",  "skeptical", "focused",
                                      "excited", "calm",      "shy",     "confused"};
// The eyes a generated avatar may get, all of them also in kEyes. generated_avatar indexes this
// with % 6, so that number must follow the length.
constexpr std::string_view kGeneratedEyes[] = {"neutral", "happy", "curious", "focused", "calm", "thinking"};

struct PaletteRow {
  double hue;
  double saturation;
};
// Row i is the colour for kFoldShapes[i]: "slender" gets hue 220 and saturation 85, "shield" gets
// 145 and 51.
constexpr PaletteRow kPalette[] = {{220, 85}, {181, 49}, {259, 75}, {321, 74}, {0, 78},
                                   {31, 89},  {193, 78}, {78, 72},  {145, 51}};

// The comparison is exact and case-sensitive; N is deduced from the table, so a longer table needs
// no change here.
template <std::size_t N>
bool one_of(std::string_view value, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), value) != std::end(names);
}

// A failed read counts as an empty text, so a bot without SOUL.md or AGENTS.md still loads; only
// bot.json decides whether there is a bot.
std::string text_or_empty(const fs::path& path) {
  auto text = platform::file_read::read_utf8_text(path, platform::file_read::kMaxDocumentBytes);
  return text ? std::move(*text) : std::string();
}

// Infinite and NaN values become none instead of a bound; std::clamp could not order a NaN. With 0
// to 360, 400 gives 360 and -5 gives 0.
std::optional<double> clamped(std::optional<double> v, double lo, double hi) {
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return std::clamp(*v, lo, hi);
}

// Takes bytes, not characters: each byte of a non-ASCII character fails the test, so checking a
// slug byte by byte is enough.
bool is_slug_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

fs::path bots_dir() { return paths::app_home_dir() / "bots"; }

// Must run before an id is joined to a path: fs::path's operator/ drops the left side when the
// right side is absolute, so "/x" would leave bots/ altogether. The explicit length 4 keeps the
// NUL in the set, since a view built from the bare literal would end before it.
bool is_plain_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // A NUL would end the name the system sees early, naming another folder.
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::mutex& store_mutex() {
  // A function-local static is built on first use, and C++ makes that initialisation thread-safe.
  // The mutex is not recursive, so code holding it must not call create_bot, update_bot or
  // duplicate_bot.
  static std::mutex m;
  return m;
}

// Keeps two kinds of trouble apart: a file that cannot be read is an error, while one that reads
// but does not parse or fit the record is logged and answered as none. update_bot therefore
// reports the first and treats the second as a bot that does not exist.
util::Result<std::optional<Bot>> load_bot(const fs::path& folder) {
  const auto file = folder / "bot.json";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  auto text = platform::file_read::read_utf8_text(file, platform::file_read::kMaxRecordBytes);
  if (!text) return util::fail(fmt::format("Failed to read {}: {}", file.string(), text.error()));
  if (util::trim_unicode_space_view(*text).empty()) return std::nullopt;
  auto parsed = sj::parse(*text);
  // Parse errors and record errors end up in the same expected, so the one check below handles
  // both.
  auto meta = parsed ? read_bot_meta(*parsed) : std::unexpected(std::move(parsed).error());
  if (!meta) {
    diag::warn(diag::Component::bots, "corrupt {}, skipping: {}", file.c_str(),
               util::arg_record::message(meta.error()).c_str());
    return std::nullopt;
  }
  return Bot{std::move(*meta), text_or_empty(folder / "SOUL.md"), text_or_empty(folder / "AGENTS.md")};
}

util::Result<std::optional<Bot>> find_bot(const fs::path& bots, std::string_view id) {
  if (!is_plain_id(id)) return std::nullopt;
  return load_bot(bots / std::string(id));
}

util::Result<std::optional<Bot>> find_bot(std::string_view id) { return find_bot(bots_dir(), id); }

// A missing bots folder is an empty list, as before the first save; any other failure to open it
// is an error. One bad bot never fails the listing: it is logged or skipped and the rest are still
// returned.
util::Result<std::vector<Bot>> list_bots_in(const fs::path& bots) {
  std::vector<Bot> out;
  std::error_code ec;
  fs::directory_iterator it(bots, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return util::fail(fmt::format("Failed to read {}: {}", bots.string(), ec.message()));
  }
  // The increment that takes an error_code does not throw; on failure it sets ec and the iterator
  // becomes the end. The loop then stops as if finished, which is why ec is checked again after
  // it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    // Uses its own error code so that a failed type check only skips this entry and leaves ec to
    // the iteration.
    if (!it->is_directory(kind_ec)) continue;
    auto bot = load_bot(it->path());
    if (!bot) {
      diag::warn(diag::Component::bots, "{}: {}", it->path().c_str(), bot.error().c_str());
      continue;
    }
    if (*bot) out.push_back(std::move(**bot));
  }
  if (ec) return util::fail(fmt::format("Failed to read {}: {}", bots.string(), ec.message()));
  // Each key decides only when the ones before it are equal; the stable sort leaves bots equal in
  // all three in directory order.
  std::stable_sort(out.begin(), out.end(), [](const Bot& a, const Bot& b) {
    if (a.meta.pinned != b.meta.pinned) return a.meta.pinned;
    if (a.meta.updated_at != b.meta.updated_at) return a.meta.updated_at > b.meta.updated_at;
    return a.meta.name < b.meta.name;
  });
  return out;
}

util::Result<std::vector<Bot>> list_bots() { return list_bots_in(bots_dir()); }

util::Status save_bot(const fs::path& bots, const Bot& bot) {
  const auto folder = bots / bot.meta.id;
  // A stored record names its own folder; a hand-edited id must not lead out of bots/.
  if (!is_plain_id(bot.meta.id))
    return util::fail(fmt::format("Failed to create {}: bot id is not a plain folder name", folder.string()));
  std::string text;
  // Serialising comes before any folder is made, so a record that throws here leaves the disk as
  // it was.
  try {
    nlohmann::ordered_json record;
    to_json(record, bot.meta);
    text = settings::pretty_json(record) + "\n";
  } catch (const std::exception& e) {
    return util::fail(fmt::format("Failed to serialize bot: {}", e.what()));
  }
  std::error_code ec;
  // What this save makes it takes away again when it fails: no folder of a
  // bot that was never saved is left behind.
  const bool had_bots = fs::exists(bots, ec);
  // Both existence checks have to come before create_directories, which would make them true every
  // time.
  const bool had_folder = fs::exists(folder, ec);
  fs::create_directories(folder, ec);
  if (ec) return util::fail(fmt::format("Failed to create {}: {}", folder.string(), ec.message()));
  // The three files change together: a bot is never left with the new record
  // beside its old texts.
  auto written = settings::write_files_atomic(
      folder, {{"bot.json", text}, {"SOUL.md", bot.soul}, {"AGENTS.md", bot.instructions}});
  if (written) return {};
  if (!had_folder) {
    // fs::remove deletes a directory only when it is empty, so the clean-up cannot take files or
    // other bots with it. The bot's folder goes first, since bots/ cannot be empty while it is
    // there.
    fs::remove(folder, ec);
    if (!had_bots) fs::remove(bots, ec);
  }
  return util::fail(fmt::format("Failed to write {}: {}", written.error().name, written.error().message));
}

// Counts characters after trimming, not bytes, and returns the trimmed name; callers must store
// the result, not their input.
util::Result<std::string> validate_name(std::string_view name) {
  auto trimmed = util::trim_unicode_space(name);
  auto n = util::count_chars(trimmed);
  if (n == 0) return util::fail("Bot name is required");
  if (n > 64) return util::fail("Bot name must be 1-64 characters");
  return trimmed;
}

// Trims, strips leading "@" signs and lowercases before it checks, so " @My-Bot" is accepted as
// "my-bot" while "@@" is refused as empty. Unlike slugify it does not replace bad characters: "my
// bot" fails.
util::Result<std::string> validate_slug(std::string_view slug) {
  auto s = util::trim_unicode_space_view(slug);
  while (!s.empty() && s.front() == '@') s.remove_prefix(1);
  auto lower = util::to_lower_full(s);
  if (lower.empty()) return util::fail("Bot slug is required");
  if (util::count_chars(lower) > 48) return util::fail("Bot slug must be at most 48 characters");
  if (!std::all_of(lower.begin(), lower.end(), is_slug_char))
    return util::fail("Bot slug may only contain a-z, 0-9, '-' and '_'");
  return lower;
}

// An absent text becomes an empty one. The text is returned untrimmed, so white space in the
// Markdown survives.
util::Result<std::string> validate_text(const std::optional<std::string>& text) {
  if (!text) return std::string();
  if (util::count_chars(*text) > 100000) return util::fail("Bot text must be less than 100,000 characters");
  return *text;
}

// A text of only white space becomes none, not an error. That is how a patch clears a title or
// description: null keeps the old value, "" removes it.
util::Result<std::optional<std::string>> optional_text(const std::optional<std::string>& text, std::size_t max,
                                                       std::string_view label) {
  auto t = util::trimmed_or_none(text);
  if (t && util::count_chars(*t) > max) return util::fail(fmt::format("Bot {} must be at most {} characters", label, max));
  return t;
}

// Only an unknown type is an error; unknown shapes or eyes are dropped and numbers are pulled into
// range.
util::Result<BotAvatar> normalize_avatar(BotAvatar a) {
  if (a.type.empty()) a.type = "generated";
  if (a.type != "generated" && a.type != "emoji" && a.type != "image")
    return util::fail("Unknown avatar type: " + a.type);
  a.value = util::trimmed_or_none(a.value);
  a.fold_shape = util::trimmed_or_none(a.fold_shape);
  if (a.fold_shape && !one_of(*a.fold_shape, kFoldShapes)) a.fold_shape.reset();
  a.eyes = util::trimmed_or_none(a.eyes);
  if (a.eyes && !one_of(*a.eyes, kEyes)) a.eyes.reset();
  a.hue = clamped(a.hue, 0, 360);
  a.saturation = clamped(a.saturation, 0, 100);
  a.lightness = clamped(a.lightness, 5, 95);
  // These older fields are never written, so clearing them makes the avatar in memory equal to
  // what a later load returns.
  a.shape.reset();
  a.color.reset();
  a.face.reset();
  // Has to follow the trimming of value above: an emoji or image whose value was only blanks has
  // none by now and falls back to "generated".
  if ((a.type == "emoji" || a.type == "image") && !a.value) a.type = "generated";
  return a;
}

// Empty kind and permission mode take the defaults, but unknown ones are refused. Blank arguments
// are dropped while order and repeats are kept, unlike in normalize_list.
util::Result<BotRuntime> normalize_runtime(BotRuntime r) {
  if (r.kind.empty()) r.kind = "direct";
  if (r.kind != "direct" && r.kind != "claude-code" && r.kind != "codex")
    return util::fail("Unknown runtime: " + r.kind);
  if (r.permission_mode.empty()) r.permission_mode = "ask";
  if (r.permission_mode != "ask" && r.permission_mode != "auto-safe" && r.permission_mode != "full")
    return util::fail("Unknown permission mode: " + r.permission_mode);
  r.model = util::trimmed_or_none(r.model);
  r.cwd = util::trimmed_or_none(r.cwd);
  std::vector<std::string> args;
  for (const auto& a : r.extra_args)
    if (auto t = util::trim_unicode_space(a); !t.empty()) args.push_back(std::move(t));
  r.extra_args = std::move(args);
  return r;
}

// Keeps the first of equal entries, in order: " a", "b", "a" gives "a", "b". The set gets a copy
// of the trimmed text, so the move afterwards is fine.
std::vector<std::string> normalize_list(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& entry : list) {
    auto t = util::trim_unicode_space(entry);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Out-of-range numbers are adjusted without an error: a limit of 0 becomes 200, and a review
// interval of 0 becomes 1.
BotMemoryConfig clamp_memory(BotMemoryConfig m) {
  m.memory_char_limit = std::clamp<std::uint32_t>(m.memory_char_limit, 200, 20000);
  m.review_every_n_turns = std::clamp<std::uint32_t>(m.review_every_n_turns, 1, 100);
  return m;
}

// Each run of other characters becomes one hyphen, with none at the start: "My  Bot!" gives
// "my-bot-" and then, with the end stripped, "my-bot". A text without ASCII letters or digits
// gives "bot-" and the first six characters of the fallback.
std::string slugify(std::string_view text, std::string_view fallback) {
  std::string out;
  bool after_other = false;
  for (char c : text) {
    // Bytes of non-ASCII characters are never letters or digits, so a
    // character of several bytes still makes one run.
    if (is_ascii_alnum(c)) {
      out.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
      after_other = false;
    } else if (!out.empty() && !after_other) {
      out.push_back('-');
      after_other = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // The text is pure ASCII here, so cutting by bytes cannot split a character.
  if (out.size() > 48) out.resize(48);
  if (out.empty()) return "bot-" + std::string(util::prefix_chars(fallback, 6));
  return out;
}

// The answer holds only while store_mutex stays locked until the save. A bot changing its slug
// passes its own id as `except`; otherwise keeping "helper" would turn it into "helper-2".
util::Result<std::string> free_slug(const fs::path& bots, const std::string& wanted,
                                    const std::optional<std::string>& except) {
  auto all = TRY(list_bots_in(bots));
  std::set<std::string> taken;
  for (const auto& b : all)
    if (!except || b.meta.id != *except) taken.insert(b.meta.slug);
  if (!taken.contains(wanted)) return wanted;
  for (int n = 2; n < 10000; ++n) {
    auto candidate = fmt::format("{}-{}", wanted, n);
    if (!taken.contains(candidate)) return candidate;
  }
  return util::fail("Could not find a free bot slug");
}

// An icon with any non-ASCII byte is used as an emoji; a plain ASCII one such as "star" is ignored
// and the look comes from the seed.
BotAvatar generated_avatar(const std::optional<std::string>& icon, std::string_view seed) {
  BotAvatar a;
  if (icon) {
    auto t = util::trim_unicode_space(*icon);
    if (!t.empty() && std::any_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      a.type = "emoji";
      a.value = std::move(t);
      return a;
    }
  }
  // The same seed always gives the same look; the unsigned arithmetic wraps on overflow. For seed
  // "a", h is 7 * 31 + 97 = 314: 314 % 9 = 8 picks "shield" with hue 145, and 314 / 13 = 24, 24 %
  // 6 = 0 picks "neutral".
  std::uint64_t h = 7;
  for (unsigned char c : seed) h = h * 31 + c;
  const auto i = static_cast<std::size_t>(h % 9);
  a.type = "generated";
  a.fold_shape = std::string(kFoldShapes[i]);
  a.hue = kPalette[i].hue;
  a.saturation = kPalette[i].saturation;
  a.eyes = std::string(kGeneratedEyes[(h / 13) % 6]);
  return a;
}

BotRuntime default_bot_runtime() { return BotRuntime{}; }

namespace {

// A load error, a missing bot and a flag that is off all give false.
template <class F>
bool memory_flag(const fs::path& bots, std::string_view id, F pick) {
  auto bot = find_bot(bots, id);
  return bot && *bot && pick((*bot)->meta.memory);
}

}  // namespace

bool bot_memory_review_enabled(const fs::path& bots, std::string_view id) {
  return memory_flag(bots, id, [](const BotMemoryConfig& m) { return m.enabled && m.review_enabled; });
}
bool bot_memory_review_enabled(std::string_view id) { return bot_memory_review_enabled(bots_dir(), id); }
bool bot_memory_write_approval(const fs::path& bots, std::string_view id) {
  return memory_flag(bots, id, [](const BotMemoryConfig& m) { return m.write_approval; });
}
bool bot_memory_write_approval(std::string_view id) { return bot_memory_write_approval(bots_dir(), id); }
// Does not use memory_flag because the answer for a bot that fails to load must be the opposite:
// true, so the write waits.
bool memory_writes_need_approval(const fs::path& bots, std::string_view id) {
  if (id.empty()) return false;
  auto bot = find_bot(bots, id);
  if (!bot || !*bot) return true;
  return (*bot)->meta.memory.write_approval;
}
bool memory_writes_need_approval(std::string_view id) { return memory_writes_need_approval(bots_dir(), id); }

// Capabilities, runtime and memory are not part of the input and keep the defaults of their
// structs.
util::Result<Bot> create_bot(const fs::path& bots, const BotCreate& input) {
  std::lock_guard lock(store_mutex());
  Bot bot;
  auto& m = bot.meta;
  m.id = util::new_uuid();
  // A blank slug counts as not given. A given slug is checked and may be refused, while one made
  // from the name always has a result, with the new id as fallback.
  std::string wanted = input.slug && !util::trim_unicode_space_view(*input.slug).empty()
                           ? TRY(validate_slug(*input.slug))
                           : slugify(input.name, m.id);
  m.slug = TRY(free_slug(bots, wanted));
  m.name = TRY(validate_name(input.name));
  const auto now = static_cast<std::uint64_t>(util::now_ms());
  m.title = TRY(optional_text(input.title, 48, "title"));
  m.description = TRY(optional_text(input.description, 200, "description"));
  m.avatar = TRY(normalize_avatar(input.avatar.value_or(BotAvatar{})));
  bot.soul = TRY(validate_text(input.soul));
  bot.instructions = TRY(validate_text(input.instructions));
  // An absent source compares unequal to "builtin", so everything but that exact word is stored as
  // "custom".
  m.source = input.source == "builtin" ? "builtin" : "custom";
  m.builtin_id = input.builtin_id;
  m.created_at = m.updated_at = now;
  TRY(save_bot(bots, bot));
  return bot;
}

// The lock covers the load as well as the save; otherwise two changes at once could start from the
// same record and the later save would undo the earlier one. Fields in the patch replace the old
// value whole: a new runtime is not merged with the stored one.
util::Result<std::optional<Bot>> update_bot(const fs::path& bots, std::string_view id, const BotPatch& patch) {
  if (!is_plain_id(id)) return std::nullopt;
  std::lock_guard lock(store_mutex());
  auto loaded = TRY(load_bot(bots / std::string(id)));
  if (!loaded) return std::nullopt;
  Bot bot = std::move(*loaded);
  auto& m = bot.meta;
  if (patch.name) m.name = TRY(validate_name(*patch.name));
  if (patch.slug) {
    auto wanted = TRY(validate_slug(*patch.slug));
    m.slug = TRY(free_slug(bots, wanted, m.id));
  }
  if (patch.title) m.title = TRY(optional_text(patch.title, 48, "title"));
  if (patch.description) m.description = TRY(optional_text(patch.description, 200, "description"));
  if (patch.avatar) m.avatar = TRY(normalize_avatar(*patch.avatar));
  if (patch.soul) bot.soul = TRY(validate_text(patch.soul));
  if (patch.instructions) bot.instructions = TRY(validate_text(patch.instructions));
  if (patch.capabilities)
    m.capabilities = BotCapabilities{normalize_list(patch.capabilities->skills), normalize_list(patch.capabilities->tools),
                                     normalize_list(patch.capabilities->mcp_servers)};
  if (patch.runtime) m.runtime = TRY(normalize_runtime(*patch.runtime));
  if (patch.memory) m.memory = clamp_memory(*patch.memory);
  if (patch.pinned) m.pinned = *patch.pinned;
  if (patch.hidden) m.hidden = *patch.hidden;
  m.updated_at = static_cast<std::uint64_t>(util::now_ms());
  TRY(save_bot(bots, bot));
  return std::optional(std::move(bot));
}

// The copy gets its own id, slug and times and is always "custom"; builtin_id, pinned and hidden
// are not carried over.
util::Result<std::optional<Bot>> duplicate_bot(const fs::path& bots, std::string_view id) {
  if (!is_plain_id(id)) return std::nullopt;
  std::lock_guard lock(store_mutex());
  auto loaded = TRY(load_bot(bots / std::string(id)));
  if (!loaded) return std::nullopt;
  const Bot& from = *loaded;
  Bot copy;
  auto& m = copy.meta;
  m.id = util::new_uuid();
  // The suffix is three characters, so a name of up to 61 keeps all of it, and a longer one loses
  // its end to stay within the 64 that validate_name allows.
  m.name = std::string(util::prefix_chars(from.meta.name + " 副本", 64));
  // The suffix adds nothing to the slug, as its characters are not ASCII letters or digits: a copy
  // of "Atlas" asks for "atlas" and, if that is taken, gets "atlas-2".
  m.slug = TRY(free_slug(bots, slugify(m.name, m.id)));
  const auto now = static_cast<std::uint64_t>(util::now_ms());
  m.title = from.meta.title;
  m.description = from.meta.description;
  m.avatar = from.meta.avatar;
  copy.soul = from.soul;
  copy.instructions = from.instructions;
  m.capabilities = from.meta.capabilities;
  m.runtime = from.meta.runtime;
  m.memory = from.meta.memory;
  m.source = "custom";
  m.created_at = m.updated_at = now;
  TRY(save_bot(bots, copy));
  return std::optional(std::move(copy));
}

// False means there was nothing to delete, an error that the folder could not be removed. A failed
// trash is only logged, and the folder is then deleted permanently.
util::Result<bool> delete_bot(const fs::path& bots, std::string_view id, const TrashFn& trash) {
  if (!is_plain_id(id)) return false;
  const auto folder = bots / std::string(id);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  auto trashed = trash ? trash(folder) : platform::desktop::trash(folder);
  if (trashed) return true;
  diag::error(diag::Component::bots, "trash {} failed ({}); removing permanently", folder.c_str(),
              trashed.error().c_str());
  fs::remove_all(folder, ec);
  if (ec) return util::fail(fmt::format("Failed to delete {}: {}", folder.string(), ec.message()));
  return true;
}

// The hook runs only after the folder is gone. Its failure is logged and not returned, because the
// bot is already deleted and the answer must say so.
util::Result<bool> bot_delete(db::Db* db, const fs::path& bots, std::string_view id, const TrashFn& trash) {
  bool removed = TRY(delete_bot(bots, id, trash));
  auto& forget = services().forget_memory;
  if (removed && db && forget) {
    const std::string bot_id(id);
    if (auto f = forget(*db, bot_id); !f)
      diag::error(diag::Component::memory, "forget_bot({}) failed: {}", bot_id.c_str(), f.error().c_str());
  }
  return removed;
}

// One instance for the whole process, built on first use; bot_delete looks at the hook on each
// call, so wiring it later still takes effect.
Services& services() {
  static Services s;
  return s;
}

}  // namespace bots

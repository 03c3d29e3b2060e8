/*
 * Works out which model id Claude Code uses for a model text, from settings JSON merged into a
 * record and from patterns matched in the program's bytes. Texts must be merged in order of rising
 * priority, since a later one overrides; the alias functions then see only what the record holds.
 * The table scan is independent of the record. One mutex-guarded slot, shared by the process,
 * keeps its last result so that an unchanged program is not read again.
 */
#include "engine/agents/claude/models.hpp"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/file_read.hpp"
#include "util/regex.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"

namespace engine::models::claude {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = "[1m]";

struct AliasRow {
  std::string_view alias, variable;
};
// The alias is the key under which the variable's value is stored in alias_models, always without
// a context suffix.
constexpr std::array<AliasRow, 4> kAliases{{{"opus", "ANTHROPIC_DEFAULT_OPUS_MODEL"},
                                            {"sonnet", "ANTHROPIC_DEFAULT_SONNET_MODEL"},
                                            {"haiku", "ANTHROPIC_DEFAULT_HAIKU_MODEL"},
                                            {"fable", "ANTHROPIC_DEFAULT_FABLE_MODEL"}}};
constexpr std::array<std::string_view, 3> kSwitches{"CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",
                                                    "CLAUDE_CODE_USE_FOUNDRY"};

// A JSON string that is not blank, trimmed.
std::optional<std::string> usable(const nlohmann::json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  auto t = util::trim_ascii_space_string(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

// Gives null for a non-object as well as for a missing key, so malformed settings read as absent.
// The pointer refers into obj and must not outlive it.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The returned flag is meant for with_suffix, which restores the suffix after a lookup on the bare
// name.
bool strip_suffix(std::string& id) {
  if (!id.ends_with(kSuffix)) return false;
  id.resize(id.size() - kSuffix.size());
  return true;
}

std::string with_suffix(std::string id, bool had_suffix) {
  if (had_suffix && !id.ends_with(kSuffix)) id += kSuffix;
  return id;
}

std::string text_of(std::string_view bytes) { return util::strict_json::lossy_utf8(bytes); }

// The mutex guards the other fields. `filled` tells "nothing scanned yet" from a scan that found
// no table.
struct Slot {
  std::mutex mutex;
  bool filled = false;
  std::uintmax_t size = 0;
  std::optional<std::int64_t> mtime_ns;
  std::optional<ClaudeModelTable> result;
};
Slot& slot() {
  static Slot s;
  return s;
}
// Atomic because it is incremented while the slot's mutex is not held.
std::atomic<unsigned> g_reads{0};

}  // namespace

void read_claude_env_model(ClaudeSettings& s, std::string_view json_text) {
  // The last argument turns exceptions off; bad JSON comes back as a discarded value.
  auto doc = nlohmann::json::parse(json_text, nullptr, false);
  if (doc.is_discarded()) return;
  const nlohmann::json* env = member(doc, "env");
  // A null value stands in for a missing "env", so each lookup in it finds nothing.
  static const nlohmann::json kNone;
  const nlohmann::json& e = env ? *env : kNone;
  for (auto name : kSwitches)
    if (auto v = usable(member(e, name))) s.cloud_switches[std::string(name)] = *v;
  // Blank or non-string values are ignored, so a later "ANTHROPIC_MODEL": "" does not erase a
  // model set by an earlier text.
  if (auto v = usable(member(e, "ANTHROPIC_MODEL"))) s.env_model = *v;
  if (auto v = usable(member(doc, "model"))) s.model = *v;
  for (auto& row : kAliases)
    if (auto v = usable(member(e, row.variable))) s.alias_models[std::string(row.alias)] = *v;
}

fs::path claude_config_dir() {
  if (auto v = platform::env::get("CLAUDE_CONFIG_DIR"); v && !v->empty()) return fs::path(*v);
  return fs::path(platform::env::home_dir()) / ".claude";
}

ClaudeSettings load_claude_settings(const fs::path& dir) {
  ClaudeSettings s;
  for (auto name : {"settings.json", "settings.local.json"})
    if (auto text = platform::file_read::read_capped(dir / name, platform::file_read::kMaxDocumentBytes))
      read_claude_env_model(s, *text);
  return s;
}

ClaudeSettings load_claude_settings() { return load_claude_settings(claude_config_dir()); }

// Display names are collected from all the bytes, the rest only near an alias table. For example,
// aliases:{opus:{default:"m-1",per_provider:{bedrock:"b-1"}},best:"m-1" gives opus the default
// "m-1", the pair (opus, bedrock) the id "b-1", and best "m-1".
std::optional<ClaudeModelTable> scan_model_table(std::string_view bytes) {
  // Over raw bytes (no UTF mode): the bundle is searched as it is.
  static const util::Regex e1(R"re(id:"([^"]+)",family:"[a-z]+",display_name:"([^"]+)")re");
  static const util::Regex e2(R"re(aliases:\{)re");
  static const util::Regex e3(R"re(([a-z]+):\{default:"([^"]+)")re");
  static const util::Regex e4(R"re(([a-z]+):\{default:"[^"]+",per_provider:\{([^}]+)\})re");
  static const util::Regex e5(R"re(([a-z]+):"([^"]+)")re");
  static const util::Regex e6(R"re(,best:"([^"]+)")re");
  ClaudeModelTable t;
  e1.each(bytes, [&](const util::RegexMatch& m) {
    t.display_names[text_of(m.groups[1])] = text_of(m.groups[2]);
    return true;
  });
  e2.each(bytes, [&](const util::RegexMatch& at) {
    // At most 2048 bytes from the match on, fewer at the end of the data, which keeps the loose
    // patterns away from unrelated text.
    const auto window = bytes.substr(at.begin, 2048);
    e3.each(window, [&](const util::RegexMatch& m) {
      t.alias_defaults[text_of(m.groups[1])] = text_of(m.groups[2]);
      return true;
    });
    e4.each(window, [&](const util::RegexMatch& m) {
      const auto alias = text_of(m.groups[1]);
      e5.each(m.groups[2], [&](const util::RegexMatch& p) {
        t.per_provider[{alias, text_of(p.groups[1])}] = text_of(p.groups[2]);
        return true;
      });
      return true;
    });
    // The first window with a best value settles it, while alias defaults in later windows
    // overwrite earlier ones.
    if (!t.best)
      e6.each(window, [&](const util::RegexMatch& m) {
        t.best = text_of(m.groups[1]);
        return false;
      });
    return true;
  });
  // Display names alone do not make a table.
  if (t.alias_defaults.empty()) return std::nullopt;
  return t;
}

std::optional<ClaudeModelTable> parse_bundle_model_table(const std::optional<fs::path>& executable) {
  if (!executable) return std::nullopt;
  struct stat st {};
  if (::stat(executable->c_str(), &st) != 0) return std::nullopt;
  const std::uintmax_t size = static_cast<std::uintmax_t>(st.st_size);
  // Nanoseconds tell apart two writes of equal size within one second.
  const std::optional<std::int64_t> mtime =
      std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  auto& s = slot();
  {
    // The lock is released before reading, so a long scan does not block other callers. Two
    // callers that both miss may both scan; the last to finish fills the slot.
    std::lock_guard lock(s.mutex);
    if (s.filled && s.size == size && s.mtime_ns == mtime) return s.result;
  }
  std::optional<ClaudeModelTable> result;
  std::ifstream in(*executable, std::ios::binary);
  if (in) {
    ++g_reads;
    std::string bytes;
    bytes.resize(size);
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // The file may have shrunk since stat, so the buffer is cut to the bytes really read. A short
    // read does not set badbit and is still scanned.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (!in.bad()) result = scan_model_table(bytes);
  }
  std::lock_guard lock(s.mutex);
  s.filled = true;
  s.size = size;
  s.mtime_ns = mtime;
  // An empty result is stored too, so a program without a table is not scanned again while size
  // and time stay the same.
  s.result = result;
  return result;
}

unsigned bundle_scan_reads() { return g_reads.load(); }

std::optional<std::string> alias_model(const ClaudeSettings& settings, std::string_view alias) {
  auto it = settings.alias_models.find(std::string(alias));
  if (it == settings.alias_models.end()) return std::nullopt;
  return it->second;
}

// With env_model "opus[1m]" and opus mapped to "m-1", the result is "m-1[1m]". The alias map is
// applied once; an unmapped model is returned as configured.
std::optional<std::string> configured_model(const ClaudeSettings& settings) {
  const auto& taken = settings.env_model ? settings.env_model : settings.model;
  if (!taken) return std::nullopt;
  std::string base = *taken;
  const bool had = strip_suffix(base);
  auto found = alias_model(settings, base);
  return with_suffix(found ? *found : *taken, had);
}

std::optional<std::string> with_context_suffix(const ClaudeSettings& record) { return configured_model(record); }

std::optional<std::string> lookup_alias(const ClaudeSettings& record, std::string_view name) {
  return alias_model(record, name);
}

// Text that is neither "default" nor a mapped alias comes back unchanged, suffix included.
std::string resolve_model_alias(const ClaudeSettings& settings, std::string_view model) {
  std::string base(model);
  const bool had = strip_suffix(base);
  if (base == "default") {
    auto configured = configured_model(settings);
    return configured ? *configured : std::string(model);
  }
  if (auto found = alias_model(settings, base)) return with_suffix(*found, had);
  return std::string(model);
}

// Reads the settings files on each call. Process variables such as ANTHROPIC_MODEL are not
// consulted for the model.
std::string resolve_model_alias(std::string_view model) { return resolve_model_alias(load_claude_settings(), model); }

}  // namespace engine::models::claude

namespace engine::models {

// For "opus[1m]", with opus defaulting to "m-1" and that id named "M One", the label is "M One ·
// m-1". An id that is no alias is looked up by itself.
std::string model_display_label(const claude::ClaudeModelTable& table, std::string_view id) {
  std::string stripped(id);
  if (stripped.ends_with("[1m]")) stripped.resize(stripped.size() - 4);
  auto alias = table.alias_defaults.find(stripped);
  const std::string resolved = alias != table.alias_defaults.end() ? alias->second : stripped;
  auto name = table.display_names.find(resolved);
  if (name == table.display_names.end()) return resolved;
  return name->second + " \u00b7 " + resolved;
}

}  // namespace engine::models

// How often each skill was used, counted from Claude Code's transcripts, and
// how that count is joined with the installed skills.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace skills_hub::usage {

// The `unusedInstalled` list: each installed entry whose `id` is not a used
// skill id, as {skillId, directory, name} copied as they stand (null when
// absent). An entry without a text `id` can never have been counted as used,
// so it is always listed.
std::vector<nlohmann::ordered_json> installed_not_used(std::span<const nlohmann::ordered_json> installed,
                                                       const std::set<std::string, std::less<>>& used_ids);

// One skill's counts over every transcript line that called it. Token counts
// are shares: a line's counts are split evenly over the skills it called.
struct Aggregate {
  std::string skill;
  std::optional<std::string> last_used;  // greatest `timestamp` by byte order
  std::uint64_t invocations = 0;
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_creation = 0;
  double reasoning = 0;  // the transcripts carry none
};

// {skill, invocations, lastUsedAt, tokens{input_tokens, output_tokens,
// cached_input_tokens, cache_creation_input_tokens, reasoning_output_tokens,
// total_tokens}}; each share rounded half away from zero into 64 bits (NaN 0,
// saturated), the total their wrapping sum.
nlohmann::ordered_json usage_entry(const Aggregate& aggregate);
std::uint64_t total_invocations(std::span<const Aggregate> aggregates);
// a before b when a's `invocations` (a signed 64-bit integer; anything else 0)
// is larger. Meant for a stable sort, so ties keep their first-seen order.
bool by_invocations(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);
// The key's value read leniently as a number; 0 without an object or key.
double number_field(const nlohmann::ordered_json* object, std::string_view key);

// The aggregates of the given transcripts, read in the order given. Only
// lines holding the Skill tool's name are parsed; a tool-use id counts once
// over all of them.
std::vector<Aggregate> scan_transcripts(std::span<const std::string> paths);

// {engine, scope, generatedAt, scannedFiles, totalInvocations, cached, skills,
// unusedInstalled}: from usage-cache.json while it is younger than ten minutes
// and the transcripts are unchanged (unless forced), else from a fresh scan
// that rewrites it. Never fails: what cannot be read counts as absent.
nlohmann::ordered_json skill_usage(bool force);

}  // namespace skills_hub::usage

namespace skills_hub::query {

nlohmann::ordered_json skill_usage_job(bool force);

}  // namespace skills_hub::query

// The usage scan over Claude Code's transcripts, its cache and its join with
// the installed skills. Transcripts run to gigabytes while Skill calls are a
// small share of their lines, so the scan looks for the tool's name in raw
// blocks and parses only the lines that hold it.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/run/launch.hpp"
#include "platform/file_read.hpp"
#include "skills_hub/fsutil.hpp"
#include "skills_hub/home.hpp"
#include "skills_hub/record_keys.hpp"
#include "skills_hub/services.hpp"
#include "skills_hub/target_sync.hpp"
#include "skills_hub/usage.hpp"
#include "skills_hub/values.hpp"
#include "util/json_member.hpp"
#include "util/lowercase.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace skills_hub::usage {

namespace {

using ojson = nlohmann::ordered_json;

// Matches only the compact spelling, without a space after the colon. A hit merely picks the line
// out; scan_line then checks that it really is a tool call.
constexpr std::string_view kSkillMarker = "\"name\":\"Skill\"";
constexpr double kCacheMaxAgeMs = 600'000;
constexpr std::size_t kBlockBytes = 1 << 20;

// The limits are tested before the cast because converting a double outside the 64-bit range is
// undefined. NaN needs its own test, since it compares false with both limits and would reach the
// cast. A share of 2.5 becomes 3 and -2.5 becomes -3.
std::int64_t rounded_i64(double share) {
  if (std::isnan(share)) return 0;
  const double r = std::round(share);
  // 2^63 is exact as a double; anything at or past it saturates.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// A token count of a line: what is not a finite, non-negative number is 0.
double whole_count(const ojson* usage, std::string_view key) {
  const double n = number_field(usage, key);
  // One infinite or negative count would spoil the running sum of its skill for good.
  if (!std::isfinite(n) || n < 0) return 0;
  return std::floor(n);
}

// Treats a JSON null like a missing key.
const ojson* object_member(const ojson& value, std::string_view key) {
  const ojson* m = core::member(value, key);
  return m && !m->is_null() ? m : nullptr;
}

// Gathers the counts of several files. The seen ids, the index and the aggregates live on from one
// scan_file call to the next, which is how a call repeated in another transcript is counted once.
// take() moves the result out, so it belongs after the last file.
class Scanner {
 public:
  std::vector<Aggregate> take() { return std::move(aggregates_); }

  // Reads the file in blocks, hands the whole lines to scan_lines and carries the unfinished rest
  // to the front for the next read. With a buffer of 1,048,576 bytes whose last newline ends byte
  // 1,000,000, the 48,576 bytes left are moved to the front and the next read asks for 1,000,000
  // more. A file that cannot be opened adds nothing.
  void scan_file(const std::string& path) {
    namespace fr = platform::file_read;
    auto file = fr::open_regular(path);
    if (!file) return;
    // Brings the size back to one block after a file whose long lines made the buffer grow.
    buffer_.resize(kBlockBytes);
    std::size_t held = 0;  // bytes of an unfinished line at the front
    for (;;) {
      // The buffer is full and holds no newline, so one line is longer than it. Without more room
      // the read would ask for 0 bytes and answer 0, which looks like the end of the file.
      if (held == buffer_.size()) buffer_.resize(buffer_.size() * 2);
      ssize_t got;
      do got = ::read(file->fd.fd, buffer_.data() + held, buffer_.size() - held);
      while (got < 0 && errno == EINTR);
      // A read error ends the file: going on would only meet the same error.
      if (got <= 0) {
        // The last line may lack its newline and is handled here.
        if (held > 0) scan_lines(std::string_view(buffer_.data(), held), true);
        return;
      }
      const std::string_view block(buffer_.data(), held + std::size_t(got));
      const std::size_t done = scan_lines(block, false);
      held = block.size() - done;
      // The two ranges may overlap, which memmove allows and memcpy does not. When done is 0 the
      // rest already stands at the front.
      if (held > 0 && done > 0) std::memmove(buffer_.data(), buffer_.data() + done, held);
    }
  }

 private:
  // Handles every whole line of the block that holds the marker; answers the
  // length of the whole lines (all of it at the end of the file).
  std::size_t scan_lines(std::string_view block, bool at_end) {
    const char* data = block.data();
    const void* last_nl = ::memrchr(data, '\n', block.size());
    // Without a newline before the end of the file nothing is whole yet: the answer is 0 and the
    // caller holds the entire block.
    const std::size_t whole = at_end ? block.size() : last_nl ? std::size_t(static_cast<const char*>(last_nl) - data) + 1 : 0;
    std::size_t from = 0;
    // Jumps from marker to marker and widens each hit to its line; from stands at the start of a
    // line throughout. With newlines at 2 and 40 and a hit at 10, the line runs from 3 up to 40
    // and the search goes on at 41.
    while (from < whole) {
      const void* hit = ::memmem(data + from, whole - from, kSkillMarker.data(), kSkillMarker.size());
      if (!hit) break;
      const std::size_t at = std::size_t(static_cast<const char*>(hit) - data);
      const void* before = at > from ? ::memrchr(data + from, '\n', at - from) : nullptr;
      const std::size_t start = before ? std::size_t(static_cast<const char*>(before) - data) + 1 : from;
      const void* after = ::memchr(data + at, '\n', whole - at);
      const std::size_t end = after ? std::size_t(static_cast<const char*>(after) - data) : whole;
      scan_line(block.substr(start, end - start));
      // Going on after the line keeps a second marker in it from having the same line parsed
      // twice.
      from = end + 1;
    }
    return whole;
  }

  void scan_line(std::string_view raw) {
    // The JSON parser rejects invalid UTF-8, so one bad byte would otherwise cost the whole line.
    std::string text = util::lossy_utf8(raw);
    if (text.ends_with('\r')) text.pop_back();
    // With exceptions turned off, a broken or cut-off line comes back as discarded and is skipped.
    ojson line = ojson::parse(text, nullptr, false);
    if (line.is_discarded()) return;
    const ojson* message = object_member(line, "message");
    const ojson* content = message ? core::member(*message, "content") : nullptr;
    if (!content || !content->is_array()) return;

    // All calls of the line are collected first, because the share of each depends on how many
    // there are.
    std::vector<std::string> called;
    for (const auto& item : *content) {
      const ojson* type = core::member(item, "type");
      const ojson* name = core::member(item, "name");
      if (!type || *type != "tool_use" || !name || *name != "Skill") continue;
      std::string id;
      if (const ojson* i = core::member(item, "id"); i && i->is_string()) id = i->get<std::string>();
      // A call without a text id cannot be recognized again, so it counts each time it is met.
      if (!id.empty() && seen_ids_.contains(id)) continue;
      const ojson* input = core::member(item, "input");
      std::string skill = util::trim_unicode_space(core::value_to_string(input ? core::member(*input, "skill") : nullptr));
      if (skill.empty()) continue;
      // The id is marked only after a skill name was found, so a nameless call does not block a
      // later line that has the same id and a name.
      if (!id.empty()) seen_ids_.insert(std::move(id));
      called.push_back(std::move(skill));
    }
    if (called.empty()) return;

    std::optional<std::string> timestamp;
    if (const ojson* t = core::member(line, "timestamp"); t && t->is_string()) timestamp = t->get<std::string>();
    const ojson* usage = core::member(*message, "usage");
    const double input = whole_count(usage, "input_tokens"), output = whole_count(usage, "output_tokens"),
                 cache_read = whole_count(usage, "cache_read_input_tokens"),
                 cache_creation = whole_count(usage, "cache_creation_input_tokens");
    // A skill called twice in one line gets two shares. With 400 input tokens and the calls a, a,
    // b, c, the share is 0.25: a gets 200 and two invocations, b and c get 100 and one each.
    const double share = 1.0 / double(called.size());
    for (auto& skill : called) {
      // Offers the next free position as the index of a new skill, so the aggregate has to be
      // appended right away. Positions stay valid when the vector grows, where pointers would not;
      // the reference below is taken only after the append.
      auto [it, fresh] = index_.try_emplace(skill, aggregates_.size());
      if (fresh) aggregates_.push_back(Aggregate{.skill = skill, .last_used = std::nullopt});
      Aggregate& a = aggregates_[it->second];
      a.invocations += 1;
      // A line without a text timestamp still counts but leaves the last use as it was.
      if (timestamp && (!a.last_used || *timestamp > *a.last_used)) a.last_used = timestamp;
      a.input += input * share;
      a.output += output * share;
      a.cache_read += cache_read * share;
      a.cache_creation += cache_creation * share;
    }
  }

  std::vector<char> buffer_;
  std::unordered_set<std::string> seen_ids_;
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<Aggregate> aggregates_;
};

fs::path transcripts_dir() { return engine::cli_home_dir("CLAUDE_CONFIG_DIR", ".claude") / "projects"; }

// Covers path, size and modification time but no contents. The order of the files goes into the
// digest, so the list must be sorted beforehand.
std::string fingerprint_of(const std::vector<fsutil::SessionLogFile>& files) {
  util::Sha256 digest;
  for (const auto& f : files) digest.update(fmt::format("{}:{}:{}\n", f.path, f.size, f.modified_ms));
  return fmt::format("{}:{}", files.size(), digest.hex());
}

// Scans the files and builds the object that is both answered and written to the cache. It holds
// no data on installed skills, because answer_of joins those anew.
ojson scan_aggregate(const std::vector<fsutil::SessionLogFile>& files, std::string fingerprint) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const auto& f : files) paths.push_back(f.path);
  const auto aggregates = scan_transcripts(paths);
  std::vector<ojson> entries;
  entries.reserve(aggregates.size());
  for (const auto& a : aggregates) entries.push_back(usage_entry(a));
  std::stable_sort(entries.begin(), entries.end(), by_invocations);

  ojson out = ojson::object();
  out["fingerprint"] = std::move(fingerprint);
  out["generatedAt"] = now_ms();
  out["scannedFiles"] = files.size();
  out["totalInvocations"] = total_invocations(aggregates);
  out["skills"] = ojson(std::move(entries));
  // The answer stands whether or not the cache could be kept.
  (void)fsutil::write_file_atomic(usage_cache_path(),
                                  out.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n");
  return out;
}

// Index and query both go through this, so letter case and surrounding space do not keep a name
// from matching.
std::string lookup_key(const ojson* value) {
  return util::to_lower_full(util::trim_unicode_space(core::value_to_string(value)));
}

// The installed skill a usage entry's name stands for: by directory, by a
// folder name no other installed skill shares, or by a name only one has.
class InstalledIndex {
 public:
  // Fills the three lookups in one pass. Of several entries with the same directory key the last
  // one stays, while shared leaf and name keys are counted so that they can be refused.
  explicit InstalledIndex(const std::vector<ojson>& installed) {
    std::map<std::string, std::size_t, std::less<>> leaf_count;
    for (std::size_t i = 0; i < installed.size(); ++i) {
      const ojson* directory = core::member(installed[i], "directory");
      if (auto key = lookup_key(directory); !key.empty()) by_directory_[key] = i;
      if (auto leaf = fsutil::lower_leaf_name(core::value_to_string(directory)); !leaf.empty()) {
        if (++leaf_count[leaf] == 1) by_leaf_[leaf] = i;
      }
      auto name = lookup_key(core::member(installed[i], "name"));
      if (++name_count_[name] == 1) by_name_[name] = i;
    }
    // Whether a leaf is shared is known only after the last entry. For a/review and b/review the
    // leaf review is dropped, leaving that key to the directory and name lookups.
    for (const auto& [leaf, count] : leaf_count)
      if (count > 1) by_leaf_.erase(leaf);
  }

  // Tries the directory, then the leaf, then the name, and the first hit wins. An empty key
  // matches nothing, though entries without a name are counted under it.
  std::optional<std::size_t> match(const std::string& key) const {
    if (key.empty()) return std::nullopt;
    if (auto it = by_directory_.find(key); it != by_directory_.end()) return it->second;
    if (auto it = by_leaf_.find(key); it != by_leaf_.end()) return it->second;
    // A count of 1 means the constructor set by_name_ for this key, so at() finds it.
    if (auto it = name_count_.find(key); it != name_count_.end() && it->second == 1) return by_name_.at(key);
    return std::nullopt;
  }

 private:
  std::map<std::string, std::size_t, std::less<>> by_directory_, by_leaf_, by_name_;
  std::map<std::string, std::size_t, std::less<>> name_count_;
};

// The fallback is for a missing key only; a member that is present as null is returned as null.
ojson member_or(const ojson& object, std::string_view key, ojson fallback) {
  const ojson* m = core::member(object, key);
  return m ? *m : fallback;
}

// Joins the counts with the skills installed now, for a cached aggregate as well, so a skill
// installed since the scan shows up without a new one. The aggregate may come from a file, hence
// the type test on skills and the fallback for each field.
ojson answer_of(const ojson& aggregate, bool cached) {
  const auto installed = target_sync::list_installed_skills();
  const InstalledIndex index(installed);
  std::set<std::string, std::less<>> used_ids;
  ojson skills = ojson::array();
  if (const ojson* entries = core::member(aggregate, "skills"); entries && entries->is_array()) {
    for (const auto& entry : *entries) {
      const auto matched = index.match(lookup_key(core::member(entry, "skill")));
      const ojson* record = matched ? &installed[*matched] : nullptr;
      // An entry without a non-empty text id can be matched and shown as installed, but it adds
      // nothing to used_ids and so appears among the unused too.
      if (record)
        if (const ojson* id = core::member(*record, "id"); id && id->is_string() && !id->get_ref<const std::string&>().empty())
          used_ids.insert(id->get<std::string>());
      ojson row = ojson::object();
      row["skill"] = member_or(entry, "skill", nullptr);
      row["invocations"] = member_or(entry, "invocations", 0);
      row["lastUsedAt"] = member_or(entry, "lastUsedAt", nullptr);
      row["tokens"] = member_or(entry, "tokens", nullptr);
      row["installed"] = record != nullptr;
      row["skillId"] = record ? member_or(*record, "id", nullptr) : ojson(nullptr);
      row["directory"] = record ? member_or(*record, "directory", nullptr) : ojson(nullptr);
      skills.push_back(std::move(row));
    }
  }
  ojson out = ojson::object();
  out["engine"] = "claude";
  out["scope"] = "claude_code_transcripts";
  out["generatedAt"] = member_or(aggregate, "generatedAt", nullptr);
  out["scannedFiles"] = member_or(aggregate, "scannedFiles", 0);
  out["totalInvocations"] = member_or(aggregate, "totalInvocations", 0);
  out["cached"] = cached;
  out["skills"] = std::move(skills);
  // Needs the loop above to have finished filling used_ids.
  out["unusedInstalled"] = ojson(installed_not_used(installed, used_ids));
  return out;
}

}  // namespace

double number_field(const nlohmann::ordered_json* object, std::string_view key) {
  // Accepts null, so a lookup that found nothing can be passed straight in.
  if (!object || !object->is_object()) return 0;
  const ojson* value = core::member(*object, key);
  return value ? core::value_as_f64(value) : 0;
}

nlohmann::ordered_json usage_entry(const Aggregate& a) {
  ojson tokens = ojson::object();
  std::uint64_t total = 0;
  // Each share is rounded by itself and the total adds the rounded values, so the fields sum up to
  // it: 0.5 input and 0.5 output give 1 and 1 and a total of 2. The sum is unsigned because signed
  // overflow is undefined.
  auto put = [&](const char* key, double share) {
    const std::int64_t n = rounded_i64(share);
    tokens[key] = n;
    total += static_cast<std::uint64_t>(n);  // wraps, as the total is meant to
  };
  put("input_tokens", a.input);
  put("output_tokens", a.output);
  put("cached_input_tokens", a.cache_read);
  put("cache_creation_input_tokens", a.cache_creation);
  put("reasoning_output_tokens", a.reasoning);
  tokens["total_tokens"] = static_cast<std::int64_t>(total);
  ojson entry = ojson::object();
  entry["skill"] = a.skill;
  entry["invocations"] = a.invocations;
  entry["lastUsedAt"] = util::json_or_null<ojson>(a.last_used);
  entry["tokens"] = std::move(tokens);
  return entry;
}

std::uint64_t total_invocations(std::span<const Aggregate> aggregates) {
  std::uint64_t sum = 0;
  for (const auto& a : aggregates) sum += a.invocations;
  return sum;
}

bool by_invocations(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  auto count = [](const ojson& entry) -> std::int64_t {
    const ojson* n = core::member(entry, "invocations");
    if (!n || !n->is_number_integer()) return 0;
    if (n->is_number_unsigned()) {
      const auto u = n->get<std::uint64_t>();
      // A count beyond the signed maximum is held there; converted as it stands it would turn
      // negative and sort last.
      return u > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                          : std::int64_t(u);
    }
    return n->get<std::int64_t>();
  };
  // Strictly greater, as the sort requires: equal counts must compare false both ways.
  return count(a) > count(b);
}

// One scanner serves all the paths, so the order of the paths decides which copy of a repeated
// call counts and which skill is seen first.
std::vector<Aggregate> scan_transcripts(std::span<const std::string> paths) {
  Scanner scanner;
  for (const auto& path : paths) scanner.scan_file(path);
  return scanner.take();
}

// Lists the transcripts and takes their fingerprint even when the cache will do, because the cache
// is judged by it. Forcing skips only the reading of the cache; the new scan still writes it.
nlohmann::ordered_json skill_usage(bool force) {
  std::vector<fsutil::SessionLogFile> files;
  fsutil::list_jsonl_files(transcripts_dir(), files);
  // Directory listings come in no fixed order. Sorting keeps the fingerprint of unchanged files
  // the same and makes the scan order repeatable.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::string fingerprint = fingerprint_of(files);
  if (!force) {
    if (auto cache = fsutil::read_json_file(usage_cache_path());
        cache && cache_is_fresh(*cache, fingerprint, "generatedAt", kCacheMaxAgeMs, "skills", false))
      return answer_of(*cache, true);
  }
  // The fingerprint is moved away only here, after the cache test has used it.
  return answer_of(scan_aggregate(files, std::move(fingerprint)), false);
}

}  // namespace skills_hub::usage

namespace skills_hub::query {

nlohmann::ordered_json skill_usage_job(bool force) { return usage::skill_usage(force); }

}  // namespace skills_hub::query

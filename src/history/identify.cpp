/*
 * Turns a discovered transcript into a session row, or into nothing when its stored stat still
 * matches or the file can't be attributed to a known workspace. Identity comes from the candidate
 * when it carries both id and workspace. Otherwise the first lines of the file are read, parsed as
 * JSON and matched against the engine's header rules. Only then is the whole session summarised,
 * so the cheap checks come first. The same head reading answers whether a transcript belongs to a
 * subagent.
 */
#include "history/identify.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

#include <simdjson.h>

#include "db/db.hpp"
#include "history/agent_rules.hpp"
#include "history/session_read.hpp"
#include "util/utf8.hpp"

namespace history::discovery {
namespace {

// The limit is tested before each chunk, so the buffer can end one byte above it: 64 full chunks
// make 1048576 bytes, and the next test stops the loop.
constexpr std::size_t head_chunk = 16384, head_limit = 1048575, head_lines = 8;

// The result points into the index, so it's valid only while the index is alive and unchanged.
// Null means no accepted frames are known for the session.
const db::AcceptedFrames* frames_of(const db::AcceptedFrameIndex& index, const std::string& engine,
                                    const std::string& session_id) {
  auto e = index.by_engine.find(engine);
  if (e == index.by_engine.end()) return nullptr;
  auto s = e->second.find(session_id);
  return s == e->second.end() ? nullptr : &s->second;
}

// A member that is a string, trimmed; empty otherwise.
std::string trimmed_string(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return util::trim_unicode_space(it->get_ref<const std::string&>());
}

bool has_type(const nlohmann::json& value, std::string_view type) {
  if (!value.is_object()) return false;
  auto it = value.find("type");
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// Resolves links through the file system, so a path that doesn't exist gives nothing. realpath
// allocates the result, which is copied before it is freed.
std::optional<std::string> resolved(const std::filesystem::path& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out = util::lossy_utf8(r);
  std::free(r);
  return out;
}

// The same value nlohmann's reader gives for the text (non-negative integers
// unsigned, a repeated member's last value kept).
nlohmann::json to_json(simdjson::dom::element e) {
  simdjson::dom::array array;
  simdjson::dom::object object;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string_view text;
  bool b = false;
  if (e.get(object) == simdjson::SUCCESS) {
    // Created as an object explicitly, since a default json value is null and an empty "{}" would
    // otherwise turn into null.
    nlohmann::json o = nlohmann::json::object();
    for (auto field : object) o[std::string(field.key)] = to_json(field.value);
    return o;
  }
  if (e.get(array) == simdjson::SUCCESS) {
    nlohmann::json a = nlohmann::json::array();
    for (auto x : array) a.push_back(to_json(x));
    return a;
  }
  if (e.get(text) == simdjson::SUCCESS) return std::string(text);
  // The order of the number checks matters: simdjson also hands out integers as doubles, so the
  // double comes last. 5 is stored unsigned, -5 signed, and 2^63, too large for the signed read,
  // is taken by the unsigned one.
  if (e.get(i) == simdjson::SUCCESS) {
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return i;
  }
  if (e.get(u) == simdjson::SUCCESS) return u;
  if (e.get(d) == simdjson::SUCCESS) return d;
  if (e.get(b) == simdjson::SUCCESS) return b;
  return nullptr;
}

// One piece as JSON: simdjson first (head lines are long, mostly strings),
// nlohmann for what simdjson declines (numbers beyond 64 bits).
std::optional<nlohmann::json> parse_piece(std::string_view text) {
  // Reused between calls to keep its buffers. The parsed element lives inside the parser and is
  // overwritten by the next parse, so it must be copied out by to_json before returning.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (!text.empty() && parser.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS) return to_json(root);
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

// A piece that doesn't parse is skipped but still counts towards the eight, so the result may be
// shorter than the input and its indexes don't match line numbers.
std::vector<nlohmann::json> parse_head_records(std::span<const std::string_view> pieces) {
  std::vector<nlohmann::json> out;
  for (std::size_t i = 0; i < pieces.size() && i < head_lines; ++i) {
    if (auto value = parse_piece(util::trim_unicode_space_view(pieces[i]))) out.push_back(std::move(*value));
  }
  return out;
}

std::vector<nlohmann::json> read_transcript_head(const std::filesystem::path& path, bool compressed) {
  auto lines = open_transcript(path, compressed);
  if (!lines) return {};
  std::string buffer;
  std::size_t newlines = 0;
  bool at_end = false;
  while (newlines < head_lines && buffer.size() <= head_limit) {
    std::size_t old = buffer.size();
    buffer.resize(old + head_chunk);
    std::size_t n = lines->read_raw(buffer.data() + old, head_chunk);
    // Cuts off the unfilled tail, so that neither the newline count nor the text sees its zero
    // bytes.
    buffer.resize(old + n);
    if (n == 0) {
      at_end = true;
      break;
    }
    // Scans just the bytes added by this chunk, as earlier ones are already counted.
    for (const char* p = buffer.data() + old; (p = static_cast<const char*>(std::memchr(p, '\n', buffer.data() + buffer.size() - p)));
         ++p)
      ++newlines;
  }
  std::string text = util::lossy_utf8(buffer);
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  // Up to nine pieces: with eight newlines read, the ninth is whatever follows the last complete
  // line, and the parser ignores it.
  while (pieces.size() <= head_lines) {
    auto nl = rest.find('\n');
    pieces.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Reading stopped early: the last piece may be a line cut short (or one an
  // agent is still writing).
  if (!at_end && pieces.size() <= head_lines) pieces.pop_back();
  return parse_head_records(pieces);
}

namespace {

// The header of a head record that names the session under the rules; null
// when the record is of another type or holds none.
const nlohmann::json* header_of(const SessionHeader& rules, const nlohmann::json& record) {
  if (!has_type(record, rules.record_type)) return nullptr;
  return rules.header ? rules.header(record) : &record;
}

}  // namespace

// Looks at every record of the head, unlike build_session_row, which judges by the first record of
// the header's type.
bool is_subagent_transcript(std::string_view engine, const std::filesystem::path& path) {
  auto* rules = agent_rules(engine);
  if (!rules || !rules->header || !rules->header->subagent) return false;
  for (auto& value : read_transcript_head(path, rules->compressed))
    if (auto* header = header_of(*rules->header, value); header && rules->header->subagent(*header)) return true;
  return false;
}

// Compares the texts first and touches the file system only if that fails, for example when one
// side is reached through a link.
bool path_within_resolved(const std::filesystem::path& path, const std::filesystem::path& root) {
  if (path_within(util::path_text(path), util::path_text(root))) return true;
  auto p = resolved(path), r = resolved(root);
  return p && r && path_within(*p, *r);
}

std::optional<SessionRow> build_session_row(const DiscoveredSession& candidate, const FileStamp& stamp,
                                            const StatMap& stats, const ForcedSet& forced,
                                            const std::vector<std::string>& workspaces,
                                            const db::AcceptedFrameIndex& accepted) {
  std::string path = util::path_text(candidate.file_path);
  auto size = static_cast<std::int64_t>(stamp.size);
  if (auto it = stats.find(path); it != stats.end()) {
    const SessionStat& stat = it->second;
    // Looked up by the stored identity, because the candidate may not carry an id until its head
    // is read. No frames compares as an empty signature, so gaining or losing frames rebuilds the
    // row even if the file is untouched.
    const auto* frames = frames_of(accepted, stat.engine, stat.session_id);
    std::string_view signature = frames ? std::string_view(frames->signature) : std::string_view();
    if (stat.file_size == size && stat.file_mtime_ms == stamp.mtime_ms &&
        stat.accepted_frames_signature == signature && !forced.contains(path))
      return std::nullopt;
  }

  std::string session_id, workspace;
  // Both or neither: a candidate with just one of them has both taken from the file.
  if (candidate.session_id && candidate.workspace_path) {
    session_id = *candidate.session_id;
    workspace = *candidate.workspace_path;
  } else {
    auto* rules = agent_rules(candidate.engine);
    if (!rules || !rules->header) return std::nullopt;
    const SessionHeader& naming = *rules->header;
    auto head = read_transcript_head(candidate.file_path, rules->compressed);
    const nlohmann::json* record = nullptr;
    for (auto& value : head)
      if (has_type(value, naming.record_type)) {
        record = &value;
        break;
      }
    if (!record) return std::nullopt;
    const nlohmann::json* header = header_of(naming, *record);
    if (!header || (naming.subagent && naming.subagent(*header))) return std::nullopt;
    session_id = trimmed_string(*header, "id");
    workspace = trimmed_string(*header, "cwd");
    if (session_id.empty() || workspace.empty()) return std::nullopt;
    bool registered = false;
    for (auto& w : workspaces)
      if (path_within(workspace, w)) {
        registered = true;
        break;
      }
    if (!registered) return std::nullopt;
  }

  // Static because the conditional below needs an lvalue of the same type to avoid copying the
  // hashes.
  static const std::set<std::string> no_frames;
  const auto* frames = frames_of(accepted, candidate.engine, session_id);
  auto summary = summarize_session(candidate.engine, candidate.file_path, frames ? frames->hashes : no_frames);
  if (!summary) return std::nullopt;
  // The size and time are those of the stamp passed in, not read again after summarising.
  return SessionRow{{candidate.engine,
                     std::move(session_id),
                     std::move(workspace),
                     std::move(path),
                     size,
                     stamp.mtime_ms,
                     std::move(summary->title),
                     std::move(summary->preview),
                     summary->created_at,
                     summary->updated_at,
                     summary->message_count},
                    frames ? frames->signature : std::string()};
}

}  // namespace history::discovery

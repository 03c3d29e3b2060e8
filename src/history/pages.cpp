#include "history/pages.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <iterator>
#include <mutex>
#include <type_traits>
#include <unordered_map>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "core/runtime.hpp"
#include "db/db.hpp"
#include "db/sql.hpp"
#include "engine/run/tool_records.hpp"
#include "history/block_arena.hpp"
#include "history/helpers.hpp"
#include "history/search_clauses.hpp"
#include "history/session_read.hpp"
#include "util/json_member.hpp"
#include "util/lowercase.hpp"
#include "util/utf8.hpp"

namespace history::reader {

// A JSON value most messages of a transcript do not have, held apart.
class BoxedJson {
 public:
  explicit operator bool() const { return value_ != nullptr; }
  dispatch::json& operator*() const { return *value_; }
  dispatch::json* operator->() const { return value_.get(); }
  BoxedJson& operator=(std::optional<dispatch::json>&& value) {
    if (value) value_ = std::make_unique<dispatch::json>(std::move(*value));
    else value_.reset();
    return *this;
  }
  std::optional<dispatch::json> copy() const { return value_ ? std::optional<dispatch::json>(*value_) : std::nullopt; }

 private:
  std::unique_ptr<dispatch::json> value_;
};

// What few messages of a transcript have: a tool message cut down to what
// is_subagent_call decides by (make_light), the marker whose result the
// message took, a role other than the usual four.
struct IndexedExtra {
  std::unique_ptr<Message> tool;
  std::optional<RecordSource> result_source;
  std::string role;
  std::optional<std::int64_t> duration_ms;  // one IndexedDuration does not hold
};

// A message's duration in four bytes: the assembly measures durations of
// under a day, and one a record gives that does not fit is held apart.
class IndexedDuration {
 public:
  explicit operator bool() const { return value_ != none; }
  // Only what fits (the assembly's own measure); any other goes by set_duration.
  IndexedDuration& operator=(std::int64_t ms) {
    value_ = static_cast<std::int32_t>(ms);
    return *this;
  }
  static bool fits(std::int64_t ms) { return ms >= 0 && ms <= INT32_MAX; }
  bool apart() const { return value_ == held_apart; }
  void set_apart() { value_ = held_apart; }
  std::int64_t value() const { return value_; }

 private:
  static constexpr std::int32_t none = -1, held_apart = -2;
  std::int32_t value_ = none;
};

// A message's role in one byte where it is one of the usual four.
enum class IndexedRole : std::uint8_t { user, assistant, thinking, tool, other };

constexpr std::array<std::string_view, 4> indexed_role_names = {"user", "assistant", "thinking", "tool"};

// What the index of a transcript keeps of one message: what cutting a page
// and the assembly of later records read, and where its records lie. The
// rest of the message is read again from there. A large transcript's index
// holds one for each of its tens of thousands of messages for as long as it
// is cached, so what most messages lack is held apart.
struct IndexedMessage {
  std::uint64_t offset = 0;  // of its record's source
  std::uint32_t length = 0;
  std::uint32_t index = 0;
  BoxedJson usage;
  std::unique_ptr<IndexedExtra> extra;
  std::uint32_t seq = 0;  // 1-based position, as the assembly numbers it
  IndexedDuration duration_ms;
  IndexedRole role_code = IndexedRole::user;
  bool carried = false;
  bool result = false;  // holds a result

  RecordSource source() const { return {offset, length, index, carried}; }
  void set_source(const RecordSource& at) {
    offset = at.offset;
    length = at.length;
    index = at.index;
    carried = at.carried;
  }
  IndexedExtra& extras() {
    if (!extra) extra = std::make_unique<IndexedExtra>();
    return *extra;
  }
  const Message* tool() const { return extra ? extra->tool.get() : nullptr; }
  void set_duration(std::optional<std::int64_t> ms) {
    if (!ms) {
      duration_ms = IndexedDuration();
    } else if (IndexedDuration::fits(*ms)) {
      duration_ms = *ms;
    } else {
      extras().duration_ms = ms;
      duration_ms.set_apart();
    }
  }
  std::optional<std::int64_t> duration() const {
    if (!duration_ms) return std::nullopt;
    if (duration_ms.apart()) return extra->duration_ms;
    return duration_ms.value();
  }
};

static_assert(sizeof(IndexedMessage) <= 48, "a large transcript holds one for each message");

std::string_view role_of(const IndexedMessage& m) {
  if (m.role_code == IndexedRole::other) return m.extra->role;
  return indexed_role_names[static_cast<std::size_t>(m.role_code)];
}

void set_role(IndexedMessage& m, std::string_view role) {
  auto known = std::find(indexed_role_names.begin(), indexed_role_names.end(), role);
  if (known != indexed_role_names.end()) {
    m.role_code = static_cast<IndexedRole>(known - indexed_role_names.begin());
    return;
  }
  m.role_code = IndexedRole::other;
  m.extras().role = role;
}

// A deque: the index grows without moving what it holds, in blocks taken
// together (a large transcript's index is megabytes of small pieces).
using IndexedMessages = std::deque<IndexedMessage, ArenaAllocator<IndexedMessage>>;

struct TranscriptSources {
  std::vector<IndexedMessage> own;  // by message index
};

namespace {

constexpr std::chrono::milliseconds give_back_after{500};

struct CacheKey {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
  std::string signature;
  bool light = false;  // messages with sources, not whole
  bool operator==(const CacheKey&) const = default;
};

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& k) const {
    std::size_t h = std::hash<std::string>{}(k.path);
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::uint64_t>{}(k.size));
    mix(std::hash<std::uint64_t>{}(k.mtime_ms));
    mix(std::hash<std::string>{}(k.signature));
    mix(static_cast<std::size_t>(k.light));
    return h;
  }
};

struct CachedSession {
  std::shared_ptr<const LoadedSession> session;
  std::uint64_t estimate = 0;
};

// The two process-wide locks: the map first, the byte total second.
struct SessionCache {
  std::mutex map_mutex;
  std::unordered_map<CacheKey, CachedSession, CacheKeyHash> map;
  std::mutex bytes_mutex;
  std::uint64_t bytes = 0;
};

SessionCache& session_cache() {
  static SessionCache cache;
  return cache;
}

std::shared_ptr<const LoadedSession> loaded_from(std::vector<Message> messages) {
  auto session = std::make_shared<LoadedSession>();
  session->subagent_entries = build_subagent_history(messages);
  session->messages = std::move(messages);
  return session;
}

bool has_member(const dispatch::json& object, std::initializer_list<std::string_view> names) {
  if (!object.is_object()) return false;
  for (auto name : names)
    if (object.contains(name)) return true;
  return false;
}

constexpr std::string_view middle_dot = "\xC2\xB7";

bool passes_name_or_phrase_test(std::string_view text) {
  std::string head = util::to_lower_full(util::trim_unicode_space_view(text.substr(0, text.find(middle_dot))));
  std::string name;
  for (std::size_t i = 0; i < head.size();) {
    char32_t cp = 0;
    std::size_t len = util::decode_utf8(head, i, cp);
    if (len == 0) len = 1, cp = 0xFFFD;
    if (util::is_unicode_space(cp) || cp == U'\\' || cp == U'/') break;
    if (cp == U'-')
      name += '_';
    else
      name.append(head, i, len);
    i += len;
  }
  static constexpr std::array<std::string_view, 12> names = {
      "task",     "agent",        "spawn",    "spawn_agent", "spawn_subagent", "workflow",
      "run_workflow", "pipeline", "dispatch", "dispatch_agent", "delegate",    "todo"};
  if (std::find(names.begin(), names.end(), name) != names.end()) return true;
  for (std::string_view phrase : {"spawn agent", "agent swarm", "agent_swarm", "workflow", "subagent", "todo"})
    if (head.find(phrase) != std::string::npos) return true;
  return false;
}

}  // namespace

namespace {

// One body for both, as for a message: a page given up moves its messages
// into the answer, one kept is copied.
template <class P>
dispatch::json page_fields_json(P&& page) {
  auto messages_of = [](auto& messages) {
    auto out = dispatch::json::array();
    auto& list = out.get_ref<dispatch::json::array_t&>();
    list.reserve(messages.size());
    for (auto& m : messages) {
      if constexpr (std::is_const_v<std::remove_reference_t<P>>) list.emplace_back(m);
      else list.push_back(message_answer(std::move(m)));
    }
    return out;
  };
  dispatch::json j = dispatch::json::object();
  j["messages"] = messages_of(page.messages);
  j["nextBefore"] = util::json_or_null<dispatch::json>(page.next_before);
  j["subagentHistory"] = messages_of(page.subagent_history);
  return j;
}

}  // namespace

void to_json(dispatch::json& j, const SessionPage& page) { j = page_fields_json(page); }

dispatch::json page_answer(SessionPage&& page) { return page_fields_json(std::move(page)); }

bool is_subagent_call(const Message& m) {
  if (std::string_view(m.role) != "tool") return false;
  if (m.todos) return true;
  if (m.args && has_member(*m.args, {"tasks", "ids", "todos", "op"})) return true;
  if (m.result && m.result->is_object()) {
    auto details = m.result->find("details");
    if (details != m.result->end()) {
      if (has_member(*details, {"jobs", "peers", "progress", "phases"})) return true;
      if (details->is_object()) {
        auto op = details->find("op");
        if (op != details->end() && op->is_string() && op->get_ref<const std::string&>() == "jobs") return true;
      }
    }
  }
  return passes_name_or_phrase_test(m.text);
}

Message compact_history_message(const Message& source, bool subagent_call) {
  Message out;
  out.seq = source.seq;
  out.role = source.role;
  if (!subagent_call) return out;
  out.text = source.text;
  out.args = source.args;
  out.todos = source.todos;
  if (source.result) {
    auto details = source.result->is_object() ? source.result->find("details") : source.result->end();
    if (source.result->is_object() && details != source.result->end())
      out.result = dispatch::json{{"details", *details}};
    else
      out.result = dispatch::json(true);
  }
  return out;
}

namespace {

bool is_call(const Message& m) { return is_subagent_call(m); }
bool is_call(const IndexedMessage& m) { return m.tool() && is_subagent_call(*m.tool()); }

Message compact_of(const Message& m, bool call) { return compact_history_message(m, call); }
Message compact_of(const IndexedMessage& m, bool call) {
  Message out = call ? compact_history_message(*m.tool(), true) : Message{};
  out.seq = m.seq;
  out.role = role_of(m);
  return out;
}

template <class Store>
std::vector<SubagentEntry> subagent_entries_of(const Store& messages) {
  std::vector<SubagentEntry> out;
  const typename Store::value_type* pending_user = nullptr;
  bool last_was_call = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    const std::string_view role = role_of(m);
    if (role == "user") {
      pending_user = &m;
      continue;
    }
    bool call = is_call(m);
    if (!call && !(last_was_call && (role == "assistant" || role == "thinking"))) continue;
    if (pending_user) out.push_back({i, compact_of(*pending_user, false), false});
    out.push_back({i, compact_of(m, call), call});
    last_was_call = call;
    pending_user = nullptr;
  }
  return out;
}

}  // namespace

std::vector<SubagentEntry> build_subagent_history(const std::vector<Message>& messages) {
  return subagent_entries_of(messages);
}

namespace {

// The page of the messages before `before_seq`, each taken whole by `full`
// (an index in, a util::Result<Message> out); the compact subagent calls are
// made from whole messages too where the session holds light ones.
template <class Store, class Full>
util::Result<SessionPage> cut_page(const LoadedSession& session, const Store& messages,
                                   std::optional<std::uint64_t> limit, std::optional<std::int64_t> before_seq,
                                   Full&& full) {
  const std::size_t n = messages.size();
  std::size_t size = limit ? static_cast<std::size_t>(std::min<std::uint64_t>(*limit, 500)) : 100;
  if (size == 0) size = 1;
  std::size_t end = n;
  if (before_seq) {
    auto it = std::find_if(messages.begin(), messages.end(), [&](const auto& m) { return m.seq >= *before_seq; });
    end = static_cast<std::size_t>(it - messages.begin());
  }
  std::size_t start = end <= size ? 0 : end - size;
  SessionPage page;
  page.messages.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) page.messages.push_back(TRY(full(i)));
  if (end > size) page.next_before = messages[start].seq;
  const auto& entries = session.subagent_entries;
  std::size_t taken = 0;
  for (; taken < entries.size() && entries[taken].anchor < start; ++taken) {
    const auto& entry = entries[taken];
    if (entry.call && session.sources)
      page.subagent_history.push_back(compact_history_message(TRY(full(entry.anchor)), true));
    else
      page.subagent_history.push_back(entry.message);
  }
  if (!page.subagent_history.empty()) {
    for (std::size_t u = start; u-- > 0;) {
      if (role_of(messages[u]) != "user") continue;
      bool entry_between = std::any_of(entries.begin(), entries.end(),
                                       [&](const SubagentEntry& e) { return e.anchor > u && e.anchor < start; });
      if (!entry_between) page.subagent_history.push_back(compact_of(messages[u], false));
      break;
    }
  }
  return page;
}

}  // namespace

SessionPage build_page(const LoadedSession& session, std::optional<std::uint64_t> limit,
                       std::optional<std::int64_t> before_seq) {
  // Whole messages: the copy cannot fail.
  return MUST(cut_page(session, session.messages, limit, before_seq,
                      [&](std::size_t i) -> util::Result<Message> { return session.messages[i]; }));
}

namespace {

// Every entry of the transcript, whatever its stamp; the map lock is held.
void drop_transcript_locked(SessionCache& cache, const std::string& path) {
  std::erase_if(cache.map, [&](const auto& entry) {
    if (entry.first.path != path) return false;
    std::lock_guard<std::mutex> bytes_lock(cache.bytes_mutex);
    cache.bytes -= std::min(cache.bytes, entry.second.estimate);
    return true;
  });
}

// The cached session of the transcript's stamp, or `load`'s, put in the cache.
template <class Load>
util::Result<std::shared_ptr<const LoadedSession>> cached_session(const std::filesystem::path& path,
                                                                  const std::string& signature, bool light,
                                                                  Load&& load) {
  auto stamp = file_stamp(path);
  if (!stamp) return load();
  CacheKey key{path.string(), stamp->size, static_cast<std::uint64_t>(stamp->mtime_ms), signature, light};
  auto& cache = session_cache();
  {
    std::lock_guard<std::mutex> lock(cache.map_mutex);
    if (auto it = cache.map.find(key); it != cache.map.end()) return it->second.session;
    // Another stamp or signature of the same transcript is stale from now on:
    // let it go before the read, so a grown transcript is never held twice.
    drop_transcript_locked(cache, key.path);
  }
  // Read with no lock held: two loads of the same session may both read it,
  // and the later insert replaces the earlier entry.
  std::shared_ptr<const LoadedSession> session = TRY(load());
  std::uint64_t estimate = estimate_records_size(session->messages);
  for (auto& e : session->subagent_entries) estimate += estimate_record_size(e.message);
  if (session->sources)
    for (const auto& m : session->sources->own) {
      estimate += sizeof(IndexedMessage) + (m.usage ? 64 : 0) + (m.extra ? sizeof(IndexedExtra) : 0);
      if (m.tool()) estimate += estimate_record_size(*m.tool());
    }
  {
    std::lock_guard<std::mutex> map_lock(cache.map_mutex);
    std::lock_guard<std::mutex> bytes_lock(cache.bytes_mutex);
    if (cache.map.size() > session_cache_max_entries || cache.bytes + estimate > session_cache_max_bytes) {
      cache.map.clear();
      cache.bytes = 0;
    }
    cache.bytes += estimate;
    if (auto it = cache.map.find(key); it != cache.map.end()) cache.bytes -= std::min(cache.bytes, it->second.estimate);
    cache.map.insert_or_assign(std::move(key), CachedSession{session, estimate});
  }
  return session;
}

void forget_cached(const std::filesystem::path& path) {
  auto& cache = session_cache();
  std::lock_guard<std::mutex> lock(cache.map_mutex);
  drop_transcript_locked(cache, path.string());
}

// Of a JSON value, only what has_member and the "op" test read: the named
// members (as null), and an "op" that is the string "jobs".
std::optional<dispatch::json> members_only(const dispatch::json& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object()) return std::nullopt;
  auto out = dispatch::json::object();
  for (auto name : names)
    if (value.contains(name)) out[std::string(name)] = nullptr;
  if (auto op = value.find("op"); op != value.end() && op->is_string() && op->get_ref<const std::string&>() == "jobs")
    out["op"] = "jobs";
  return out;
}

// A result cut down to what make_light keeps of it, for a tool message or
// any other; applied twice it changes nothing.
void lighten_result(dispatch::json& result) {
  if (!result.is_object()) {
    result = dispatch::json(true);
    return;
  }
  auto details = result.find("details");
  if (details == result.end()) {
    result = dispatch::json::object();
    return;
  }
  auto kept = members_only(*details, {"jobs", "peers", "progress", "phases"});
  result = dispatch::json{{"details", kept ? std::move(*kept) : dispatch::json(nullptr)}};
}

// A record cut down, on the thread that read it, to what the assembly and
// make_light read of it. A message's text outside a tool is read only for
// whether it is blank, so a non-blank one is one character; a result that
// sets a todo list stays whole (take_result reads the list from it).
void lighten_record(extract::ExtractedMessage& r) {
  r.path.reset();
  r.model.reset();
  r.effort.reset();
  const bool marker = r.role == extract::usage_marker || r.role == extract::tool_result_marker;
  const bool tool = std::string_view(r.role) == "tool";
  if (!marker && !tool) r.text = util::trim_unicode_space_view(r.text).empty() ? std::string() : std::string(1, 'x');
  if (r.args) {
    if (tool) r.args = members_only(*r.args, {"tasks", "ids", "todos", "op"});
    else r.args.reset();
  }
  if (r.todos) r.todos = dispatch::json(true);
  if (r.result && !engine::parse_plan_items(*r.result)) lighten_result(*r.result);
}

// A message cut down to what cutting a page and the assembly of later records
// read: number, role, duration, usage, whether it holds a result, and for a
// tool what is_subagent_call decides by. It gives the same verdict as the
// whole message; the rest is read again from the transcript.
void make_light(Message& m) {
  m.ts.reset();
  m.path.reset();
  m.model.reset();
  m.effort.reset();
  std::vector<std::string>().swap(m.images);
  const bool tool = std::string_view(m.role) == "tool";
  if (!tool) std::string().swap(m.text);
  if (!tool || !m.args) m.args.reset();
  else m.args = members_only(*m.args, {"tasks", "ids", "todos", "op"});
  if (m.todos) m.todos = dispatch::json(true);
  if (!tool) m.todos.reset();
  if (m.result) {
    if (tool) lighten_result(*m.result);
    else m.result = dispatch::json(true);
  }
}

}  // namespace
}  // namespace history::reader

namespace history {

template <>
struct AssemblyRules<reader::IndexedMessage> {
  static reader::IndexedMessage make(extract::ExtractedMessage&& r) {
    reader::IndexedMessage m;
    reader::set_role(m, r.role);
    m.set_duration(r.duration_ms);
    m.usage = std::move(r.usage);
    m.result = r.result.has_value();
    if (std::string_view(r.role) == "tool") {
      auto& tool = m.extras().tool;
      tool = std::make_unique<Message>(AssemblyRules<Message>::make(std::move(r)));
      reader::make_light(*tool);
    }
    return m;
  }
  static void take_result(reader::IndexedMessage& target, dispatch::json result) {
    target.result = true;
    if (!target.tool()) return;
    auto& tool = *target.extra->tool;
    AssemblyRules<Message>::take_result(tool, std::move(result));
    reader::make_light(tool);
  }
};

}  // namespace history

namespace history::reader {

namespace {

util::Result<std::shared_ptr<const LoadedSession>> index_transcript(std::string_view engine,
                                                                    const std::filesystem::path& path,
                                                                    const std::set<std::string>& accepted) {
  BasicMessageAssembler<IndexedMessage, IndexedMessages> assembler;
  auto& messages = assembler.messages();
  auto sink = [&](extract::ExtractedMessage&& r, const RecordSource& at) {
    auto got = assembler.add(std::move(r));
    using Took = BasicMessageAssembler<IndexedMessage, IndexedMessages>::Took;
    if (got.took == Took::message) messages[got.target].set_source(at);
    else if (got.took == Took::result) messages[got.target].extras().result_source = at;
  };
  TRY(for_each_sourced_record(engine, path, accepted, sink, lighten_record));
  auto session = std::make_shared<LoadedSession>();
  session->subagent_entries = subagent_entries_of(messages);
  // Kept in one piece of its own size: the arena's blocks, of which the last
  // is partly used and every mapped one a huge page, go back with the read.
  auto sources = std::make_shared<TranscriptSources>();
  sources->own.reserve(messages.size());
  std::move(messages.begin(), messages.end(), std::back_inserter(sources->own));
  session->sources = std::move(sources);
  return std::shared_ptr<const LoadedSession>(std::move(session));
}

// The whole message `i` of a light session, from its records in the transcript.
util::Result<Message> whole_message(const LoadedSession& session, SourcedRecords& records, std::size_t i) {
  const IndexedMessage& at = session.sources->own[i];
  Message m = MessageAssembler::message_of(TRY(records.at(at.source())));
  m.seq = at.seq;
  m.duration_ms = at.duration();
  m.usage = at.usage.copy();
  if (at.extra && at.extra->result_source) {
    auto marker = TRY(records.at(*at.extra->result_source));
    if (!marker.result) return util::fail("the transcript changed");
    MessageAssembler::take_result(m, std::move(*marker.result));
  }
  return m;
}

}  // namespace

util::Result<std::shared_ptr<const LoadedSession>> load_session_cached(std::string_view engine,
                                                                       const std::filesystem::path& path,
                                                                       const std::set<std::string>& accepted,
                                                                       const std::string& signature) {
  return cached_session(path, signature, false, [&]() -> util::Result<std::shared_ptr<const LoadedSession>> {
    auto messages = read_session(engine, path, accepted);
    if (!messages) return util::fail(messages.error());
    return loaded_from(std::move(*messages));
  });
}

util::Result<SessionPage> read_lines_page(std::string_view engine, const std::filesystem::path& path,
                                          const std::set<std::string>& accepted, const std::string& signature,
                                          std::optional<std::uint64_t> limit, std::optional<std::int64_t> before_seq) {
  auto page = [&]() -> util::Result<SessionPage> {
    auto session = TRY(cached_session(path, signature, true, [&] { return index_transcript(engine, path, accepted); }));
    auto records = TRY(SourcedRecords::open(engine, path, accepted));
    return cut_page(*session, session->sources->own, limit, before_seq,
                    [&](std::size_t i) { return whole_message(*session, records, i); });
  }();
  if (page) return page;
  // A line that no longer gives its record: the file changed after it was
  // indexed. The whole read answers for what the file holds now.
  forget_cached(path);
  auto session = TRY(load_session_cached(engine, path, accepted, signature));
  return build_page(*session, limit, before_seq);
}

util::Result<SessionPage> read_file_page(std::string_view engine, const std::filesystem::path& path,
                                         const std::set<std::string>& accepted, const std::string& signature,
                                         std::optional<std::uint64_t> limit, std::optional<std::int64_t> before_seq) {
  if (reads_by_line(engine))
    if (auto stamp = file_stamp(path); stamp && stamp->size >= lines_page_from_bytes)
      return read_lines_page(engine, path, accepted, signature, limit, before_seq);
  auto session = TRY(load_session_cached(engine, path, accepted, signature));
  return build_page(*session, limit, before_seq);
}

util::Result<std::optional<std::string>> find_session_file(db::Db& db, const std::string& engine,
                                                           const std::string& session_id) {
  util::Result<std::optional<std::string>> found = db::sql::guarded([&]() -> util::Result<std::optional<std::string>> {
    auto locked = db.lock();
    SQLite::Statement q(locked.conn(), "SELECT file_path FROM sessions WHERE engine=?1 AND session_id=?2");
    q.bind(1, engine);
    q.bind(2, session_id);
    if (!q.executeStep()) return std::optional<std::string>{};
    auto text = db::sql::text(q.getColumn(0));
    if (!text) return util::fail(text.error());
    return std::optional<std::string>(std::move(*text));
  });
  if (!found) return util::fail(fmt::format("lookup session {}/{}: {}", engine, session_id, found.error()));
  return found;
}

util::Result<std::string> lookup_session_file(db::Db& db, const std::string& engine, const std::string& session_id) {
  auto found = find_session_file(db, engine, session_id);
  if (!found) return util::fail(found.error());
  if (!*found) return util::fail(fmt::format("session not found: {}/{}", engine, session_id));
  return std::move(**found);
}

void give_back_after_large_read(const std::filesystem::path& transcript) {
  auto stamp = file_stamp(transcript);
  if (!stamp || stamp->size < lines_page_from_bytes) return;
  // A moment later: the page and its answer are still held here and go only
  // once the answer is written, and a trim while it is written would hold the
  // allocator's locks the writing takes.
  runtime::spawn_after(give_back_after, [] {
    runtime::spawn_blocking([] {
      release_kept_read_memory();
      runtime::give_back_free_memory();
    });
  });
}

util::Result<SessionPage> read_session_page(db::Db& db, const std::string& engine, const std::string& session_id,
                                            std::optional<std::uint64_t> limit,
                                            std::optional<std::int64_t> before_seq) {
  auto path = lookup_session_file(db, engine, session_id);
  if (!path) return util::fail(path.error());
  auto frames = db.accepted_frame_hashes(engine, session_id);
  if (!frames) return util::fail(frames.error());
  auto page = read_file_page(engine, std::filesystem::path(*path), frames->hashes, frames->signature, limit, before_seq);
  give_back_after_large_read(*path);
  return page;
}

}  // namespace history::reader

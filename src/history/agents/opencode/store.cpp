/*
 * Reads one session into message records, either from opencode.db or from the storage folders.
 * Both ways first collect a MessageHead per message in time order, then feed that message's parts
 * one by one to a MessageRecords, whose finish appends the filtered records to the result. Parsing
 * goes through one simdjson parser per thread, so an element handed to a visitor dies at the next
 * parse and whatever is needed must be copied out at once. The JsonDoc functions instead give each
 * value a document of its own, for callers that hold on to it.
 */
#include "history/agents/opencode/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <simdjson.h>

#include "history/extract.hpp"
#include "history/frames.hpp"
#include "history/helpers.hpp"
#include "platform/unique_fd.hpp"
#include "util/utf8.hpp"

namespace history::opencode {

namespace fs = std::filesystem;
using extract::Element;
using extract::ExtractedMessage;
using simdjson::SUCCESS;

// The root element points into `doc`, so the two live together on the heap. Moving a JsonDoc moves
// only the pointer, and the root stays valid.
struct JsonDoc::Impl {
  simdjson::dom::document doc;
  Element root;
};

JsonDoc::JsonDoc(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JsonDoc::~JsonDoc() = default;
JsonDoc::JsonDoc(JsonDoc&&) noexcept = default;
JsonDoc& JsonDoc::operator=(JsonDoc&&) noexcept = default;
Element JsonDoc::root() const { return impl_->root; }

namespace {

// simdjson may read this many bytes past the end of its input, so a buffer parsed in place must
// have them allocated.
constexpr std::size_t padding = simdjson::SIMDJSON_PADDING;

// One parser per thread, reused for every document it reads in passing.
simdjson::dom::parser& shared_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// Parses into the Impl's own document rather than the parser's, so later use of the shared parser
// leaves the result intact. The last argument lets simdjson copy input that lacks padding.
std::optional<JsonDoc> keep(const char* data, std::size_t len) {
  auto impl = std::make_unique<JsonDoc::Impl>();
  if (shared_parser().parse_into_document(impl->doc, data, len, true).get(impl->root) != SUCCESS) return std::nullopt;
  return JsonDoc(std::move(impl));
}

using Fd = platform::UniqueFd;

// The file's bytes (its first `limit` bytes when given) into `buf`, with
// simdjson's padding after them; false when it cannot be opened or read.
bool read_file_bytes(const fs::path& path, std::optional<std::size_t> limit, std::string& buf, std::size_t& len) {
  // Non-blocking, so a FIFO among the agent's files reads as nothing
  // instead of stalling the read.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) return false;
  const std::size_t want = limit.value_or(SIZE_MAX);
  // The reported size is only a first guess for the buffer; the loop below reads until end of file
  // or `want`, so a file that grows or reports 0 is still read in full.
  const std::size_t hint = std::min(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), want);
  len = 0;
  while (len < want) {
    // `buf` may come in large from an earlier file and is then reused as it is; `len`, not its
    // size, tells how much is valid. For a 10000-byte file and an empty buffer, 10001 bytes plus
    // padding are made, so the read that finds the end of file needs no further growth.
    if (buf.size() < len + padding + 1) {
      std::size_t grown = std::max({hint + 1, buf.size() * 2, std::size_t(4096)});
      if (limit) grown = std::min(grown, want);
      buf.resize(grown + padding);
    }
    // The check above leaves at least one byte of room, so a return of 0 from read can only mean
    // the end of the file.
    std::size_t room = std::min(buf.size() - padding - len, want - len);
    ssize_t n = ::read(f.fd, buf.data() + len, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  // With a limit of 0 the loop never runs, and the padding still has to be there for the parser.
  if (buf.size() < len + padding) buf.resize(len + padding);
  return true;
}

// Steps the part query and hands `take` the text of each row that may be
// parsed: text only, and under the maximum, which is checked on the length
// before the text is fetched.
template <class Take>
void step_part_rows(sqlite3_stmt* stmt, std::optional<std::size_t> max_len, Take&& take) {
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // The type is asked before any other column call, since those may convert the value and a
    // converted column no longer tells its stored type.
    if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) continue;
    auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0));
    if (max_len && bytes > *max_len) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    if (text) take(text, bytes);
  }
}

// The reader's way through the same steps: each value is handed over while
// the reused parser holds it, and nothing is kept.
template <class Visit>
void visit_part_rows(sqlite3_stmt* stmt, std::optional<std::size_t> max_len, Visit&& visit) {
  // The element is valid only during the `visit` call: the next row's parse overwrites it. The
  // text belongs to SQLite and has no padding, hence the `true` that allows a padded copy.
  auto& parser = shared_parser();
  step_part_rows(stmt, max_len, [&](const char* text, std::size_t len) {
    Element root;
    if (parser.parse(text, len, true).get(root) == SUCCESS) visit(root);
  });
}

// Works like visit_part_rows for files. One `buf` serves all paths, and read_file_bytes has
// already padded it, so the parse is told not to copy. A file that cannot be read or parsed is
// skipped and the rest still go through.
template <class Visit>
void visit_json_files(const std::vector<fs::path>& paths, std::optional<std::size_t> limit, std::string& buf,
                      Visit&& visit) {
  auto& parser = shared_parser();
  for (const auto& path : paths) {
    std::size_t len = 0;
    if (!read_file_bytes(path, limit, buf, len)) continue;
    Element root;
    // Invalid UTF-8 and anything but one value fail the parse.
    if (parser.parse(buf.data(), len, false).get(root) == SUCCESS) visit(root);
  }
}

}  // namespace

std::optional<JsonDoc> read_json_file(const fs::path& path, std::optional<std::size_t> limit) {
  std::string buf;
  std::size_t len = 0;
  if (!read_file_bytes(path, limit, buf, len)) return std::nullopt;
  return keep(buf.data(), len);
}

std::vector<JsonDoc> parse_part_rows(sqlite3_stmt* stmt, std::optional<std::size_t> max_len) {
  std::vector<JsonDoc> out;
  step_part_rows(stmt, max_len, [&](const char* text, std::size_t len) {
    if (auto doc = keep(text, len)) out.push_back(std::move(*doc));
  });
  return out;
}

std::vector<JsonDoc> read_part_files(const std::vector<fs::path>& paths, std::optional<std::size_t> limit) {
  std::vector<JsonDoc> out;
  for (const auto& path : paths)
    if (auto doc = read_json_file(path, limit)) out.push_back(std::move(*doc));
  return out;
}

std::vector<fs::path> list_json_files(const fs::path& folder, std::size_t n) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  // An error midway ends the listing but keeps the paths found so far.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() == ".json") out.push_back(p);
  }
  // Directory order is arbitrary, so the cut to `n` must come after the sort; otherwise which
  // files survive could differ from run to run.
  std::sort(out.begin(), out.end());
  if (out.size() > n) out.resize(n);
  return out;
}

namespace {

// Gives nothing also when `v` is not an object, so the helpers below can be chained on documents
// of any shape.
std::optional<Element> member(const Element& v, std::string_view key) {
  Element e;
  if (v.at_key(key).get(e) != SUCCESS) return std::nullopt;
  return e;
}

// The view points into the parsed document and must be copied before the parser is used again.
std::optional<std::string_view> str_member(const Element& v, std::string_view key) {
  auto e = member(v, key);
  std::string_view s;
  if (!e || e->get_string().get(s) != SUCCESS) return std::nullopt;
  return s;
}

// A number written as a float, such as 5.0, counts as absent.
std::optional<std::int64_t> int_member(const Element& v, std::string_view key) {
  auto e = member(v, key);
  if (!e || !e->is_int64()) return std::nullopt;
  return e->get_int64().value_unsafe();
}

std::optional<std::int64_t> time_member(const Element& v, std::string_view key) {
  auto time = member(v, "time");
  if (!time) return std::nullopt;
  return int_member(*time, key);
}

bool is_blank(std::string_view text) { return util::trim_unicode_space_view(text).empty(); }

// What a message document says of itself; the parts come separately.
struct MessageHead {
  // Empty when the document has no role, which makes wanted() refuse the message.
  std::string role;
  std::optional<std::int64_t> created, completed;
  std::optional<std::string> model;
  std::string id;  // the storage form's part folder
};

// Copies everything into owned strings, because the document is gone once the next message is
// parsed. `model.modelID` goes before the top-level `modelID`; if the first is present but not a
// string, the message has no model and the second is not tried.
MessageHead head_of(const Element& doc) {
  MessageHead h;
  h.role = std::string(str_member(doc, "role").value_or(""));
  h.created = time_member(doc, "created");
  h.completed = time_member(doc, "completed");
  std::optional<Element> model_id;
  if (auto model = member(doc, "model")) model_id = member(*model, "modelID");
  if (!model_id) model_id = member(doc, "modelID");
  std::string_view s;
  if (model_id && model_id->get_string().get(s) == SUCCESS) h.model = std::string(s);
  h.id = std::string(str_member(doc, "id").value_or(""));
  return h;
}

// Turns one message's parts, as they come, into its records.
class MessageRecords {
 public:
  // Keeps a reference to `head`, which must outlive this object. The timestamp is the created
  // number written as decimal text.
  MessageRecords(const MessageHead& head, bool text_only) : head_(head), text_only_(text_only) {
    if (head.created) ts_ = std::to_string(*head.created);
  }

  // Asked before the parts are read, so messages of other roles cost no part query or folder
  // listing.
  bool wanted() const { return head_.role == "user" || head_.role == "assistant"; }

  // Text parts gather in pending_; a reasoning or tool part first flushes them, so the records
  // keep the order of the parts. Text "A", a tool, then text "B" give an assistant record "A", a
  // tool record and an assistant record "B", the last one made in finish.
  void part(const Element& p) {
    auto type = str_member(p, "type");
    if (!type) return;
    std::optional<std::string> part_ts = ts_;
    // A part without its own start time falls back to the message's creation time.
    if (auto start = time_member(p, "start")) part_ts = std::to_string(*start);
    if (*type == "text") {
      if (auto text = str_member(p, "text")) pending_.append(*text);
    } else if (*type == "reasoning") {
      flush(part_ts);
      if (auto text = str_member(p, "text"); text && !is_blank(*text))
        out_.emplace_back("thinking", std::string(*text), part_ts);
    } else if (*type == "tool") {
      // The flushed text takes the time of the part that follows it, while text left for finish
      // takes the message's.
      flush(part_ts);
      // The reference stays good because nothing else is added to out_ in this branch.
      auto& m = out_.emplace_back("tool", std::string(str_member(p, "tool").value_or("tool")), part_ts);
      if (auto call = str_member(p, "callID")) m.call_id = std::string(*call);
      // With text_only the record still carries the tool's name and call id, but neither input nor
      // output.
      if (text_only_) return;
      auto state = member(p, "state");
      if (!state) return;
      if (auto input = member(*state, "input")) extract::set_tool_details(m, *input);
      if (auto output = str_member(*state, "output"); output && !is_blank(*output))
        m.result = dispatch::json(std::string(*output));
    } else if (*type == "step-finish") {
      if (text_only_) return;
      auto tokens = member(p, "tokens");
      // A later step-finish with a tokens object replaces the usage of an earlier one; one without
      // leaves it alone.
      if (!tokens || !tokens->is_object()) return;
      auto n = [&](std::string_view key) { return int_member(*tokens, key).value_or(0); };
      std::int64_t read = 0, write = 0;
      if (auto cache = member(*tokens, "cache")) {
        read = int_member(*cache, "read").value_or(0);
        write = int_member(*cache, "write").value_or(0);
      }
      std::int64_t input = n("input"), output = n("output"), reasoning = n("reasoning");
      // The total leaves the cache counts out: input 100, output 20, reasoning 5 and cache read
      // 900 give 125.
      usage_ = dispatch::json{{"input_tokens", input},
                              {"output_tokens", output},
                              {"cache_read_input_tokens", read},
                              {"cache_creation_input_tokens", write},
                              // Wraps like the agent's own sum would rather than trapping.
                              {"total_tokens", static_cast<std::int64_t>(static_cast<std::uint64_t>(input) +
                                                                        static_cast<std::uint64_t>(output) +
                                                                        static_cast<std::uint64_t>(reasoning))}};
    } else if (*type == "file") {
      if (text_only_) return;
      auto mime = str_member(p, "mime");
      auto url = str_member(p, "url");
      if (mime && url && mime->starts_with("image/")) images_.emplace_back(*url);
    }
  }

  // The message's records, through the internal-frame filter, onto `result`.
  void finish(const std::set<std::string>& accepted, std::vector<ExtractedMessage>& result) {
    // Images are enough to make a record even when the text is blank. Only this closing record
    // gets the model, duration and images; text flushed earlier has none of them.
    if (!is_blank(pending_) || !images_.empty()) {
      auto& m = out_.emplace_back(head_.role, std::move(pending_), ts_);
      m.model = head_.model;
      // Created 1000 and completed 4500 give 3500; a completion before the creation gives no
      // duration rather than a negative one.
      if (head_.created && head_.completed && *head_.completed >= *head_.created)
        m.duration_ms = *head_.completed - *head_.created;
      m.images = std::move(images_);
    }
    // Must follow the closing record so that the search can find it. Going backwards, usage lands
    // on the last record of the message's role or of thinking, passing over tool records. A
    // message of tool calls alone gets an extra marker record to carry it.
    if (usage_) {
      auto it = std::find_if(out_.rbegin(), out_.rend(),
                             [&](const ExtractedMessage& m) { return m.role == head_.role || m.role == "thinking"; });
      if (it != out_.rend()) it->usage = std::move(usage_);
      else out_.emplace_back(std::string(extract::usage_marker), std::string(), std::nullopt).usage = std::move(usage_);
    }
    // Moves the records out, so finish is called once per message.
    for (auto& r : out_)
      if (auto kept = extract::filter_message(std::move(r), accepted)) result.push_back(std::move(*kept));
  }

 private:
  // A blank pending text stays and later text joins it.
  void flush(const std::optional<std::string>& ts) {
    if (is_blank(pending_)) return;
    out_.emplace_back(head_.role, std::move(pending_), ts);
    // A moved-from string has no promised content, so it is cleared before more text is appended.
    pending_.clear();
  }

  const MessageHead& head_;
  bool text_only_;
  std::optional<std::string> ts_;
  std::string pending_;
  std::vector<std::string> images_;
  std::optional<dispatch::json> usage_;
  std::vector<ExtractedMessage> out_;
};

struct Db {
  sqlite3* h = nullptr;
  // SQLite usually hands back a handle even when opening fails, and it must be closed too; closing
  // null does nothing.
  ~Db() { sqlite3_close_v2(h); }
};
// Declared after the Db in read_database, so statements are finalized before their connection
// closes.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

void read_database(const fs::path& db_path, const std::string& session, bool text_only, bool cap,
                   const std::set<std::string>& accepted, std::vector<ExtractedMessage>& result) {
  // A connection of our own that never creates the file; a locked or busy
  // database fails at once rather than waiting on OpenCode.
  Db db;
  if (sqlite3_open_v2(db_path.c_str(), &db.h, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) return;
  Stmt messages, parts;
  if (sqlite3_prepare_v2(db.h, "SELECT id, data FROM message WHERE session_id=?1 ORDER BY time_created, id LIMIT ?2",
                         -1, &messages.s, nullptr) != SQLITE_OK)
    return;
  // TRANSIENT makes SQLite keep its own copy of the id.
  sqlite3_bind_text(messages.s, 1, session.data(), static_cast<int>(session.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(messages.s, 2, max_messages);
  std::vector<std::pair<std::string, MessageHead>> heads;
  auto& parser = shared_parser();
  while (true) {
    int rc = sqlite3_step(messages.s);
    if (rc != SQLITE_ROW) {
      // An error while stepping drops the whole session, since no record has been made yet. An
      // error in the part query below only ends that message's parts.
      if (rc != SQLITE_DONE) return;
      break;
    }
    if (sqlite3_column_type(messages.s, 0) != SQLITE_TEXT || sqlite3_column_type(messages.s, 1) != SQLITE_TEXT)
      continue;
    // Both pointers belong to SQLite and last until the next step, so the id is copied and the
    // data parsed within this round.
    const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(messages.s, 0));
    int id_len = sqlite3_column_bytes(messages.s, 0);
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(messages.s, 1));
    int data_len = sqlite3_column_bytes(messages.s, 1);
    if (!id || !data) continue;
    std::string_view id_text(id, static_cast<std::size_t>(id_len));
    if (!util::valid_utf8(id_text)) continue;
    Element doc;
    if (parser.parse(data, static_cast<std::size_t>(data_len), true).get(doc) != SUCCESS) continue;
    heads.emplace_back(std::string(id_text), head_of(doc));
  }
  if (sqlite3_prepare_v2(db.h, "SELECT data FROM part WHERE message_id=?1 ORDER BY time_created, id LIMIT ?2", -1,
                         &parts.s, nullptr) != SQLITE_OK)
    return;
  std::optional<std::size_t> max_len;
  if (cap) max_len = part_size_cap;
  // One prepared part query serves all messages, bound anew for each.
  for (auto& [id, head] : heads) {
    MessageRecords records(head, text_only);
    if (!records.wanted()) continue;
    // SQLite refuses to bind a statement that has been stepped and not reset; without this the
    // previous message's id would stay bound.
    sqlite3_reset(parts.s);
    // STATIC avoids a copy: the id lives in `heads`, which outlasts the steps.
    sqlite3_bind_text(parts.s, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(parts.s, 2, max_parts);
    visit_part_rows(parts.s, max_len, [&](Element p) { records.part(p); });
    records.finish(accepted, result);
  }
}

// Derives the other folders from the session file's place. From storage/session/p/s1.json it reads
// the messages in storage/message/s1 and, for a message with id m1, the parts in storage/part/m1.
void read_storage(const fs::path& session_file, bool text_only, bool cap, const std::set<std::string>& accepted,
                  std::vector<ExtractedMessage>& result) {
  fs::path project = session_file.parent_path();
  fs::path session_dir = project.parent_path();
  // A path that is not a file two levels below a folder named `session` gives no records, as the
  // storage folder could not be derived from it.
  if (!session_file.has_filename() || !project.has_filename() || session_dir.filename() != "session") return;
  fs::path storage = session_dir.parent_path();
  std::string session = session_file.stem().string();
  if (session.empty() || !util::valid_utf8(session)) return;
  std::string buf;
  std::vector<MessageHead> messages;
  // The cut to max_messages goes by path, before the sort by time, so in a longer session it is
  // the names that decide which messages are read.
  visit_json_files(list_json_files(storage / "message" / session, static_cast<std::size_t>(max_messages)),
                   std::nullopt, buf, [&](Element doc) { messages.push_back(head_of(doc)); });
  // The paths are listed in order and the kept ones keep it, so a stable sort
  // by time alone leaves equal times in path order.
  std::stable_sort(messages.begin(), messages.end(), [](const MessageHead& a, const MessageHead& b) {
    // Messages without a creation time go last: times 20, none, 10 become 10, 20, none.
    if (a.created && b.created) return *a.created < *b.created;
    return a.created.has_value() && !b.created;
  });
  std::optional<std::size_t> limit;
  // A part file longer than the cap is cut there, and a JSON value left incomplete fails to parse,
  // so the part is skipped.
  if (cap) limit = part_size_cap;
  for (auto& head : messages) {
    MessageRecords records(head, text_only);
    if (!records.wanted()) continue;
    visit_json_files(list_json_files(storage / "part" / head.id, static_cast<std::size_t>(max_parts)), limit, buf,
                     [&](Element p) { records.part(p); });
    records.finish(accepted, result);
  }
}

}  // namespace

// A path that split_db_path can take apart names a database session; any other is treated as a
// storage session file. Failures are not reported: the result is then empty or holds what was read
// before.
std::vector<ExtractedMessage> read_messages(const fs::path& path, bool text_only, bool cap_part_size,
                                            const std::set<std::string>& accepted) {
  std::vector<ExtractedMessage> result;
  if (auto located = split_db_path(path))
    read_database(located->first, located->second, text_only, cap_part_size, accepted, result);
  else
    read_storage(path, text_only, cap_part_size, accepted, result);
  return result;
}

}  // namespace history::opencode

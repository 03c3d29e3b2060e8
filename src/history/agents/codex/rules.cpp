/*
 * Supplies the rules for Codex's sessions: finding rollout files, turning their records into
 * messages and keeping the stored rows in step with the Codex home. A line may first be tested by
 * Reader::gives_nothing, which skims it without a full parse; read_record then turns a parsed
 * record into at most one message. The two must agree on which records matter, or messages would
 * be lost. Apart from reading, prune_foreign_rows and thread_titles change the sessions table,
 * each under the database lock and in one transaction, and answer whether they had something to
 * change.
 */
#include "history/agents/codex/rules.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "db/db.hpp"
#include "db/sql.hpp"
#include "history/discovery_sources.hpp"
#include "history/identify.hpp"
#include "history/record_members.hpp"
#include "history/record_skim.hpp"
#include "history/scanner.hpp"
#include "platform/file_read.hpp"
#include "settings/store.hpp"
#include "util/diag.hpp"
#include "util/json_member.hpp"
#include "util/utf8.hpp"

namespace history::codex {

namespace {

using extract::Element;
using extract::Out;
using extract::first_present;
using extract::is_empty_text;
using extract::join_part_texts;
using extract::member;
using extract::owned;
using extract::record_type;
using extract::str_member;
using extract::to_json_value;
using extract::usage_marker;

// Appends at most one entry per record: a usage marker for a token_count event, a "thinking" entry
// for a reasoning item, or a user or assistant message. Whatever else it meets returns without
// touching `out`. Record types or payload types handled here must also be let through by
// Reader::gives_nothing.
void read_record(const Element& record, const RecordOptions& options, Out& out) {
  const bool text_only = options.text_only, image_data = options.image_data;
  auto type = record_type(record);
  auto ts = owned(str_member(record, "timestamp"));
  auto payload = member(record, "payload");
  if (!payload) return;
  if (type == "event_msg") {
    if (str_member(*payload, "type") != std::optional<std::string_view>("token_count")) return;
    auto info = member(*payload, "info");
    if (!info || info->is_null()) return;
    auto usage = first_present(*info, {"last_token_usage", "total_token_usage"});
    if (!usage) return;
    // A text-only read still gets the marker, just without its numbers.
    auto& m = out.emplace_back(std::string(usage_marker), std::string(), std::move(ts));
    if (text_only) return;
    m.usage = to_json_value(*usage);
    // The window size sits beside the usage in `info`, so it is copied in to travel with it. The
    // test for an object matters: nlohmann throws when a number or an array is indexed by a key.
    if (m.usage->is_object())
      if (auto window = member(*info, "model_context_window")) (*m.usage)["model_context_window"] = to_json_value(*window);
    return;
  }
  if (type != "response_item") return;
  auto payload_type = str_member(*payload, "type");
  if (payload_type == std::optional<std::string_view>("reasoning")) {
    std::string text;
    // A missing summary, or one that is not an array, leaves the text empty, and the record then
    // gives nothing.
    if (auto summary = member(*payload, "summary"); summary && summary->is_array())
      text = join_part_texts(*summary, false, "\n");
    if (is_empty_text(text)) return;
    out.emplace_back("thinking", std::move(text), std::move(ts));
    return;
  }
  if (payload_type != std::optional<std::string_view>("message")) return;
  auto role = str_member(*payload, "role");
  if (role != std::optional<std::string_view>("user") && role != std::optional<std::string_view>("assistant")) return;
  std::string text;
  std::vector<std::string> images;
  auto content = member(*payload, "content");
  if (content && content->is_array()) {
    text = join_part_texts(*content, false, "");
    if (!text_only)
      for (Element part : extract::elements_of(*content)) {
        if (str_member(part, "type") != std::optional<std::string_view>("input_image")) continue;
        // Without image data an empty string stands in for each image, so the number of images is
        // still known and an image without text still counts as content below.
        if (auto url = str_member(part, "image_url"); url && !url->empty()) images.emplace_back(image_data ? *url : "");
      }
  } else if (content) {
    text = engine::content_text(*content);
  }
  // A message holding one image and no text is kept in a full read, but gives nothing in a
  // text-only read, where images are not gathered.
  if (is_empty_text(text) && images.empty()) return;
  auto& m = out.emplace_back(std::string(*role), std::move(text), std::move(ts));
  m.images = std::move(images);
}

// Codex's records stand alone; its reader only tells, before the parse,
// the lines that give nothing.
class Reader final : public RecordReader {
 public:
  using RecordReader::RecordReader;
  void parse(const Element& record, Out& out) override { read_record(record, options_, out); }
  bool gives_nothing(std::string_view line) override;

 private:
  // Made by the first line that needs skimming and then reused, so lines settled by their first
  // bytes cost no parser.
  std::unique_ptr<skim::od::parser> parser_;
};

// True means the line can be dropped unparsed, so it is answered only where read_record would add
// nothing. Each doubt, such as a malformed line or a member that cannot be read, answers false and
// leaves the decision to the full parse.
bool Reader::gives_nothing(std::string_view line) {
  namespace od = skim::od;
  using simdjson::SUCCESS;
  // Codex writes the payload's type among a record's first bytes: a message
  // or reasoning found there is parsed whole at once, not looked at twice.
  auto head = line.substr(0, 256);
  // A plain text search is enough, as a wrong hit, say the same words inside another record's
  // payload, only costs a full parse.
  if (head.find("\"type\":\"message\"") != std::string_view::npos ||
      head.find("\"type\":\"reasoning\"") != std::string_view::npos)
    return false;
  if (!parser_) parser_ = std::make_unique<od::parser>();
  od::document doc;
  od::object record;
  if (!skim::top_object(*parser_, line, doc, record)) return false;
  // One pass over the record's members, in the order written: the first
  // `type` and the first `payload`.
  std::optional<std::string_view> type, payload_type;
  bool seen_type = false, seen_payload = false;
  for (auto field : record) {
    std::string_view name;
    if (field.unescaped_key().get(name) != SUCCESS) return false;
    od::value value;
    if (field.value().get(value) != SUCCESS) return false;
    if (name == "type" && !seen_type) {
      seen_type = true;
      // With "session_meta" as the type, for example, the answer is true at once, even if the
      // payload has not been reached.
      if (!skim::string_of(value, type)) return false;
      // The type alone may settle it; the rest is not read.
      if (type != std::optional<std::string_view>("event_msg") && type != std::optional<std::string_view>("response_item"))
        return true;
    } else if (name == "payload" && !seen_payload) {
      seen_payload = true;
      if (!skim::type_member(value, payload_type)) return false;
    }
  }
  // read_record also gives nothing without a payload, and a missing type matches neither of the
  // two it handles.
  if (!seen_type || !seen_payload) return true;
  // A token_count event may still lack usable `info`; that is left for read_record to find out.
  if (type == std::optional<std::string_view>("event_msg"))
    return payload_type != std::optional<std::string_view>("token_count");
  return payload_type != std::optional<std::string_view>("reasoning") &&
         payload_type != std::optional<std::string_view>("message");
}

// The session_meta record names the session in its payload.
const nlohmann::json* payload_of(const nlohmann::json& record) { return util::json_member(record, "payload"); }

// A payload whose source names a subagent (an object, or true).
bool subagent_payload(const nlohmann::json& payload) {
  const nlohmann::json* source = util::json_member(payload, "source");
  const nlohmann::json* sub = source ? util::json_member(*source, "subagent") : nullptr;
  // The type is tested before the value is taken, since get<bool> throws on other JSON types. A
  // `subagent` of false or a string does not count.
  return sub && (sub->is_object() || (sub->is_boolean() && sub->get<bool>()));
}

// ---- discovery: the rollouts of the application's home and the providers'

namespace fs = std::filesystem;
using discovery::provider_homes;
using discovery::detail::list_dir;

// Walks `sessions` and `archived_sessions` of each home with a stack of its own rather than by
// recursion, so nesting may go to whatever depth. Files come in the order the walk meets them, not
// sorted.
std::vector<fs::path> session_files() {
  std::vector<fs::path> homes{paths::codex_home_dir()};
  for (auto& home : provider_homes("codex-provider-homes")) homes.push_back(home);
  std::vector<fs::path> files;
  for (auto& home : homes) {
    for (const char* top : {"sessions", "archived_sessions"}) {
      std::vector<fs::path> stack{home / top};
      while (!stack.empty()) {
        fs::path dir = std::move(stack.back());
        stack.pop_back();
        list_dir(dir, [&](const fs::directory_entry& entry) {
          // A link to a folder is not followed: a link back up would make
          // this walk, which has no depth limit, endless.
          std::error_code ec;
          // With an error code given, a failed query answers false instead of throwing, so one
          // unreadable entry does not end the walk.
          if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
            stack.push_back(entry.path());
            return;
          }
          std::string name = util::path_text(entry.path().filename());
          if (name.starts_with("rollout-") && name.ends_with(".jsonl")) files.push_back(entry.path());
        });
      }
    }
  }
  return files;
}

// ---- row maintenance

// Codex rows outside the application's Codex homes, when a codexHome is set.
util::Result<bool> prune_foreign_rows(db::Db& db) {
  // Settings that cannot be loaded count as no codexHome: nothing is deleted and the answer is
  // false.
  auto settings = settings::load_app_settings();
  if (!settings || !settings->codex_home || util::trim_unicode_space(*settings->codex_home).empty()) return false;
  auto rows = TRY(
      scanner::engine_rows(db, "codex", diag::Lead{diag::Component::scanner, "skipping undecodable codex session row: "}));
  // Rows below the provider homes stay as well, because session_files lists rollouts from there
  // too.
  fs::path own = paths::codex_home_dir(), providers = paths::pallix_dot_dir() / "codex-provider-homes";
  std::vector<std::string> gone;
  for (auto& r : rows)
    if (!discovery::path_within_resolved(r.file_path, own) && !discovery::path_within_resolved(r.file_path, providers))
      gone.push_back(r.session_id);
  if (gone.empty()) return false;
  // The paths have been compared by now, so the lock is not held while they are resolved. All
  // deletions share one transaction, and a failed one returns before the commit.
  auto locked = db.lock();
  TRY(db::sql::guarded([&]() -> util::Status {
    auto tx = TRY(db::begin_transaction(locked));
    TRY(scanner::delete_rows(locked, "codex", gone));
    return db::commit_transaction(tx);
  }));
  return true;
}

// Copies its thread names (codex-home/session_index.jsonl) into `title`.
util::Result<bool> thread_titles(db::Db& db) {
  // Capped, and never a FIFO waited on: the index is the agent's, in the user's home.
  auto index = platform::file_read::read_capped(paths::codex_home_dir() / "session_index.jsonl",
                                                discovery::detail::kMaxAgentIndexBytes);
  if (!index) return false;
  // Keyed by session id; when two lines name the same id, the later title replaces the earlier.
  std::unordered_map<std::string, std::string> titles;
  for (std::string_view rest = *index; !rest.empty();) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    // A last line without a line end is still read: `end` is npos, `line` takes all that remains,
    // and the emptied `rest` ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Titles gathered before that point are still applied.
    if (!util::valid_utf8(line)) break;  // reading ends at text that is not UTF-8
    // Exceptions are off, so a blank or broken line gives a discarded value, which is no object
    // and is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    auto id = j.find("id"), name = j.find("thread_name");
    if (id == j.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    if (name == j.end() || !name->is_string()) continue;
    std::string title = util::trim_unicode_space(name->get_ref<const std::string&>());
    if (!title.empty()) titles[id->get<std::string>()] = std::move(title);
  }
  if (titles.empty()) return false;
  auto locked = db.lock();
  return db::sql::guarded([&]() -> util::Result<bool> {
    auto tx = TRY(db::begin_transaction(locked));
    // Changes are gathered first and written after the block has closed the query, because
    // updating a table while a SELECT still steps through it can disturb the rows it returns.
    std::vector<std::pair<std::string, std::string>> updates;  // (title, id)
    {
      SQLite::Statement q(locked.conn(), "SELECT session_id, title FROM sessions WHERE engine='codex'");
      while (q.executeStep()) {
        auto id = TRY(db::sql::text(q.getColumn(0)));
        auto title = TRY(db::sql::text(q.getColumn(1)));
        // Titles that already match are left out, so a second run over an unchanged index writes
        // nothing and answers false. Ids without a row are ignored.
        if (auto it = titles.find(id); it != titles.end() && it->second != title) updates.emplace_back(it->second, id);
      }
    }
    SQLite::Statement u(locked.conn(), "UPDATE sessions SET title=?1 WHERE engine='codex' AND session_id=?2");
    for (auto& [title, id] : updates) {
      u.bind(1, title);
      u.bind(2, id);
      u.exec();
      // SQLite refuses new bindings on a statement that has run until it is reset.
      u.reset();
    }
    TRY(db::commit_transaction(tx));
    return !updates.empty();
  });
}

}  // namespace

// Hands the functions above to the history. `record` and the reader both lead to read_record, so
// the two ways of reading give the same messages.
AgentRules rules() {
  AgentRules rules;
  rules.session_files = session_files;
  rules.prune = prune_foreign_rows;
  rules.retitle = thread_titles;
  // Puts the Codex home's path into the signature, so that pointing the application at another
  // home changes it.
  rules.signature_part = [] { return "codex_home=" + util::path_text(paths::codex_home_dir()) + "|"; };
  rules.record = read_record;
  rules.remote_folders = {"/sessions/", "/session/"};
  rules.header = SessionHeader{"session_meta", payload_of, subagent_payload};
  rules.reader = [](bool text_only) -> std::unique_ptr<RecordReader> { return std::make_unique<Reader>(text_only); };
  return rules;
}

}  // namespace history::codex

/*
 * Adds MCP server entries to a workspace's `.omp/mcp.json` and takes them out again, with a record
 * file in the app home telling which entries were added and how many holds each has. Injecting
 * raises the count of a recorded entry or writes a new one, and returns holds; releasing those
 * lowers the counts and removes an entry when its last hold goes. Cleanup removes the recorded
 * entries whatever their counts. One lock covers each load, change and save of the records, while
 * the workspace file, which others edit too, is changed through an edit callback.
 */
#include "computer_use/injection.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <iterator>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "files/guard.hpp"
#include "platform/file_read.hpp"
#include "settings/atomic_write.hpp"
#include "util/json_swap_remove.hpp"
#include "util/utf8.hpp"

namespace computer_use {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Held by inject, release and cleanup from loading the records to saving them, so two threads
// cannot overwrite each other's counts. The load and save helpers do not take it, and it is not
// recursive: code that already holds it must not call one of those three.
std::mutex INJECTION_LOCK;

// Compares the text of the paths only: "/w/./.omp/mcp.json" equals "/w/.omp/mcp.json", but
// symbolic links are not resolved.
bool same_path(const std::string& a, const std::string& b) {
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

// The result points into `records`, so it must not be used after an element is added or erased.
InjectionRecord* find_record(std::vector<InjectionRecord>& records, const std::string& path,
                             const std::string& server) {
  for (auto& r : records)
    if (r.server == server && same_path(r.path, path)) return &r;
  return nullptr;
}

bool any_record_at(const std::vector<InjectionRecord>& records, const std::string& path) {
  for (auto& r : records)
    if (same_path(r.path, path)) return true;
  return false;
}

// The workspace a `.omp/mcp.json` belongs to.
fs::path workspace_of(const fs::path& file) { return file.parent_path().parent_path(); }

// Strict about types and range: a count of -1 or 4294967296 gives no record. Only `server` may be
// absent, and the record then keeps the default name set below.
std::optional<InjectionRecord> record_from(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  auto path = item.find("path");
  auto created = item.find("createdFile");
  auto count = item.find("count");
  if (path == item.end() || !path->is_string() || created == item.end() || !created->is_boolean() ||
      count == item.end() || !count->is_number_unsigned() ||
      count->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  InjectionRecord r{path->get<std::string>(), created->get<bool>(), count->get<std::uint32_t>(), "pallix-computer"};
  if (auto server = item.find("server"); server != item.end()) {
    if (!server->is_string()) return std::nullopt;
    r.server = server->get<std::string>();
  }
  return r;
}

}  // namespace

// "type" is inserted first to lead the object. Should the entry bring its own "type", the loop
// replaces the value and the position stays.
ojson omp_server_entry_json(const InternalMcpServer& entry) {
  ojson out = ojson::object();
  out["type"] = "stdio";
  auto rest = mcp_server::server_entry_json(entry);
  for (auto& [key, value] : rest.items()) out[key] = value;
  return out;
}

fs::path injection_records_path() { return paths::app_home_dir() / "computer-use-injections.json"; }

// All or nothing: one malformed record empties the whole list, just as a missing file or broken
// JSON does.
std::vector<InjectionRecord> load_injection_records() {
  auto text = platform::file_read::read_utf8_text(injection_records_path(), platform::file_read::kMaxRecordBytes);
  if (!text) return {};
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return {};
  std::vector<InjectionRecord> out;
  for (auto& item : parsed) {
    auto r = record_from(item);
    if (!r) return {};
    out.push_back(std::move(*r));
  }
  return out;
}

namespace {
void write_injection_records(const std::vector<InjectionRecord>& records, settings::AtomicWriteOptions options) {
  ojson list = ojson::array();
  for (auto& r : records) {
    ojson item = ojson::object();
    item["path"] = r.path;
    item["createdFile"] = r.created_file;
    item["count"] = r.count;
    item["server"] = r.server;
    list.push_back(std::move(item));
  }
  std::error_code ec;
  fs::create_directories(paths::app_home_dir(), ec);
  (void)settings::write_json_atomic(injection_records_path(), list, options);
}
}  // namespace

void save_injection_records(const std::vector<InjectionRecord>& records) { write_injection_records(records, {}); }

namespace {
// The empty list made where no file was: a file cut short by a crash reads as
// the empty list too, so it needs no temporary and no rename. False when the
// name could not be taken (a file or a link there meanwhile, no folder).
bool create_empty_records() {
  int fd = ::open(injection_records_path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  (void)!::write(fd, "[]", 2);
  ::close(fd);
  return true;
}
}  // namespace

void remove_injected_entry(const fs::path& file, const std::vector<std::string>& names, bool delete_when_empty) {
  if (!files::lands_within_workspace(file, workspace_of(file))) return;
  bool remove_file = false;
  // The agent and the user edit this file too: read, changed and replaced as one step.
  auto edit = [&](const std::optional<std::string>& bytes) -> util::Result<std::optional<std::string>> {
    // The edit can run again when the file changed meanwhile. A true left from an earlier run
    // would delete a file that has gained content since.
    remove_file = false;
    if (!bytes || !util::valid_utf8(*bytes)) return std::optional<std::string>();
    auto doc = ojson::parse(*bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::optional<std::string>();
    auto servers = doc.find("mcpServers");
    if (servers == doc.end() || !servers->is_object()) return std::optional<std::string>();
    // The last server takes a removed one's place, as an index map's swap-remove does.
    for (auto& name : names) util::swap_remove_member(*servers, name);
    bool only_ours = true;
    for (auto& [key, value] : doc.items())
      if (key != "$schema" && key != "mcpServers") only_ours = false;
    // With deletion allowed, {"mcpServers":{}} is removed, with or without "$schema". A document
    // with one more member, such as {"mcpServers":{},"other":1}, is written back instead.
    if (servers->empty() && only_ours && delete_when_empty) {
      remove_file = true;
      return std::optional<std::string>();
    }
    return settings::pretty_json(doc);
  };
  settings::SharedRewriteOptions options;
  options.max_bytes = platform::file_read::kMaxRecordBytes;
  if (!settings::rewrite_shared_file(files::landing_place(file), edit, settings::message_of, options) || !remove_file)
    return;
  std::error_code ec;
  if (fs::remove(file, ec)) {
    auto folder = file.parent_path();
    if (fs::is_directory(folder, ec) && fs::is_empty(folder, ec)) fs::remove(folder, ec);
  }
}

// Each returned hold stands for one count and is to be given back through release_mcp_injections.
// Two injections of one server into the same workspace take its count to 1 and then 2; the first
// release brings it back to 1 and leaves the entry in place, the second removes it.
util::Result<std::vector<InjectionRef>> inject_computer_server(const fs::path& workspace,
                                                               const std::vector<InternalMcpServer>& servers) {
  if (servers.empty()) return std::vector<InjectionRef>{};
  std::lock_guard lock(INJECTION_LOCK);
  const fs::path file = workspace / ".omp" / "mcp.json";
  const std::string target = file.string();
  auto records = load_injection_records();
  std::vector<InjectionRef> holds;
  std::vector<const InternalMcpServer*> wanted;
  for (auto& server : servers) {
    if (auto* r = find_record(records, target, server.name)) {
      // Changed in memory only until the save at the end. A recorded server is taken as present,
      // so the workspace file is not opened on its account.
      ++r->count;
      holds.push_back({target, server.name, r->created_file});
      continue;
    }
    wanted.push_back(&server);
  }
  if (!wanted.empty()) {
    if (!files::lands_within_workspace(file, workspace))
      return util::fail(fmt::format("{}: resolves outside the workspace", util::path_text(file)));
    std::vector<InjectionRecord> added;
    // The agent and the user edit this file too: read, changed and replaced as
    // one step, made again on the file as it is should it change meanwhile.
    auto edit = [&](const std::optional<std::string>& bytes) -> util::Result<std::optional<std::string>> {
      // A repeated run starts over; without this, entries from the earlier run would be recorded
      // twice.
      added.clear();
      const bool exists = bytes.has_value();
      ojson doc;
      if (exists) {
        if (!util::valid_utf8(*bytes))
          return util::fail(fmt::format("read {}: stream did not contain valid UTF-8", util::path_text(file)));
        try {
          doc = ojson::parse(*bytes);
        } catch (const std::exception& e) {
          return util::fail(fmt::format("parse {}: {}", util::path_text(file), e.what()));
        }
      } else {
        // No "$schema": its address is not known here.
        doc = ojson{{"mcpServers", ojson::object()}};
      }
      for (const auto* server : wanted) {
        // Whether the file was created here is a fact about the file, not the server. If one
        // server's injection created it and a second is added later, the file exists by then, but
        // the first record still says true. Copying that lets the last release delete the file.
        bool created = !exists;
        for (auto& r : records)
          if (same_path(r.path, target)) {
            created = r.created_file;
            break;
          }
        auto map = doc.is_object() ? doc.find("mcpServers") : doc.end();
        if (!doc.is_object() || map == doc.end() || !map->is_object())
          return util::fail(fmt::format("{}: mcpServers is not an object", util::path_text(file)));
        // Skipped with neither a record nor a hold, so no later release takes it out.
        if (map->contains(server->name)) continue;  // the user's own
        (*map)[server->name] = omp_server_entry_json(*server);
        added.push_back({target, created, 1, server->name});
      }
      if (added.empty()) return std::optional<std::string>();
      if (!exists) {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        if (ec) return util::fail(fmt::format("create {}: {}", util::path_text(file.parent_path()), ec.message()));
      }
      return settings::pretty_json(doc);
    };
    // A created file carries the cursor channel's token: the owner's alone.
    settings::SharedRewriteOptions options;
    options.write.owner_only = true;
    options.max_bytes = platform::file_read::kMaxRecordBytes;
    TRY(settings::rewrite_shared_file(files::landing_place(file), edit, settings::message_of, options));
    // Reached only once the rewrite has succeeded. On failure TRY returns before the save, so the
    // counts raised above are dropped as well.
    for (auto& r : added) {
      holds.push_back({target, r.server, r.created_file});
      records.push_back(std::move(r));
    }
  }
  // Empty when every requested name was already in the file without a record; the records have not
  // changed then.
  if (holds.empty()) return holds;
  save_injection_records(records);
  return holds;
}

void release_mcp_injections(const std::vector<InjectionRef>& holds) {
  if (holds.empty()) return;
  std::lock_guard lock(INJECTION_LOCK);
  auto records = load_injection_records();
  for (auto& hold : holds) {
    if (auto* r = find_record(records, hold.path, hold.server)) {
      // The count before lowering decides: 2 becomes 1 and the entry stays, 1 becomes 0 and it
      // goes. A stored 0 is not lowered, since the unsigned value would wrap. A hold without a
      // record also goes on to the removal below.
      auto before = r->count;
      if (r->count > 0) --r->count;
      if (before >= 2) continue;
    }
    std::erase_if(records, [&](const InjectionRecord& r) { return r.server == hold.server && same_path(r.path, hold.path); });
    // Asked after the erase, so the hold's own record does not count. A file that still has
    // another server's record is kept even if this hold says it was created here.
    bool delete_when_empty = hold.created_file && !any_record_at(records, hold.path);
    remove_injected_entry(hold.path, {hold.server}, delete_when_empty);
  }
  save_injection_records(records);
}

// Ignores the counts, so it must run while no hold is in use: it would pull entries from under a
// live one.
void cleanup_injections() {
  std::lock_guard lock(INJECTION_LOCK);
  // Without a file (a new home) the empty list says what the absence said, so
  // it need not wait for the disk: lost in a crash, it loses nothing.
  std::error_code ec;
  // An error during the check does not count as absence; the records are then loaded and the final
  // write stays durable.
  const bool absent = !fs::exists(injection_records_path(), ec) && !ec;
  if (absent && create_empty_records()) return;
  auto records = load_injection_records();
  struct Group {
    std::string path;
    std::vector<std::string> names;
    bool created = false;
  };
  // Grouping by file lets each one be rewritten once with all its names. One record that says the
  // file was created is enough to allow deletion, and no other records need asking, as all of them
  // go.
  std::vector<Group> groups;
  for (auto& r : records) {
    Group* g = nullptr;
    for (auto& existing : groups)
      if (same_path(existing.path, r.path)) g = &existing;
    if (!g) g = &groups.emplace_back(Group{r.path, {}, false});
    g->names.push_back(r.server);
    g->created = g->created || r.created_file;
  }
  for (auto& g : groups) remove_injected_entry(g.path, g.names, g.created);
  settings::AtomicWriteOptions options;
  options.durable = !absent;
  write_injection_records({}, options);
}

}  // namespace computer_use

// Command bindings of the file tree, file reading and granted roots.
#include "core/bind_command.hpp"
#include "db/db.hpp"
#include "files/args.hpp"
#include "files/guard.hpp"
#include "files/index.hpp"
#include "files/read.hpp"
#include "files/search.hpp"
#include "files/tree.hpp"
#include "util/json_member.hpp"
#include "util/utf8.hpp"

namespace files {

using dispatch::json;

// The answers' records, found by dispatch::reply_of. Each row is built in
// place and the lists grow by appending, which a flood of listings on a
// remote channel showed to hold less memory than building rows from lists.
json to_json(const FileOpResult& r) {
  json out = json::object();
  out["path"] = r.path;
  out["isDir"] = r.is_dir;
  return out;
}

json to_json(const FileContent& c) {
  json out = json::object();
  out["kind"] = c.kind;
  out["text"] = util::json_or_null<json>(c.text);
  out["dataUrl"] = util::json_or_null<json>(c.data_url);
  out["truncated"] = c.truncated;
  return out;
}

json to_json(const std::vector<DirEntry>& list) {
  json out = json::array();
  for (const auto& e : list) {
    json row = json::object();
    row["name"] = e.name;
    row["isDir"] = e.is_dir;
    row["size"] = e.size;
    row["mtimeMs"] = e.mtime_ms;
    out.push_back(std::move(row));
  }
  return out;
}

json to_json(const std::vector<FileIndexEntry>& list) {
  json out = json::array();
  for (const auto& e : list) {
    json row = json::object();
    row["rel"] = e.rel;
    row["isDir"] = e.is_dir;
    out.push_back(std::move(row));
  }
  return out;
}

json to_json(const std::vector<SearchHit>& list) {
  json out = json::array();
  for (const auto& h : list) {
    json row = json::object();
    row["path"] = h.path;
    row["line"] = h.line;
    row["text"] = h.text;
    out.push_back(std::move(row));
  }
  return out;
}

namespace {

[[maybe_unused]] const bool file_commands_bound = [] {
  using dispatch::bind_command;
  using dispatch::bind_command_blocking;

  // ---- file tree ----
  using PathChange = util::Status (*)(db::Db&, std::string_view);
  for (auto [name, change] : {std::pair<std::string_view, PathChange>{"create_dir", create_dir},
                              {"create_file", create_file},
                              {"trash_item", trash_item}})
    bind_command(name, read_only_path_args, [change](db::Db& db, const PathArgs& r) { return change(db, r.path); });
  bind_command("list_dir", read_only_path_args, [](db::Db& db, const PathArgs& r) { return list_dir(db, r.path); });
  bind_command("duplicate_item", read_only_path_args,
               [](db::Db& db, const PathArgs& r) { return duplicate_item(db, r.path); });
  bind_command("write_file", read_write_file_args,
               [](db::Db& db, const WriteFileArgs& r) { return write_file(db, r.path, r.content); });
  bind_command("rename_item", read_rename_item_args,
               [](db::Db& db, const RenameItemArgs& r) { return rename_item(db, r.from, r.to); });
  bind_command("paste_item", read_paste_item_args,
               [](db::Db& db, const PasteItemArgs& r) { return paste_item(db, r.source, r.target_dir); });

  // ---- reading ----
  // On the blocking pool: a slow disk holds neither the main thread nor a runtime worker.
  bind_command_blocking("read_file", read_only_path_args,
                        [](db::Db& db, const PathArgs& r) { return load_file_content(db, r.path); });
  // On the caller's thread: what it reads is capped, and nothing it opens can make it wait.
  bind_command("read_font_file", read_only_path_args, [](const PathArgs& r) { return read_font_file(r.path); });

  // ---- index and search ----
  // Both walks answer from the blocking pool, so a large tree holds no runtime worker.
  bind_command_blocking("list_file_index", read_file_index_args, [](db::Db& db, const FileIndexArgs& r) {
    return list_file_index(db, r.path, r.include_ignored);
  });
  bind_command_blocking("search_text", read_search_text_args,
                        [](db::Db& db, const SearchTextArgs& r) { return search_text(db, r.path, r.query); });

  // ---- granted roots ----
  bind_command("grant_root", read_only_path_args, [](db::Db& db, const PathArgs& r) -> util::Status {
    return db.grant_root(util::path_text(TRY(resolve_grant_dir(r.path))));
  });
  bind_command("grant_scope", read_only_path_args, [](const PathArgs& r) -> util::Result<std::string> {
    return util::path_text(TRY(resolve_grant_dir(r.path)));
  });
  bind_command("list_granted_roots", dispatch::read_no_args, [](db::Db& db, const dispatch::NoArgs&) { return db.list_granted_roots(); });
  bind_command("revoke_granted_root", read_only_path_args, [](db::Db& db, const PathArgs& r) {
    return db.revoke_granted_root(util::trim_unicode_space(r.path));
  });
  return true;
}();

}  // namespace
}  // namespace files

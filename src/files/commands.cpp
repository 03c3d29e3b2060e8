// Command bindings of the file tree, file reading and granted roots.
#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "files/guard.hpp"
#include "files/index.hpp"
#include "files/read.hpp"
#include "files/search.hpp"
#include "files/tree.hpp"
#include "files/args.hpp"
#include "util/json_member.hpp"
#include "util/utf8.hpp"

namespace files {
namespace {

using dispatch::Args;
using dispatch::Context;
using dispatch::json;
using dispatch::Reply;

Reply no_db() { return dispatch::error("database is not open"); }

Reply answer(const util::Status& status) {
  if (!status) return dispatch::error(status.error());
  return json(nullptr);
}

template <class T, class F>
Reply answer(util::Result<T> result, F to_json) {
  if (!result) return dispatch::error(result.error());
  return to_json(*result);
}

json op_result(const FileOpResult& r) {
  json out = json::object();
  out["path"] = r.path;
  out["isDir"] = r.is_dir;
  return out;
}

json entries(const std::vector<DirEntry>& list) {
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

json content(const FileContent& c) {
  json out = json::object();
  out["kind"] = c.kind;
  out["text"] = util::json_or_null<json>(c.text);
  out["dataUrl"] = util::json_or_null<json>(c.data_url);
  out["truncated"] = c.truncated;
  return out;
}

#define FILES_DB(ctx)                 \
  if (!(ctx).state.db) return no_db(); \
  db::Db& db = *(ctx).state.db

// ---- file tree --------------------------------------------------------------

ORVANE_BIND("list_dir", [](Context& ctx, const Args& a) -> Reply {
  FILES_DB(ctx);
  return answer(list_dir(db, a.str("path")), entries);
});

ORVANE_BIND("create_dir", [](Context& ctx, const Args& a) -> Reply {
  FILES_DB(ctx);
  return answer(create_dir(db, a.str("path")));
});

ORVANE_BIND("create_file", [](Context& ctx, const Args& a) -> Reply {
  FILES_DB(ctx);
  return answer(create_file(db, a.str("path")));
});

ORVANE_BIND("write_file", [](Context& ctx, const Args& a) -> Reply {
  FILES_DB(ctx);
  return answer(write_file(db, a.str("path"), a.str("content")));
});

ORVANE_BIND("rename_item", [](Context& ctx, const Args& a) -> Reply {
  FILES_DB(ctx);
  return answer(rename_item(db, a.str("from"), a.str("to")));
});

ORVANE_BIND("trash_item", [](Context& ctx, const Args& a) -> Reply {
  FILES_DB(ctx);
  return answer(trash_item(db, a.str("path")));
});

ORVANE_BIND("duplicate_item", [](Context& ctx, const Args& a) -> Reply {
  FILES_DB(ctx);
  return answer(duplicate_item(db, a.str("path")), op_result);
});

ORVANE_BIND("paste_item", [](Context& ctx, const Args& a) -> Reply {
  FILES_DB(ctx);
  return answer(paste_item(db, a.str("source"), a.str("targetDir")), op_result);
});

// ---- reading ------------------------------------------------------------------

// On the blocking pool: a slow disk holds neither the main thread nor a runtime worker.
ORVANE_BIND_DEFERRED("read_file", [](Context& ctx, const Args& a, dispatch::Deferred d) {
  auto db = ctx.state.db;
  if (!db) return d.answer(no_db());
  dispatch::answer_blocking(d, [db, path = a.str("path")] { return answer(load_file_content(*db, path), content); });
});

// A sync command: what it reads is capped, and nothing it opens can make it wait.
ORVANE_BIND("read_font_file", [](Context&, const Args& a) -> Reply {
  return answer(read_font_file(a.str("path")), [](const std::string& s) { return json(s); });
});

// ---- index and search ---------------------------------------------------------

json index_entries(const std::vector<FileIndexEntry>& list) {
  json out = json::array();
  for (const auto& e : list) {
    json row = json::object();
    row["rel"] = e.rel;
    row["isDir"] = e.is_dir;
    out.push_back(std::move(row));
  }
  return out;
}

json search_hits(const std::vector<SearchHit>& list) {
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

// Both walks answer from the blocking pool, so a large tree holds no runtime worker.
ORVANE_BIND_DEFERRED("list_file_index", [](Context& ctx, const Args& a, dispatch::Deferred d) {
  auto db = ctx.state.db;
  if (!db) return d.answer(no_db());
  dispatch::answer_blocking(d, [db, path = a.str("path"), include = a.opt_boolean("includeIgnored").value_or(false)] {
    return answer(list_file_index(*db, path, include), index_entries);
  });
});

ORVANE_BIND_DEFERRED("search_text", [](Context& ctx, const Args& a, dispatch::Deferred d) {
  auto db = ctx.state.db;
  if (!db) return d.answer(no_db());
  dispatch::answer_blocking(d, [db, path = a.str("path"), query = a.str("query")] {
    return answer(search_text(*db, path, query), search_hits);
  });
});

// ---- granted roots ------------------------------------------------------------

ORVANE_BIND("grant_root", [](Context& ctx, const Args& a) -> Reply {
  FILES_DB(ctx);
  auto dir = resolve_grant_dir(a.str("path"));
  if (!dir) return dispatch::error(dir.error());
  return answer(db.grant_root(util::path_text(*dir)));
});

ORVANE_BIND("grant_scope", [](Context&, const Args& a) -> Reply {
  return answer(resolve_grant_dir(a.str("path")), [](const fs::path& p) { return json(util::path_text(p)); });
});

ORVANE_BIND("list_granted_roots", [](Context& ctx, const Args&) -> Reply {
  FILES_DB(ctx);
  return answer(db.list_granted_roots(), [](const std::vector<std::string>& roots) { return json(roots); });
});

ORVANE_BIND("revoke_granted_root", [](Context& ctx, const Args& a) -> Reply {
  FILES_DB(ctx);
  return answer(db.revoke_granted_root(util::trim_unicode_space(a.str("path"))));
});

}  // namespace
}  // namespace files

// ---- the remote rows: the same bodies, records read from the request ---------

namespace files {
namespace {

using RemoteArgs = util::strict_json::Value;

template <class T, class F>
Reply remote_db(app::AppState& s, Read<T> read, F body) {
  return dispatch::with_args(std::move(read), [&](T& a) -> Reply {
    if (!s.db) return no_db();
    return body(*s.db, a);
  });
}

ORVANE_REMOTE_BIND("list_dir", [](app::AppState& s, const dispatch::Caller&, const RemoteArgs& v) -> Reply {
  return remote_db(s, read_path_args(v), [](db::Db& db, PathArgs& a) { return answer(list_dir(db, a.path), entries); });
});
ORVANE_REMOTE_BIND("read_file", [](app::AppState& s, const dispatch::Caller&, const RemoteArgs& v) -> Reply {
  return remote_db(s, read_path_args(v),
                   [](db::Db& db, PathArgs& a) { return answer(load_file_content(db, a.path), content); });
});
ORVANE_REMOTE_BIND("write_file", [](app::AppState& s, const dispatch::Caller&, const RemoteArgs& v) -> Reply {
  return remote_db(s, read_write_file_args(v),
                   [](db::Db& db, WriteFileArgs& a) { return answer(write_file(db, a.path, a.content)); });
});
ORVANE_REMOTE_BIND("create_dir", [](app::AppState& s, const dispatch::Caller&, const RemoteArgs& v) -> Reply {
  return remote_db(s, read_path_args(v), [](db::Db& db, PathArgs& a) { return answer(create_dir(db, a.path)); });
});
ORVANE_REMOTE_BIND("create_file", [](app::AppState& s, const dispatch::Caller&, const RemoteArgs& v) -> Reply {
  return remote_db(s, read_path_args(v), [](db::Db& db, PathArgs& a) { return answer(create_file(db, a.path)); });
});
ORVANE_REMOTE_BIND("rename_item", [](app::AppState& s, const dispatch::Caller&, const RemoteArgs& v) -> Reply {
  return remote_db(s, read_rename_item_args(v),
                   [](db::Db& db, RenameItemArgs& a) { return answer(rename_item(db, a.from, a.to)); });
});
ORVANE_REMOTE_BIND("trash_item", [](app::AppState& s, const dispatch::Caller&, const RemoteArgs& v) -> Reply {
  return remote_db(s, read_path_args(v), [](db::Db& db, PathArgs& a) { return answer(trash_item(db, a.path)); });
});
ORVANE_REMOTE_BIND("duplicate_item", [](app::AppState& s, const dispatch::Caller&, const RemoteArgs& v) -> Reply {
  return remote_db(s, read_path_args(v),
                   [](db::Db& db, PathArgs& a) { return answer(duplicate_item(db, a.path), op_result); });
});
ORVANE_REMOTE_BIND("paste_item", [](app::AppState& s, const dispatch::Caller&, const RemoteArgs& v) -> Reply {
  return remote_db(s, read_paste_item_args(v),
                   [](db::Db& db, PasteItemArgs& a) { return answer(paste_item(db, a.source, a.target_dir), op_result); });
});
ORVANE_REMOTE_BIND("search_text", [](app::AppState& s, const dispatch::Caller&, const RemoteArgs& v) -> Reply {
  return remote_db(s, read_search_text_args(v),
                   [](db::Db& db, SearchTextArgs& a) { return answer(search_text(db, a.path, a.query), search_hits); });
});
ORVANE_REMOTE_BIND("list_file_index", [](app::AppState& s, const dispatch::Caller&, const RemoteArgs& v) -> Reply {
  return remote_db(s, read_file_index_args(v), [](db::Db& db, FileIndexArgs& a) {
    return answer(list_file_index(db, a.path, a.include_ignored), index_entries);
  });
});

}  // namespace
}  // namespace files

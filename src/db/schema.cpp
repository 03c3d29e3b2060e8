// The schema lives apart from the connection code so that the build's image
// maker (image_main.cpp) compiles it alone, with SQLite and nothing else.
#include "db/schema.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace db::schema {

namespace {

// Every statement carries IF NOT EXISTS, so the batch is safe to run at every
// open; no statement names a column that only a migration adds.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS workspaces (
  id TEXT PRIMARY KEY,
  path TEXT UNIQUE NOT NULL,
  name TEXT NOT NULL,
  last_opened_at INTEGER
);
CREATE TABLE IF NOT EXISTS sessions (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  workspace_path TEXT NOT NULL,
  file_path TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  file_mtime_ms INTEGER NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  preview TEXT NOT NULL DEFAULT '',
  created_at INTEGER,
  updated_at INTEGER,
  message_count INTEGER NOT NULL DEFAULT 0,
  pinned INTEGER NOT NULL DEFAULT 0,
  custom_title TEXT,
  PRIMARY KEY (engine, session_id)
);
CREATE INDEX IF NOT EXISTS idx_sessions_workspace ON sessions(workspace_path);
CREATE TABLE IF NOT EXISTS session_archives (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  workspace_path TEXT NOT NULL,
  snapshot_json TEXT NOT NULL,
  archived_at INTEGER NOT NULL,
  PRIMARY KEY (engine, session_id)
);
CREATE INDEX IF NOT EXISTS idx_session_archives_workspace ON session_archives(workspace_path);
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT
);
CREATE TABLE IF NOT EXISTS granted_roots (
  path TEXT PRIMARY KEY,
  granted_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS web_devices (
  id TEXT PRIMARY KEY,
  user_agent TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  approved_at INTEGER,
  name TEXT
);
CREATE TABLE IF NOT EXISTS usage_ledger (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  engine TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  session_id TEXT,
  workspace_path TEXT,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cache_read INTEGER NOT NULL DEFAULT 0,
  cache_write INTEGER NOT NULL DEFAULT 0,
  duration_ms INTEGER,
  reports INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_usage_ledger_ts ON usage_ledger(ts);
CREATE TABLE IF NOT EXISTS plugin_kv (
  plugin_id TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (plugin_id, key)
);
CREATE TABLE IF NOT EXISTS accepted_internal_frames (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  frame_hash TEXT NOT NULL,
  workspace_path TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (engine, session_id, frame_hash)
);
CREATE TABLE IF NOT EXISTS session_models (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  model TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (engine, session_id)
);
CREATE TABLE IF NOT EXISTS session_efforts (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  effort TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (engine, session_id)
);
CREATE TABLE IF NOT EXISTS session_providers (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (engine, session_id)
);
CREATE TABLE IF NOT EXISTS session_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  role TEXT NOT NULL,
  text TEXT NOT NULL,
  ts_ms INTEGER,
  UNIQUE (engine, session_id, seq),
  FOREIGN KEY (engine, session_id) REFERENCES sessions(engine, session_id) ON DELETE CASCADE
);
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
  text,
  content='session_messages',
  content_rowid='id',
  tokenize='trigram'
);
-- The last one and two characters of each text (up to a NUL, as LIKE reads
-- it): where a trigram cannot start, so that one- and two-character searches
-- find every candidate from the trigram index and these.
CREATE INDEX IF NOT EXISTS idx_session_messages_tail ON session_messages(substr(CAST(text AS TEXT), -2));
CREATE INDEX IF NOT EXISTS idx_session_messages_last ON session_messages(substr(CAST(text AS TEXT), -1));
CREATE TRIGGER IF NOT EXISTS session_messages_ai AFTER INSERT ON session_messages BEGIN
  INSERT INTO messages_fts(rowid, text) VALUES(new.id, new.text);
END;
CREATE TRIGGER IF NOT EXISTS session_messages_ad AFTER DELETE ON session_messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, text) VALUES('delete', old.id, old.text);
END;
CREATE TRIGGER IF NOT EXISTS session_messages_au AFTER UPDATE ON session_messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, text) VALUES('delete', old.id, old.text);
  INSERT INTO messages_fts(rowid, text) VALUES(new.id, new.text);
END;
CREATE TABLE IF NOT EXISTS fts_state (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  file_mtime_ms INTEGER NOT NULL,
  version TEXT NOT NULL,
  indexed_at INTEGER NOT NULL,
  PRIMARY KEY (engine, session_id),
  FOREIGN KEY (engine, session_id) REFERENCES sessions(engine, session_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS plan_reviews (
  plan_id TEXT NOT NULL,
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  workspace_path TEXT NOT NULL,
  run_id TEXT,
  revision INTEGER NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  complete INTEGER NOT NULL DEFAULT 0,
  review_kind TEXT NOT NULL,
  native_plan_id TEXT,
  exec_permission TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  execution TEXT NOT NULL DEFAULT 'not_started',
  decision TEXT,
  decision_intent_at INTEGER,
  applied_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  superseded_by INTEGER,
  PRIMARY KEY (plan_id, revision)
);
CREATE INDEX IF NOT EXISTS idx_plan_reviews_session ON plan_reviews(engine, session_id);
CREATE TABLE IF NOT EXISTS memory_entries (
  id TEXT PRIMARY KEY,
  target TEXT NOT NULL,
  bot_id TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'user',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_memory_scope ON memory_entries(target, bot_id);
CREATE TABLE IF NOT EXISTS pending_memory_writes (
  id TEXT PRIMARY KEY,
  target TEXT NOT NULL,
  bot_id TEXT NOT NULL DEFAULT '',
  op TEXT NOT NULL,
  content TEXT,
  old_text TEXT,
  target_entry_id TEXT,
  target_snapshot TEXT,
  origin TEXT NOT NULL DEFAULT 'agent',
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pending_memory_scope ON pending_memory_writes(target, bot_id);
)sql";

struct Migration {
  const char* table;
  const char* column;
  const char* statement;
};

constexpr Migration kMigrations[] = {
    {"usage_ledger", "reports", "ALTER TABLE usage_ledger ADD COLUMN reports INTEGER NOT NULL DEFAULT 1"},
    {"web_devices", "name", "ALTER TABLE web_devices ADD COLUMN name TEXT"},
    {"workspaces", "sort_order", "ALTER TABLE workspaces ADD COLUMN sort_order INTEGER"},
    {"workspaces", "group_id", "ALTER TABLE workspaces ADD COLUMN group_id TEXT"},
    {"sessions", "accepted_frames_signature",
     "ALTER TABLE sessions ADD COLUMN accepted_frames_signature TEXT NOT NULL DEFAULT ''"},
    {"workspaces", "meta", "ALTER TABLE workspaces ADD COLUMN meta TEXT"},
    {"accepted_internal_frames", "workspace_path",
     "ALTER TABLE accepted_internal_frames ADD COLUMN workspace_path TEXT NOT NULL DEFAULT ''"},
    {"workspaces", "kind", "ALTER TABLE workspaces ADD COLUMN kind TEXT"},
    {"workspaces", "parent_id", "ALTER TABLE workspaces ADD COLUMN parent_id TEXT"},
};

bool has_column(SQLite::Database& conn, const char* table, const char* column) {
  SQLite::Statement probe(conn, std::string("PRAGMA table_info(") + table + ")");
  while (probe.executeStep()) {
    auto name = probe.getColumn(1);
    if (!name.isText()) continue;
    if (name.getString() == column) return true;
  }
  return false;
}

// The schema and the migrations, inside the caller's transaction.
void apply_schema(SQLite::Database& conn, const char* schema) {
  conn.exec(schema);
  for (const auto& m : kMigrations) {
    if (!has_column(conn, m.table, m.column)) conn.exec(m.statement);
  }
}

bool schema_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether `text` starts with the keyword `word` (any case) as a word of its own.
bool starts_with_keyword(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if ((text[i] | 0x20) != (word[i] | 0x20)) return false;
  return text.size() == word.size() || !schema_word_char(text[word.size()]);
}

// The column definitions of one table's statement in a schema text: the names
// of its columns, and where SQLite puts a column that a migration adds (at
// the comma before the first table constraint, else at the closing
// parenthesis). No end when the statement is not found as written here.
struct ColumnList {
  std::size_t end = std::string::npos;
  std::vector<std::string> names;
};

ColumnList column_list(const std::string& schema, std::string_view table) {
  ColumnList out;
  const std::string head = "CREATE TABLE IF NOT EXISTS " + std::string(table) + " (";
  auto at = schema.find(head);
  if (at == std::string::npos) return out;
  auto name_of = [&](std::size_t from) {
    while (from < schema.size() && std::isspace(static_cast<unsigned char>(schema[from]))) ++from;
    auto to = from;
    while (to < schema.size() && schema_word_char(schema[to])) ++to;
    out.names.push_back(schema.substr(from, to - from));
  };
  std::size_t def = at + head.size();
  int depth = 0;
  for (std::size_t i = def; i < schema.size(); ++i) {
    const char c = schema[i];
    if (c == '\'' || c == '"') {
      auto close = schema.find(c, i + 1);
      if (close == std::string::npos) return {};
      i = close;  // a doubled quote reads as two strings here, which is the same
    } else if (c == '-' && i + 1 < schema.size() && schema[i + 1] == '-') {
      i = schema.find('\n', i);
      if (i == std::string::npos) return {};
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (c == ')' || (c == ',' && depth == 0)) {
      if (c == ',') {
        auto next = schema.find_first_not_of(" \t\r\n", i + 1);
        std::string_view rest = next == std::string::npos ? std::string_view() : std::string_view(schema).substr(next);
        bool constraint = false;
        for (std::string_view word : {"CONSTRAINT", "PRIMARY", "UNIQUE", "CHECK", "FOREIGN"})
          constraint = constraint || starts_with_keyword(rest, word);
        if (!constraint) {
          name_of(def);
          def = i + 1;
          continue;
        }
      }
      name_of(def);
      out.end = i;
      return out;
    }
  }
  return {};
}

// The schema as a file built whole gets it: each column a migration would add
// written into its table's statement where adding it puts it, so SQLite keeps
// the same statement text as on a file migrated column by column, without
// reading the whole schema again after each column as adding one does. What
// the text does not show as expected is left to the migrations after it.
const std::string& whole_schema() {
  static const std::string text = [] {
    std::string schema = kSchema;
    for (const auto& m : kMigrations) {
      auto list = column_list(schema, m.table);
      if (list.end == std::string::npos || std::ranges::find(list.names, m.column) != list.names.end()) continue;
      const std::string_view statement = m.statement;
      const std::string add = std::string("ALTER TABLE ") + m.table + " ADD COLUMN ";
      if (!statement.starts_with(add)) continue;
      schema.insert(list.end, ", " + std::string(statement.substr(add.size())));
    }
    return schema;
  }();
  return text;
}

}  // namespace

void apply(SQLite::Database& conn) { apply_schema(conn, kSchema); }

bool write_whole(const std::filesystem::path& path) {
  try {
    SQLite::Database conn(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX);
    // Written straight into the file: no journal, no syncs. WAL is the mode
    // it is opened in from then on, recorded in the file's header.
    conn.exec("PRAGMA synchronous=OFF");
    conn.exec("PRAGMA journal_mode=OFF");
    conn.exec("BEGIN IMMEDIATE");
    apply_schema(conn, whole_schema().c_str());
    conn.exec("COMMIT");
    SQLite::Statement wal(conn, "PRAGMA journal_mode=WAL");
    return wal.executeStep() && wal.getColumn(0).getString() == "wal";
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace db::schema

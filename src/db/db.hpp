// The application database app.db: one SQLite connection behind one mutex,
// and read-only ones behind another for long scans.
//
// Every query takes the connection lock for its own statements only (Db::lock()
// hands out a Locked, the connection while the lock is held), binds values as
// numbered parameters and answers a failure as the library's message text.
// Code that already holds the lock calls the connection forms that take a
// `const Locked&`; a Transaction on a Locked rolls back unless committed.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace db {

// The connection while the connection lock is held. Movable, not copyable;
// dropping it releases the lock.
class Locked {
 public:
  Locked(Locked&&) noexcept = default;
  Locked& operator=(Locked&&) noexcept = default;
  SQLite::Database& conn() const { return *conn_; }

 private:
  friend class Db;
  Locked(std::mutex& mutex, SQLite::Database& conn) : lock_(mutex), conn_(&conn) {}
  std::unique_lock<std::mutex> lock_;
  SQLite::Database* conn_;
};

// Read-only connections while their lock is held. Movable, not copyable.
class ReadConnections {
 public:
  ReadConnections(ReadConnections&&) noexcept = default;
  ReadConnections& operator=(ReadConnections&&) noexcept = default;
  std::size_t size() const { return conns_.size(); }
  SQLite::Database& conn(std::size_t i) const { return *conns_[i]; }

 private:
  friend class Db;
  explicit ReadConnections(std::mutex& mutex) : lock_(mutex) {}
  std::unique_lock<std::mutex> lock_;
  std::vector<SQLite::Database*> conns_;
};

// An open transaction on a locked connection. Dropped without a commit, it
// rolls back, so an early return on failure leaves no half-written change.
// It refers to its Locked, which must stay in place until the transaction ends.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  const Locked& locked() const { return *locked_; }
  SQLite::Database& conn() const { return locked_->conn(); }

 private:
  friend util::Result<Transaction> begin_transaction(const Locked& locked);
  friend util::Status commit_transaction(Transaction& tx);
  explicit Transaction(const Locked& locked) : locked_(&locked) {}
  const Locked* locked_;
  bool open_ = true;
};

// BEGIN IMMEDIATE: the write lock is taken (waiting through the busy timeout)
// at the start rather than at the first write, where a busy failure could not wait.
util::Result<Transaction> begin_transaction(const Locked& locked);
util::Status commit_transaction(Transaction& tx);

struct WebDevice {
  std::string id;
  std::string user_agent;
  std::int64_t created_at = 0;
  std::int64_t last_seen_at = 0;
  std::optional<std::int64_t> approved_at;
  std::optional<std::string> name;
  bool operator==(const WebDevice&) const = default;
};
// {id, userAgent, createdAt, lastSeenAt, approvedAt, name}; absent values as null.
void to_json(nlohmann::ordered_json& j, const WebDevice& d);
void to_json(nlohmann::json& j, const WebDevice& d);

struct AcceptedFrames {
  std::set<std::string> hashes;
  std::string signature;
};

struct AcceptedFrameIndex {
  // engine id -> session id -> accepted frames
  std::map<std::string, std::map<std::string, AcceptedFrames>> by_engine;
  std::string signature;
};

class Db {
 public:
  // Opens app.db of the application home.
  static util::Result<std::shared_ptr<Db>> open_app_db();
  // Connection settings, the whole schema and the column migrations.
  static util::Result<std::shared_ptr<Db>> open_with_schema(const std::filesystem::path& path);

  // The same opening on a thread of its own (runtime::spawn_thread), for a
  // start-up that must not wait for it: the thread ends with it, so what
  // start-up posts to the blocking pool afterwards finds the pool as it would
  // have without the opening. The object comes back at once, and every lock() and
  // read_connections() from another thread waits until the schema is in place
  // and `then` has run there (it may lock: it runs as the opener). Where the
  // opening fails, `failed` gets the message there, and those waiting go on
  // with a connection that holds no tables, so their statements fail. `after`
  // runs on the same thread once those waiting have been let go, for work that
  // follows a successful opening but that nobody waits for. A valid `held`
  // lets the file be made and connected at once while what the outcome goes
  // to is still being prepared: until it is ready, nothing is reported and
  // nobody waiting is let go.
  static std::shared_ptr<Db> open_in_background(const std::filesystem::path& path, std::function<void(Db&)> then,
                                                std::function<void(const std::string&)> failed,
                                                std::function<void()> after = nullptr,
                                                std::shared_future<void> held = {});

  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Waits for the connection lock. Never call it while already holding it.
  Locked lock();
  // Until a background opening has its connection, or has reported its
  // failure; the work it runs on the new connection may still be going on,
  // and lock() still waits for that.
  void wait_for_connection();
  // Read-only connections for reads that scan much of the file (message
  // search): they see what the main connection has committed and never hold
  // its lock, so commands do not wait for them. `count` of them (at least one),
  // opened on first use, all under one lock of their own, so such reads run one
  // at a time. Never write through them.
  util::Result<ReadConnections> read_connections(std::size_t count);
  // Closes the read-only connections unless they are in use: their caches go
  // back, and the next read_connections opens them again. Answers whether
  // they were closed.
  bool close_read_connections();
  // Gives the main connection's page cache back; the next query reads its pages again.
  void release_cached_pages();

  // Accepted internal frames (strict reads).
  util::Result<AcceptedFrames> accepted_frame_hashes(const std::string& engine, const std::string& session_id);
  util::Result<AcceptedFrameIndex> list_all_accepted_frames();

  // Granted roots.
  util::Result<std::vector<std::string>> list_granted_roots();
  util::Status grant_root(const std::string& path);
  util::Status revoke_granted_root(const std::string& path);

  // Web devices.
  util::Result<std::vector<WebDevice>> list_web_devices();
  util::Result<std::optional<WebDevice>> get_web_device(const std::string& id);
  util::Status touch_web_device(const std::string& id, const std::string& user_agent, std::int64_t now);
  util::Result<bool> approve_web_device(const std::string& id, std::int64_t approved_at);
  util::Result<bool> rename_web_device(const std::string& id, const std::string& name);
  util::Result<bool> delete_web_device(const std::string& id);

  // Plugin key-value entries; values are JSON kept with their member order.
  util::Result<std::optional<nlohmann::ordered_json>> plugin_kv_get(const std::string& plugin_id,
                                                                    const std::string& key);
  util::Status plugin_kv_set(const std::string& plugin_id, const std::string& key,
                             const nlohmann::ordered_json& value);
  util::Status plugin_kv_delete(const std::string& plugin_id, const std::string& key);
  util::Status clear_plugin_kv(const std::string& plugin_id);

  // What a session last ran with.
  util::Status remember_session_model(const std::string& engine, const std::string& session_id,
                                      const std::string& model, std::int64_t updated_at);
  util::Status remember_session_effort(const std::string& engine, const std::string& session_id,
                                       const std::string& effort, std::int64_t updated_at);
  util::Status remember_session_provider(const std::string& engine, const std::string& session_id,
                                         const std::string& provider_id, std::int64_t updated_at);

  // Paths of the registered local workspaces (remote rows, whose path lies in
  // another system, are left out), for the history scan, the path guard and git.
  util::Result<std::vector<std::string>> list_workspace_paths();
  // Those paths and the granted roots, read under one hold of the lock: the
  // path guard reads both for every call it admits.
  struct LocalRoots {
    util::Result<std::vector<std::string>> workspaces;
    util::Result<std::vector<std::string>> granted;
  };
  LocalRoots list_local_roots();
  // {id, path, name} of the row with exactly this path; none when not registered.
  struct WorkspaceRow {
    std::string id;
    std::string path;
    std::optional<std::string> name;
  };
  util::Result<std::optional<WorkspaceRow>> workspace_row_by_path(const std::string& path);

 private:
  explicit Db(std::unique_ptr<SQLite::Database> conn);
  static util::Result<std::unique_ptr<SQLite::Database>> open_connection_with_schema(const std::filesystem::path& path);
  // Until `flag` (one of the two below) is cleared, for every thread but the opener.
  void wait_cleared(const std::atomic<bool>& flag);
  // Until a background opening ends, for every thread but the opener.
  void wait_open();
  std::atomic<bool> opening_{false};
  // Set while a background opening has neither its connection nor its failure.
  std::atomic<bool> connecting_{false};
  std::mutex open_mutex_;
  std::condition_variable opened_;
  std::thread::id opener_;
  std::mutex mutex_;
  std::unique_ptr<SQLite::Database> conn_;
  // Declared after conn_, so they close first and the main connection, closing
  // last, removes the WAL files.
  std::mutex reader_mutex_;
  std::vector<std::unique_ptr<SQLite::Database>> readers_;
};

// Connection forms of Db::list_workspace_paths and Db::list_granted_roots.
util::Result<std::vector<std::string>> query_workspace_paths(const Locked& locked);
util::Result<std::vector<std::string>> query_granted_roots(const Locked& locked);
// Connection form of Db::accepted_frame_hashes, for sections that hold the lock.
util::Result<AcceptedFrames> query_accepted_frame_hashes(const Locked& locked, const std::string& engine,
                                                         const std::string& session_id);
// "" for no hashes, else SHA-256 (lowercase hex) of the hashes sorted and concatenated.
std::string accepted_frames_signature(const std::set<std::string>& hashes);

// Whether a workspace row's meta text marks a workspace that lives in another
// system (a WSL distribution or a plugin's remote host) rather than a local folder.
bool is_remote_meta_text(const std::optional<std::string>& meta_text);

// One-time import of the older build's workspace list, guarded by its marker.
util::Status import_legacy_workspaces(Db& db);
util::Status import_legacy_workspaces(Db& db, const std::filesystem::path& legacy_workspaces_json);

}  // namespace db

// Row maintenance after every scan pass: the prune of rows that no longer
// stand for a shown session, and the titles agents keep apart, each by the
// rules the agents registered.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "db/db.hpp"
#include "db/sql.hpp"
#include "engine/run/plan_review.hpp"
#include "history/agent_rules.hpp"
#include "history/identify.hpp"
#include "history/scanner.hpp"
#include "util/diag.hpp"

namespace history::scanner {

namespace fs = std::filesystem;
namespace sql = db::sql;
using util::Result;
using util::Status;

Result<std::vector<IdPath>> engine_rows(db::Db& db, const std::string& engine, std::optional<diag::Lead> skipping) {
  auto locked = db.lock();
  return sql::guarded([&]() -> Result<std::vector<IdPath>> {
    SQLite::Statement q(locked.conn(), "SELECT session_id, file_path FROM sessions WHERE engine=?1");
    q.bind(1, engine);
    std::vector<IdPath> out;
    while (q.executeStep()) {
      auto id = sql::text(q.getColumn(0));
      auto path = id ? sql::text(q.getColumn(1)) : Result<std::string>(util::fail(id.error()));
      if (id && path)
        out.push_back({std::move(*id), std::move(*path)});
      else if (skipping)
        diag::warn(skipping->component, "{}{}", skipping->text, path.error());
    }
    return out;
  });
}

Status delete_rows(const db::Locked& locked, const std::string& engine, const std::vector<std::string>& ids) {
  SQLite::Statement q(locked.conn(), "DELETE FROM sessions WHERE engine=?1 AND session_id=?2");
  for (auto& id : ids) {
    q.bind(1, engine);
    q.bind(2, id);
    q.exec();
    q.reset();
    TRY(engine::plan_review::delete_session_reviews(locked, engine, id));
  }
  return {};
}

namespace {

// The answer of a sub-agent test for a transcript, kept while its stamp stays:
// a pass reads the head of every stored transcript whose header tells it otherwise.
class SubagentMemo {
 public:
  bool test(const std::string& engine, const fs::path& path, const std::function<bool(const fs::path&)>& test) {
    auto stamp = file_stamp(path);
    if (!stamp) return false;  // unreadable: fails the test
    std::string key = engine + '\0' + path.native();
    {
      std::lock_guard lock(mutex_);
      if (auto it = known_.find(key); it != known_.end() && it->second.first == *stamp) return it->second.second;
    }
    bool answer = test(path);
    std::lock_guard lock(mutex_);
    if (known_.size() > 200'000) known_.clear();
    known_[key] = {*stamp, answer};
    return answer;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::pair<FileStamp, bool>> known_;
};

SubagentMemo& subagent_memo() {
  static SubagentMemo memo;
  return memo;
}

}  // namespace

Result<bool> prune_engine_rows(db::Db& db, const std::string& engine,
                               const std::function<bool(const fs::path&)>& is_subagent) {
  std::string lead = "skipping undecodable " + engine + " session row: ";
  auto rows = TRY(engine_rows(db, engine, diag::Lead{diag::Component::scanner, lead}));
  std::vector<std::string> gone;
  for (auto& r : rows)
    if (subagent_memo().test(engine, r.file_path, is_subagent)) gone.push_back(r.session_id);
  if (gone.empty()) return false;
  auto locked = db.lock();
  TRY(sql::guarded([&]() -> Status { return delete_rows(locked, engine, gone); }));
  return true;
}

Result<bool> prune_vanished_sessions(db::Db& db) {
  bool any = false;
  for (const auto& id : registered_agents()) {
    auto* rules = agent_rules(id);
    if (!rules) continue;
    if (rules->prune) any |= TRY(rules->prune(db));
    // The rows of subagents' sessions, for an agent whose header tells them.
    if (!rules->header || !rules->header->subagent) continue;
    auto is_subagent = [&id](const fs::path& path) { return discovery::is_subagent_transcript(id, path); };
    any |= TRY(prune_engine_rows(db, id, is_subagent));
  }
  return any;
}

}  // namespace history::scanner

namespace history {

util::Result<bool> retitle_sessions(db::Db& db) {
  bool any = false;
  for (const auto& id : registered_agents())
    if (auto* rules = agent_rules(id); rules && rules->retitle) any |= TRY(rules->retitle(db));
  return any;
}

}  // namespace history

// The workspace registry against a real app.db and real git repositories.
#include <atomic>
#include <future>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "core/dispatch_registry.hpp"
#include "db/db.hpp"
#include "git/repo.hpp"
#include "db/helpers.hpp"
#include "history/scanner.hpp"
#include "support/temp_home.hpp"
#include "util/time.hpp"
#include "workspaces/registry.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::ScratchDir;

// Gives each test its own folder and database, with the history scanner suspended: a registration
// still counts as a trigger, which is what scans() reads. The suspension and the group loader are
// process-wide, so TearDown puts both back for the tests that follow.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    history::scanner::set_suspended(true);
    // The trigger count runs on through the whole process; taking it here lets scans() report this
    // test's triggers alone.
    triggers_before = history::scanner::triggers_received();
  }
  void TearDown() override {
    history::scanner::set_suspended(false);
    // A loader set by a test captures a path inside that test's folder and must not outlive it.
    history::set_group_ids_loader(nullptr);
  }
  db::Db& db() { return *state.app.db; }
  void exec(const std::string& sql) {
    auto locked = db().lock();
    locked.conn().exec(sql);
  }
  std::string text(const std::string& sql) {
    auto locked = db().lock();
    SQLite::Statement q(locked.conn(), sql);
    return q.executeStep() ? (q.getColumn(0).isNull() ? "NULL" : q.getColumn(0).getString()) : "<none>";
  }
  fs::path folder(const std::string& name) {
    auto p = dir / name;
    fs::create_directories(p);
    return p;
  }
  // Takes the route of the user's own registration, add_workspace. Tests that need a row without a
  // local folder call upsert_workspace directly, which accepts remote meta.
  util::Result<history::Workspace> add(const std::string& path, const ordered_json* meta = nullptr,
                                       std::optional<std::string> kind = {},
                                       std::optional<std::string> parent = {}) {
    return history::add_workspace(state.app, path, meta, kind, parent);
  }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    auto list = history::list_workspaces(db()).value();
    for (const auto& w : list) ids.push_back(w.id);
    return ids;
  }

  // Declared before state, so it is destroyed after it: the app state that works in this folder is
  // gone before the folder object is.
  ScratchDir dir{"db-registry"};
  dbtest::State state{dir.path()};
  std::uint64_t triggers_before = 0;
  std::uint64_t scans() const { return history::scanner::triggers_received() - triggers_before; }
};

// Rows with a sort order come first, ascending; the rest follow by last opening, newest first, and
// those never opened come last. The rows go in out of order, so insertion order cannot pass for
// the right one.
TEST_F(Registry, ListingOrderAndTolerantRows) {
  EXPECT_TRUE(history::list_workspaces(db()).value().empty());
  exec("INSERT INTO workspaces(id, path, name, last_opened_at, sort_order) VALUES"
       "('one', '/1', 'n', NULL, 1), ('zero', '/0', 'n', NULL, 0), ('t5', '/5', 'n', 5, NULL),"
       "('t9', '/9', 'n', 9, NULL), ('never', '/never', 'n', NULL, NULL)");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"zero", "one", "t9", "t5", "never"}));

  // Two degrees of damage: t9's broken meta costs it only the meta, while the text 'first' in
  // sort_order makes the whole row unreadable. SQLite keeps such text even in an integer column,
  // so the insert itself succeeds.
  exec("UPDATE workspaces SET meta='{not json' WHERE id='t9';"
       "UPDATE workspaces SET meta='{\"b\":1,\"a\":2}', kind='worktree', parent_id='zero', group_id='g' WHERE id='t5';"
       "INSERT INTO workspaces(id, path, name, sort_order) VALUES('bad', '/bad', 'n', 'first')");
  testing::internal::CaptureStderr();
  auto list = history::list_workspaces(db()).value();
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[history] skipping undecodable row: "), std::string::npos);
  // Six rows are stored and five listed: the unreadable one is logged and left out, and does not
  // fail the listing.
  ASSERT_EQ(list.size(), 5u);
  // Positions 2 and 3 follow zero and one. The exact text pins the wire form: sortOrder and
  // groupId appear as null when unset, kind, parentId and meta are left out, and meta keeps its
  // stored key order, b before a.
  ordered_json t9 = list[2], t5 = list[3];
  EXPECT_EQ(t9.dump(), R"({"id":"t9","path":"/9","name":"n","lastOpenedAt":9,"sortOrder":null,"groupId":null})");
  EXPECT_EQ(t5.dump(),
            R"({"id":"t5","path":"/5","name":"n","lastOpenedAt":5,"sortOrder":null,"groupId":"g",)"
            R"("kind":"worktree","parentId":"zero","meta":{"b":1,"a":2}})");
}

TEST_F(Registry, AddingAFolderAndRegisteringItAgainKeepsTheStoredRow) {
  auto app = folder("work/app");
  auto before = util::now_ms();
  // The blanks around the path are trimmed but the trailing slash is kept in the stored path; the
  // name still comes from the last folder, "app".
  auto added = add("  " + app.string() + "/  ");
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(added->path, app.string() + "/");
  EXPECT_EQ(added->name, "app");
  EXPECT_EQ(added->id.size(), 36u);
  // In a 36-character UUID the version digit follows 8 + 1 + 4 + 1 characters, at index 14; '4'
  // marks a random one.
  EXPECT_EQ(added->id[14], '4');
  EXPECT_GE(*added->last_opened_at, before);
  ordered_json j = *added;
  EXPECT_EQ(j["sortOrder"], nullptr);
  EXPECT_EQ(j["groupId"], nullptr);
  EXPECT_FALSE(j.contains("kind") || j.contains("parentId") || j.contains("meta"));
  EXPECT_EQ(scans(), 1u);

  // Changes the columns a second registration might overwrite. An opening time of 1 lies far below
  // the present, so any refresh shows.
  exec("UPDATE workspaces SET sort_order=3, group_id='g', name='renamed', last_opened_at=1, "
       "meta='{\"worktree\":{\"branch\":\"b\"}}'");
  auto again = add(app.string() + "/");
  ASSERT_TRUE(again.has_value()) << again.error();
  // The answer names the row that exists, not a fresh id that names none.
  EXPECT_EQ(again->id, added->id);
  // Only the opening time is renewed. The name, position, group and meta set in between survive,
  // although this call passed no meta.
  EXPECT_EQ(again->name, "renamed");
  EXPECT_EQ(again->sort_order, 3);
  EXPECT_EQ(again->group_id, "g");
  EXPECT_GT(*again->last_opened_at, 1);
  EXPECT_EQ(again->meta, R"({"worktree":{"branch":"b"}})");
  EXPECT_EQ(text("SELECT count(*) FROM workspaces"), "1");
  // Registering a known folder asks for a scan again, just as a new one does.
  EXPECT_EQ(scans(), 2u);

  // The root has no last folder to be named after, so the path itself serves as the name.
  EXPECT_EQ(history::upsert_workspace(state.app, "/", nullptr, {}, {})->name, "/");
}

// Several cases break more than one rule at once, so the expected error also fixes the order of
// the checks: wsl meta is refused before the unknown parent "x", and an empty meta before the
// missing folder.
TEST_F(Registry, AddRefusals) {
  auto app = folder("app").string();
  ASSERT_TRUE(add(folder("parent").string()).has_value());
  // The cases hold these metas by pointer, so they must stay alive until the loop below has run.
  auto wsl = ordered_json::parse(R"({"wsl":{"distro":"Ubuntu"}})");
  auto empty = ordered_json::object();
  auto plugin = ordered_json::parse(R"({"host":"remote"})");
  struct Case {
    std::string path;
    const ordered_json* meta;
    std::optional<std::string> kind, parent;
    std::string error;
  } cases[] = {
      {app, &wsl, std::string("worktree"), std::string("x"),
       "wsl meta requires plugin_add_workspace (host:workspace:remote grant)"},
      {app, nullptr, std::string("wsl"), {}, "unknown workspace kind: wsl"},
      {app, nullptr, std::string("worktree"), std::string("   "), "kind=\"worktree\" requires parent_id"},
      {app, nullptr, std::string("worktree"), {}, "kind=\"worktree\" requires parent_id"},
      {app, nullptr, std::string("worktree"), std::string(" nobody "), "unknown parent workspace: nobody"},
      {app, nullptr, {}, std::string(""), "parent_id requires kind=\"worktree\""},
      {app, &empty, {}, {}, "meta must be a non-empty object when provided"},
      {(dir / "missing").string(), &empty, {}, {}, "meta must be a non-empty object when provided"},
      {"   ", nullptr, {}, {}, "empty path"},
      {(dir / "missing").string(), nullptr, {}, {}, "not a directory: " + (dir / "missing").string()},
      // The user's own registration is always a local folder, meta or not.
      {(dir / "missing").string(), &plugin, {}, {}, "not a directory: " + (dir / "missing").string()},
  };
  for (const auto& c : cases) {
    auto r = add(c.path, c.meta, c.kind, c.parent);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // Only the folder registered at the start is there, with its one scan: a refused call leaves
  // neither a row nor a trigger.
  EXPECT_EQ(text("SELECT count(*) FROM workspaces"), "1");
  EXPECT_EQ(scans(), 1u);

  // A JSON null counts as no meta at all, unlike the empty object refused above. Callers may
  // therefore send the key without a value.
  ordered_json null_meta = nullptr;
  ASSERT_TRUE(add(app, &null_meta).has_value());
}

TEST_F(Registry, RemoteRowsAreNotLocalFolders) {
  auto local = folder("local").string();
  auto parent = add(local).value();
  auto tree = folder("tree").string();
  auto tree_meta = ordered_json::parse(R"({"worktree":{"branch":"feature"}})");
  // The parent is looked up by the trimmed id, so the leading blank does not keep it from being
  // found.
  auto child = add(tree, &tree_meta, std::string("worktree"), std::string(" " + parent.id));
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(child->parent_id, " " + parent.id);  // stored as given

  // A plugin's remote workspace needs no local folder...
  auto wsl = ordered_json::parse(R"({"wsl":{"distro":"Ubuntu"}})");
  // Meta with a wsl or host entry marks the row as remote, and the directory check is skipped.
  // Worktree meta gives no such exemption.
  auto remote = history::upsert_workspace(state.app, "/home/user/project", &wsl, {}, {});
  ASSERT_TRUE(remote.has_value()) << remote.error();
  auto other = ordered_json::parse(R"({"host":"box"})");
  ASSERT_TRUE(history::upsert_workspace(state.app, "/srv/remote", &other, {}, {}).has_value());
  // ...but its worktree-creation form still does.
  EXPECT_EQ(history::upsert_workspace(state.app, "/nowhere", &tree_meta, {}, {}).error(), "not a directory: /nowhere");

  // ...and the path guard, the scan and git never take it for a local folder.
  auto paths = db().list_workspace_paths().value();
  // Sorted so that the comparison does not depend on the order in which the database returns the
  // rows.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{local, tree}));

  // SQLite stores a blob unchanged whatever the column's type, so this path cannot be read as
  // text. The row is logged and skipped, and the two good paths still come back.
  exec("INSERT INTO workspaces(id, path, name) VALUES('blob', x'2f78', 'n')");
  testing::internal::CaptureStderr();
  EXPECT_EQ(db().list_workspace_paths().value().size(), 2u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[db] skipping undecodable workspace row: "),
            std::string::npos);
}

// Stores a session with one message and one plan review, using the same id for session and plan so
// that the rows left after a removal can be told apart by it. The message row carries no workspace
// path: a removal can reach it only through its session.
void add_session(db::Db& db, const std::string& id, const std::string& workspace) {
  auto locked = db.lock();
  SQLite::Statement s(locked.conn(),
                      "INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms) "
                      "VALUES('claude', ?1, ?2, 'f', 1, 1)");
  s.bind(1, id);
  s.bind(2, workspace);
  s.exec();
  SQLite::Statement m(locked.conn(),
                      "INSERT INTO session_messages(engine, session_id, seq, role, text) VALUES('claude', ?1, 0, 'u', 't')");
  m.bind(1, id);
  m.exec();
  SQLite::Statement p(locked.conn(),
                      "INSERT INTO plan_reviews(plan_id, engine, session_id, workspace_path, revision, content, "
                      "content_hash, review_kind, status, created_at, updated_at) "
                      "VALUES(?1, 'claude', ?1, ?2, 1, 'c', 'h', 'k', 's', 1, 1)");
  p.bind(1, id);
  p.bind(2, workspace);
  p.exec();
}

// Workspace a is removed while b stands as the control and a worktree child hangs from a. Each
// table is then checked for what went and what stayed.
TEST_F(Registry, RemovingAWorkspaceTakesItsRowsInOneTransaction) {
  auto a = add(folder("a").string()).value();
  auto b = add(folder("b").string()).value();
  auto tree = folder("tree").string();
  auto child = add(tree, nullptr, std::string("worktree"), a.id).value();
  add_session(db(), "sa", a.path);
  add_session(db(), "sb", b.path);
  // The frames belong to workspaces in different ways: h1 names a's session, h2 names a's path
  // under a session that has no row, and h3 belongs to b. Removing a must take the first two and
  // leave h3.
  exec("INSERT INTO accepted_internal_frames VALUES('claude', 'sa', 'h1', ''), ('remote', 'r', 'h2', '" + a.path +
       "'), ('claude', 'sb', 'h3', '" + b.path + "');"
       "INSERT INTO session_archives VALUES('claude', 'sa', '" + a.path + "', '{}', 1);"
       "INSERT INTO session_models VALUES('claude', 'sa', 'm', 1);");

  // A failing statement midway leaves everything as it was.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON plan_reviews BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // RAISE(ABORT) undoes only the statement that failed. Deletes made before it come back only
  // because the whole removal is one transaction, and no event goes out for it.
  auto failed = history::remove_workspace(state.app, a.id);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("refused"), std::string::npos);
  EXPECT_EQ(text("SELECT count(*) FROM workspaces"), "3");
  EXPECT_EQ(text("SELECT count(*) FROM sessions"), "2");
  EXPECT_EQ(text("SELECT count(*) FROM accepted_internal_frames"), "3");
  EXPECT_TRUE(state.recorder->events().empty());
  exec("DROP TRIGGER refuse");

  ASSERT_TRUE(history::remove_workspace(state.app, a.id).has_value());
  EXPECT_EQ(text("SELECT group_concat(session_id) FROM sessions"), "sb");
  EXPECT_EQ(text("SELECT count(*) FROM session_messages"), "1");
  EXPECT_EQ(text("SELECT group_concat(frame_hash) FROM accepted_internal_frames"), "h3");
  EXPECT_EQ(text("SELECT group_concat(plan_id) FROM plan_reviews"), "sb");
  // Archives and models recorded for session sa outlive the workspace, unlike its sessions,
  // messages, frames and plan reviews.
  EXPECT_EQ(text("SELECT count(*) FROM session_archives"), "1");
  EXPECT_EQ(text("SELECT count(*) FROM session_models"), "1");
  EXPECT_EQ(state.recorder->events(), std::vector<std::string>{"sessions://changed null"});
  // The worktree child stays, still naming its removed parent.
  auto list = history::list_workspaces(db()).value();
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& w) { return w.id == child.id; });
  ASSERT_NE(it, list.end());
  EXPECT_EQ(it->parent_id, a.id);

  // Removing an id that names no row succeeds and still announces a change, which makes this the
  // second event.
  ASSERT_TRUE(history::remove_workspace(state.app, "nobody").has_value());
  EXPECT_EQ(state.recorder->events().size(), 2u);

  // A row whose path cannot be read is not deleted blind: its dependants would stay behind.
  exec("INSERT INTO workspaces(id, path, name) VALUES('blob', x'2f78', 'n')");
  EXPECT_FALSE(history::remove_workspace(state.app, "blob").has_value());
  EXPECT_EQ(text("SELECT count(*) FROM workspaces WHERE id='blob'"), "1");
  // Still two: the refused removal announced nothing.
  EXPECT_EQ(state.recorder->events().size(), 2u);
}

TEST_F(Registry, ReorderAndGroups) {
  exec("INSERT INTO workspaces(id, path, name, sort_order) VALUES('a', '/a', 'a', NULL), ('b', '/b', 'b', NULL), "
       "('c', '/c', 'c', 7)");
  // Each id gets its index in the list: b becomes 0 and a becomes 1. The unknown id is passed over
  // without an error, and c, not named, keeps its 7.
  ASSERT_TRUE(history::reorder_workspaces(db(), {"b", "a", "nobody"}).has_value());
  EXPECT_EQ(text("SELECT group_concat(id || sort_order) FROM (SELECT * FROM workspaces ORDER BY id)"), "a1,b0,c7");
  // With an id given twice the last place wins: a is set to 0, then to 2.
  ASSERT_TRUE(history::reorder_workspaces(db(), {"a", "b", "a"}).has_value());
  EXPECT_EQ(text("SELECT sort_order FROM workspaces WHERE id='a'"), "2");

  exec("CREATE TRIGGER refuse BEFORE UPDATE ON workspaces WHEN new.id='c' BEGIN SELECT RAISE(ABORT, 'no'); END");
  // The trigger refuses only c, the last id. By then b and a would have been 0 and 1; finding a2
  // and b1 shows that the earlier updates were rolled back with it.
  EXPECT_FALSE(history::reorder_workspaces(db(), {"b", "a", "c"}).has_value());
  EXPECT_EQ(text("SELECT group_concat(id || sort_order) FROM (SELECT * FROM workspaces ORDER BY id)"), "a2,b1,c7");
  exec("DROP TRIGGER refuse");

  auto settings = dir / "settings.json";
  testing_support::write_file(settings, R"({"workspaceGroups":[{"id":"g1","name":"One"},{"id":"","name":"E"}]})");
  // The loader reads the file at each call, so the rewrites below take effect without setting it
  // again. The path is captured by value.
  history::set_group_ids_loader([settings] { return history::read_group_ids(settings); });
  ASSERT_TRUE(history::set_workspace_group(db(), "a", std::string("g1")).has_value());
  ASSERT_TRUE(history::set_workspace_group(db(), "b", std::string("")).has_value());
  // Group ids are compared with case: g1 exists, G1 does not.
  EXPECT_EQ(history::set_workspace_group(db(), "a", std::string("G1")).error(), "unknown group: G1");
  testing_support::write_file(settings, R"({"workspaceGroups":[]})");
  // The orders are now b1, a2 and c7, so index 1 is a. Dropping the group from the settings does
  // not touch the rows that name it.
  EXPECT_EQ(history::list_workspaces(db()).value()[1].group_id, "g1");  // a stale group still lists
  // Clearing a group works although the settings list none.
  ASSERT_TRUE(history::set_workspace_group(db(), "a", std::nullopt).has_value());
  EXPECT_EQ(text("SELECT group_id FROM workspaces WHERE id='a'"), "NULL");
  testing_support::write_file(settings, "{broken");
  // Settings that cannot be parsed are reported as such, not taken for an empty group list. rfind
  // from position 0 tests for a prefix.
  EXPECT_EQ(history::set_workspace_group(db(), "a", std::string("g1")).error().rfind("parse ", 0), 0u);
}

TEST(HeadInfo, ReadsBranchHeadAndDirtyState) {
  ScratchDir dir("git-head");
  auto repo = dir / "repo";
  dbtest::make_repo(repo);

  auto clean = git::head_info(repo.string());
  ASSERT_TRUE(clean.has_value());
  EXPECT_EQ(clean->branch, "main");
  ASSERT_TRUE(clean->head.has_value());
  // A SHA-1 commit id written in full: 40 lowercase hex digits, not an abbreviation.
  EXPECT_EQ(clean->head->size(), 40u);
  EXPECT_EQ(clean->head->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(clean->dirty);

  // Found from a subfolder too; an untracked file in a new folder makes it dirty.
  testing_support::write_file(repo / "sub" / "deeper" / "new.txt", "x");
  auto untracked = git::head_info((repo / "sub").string());
  ASSERT_TRUE(untracked.has_value());
  EXPECT_TRUE(untracked->dirty);
  fs::remove_all(repo / "sub");

  // Detaching leaves HEAD on the same commit but on no branch, so only the branch disappears from
  // the answer.
  dbtest::git(repo, {"checkout", "-q", "--detach"});
  auto detached = git::head_info(repo.string());
  ASSERT_TRUE(detached.has_value());
  EXPECT_EQ(detached->branch, std::nullopt);
  EXPECT_EQ(detached->head, clean->head);

  auto empty = dir / "empty";
  fs::create_directories(empty);
  // A fresh repository has no commit for HEAD to resolve to. That is an answer with neither branch
  // nor head, not an error.
  dbtest::git(empty, {"init", "-q"});
  auto unborn = git::head_info(empty.string());
  ASSERT_TRUE(unborn.has_value());
  EXPECT_EQ(unborn->branch, std::nullopt);
  EXPECT_EQ(unborn->head, std::nullopt);
  EXPECT_FALSE(unborn->dirty);

  // The lookup climbs through parent folders, so the refusal needs a folder with no repository
  // above it.
  dbtest::OutsideDir outside;
  ASSERT_FALSE(outside.path().empty());
  EXPECT_FALSE(git::head_info(outside.path().string()).has_value());
  EXPECT_EQ(git::open_repo(outside.path().string()).error(), "NOT_A_REPO");
}

TEST_F(Registry, WorkspaceMetadataForAPlugin) {
  auto repo = dir / "repo";
  dbtest::make_repo(repo);
  dbtest::OutsideDir outside;
  // Placed outside the scratch folder so that no repository is found from it, and the answer below
  // has to do without git data.
  auto plain = outside.path() / "plain";
  fs::create_directories(plain);
  auto ws = add(repo.string()).value();
  ASSERT_TRUE(add(plain.string()).has_value());

  auto plugins = dir / "plugins.json";
  // Each of the other three entries departs from "ok" in what should get it refused. The
  // permission of "none" merely begins with the right name, so a prefix match would wrongly let it
  // in.
  testing_support::write_file(plugins, R"({"plugins":{
    "ok":   {"version":"1","enabled":true,"source":"local","permissions":["workspace.metadata.read"],"quarantined":false,"lastError":null,"installedAt":1},
    "off":  {"version":"1","enabled":false,"source":"local","permissions":["workspace.metadata.read"],"quarantined":false,"lastError":null,"installedAt":1},
    "quar": {"version":"1","enabled":true,"source":"local","permissions":["workspace.metadata.read"],"quarantined":true,"lastError":"x","installedAt":1},
    "none": {"version":"1","enabled":true,"source":"local","permissions":["workspace.metadata.read.x"],"quarantined":false,"lastError":null,"installedAt":1}}})");
  struct Case {
    std::string plugin, path, error;
  } refusals[] = {
      {"ghost", repo.string(), "ghost: plugin is not installed"},
      {"off", repo.string(), "off: plugin is disabled"},
      {"quar", repo.string(), "quar: plugin is quarantined"},
      {"none", repo.string(), "none: missing workspace.metadata.read permission"},
      {"ok", repo.string() + "/", "workspace is not registered: " + repo.string() + "/"},
  };
  for (const auto& c : refusals) EXPECT_EQ(history::workspace_metadata(db(), plugins, c.plugin, c.path).error(), c.error);

  // Blanks around the path are trimmed before the lookup, in contrast to the slash above.
  auto meta = history::workspace_metadata(db(), plugins, "ok", "  " + repo.string() + " ");
  ASSERT_TRUE(meta.has_value()) << meta.error();
  ordered_json j = *meta;
  EXPECT_EQ(j["id"], ws.id);
  EXPECT_EQ(j["gitBranch"], "main");
  EXPECT_EQ(j["dirty"], false);
  EXPECT_EQ(j["gitHead"].get<std::string>().size(), 40u);

  ordered_json bare = history::workspace_metadata(db(), plugins, "ok", plain.string()).value();
  // Outside a repository the git keys are left out altogether, not set to null. The id is taken
  // from the answer itself, since only the shape matters here.
  EXPECT_EQ(bare.dump(), ordered_json({{"id", bare["id"]}, {"path", plain.string()}, {"name", "plain"}}).dump());

  // A blank file counts as a list with no plugins, while a broken one is an error that names the
  // file.
  testing_support::write_file(plugins, "   \n");
  EXPECT_EQ(history::workspace_metadata(db(), plugins, "ok", plain.string()).error(), "ok: plugin is not installed");
  testing_support::write_file(plugins, "{");
  EXPECT_EQ(history::workspace_metadata(db(), plugins, "ok", plain.string()).error().rfind("parse " + plugins.string(), 0),
            0u);
}

TEST_F(Registry, CommandsAreBoundByName) {
  // Finds the handler by command name and calls it with a context for the given caller. Some
  // commands return their reply at once, others hand it to a callback; both come back here as a
  // plain return value.
  auto call = [&](const char* name, dispatch::json args, dispatch::Caller caller = {}) -> dispatch::Reply {
    dispatch::Context ctx{state.app, caller, name};
    const dispatch::json& a = args;
    if (const auto* handler = dispatch::find_bound(name)) return (*handler)(ctx, a);
    // A command that answers from the blocking pool: waited for here.
    const auto* deferred = dispatch::find_deferred(name);
    EXPECT_NE(deferred, nullptr) << name;
    std::promise<dispatch::Reply> answer;
    auto got = answer.get_future();
    (*deferred)(ctx, a, dispatch::Deferred([&answer](dispatch::Reply r) { answer.set_value(std::move(r)); }, name));
    // Blocks until the callback has delivered. The callback refers to the local promise, so
    // returning earlier would leave it pointing at a dead object.
    return got.get();
  };
  auto app = folder("app").string();
  // A page may send optional arguments as null; they count as not given, and the folder is
  // registered as a plain one.
  auto added = call("add_workspace", {{"path", app}, {"meta", nullptr}, {"kind", nullptr}});
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(added->at("name"), "app");
  auto listed = call("list_workspaces", dispatch::json::object());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 1u);
  auto id = added->at("id").get<std::string>();
  EXPECT_EQ(call("reorder_workspaces", {{"ids", {id}}}).value(), nullptr);
  EXPECT_EQ(call("set_workspace_group", {{"id", id}, {"groupId", nullptr}}).value(), nullptr);
  EXPECT_EQ(call("add_workspace", {{"path", " "}}).error(), "empty path");

  // A plugin page asks with its own rights only.
  dispatch::Caller page{dispatch::Caller::Kind::PluginPage, "", "mine", ""};
  // The page belongs to plugin "mine" but names "other", so it is turned away even though the
  // workspace is registered.
  auto foreign = call("workspace_metadata", {{"pluginId", "other"}, {"workspacePath", app}}, page);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error(), "other: not the calling plugin");

  // A command with nothing to report answers with JSON null, which still counts as success.
  EXPECT_EQ(call("remove_workspace", {{"id", id}}).value(), nullptr);
  EXPECT_EQ(call("list_workspaces", dispatch::json::object())->size(), 0u);
}

}  // namespace

// One-time imports of an older build's workspaces and groups, on a fixture of
// its data folder laid out as under XDG_CONFIG_HOME (config/com.lorbek.pallix).
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "db/db.hpp"
#include "helpers.hpp"
#include "platform/env.hpp"
#include "settings/legacy_groups_import.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// Fixture that gives each test its own scratch folder, a fresh database in it and the paths of one
// current and two older JSON files. Tests seed rows with exec() and files with write_file(), run
// an import, then compare the tables through rows() and the one-time flag through marker(). The
// imports answer a status instead of throwing, so a failure can be checked together with what it
// left behind.
class Legacy : public ::testing::Test {
 protected:
  db::Db& db() { return *state.app.db; }
  // The locked handle lives until the end of this call, so an import started afterwards does not
  // find the lock still held here. The text may hold several statements separated by semicolons;
  // an SQL error throws and thereby fails the test.
  void exec(const std::string& sql) {
    auto locked = db().lock();
    locked.conn().exec(sql);
  }
  // Renders a result as text: columns joined by "|", each row ended by a newline, so a row ('/x',
  // NULL) becomes "/x|NULL\n" and an empty result becomes "". Column order and row order are part
  // of what the tests compare, hence the ORDER BY in queries with several rows.
  std::string rows(const std::string& sql) {
    auto locked = db().lock();
    SQLite::Statement q(locked.conn(), sql);
    std::string out;
    while (q.executeStep()) {
      for (int i = 0; i < q.getColumnCount(); ++i) {
        if (i) out += "|";
        // getString() gives an empty string for NULL, so NULL needs its own word; the tests tell
        // an empty name from a missing group this way.
        out += q.getColumn(i).isNull() ? "NULL" : q.getColumn(i).getString();
      }
      out += "\n";
    }
    return out;
  }
  // True for exactly one row holding 1. A missing row gives "" and a NULL value gives "NULL\n",
  // and both count as not done.
  bool marker(const std::string& key) { return rows("SELECT value FROM meta WHERE key='" + key + "'") == "1\n"; }
  util::Status import_workspaces() { return db::import_legacy_workspaces(db(), files.legacy_workspaces_json); }
  util::Status import_groups() { return settings::import_legacy_workspace_groups(db(), files); }

  // Declaration order matters: state opens its database inside dir, and files is built from dir
  // and legacy. Destruction runs backwards, so the state goes before the folder does.
  ScratchDir dir{"db-legacy"};
  dbtest::State state{dir.path()};
  fs::path legacy = dir / "config" / "com.lorbek.pallix";
  // The file the groups import writes lies under home, apart from the two older files it reads, so
  // a test can check each side on its own.
  settings::LegacyGroupsFiles files{dir / "home" / "settings.json", legacy / "settings.json",
                                    legacy / "workspaces.json"};
};

TEST_F(Legacy, WorkspacesImportMarkerAndUnusableFiles) {
  // No older list, or a folder of that name: done, nothing changed.
  ASSERT_TRUE(import_workspaces().has_value());
  EXPECT_TRUE(marker("legacy_workspaces_import_v1"));
  // Without clearing the flag the next import would return at once and the folder case would not
  // be exercised.
  exec("DELETE FROM meta");
  fs::create_directories(files.legacy_workspaces_json);
  ASSERT_TRUE(import_workspaces().has_value());
  EXPECT_TRUE(marker("legacy_workspaces_import_v1"));
  // The folder is empty, so fs::remove can delete it and make way for a regular file of the same
  // name.
  fs::remove(files.legacy_workspaces_json);

  // Unusable lists fail and stay pending.
  for (const char* text : {"", "{\"path\":\"/a\"}", "[1] trailing"}) {
    // The first pass would otherwise start with the flag set by the folder case. The three texts
    // stand for an empty file, valid JSON that is no array, and an array followed by other text.
    exec("DELETE FROM meta");
    write_file(files.legacy_workspaces_json, text);
    auto r = import_workspaces();
    ASSERT_FALSE(r.has_value()) << text;
    // rfind(prefix, 0) == 0 is a starts-with test; the words after the prefix are not pinned.
    EXPECT_EQ(r.error().rfind("parse " + files.legacy_workspaces_json.string() + ": ", 0), 0u) << r.error();
    EXPECT_FALSE(marker("legacy_workspaces_import_v1"));
  }
  EXPECT_EQ(rows("SELECT count(*) FROM workspaces"), "0\n");

  // A present marker: the broken file is not even read. A NULL marker counts as absent.
  exec("INSERT INTO meta VALUES('legacy_workspaces_import_v1', '1')");
  // The file still holds "[1] trailing" from the last pass, so success here can only come from the
  // flag.
  EXPECT_TRUE(import_workspaces().has_value());
  exec("UPDATE meta SET value=NULL");
  // The same broken file fails again, which shows that a flag row with a NULL value does not stop
  // the import from reading it.
  EXPECT_FALSE(import_workspaces().has_value());
}

TEST_F(Legacy, WorkspacesImportOrdersNamesChildrenAndFollowsWithTheRowsThereBefore) {
  // A worktree child is taken over only when its folder exists, so this one is created for real.
  // Top-level paths such as /b need no folder.
  auto child_dir = dir / "wt-feature";
  fs::create_directories(child_dir);
  // Rows that exist before the import. kept-id shares its path with an element of the list, taken
  // shares only its id, and the other two are unknown to the list. last_opened_at decides how the
  // unlisted rows follow: 9, 5, 1 become sort_order 7, 8, 9.
  exec("INSERT INTO workspaces(id, path, name, last_opened_at, sort_order, group_id) VALUES"
       "('old-late', '/before/late', 'late', 9, NULL, NULL),"
       "('old-early', '/before/early', 'early', 5, NULL, NULL),"
       "('kept-id', 'C:/shared', 'shared', 1, NULL, 'mine'),"
       "('taken', '/elsewhere', 'elsewhere', 1, NULL, NULL)");
  // Each element covers one rule: A has blanks around its path and no name, so the name becomes
  // the last path part, app. The path /ends/ has nothing after its last slash and gets an empty
  // name, while the backslash path has no slash and is its own name. K with a blank path and the
  // bare 17 are dropped without failing the import.
  write_file(files.legacy_workspaces_json, R"([
    {"id": "A", "path": "  C:/work/app  "},
    {"id": "B", "path": "/b", "name": "Bee", "settings": {"groupId": "g2", "sortOrder": 1}},
    {"id": "C", "path": "C:\\back\\slashes", "settings": {"groupId": "g1", "sortOrder": 2.0}},
    {"id": "", "path": "/ends/", "name": "  ", "settings": {"sortOrder": 0}},
    {"id": "S", "path": "C:/shared", "name": "ignored", "settings": {"groupId": "g1"}},
    {"id": "taken", "path": "/fresh-id"},
    {"id": "K", "path": "  ", "name": "no path"},
    17,
    {"id": "child", "path": ")" + child_dir.string() + R"(", "parentId": "A"},
    {"id": "gone", "path": "/no/such/dir", "parentId": "A"},
    {"id": "orphan", "path": "/orphan", "parentId": "nobody"},
    {"id": "grandchild", "path": "/gc", "parentId": "child"}
  ])");

  testing::internal::CaptureStderr();
  auto r = import_workspaces();
  // The capture ends before the first assertion, so a failed import cannot leave standard error
  // redirected.
  auto log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(marker("legacy_workspaces_import_v1"));

  // Ungrouped first (D by sortOrder 0, then A, then the fresh-id element), then g1 (C before S by
  // file place, C's sortOrder 2.0 being no integer), then g2; the child next; the rows there before last.
  auto listed = rows("SELECT path, name, sort_order, group_id, kind, parent_id FROM workspaces ORDER BY sort_order");
  // C:/shared takes its place from the list's group g1 but keeps its stored group mine and its
  // name shared. B stands before C in the file yet comes after it, since g1 precedes g2.
  EXPECT_EQ(listed,
            "/ends/||0|NULL|NULL|NULL\n"
            "C:/work/app|app|1|NULL|NULL|NULL\n"
            "/fresh-id|fresh-id|2|NULL|NULL|NULL\n"
            "C:\\back\\slashes|C:\\back\\slashes|3|g1|NULL|NULL\n"
            "C:/shared|shared|4|mine|NULL|NULL\n"
            "/b|Bee|5|g2|NULL|NULL\n" +
                child_dir.string() + "|wt-feature|6|NULL|worktree|A\n"
                "/before/late|late|7|NULL|NULL|NULL\n"
                "/before/early|early|8|NULL|NULL|NULL\n"
                "/elsewhere|elsewhere|9|NULL|NULL|NULL\n");
  // '/' sorts before 'C', so /elsewhere comes first. It keeps the id taken, and the matched row
  // keeps kept-id instead of the list's S.
  EXPECT_EQ(rows("SELECT id FROM workspaces WHERE path IN ('C:/work/app', 'C:/shared', '/elsewhere') ORDER BY path"),
            "taken\nkept-id\nA\n");
  // An empty id, and an id that a row of another path holds, get fresh ids.
  for (const char* path : {"/ends/", "/fresh-id"}) {
    auto id = rows(std::string("SELECT id FROM workspaces WHERE path='") + path + "'");
    // 36 characters of a generated id plus the newline that rows() adds.
    EXPECT_EQ(id.size(), 37u) << path;
  }
  EXPECT_NE(log.find("[db] legacy import: worktree child /no/such/dir skipped (directory gone)"), std::string::npos);
  EXPECT_NE(log.find("[db] legacy import: worktree child /orphan skipped (parent nobody not imported)"),
            std::string::npos);
  // The element child was imported itself, yet it does not serve as a parent: nesting stops at one
  // level below the top-level workspaces.
  EXPECT_NE(log.find("[db] legacy import: worktree child /gc skipped (parent child not imported)"), std::string::npos);

  // A second run changes nothing.
  auto dump = dbtest::sqlite3(state.db_path, ".dump\n");
  ASSERT_TRUE(import_workspaces().has_value());
  // The dump comes from a separate sqlite3 process and so shows committed data, the meta table
  // included.
  EXPECT_EQ(dbtest::sqlite3(state.db_path, ".dump\n"), dump);
}

TEST_F(Legacy, AFailedWorkspacesImportRollsBackAndStaysPending) {
  exec("INSERT INTO workspaces(id, path, name) VALUES('x', '/x', 'x');"
       "CREATE TRIGGER refuse BEFORE INSERT ON workspaces WHEN new.path='/second' BEGIN SELECT RAISE(ABORT, 'no'); END");
  write_file(files.legacy_workspaces_json, R"([{"path": "/first"}, {"path": "/second"}])");
  // /first is inserted before the trigger refuses /second. RAISE(ABORT) undoes just the refused
  // statement, so /first disappears only if the import rolls back its own transaction.
  auto r = import_workspaces();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(rows("SELECT path, sort_order FROM workspaces"), "/x|NULL\n");
  EXPECT_FALSE(marker("legacy_workspaces_import_v1"));
  exec("DROP TRIGGER refuse");
  ASSERT_TRUE(import_workspaces().has_value());
  // With the trigger gone the unchanged list imports in full, and the earlier row /x moves behind
  // the listed ones.
  EXPECT_EQ(rows("SELECT path FROM workspaces ORDER BY sort_order"), "/first\n/second\n/x\n");
}

TEST_F(Legacy, GroupsImportWithNothingToTakeOverWritesOnlyTheMarker) {
  ASSERT_TRUE(import_groups().has_value());
  EXPECT_FALSE(fs::exists(files.settings_json));
  EXPECT_TRUE(marker("legacy_groups_import_v1"));
  // Done once: later older files change nothing.
  write_file(files.legacy_settings_json, R"({"workspaceGroups":[{"id":"g","name":"G"}]})");
  ASSERT_TRUE(import_groups().has_value());
  EXPECT_FALSE(fs::exists(files.settings_json));
}

TEST_F(Legacy, GroupsImportMergesGroupsAndAssignsRowsThatHaveNone) {
  // One row per case: w1 and w4 get a group by different routes, w2 already has one, w3 is matched
  // through a renamed group id, and w5 ends without any.
  exec("INSERT INTO workspaces(id, path, name, group_id) VALUES"
       "('w1', '/one', 'one', NULL), ('w2', '/two', 'two', 'keep'), ('w3', '/three', 'three', NULL),"
       "('w4', '/four', 'four', NULL), ('w5', '/five', 'five', NULL)");
  // The current orders are 0 and 3, so new groups continue at 4, not at the count of 2. The
  // assignment of w4 is a number and is ignored, which leaves w4 to the older list. theme and
  // zLast frame the two workspace keys to show that unrelated keys survive in place.
  write_file(files.settings_json, R"({
  "theme": "dark",
  "workspaceGroups": [
    {"id": "cur0", "name": "Work", "sortOrder": 0, "copiesFolder": null},
    {"id": "cur3", "name": "Play", "sortOrder": 3, "copiesFolder": "/copies"}
  ],
  "workspaceGroupAssignments": {"w1": "cur3", "w2": "cur0", "w5": "unknown", "w4": 7},
  "zLast": true
})");
  // Groups are matched by name: old-work stands for cur0, and n1-dup for n1. The older sortOrder
  // 99 is not taken over, a copiesFolder that is no text becomes null, and a group with a blank
  // name is dropped.
  write_file(files.legacy_settings_json, R"({"workspaceGroups": [
    {"id": "old-work", "name": "Work"},
    {"id": "n1", "name": "New", "copiesFolder": {"not": "text"}, "sortOrder": 99},
    {"id": "n1-dup", "name": "New"},
    {"name": "No id", "copiesFolder": "/c"},
    {"id": "blank", "name": "   "}
  ]})");
  // Rows are found by trimmed path here, not by id, and an element with a parentId counts too.
  write_file(files.legacy_workspaces_json, R"([
    {"path": " /three ", "settings": {"groupId": "old-work"}},
    {"path": "/four", "parentId": "x", "settings": {"groupId": "n1-dup"}},
    {"path": "/two", "settings": {"groupId": "n1"}},
    {"path": "/five", "settings": {"groupId": "unknown"}}
  ])");

  ASSERT_TRUE(import_groups().has_value());
  EXPECT_TRUE(marker("legacy_groups_import_v1"));
  auto written = ordered_json::parse(read_file(files.settings_json));
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  // ordered_json keeps the file's key order, so this checks the order as well as the removal of
  // workspaceGroupAssignments.
  EXPECT_EQ(keys, (std::vector<std::string>{"theme", "workspaceGroups", "zLast"}));
  const auto& groups = written["workspaceGroups"];
  // Two current groups plus n1 and "No id"; the other three older ones were merged or dropped.
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[2].dump(), R"({"id":"n1","name":"New","sortOrder":4,"copiesFolder":null})");
  EXPECT_EQ(groups[3]["name"], "No id");
  EXPECT_EQ(groups[3]["sortOrder"], 5);
  EXPECT_EQ(groups[3]["copiesFolder"], "/c");
  EXPECT_EQ(groups[3]["id"].get<std::string>().size(), 36u);

  EXPECT_EQ(rows("SELECT id, group_id FROM workspaces ORDER BY id"),
            "w1|cur3\n"    // by id from the assignments
            "w2|keep\n"    // a row with a group keeps it
            "w3|cur0\n"    // the older group of the same name maps to the current one
            "w4|n1\n"      // a duplicate older group maps to the first of its name
            "w5|NULL\n");  // neither known nor mapped

  // A second run changes nothing.
  auto text = read_file(files.settings_json);
  ASSERT_TRUE(import_groups().has_value());
  // Compared as text, so even a rewrite with other spacing would show.
  EXPECT_EQ(read_file(files.settings_json), text);
}

TEST_F(Legacy, GroupsImportFailuresWriteNothingAndStayPending) {
  // One text parses but is an array, the other breaks off; they lead to the two error forms
  // accepted below.
  for (const char* bad : {"[1, 2]", "{\"theme\": "}) {
    write_file(files.settings_json, bad);
    write_file(files.legacy_settings_json, R"({"workspaceGroups":[{"id":"g","name":"G"}]})");
    auto r = import_groups();
    ASSERT_FALSE(r.has_value());
    auto shown = files.settings_json.string();
    EXPECT_TRUE(r.error() == shown + ": not a JSON object" || r.error().rfind("parse " + shown + ": ", 0) == 0)
        << r.error();
    EXPECT_EQ(read_file(files.settings_json), bad);
    EXPECT_FALSE(marker("legacy_groups_import_v1"));
  }

  // The rows are committed before the file is rewritten: a failed commit keeps the
  // assignments in the file for the next start.
  exec("INSERT INTO workspaces(id, path, name) VALUES('w1', '/one', 'one');"
       "CREATE TRIGGER refuse BEFORE UPDATE ON workspaces BEGIN SELECT RAISE(ABORT, 'no'); END");
  // The older settings file from the loop still lists the same group g named G, so there is no
  // group to add and the work left is giving w1 its group.
  const std::string settings = R"({"workspaceGroups":[{"id":"g","name":"G","sortOrder":0,"copiesFolder":null}],)"
                               R"("workspaceGroupAssignments":{"w1":"g"}})";
  write_file(files.settings_json, settings);
  ASSERT_FALSE(import_groups().has_value());
  EXPECT_EQ(read_file(files.settings_json), settings);
  EXPECT_FALSE(marker("legacy_groups_import_v1"));
  exec("DROP TRIGGER refuse");
  ASSERT_TRUE(import_groups().has_value());
  EXPECT_EQ(rows("SELECT group_id FROM workspaces"), "g\n");
  // Once the row holds its group, the assignments leave the file.
  EXPECT_FALSE(ordered_json::parse(read_file(files.settings_json)).contains("workspaceGroupAssignments"));
}

TEST_F(Legacy, GroupsImportCreatesASettingsFileHoldingOnlyTheGroups) {
  write_file(files.legacy_settings_json, R"({"workspaceGroups":[{"id":"g","name":"G","copiesFolder":"/c"}]})");
  fs::create_directories(files.settings_json.parent_path());
  ASSERT_TRUE(import_groups().has_value());
  EXPECT_EQ(ordered_json::parse(read_file(files.settings_json)).dump(),
            R"({"workspaceGroups":[{"id":"g","name":"G","sortOrder":0,"copiesFolder":"/c"}]})");
  // Only the group bits are checked: the new file must give the group no access.
  EXPECT_EQ(fs::status(files.settings_json).permissions() & fs::perms::group_all, fs::perms::none);
}

// Run by the test below in a child process whose HOME and XDG_CONFIG_HOME are
// temporary folders, so the default paths of the imports are the fixture's.
TEST(LegacyChild, DISABLED_ImportsFromTheDefaultFolders) {
  // Keeps a run with disabled tests switched on from importing into the real home folder.
  if (!platform::env::inherited("ORVANE_DB_LEGACY_CHILD")) GTEST_SKIP() << "run by LegacyDefaults only";
  ASSERT_FALSE(paths::ensure_app_home());
  auto db = db::Db::open_app_db();
  ASSERT_TRUE(db.has_value()) << db.error();
  // Workspaces go first, because the groups import assigns groups to rows that must already exist.
  auto workspaces = db::import_legacy_workspaces(**db);
  ASSERT_TRUE(workspaces.has_value()) << workspaces.error();
  auto groups = settings::import_legacy_workspace_groups(**db);
  ASSERT_TRUE(groups.has_value()) << groups.error();
}

TEST(LegacyDefaults, ImportsFromTheRoamingFolderUnderXdgConfigHome) {
  ScratchDir dir("db-legacy-default");
  auto home = dir / "home", config = dir / "config";
  fs::create_directories(home);
  write_file(config / "com.lorbek.pallix" / "workspaces.json",
             R"([{"id":"w1","path":"/projects/app","settings":{"groupId":"g1"}}])");
  write_file(config / "com.lorbek.pallix" / "settings.json",
             R"({"workspaceGroups":[{"id":"g1","name":"Work","copiesFolder":7}]})");
  // Starts this same test binary again through /proc/self/exe, so the changed HOME and
  // XDG_CONFIG_HOME apply to the child process alone.
  auto child = dbtest::run({fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests", "--gtest_filter=LegacyChild.*"}, {}, {},
                           {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + config.string(),
                            "ORVANE_DB_LEGACY_CHILD=1"});
  ASSERT_EQ(child.status, 0) << child.out;
  // Exit status 0 would also come from a skipped test or a filter that matches nothing; the count
  // of one passed test rules both out.
  ASSERT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;

  auto app_db = home / ".orvane-desk" / "app.db";
  // sqlite3 separates columns with "|" by default. Both flags are set, and the row carries the
  // group id from the older list.
  EXPECT_EQ(dbtest::sqlite3(app_db, "SELECT id, path, name, sort_order, group_id FROM workspaces;\n"
                                    "SELECT key || '=' || value FROM meta ORDER BY key;\n"),
            "w1|/projects/app|app|0|g1\nlegacy_groups_import_v1=1\nlegacy_workspaces_import_v1=1\n");
  // The older copiesFolder is the number 7, so null is written.
  EXPECT_EQ(ordered_json::parse(read_file(home / ".orvane-desk" / "settings.json")).dump(),
            R"({"workspaceGroups":[{"id":"g1","name":"Work","sortOrder":0,"copiesFolder":null}]})");
}

}  // namespace

// The remote rows of memory, built-in agents, prompts, git, external programs,
// terminals, metrics, web devices and plugins, as a paired browser meets them:
// the real orvane-desk with a private HOME, the web server started through the
// main window's channel, and a real WebSocket client on /ws. The fixture home
// holds a workspace that is a git repository with a bare origin on disk,
// argv-recording fakes for the editor and the file manager, and two plugins
// installed from folders.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/command_table.hpp"
#include "git/fixture.hpp"
#include "git/write_support.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"
#include "web/dispatch/dispatch.hpp"

namespace remote_rows_desk_tests {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::BridgePage;
using testing_support::write_file;

// Both ids also name source folders under the home, and in text order demo.bare sorts before
// demo.remote, which the plugin test's sorted comparison relies on.
const char* const kActing = "demo.remote";  // holds assets:directory
const char* const kBare = "demo.bare";      // holds no permission

// Writes a shell script that records its arguments, one per line, in a file beside itself: running
// fakes/zed with one path leaves that path and a newline in fakes/zed.argv. The redirect
// truncates, so a second run replaces the first record. The script prints nothing and needs the
// execute bit set below, or it could not be started by name.
void argv_fake(const fs::path& path) {
  fs::create_directories(path.parent_path());
  write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.argv\"\n");
  ::chmod(path.c_str(), 0755);
}

// Builds a complete world for each test: repository, origin, fakes, desk process, main window and
// one remote session. Nothing carries over between tests, so a test may commit, revoke or clear
// freely.
class DeskRemoteRows : public ::testing::Test {
 protected:
  // The order is a chain of needs: the repository and the fakes exist before the desk starts, the
  // workspace and plugins go in through the main window, and web access is started before the
  // remote session opens. A fatal assertion here leaves SetUp early, and googletest then skips the
  // test body.
  void SetUp() override {
    gittest::init_repo(ws);
    gittest::run_git(ws, {"config", "user.name", "Remote Tester"});
    gittest::run_git(ws, {"config", "user.email", "remote@example.invalid"});
    gittest::commit_file(ws, "a.txt", "a\n", "base");
    // The bare clone is taken after the base commit, so the origin already has main when it is
    // fetched back. The names ws and origin.git are relative to the home.
    gittest::run_git(home, {"clone", "-q", "--bare", "ws", "origin.git"});
    gittest::run_git(ws, {"remote", "add", "origin", origin_url()});
    gittest::run_git(ws, {"fetch", "-q", "origin"});
    // Needs the fetch above, which creates origin/main. The upstream is what git counts ahead and
    // behind against, and it is where a plain pull takes its commits from.
    gittest::run_git(ws, {"branch", "-q", "--set-upstream-to=origin/main"});
    argv_fake(fakes / "zed");
    argv_fake(fakes / "gdbus");
    argv_fake(fakes / "prog");
    fs::create_directories(home / "pics");

    // The fakes come first in PATH, so zed and gdbus resolve to the recording scripts, while sh
    // and the other system tools are still found in /usr/bin and /bin.
    desk = std::make_unique<testing_support::DeskProcess>(
        home, std::map<std::string, std::string>{{"PATH", fakes.string() + ":/usr/bin:/bin"}});
    auto info = desk->wait_ready();
    ASSERT_TRUE(info) << desk->stderr_text();
    main = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(main->open());
    // rfind with position 0 can match only at the start of the text, so npos means that the answer
    // does not begin with "error". A payload that contains the word further in still passes.
    ASSERT_EQ(on(*main, "add_workspace", {{"path", ws.string()}}).rfind("error", 0), std::string::npos);
    // Braces around a single string give a JSON array of one element, so the acting plugin's
    // manifest gets a permission list and not a bare text. The other plugin gets an empty array.
    for (auto [id, permissions] : {std::pair{kActing, json{"assets:directory"}}, std::pair{kBare, json::array()}}) {
      auto src = home / ("src-" + std::string(id));
      write_file(src / "manifest.json", json{{"id", id}, {"name", "Demo"}, {"version", "1.0.0"}, {"tier", "js"},
                                             {"permissions", permissions}}
                                            .dump());
      write_file(src / "main.js", "console.log('remote');");
      ASSERT_EQ(on(*main, "plugin_install_from_path", {{"path", src.string()}}).rfind("error", 0), std::string::npos);
    }
    // The grant is made by the main window, not by the remote session, so the plugin test can
    // check that both see the same record. An error answer is not JSON, so parse would throw and
    // fail the setup here.
    grant = json::parse(on(*main, "plugin_asset_grant_directory", {{"pluginId", kActing}, {"path", (home / "pics").string()}}));
    web = testing_support::start_web_access(*main);
    ASSERT_EQ(web.error, "<ok>");
    remote = open_remote();
    ASSERT_TRUE(remote->open());
  }

  std::string origin_url() const { return "file://" + (home / "origin.git").string(); }
  // Gives a further session on the same web access and does not open it; the caller does that. It
  // depends on web, which SetUp fills in.
  std::unique_ptr<BridgePage> open_remote() { return web.session(); }
  // The payload's JSON text, or "error " and the error's text; an error that is
  // not a text shows as "error value " and its JSON.
  static std::string on(BridgePage& page, const std::string& cmd, const json& args = json::object()) {
    auto r = page.call(cmd, args);
    // A reply without an ok field counts as a failure. A payload comes back as JSON text, so a
    // null result reads as null and a string keeps its quotes.
    if (r.value("ok", false)) return r["payload"].dump();
    // The two prefixes keep apart an error sent as text and one sent as a JSON value. A record
    // that was serialised into a text shows as "error {", while the same record sent as an object
    // would show as "error value {", and the exact comparisons below would fail.
    return r["error"].is_string() ? "error " + r["error"].get<std::string>() : "error value " + r["error"].dump();
  }
  std::string call(const std::string& cmd, const json& args = json::object()) { return on(*remote, cmd, args); }
  // Works on the desk's database file while the desk is running, both to plant rows and to look
  // past the commands at what was stored. A result row ends in a newline, so a count of zero reads
  // "0\n" and a query without rows reads as the empty string.
  std::string sql(const std::string& statements) {
    return testing_support::sqlite_script(desk->app_home() / "app.db", statements, scratch.path());
  }

  // The order of these members matters. The paths below are initialised from scratch, so it must
  // come first. Destruction runs in reverse: the web handle and the pages go before the desk
  // process, and the directory that they all work in goes last.
  testing_support::ScratchDir scratch{"desk-remote-rows"};
  // Symbolic links in the temporary path are resolved once here, so that paths built from home
  // compare equal to ones that a program has resolved itself.
  fs::path home = fs::canonical(scratch.path());
  fs::path ws = home / "ws", fakes = home / "fakes";
  std::unique_ptr<testing_support::DeskProcess> desk;
  std::unique_ptr<BridgePage> main, remote;
  json grant;
  testing_support::WebAccess web;
};

// Proves routing and not results. Many rows name things that do not exist, such as the id "nope",
// and the service's own error is as good an answer as a payload. Only a refusal made before the
// service is reached fails the row.
TEST_F(DeskRemoteRows, EveryRowReachesItsService) {
  const auto w = ws.string();
  struct Row {
    std::string cmd;
    json args;
  };
  // The rows run from top to bottom against one desk, and some depend on earlier ones.
  // memory_clear follows memory_add, which leaves the table empty for the last check.
  // git_create_branch follows push and pull, which therefore still run on main with its upstream.
  // The terminal rows open, write to, resize and close the same id.
  const std::vector<Row> rows{
      {"memory_list", json::object()},
      {"memory_add", {{"target", "user"}, {"content", "reach"}}},
      {"memory_update", {{"id", "nope"}, {"content", "x"}}},
      {"memory_remove", {{"id", "nope"}}},
      {"memory_clear", {{"target", "user"}}},
      {"memory_pending_approve", {{"id", "nope"}}},
      {"memory_pending_reject", {{"id", "nope"}}},
      {"memory_review", {{"botId", "nope"}, {"engine", "claude"}, {"transcript", "hello"}}},
      {"list_built_in_agents", {{"locale", "en"}}},
      {"set_built_in_agent_enabled", {{"agentId", "nope"}, {"enabled", false}}},
      {"set_built_in_agent_division_enabled", {{"divisionId", "nope"}, {"enabled", false}}},
      {"get_built_in_agent_prompt", {{"agentId", "nope"}}},
      {"resolve_enabled_built_in_agent", {{"agentId", "nope"}}},
      {"prompts_list", {{"path", w}}},
      {"prompts_dirs", {{"path", w}}},
      {"prompts_create", {{"path", w}, {"scope", "workspace"}, {"name", "reach"}, {"content", "body"}}},
      {"prompts_update", {{"path", w}, {"promptPath", "/nope.md"}, {"updates", json::object()}}},
      {"prompts_delete", {{"path", w}, {"promptPath", "/nope.md"}}},
      {"prompts_move", {{"path", w}, {"promptPath", "/nope.md"}, {"scope", "global"}}},
      {"git_status", {{"path", w}}},
      {"git_repository_summaries", {{"paths", {w}}}},
      {"git_file_colors", {{"path", w}, {"files", {"a.txt"}}}},
      {"git_tree_status", {{"levels", {{{"path", w}, {"files", {"a.txt"}}, {"directories", json::array()}}}}}},
      {"git_diff", {{"path", w}, {"staged", false}, {"file", "a.txt"}}},
      {"git_stage", {{"path", w}, {"files", {"a.txt"}}}},
      {"git_unstage", {{"path", w}, {"files", {"a.txt"}}}},
      {"git_discard", {{"path", w}, {"files", {"nope.txt"}}}},
      {"git_commit", {{"path", w}, {"message", ""}}},
      {"git_push", {{"path", w}}},
      {"git_pull", {{"path", w}}},
      {"git_branches", {{"path", w}}},
      {"git_checkout", {{"path", w}, {"branch", "nope"}}},
      {"git_create_branch", {{"path", w}, {"name", "reach-branch"}}},
      {"open_workspace_in", {{"path", w}, {"app", "zed"}}},
      {"open_custom_program", {{"path", w}, {"executablePath", (fakes / "prog").string()}}},
      {"get_program_icon", {{"executablePath", "/bin/sh"}}},
      {"reveal_in_file_manager", {{"path", (ws / "a.txt").string()}}},
      {"terminal_open", {{"id", "reach"}, {"cwd", w}, {"cols", 80}, {"rows", 24}}},
      {"terminal_write", {{"id", "reach"}, {"data", "true\n"}}},
      {"terminal_resize", {{"id", "reach"}, {"cols", 100}, {"rows", 30}}},
      {"terminal_close", {{"id", "reach"}}},
      {"app_metrics", json::object()},
      {"performance_diagnostics", json::object()},
      {"performance_diagnostics_enabled", json::object()},
      {"performance_diagnostics_set_enabled", {{"enabled", false}}},
      {"web_access_status", json::object()},
      {"web_devices", json::object()},
      {"web_device_approve", {{"id", "nope"}}},
      {"web_device_revoke", {{"id", "nope"}}},
      {"plugin_list", json::object()},
      {"plugin_read_artwork", {{"id", kActing}, {"path", "icon.png"}}},
      {"plugin_read_file", {{"id", kActing}, {"name", "main.js"}}},
      {"plugin_storage_get", {{"id", kActing}, {"key", "k"}}},
      {"plugin_asset_grant_directory", {{"pluginId", kActing}, {"path", (home / "pics").string()}}},
      {"plugin_asset_list_directories", {{"pluginId", kActing}}},
      {"plugin_asset_revoke_directory", {{"pluginId", kActing}, {"grantId", "nope"}}},
      {"plugin_reveal_path", {{"pluginId", kActing}, {"path", (home / "pics").string()}}},
  };
  // The table covers 67 of the remote names, but not the relay's rows and the
  // marketplace's, which reach the network and are shown in process against
  // the Git-host fake.
  const std::set<std::string_view> elsewhere{"web_relay_status",   "web_relay_start",           "web_relay_stop",
                                             "web_relay_unattended", "relay_deploy_pack",       "relay_deploy",
                                             "plugin_fetch_index", "plugin_fetch_featured",     "plugin_fetch_market_readme",
                                             "plugin_check_updates"};
  // Holds views into the strings of rows, which stay valid because rows is const and outlives the
  // set. The insert below fails on a command listed twice.
  std::set<std::string_view> listed;
  for (auto& row : rows) {
    EXPECT_NE(dispatch::find_remote_command(row.cmd), nullptr) << row.cmd;
    EXPECT_FALSE(elsewhere.count(row.cmd)) << row.cmd;
    EXPECT_TRUE(listed.insert(row.cmd).second) << row.cmd;
  }
  // The 57 rows and the 10 names above make 67, so a row added or dropped must change this number
  // too. It is not the count of everything a remote session may call: bot_create and
  // plugin_list_engines are called remotely in later tests and are in neither list.
  EXPECT_EQ(listed.size() + elsewhere.size(), 67u);

  for (auto& row : rows) {
    auto answer = call(row.cmd, row.args);
    // These are prefixes of what on() returns, so they include its own "error " in front. The
    // other errors pass, for example one that says an id was not found.
    for (std::string refusal : {"error unknown command", "error invalid args", "error command "})
      EXPECT_NE(answer.rfind(refusal, 0), 0u) << row.cmd << ": " << answer;
  }
  // Rows that ran their service left its traces on this computer.
  EXPECT_EQ(testing_support::read_file(fakes / "zed.argv"), w + "\n");
  // Only the fact that the fake ran is checked here, not the arguments it was given.
  EXPECT_TRUE(fs::exists(fakes / "gdbus.argv"));
  // The branch row both creates the branch and switches to it. The earlier checkout of "nope" left
  // no trace.
  EXPECT_EQ(gittest::git_line(ws, {"rev-parse", "--abbrev-ref", "HEAD"}), "reach-branch");
  EXPECT_EQ(sql("SELECT content FROM memory_entries;"), "");  // added, then cleared
}

TEST_F(DeskRemoteRows, MemoryRowsAnswerTheirErrorsAsJsonText) {
  auto bot = json::parse(call("bot_create", {{"input", {{"name", "Mem"}}}}))["id"].get<std::string>();
  // The pending writes are planted directly in the table. p1 is for the user and has an empty
  // bot_id, while p2 belongs to the bot just created, so the views below can tell the two scopes
  // apart.
  sql("INSERT INTO pending_memory_writes(id, op, target, bot_id, content, origin, created_at) VALUES"
      "('p1', 'add', 'user', '', 'short answers', 'agent', 5),"
      "('p2', 'add', 'memory', '" + bot + "', 'likes cake', 'review', 6);");
  // A missing bot id and one of blanks only must give the same view: no bot memory at all, shown
  // as null, and just the user's pending write. p2 stays hidden because no bot was named.
  for (json args : {json::object(), json{{"botId", " \t"}}}) {
    auto view = json::parse(call("memory_list", args));
    EXPECT_TRUE(view["memory"].is_null()) << args;
    ASSERT_EQ(view["pending"].size(), 1u) << args;
    EXPECT_EQ(view["pending"][0]["id"], "p1");
  }
  // For the user target the bot id is dropped and not stored, which is why the entry comes back
  // with an empty botId although one was sent. This entry is also the one that a later
  // memory_clear counts.
  auto user_entry = json::parse(call("memory_add", {{"target", "user"}, {"botId", bot}, {"content", "likes tea"}}));
  EXPECT_EQ(user_entry["botId"], "");
  EXPECT_EQ(user_entry["source"], "user");

  // The phrase has 12 characters, so the loop stops after 117 rounds at 1404, the first multiple
  // of 12 that is not below 1400. That is more than the user memory accepts, and it gives the
  // limit error.
  std::string many_words;
  while (many_words.size() < 1400) many_words += "plain words ";
  struct Case {
    std::string cmd;
    json args;
    std::string answer;  // exact, or a prefix when it ends in "..."
  };
  // The order carries meaning. The refused adds store nothing, so clearing the bot's memory
  // answers 0, and clearing the user's answers 1 for "likes tea"; the foreign bot id there is
  // ignored. Target names are case-sensitive. The first reject of p2 returns the dropped write,
  // and the second no longer finds it.
  const std::vector<Case> cases{
      {"memory_add", {{"target", "memory"}, {"content", "x"}},
       R"(error {"code":"bad_scope","message":"memory target requires a bot id"})"},
      {"memory_add", {{"target", "memory"}, {"botId", "  "}, {"content", "x"}},
       R"(error {"code":"bad_scope","message":"memory target requires a bot id"})"},
      {"memory_add", {{"target", "Memory"}, {"botId", bot}, {"content", "never stored"}},
       R"(error {"code":"bad_target","message":"unknown memory target: Memory"})"},
      {"memory_clear", {{"target", "USER"}}, R"(error {"code":"bad_target","message":"unknown memory target: USER"})"},
      {"memory_add", {{"target", "user"}, {"content", many_words}},
       R"(error {"code":"limit","message":"memory is full: ...)"},
      {"memory_clear", {{"target", "memory"}, {"botId", bot}}, "0"},
      {"memory_clear", {{"target", "user"}, {"botId", "someone-else"}}, "1"},
      {"memory_remove", {{"id", "nope"}}, R"(error {"code":"not_found","message":"memory entry not found: nope"})"},
      {"memory_pending_reject", {{"id", "p2"}}, "<p2>"},
      {"memory_pending_reject", {{"id", "p2"}}, R"(error {"code":"not_found","message":"pending write not found: p2"})"},
      {"memory_add", {{"content", "x"}}, "error invalid args: missing field `target`..."},
  };
  for (auto& c : cases) {
    auto answer = call(c.cmd, c.args);
    // A marker stands in the table because the full answer is long and contains the bot's id,
    // which is known only at run time.
    if (c.answer == "<p2>")  // the write that was dropped
      EXPECT_EQ(answer, json({{"id", "p2"}, {"op", "add"}, {"target", "memory"}, {"botId", bot},
                              {"content", "likes cake"}, {"origin", "review"}, {"createdAt", 6}})
                            .dump());
    else if (c.answer.ends_with("..."))
      EXPECT_EQ(answer.substr(0, c.answer.size() - 3), c.answer.substr(0, c.answer.size() - 3)) << c.args;
    else
      EXPECT_EQ(answer, c.answer) << c.cmd << " " << c.args;
    if (answer.rfind("error {", 0) == 0) {
      // The text is one JSON record: code and message first, the counts after.
      auto record = ordered_json::parse(answer.substr(6));
      // The ordered type keeps the keys as they stood in the text. Plain json sorts them, which
      // would give code, limit, message, used and hide a change of order.
      std::vector<std::string> keys;
      for (auto& [k, v] : record.items()) keys.push_back(k);
      auto want = record["code"] == "limit" ? std::vector<std::string>{"code", "message", "used", "limit"}
                                            : std::vector<std::string>{"code", "message"};
      EXPECT_EQ(keys, want) << answer;
    }
  }
  EXPECT_EQ(sql("SELECT count(*) FROM memory_entries;"), "0\n");
  // p1 survives because the rejects named only p2, and clearing the user's memory leaves writes
  // that are still pending alone.
  EXPECT_EQ(sql("SELECT id FROM pending_memory_writes;"), "p1\n");
}

TEST_F(DeskRemoteRows, EdgesOfTheOtherRows) {
  // The path of this prompt is taken from the answer, so that a case below can delete it and the
  // last line can check that the file itself is gone.
  auto created = json::parse(
      call("prompts_create", {{"path", ws.string()}, {"scope", "workspace"}, {"name", "gone"}, {"content", "c"}}));
  struct Case {
    std::string cmd;
    json args;
    std::string answer;  // exact, or a prefix when it ends in "..."
  };
  // An app of quotes and blanks counts as missing, just like no app at all. Closing a terminal
  // that was never opened is no error, and revoking an unknown device answers false. A width of
  // 65536 is one more than 16 unsigned bits can hold, so it is refused as an invalid argument and
  // no terminal is opened.
  const std::vector<Case> cases{
      {"web_relay_unattended_set", {{"enabled", true}}, "error unknown command: web_relay_unattended_set"},
      {"git_diff", {{"path", ws.string()}, {"file", "a.txt"}}, "error invalid args: missing field `staged`..."},
      {"open_workspace_in", {{"path", ws.string()}}, "error Missing app"},
      {"open_workspace_in", {{"path", ws.string()}, {"app", " '' "}}, "error Missing app"},
      {"terminal_close", {{"id", "never-opened"}}, "null"},
      {"prompts_delete", {{"path", ws.string()}, {"promptPath", created["path"]}}, "true"},
      {"web_device_revoke", {{"id", "nope"}}, "false"},
      {"git_tree_status", {{"levels", {{{"path", ws.string()}, {"files", json::array()}}}}},
       "error invalid args: missing field `directories`..."},
      {"terminal_open", {{"id", "t"}, {"cwd", "/"}, {"cols", 65536}, {"rows", 1}}, "error invalid args: ..."},
      {"performance_diagnostics_set_enabled", {{"enabled", "yes"}}, "error invalid args: invalid type: string..."},
  };
  for (auto& c : cases) {
    auto answer = call(c.cmd, c.args);
    // Drops the three dots and compares only that many leading characters. An answer shorter than
    // the prefix still fails, because substr then returns less text.
    if (c.answer.ends_with("..."))
      EXPECT_EQ(answer.substr(0, c.answer.size() - 3), c.answer.substr(0, c.answer.size() - 3)) << c.cmd << " " << c.args;
    else
      EXPECT_EQ(answer, c.answer) << c.cmd << " " << c.args;
  }
  EXPECT_FALSE(fs::exists(created["path"].get<std::string>()));
}

// The output events of a terminal, concatenated, until `needle` shows.
std::string output_until(BridgePage& page, const std::string& id, const std::string& needle) {
  std::string text;
  // Adds the data of one frame to the text, skipping other events and other terminals. A frame's
  // payload is a list and may carry several pieces for several ids.
  auto take = [&](const json& frame) {
    if (frame.value("name", "") != "terminal://output") return;
    for (auto& p : frame["payload"])
      if (p["id"] == id) text += p["data"].get<std::string>();
  };
  // Output may have arrived while the page was busy with a call, so the events that it has already
  // collected are read before waiting for new ones.
  for (auto& e : page.events) take(e);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // The search runs over the joined text because a needle may be split between two frames. The
  // deadline is checked only between reads, and a single read may itself wait 15 seconds. On a
  // timeout the text so far is returned, and the caller's own check then fails.
  while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto frame = page.read_within(std::chrono::milliseconds(15000));
    if (frame.is_null()) break;
    take(frame);
  }
  return text;
}

TEST_F(DeskRemoteRows, TerminalOutputReachesEverySession) {
  // The second session is open before the terminal is, so it cannot miss the start of the output.
  // It never calls terminal_open itself.
  auto second = open_remote();
  ASSERT_TRUE(second->open());
  ASSERT_EQ(call("terminal_open", {{"id", "rt"}, {"cwd", ws.string()}, {"cols", 80}, {"rows", 24}}), "null");
  // The shell computes the 42. The terminal's echo of the typed line shows the unevaluated
  // expression, so "remote-42-mark" can appear only if the command really ran.
  ASSERT_EQ(call("terminal_write", {{"id", "rt"}, {"data", "echo remote-$((6*7))-mark\n"}}), "null");
  EXPECT_NE(output_until(*remote, "rt", "remote-42-mark").find("remote-42-mark"), std::string::npos);
  EXPECT_NE(output_until(*second, "rt", "remote-42-mark").find("remote-42-mark"), std::string::npos);
  EXPECT_EQ(call("terminal_close", {{"id", "rt"}}), "null");
  // After the close the id is unknown again. A write to it is an error, unlike a close of an
  // unknown id, which answers null.
  EXPECT_EQ(call("terminal_write", {{"id", "rt"}, {"data", "x"}}), "error Terminal session not found");
}

TEST_F(DeskRemoteRows, CommitPushAndPullAgainstTheBareOrigin) {
  const auto w = ws.string();
  write_file(ws / "b.txt", "from the phone\n");
  ASSERT_EQ(call("git_stage", {{"path", w}, {"files", {"b.txt"}}}), "null");
  // The commit command answers the new commit's id as a JSON string, hence the parse. That id is
  // compared with HEAD here and with the origin's main after the push.
  auto id = json::parse(call("git_commit", {{"path", w}, {"message", "remote commit"}})).get<std::string>();
  EXPECT_EQ(gittest::git_line(ws, {"rev-parse", "HEAD"}), id);
  EXPECT_EQ(gittest::git_line(ws, {"log", "-1", "--format=%s"}), "remote commit");
  ASSERT_EQ(call("git_push", {{"path", w}}), "null");
  EXPECT_EQ(gittest::git_line(home / "origin.git", {"rev-parse", "main"}), id);

  // Another clone moves the origin on; the pull brings it here.
  gittest::run_git(home, {"clone", "-q", origin_url(), "other"});
  // An identity set in a repository's own configuration is not copied by a clone, so this one
  // needs its own before it can commit. The clone was made after the push above, so its commit
  // builds on the remote commit and its own push is a fast-forward.
  gittest::run_git(home / "other", {"config", "user.name", "Other"});
  gittest::run_git(home / "other", {"config", "user.email", "other@example.invalid"});
  gittest::commit_file(home / "other", "c.txt", "upstream\n", "upstream");
  gittest::run_git(home / "other", {"push", "-q", "origin", "main"});
  ASSERT_EQ(call("git_pull", {{"path", w}}), "null");
  // Equal ids show that the pull moved the branch forward without a merge commit, which would have
  // given HEAD an id that the origin lacks.
  EXPECT_EQ(gittest::git_line(ws, {"rev-parse", "HEAD"}), gittest::git_line(home / "origin.git", {"rev-parse", "main"}));
  EXPECT_EQ(testing_support::read_file(ws / "c.txt"), "upstream\n");
  auto status = json::parse(call("git_status", {{"path", w}}));
  EXPECT_EQ(status["ahead"], 0);
  EXPECT_EQ(status["behind"], 0);
}

TEST_F(DeskRemoteRows, PluginRowsActForTheNamedPluginUnderItsPermissions) {
  EXPECT_EQ(call("plugin_read_file", {{"id", kActing}, {"name", "main.js"}}), R"("console.log('remote');")");
  auto grants = json::parse(call("plugin_asset_list_directories", {{"pluginId", kActing}}));
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0]["grantId"], grant["grantId"]);
  // The grant made by the main window is revoked by the remote session, and the main window then
  // sees an empty list: both work on one set of grants. The list must be read before this line.
  EXPECT_EQ(call("plugin_asset_revoke_directory", {{"pluginId", kActing}, {"grantId", grant["grantId"]}}), "null");
  EXPECT_EQ(on(*main, "plugin_asset_list_directories", {{"pluginId", kActing}}), "[]");
  auto listed = json::parse(call("plugin_list"));
  std::vector<std::string> ids;
  for (auto& p : listed) ids.push_back(p["id"]);
  // Sorted first, so the test does not depend on the order in which plugins are listed.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{kBare, kActing}));
  // The same rows for the plugin that lacks the permission.
  EXPECT_EQ(call("plugin_asset_grant_directory", {{"pluginId", kBare}, {"path", (home / "pics").string()}}),
            std::string("error ") + kBare + ": missing assets:directory permission");
  // The two refusals word the missing permission differently, and both texts are matched exactly.
  EXPECT_EQ(call("plugin_list_engines", {{"pluginId", kBare}}),
            std::string("error ") + kBare + ": missing permission host:models");
}

}  // namespace remote_rows_desk_tests

// The bot commands as the front end meets them: the real orvane-desk with a
// private HOME (and XDG_DATA_HOME, which GLib reads once per process, so each
// trash case gets a program of its own), every call on the window's command
// channel; and the start-up imports of the older agent lists against that HOME.
#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_file;
using testing_support::write_file;

// Folds an answer into one comparable string. A failure without an "error" member gives the whole
// answer as text, so a mismatch still shows what came back.
std::string desk_error(const json& r) { return r.value("ok", false) ? "<ok>" : r.value("error", r.dump()); }

// The search resumes behind the inserted text, so a replacement containing the searched text does
// not loop: replacing "a" by "aa" in "aa" ends with "aaaa". An empty `from` would match forever
// and must not be passed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A bot.json as an older build or a hand edit left it.
std::string stored_bot(const std::string& id, const std::string& name, bool pinned, std::uint64_t updated) {
  // The slug joins the update time and the byte length of the name: "beta" at 1000 gives
  // "s-1000-4", and "Ø", two bytes in UTF-8, gives "s-1000-2". That keeps the four bots of the
  // listing test apart. Soul and runtime are left out on purpose, so reading such a file has to
  // supply them.
  return json({{"id", id},
               {"slug", "s-" + std::to_string(updated) + "-" + std::to_string(name.size())},
               {"name", name},
               {"avatar", {{"type", "generated"}}},
               {"source", "custom"},
               {"pinned", pinned},
               {"schemaVersion", 1},
               {"createdAt", 1},
               {"updatedAt", updated}})
      .dump();
}

// Gives each test its own home and its own running program. Files that start-up should find must
// be written before start() is called; afterwards the tests talk to the program through the page
// and check its files directly on disk.
class DeskBots : public ::testing::Test {
 protected:
  // The page needs the port and token that the program reports once it is ready. An ASSERT here
  // returns only from this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE; otherwise they
  // would go on with a null page.
  void start(std::map<std::string, std::string> env = {}) {
    desk = std::make_unique<testing_support::DeskProcess>(home, std::move(env));
    auto info = desk->wait_ready();
    ASSERT_TRUE(info) << desk->stderr_text();
    page = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(page->open());
  }
  json call(const std::string& cmd, const json& args = json::object()) { return page->call(cmd, args); }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a refused
  // create the test therefore goes on with whatever payload there is, possibly null.
  json created(const json& input) {
    auto r = call("bot_create", {{"input", input}});
    EXPECT_EQ(desk_error(r), "<ok>") << input.dump();
    return r["payload"];
  }

  testing_support::ScratchDir scratch{"desk-bots"};
  // Resolved once, so that paths compared with the program's output do not differ merely by a
  // symbolic link in the temporary folder.
  const fs::path home = fs::canonical(scratch.path());
  const fs::path app_home = home / ".orvane-desk";
  const fs::path bots = app_home / "bots";
  std::unique_ptr<testing_support::DeskProcess> desk;
  // Members are destroyed in reverse order: the page goes first, then the program, and the scratch
  // folder last, after nothing here uses it any more. Keep this order when adding members.
  std::unique_ptr<testing_support::BridgePage> page;
};

TEST_F(DeskBots, CreateListChangeAndCopyThroughTheRealProgram) {
  write_file(bots / "o" / "bot.json", stored_bot("o", "Ø", false, 1000));
  write_file(bots / "b" / "bot.json", stored_bot("b", "beta", false, 1000));
  write_file(bots / "p" / "bot.json", stored_bot("p", "pinned", true, 5));
  write_file(bots / "alpha" / "bot.json", stored_bot("alpha", "Alpha", false, 1000));
  ASSERT_NO_FATAL_FAILURE(start());

  auto listed = call("bot_list");
  ASSERT_EQ(desk_error(listed), "<ok>");
  std::vector<std::string> names;
  for (const auto& b : listed["payload"]) names.push_back(b["name"]);
  // The pinned bot leads although its update time of 5 is the oldest. The other three tie at 1000,
  // so their order shows the tie-break.
  EXPECT_EQ(names, (std::vector<std::string>{"pinned", "Alpha", "beta", "Ø"}));
  // The planted files hold neither a soul nor a runtime; the listing fills in an empty text and
  // the "ask" mode.
  EXPECT_EQ(listed["payload"][0]["soul"], "");
  EXPECT_EQ(listed["payload"][0]["runtime"]["permissionMode"], "ask");

  // Only a name: a UUID folder with its three files, bot.json as the golden file has it.
  auto made = created({{"name", "小助手"}});
  const std::string id = made["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(bots / id)) files.push_back(e.path().filename());
  // Directory iteration has no fixed order. Sorting by bytes puts the upper-case names ahead of
  // bot.json.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"AGENTS.md", "SOUL.md", "bot.json"}));
  auto golden = read_file(fs::path(ORVANE_TEST_SOURCE_DIR) / "fixtures" / "bots" / "name_only.json");
  // The golden file has placeholders for what differs on each run: the first six characters of the
  // id, the whole id and the creation time. One time serves for both stamps, which are checked to
  // be equal below. Comparing the full text also pins key order and indentation.
  golden = replaced(replaced(golden, "@ID6@", id.substr(0, 6)), "@ID@", id);
  golden = replaced(golden, "@TIME@", std::to_string(made["createdAt"].get<std::uint64_t>()));
  EXPECT_EQ(read_file(bots / id / "bot.json"), golden);
  EXPECT_EQ(made["updatedAt"], made["createdAt"]);
  EXPECT_EQ(made["avatar"], json({{"type", "generated"}}));
  EXPECT_EQ(made["instructions"], "");

  auto hued = created({{"name", "Hue"}, {"avatar", {{"type", "generated"}, {"hue", 220}, {"shape", "x"}}}});
  // The exact text shows two things: the whole number 220 is stored as 220.0, and the unknown
  // "shape" member is dropped, since the object closes right after the hue.
  EXPECT_NE(read_file(bots / hued["id"].get<std::string>() / "bot.json")
                .find("  \"avatar\": {\n    \"type\": \"generated\",\n    \"hue\": 220.0\n  },\n"),
            std::string::npos);

  // One table of calls: the command, its arguments, and the answer's error or what to check.
  auto bot_file = [&](const json& bot) { return read_file(bots / bot["id"].get<std::string>() / "bot.json"); };
  // An explicit slug of "-2" stays as given. " @MyBot" loses its leading blank and at sign and is
  // lower-cased to "mybot", so "MYBOT" collides with it and gets the suffix "-2".
  EXPECT_EQ(created({{"name", "Dash"}, {"slug", "-2"}})["slug"], "-2");
  EXPECT_EQ(created({{"name", "Mine"}, {"slug", " @MyBot"}})["slug"], "mybot");
  EXPECT_EQ(created({{"name", "Mine"}, {"slug", "MYBOT"}})["slug"], "mybot-2");
  // The source is matched by exact case: "Builtin" falls back to "custom", while "builtin" below
  // is kept. The builtinId survives the fallback, but a pinned flag passed at creation has no
  // effect.
  auto builtin = created({{"name", "B"}, {"source", "Builtin"}, {"builtinId", "agency-agents:x"}, {"pinned", true}});
  EXPECT_EQ(builtin["source"], "custom");
  EXPECT_EQ(builtin["builtinId"], "agency-agents:x");
  EXPECT_EQ(builtin["pinned"], false);
  EXPECT_EQ(created({{"name", "C"}, {"source", "builtin"}})["source"], "builtin");

  const auto before = bot_file(made);
  auto same = call("bot_update", {{"id", id}, {"patch", json::object()}});
  ASSERT_EQ(desk_error(same), "<ok>");
  auto moved = same["payload"];
  // Equality is allowed because both calls may fall within the same clock unit.
  EXPECT_GE(moved["updatedAt"].get<std::uint64_t>(), made["updatedAt"].get<std::uint64_t>());
  // Puts the old time back, so that the comparison covers every other field. The file text gets
  // the same treatment below, showing that an empty patch changes nothing but the stamp.
  moved["updatedAt"] = made["updatedAt"];
  EXPECT_EQ(moved, made);
  EXPECT_EQ(replaced(bot_file(same["payload"]), std::to_string(same["payload"]["updatedAt"].get<std::uint64_t>()),
                     std::to_string(made["updatedAt"].get<std::uint64_t>())),
            before);

  auto full = call("bot_update", {{"id", id},
                                  {"patch",
                                   {{"runtime",
                                     {{"kind", "codex"},
                                      {"model", " gpt "},
                                      {"cwd", "/w"},
                                      {"extraArgs", {"-v"}},
                                      {"permissionMode", "full"}}}}}});
  EXPECT_EQ(full["payload"]["runtime"]["model"], "gpt");
  auto bare = call("bot_update", {{"id", id}, {"patch", {{"runtime", {{"kind", "claude-code"}, {"permissionMode", "auto-safe"}}}}}});
  // A runtime patch replaces the whole object instead of merging. The model, folder and extra
  // arguments set just before are gone, leaving nulls and an empty list.
  EXPECT_EQ(bare["payload"]["runtime"], json({{"kind", "claude-code"}, {"model", nullptr}, {"cwd", nullptr},
                                              {"extraArgs", json::array()}, {"permissionMode", "auto-safe"}}));

  const auto unchanged = bot_file(made);
  auto gemini = call("bot_update", {{"id", id}, {"patch", {{"name", "Valid"}, {"runtime", {{"kind", "gemini"}, {"permissionMode", "ask"}}}}}});
  EXPECT_EQ(desk_error(gemini), "Unknown runtime: gemini");
  // The patch pairs a valid name with an unknown runtime. The unchanged file shows that validation
  // comes before any write, so the name is not applied on its own.
  EXPECT_EQ(bot_file(made), unchanged);

  // These lengths sit at the cut-off for a copy's name. 63 letters leave room for one more
  // character, the space that follows the original name, while 64 leave none. The slug is cut at
  // 48 letters, and the "-2" that sets the copy apart comes on top, making 50 characters.
  const std::string name63(63, 'n'), name64(64, 'm');
  auto long63 = created({{"name", name63}});
  auto long64 = created({{"name", name64}});
  auto copy63 = call("bot_duplicate", {{"id", long63["id"]}})["payload"];
  auto copy64 = call("bot_duplicate", {{"id", long64["id"]}})["payload"];
  EXPECT_EQ(copy63["name"], name63 + " ");
  EXPECT_EQ(copy63["slug"], std::string(48, 'n') + "-2");
  EXPECT_EQ(copy64["name"], name64);
  EXPECT_EQ(copy64["slug"], std::string(48, 'm') + "-2");
  EXPECT_NE(copy64["id"], long64["id"]);

  // Ids that are no plain folder name reach nothing, though folders of those
  // names exist here and a bot.json lies just above bots/.
  write_file(app_home / "bot.json", stored_bot("up", "Up", false, 1));
  write_file(bots / "a" / "b" / "bot.json", stored_bot("a/b", "AB", false, 1));
  write_file(bots / "a\\b" / "bot.json", stored_bot("a\\b", "Backslash", false, 1));
  write_file(bots / "c:x" / "bot.json", stored_bot("c:x", "Colon", false, 1));
  // An id joined to the bots folder unchecked would reach these files: ".." leads to the bot.json
  // in the app home, and "a/b" to the nested folder.
  const std::vector<fs::path> planted = {app_home / "bot.json", bots / "a" / "b" / "bot.json",
                                         bots / "a\\b" / "bot.json", bots / "c:x" / "bot.json"};
  std::vector<std::string> texts;
  for (const auto& p : planted) texts.push_back(read_file(p));
  // Such ids are treated like bots that do not exist: update and duplicate answer null and delete
  // answers false, with no error raised.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:x"}) {
    auto changed = call("bot_update", {{"id", bad}, {"patch", {{"name", "Hijacked"}}}});
    EXPECT_EQ(desk_error(changed), "<ok>") << bad;
    EXPECT_EQ(changed["payload"], nullptr) << bad;
    EXPECT_EQ(call("bot_duplicate", {{"id", bad}})["payload"], nullptr) << bad;
    EXPECT_EQ(call("bot_delete", {{"id", bad}})["payload"], false) << bad;
  }
  // Checked after all the calls, so a rename or a delete that got through despite its answer would
  // show up here.
  for (std::size_t i = 0; i < planted.size(); ++i) EXPECT_EQ(read_file(planted[i]), texts[i]) << planted[i];

  // Arguments that do not read fail before any work, in the shell's words.
  const std::pair<json, std::string> refused[] = {
      {json{{"cmd", "bot_create"}, {"args", json::object()}},
       "invalid args `input` for command `bot_create`: command bot_create missing required key input"},
      {json{{"cmd", "bot_create"}, {"args", {{"input", {{"title", "t"}}}}}},
       "invalid args `input` for command `bot_create`: missing field `name`"},
      {json{{"cmd", "bot_create"}, {"args", {{"input", {{"name", nullptr}}}}}},
       "invalid args `input` for command `bot_create`: invalid type: null, expected a string"},
      {json{{"cmd", "bot_update"}, {"args", {{"id", id}, {"patch", {{"pinned", "yes"}}}}}},
       "invalid args `patch` for command `bot_update`: invalid type: string \"yes\", expected a boolean"},
      {json{{"cmd", "bot_update"},
            {"args",
             {{"id", id},
              {"patch",
               {{"memory", {{"enabled", true}, {"writeApproval", false}, {"memoryCharLimit", 1}, {"reviewEnabled", true}}}}}}}},
       "invalid args `patch` for command `bot_update`: missing field `reviewEveryNTurns`"},
      {json{{"cmd", "bot_update"}, {"args", {{"id", id}}}},
       "invalid args `patch` for command `bot_update`: command bot_update missing required key patch"},
      {json{{"cmd", "bot_delete"}, {"args", json::object()}},
       "invalid args `id` for command `bot_delete`: command bot_delete missing required key id"},
  };
  for (const auto& [request, message] : refused)
    EXPECT_EQ(desk_error(call(request["cmd"], request["args"])), message) << request.dump();
  // Several refused updates carried this bot's real id; its file must still have the bytes it had
  // before them.
  EXPECT_EQ(bot_file(made), unchanged);
}

TEST_F(DeskBots, DeleteMovesTheFolderIntoTheTrash) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto made = created({{"name", "Trash me"}});
  const std::string id = made["id"];
  EXPECT_EQ(call("bot_delete", {{"id", id}})["payload"], true);
  EXPECT_FALSE(fs::exists(bots / id));
  // The trash location when XDG_DATA_HOME is unset. The folder itself goes under files/, and a
  // record of where it came from under info/.
  const auto trash = home / ".local" / "share" / "Trash";
  EXPECT_TRUE(fs::is_regular_file(trash / "files" / id / "bot.json"));
  // The record escapes special characters in the path, so this plain comparison needs a scratch
  // path without any.
  EXPECT_NE(read_file(trash / "info" / (id + ".trashinfo")).find("Path=" + (bots / id).string()), std::string::npos);
  // The folder has left bots/, so a second delete finds no bot and answers false.
  EXPECT_EQ(call("bot_delete", {{"id", id}})["payload"], false);
  EXPECT_EQ(desk->stderr_text().find("removing permanently"), std::string::npos);
}

TEST_F(DeskBots, DeleteRemovesTheFolderWhenThereIsNoTrash) {
  write_file(home / "not-a-folder", "x");
  // The data folder would have to be created below a regular file, which cannot work whatever the
  // user's rights, so moving to the trash must fail.
  ASSERT_NO_FATAL_FAILURE(start({{"XDG_DATA_HOME", (home / "not-a-folder" / "share").string()}}));
  auto made = created({{"name", "No trash"}});
  const std::string id = made["id"];
  // The caller still gets true: falling back to permanent removal counts as a successful delete,
  // and only the log tells the two apart.
  EXPECT_EQ(call("bot_delete", {{"id", id}})["payload"], true);
  EXPECT_FALSE(fs::exists(bots / id));
  const auto err = desk->stderr_text();
  const auto line = "[bots] trash " + (bots / id).string() + " failed (";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  // Searches onward from the start of the message, leaving the reason in the parentheses open.
  EXPECT_NE(err.find("); removing permanently\n", err.find(line)), std::string::npos) << err;
}

TEST_F(DeskBots, StartUpImportsTheOlderAgentLists) {
  // The second entry has a blank name and must be skipped without stopping the import of the
  // first.
  write_file(app_home / "agents.json",
             R"({"agents":[{"id":"helper","name":"Helper","prompt":" Help. ","createdAt":42},{"name":"  "}]})");
  const auto legacy = home / ".pallix" / "agent.json";
  // The time is written as 1.0 where an integer is required, so this file fails to parse. 39
  // characters precede the number, which gives the column 40 expected in the message below.
  write_file(legacy, R"({"agents":{"k":{"name":"K","createdAt":1.0}}})");
  ASSERT_NO_FATAL_FAILURE(start());
  auto listed = call("bot_list");
  // Only the helper arrives: the blank entry is skipped and K is lost with its unreadable file.
  // The failure of one list does not stop the other, and the helper keeps its creation time while
  // its prompt is trimmed into the soul.
  ASSERT_EQ(listed["payload"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["payload"][0]["soul"], "Help.");
  EXPECT_EQ(listed["payload"][0]["createdAt"], 42);
  const auto err = desk->stderr_text();
  EXPECT_NE(err.find("[bots] legacy agent import failed: parse " + legacy.string() +
                     ": invalid type: floating-point number `1.0`, expected a signed 64-bit integer at line 1 column 40\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[bots] skipping migration of blank-named agent \n"), std::string::npos) << err;
  EXPECT_NE(err.find("[bots] migrated 1 agent(s) to bots\n"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(app_home / "agents.json.v1"));
  // Comparing the full output also shows that the failed import recorded no key of its own
  // containing "agent".
  EXPECT_EQ(testing_support::sqlite_script(app_home / "app.db",
                                           "SELECT key FROM meta WHERE key LIKE '%agent%' ORDER BY key;", scratch.path()),
            "agents_to_bots_migration_v1\n");
}

}  // namespace

// What a command keeps or answers of its arguments comes out with every
// object's members in the order the caller wrote them, over the desktop's
// command channel and over web access /ws alike: the real orvane-desk with a
// private HOME, calls sent as raw text, the files it writes read back.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"

namespace ordered_args_desk_tests {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using testing_support::BridgePage;

// Names out of order at every level, arrays of objects inside.
const std::string kGiven = R"({"zeta":1,"alpha":{"y":1,"x":[{"b":2,"a":1}]},"mid":null})";

class OrderedArgsDesk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws);
    fs::create_directories(ws_remote);
    desk = std::make_unique<testing_support::DeskProcess>(home);
    auto info = desk->wait_ready();
    ASSERT_TRUE(info) << desk->stderr_text();
    main = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(main->open());
    ASSERT_EQ(testing_support::wait_for_app_db(*main), "<ok>");
    auto web = testing_support::start_web_access(*main);
    ASSERT_EQ(web.error, "<ok>");
    remote = web.session();
    ASSERT_TRUE(remote->open());
  }

  // Sends the call as written and reads frames up to its answer, parsed in
  // the order its text gives.
  ojson answer(BridgePage& page, const std::string& cmd, const std::string& args) {
    const int id = next_id++;
    page.send(R"({"type":"invoke","id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}");
    for (;;) {
      auto frame = ojson::parse(page.read_text(30));
      if (frame.value("type", "") == "response" && frame.value("id", -1) == id) return frame;
    }
  }
  std::string payload(BridgePage& page, const std::string& cmd, const std::string& args) {
    auto frame = answer(page, cmd, args);
    EXPECT_TRUE(frame.value("ok", false)) << cmd << ": " << frame.dump();
    return frame.value("payload", ojson()).dump();
  }
  std::string sql(const std::string& statements) {
    return testing_support::sqlite_script(desk->app_home() / "app.db", statements, scratch.path());
  }
  ojson file(const std::string& name) { return ojson::parse(testing_support::read_file(desk->app_home() / name)); }

  testing_support::ScratchDir scratch{"ordered-args"};
  fs::path home = fs::canonical(scratch.path());
  fs::path ws = home / "ws", ws_remote = home / "ws-remote";
  std::unique_ptr<testing_support::DeskProcess> desk;
  std::unique_ptr<BridgePage> main, remote;
  int next_id = 1;
};

// add_workspace: the answer, the listing and the stored meta column.
TEST_F(OrderedArgsDesk, WorkspaceMetaKeepsTheGivenOrder) {
  struct Channel {
    BridgePage* page;
    fs::path folder;
  };
  for (auto [page, folder] : {Channel{main.get(), ws}, Channel{remote.get(), ws_remote}}) {
    SCOPED_TRACE(folder.filename().string());
    auto added = ojson::parse(
        payload(*page, "add_workspace", R"({"path":")" + folder.string() + R"(","meta":)" + kGiven + "}"));
    EXPECT_EQ(added["meta"].dump(), kGiven);
    auto listed = ojson::parse(payload(*page, "list_workspaces", "{}"));
    bool found = false;
    for (auto& w : listed)
      if (w["path"] == folder.string()) {
        found = true;
        EXPECT_EQ(w["meta"].dump(), kGiven);
      }
    EXPECT_TRUE(found) << listed.dump();
    EXPECT_EQ(sql("SELECT meta FROM workspaces WHERE path = '" + folder.string() + "';"), kGiven + "\n");
  }
}

// update_app_settings: the keys the record does not know follow its own keys
// in settings.json in the order given, nested members too, and the record
// read back answers them so.
TEST_F(OrderedArgsDesk, UnknownSettingsKeysKeepTheGivenOrder) {
  const std::string unknown = R"("zUnknown":)" + kGiven + R"(,"aUnknown":[{"d":1,"c":2}],"mUnknown":"m")";
  const std::vector<std::string> order{"zUnknown", "aUnknown", "mUnknown"};
  for (auto* page : {main.get(), remote.get()}) {
    SCOPED_TRACE(page == main.get() ? "desktop" : "/ws");
    auto saved = answer(*page, "update_app_settings", R"({"settings":{)" + unknown + "}}");
    ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
    auto written = file("settings.json");
    std::vector<std::string> tail;
    bool after = false;
    for (auto it = written.begin(); it != written.end(); ++it) {
      if (after) tail.push_back(it.key());
      after = after || it.key() == "petPosition";
    }
    EXPECT_EQ(tail, order);
    EXPECT_EQ(written["zUnknown"].dump(), kGiven);
    EXPECT_EQ(written["aUnknown"].dump(), R"([{"d":1,"c":2}])");
    auto read_back = ojson::parse(payload(*page, "get_app_settings", "{}"));
    EXPECT_EQ(read_back["zUnknown"].dump(), kGiven);
  }
}

// upsert_provider: the record in config.json is the one given, member for member.
TEST_F(OrderedArgsDesk, ProviderRecordKeepsTheGivenOrder) {
  const std::string record = R"({"name":"Main","zeta":{"b":[{"z":1,"a":2}],"a":true},"alpha":"x"})";
  for (auto [page, id] : {std::pair{main.get(), "desk"}, std::pair{remote.get(), "remote"}}) {
    SCOPED_TRACE(id);
    auto saved = answer(*page, "upsert_provider",
                        R"({"engine":"claude","id":")" + std::string(id) + R"(","json":)" + record + "}");
    ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
    auto config = file("config.json");
    EXPECT_EQ(config["claude"]["providers"][id].dump(), record);
  }
}

}  // namespace ordered_args_desk_tests

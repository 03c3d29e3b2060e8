// Runs and image attachments through the real application, with a fresh home
// as a new user has it: no provider file, no settings, no agents installed.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_desk.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"

// Named: in a unity batch the names it takes in must not reach the files after it.
namespace engine_runs_e2e {

using e2e::error_of;

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::BridgePage;
using testing_support::DeskProcess;
using testing_support::ScratchDir;

// Gives each test its own home and its own running desk, as gtest builds a new fixture object per
// test. `home` must stay declared before `desk`, which is built from its path; the page comes last
// and so is destroyed first.
class FreshDesk : public ::testing::Test {
 protected:
  void SetUp() override {
    info = desk.wait_ready();
    ASSERT_TRUE(info) << desk.stderr_text();
    open_page();
  }
  // Needs `info` from a finished start, because the port and the token belong to that one process.
  void open_page() {
    page = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(page->open());
  }
  // Keys in `extra` replace the defaults or add to them. There is no run id by default, and the
  // workspace folder is only named here, not created.
  json send(json extra) {
    json args = {{"engine", "kimi"}, {"workspacePath", (home / "ws").string()}, {"prompt", "hi"},
                 {"promptContributions", json::array()}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return page->call("send_message", args);
  }
  ScratchDir home{"fresh-desk"};
  DeskProcess desk{home.path()};
  std::optional<testing_support::BridgeInfo> info;
  std::unique_ptr<BridgePage> page;
};

TEST_F(FreshDesk, RunIdsAndTheStandIn) {
  fs::create_directories(home / "ws");
  struct Case {
    // JSON and not a string, so that null can be a case too.
    json run_id;
    std::string expected;
  };
  // The length limit lies between 128, admitted, and 129, refused. Letters, digits, "_" and "-"
  // pass; a space, a dot and a non-ASCII letter do not. Null is admitted while the empty string is
  // refused.
  const Case cases[] = {
      // Admitted: a Kimi session run starts (its stand-in reports as an event).
      {std::string(128, 'a'), "<ok>"},
      {"Run_id-7", "<ok>"},
      {nullptr, "<ok>"},
      {std::string(129, 'a'), "invalid run id"},
      {"", "invalid run id"},
      {"a b", "invalid run id"},
      {"run.1", "invalid run id"},
      {"\u00fc", "invalid run id"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(error_of(send({{"runId", c.run_id}})), c.expected) << c.run_id.dump();
    // A failed start leaves the id free at once.
    if (c.expected != "<ok>") {
      // The second try must give the same message, and not one about an id already in use.
      EXPECT_EQ(error_of(send({{"runId", c.run_id}})), c.expected) << c.run_id.dump();
    }
  }
  // Preparation's own refusals reach the caller unchanged.
  EXPECT_EQ(error_of(send({{"engine", "nope"}})), "unknown engine: nope");
  EXPECT_EQ(error_of(send({{"engine", "claude"}, {"providerId", "ghost"}})), "provider ghost not found for engine claude");
  // Calls the page directly, because send() would fill in the key that has to be missing.
  auto missing = page->call("send_message", {{"engine", "kimi"}, {"workspacePath", "/w"}, {"prompt", "p"}});
  EXPECT_EQ(error_of(missing),
            "invalid args `promptContributions` for command `send_message`: command send_message missing required key "
            "promptContributions");
  // The placement "middle" is the value under test; the expected message names it and the two
  // accepted ones.
  auto middle = send({{"promptContributions", json::array({{{"id", "m"}, {"content", "c"}, {"placement", "middle"},
                                                            {"visibility", "internal"}, {"persistence", "x"}}})}});
  EXPECT_EQ(error_of(middle),
            "invalid args `promptContributions` for command `send_message`: unknown variant `middle`, "
            "expected `system-tail` or `request-tail`");
  EXPECT_EQ(desk.stop(SIGTERM), 0);
}

TEST_F(FreshDesk, PasteImportAndTheNextStartClears) {
  const fs::path pasted = desk.app_home() / "pasted-images";
  // The line break inside the base64 and the spaces and capitals of the extension are tolerated: "
  // PNG " ends up as ".png", and the eight remaining characters decode to the six bytes checked
  // below.
  auto saved = page->call("save_pasted_image", {{"dataBase64", "iVBO\nRw0K"}, {"extension", " PNG "}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  const fs::path file = saved["payload"].get<std::string>();
  EXPECT_EQ(file.parent_path(), pasted);
  // The prefix has 6 characters, the generated part 36 and ".png" 4, so the name is 46 long.
  EXPECT_EQ(file.filename().string().size(), std::string("paste-").size() + 36 + 4);
  EXPECT_EQ(file.extension(), ".png");
  EXPECT_EQ(testing_support::read_file(file), "\x89PNG\r\n");
  // The payload is valid base64 for "ABC", so only the extension can be the reason for the
  // refusal.
  EXPECT_EQ(error_of(page->call("save_pasted_image", {{"dataBase64", "QUJD"}, {"extension", "bmp"}})),
            "unsupported image extension: bmp");
  EXPECT_EQ(error_of(page->call("save_pasted_image", {{"dataBase64", "   "}, {"extension", "gif"}})),
            "empty image payload");
  // "R" stands for 17, binary 010001, and a single byte uses only its top two bits. The leftover
  // 0001 is not zero, so the decoder must refuse the text instead of dropping those bits.
  EXPECT_EQ(error_of(page->call("save_pasted_image", {{"dataBase64", "QR=="}, {"extension", "gif"}})),
            "invalid base64 payload");

  ScratchDir picked("picked");
  testing_support::write_file(picked / "notes.txt", "x");
  testing_support::write_file(picked / "small.GIF", "GIF89a");
  testing_support::write_file(picked / "empty.png", "");
  // Only files under the granted roots are copied.
  ASSERT_EQ(page->call("grant_root", {{"path", picked.path().string()}})["ok"], true);
  // One path for each outcome: a wrong extension, a file that is not there, a good file with
  // spaces around its path, and an empty file. A bad path is skipped and does not fail the call.
  auto imported = page->call("import_attachments", {{"paths", {(picked / "notes.txt").string(), (picked / "missing.png").string(),
                                                               " " + (picked / "small.GIF").string() + " ",
                                                               (picked / "empty.png").string()}}});
  ASSERT_EQ(imported["ok"], true) << imported.dump();
  // Only small.GIF is left of the four, and its copy gets a lower-case extension.
  ASSERT_EQ(imported["payload"].size(), 1u) << imported.dump();
  const fs::path copy = imported["payload"][0].get<std::string>();
  EXPECT_EQ(copy.parent_path(), pasted);
  EXPECT_EQ(copy.extension(), ".gif");
  EXPECT_EQ(testing_support::read_file(copy), "GIF89a");
  const auto err = desk.stderr_text();
  EXPECT_NE(err.find("[images] import skipped (bad extension): " + (picked / "notes.txt").string() + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[images] import skipped: stat " + (picked / "missing.png").string() + ": No such file or directory\n"),
            std::string::npos) << err;
  // empty.png passes the check of its extension and is turned down for its content, with the same
  // words as an empty paste.
  EXPECT_NE(err.find("[images] import skipped: empty image payload\n"), std::string::npos) << err;
  EXPECT_EQ(page->call("import_attachments", {{"paths", json::array()}})["payload"], json::array());

  // The next start empties the folder; a folder inside it stays.
  fs::create_directories(pasted / "kept-dir");
  page->invoke(1, "restart_app");
  // The page is tied to the port and token of the first start, so it is dropped before the second
  // is awaited.
  page.reset();
  // The first start's token is passed along, as the same DeskProcess now waits for a second start.
  auto second = desk.wait_ready(std::chrono::seconds(20), info->token);
  ASSERT_TRUE(second) << desk.stderr_text();
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(pasted)) left.push_back(e.path().filename().string());
  // An exact comparison: the pasted PNG and the imported GIF must both be gone.
  EXPECT_EQ(left, std::vector<std::string>{"kept-dir"});
  EXPECT_EQ(desk.stop(SIGTERM), 0);
}

}  // namespace engine_runs_e2e

// The prompt library and the slash command listing as a new user meets them:
// the real orvane-desk with a private HOME, a workspace added through the
// bridge, every call on the window's command channel; and the start-up import
// against that HOME.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <filesystem>
#include <optional>
#include <random>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "settings/atomic_write.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_file;
using testing_support::write_file;

using testing_support::error_of;

// A private HOME; the program starts once the test has laid out its files.
class DeskPrompts : public ::testing::Test {
 protected:
  void start() {
    desk = std::make_unique<testing_support::DeskProcess>(home);
    auto info = desk->wait_ready();
    ASSERT_TRUE(info) << desk->stderr_text();
    page = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(page->open());
  }
  json call(const std::string& cmd, const json& args = json::object()) { return page->call(cmd, args); }

  testing_support::ScratchDir scratch{"desk-prompts"};
  const fs::path home = fs::canonical(scratch.path());
  const fs::path app_home = home / ".orvane-desk";
  std::unique_ptr<testing_support::DeskProcess> desk;
  std::unique_ptr<testing_support::BridgePage> page;
};

TEST_F(DeskPrompts, PromptsAndSlashCommandsThroughTheRealProgram) {
  // By the time the import runs, the setup step has pointed CODEX_HOME at the
  // private Codex home, so that is where the Codex prompts come from.
  write_file(app_home / "codex-home" / "prompts" / "imported.md", "---\ndescription: from codex\n---\nI\n");
  ASSERT_NO_FATAL_FAILURE(start());
  const auto ws = home / "project";
  fs::create_directories(ws);
  ASSERT_EQ(error_of(call("add_workspace", {{"path", ws.string()}})), "<ok>");

  const auto global = app_home / "prompts";
  const auto local = ws / ".pallix" / "prompts";
  auto created = call("prompts_create", {{"path", ws.string()},
                                              {"scope", "workspace"},
                                              {"name", "review"},
                                              {"description", "Review the diff"},
                                              {"content", "Look at $1\n"}});
  ASSERT_EQ(error_of(created), "<ok>");
  EXPECT_EQ(read_file(local / "review.md"), "---\ndescription: \"Review the diff\"\n---\nLook at $1\n");

  auto listed = call("prompts_list", {{"path", ws.string()}});
  ASSERT_EQ(error_of(listed), "<ok>");
  EXPECT_EQ(listed["payload"],
            json::array({created["payload"],
                         {{"name", "imported"}, {"path", (global / "imported.md").string()}, {"description", "from codex"},
                          {"argumentHint", nullptr}, {"content", "I\n"}, {"scope", "global"}}}));

  auto moved = call("prompts_move",
                         {{"path", ws.string()}, {"promptPath", (local / "review.md").string()}, {"scope", "global"}});
  ASSERT_EQ(error_of(moved), "<ok>");
  EXPECT_EQ(moved["payload"]["path"], (global / "review.md").string());
  EXPECT_EQ(call("prompts_delete", {{"path", ws.string()}, {"promptPath", (global / "review.md").string()}})["payload"],
            true);
  EXPECT_FALSE(fs::exists(global / "review.md"));
  EXPECT_EQ(call("prompts_dirs", {{"path", ws.string()}})["payload"],
            json({{"workspace", local.string()}, {"global", global.string()}}));

  write_file(ws / ".claude" / "commands" / "git" / "commit.md", "---\ndescription: Commit\n---\n");
  write_file(ws / ".claude" / "skills" / "pdf" / "SKILL.md", "---\nargument-hint: <file>\n---\n");
  auto slash = call("list_slash_commands", {{"path", ws.string()}});
  ASSERT_EQ(error_of(slash), "<ok>");
  EXPECT_EQ(slash["payload"], json::array({{{"name", "git:commit"}, {"description", "Commit"}, {"argumentHint", nullptr},
                                            {"source", "workspace"}, {"kind", "command"}},
                                           {{"name", "pdf"}, {"description", nullptr}, {"argumentHint", nullptr},
                                            {"source", "workspace"}, {"kind", "skill"}}}));
}

TEST_F(DeskPrompts, AnUnreadableLegacyListIsLoggedAndTheProgramStarts) {
  const auto list = home / ".config" / "com.lorbek.pallix" / "workspaces.json";
  write_file(list, R"({"not": "an array"})");
  write_file(app_home / "codex-home" / "prompts" / "a.md", "A");
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(error_of(call("host_app_version")), "<ok>");
  EXPECT_NE(desk->stderr_text().find("[prompts] legacy prompt import failed: parse " + list.string() +
                                    ": invalid type: a map, expected a sequence at line 1 column 1\n"),
            std::string::npos)
      << desk->stderr_text();
  EXPECT_EQ(read_file(app_home / "prompts" / "a.md"), "A");
  EXPECT_EQ(testing_support::sqlite_script(app_home / "app.db",
                                           "SELECT count(*) FROM meta WHERE key='legacy_prompts_import_v1';",
                                           scratch.path()),
            "0\n");
}

// Killed while a large workspace prompt is being written: after the restart
// the prompt holds its old text or its new one, whole, and once its folder is
// opened again the temporary the write left there is gone.
TEST_F(DeskPrompts, KilledMidWriteAWorkspacePromptIsWholeAndItsTemporaryGoes) {
  auto text = [](char letter) { return std::string(1, letter) + std::string(8 * 1024 * 1024, letter) + "\n"; };
  ASSERT_NO_FATAL_FAILURE(start());
  const auto ws = home / "project";
  fs::create_directories(ws);
  ASSERT_EQ(error_of(call("add_workspace", {{"path", ws.string()}})), "<ok>");
  const auto local = ws / ".pallix" / "prompts";
  const auto file = local / "big.md";
  ASSERT_EQ(error_of(call("prompts_create",
                          {{"path", ws.string()}, {"scope", "workspace"}, {"name", "big"}, {"content", text('a')}})),
            "<ok>");
  auto is_temporary = [](std::string_view name) { return settings::temporary_target(name) == "big.md"; };
  std::optional<std::string> left;
  for (int attempt = 0; attempt < 20 && !left; ++attempt) {
    if (attempt > 0) {
      ASSERT_NO_FATAL_FAILURE(start());
    }
    std::shared_ptr<testing_support::BridgePage> writer(std::move(page));
    left = testing_support::kill_during_write(*desk, local, is_temporary, [&, writer] {
      writer->call("prompts_update", {{"path", ws.string()},
                                      {"promptPath", file.string()},
                                      {"updates", {{"content", text(char('b' + attempt % 24))}}}});
    });
  }
  ASSERT_TRUE(left) << "no kill landed while a temporary was open";
  ASSERT_TRUE(fs::exists(local / *left));
  ASSERT_NO_FATAL_FAILURE(start());
  auto listed = call("prompts_list", {{"path", ws.string()}});
  ASSERT_EQ(error_of(listed), "<ok>");
  EXPECT_FALSE(fs::exists(local / *left));
  for (const auto& entry : fs::directory_iterator(local))
    EXPECT_FALSE(is_temporary(entry.path().filename().string())) << entry.path();
  const auto got = read_file(file);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got, text(got[0]));
}

// Killed at random points while prompts are updated one after another: after
// each restart every prompt file holds the text last acknowledged for it, or,
// for the one being written, the text in flight; never an empty or a cut one,
// and the file keeps its permission bits.
TEST_F(DeskPrompts, KilledDuringUpdatesEveryPromptHoldsAWholeText) {
  constexpr int kPrompts = 6;
  constexpr int kRounds = 100;
  // Large enough that writing one takes a while; its version and letter follow from (prompt, version).
  auto text = [](int prompt, int version) {
    return "v" + std::to_string(version) + ":" + std::string(256 * 1024, char('a' + (prompt + version) % 26)) + "\n";
  };
  ASSERT_NO_FATAL_FAILURE(start());
  const auto ws = home / "project";
  fs::create_directories(ws);
  ASSERT_EQ(error_of(call("add_workspace", {{"path", ws.string()}})), "<ok>");
  const auto local = ws / ".pallix" / "prompts";
  auto file_of = [&](int p) { return local / ("p" + std::to_string(p) + ".md"); };
  for (int p = 0; p < kPrompts; ++p) {
    ASSERT_EQ(error_of(call("prompts_create",
                            {{"path", ws.string()}, {"scope", "workspace"}, {"name", "p" + std::to_string(p)},
                             {"content", text(p, 0)}})),
              "<ok>");
    ASSERT_EQ(::chmod(file_of(p).c_str(), 0640), 0);
  }

  std::vector<int> acknowledged(kPrompts, 0);
  int in_flight = -1, updates = 0, next = 0, killed_mid_update = 0;
  std::mt19937 rng(101);
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0) {
      ASSERT_NO_FATAL_FAILURE(start());
    }
    for (int p = 0; p < kPrompts; ++p) {
      const auto got = read_file(file_of(p));
      const bool acked = got == text(p, acknowledged[p]);
      const bool flying = p == in_flight && got == text(p, acknowledged[p] + 1);
      ASSERT_TRUE(acked || flying) << "round " << round << ", prompt " << p << ": " << got.size() << " bytes, "
                                   << got.substr(0, 12);
      if (flying) ++acknowledged[p];
      struct stat st {};
      ASSERT_EQ(::stat(file_of(p).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u) << "prompt " << p;
    }
    in_flight = -1;
    std::atomic<bool> stop{false};
    std::thread client([&] {
      try {
        while (!stop) {
          const int p = next;
          in_flight = p;
          auto r = call("prompts_update", {{"path", ws.string()},
                                           {"promptPath", file_of(p).string()},
                                           {"updates", {{"content", text(p, acknowledged[p] + 1)}}}});
          if (!r.value("ok", false)) return;
          ++acknowledged[p];
          in_flight = -1;
          ++updates;
          next = (next + 1) % kPrompts;
        }
      } catch (const std::exception&) {
        // The connection went with the process.
      }
    });
    // A random moment to kill at, not a wait for anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 250)(rng)));
    desk->stop(SIGKILL);
    stop = true;
    client.join();
    if (in_flight >= 0) ++killed_mid_update;
  }
  // Both sides were met: updates that were answered, and kills while one was under way.
  EXPECT_GT(updates, 0);
  EXPECT_GT(killed_mid_update, 0);
}

}  // namespace

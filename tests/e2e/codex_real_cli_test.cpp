// One chat turn of the pinned Codex CLI through send_message: the real
// application, the real `codex app-server`, and the loopback fake of its model
// API named by a Codex home of the test's own.
#include <signal.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/fake_model_api.hpp"
#include "support/run_events.hpp"
#include "support/temp_home.hpp"
#include "support/peers.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(CodexRealCli, OneTurnThroughSendMessage) {
  auto codex = testing_support::pinned_cli("codex");
  if (!codex) ORVANE_SKIP_WITHOUT_PEER() << testing_support::pinned_cli_missing("codex");
  if (auto why = testing_support::pinned_cli_refused_by_desk()) ORVANE_SKIP_WITHOUT_PEER() << *why;
  testing_support::FakeModelApi api(json{{"replies", {{{"needs_tools", true}, {"blocks", {{{"text", "Hello from the fake"}, {"pieces", 3}}}},
                                                       {"usage", {{"input_tokens", 12}, {"output_tokens", 5}}}}}}});
  testing_support::ScratchDir home{"codex-real"};
  const auto ws = home / "ws";
  const auto codex_home = home / "codex-cfg";
  for (auto& d : {ws, codex_home, home / ".orvane-desk"}) fs::create_directories(d);
  ASSERT_EQ(std::system(("git init -q " + ws.string()).c_str()), 0);
  testing_support::write_file(codex_home / "config.toml",
                              "model = \"gpt-5.1-codex\"\nmodel_provider = \"fake\"\n[model_providers.fake]\nname = \"fake\"\n"
                              "base_url = \"" + api.base_url() + "/v1\"\nwire_api = \"responses\"\nenv_key = \"FAKE_MODEL_KEY\"\n");
  testing_support::write_file(home / ".orvane-desk" / "settings.json", json{{"codexBin", codex->string()}}.dump());
  testing_support::DeskProcess desk(home.path(), {{"FAKE_MODEL_KEY", "k-fake"}});
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());
  // The Codex home of the settings replaces the private one for the children.
  auto settings = page->call("get_app_settings");
  ASSERT_EQ(settings["ok"], true) << settings.dump();
  auto record = settings["payload"];
  record["codexHome"] = codex_home.string();
  auto updated = page->call("update_app_settings", {{"settings", record}});
  ASSERT_EQ(updated["ok"], true) << updated.dump();

  auto answer = page->call("send_message", {{"engine", "codex"}, {"workspacePath", ws.string()}, {"prompt", "say hello"},
                                           {"promptContributions", json::array()}, {"runId", "real-1"}, {"permission", "auto"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  auto events = testing_support::run_events(*page, "real-1", 120);
  std::string text;
  for (auto& e : events)
    if (e["kind"] == "delta") text += e["data"].get<std::string>();
  EXPECT_EQ(text, "Hello from the fake") << json(events).dump();
  EXPECT_EQ(events.back()["kind"], "done") << json(events).dump() << desk.stderr_text();
  EXPECT_FALSE(events.back()["sessionId"].is_null());
  EXPECT_FALSE(api.model_requests().empty());
  // (The history leaves out Codex sessions outside the application's own Codex
  // homes once codexHome is set, as it is here.)
  EXPECT_EQ(desk.stop(SIGTERM), 0);
}

}  // namespace

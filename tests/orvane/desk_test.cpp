// The real orvane-desk with a fixture home: the start-up work, the five
// commands through the bridge, and the environment the process keeps.
#include <gtest/gtest.h>

#include "platform/secret.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/http_server.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using njson = nlohmann::json;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// Linux gives this file as NAME=value entries separated by NUL bytes, so the result is meant for
// whole comparison or find, not for use as a C string.
std::string environ_of(pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/environ"); }

}  // namespace

// The order matters: the profile files and the service must exist before the process is spawned,
// because moving the config, copying sessions and sealing the key happen during start-up.
TEST(OrvaneDesk, StartUpAndTheCommandsThroughTheBridge) {
  testing_support::ScratchDir home("desk-orvane");
  const auto roaming = home.path() / ".config" / "dev.orvane.desk";
  const auto codex_home = home.path() / ".orvane-desk" / "codex-home";
  // The first line marks the file as generated, which is what makes start-up move it. No
  // config.toml.bak- file lies beside it, so nothing takes its place.
  write_file(home.path() / ".codex" / "config.toml", "# 此文件由 Orvane Desk 客户端自动生成\nmodel = \"x\"\n");
  write_file(home.path() / ".codex" / "sessions" / "s.jsonl", "s\n");

  int models_status = 200;
  // The handler looks up models_status at each request, so the test can turn the same service from
  // accepting keys to refusing them later on.
  testing_support::HttpServer service([&](const testing_support::HttpRequest& r) {
    if (r.target.ends_with("/models"))
      return testing_support::http_response(models_status, "X", R"({"data":[{"id":"m1","name":"One"}]})");
    // The cost is sent as a string inside a nested usage object; the usage check further down
    // expects a number in today at the top level.
    return testing_support::http_response(200, "OK", R"({"planName":"Pro","usage":{"today":{"cost":"1.5"}}})");
  });
  const auto base = service.base_url() + "/v1";
  // The key is stored in the clear on purpose, to give start-up something to seal. No model is
  // stored, so the state below reports the default one.
  write_file(roaming / "orvane.json", njson({{"apiKey", "ov-STARTKEY"}, {"base_url", base}}).dump());

  // Any existing file will do as the Codex the user points to.
  const auto codex = testing_support::peer_program("print_env").string();
  // The blanks around the path check that the variable's value is trimmed before it is used.
  testing_support::DeskProcess desk(home.path(), {{"ORVANE_CODEX_BIN", "  " + codex + " "}});
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());
  const auto environ_at_start = environ_of(desk.pid());

  // user_config_restored is true here although there was no backup to bring back; removing the
  // generated file from the user's folder is enough for it.
  EXPECT_NE(desk.stderr_text().find("[orvane] isolated codex home: config_migrated=true user_config_restored=true "
                                    "sessions_copied=true sessions_skipped=false\n"),
            std::string::npos)
      << desk.stderr_text();
  EXPECT_FALSE(fs::exists(home.path() / ".codex" / "config.toml"));
  EXPECT_EQ(read_file(codex_home / "sessions" / "s.jsonl"), "s\n");
  EXPECT_EQ(njson::parse(read_file(roaming / "orvane.json")).count("apiKey"), 0u);  // sealed at start

  // The engine core's resolution falls back to the chosen executable.
  bool codex_listed = false;
  const auto engines = page->call("list_engines");
  for (const auto& e : engines["payload"])
    if (e["id"] == "codex") codex_listed = e["available"] == true;
  EXPECT_TRUE(codex_listed) << engines.dump();

  // has_key and key_encrypted together show that the key sealed at start can be opened again.
  // backup is null because no save has replaced a hand-written file yet.
  auto state = page->call("orvane_state");
  EXPECT_EQ(state["payload"].dump(),
            njson({{"has_key", true}, {"model", "gpt-6.1-sol"}, {"base_url", base}, {"key_encrypted", true},
                  {"backup", nullptr}})
                .dump());
  EXPECT_EQ(page->call("orvane_models")["payload"], njson::parse(R"([{"id":"m1","name":"One"}])"));
  auto usage = page->call("orvane_usage")["payload"];
  EXPECT_EQ(usage["planName"], "Pro");
  EXPECT_EQ(usage["today"]["cost"], 1.5);
  EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer ov-STARTKEY");

  // This overwrites the migrated config with one that lacks the generated header, so the next save
  // has to back it up. The restore at the end depends on that backup.
  write_file(codex_home / "config.toml", "model = \"hand\"\n");
  auto saved = page->call("orvane_save", {{"key", "ov-NEWKEY"}, {"model", "m1"}, {"baseUrl", base}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(saved["payload"]["verified"], true);
  EXPECT_TRUE(saved["payload"]["state"]["backup"].is_string());
  EXPECT_NE(read_file(codex_home / "config.toml").find("model = \"m1\""), std::string::npos);

  // From here the service refuses the key, so the save must fail as a whole and leave the earlier
  // backup as the newest one.
  models_status = 401;
  auto refused = page->call("orvane_save", {{"key", "ov-BAD"}, {"baseUrl", base}});
  EXPECT_EQ(refused["error"], "HTTP 401 · 密钥无效或已过期，请重新保存密钥") << refused.dump();

  // The file now holds the save's model = "m1"; getting "hand" back proves that the content came
  // from the backup.
  auto restored = page->call("orvane_restore_config");
  ASSERT_EQ(restored["ok"], true) << restored.dump();
  EXPECT_EQ(read_file(codex_home / "config.toml"), "model = \"hand\"\n");

  // The keys reach children through the overlay; the process's own environment never changes.
  EXPECT_EQ(environ_of(desk.pid()), environ_at_start);
  EXPECT_EQ(environ_at_start.find("ORVANE_API_KEY"), std::string::npos);
  EXPECT_EQ(desk.stderr_text().find("NEWKEY"), std::string::npos);
  EXPECT_EQ(desk.stderr_text().find("STARTKEY"), std::string::npos);
  // Ending on SIGTERM has to be an orderly exit with code 0, not death by the signal.
  EXPECT_EQ(desk.stop(SIGTERM), 0);
}

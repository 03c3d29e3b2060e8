// The DSH model catalog from the scripted host: its groups in order, the
// default first, and the message when the host does not answer.
#include <gtest/gtest.h>

#include "dsh_host/fake_host.hpp"
#include "engine/models/probes.hpp"
#include "support/loopback_port.hpp"

using dsh_test::FakeHost;
using Env = std::map<std::string, std::string>;

TEST(DshModelCatalog, FromTheHost) {
  dsh_test::ScratchHome home;
  FakeHost fake(Env{{"FAKE_DSH_AUTH", "none"}});
  fake.set_reply("session/modelCatalog", 200, dsh_test::ok_body(nlohmann::json::parse(R"({
      "groups":[{"id":"deepseek","models":[{"id":"v4","name":"V4"},{"id":"v4-flash","name":"V4 Flash"}]}],
      "default":{"provider":"deepseek","model":"v4-flash"}})")));
  auto list = engine::models::dsh::host_models_at(fake.origin());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "deepseek/v4-flash");
  EXPECT_EQ((*list)[0].name, std::optional<std::string>("V4 Flash"));
  EXPECT_EQ((*list)[1].id, "deepseek/v4");
  auto records = fake.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["target"], "/api/session/modelCatalog");

  // Groups that are not there give an empty list, not a failure.
  fake.set_reply("session/modelCatalog", 200, dsh_test::ok_body(nlohmann::json::object()));
  auto empty = engine::models::dsh::host_models_at(fake.origin());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto down = engine::models::dsh::host_models_at("http://127.0.0.1:" + std::to_string(testing_support::closed_port()));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().rfind("DSH host 未运行（", 0), 0u) << down.error();
  EXPECT_TRUE(down.error().ends_with("）。在设置 → DeepSeek Harness 里启动后再试。")) << down.error();
}

// Kimi's session settings as tables: the model sentinel, the thinking level,
// the session mode.
#include "engine/acp/acp_support.hpp"
#include "engine/agents/kimi/acp_settings.hpp"

namespace {

using namespace acp_test;
namespace kimi = engine::kimi_acp;

// Splices the option list in as raw JSON text, so a row can also pass something that isn't an
// array. The model entry comes first, which means the thinking entry must be found by its id and
// not by position.
Json with_thinking(const char* options) {
  return Json::parse(std::string(R"({"configOptions":[{"id":"model","options":[{"value":"k2"}]},{"id":"thinking","options":)") +
                     options + "}]}");
}

TEST(KimiSettings, ThinkingValues) {
  struct Case {
    Json result;
    const char* effort;
    std::string expected;
  };
  // The requested effort is fitted to what the agent offers. With off/on, "high" becomes "on" and
  // "none" becomes "off". With levels, "xhigh" and "max" drop to "high", "minimal" rises to "low"
  // and an unknown "turbo" lands on "medium". If "medium" itself is missing, "low" is taken, and
  // unfamiliar names give the first option. Without a usable list of string values the effort
  // passes through unchanged.
  const std::vector<Case> cases = {
      {Json::object(), "whatever", "whatever"},
      {Json::parse(R"({"configOptions":[{"id":"model","options":[]}]})"), "high", "high"},
      {with_thinking(R"([{"value":"off"},{"value":"on"}])"), "high", "on"},
      {with_thinking(R"([{"value":"off"},{"value":"on"}])"), "none", "off"},
      {with_thinking(R"([{"value":"off"},{"value":"on"}])"), "off", "off"},
      {with_thinking(R"([{"value":"off"},{"value":"low"},{"value":"medium"},{"value":"high"}])"), "xhigh", "high"},
      {with_thinking(R"([{"value":"off"},{"value":"low"},{"value":"medium"},{"value":"high"}])"), "max", "high"},
      {with_thinking(R"([{"value":"off"},{"value":"low"},{"value":"medium"},{"value":"high"}])"), "minimal", "low"},
      {with_thinking(R"([{"value":"off"},{"value":"low"},{"value":"medium"},{"value":"high"}])"), "turbo", "medium"},
      {with_thinking(R"([{"value":"low"},{"value":"high"}])"), "medium", "low"},
      {with_thinking(R"([{"value":"fast"},{"value":"slow"}])"), "high", "fast"},
      {with_thinking(R"([{"value":true},{"value":false}])"), "high", "high"},
      {with_thinking(R"({"value":"on"})"), "high", "high"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.result.dump() + " / " + k.effort);
    EXPECT_EQ(kimi::thinking_value(k.effort, k.result), k.expected);
  }
}

TEST(KimiSettings, ModelSentinelAndMode) {
  engine::ProcessCommand provider;
  // With a model name and key in the command's environment, the sentinel wins over the requested
  // "k2" and is also used when no model was requested.
  provider.env = platform::env::Environment{{"KIMI_MODEL_NAME", "m"}, {"KIMI_MODEL_API_KEY", "k"}};
  EXPECT_EQ(kimi::session_model(std::string("k2"), provider), std::optional<std::string>("__kimi_env_model__"));
  EXPECT_EQ(kimi::session_model(std::nullopt, provider), std::optional<std::string>("__kimi_env_model__"));
  engine::ProcessCommand removed;
  // Here the key is being removed from the environment, which must not count as having a provider:
  // the requested model passes through, and no request gives no model.
  removed.env_unset = {"KIMI_MODEL_API_KEY"};
  EXPECT_EQ(kimi::session_model(std::string("k2"), removed), std::optional<std::string>("k2"));
  EXPECT_FALSE(kimi::session_model(std::nullopt, removed));
  // The match is exact and case-sensitive, so "Plan" falls to "yolo" like the other values that
  // aren't "plan".
  for (auto [mode, id] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {"plan", "plan"}, {"auto", "yolo"}, {"bypass", "yolo"}, {"Plan", "yolo"}, {std::nullopt, "yolo"}})
    EXPECT_EQ(kimi::mode_id(mode), id);
}

}  // namespace

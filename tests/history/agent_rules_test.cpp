// The history reads every engine's sessions through the rules its agent
// registered: an engine without them would lose its sessions without a word.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/adapters.hpp"
#include "history/agent_rules.hpp"
#include "history/agents/install.hpp"

namespace {

TEST(AgentRules, EveryEngineRegistersItsHistoryRulesOnce) {
  history::install_agents();  // a second install changes nothing
  std::vector<std::string> engines(engine::factory_order().begin(), engine::factory_order().end());
  auto registered = history::registered_agents();
  std::sort(engines.begin(), engines.end());
  std::sort(registered.begin(), registered.end());
  EXPECT_EQ(registered, engines);
  for (const auto& id : engines) {
    SCOPED_TRACE(id);
    auto* rules = history::agent_rules(id);
    ASSERT_NE(rules, nullptr);
    // Each engine's sessions are found somewhere and read somehow.
    EXPECT_TRUE(rules->workspace_finder || rules->session_files);
    EXPECT_TRUE(rules->record || rules->whole);
    // A transcript named by its head is one the head rules can read.
    if (rules->session_files) {
      EXPECT_TRUE(rules->header);
    }
  }
  EXPECT_EQ(history::agent_rules("nobody"), nullptr);
}

}  // namespace

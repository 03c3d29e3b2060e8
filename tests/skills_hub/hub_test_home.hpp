// The environment of one skills hub test: HOME in a scratch folder, the
// variables that move agent folders hidden, the hub clock fixed; all undone
// afterwards.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/dir_link.hpp"
#include "platform/env.hpp"
#include "skills_hub/services.hpp"
#include "support/temp_home.hpp"

namespace skills_hub_tests {

// An object's keys in their stored order.
inline std::vector<std::string> key_order(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class HubHome : public ::testing::Test {
 protected:
  static constexpr const char* kMoved[] = {
      "PALLIX_SKILLS_HUB_HOME", "CLAUDE_CONFIG_DIR", "KIMI_CODE_HOME", "GROK_HOME",      "PI_CODING_AGENT_DIR",
      "OMP_CODING_AGENT_DIR",   "DSH_HOME",          "ANTIGRAVITY_HOME", "GEMINI_DIR",   "XDG_CONFIG_HOME",
      "HERMES_HOME",            "CODEX_HOME"};
  explicit HubHome(const std::string& label) : scratch(label) {}
  void SetUp() override {
    std::filesystem::create_directories(home);
    platform::env::set("HOME", home.string());
    for (auto* v : kMoved) platform::env::unset(v);
    skills_hub::services().now_ms = [this] { return now; };
  }
  void TearDown() override {
    platform::fail_dir_links_for_tests(0);
    platform::env::reset("HOME");
    for (auto* v : kMoved) platform::env::reset(v);
    skills_hub::services() = skills_hub::default_services();
  }
  testing_support::ScratchDir scratch;
  const std::filesystem::path root = std::filesystem::canonical(scratch.path());
  const std::filesystem::path home = root / "home";
  std::int64_t now = 1'700'000'000'000;
};

}  // namespace skills_hub_tests

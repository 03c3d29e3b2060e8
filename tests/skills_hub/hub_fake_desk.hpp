// The real dispatcher behind the loopback bridge, with every GitHub and search
// address of the hub aimed at the scripted loopback fake, the hub clock in the
// test's hand and the proxy variables hidden.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "skills_hub/services.hpp"
#include "support/skills_fake.hpp"
#include "support/temp_home.hpp"
#include "support/workspace_desk.hpp"

namespace skills_hub_tests {

class FakeHubDesk : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  using ojson = nlohmann::ordered_json;
  static constexpr const char* kHidden[] = {"PALLIX_SKILLS_HUB_HOME", "http_proxy", "HTTP_PROXY", "https_proxy",
                                            "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  void SetUp() override {
    for (auto* v : kHidden) platform::env::unset(v);
    auto& s = skills_hub::services();
    s.github_api_base = fake.base_url();
    s.github_raw_base = fake.base_url() + "/raw";
    s.github_web_base = "https://github.example";
    s.search_base = fake.base_url() + "/svc";
    s.now_ms = [this] { return now.load(); };
  }
  void TearDown() override {
    for (auto* v : kHidden) platform::env::reset(v);
    skills_hub::services() = skills_hub::default_services();
  }

  static std::string tree_target(const std::string& owner, const std::string& name, const std::string& branch) {
    return "/repos/" + owner + "/" + name + "/git/trees/" + branch + "?recursive=1";
  }
  // A tree of these blobs (sha "sha-{path}"), each manifest served from the raw
  // host with its text; every reply after `delay` seconds.
  json repo(const std::string& owner, const std::string& name, const std::string& branch,
            const std::vector<std::pair<std::string, std::string>>& files, double delay = 0) {
    json tree = json::array();
    for (auto& [path, body] : files) {
      tree.push_back({{"path", path}, {"type", "blob"}, {"sha", "sha-" + path}});
      fake.reply("/raw/" + owner + "/" + name + "/" + branch + "/" + path,
                 {{"body", body}, {"content_type", "text/plain"}, {"delay", delay}});
    }
    fake.reply(tree_target(owner, name, branch), {{"body", json{{"tree", tree}}.dump()}, {"delay", delay}});
    return tree;
  }
  void registry(const json& repos, const json& skills = json::array()) {
    testing_support::write_file(hub / "registry.json", json{{"repos", repos}, {"skills", skills}}.dump());
  }
  ojson query(const std::string& mode, const json& params = json::object()) {
    return d.payload("skills_hub_query", {{"mode", mode}, {"params", params}});
  }
  // "code: message" of a failed query, "<ok>" for a success.
  std::string refusal(const std::string& mode, const json& params) {
    auto frame = d.call("skills_hub_query", {{"mode", mode}, {"params", params}});
    if (frame.value("ok", false)) return "<ok>";
    const auto& e = frame["error"];
    return e.is_object() ? e["code"].get<std::string>() + ": " + e["message"].get<std::string>() : e.dump();
  }
  // The most requests of one kind ("tree", "raw", "other") the fake answered at once.
  int peak(const std::string& kind) {
    int most = 0;
    for (auto& r : fake.requests())
      if ((r["target"].get<std::string>().find("/git/trees/") != std::string::npos ? "tree"
           : r["target"].get<std::string>().starts_with("/raw/")                  ? "raw"
                                                                                   : "other") == kind)
        most = std::max(most, r["inflight"].get<int>());
    return most;
  }
  std::size_t count_of(const std::string& target) {
    auto all = fake.targets();
    return std::size_t(std::count(all.begin(), all.end(), target));
  }

  testing_support::ScratchDir scratch{"hub-fake-desk"};
  testing_support::SkillsFake fake{scratch.path()};
  testing_support::WorkspaceDesk d{"hub-remote"};
  const std::filesystem::path hub = d.app_home / "skills-hub";
  std::atomic<std::int64_t> now{1'700'000'000'000};
};

}  // namespace skills_hub_tests

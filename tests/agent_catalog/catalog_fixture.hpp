// A generated catalog in the shipped layout: three divisions (one that no
// agent names), five agents with their true SHA-256 digests (one written in
// capitals), a prompt that ends in a line feed and Chinese labels. Tests change
// the two documents before writing them.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_catalog/catalog.hpp"
#include "support/temp_home.hpp"
#include "util/ascii.hpp"
#include "util/sha256.hpp"

namespace catalog_test {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Just the ASCII letters a to z change, so the digits of a hex digest stay as they are and the
// digest keeps its value in capitals.
inline std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// Both documents stay open to change until write puts them on disk. The digests are taken once, in
// the constructor, so a prompt text altered afterwards no longer fits its promptHash.
struct Fixture {
  ordered_json manifest;
  ordered_json agents;
  // Agents pick their prompt by position in this list, so a new order here must be followed in the
  // calls that build them.
  std::vector<std::pair<std::string, std::string>> prompts;  // promptPath, text

  Fixture() {
    const std::string rev(agent_catalog::pinned_source_revision());
    // The two totals must equal the lengths of the arrays, or loading fails. A division's own
    // count is not held to that: eng says 5 while three agents name it, and the unchanged fixture
    // still loads.
    manifest = {{"schemaVersion", 1},
                {"providerId", "agency-agents"},
                {"displayName", "Fixture Agents"},
                {"sourceUrl", std::string(agent_catalog::upstream_source_url())},
                {"sourceRevision", rev},
                {"license", "MIT"},
                {"divisionCount", 3},
                {"agentCount", 5},
                {"divisions",
                 {{{"id", "eng"}, {"order", 2}, {"count", 5}, {"icon", "🛠"}, {"color", "#336699"},
                   {"label", {{"en", "Engineering"}, {"zh-CN", "工程"}}}},
                  {{"id", "ops"}, {"order", 1}, {"count", 2}, {"label", {{"en", "Operations"}, {"zh-CN", "运维"}}}},
                  {{"id", "empty"}, {"order", 3}, {"count", 0}, {"icon", nullptr}, {"color", "#000000"},
                   {"label", {{"en", "Nobody"}, {"zh-CN", "空部门"}}}}}}};
    prompts = {{"eng/reviewer.md", "# Reviewer\n\nReview the change.\n"},
               {"eng/tester.md", "Write tests."},
               {"eng/docs/writer.md", "  Write the docs.  "},
               {"ops/deployer.md", "Deploy it."},
               {"ops/monitor.md", "Watch the graphs."}};
    // Members go in by the order of the nine-element array form, emoji last, because a rules test
    // makes an array of an agent by taking its values in turn.
    auto agent = [&](std::string id, std::string division, std::size_t prompt, std::string en, std::string zh,
                     std::optional<std::string> emoji) {
      ordered_json a = {{"id", "agency-agents:" + id},
                        {"providerId", "agency-agents"},
                        {"divisionId", division},
                        {"sourceRevision", rev},
                        {"promptPath", prompts[prompt].first},
                        {"promptHash", util::sha256_hex(prompts[prompt].second)},
                        {"name", {{"en", en}, {"zh-CN", zh}}},
                        {"description", {{"en", en + " agent"}, {"zh-CN", zh + "助手"}}}};
      if (emoji) a["emoji"] = *emoji;
      return a;
    };
    agents = {{"schemaVersion", 1},
              {"agents",
               {agent("reviewer", "eng", 0, "Reviewer", "审查员", "🔍"), agent("tester", "eng", 1, "Tester", "测试员", {}),
                agent("docs/writer", "eng", 2, "Writer", "写作者", "📝"),
                agent("deployer", "ops", 3, "Deployer", "部署员", "🚀"),
                agent("monitor", "ops", 4, "Monitor", "监控员", {})}}};
    agents["agents"][1]["promptHash"] = upper(agents["agents"][1]["promptHash"]);
    // A null emoji here and the absent one of tester cover both ways of having none.
    agents["agents"][4]["emoji"] = nullptr;
  }

  // The catalog folder below `base` (base/agent-catalogs/agency-agents).
  fs::path write(const fs::path& base) const {
    auto folder = base / "agent-catalogs" / "agency-agents";
    testing_support::write_file(folder / "manifest.json", manifest.dump(2));
    testing_support::write_file(folder / "agents.json", agents.dump(2));
    // These are the strings the digests were taken from, so a freshly written folder passes the
    // prompt check.
    for (auto& [path, text] : prompts) testing_support::write_file(folder / path, text);
    return folder;
  }
};

}  // namespace catalog_test

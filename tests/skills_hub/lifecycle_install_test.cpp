// Installing skills from a repository over the real dispatcher, against the
// scripted loopback fake of GitHub's API and raw host: byte-exact copies, the
// entry and its signature, payload defaults, conflicts and updates, branch
// fallbacks, refusals before any request, failures that keep the old copy, a
// change landing during the downloads, and a case variant left behind. Then
// the real Claude Code CLI, pointed at the fake model service, sees the skill.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "skills_hub/fsutil.hpp"
#include "skills_hub/lifecycle.hpp"
#include "skills_hub/repos.hpp"
#include "skills_hub/services.hpp"
#include "support/fake_model_api.hpp"
#include "support/peers.hpp"
#include "support/skills_fake.hpp"
#include "skills_hub/hub_test_home.hpp"
#include "support/temp_home.hpp"
#include "support/workspace_desk.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::write_file;

// Runs the install action end to end against a scripted repository. repo() registers a tree
// listing and the raw file bodies on the fake, install() or refusal() sends the action through the
// desk, and the test then inspects the store, the registry, the agents' links and the fake's
// request log. SetUp points the hub's GitHub addresses at the fake, so repo() has to come before
// the install that reads it. Calling repo() again for the same owner, name and branch changes what
// the next install sees.
const std::string kBinary("\x00\xff\x01\x00PNG\xff\xfe\r\n", 11);

class HubInstall : public ::testing::Test {
 protected:
  // The proxy variables are cleared as well, so that a proxy configured on the machine cannot take
  // the requests meant for the loopback fake.
  static constexpr const char* kMoved[] = {
      "PALLIX_SKILLS_HUB_HOME", "CLAUDE_CONFIG_DIR", "KIMI_CODE_HOME", "GROK_HOME",      "PI_CODING_AGENT_DIR",
      "OMP_CODING_AGENT_DIR",   "DSH_HOME",          "ANTIGRAVITY_HOME", "GEMINI_DIR",   "XDG_CONFIG_HOME",
      "HERMES_HOME",            "http_proxy",        "HTTP_PROXY",     "https_proxy",    "HTTPS_PROXY",
      "all_proxy",              "ALL_PROXY"};
  void SetUp() override {
    for (auto* v : kMoved) platform::env::unset(v);
    auto& s = skills_hub::services();
    s.github_api_base = fake.base_url();
    s.github_raw_base = fake.base_url() + "/raw";
    // Not served by the fake: the tests see it as text in readmeUrl.
    s.github_web_base = "https://github.example";
    // Reads the member at call time, so a test moves the hub's clock by changing now. The lambda
    // holds this fixture, so TearDown must replace it before the fixture is destroyed.
    s.now_ms = [this] { return now; };
  }
  void TearDown() override {
    // Zero switches the injected failure off, in case a test ended before doing so itself.
    skills_hub::lifecycle::fail_managed_swap_for_tests(0);
    for (auto* v : kMoved) platform::env::reset(v);
    skills_hub::services() = skills_hub::default_services();
  }

  // A repository o/r (or another) on `branch` whose tree holds these files.
  void repo(const std::string& owner, const std::string& branch, const std::vector<std::pair<std::string, std::string>>& files,
            const std::string& name = "r") {
    json tree = json::array();
    int n = 0;
    for (auto& [path, body] : files) {
      // The sha is made from position and first letter, not from the content: the first file of
      // kPdfFiles gets "sha1s", the fourth "sha4o". A changed body alone therefore leaves the
      // source signature as it was.
      tree.push_back({{"path", path}, {"type", "blob"}, {"sha", "sha" + std::to_string(++n) + path.substr(0, 1)}});
      // Hex carries bodies through the JSON script that are not valid UTF-8, such as kBinary.
      fake.reply("/raw/" + owner + "/" + name + "/" + branch + "/" + path, {{"body_hex", hex(body)}, {"content_type", "text/plain"}});
    }
    // A folder row as real listings have them; the installer must neither download it nor count it
    // in the signature.
    tree.push_back({{"path", "skills/pdf"}, {"type", "tree"}, {"sha", "t"}});
    last_tree = tree;
    // The query string is part of the scripted address, so a tree request without it would not get
    // this reply.
    fake.reply("/repos/" + owner + "/" + name + "/git/trees/" + branch + "?recursive=1", {{"body", json{{"tree", tree}}.dump()}});
  }
  static std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a negative char such as 0xff would give a negative index after
    // the shift. Here 0xff becomes "ff" and 0x0d becomes "0d".
    for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }
  static json skill(const std::string& directory = "skills/pdf", const std::string& owner = "o",
                    const std::string& branch = "main", const std::string& name = "r") {
    // The description differs from the manifest's, so a test can tell which of the two ended up in
    // the entry.
    return {{"name", "pdf"}, {"description", "from the summary"}, {"directory", directory},
            {"repoOwner", owner}, {"repoName", name}, {"repoBranch", branch}};
  }
  ojson install(const json& payload) {
    auto frame = d.call("skills_hub_mutate", {{"action", "install"}, {"payload", payload}});
    if (!frame.value("ok", false)) {
      // ASSERT macros cannot be used in a function that returns a value, so the failure is
      // recorded and the caller goes on with null.
      ADD_FAILURE() << "install failed: " << frame.dump();
      return nullptr;
    }
    return frame["payload"];
  }
  // Performs a real install when nothing refuses it, so the tests that expect "<ok>" also rely on
  // its effects.
  std::string refusal(const json& payload) {
    auto frame = d.call("skills_hub_mutate", {{"action", "install"}, {"payload", payload}});
    if (frame.value("ok", false)) return "<ok>";
    return frame["error"]["code"].get<std::string>() + ": " + frame["error"]["message"].get<std::string>();
  }
  ojson registry() { return ojson::parse(read_file(hub / "registry.json")); }
  // The exists check must come first, because fs::is_empty throws for a path that is not there.
  static bool empty_or_missing(const fs::path& p) { return !fs::exists(p) || fs::is_empty(p); }
  // Counts links and not copied folders, always with claude before codex, so the result compares
  // directly with a literal list.
  std::vector<std::string> placed(const std::string& dir) {
    std::vector<std::string> out;
    if (fs::is_symlink(claude / dir)) out.push_back("claude");
    if (fs::is_symlink(codex / dir)) out.push_back("codex");
    return out;
  }

  // The order of these three matters: the fake needs the folder to start, and destruction runs
  // backwards, so the desk goes first, then the fake, then its folder.
  testing_support::ScratchDir scratch{"hub-install-fake"};
  testing_support::SkillsFake fake{scratch.path()};
  testing_support::WorkspaceDesk d{"hub-install"};
  const fs::path hub = d.app_home / "skills-hub";
  const fs::path claude = d.home / ".claude" / "skills";
  const fs::path codex = d.app_home / "codex-home" / "skills";
  // The rows of the latest repo() call, from which a test can work out the expected signature on
  // its own.
  json last_tree;
  std::int64_t now = 1'700'000'000'000;
};

// The first two belong to the skill. The third has the folder's prefix but climbs out of it, and
// the fourth lies elsewhere. Tests take entry 0 as the manifest. kBinary must stay defined above,
// as it is copied when this list is initialised.
const std::vector<std::pair<std::string, std::string>> kPdfFiles = {
    {"skills/pdf/SKILL.md", "---\nname: PDF tools\ndescription: Reads and fills PDF forms\n---\nUse it.\n"},
    {"skills/pdf/assets/logo.bin", kBinary},
    {"skills/pdf/../escape.txt", "never fetched"},
    {"other/README.md", "not part of the skill"},
};

TEST_F(HubInstall, ABinaryFileArrivesUnchangedAndTheEntryIsComplete) {
  repo("o", "main", kPdfFiles);
  auto answer = install({{"skill", skill()}});
  const fs::path managed = hub / "managed" / "pdf";
  EXPECT_EQ(read_file(managed / "assets" / "logo.bin"), kBinary);
  EXPECT_EQ(read_file(managed / "SKILL.md"), kPdfFiles[0].second);
  // This is where managed/pdf/../escape.txt would have landed.
  EXPECT_FALSE(fs::exists(hub / "managed" / "escape.txt"));
  for (const auto& t : fake.targets()) EXPECT_EQ(t.find(".."), std::string::npos) << t;
  // Three requests also mean that the branch given in the payload was used without trying another.
  EXPECT_EQ(fake.targets().size(), 3u) << "the tree and two files";

  const ojson& entry = answer["skill"];
  EXPECT_EQ(skills_hub_tests::key_order(entry), (std::vector<std::string>{"id", "key", "name", "description", "directory", "sourceDirectory",
                                            "readmeUrl", "repoOwner", "repoName", "repoBranch", "installedAt",
                                            "contentHash", "sourceSignature", "targets", "managed"}));
  // The id keeps the full path inside the repository, while directory is its last part, "pdf".
  EXPECT_EQ(entry["id"], "o/r:skills/pdf");
  // Name and description come from the downloaded manifest and not from the summary in the
  // payload.
  EXPECT_EQ(entry["name"], "PDF tools");
  EXPECT_EQ(entry["description"], "Reads and fills PDF forms");
  EXPECT_EQ(entry["directory"], "pdf");
  EXPECT_EQ(entry["readmeUrl"], "https://github.example/o/r/blob/main/skills/pdf/SKILL.md");
  EXPECT_EQ(entry["installedAt"], now);
  // Recomputed from the files on disk; later installs compare such a hash to notice local edits.
  EXPECT_EQ(entry["contentHash"], skills_hub::fsutil::content_hash(managed));
  EXPECT_EQ(entry["targets"], ojson::array({"claude", "codex"}));
  // The signature: sorted "{path}:{sha}" lines of the folder's blobs.
  std::vector<std::string> lines;
  // The climbing path passes this filter, so it counts in the signature although it is never
  // downloaded. That makes three lines, while the folder row and the README are left out.
  for (const auto& e : last_tree)
    if (e["type"] == "blob" && e["path"].get<std::string>().starts_with("skills/pdf/"))
      lines.push_back(e["path"].get<std::string>() + ":" + e["sha"].get<std::string>());
  // Sorting makes the signature independent of the listing's order.
  // "skills/pdf/../escape.txt:sha3s" comes first, since "." sorts before "S" and "a".
  std::sort(lines.begin(), lines.end());
  std::string joined;
  // Newlines go between the lines, with none at the end; a trailing one would change the hash.
  for (auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
  EXPECT_EQ(entry["sourceSignature"], util::sha256_hex(joined));
  EXPECT_EQ(lines.size(), 3u);

  EXPECT_EQ(placed("pdf"), (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ(fs::read_symlink(claude / "pdf"), managed);
  EXPECT_EQ(answer["targetResults"].dump(),
            R"([{"target":"claude","ok":true,"error":null},{"target":"codex","ok":true,"error":null}])");
  auto log = read_file(hub / "activity.jsonl");
  // Dropping the final newline leaves one JSON value. A second log line would make the parse fail,
  // so this also checks that one install writes one line.
  EXPECT_EQ(ojson::parse(log.substr(0, log.size() - 1)),
            (ojson{{"ts", now}, {"action", "install"}, {"name", "PDF tools"}, {"directory", "pdf"},
                   {"targets", {"claude", "codex"}}, {"source", "o/r"}}));
  EXPECT_TRUE(empty_or_missing(hub / "tmp"));
  // A listing without files in the folder has no signature at all, rather than the hash of an
  // empty text.
  EXPECT_EQ(skills_hub::scan::source_signature({}, "skills/pdf"), std::nullopt);
}

TEST_F(HubInstall, PayloadDefaultsConflictsAndUpdates) {
  repo("o", "main", kPdfFiles);
  const struct {
    json targets;
    // Null stands for leaving the key out, which means claude and codex; an empty list places the
    // skill nowhere; the number in the last list is ignored.
    std::vector<std::string> placed;
  } cases[] = {{nullptr, {"claude", "codex"}}, {json::array(), {}}, {{"claude", 3}, {"claude"}}};
  for (auto& c : cases) {
    // An install places the skill and never takes it out of other targets.
    fs::remove(claude / "pdf");
    // Both links go before each round, or those of the round before would show up in placed().
    fs::remove(codex / "pdf");
    json payload = {{"skill", skill()}, {"force", true}};
    if (!c.targets.is_null()) payload["targets"] = c.targets;
    auto answer = install(payload);
    EXPECT_EQ(placed("pdf"), c.placed) << c.targets;
    EXPECT_EQ(answer["skill"]["targets"].size(), c.placed.size()) << c.targets;
  }
  EXPECT_EQ(registry()["skills"].size(), 1u) << "each install replaced the last";

  // The same folder name from another repository.
  repo("p", "main", kPdfFiles, "q");
  // The folder name in the store is the last part of the path, so two repositories can clash
  // although their ids differ.
  EXPECT_EQ(refusal({{"skill", skill("skills/pdf", "p", "main", "q")}}),
            "conflict: Skill directory \"pdf\" is already managed by o/r");

  // An edited managed copy: refused unless force is the boolean true.
  write_file(hub / "managed" / "pdf" / "SKILL.md", "edited by hand");
  const std::string local_changes = "conflict: The managed copy has local changes; reinstalling would overwrite them";
  EXPECT_EQ(refusal({{"skill", skill()}}), local_changes);
  EXPECT_EQ(refusal({{"skill", skill()}, {"force", "1"}}), local_changes);
  EXPECT_EQ(refusal({{"skill", skill()}, {"force", 1}}), local_changes);
  EXPECT_EQ(read_file(hub / "managed" / "pdf" / "SKILL.md"), "edited by hand");
  // The forced install really runs and brings the repository's manifest back, as the next line
  // checks.
  EXPECT_EQ(refusal({{"skill", skill()}, {"force", true}}), "<ok>");
  EXPECT_EQ(read_file(hub / "managed" / "pdf" / "SKILL.md"), kPdfFiles[0].second);
  // Unchanged since: an update without force passes the check.
  EXPECT_EQ(refusal({{"skill", skill()}}), "<ok>");
}

TEST_F(HubInstall, BranchFallbacksAndMissingManifests) {
  // No tree is scripted for main, so the first attempt of a HEAD install fails and master is tried
  // next.
  repo("o", "master", kPdfFiles);
  auto answer = install({{"skill", skill("skills/pdf", "o", "HEAD")}});
  // The entry records the branch that answered, not the "HEAD" that was asked for.
  EXPECT_EQ(answer["skill"]["repoBranch"], "master");
  EXPECT_EQ(answer["skill"]["readmeUrl"], "https://github.example/o/r/blob/master/skills/pdf/SKILL.md");
  auto targets = fake.targets();
  ASSERT_GE(targets.size(), 2u);
  EXPECT_EQ(targets[0], "/repos/o/r/git/trees/main?recursive=1");
  EXPECT_EQ(targets[1], "/repos/o/r/git/trees/master?recursive=1");

  repo("o", "main", {{"skills/bare/notes.md", "no manifest"}});
  EXPECT_EQ(refusal({{"skill", skill("skills/bare")}}), "invalid_input: SKILL.md not found in selected directory");
  EXPECT_TRUE(empty_or_missing(hub / "tmp"));
  // The last part of the path would become the folder name in the store, and ".." cannot be one.
  EXPECT_EQ(refusal({{"skill", skill("skills/..")}}), "invalid_input: Invalid skill directory");
}

TEST_F(HubInstall, OutsideInputIsRefusedBeforeAnyRequest) {
  repo("o", "main", kPdfFiles);
  fake.clear_log();
  const std::string segments =
      "invalid_input: Repository owner and name may only contain letters, digits, '.', '_', or '-'";
  // Each row has one thing wrong. A "?" in the name or branch would start a query string in the
  // request address. The last row has a valid skill, which shows that targets are checked before
  // the network is used and that their ids are case-sensitive.
  const std::pair<json, std::string> cases[] = {
      {{{"skill", skill("skills/pdf", "../x")}}, segments},
      {{{"skill", skill("skills/pdf", "o", "main", "r?x")}}, segments},
      {{{"skill", skill("skills/pdf", "o", "a?b")}}, "invalid_input: Repository branch contains unsupported characters"},
      {{{"skill", skill("skills/pdf", "")}}, "invalid_input: Missing GitHub repository information"},
      {{{"skill", nullptr}}, "invalid_input: Missing GitHub repository information"},
      {{{"skill", skill()}, {"targets", {"claude", "Codex"}}}, "invalid_input: Unsupported target: Codex"},
  };
  for (auto& [payload, want] : cases) EXPECT_EQ(refusal(payload), want) << payload;
  EXPECT_TRUE(fake.targets().empty());
  EXPECT_FALSE(fs::exists(hub / "managed"));
  EXPECT_FALSE(fs::exists(hub / "registry.json"));
}

TEST_F(HubInstall, FailuresKeepTheOldCopyAndChangesDuringTheDownloadsSurvive) {
  repo("o", "main", kPdfFiles);
  install({{"skill", skill()}});
  const std::string old_registry = read_file(hub / "registry.json");
  const std::string old_hash = skills_hub::fsutil::content_hash(hub / "managed" / "pdf");

  // The second download fails: nothing changes.
  fake.reply("/raw/o/r/main/skills/pdf/assets/logo.bin", {{"status", 500}, {"body", "boom"}});
  // With the clock moved, an entry rewritten by the failed install would carry a new installedAt,
  // and the text comparison below would catch it.
  now += 10;
  EXPECT_EQ(refusal({{"skill", skill()}}), "http: HTTP 500");
  EXPECT_EQ(skills_hub::fsutil::content_hash(hub / "managed" / "pdf"), old_hash);
  EXPECT_EQ(read_file(hub / "registry.json"), old_registry);
  // The first file had already been fetched by then, so the partial download must be cleaned up.
  EXPECT_TRUE(empty_or_missing(hub / "tmp"));

  // The rename into the store fails: the old copy is put back.
  repo("o", "main", {{"skills/pdf/SKILL.md", "---\nname: v2\n---\n"}});
  // Stays in force until it is set back to 0 below, so the code between the two calls has to
  // remain one install.
  skills_hub::lifecycle::fail_managed_swap_for_tests(EACCES);
  // Just the 12 characters of the error code and its separator are compared; the rest of the
  // message is left open.
  EXPECT_EQ(refusal({{"skill", skill()}}).substr(0, 12), "permission: ");
  skills_hub::lifecycle::fail_managed_swap_for_tests(0);
  EXPECT_EQ(skills_hub::fsutil::content_hash(hub / "managed" / "pdf"), old_hash);
  EXPECT_EQ(read_file(hub / "registry.json"), old_registry);
  EXPECT_TRUE(empty_or_missing(hub / "tmp"));
  EXPECT_EQ(fs::read_symlink(claude / "pdf"), hub / "managed" / "pdf");

  // A repository added while the files download is still there afterwards.
  fake.reply("/raw/o/r/main/skills/pdf/SKILL.md",
             {{"body", "---\nname: v2\n---\n"}, {"content_type", "text/plain"}, {"delay", 0.8}});
  // The repository is added 250 ms in, while the manifest's reply is held back for 800 ms. An
  // install that wrote back a registry read before its downloads would lose the addition.
  std::thread other([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    (void)skills_hub::repos::add_repo(ojson{{"owner", "late"}, {"name", "arrival"}});
  });
  auto answer = install({{"skill", skill()}});
  // Joined before the registry is read; a thread destroyed while still joinable would also end the
  // whole process.
  other.join();
  EXPECT_EQ(answer["skill"]["name"], "v2");
  auto reg = registry();
  EXPECT_EQ(reg["repos"].back()["owner"], "late");
  EXPECT_EQ(reg["skills"].size(), 1u);
}

TEST_F(HubInstall, ACaseVariantLeavesNothingBehind) {
  repo("o", "main", kPdfFiles);
  install({{"skill", skill()}});
  ASSERT_TRUE(fs::is_symlink(claude / "pdf"));
  // Replaces the listing of o/r, so the second install finds the same name in capitals.
  repo("o", "main", {{"skills/PDF/SKILL.md", "---\nname: upper\n---\n"}});
  auto answer = install({{"skill", skill("skills/PDF")}});
  EXPECT_EQ(answer["skill"]["directory"], "PDF");
  // symlink_status does not follow the link, so a dangling one left behind would still be found;
  // fs::exists on the path itself would miss it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(claude / "pdf")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(codex / "pdf")));
  EXPECT_FALSE(fs::exists(hub / "managed" / "pdf"));
  EXPECT_EQ(placed("PDF"), (std::vector<std::string>{"claude", "codex"}));
  auto reg = registry();
  ASSERT_EQ(reg["skills"].size(), 1u);
  // The new entry takes the place of the old one, although the two ids differ in case.
  EXPECT_EQ(reg["skills"][0]["directory"], "PDF");
}

// The real agent reads what the hub placed: its first model request lists the
// skill with its manifest's description.
TEST_F(HubInstall, ThePinnedClaudeCliSeesTheInstalledSkill) {
  auto cli = testing_support::pinned_cli("claude");
  if (!cli) ORVANE_SKIP_WITHOUT_PEER() << testing_support::pinned_cli_missing("claude");
  repo("o", "main", kPdfFiles);
  // Claude alone is enough, as the CLI below runs with the desk's HOME and finds the skill through
  // the link there.
  install({{"skill", skill()}, {"targets", {"claude"}}});
  ASSERT_TRUE(fs::is_symlink(claude / "pdf"));

  // No replies are scripted, since the check concerns what the CLI sends in its first request and
  // not how the conversation ends.
  testing_support::FakeModelApi api(json{{"replies", json::array()}});
  auto ran = testing_support::run_cli(*cli, {"-p", "hello", "--output-format", "json"}, d.home, d.ws,
                                      testing_support::claude_cli_env(api), 90);
  ASSERT_TRUE(ran.ran) << ran.stderr_text;
  auto requests = api.model_requests();
  ASSERT_FALSE(requests.empty()) << ran.stdout_text << ran.stderr_text;
  // The whole body is searched as text, so the check does not depend on where in the request the
  // CLI lists its skills.
  const std::string first = requests.front()["body"].dump();
  EXPECT_NE(first.find("Reads and fills PDF forms"), std::string::npos) << first.substr(0, 2000);
}

}  // namespace

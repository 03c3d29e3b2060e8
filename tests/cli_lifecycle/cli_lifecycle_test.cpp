// The CLI lifecycle as the front end reaches it (status, plan and update through
// the shell bridge), against scripted tools and a scripted npm on a private
// search path, and the native installer against a loopback TLS server.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_lifecycle/cli_lifecycle.hpp"
#include "engine/run/resolve.hpp"
#include "engine/support.hpp"
#include "support/desk_bridge.hpp"
#include "support/http_server.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// Writes an executable script, creating missing parent folders first. Mode 0755 lets the code
// under test start it as a program rather than read it as a file.
void write_script(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

// A tool whose --version prints `out` (nothing when empty).
std::string version_script(const std::string& out) {
  // The text goes between single quotes in the shell line, so `out` must not hold a single quote
  // itself. The empty case skips echo entirely, since echo '' would still print a line feed.
  return out.empty() ? "#!/bin/sh\nexit 0\n" : "#!/bin/sh\necho '" + out + "'\n";
}

// Polls /proc up to 300 times at 10 ms intervals, about three seconds, because a killed process
// can take a moment to disappear. A stat file that cannot be opened or read counts as gone.
bool process_gone(long pid) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) return true;
    // The command name stands in parentheses and may hold spaces or parentheses itself, so the
    // last ')' is the reliable anchor. The state letter follows one blank later: in "123 (sleep) Z
    // 1" it is the Z at close + 2.
    auto close = text.rfind(')');
    // A zombie has already ended and is only waiting for its parent to collect it, so it counts as
    // gone.
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits up to about three seconds for a script to write its process ids. It returns as soon as one
// read yields a number, so a script should write its ids in a single line. On timeout the list is
// empty, and the callers' size check reports that.
std::vector<long> read_pids(const fs::path& file) {
  std::vector<long> pids;
  for (int i = 0; i < 300 && pids.empty(); ++i) {
    std::ifstream in(file);
    long p;
    while (in >> p) pids.push_back(p);
    if (pids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pids;
}

// A private search path holding the scripted npm and whatever tools a test
// writes, wired into the lifecycle's services for the test's life.
class CliFixture : public ::testing::Test {
 protected:
  // Saves the global services before replacing some of their callbacks. The callbacks capture this
  // fixture, so they must not outlive it.
  void SetUp() override {
    saved_ = cli_lifecycle::services();
    // The resolver sees only PATH and HOME, both inside the scratch folder. Other variables read
    // as unset, which keeps tools and settings of the real machine out of the results.
    resolver_ = std::make_unique<engine::resolve::Resolver>(engine::resolve::ResolverConfig{
        .env = [this](const std::string& n) -> std::optional<std::string> {
          if (n == "PATH") return bin().string();
          if (n == "HOME") return (dir_ / "home").string();
          return std::nullopt;
        }});
    fs::create_directories(bin());
    auto& svc = cli_lifecycle::services();
    svc.engine_binary = [this](std::string_view id) {
      return resolver_->engine_binary(engine::EngineSettings{}, id, engine::EngineServices{});
    };
    svc.resolve_program = [this](std::string_view p) { return resolver_->resolve_program(p); };
    svc.default_path_value = [this] { return resolver_->default_path_value(); };
    // Reads claude_location_ at the time of the call, so a test can change or clear it after SetUp
    // and the next status or plan sees the new value. Ids other than claude get an empty
    // installer.
    svc.native_installer = [this](std::string_view id) {
      if (id == "claude") return cli_lifecycle::NativeInstaller{claude_location_, ""};
      return cli_lifecycle::NativeInstaller{};
    };
  }
  // Puts back the saved callbacks and limits, so neither the lambdas tied to this fixture nor
  // shortened time limits reach the next test.
  void TearDown() override { cli_lifecycle::services() = saved_; }

  fs::path bin() const { return dir_ / "bin"; }
  // An empty search path again, for the next row of a table.
  void clear_bin() {
    // Removing the whole folder also drops npm's .view, .install and .args files, so the behaviour
    // and call log of one table row do not carry over to the next.
    fs::remove_all(bin());
    fs::create_directories(bin());
  }
  fs::path npm() const { return bin() / "npm"; }
  // Places the scripted npm in bin and writes its behaviour into files named after the program:
  // npm.view for lookups and npm.install for installs. An existing copy is overwritten.
  void install_npm(const std::string& view, const std::string& install = "ok 0") {
    fs::copy_file(testing_support::peer_program("fake_npm"), npm(), fs::copy_options::overwrite_existing);
    write_file(fs::path(npm().string() + ".view"), view);
    write_file(fs::path(npm().string() + ".install"), install);
  }
  // Parses the call log, which holds one JSON array of arguments per line. If npm was not run
  // there is no file, the first getline fails and the list stays empty.
  std::vector<json> npm_calls() const {
    std::vector<json> calls;
    std::ifstream in(npm().string() + ".args");
    for (std::string line; std::getline(in, line);) calls.push_back(json::parse(line));
    return calls;
  }

  // Declared before the resolver, whose environment callback reads it, so it is destroyed after
  // the resolver.
  ScratchDir dir_{"cli"};
  std::string claude_location_ = "https://downloads.example.test/claude/install.sh";
  std::unique_ptr<engine::resolve::Resolver> resolver_;
  cli_lifecycle::Services saved_;
};

// Only the progress events of the page's frames, payload by payload.
std::vector<json> progress_of(const testing_support::BridgePage& page) {
  // Progress arrives in batches, with each frame's payload an array of events. Flattening them
  // keeps their order and makes the checks independent of how events were grouped into frames.
  std::vector<json> out;
  for (auto& frame : page.events) {
    if (frame["name"] != "cli://update-progress") continue;
    EXPECT_TRUE(frame["payload"].is_array()) << frame.dump();
    for (auto& p : frame["payload"]) out.push_back(p);
  }
  return out;
}

std::vector<std::string> phases(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (auto& e : events) out.push_back(e["phase"]);
  return out;
}

}  // namespace

// Runs status and then plan for each row through one shared page, with a fresh bin folder per row.
// Status answers are compared whole, plan answers only on the members a row lists.
TEST_F(CliFixture, StatusAndPlanThroughTheBridge) {
  struct Case {
    std::string name;
    std::string engine;
    std::string tool;     // --version output; "-" for no tool at all
    std::string view;     // the scripted npm's `view` behaviour
    json status;          // expected answer of cli_version_status (a text: the error)
    json plan_subset;     // members of cli_update_plan's answer to compare
  };
  // Commands in the plan name npm by its resolved path, so the expected text has to be built from
  // the scratch folder at run time.
  const std::string npm_path = npm().string();
  const json none_plan = {{"kind", "none"}, {"command", json::array()}, {"manualCommand", ""}, {"canRun", false}};
  // The rows cover id trimming, version comparison and the choice of update method. Versions
  // compare by number: 2.1.9 against 2.1.10 offers an update, while 2.2.0 against 2.1.10 does not.
  // A missing or digitless version on either side gives updateAvailable false. The codex row shows
  // that a registry version can be known, and an update available, while no update method exists.
  std::vector<Case> cases = {
      {"blank-padded id is accepted", " claude ", "2.1.9", "print 2.1.10",
       {{"engine", "claude"}, {"installed", true}, {"localVersion", "2.1.9"}, {"latestVersion", "2.1.10"},
        {"updateAvailable", true}, {"updateKind", "native"}},
       {{"engine", "claude"}, {"action", "update"}, {"kind", "native"},
        {"command", {"bash", "-c", "curl -fsSL https://downloads.example.test/claude/install.sh | bash"}},
        {"manualCommand", "bash -c curl -fsSL https://downloads.example.test/claude/install.sh | bash"},
        {"canRun", true}, {"blockers", json::array()}, {"platform", "linux"}}},
      {"unknown engine", "foo", "-", "print 1.0.0", "未知引擎：foo", "未知引擎：foo"},
      {"equal versions", "kimi", "2.1.10", "print 2.1.10",
       {{"engine", "kimi"}, {"installed", true}, {"localVersion", "2.1.10"}, {"latestVersion", "2.1.10"},
        {"updateAvailable", false}, {"updateKind", "npm"}},
       {{"kind", "npm"},
        {"command",
         {npm_path, "install", "-g", "--maxsockets=1", "--fetch-retries=5", "--no-audit", "--no-fund",
          "@moonshot-ai/kimi-code@latest"}},
        {"manualCommand", npm_path + " install -g --maxsockets=1 --fetch-retries=5 --no-audit --no-fund "
                                     "@moonshot-ai/kimi-code@latest"}}},
      {"newer local version", "kimi", "2.2.0", "print 2.1.10",
       {{"engine", "kimi"}, {"installed", true}, {"localVersion", "2.2.0"}, {"latestVersion", "2.1.10"},
        {"updateAvailable", false}, {"updateKind", "npm"}},
       {{"action", "update"}}},
      {"whole line kept, numbers compared", "codex", "codex-cli 0.47.0", "print 0.48.0",
       {{"engine", "codex"}, {"installed", true}, {"localVersion", "codex-cli 0.47.0"},
        {"latestVersion", "0.48.0"}, {"updateAvailable", true}, {"updateKind", nullptr}},
       none_plan},
      {"version without digits", "kimi", "dev build", "print 2.1.10",
       {{"engine", "kimi"}, {"installed", true}, {"localVersion", "dev build"}, {"latestVersion", "2.1.10"},
        {"updateAvailable", false}, {"updateKind", "npm"}},
       {{"action", "update"}}},
      {"empty output: installed, no version", "kimi", "", "empty",
       {{"engine", "kimi"}, {"installed", true}, {"localVersion", nullptr}, {"latestVersion", nullptr},
        {"updateAvailable", false}, {"updateKind", "npm"}},
       {{"action", "update"}}},
      {"not installed, registry failing", "claude", "-", "fail",
       {{"engine", "claude"}, {"installed", false}, {"localVersion", nullptr}, {"latestVersion", nullptr},
        {"updateAvailable", false}, {"updateKind", "native"}},
       {{"action", "install"}, {"kind", "native"}}},
      {"grok has no package and no installer", "grok", "1.0.0", "print 9.9.9",
       {{"engine", "grok"}, {"installed", true}, {"localVersion", "1.0.0"}, {"latestVersion", nullptr},
        {"updateAvailable", false}, {"updateKind", nullptr}},
       {{"kind", "none"}, {"command", json::array()}, {"manualCommand", ""}, {"canRun", false},
        {"blockers", {"grok 不支持一键安装/更新。"}}}},
      // Trimmed of Unicode white space, as the tab and the line feed are.
      {"ideographic spaces around the id", "\u3000grok\u3000", "1.0.0", "print 9.9.9",
       {{"engine", "grok"}, {"installed", true}, {"localVersion", "1.0.0"}, {"latestVersion", nullptr},
        {"updateAvailable", false}, {"updateKind", nullptr}},
       {{"engine", "grok"}, {"kind", "none"}}},
      {"a no-break space before the id", "\u00a0grok", "1.0.0", "print 9.9.9",
       {{"engine", "grok"}, {"installed", true}, {"localVersion", "1.0.0"}, {"latestVersion", nullptr},
        {"updateAvailable", false}, {"updateKind", nullptr}},
       {{"engine", "grok"}, {"kind", "none"}}},
      {"a version line in Unicode spaces", "kimi", "\u3000 2.1.10\u00a0", "print \u00a02.1.10",
       {{"engine", "kimi"}, {"installed", true}, {"localVersion", "2.1.10"}, {"latestVersion", "2.1.10"},
        {"updateAvailable", false}, {"updateKind", "npm"}},
       {{"kind", "npm"}}},
  };
  testing_support::DeskBridge desk;
  auto page = desk.page();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_bin();
    install_npm(c.view);
    // The tool must be stored under the trimmed id: " claude " is looked up as claude. For an
    // unknown engine there is no id, so no tool is written even if the row names one.
    auto id = cli_lifecycle::validate_engine(c.engine);
    if (c.tool != "-" && id) write_script(bin() / *id, version_script(c.tool));

    auto status = page->call("cli_version_status", {{"engine", c.engine}});
    // A row whose expected status is a plain text expects a refusal, and the text is the exact
    // error.
    if (c.status.is_string()) {
      EXPECT_EQ(status["ok"], false);
      EXPECT_EQ(status["error"], c.status);
    } else {
      ASSERT_EQ(status["ok"], true) << status.dump();
      EXPECT_EQ(status["payload"], c.status);
    }
    auto plan = page->call("cli_update_plan", {{"engine", c.engine}});
    if (c.plan_subset.is_string()) {
      EXPECT_EQ(plan["error"], c.plan_subset);
    } else {
      ASSERT_EQ(plan["ok"], true) << plan.dump();
      // Compares only the listed members and names the key on a mismatch, so a row can stay silent
      // about fields it does not concern.
      for (auto& [key, value] : c.plan_subset.items()) EXPECT_EQ(plan["payload"][key], value) << key;
    }
    // The registry is asked only for an engine with a package, with the Part's arguments.
    auto calls = npm_calls();
    if (!id || *id == "grok") {
      EXPECT_TRUE(calls.empty()) << c.engine;
    } else {
      // One call after both requests means that status made the lookup and building the plan added
      // none.
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0][0], "view");
      EXPECT_EQ(calls[0][2], "version");
    }
  }
}

// Moves claude through three situations: a link into node_modules gives npm, a plain file gives
// native, and a plain file without an install location gives no method at all.
TEST_F(CliFixture, UpdateKindFollowsTheCanonicalPath) {
  install_npm("print 2.0.0");
  // npm's global install: the program on PATH is a link into node_modules.
  auto package = dir_ / "lib/node_modules/@anthropic-ai/claude-code";
  write_script(package / "cli.js", version_script("2.0.0"));
  // The file in bin is only a link, so its own path says nothing about npm. The kind can be told
  // only by following it to the target under node_modules.
  fs::create_symlink(package / "cli.js", bin() / "claude");
  auto npm_kind = cli_lifecycle::cli_version_status("claude");
  ASSERT_TRUE(npm_kind);
  EXPECT_EQ(npm_kind->update_kind, "npm");
  EXPECT_EQ(npm_kind->local_version, "2.0.0");
  auto plan = cli_lifecycle::cli_update_plan("claude");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->command.back(), "@anthropic-ai/claude-code@latest");

  // The link must go first. Writing through it would change cli.js inside the package, and
  // bin/claude would still lead into node_modules.
  fs::remove(bin() / "claude");
  write_script(bin() / "claude", version_script("2.0.0"));
  EXPECT_EQ(cli_lifecycle::cli_version_status("claude")->update_kind, "native");
  // Without a documented install script there is no native way.
  claude_location_.clear();
  // Clearing the location is enough, because the fixture's callback reads it anew on each call.
  EXPECT_EQ(cli_lifecycle::cli_version_status("claude")->update_kind, std::nullopt);
  auto none = cli_lifecycle::cli_update_plan("claude");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, "none");
  EXPECT_EQ(none->blockers, std::vector<std::string>{"claude 不支持一键安装/更新。"});
}

TEST_F(CliFixture, ProbeFindsTheInterpreterBesideItsScript) {
  // `#!/usr/bin/env fakenode` where fakenode lies only in the script's own folder.
  auto tool_dir = dir_ / "tool";
  write_script(tool_dir / "fakenode", "#!/bin/sh\nexec /bin/sh \"$@\"\n");
  write_script(tool_dir / "claude", "#!/usr/bin/env fakenode\necho 2.1.9\n");
  auto& svc = cli_lifecycle::services();
  svc.engine_binary = [&](std::string_view) { return (tool_dir / "claude").string(); };
  // This path holds env and sh but not the tool's folder, so env can find fakenode only if the
  // probe adds the script's own folder to the search path.
  svc.default_path_value = [] { return std::string("/usr/bin:/bin"); };
  auto probe = cli_lifecycle::probe_local_version((tool_dir / "claude").string());
  EXPECT_TRUE(probe.installed);
  EXPECT_EQ(probe.version, "2.1.9");
}

// The tool prints its version and then never finishes. The probe has to stop it at the limit,
// still use the line already printed, and end the child process as well as the shell.
TEST_F(CliFixture, HangingVersionProbeIsStoppedWithItsTree) {
  install_npm("print 3.0.0");
  auto pids = dir_ / "pids";
  // Writes the shell's own id and that of the background sleep on one line, after the sleep has
  // started. The sleep inherits the shell's output, so it would hold that open if only the shell
  // were killed.
  write_script(bin() / "kimi", "#!/bin/sh\necho 1.0.0\n/bin/sleep 600 &\necho $$ $! > " + pids.string() +
                                   "\nwait\n");
  // Shortens the wait so that the test reaches the limit quickly; TearDown restores the former
  // value.
  cli_lifecycle::services().version_limit = std::chrono::milliseconds(500);
  testing_support::DeskBridge desk;
  auto page = desk.page();
  auto started = std::chrono::steady_clock::now();
  auto status = page->call("cli_version_status", {{"engine", "kimi"}});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(status["ok"], true) << status.dump();
  EXPECT_EQ(status["payload"]["installed"], true);
  EXPECT_EQ(status["payload"]["localVersion"], "1.0.0");
  EXPECT_EQ(status["payload"]["updateAvailable"], true);
  // Well above the 500 ms limit to allow for a slow machine, yet far below the 600 seconds the
  // sleep would take.
  EXPECT_LT(took, std::chrono::seconds(8));
  auto both = read_pids(pids);
  ASSERT_EQ(both.size(), 2u);
  for (long pid : both) EXPECT_TRUE(process_gone(pid)) << pid;
}

TEST(CliVersion, ParseAndCompare) {
  struct Case {
    std::string text;
    std::optional<cli_lifecycle::Version> version;
  };
  using V = cli_lifecycle::Version;
  // Parsing starts at the first digit, wherever it stands, and missing or non-numeric later parts
  // count as 0: "build 12" becomes 12.0.0, and "v3.x.7" becomes 3.0.7. Only a major number that is
  // absent or too large makes the whole version unknown.
  std::vector<Case> cases = {
      {"2.0.14 (Claude Code)", V{2, 0, 14}},
      {"1.2.3-beta.4", V{1, 2, 3}},
      {"build 12", V{12, 0, 0}},
      {"codex-cli 0.47.0", V{0, 47, 0}},
      {"  v3.x.7  ", V{3, 0, 7}},
      {"no digits", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999.1.2", std::nullopt},      // major does not fit
      {"1.99999999999999999999.2", V{1, 0, 2}},        // minor that does not fit counts 0
  };
  for (auto& c : cases) {
    auto parsed = cli_lifecycle::parse_version(c.text);
    // Checks presence first, so the values are dereferenced only when both exist.
    EXPECT_EQ(parsed.has_value(), c.version.has_value()) << c.text;
    if (parsed && c.version) {
      EXPECT_EQ(*parsed, *c.version) << c.text;
    }
  }
  // Compared as text, "2.1.10" would sort before "2.1.9"; the parts have to be compared as
  // numbers.
  EXPECT_LT(*cli_lifecycle::parse_version("2.1.9"), *cli_lifecycle::parse_version("2.1.10"));
}

TEST(CliOutput, TailStartsAtACharacterBoundary) {
  // 3,002 bytes: the byte 2,048 before the end lies inside a four-byte character.
  std::string text = std::string(300, 'a');
  for (int i = 0; i < 675; ++i) text += "\U0001F600";
  text += "\n\n";
  std::string expected;
  // The cut falls at byte 3,002 - 2,048 = 954, two bytes into a character that starts at 952. The
  // tail therefore begins at 956 and, without the two line feeds, runs to 3,000: 2,044 bytes, or
  // 511 characters. Trimming before cutting would give 512 instead.
  for (int i = 0; i < 511; ++i) expected += "\U0001F600";
  EXPECT_EQ(cli_lifecycle::output_tail(text, 2048), expected);
  EXPECT_EQ(cli_lifecycle::output_tail("  short \n", 2048), "short");
}

// Each row sets the npm behaviour, runs one update and checks both the answer and the stream of
// progress events. Rows refused before an install starts must produce no event, not even
// "started".
TEST_F(CliFixture, UpdateThroughTheBridge) {
  struct Case {
    std::string name;
    std::string engine;
    std::string install;  // the scripted npm's `install` behaviour; "-" for no npm
    json answer;          // payload, or the error text
    std::vector<std::string> phases;  // expected phases; empty: no event at all
  };
  std::string tail;
  // The same 511 four-byte characters as in the tail test above, so the error text must not open
  // with a broken character.
  for (int i = 0; i < 511; ++i) tail += "\U0001F600";
  std::vector<Case> cases = {
      {"success", "kimi", "ok 0", {{"ok", true}, {"version", "2.1.10"}},
       {"started", "stdout", "stderr", "stdout", "finished"}},
      {"exit 1 without output", "kimi", "silent 1", "npm 安装失败。无输出。", {"started", "finished"}},
      {"tail of 3,000 bytes", "kimi", "tail 1", "npm 安装失败。输出末尾：" + tail, {"started", "stdout", "finished"}},
      {"long line", "kimi", "long", {{"ok", true}, {"version", "2.1.10"}}, {"started", "stdout", "finished"}},
      {"npm missing", "kimi", "-", "", {}},
      {"no install method", "grok", "ok 0", "grok 不支持一键安装/更新。", {}},
  };
  testing_support::DeskBridge desk;
  auto page = desk.page();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_bin();
    if (c.install != "-") install_npm("print 2.1.10", c.install);
    // The tool reports 2.1.10 from the start, and a successful update returns that number as its
    // version.
    write_script(bin() / c.engine, version_script("2.1.10"));
    // The page is shared between rows, so events of the previous update must be dropped before the
    // next call.
    page->events.clear();
    auto answer = page->call("cli_update", {{"engine", c.engine}, {"runId", "run-" + c.name}});
    if (c.answer.is_object()) {
      ASSERT_EQ(answer["ok"], true) << answer.dump();
      EXPECT_EQ(answer["payload"], c.answer);
    } else if (c.install == "-") {
      // The bare name is what was run, and it named in the failure.
      EXPECT_EQ(answer["ok"], false);
      // Only the start is compared, because the rest of the message gives the reason for the
      // failed start.
      EXPECT_TRUE(answer["error"].get<std::string>().starts_with("无法运行 npm（npm）：")) << answer.dump();
    } else {
      EXPECT_EQ(answer["error"], c.answer);
    }
    auto events = progress_of(*page);
    if (c.phases.empty()) {
      EXPECT_TRUE(events.empty());
      // The checks below use the first and last event, which do not exist for an empty list.
      continue;
    }
    // stdout and stderr interleave freely; each keeps its own order, "started" and "finished" frame them.
    auto seen = phases(events);
    // Sorting both lists compares how often each phase occurs without fixing how the two output
    // streams mix. The first and last positions are then checked on the unsorted list.
    auto sorted_seen = seen, sorted_expected = c.phases;
    std::sort(sorted_seen.begin(), sorted_seen.end());
    std::sort(sorted_expected.begin(), sorted_expected.end());
    EXPECT_EQ(sorted_seen, sorted_expected);
    EXPECT_EQ(seen.front(), "started");
    EXPECT_EQ(seen.back(), "finished");
    for (auto& e : events) {
      EXPECT_EQ(e["runId"], "run-" + c.name);
      EXPECT_EQ(e["engine"], c.engine);
    }
    auto& finished = events.back();
    // The closing event carries no output line. Its exitOk is true after a successful install and
    // false after npm exits with 1.
    EXPECT_TRUE(finished["line"].is_null());
    EXPECT_EQ(finished["exitOk"], c.answer.is_object());
    if (c.name == "success") {
      std::vector<std::string> out;
      for (auto& e : events)
        if (e["phase"] == "stdout") out.push_back(e["line"]);
      EXPECT_EQ(out, (std::vector<std::string>{"added 1 package in 2s", "done"}));
      auto calls = npm_calls();
      // The install is the only npm call, so the version in the answer comes from the tool on the
      // search path and not from a registry lookup.
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0], json({"install", "-g", "--maxsockets=1", "--fetch-retries=5", "--no-audit", "--no-fund",
                                "@moonshot-ai/kimi-code@latest"}));
    }
    if (c.name == "long line") {
      // The event shows only the first 1,000 characters of an overlong line, and the install still
      // succeeds.
      EXPECT_EQ(events[1]["line"], std::string(1000, 'x'));
    }
  }
}

// An npm that does not return is ended at the limit. The caller gets the timeout text, the page
// still gets a closing event, and both recorded processes must be gone.
TEST_F(CliFixture, HangingInstallerIsKilledWithItsTree) {
  auto pids = dir_ / "install-pids";
  install_npm("print 2.1.10", "hang " + pids.string());
  write_script(bin() / "kimi", version_script("2.1.9"));
  cli_lifecycle::services().install_limit = std::chrono::milliseconds(700);
  testing_support::DeskBridge desk;
  auto page = desk.page();
  auto answer = page->call("cli_update", {{"engine", "kimi"}, {"runId", "r-hang"}});
  // The limit here is 700 ms, yet the message says 420 seconds: the number is part of the wording
  // and does not follow install_limit.
  EXPECT_EQ(answer["error"], "npm 安装超时（420 秒），请检查网络后重试。");
  auto events = progress_of(*page);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["phase"], "started");
  EXPECT_EQ(events.back()["phase"], "finished");
  // Null marks an install that was stopped without an exit result, as distinct from false for one
  // that failed by itself.
  EXPECT_TRUE(events.back()["exitOk"].is_null());
  auto both = read_pids(pids);
  ASSERT_EQ(both.size(), 2u);
  for (long pid : both) EXPECT_TRUE(process_gone(pid)) << pid;
}

TEST(CliLines, CapsEventsAndCollection) {
  // One line over the collection cap: its head reaches the event, none of it the text;
  // invalid bytes are replaced and the reading goes on; CR LF ends a line too.
  auto recorder = std::make_shared<engine_test::Recorder>();
  cli_lifecycle::ProgressReporter reporter(recorder, "r", "kimi");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Writing needs its own thread: a pipe holds a limited amount, so a large write would block
  // until stream_lines starts to read.
  std::thread writer([fd = fds[1]] {
    std::string big(cli_lifecycle::kCollectCap + 10, 'b');
    // Four lines, the last without a line feed. It is still expected as an event and in the
    // collected text, where a line feed is added.
    std::string all = "first\r\n" + big + "\nbad \xff byte\nlast";
    std::size_t off = 0;
    while (off < all.size()) {
      // A write to a pipe may take only part of the data, so the loop continues from the offset
      // reached. Closing the descriptor afterwards gives the reader its end of input.
      auto n = ::write(fd, all.data() + off, all.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  auto collected = cli_lifecycle::stream_lines(fds[0], "stderr", reporter);
  writer.join();
  // Events may still be held back for a batch, so they are pushed to the recorder before it is
  // inspected.
  reporter.flush_now();
  // The overlong line is missing as a whole, but collection goes on after it. The CR is dropped,
  // and the invalid byte becomes the three-byte replacement character U+FFFD.
  EXPECT_EQ(collected, "first\nbad \xEF\xBF\xBD byte\nlast\n");
  auto events = recorder->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["line"], "first");
  EXPECT_EQ(events[1]["line"], std::string(1000, 'b'));
  EXPECT_EQ(events[2]["line"], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(events[3]["line"], "last");
  EXPECT_EQ(events[0]["phase"], "stderr");
  // Checks the names and their order, so a renamed, added or missing field fails here.
  EXPECT_EQ(engine_test::keys_of(events[0]), (std::vector<std::string>{"runId", "engine", "phase", "line", "exitOk"}));
  EXPECT_EQ(recorder->names().front(), "cli://update-progress");
}

// ---------------------------------------------------------------- native installer

namespace {

// Extends the fixture with a TLS server on localhost that serves the install scripts. Tests choose
// a case by setting location_ and pinned_, then call update(), which reports to recorder_.
class NativeInstaller : public CliFixture {
 protected:
  // The base SetUp must run first: it saves the original services, so the overrides made here are
  // undone by the inherited TearDown too.
  void SetUp() override {
    CliFixture::SetUp();
    certs_ = testing_support::make_test_certificates(certs_dir_.path().string(), "localhost");
    marker_ = dir_ / "marker";
    // The script prints the permission bits of its own file and folder, so the test can check them
    // through the streamed output. The marker file proves that it really ran.
    script_ = "#!/bin/bash\necho installing\nstat -c %a \"$0\" \"$(dirname \"$0\")\"\necho done > " +
              marker_.string() + "\nexit 0\n";
    server_ = std::make_unique<testing_support::HttpServer>(
        [this](const testing_support::HttpRequest& r) {
          if (r.target == "/install.sh") return testing_support::http_response(200, "OK", script_);
          if (r.target == "/fail.sh")
            return testing_support::http_response(200, "OK", "#!/bin/bash\necho broken >&2\nexit 1\n");
          // The target itself exists on this server; what is refused is the step from https to
          // http.
          if (r.target == "/redirect")
            return testing_support::http_response(
                302, "Found", "", {{"Location", "http://localhost:" + std::to_string(server_->port()) + "/install.sh"}});
          // One byte over the cap, the smallest body that must be rejected.
          if (r.target == "/big")
            return testing_support::http_response(200, "OK", std::string(cli_lifecycle::kInstallScriptCap + 1, '#'));
          return testing_support::http_response(404, "Not Found", "");
        },
        certs_);
    fs::create_directories(scratch());
    auto& svc = cli_lifecycle::services();
    // The client has to accept the server's certificate, which is issued for localhost, so the
    // URLs use that name and not an address.
    svc.ca_file = certs_.ca_cert;
    svc.scratch_parent = scratch();
    // Both values are read when the installer is requested, so table rows can change them without
    // setting the services again.
    svc.native_installer = [this](std::string_view) { return cli_lifecycle::NativeInstaller{location_, pinned_}; };
    write_script(bin() / "claude", version_script("2.1.10"));
  }
  fs::path scratch() const { return dir_ / "scratch"; }
  std::string url(const std::string& target) const {
    return "https://localhost:" + std::to_string(server_->port()) + target;
  }
  util::Result<cli_lifecycle::UpdateResult> update() {
    return cli_lifecycle::cli_update("claude", "native-run", recorder_);
  }

  ScratchDir certs_dir_{"cli-certs"};
  testing_support::TlsFiles certs_;
  std::unique_ptr<testing_support::HttpServer> server_;
  std::shared_ptr<engine_test::Recorder> recorder_ = std::make_shared<engine_test::Recorder>();
  fs::path marker_;
  std::string script_;
  std::string location_;
  std::string pinned_;
};

}  // namespace

// Rows that fail before the script starts must leave neither events nor a marker; rows that start
// it must stream events even if it fails. The scratch folder has to be empty after each of them.
TEST_F(NativeInstaller, FetchesChecksAndRunsTheScript) {
  struct Case {
    std::string name;
    std::string target;
    bool pin_right;       // pin the script's real hash (else a wrong one when `pin_wrong`)
    bool pin_wrong;
    std::string error;    // empty: success; else the start of the failure text
    bool runs;            // events and the marker appear
  };
  std::vector<Case> cases = {
      {"unpinned script runs and streams", "/install.sh", false, false, "", true},
      {"pinned script with its hash runs", "/install.sh", true, false, "", true},
      {"hash that does not match", "/install.sh", false, true, "无法运行官方安装脚本：安装脚本的 SHA-256 不符", false},
      {"redirect to plain http", "/redirect", false, false, "无法运行官方安装脚本：", false},
      {"body over 1 MiB", "/big", false, false, "无法运行官方安装脚本：安装脚本超过 1 MiB", false},
      {"script failing", "/fail.sh", false, false, "官方安装脚本执行失败。输出末尾：broken", true},
  };
  // sha256 of the served script, by the openssl tool.
  write_file(dir_ / "script.sh", script_);
  auto hash_cmd = "openssl dgst -sha256 -r " + (dir_ / "script.sh").string() + " > " + (dir_ / "script.sha").string();
  ASSERT_EQ(std::system(hash_cmd.c_str()), 0);
  // With -r the openssl tool prints the hash first and the file name after it. A SHA-256 value is
  // 32 bytes, hence 64 hex digits.
  auto real_hash = read_file(dir_ / "script.sha").substr(0, 64);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker from an earlier successful row would otherwise make a later check pass or fail
    // wrongly. Removing a file that does not exist is no error.
    fs::remove(marker_);
    recorder_ = std::make_shared<engine_test::Recorder>();
    location_ = url(c.target);
    // An empty pin means no hash check. The wrong pin has the proper length and digits, so it
    // fails by comparison and not by its form.
    pinned_ = c.pin_right ? real_hash : c.pin_wrong ? std::string(64, 'a') : std::string();
    auto result = update();
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->version, "2.1.10");
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    }
    auto events = recorder_->events();
    // Events appear exactly when the script was started, so a failed download or hash check leaves
    // the list empty.
    EXPECT_EQ(events.empty(), !c.runs);
    if (c.error.empty()) {
      EXPECT_TRUE(fs::exists(marker_));
      std::vector<std::string> lines;
      for (auto& e : events)
        if (e["phase"] == "stdout") lines.push_back(e["line"]);
      // The script sat owner-only in an owner-only folder of its own.
      EXPECT_EQ(lines, (std::vector<std::string>{"installing", "600", "700"}));
      EXPECT_EQ(events.back()["exitOk"], true);
    } else if (!c.runs) {
      EXPECT_FALSE(fs::exists(marker_));
    }
    EXPECT_TRUE(fs::is_empty(scratch())) << "a script folder was left behind";
  }
}

// The model catalogs through the bridge of the real application: scripted
// listings installed through the `…Bin` settings in a private HOME, the
// engines' configuration files, a remote workspace over a loopback sshd.
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/loopback_sshd.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using nlohmann::ordered_json;
using testing_support::ScratchDir;
using testing_support::write_file;

// The scripted peer copied (links would resolve to the shared program) under
// `name`, with one conversation serving each set of arguments.
fs::path install_peer(const fs::path& dir, const std::string& name, const std::vector<json>& steps) {
  // The folder may exist already, since several peers share one folder. Each peer's script and
  // record lie beside its copy under the copy's own name, so peers in one folder do not mix.
  fs::create_directories(dir);
  auto program = dir / name;
  fs::copy_file(testing_support::peer_program("agent_peer"), program, fs::copy_options::overwrite_existing);
  ::chmod(program.c_str(), 0755);
  // One JSON step goes on each line, and truncating means that installing a name again replaces
  // its script instead of adding to it.
  std::ofstream convo(program.string() + ".convo", std::ios::trunc);
  for (auto& s : steps) convo << s.dump() << "\n";
  return program;
}

// Ties a step to one exact argument list, so a single script can answer several invocations
// differently: when({"models"}, {{"exit", 1}}) yields {"exit":1,"when":["models"]}. The step is
// taken by value, so the caller's object stays as it was.
json when(std::vector<std::string> args, json step) {
  step["when"] = args;
  return step;
}

// The argument lists the peer was started with, in the order of its record file; record lines
// without "args" are skipped. A program that was never started has no record, the stream fails to
// open and the result is empty, which the launcher test relies on.
std::vector<json> starts(const fs::path& program) {
  std::vector<json> out;
  std::ifstream in(program.string() + ".record");
  for (std::string line; std::getline(in, line);) {
    auto r = json::parse(line);
    if (r.contains("args")) out.push_back(r["args"]);
  }
  return out;
}

// A call whose answer keeps the wire's key order.
ordered_json call_ordered(testing_support::BridgePage& page, const std::string& cmd, const json& args) {
  // The counter is shared by all pages in the process, so no two of these calls carry the same id
  // and a late answer cannot be taken for a newer one.
  static int next = 1000;
  const int id = next++;
  page.invoke(id, cmd, args);
  for (;;) {
    // Parsed from the raw text because nlohmann's plain json sorts object keys and would lose the
    // order that the tests compare. Events and answers to other ids are read and dropped here.
    auto frame = ordered_json::parse(page.read_text(60));
    if (frame["type"] == "response" && frame["id"] == id) return frame;
  }
}

// One running application with a private home and one token-bearing page on its bridge. A test
// must check `page` before use, because it stays null when the process does not come up.
class ModelsDesk {
 public:
  // The order matters: the settings file is written first and the process started after it, so the
  // program paths are in place from the first call. Both arguments are copies, so the additions
  // below do not reach the caller.
  explicit ModelsDesk(json settings = json::object(), std::map<std::string, std::string> env = {}) {
    fs::create_directories(home.path() / ".orvane-desk");
    settings["dshPort"] = 1;  // a privileged port: no DSH host of anyone's listens there
    write_file(home / ".orvane-desk/settings.json", settings.dump());
    // A plain system PATH keeps engines installed in a developer's own folders from being picked
    // up; a PATH given by the test wins.
    if (!env.contains("PATH")) env["PATH"] = "/usr/bin:/bin";
    desk = std::make_unique<testing_support::DeskProcess>(home.path(), env);
    auto info = desk->wait_ready();
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return from the function and cannot
    // be used in a constructor. The early return below leaves `page` null instead.
    EXPECT_TRUE(info) << desk->stderr_text();
    if (!info) return;
    page = std::make_unique<testing_support::BridgePage>(info->port, "localhost:" + std::to_string(info->port),
                                                         "/ipc?label=main&token=" + info->token);
    EXPECT_TRUE(page->open());
  }
  ordered_json list(const std::string& engine, std::optional<std::string> workspace = std::nullopt) {
    json args = {{"engine", engine}};
    // Without a workspace the key is left out of the arguments, not sent as null.
    if (workspace) args["workspace"] = *workspace;
    return call_ordered(*page, "list_engine_models", args);
  }
  // The answer's payload as compact text (ok) or the failure text.
  std::string listed(const std::string& engine, std::optional<std::string> workspace = std::nullopt) {
    auto r = list(engine, workspace);
    // A failure becomes plain text with a prefix, so one string comparison covers both outcomes,
    // for example "ERROR engine kimi is disabled". A failed frame with no error text shows up
    // whole.
    if (r["ok"] != true) return "ERROR " + r.value("error", r.dump());
    return r["payload"].dump();
  }

  // Members are destroyed in reverse order: the page closes first, then the process object goes,
  // and the home folder is removed last, when nothing should be using it.
  ScratchDir home{"models-desk"};
  std::unique_ptr<testing_support::DeskProcess> desk;
  std::unique_ptr<testing_support::BridgePage> page;
};

// Joins the model ids with single spaces, in catalog order. The argument must be a successful
// payload: the "ERROR ..." text of a failed listing is not JSON and makes the parse throw.
std::string ids_of(const std::string& payload) {
  std::string out;
  // Kept in a named variable because the loop takes a reference into it; looping directly over a
  // member of the temporary parse result would leave that reference dangling.
  const auto parsed = ordered_json::parse(payload);
  for (auto& m : parsed["models"]) out += (out.empty() ? "" : " ") + m["id"].get<std::string>();
  return out;
}

}  // namespace

// Gives the engines small distinct listings and compares whole payloads as text, so key order,
// null against absent fields and the two closing flags are all pinned.
TEST(ModelsDesk, EveryEngineAnswersItsCatalog) {
  ScratchDir tools("model-tools");
  const auto bin = tools.path();
  auto kimi = install_peer(bin, "kimi", {when({"provider", "list", "--json"},
      {{"out", R"({"models":{"k2":{"displayName":"Kimi K2","provider":"moonshot","maxContextSize":262144}}})"}})});
  // The catalog id joins provider and id, so this row is expected as "anthropic/claude-x".
  auto pi = install_peer(bin, "pi", {when({"models", "--json"},
      {{"out", R"({"models":[{"provider":"anthropic","id":"claude-x","name":"Claude X","contextWindow":200000}]})"}})});
  // The JSON attempt fails, so the table from the second one is used: its heading row is no model,
  // "openai gpt-y" becomes "openai/gpt-y", "1M" becomes 1000000, and the name is null because the
  // table has none.
  auto omp = install_peer(bin, "omp", {when({"models", "--json"}, {{"exit", 1}}),
                                       when({"--list-models", "--no-extensions"}, {{"out", "provider model context\nopenai gpt-y 1M"}})});
  // The tab separates id from display name; without one the program's list is not used, as the
  // fallback test shows.
  auto agy = install_peer(bin, "agy", {when({"models"}, {{"out", "gemini-x\tGemini X"}})});
  // Bare ids, so the expected names are derived from them. The answer also lists openai before
  // opencode, the reverse of what is printed here.
  auto opencode = install_peer(bin, "opencode", {when({"models"}, {{"out", "opencode/big-pickle\nopenai/gpt-5.3-codex"}})});
  // Exits successfully but prints nothing. The expected answer is then a set list marked
  // "authoritative":false, the one such row in this table.
  auto minimax = install_peer(bin, "mcode", {{{"exit", 0}}});
  // Reads the handshake's first request, then ends without an answer.
  auto qoder = install_peer(bin, "qodercli", {{{"await", {{"method", "initialize"}}}}, {{"exit", 0}}});
  // With no table to find in these bytes, the five aliases are listed without descriptions.
  write_file(bin / "claude", "no model tables in here");
  // Grok's row comes from this configuration file, not from a program's output; GROK_HOME below
  // points the application at it.
  fs::create_directories(bin / "grok-home");
  write_file(bin / "grok-home/config.toml", "[model.grok-4]\nname = \"Grok 4\"\ncontext_window = 256000\n");

  // Both qoder settings name the same program, so the two engines fail alike. The KIMI_CODE_HOME
  // folder is not created, which leaves the program's listing as Kimi's source.
  ModelsDesk d({{"kimiBin", kimi.string()}, {"piBin", pi.string()}, {"ompBin", omp.string()}, {"agyBin", agy.string()},
                {"opencodeBin", opencode.string()}, {"minimaxBin", minimax.string()}, {"qoderBin", qoder.string()},
                {"qoderCnBin", qoder.string()}, {"claudeBin", (bin / "claude").string()}},
               {{"GROK_HOME", (bin / "grok-home").string()}, {"KIMI_CODE_HOME", (bin / "kimi-home").string()}});
  ASSERT_TRUE(d.page);
  // The order of the rows matters: the agy row is used again below by its index, 6, so a row added
  // before it must move that index too.
  const std::pair<const char*, std::string> expected[] = {
      {"claude",
       R"({"models":[{"id":"default","name":"Default","provider":"claude","contextWindow":null},)"
       R"({"id":"opus","name":"Opus","provider":"claude","contextWindow":null},)"
       R"({"id":"fable","name":"Fable","provider":"claude","contextWindow":null},)"
       R"({"id":"sonnet","name":"Sonnet","provider":"claude","contextWindow":null},)"
       R"({"id":"haiku","name":"Haiku","provider":"claude","contextWindow":null}],"authoritative":true,"remote":false})"},
      {"codex",
       R"({"models":[{"id":"gpt-6.1-sol","name":"GPT-6.1","description":"推荐 · 综合能力最强","provider":"orvane","contextWindow":null},)"
       R"({"id":"gpt-6","name":"GPT-6","description":"快速 · 日常够用","provider":"orvane","contextWindow":null},)"
       R"({"id":"gpt-5.6-sol","name":"GPT-5.6 Sol","description":"深度 · 复杂推理","provider":"orvane","contextWindow":null},)"
       R"({"id":"gpt-5.6","name":"GPT-5.6","description":"稳定 · 经典版本","provider":"orvane","contextWindow":null}],"authoritative":true,"remote":false})"},
      {"kimi", R"({"models":[{"id":"k2","name":"Kimi K2","provider":"moonshot","contextWindow":262144}],"authoritative":true,"remote":false})"},
      {"grok", R"({"models":[{"id":"grok-4","name":"Grok 4","provider":"grok","contextWindow":256000}],"authoritative":true,"remote":false})"},
      {"pi", R"({"models":[{"id":"anthropic/claude-x","name":"Claude X","provider":"anthropic","contextWindow":200000}],"authoritative":true,"remote":false})"},
      {"omp", R"({"models":[{"id":"openai/gpt-y","name":null,"provider":"openai","contextWindow":1000000}],"authoritative":true,"remote":false})"},
      {"agy", R"({"models":[{"id":"gemini-x","name":"Gemini X","provider":"google","contextWindow":null}],"authoritative":true,"remote":false})"},
      {"opencode",
       R"({"models":[{"id":"openai/gpt-5.3-codex","name":"OpenAI/Gpt-5.3-Codex","provider":"openai","contextWindow":null},)"
       R"({"id":"opencode/big-pickle","name":"OpenCode/Big-Pickle","provider":"opencode","contextWindow":null}],"authoritative":true,"remote":false})"},
      {"qoder", "ERROR initialize ended: ACP stdout closed"},
      {"qoder-cn", "ERROR initialize ended: ACP stdout closed"},
      {"minimax",
       R"({"models":[{"id":"minimax/MiniMax-M3","name":"MiniMax-M3","provider":"minimax","contextWindow":null},)"
       R"({"id":"minimax/MiniMax-M2.7","name":"MiniMax-M2.7","provider":"minimax","contextWindow":null},)"
       R"({"id":"minimax/MiniMax-M2.7-highspeed","name":"MiniMax-M2.7-highspeed","provider":"minimax","contextWindow":null}],"authoritative":false,"remote":false})"},
  };
  for (auto& [engine, want] : expected) EXPECT_EQ(d.listed(engine), want) << engine;
  // The message is checked by its beginning and its end, leaving the detail inside the brackets
  // open.
  auto dsh = d.listed("dsh");
  EXPECT_EQ(dsh.rfind("ERROR DSH host 未运行（", 0), 0u) << dsh;
  EXPECT_NE(dsh.find("）。在设置 → DeepSeek Harness 里启动后再试。"), std::string::npos) << dsh;
  // A workspace that is not remote answers the local catalog.
  EXPECT_EQ(d.listed("agy", d.home.path().string()), expected[6].second);
  // omp: the first attempt failed, the second answered; the third never ran.
  EXPECT_EQ(json(starts(omp)).dump(), R"([["models","--json"],["--list-models","--no-extensions"]])");

  // Unknown and disabled engines fail before anything runs.
  EXPECT_EQ(d.listed("nope"), "ERROR unknown engine: nope");
  auto disabled = d.page->call("set_engine_enabled", {{"engine", "kimi"}, {"enabled", false}});
  ASSERT_EQ(disabled["ok"], true) << disabled.dump();
  // Kimi has already run for its listing above, so its starts are compared with a count taken just
  // before the refused call, not with zero.
  const auto kimi_runs = starts(kimi).size();
  EXPECT_EQ(d.listed("kimi"), "ERROR engine kimi is disabled");
  EXPECT_EQ(starts(kimi).size(), kimi_runs);
}

// Feeds the engines unusable output and checks what takes its place. The Kimi configuration is
// rewritten while the application runs, so these cases also need it to be read again on each
// listing.
TEST(ModelsDesk, FallbacksOneRowPerCase) {
  ScratchDir tools("model-fallbacks");
  const auto bin = tools.path();
  // A step without `when` is not bound to particular arguments.
  auto kimi = install_peer(bin, "kimi", {{{"out", "{not json"}}});
  auto kimi_home = bin / "kimi-home";
  fs::create_directories(kimi_home);
  // The first attempt succeeds but is not JSON, the second exits with 2, and the third gives rows:
  // "200K" becomes 200000, and the row without a size gets a null context window.
  auto pi = install_peer(bin, "pi", {when({"models", "--json"}, {{"out", "plain text"}}),
                                     when({"--list-models", "--no-extensions"}, {{"exit", 2}}),
                                     when({"--list-models"}, {{"out", "anthropic claude-x 200K\nopenai gpt-y"}})});
  auto agy = install_peer(bin, "agy", {{{"out", "no tabs at all"}}});
  auto opencode = install_peer(bin, "opencode", {{{"exit", 4}}});
  ModelsDesk d({{"kimiBin", kimi.string()}, {"piBin", pi.string()}, {"agyBin", agy.string()}, {"opencodeBin", opencode.string()}},
               {{"KIMI_CODE_HOME", kimi_home.string()}});
  ASSERT_TRUE(d.page);

  // Kimi: invalid JSON, then the model tables (the default first)...
  write_file(kimi_home / "config.toml",
             "default_model = \"zeta\"\n[models.alpha]\nmodel = \"alpha\"\ncontext_window = 1\n"
             "[models.zeta]\ndisplay_name = \"Zeta\"\nmax_context_size = \"big\"\ncontext_window = 8192\n");
  // zeta comes first as the default although alpha stands first in the file. Its max_context_size
  // is the text "big", no number, so context_window supplies 8192; alpha has no display_name, so
  // its name is null.
  EXPECT_EQ(d.listed("kimi"), R"({"models":[{"id":"zeta","name":"Zeta","provider":"kimi","contextWindow":8192},)"
                              R"({"id":"alpha","name":null,"provider":"kimi","contextWindow":1}],"authoritative":true,"remote":false})");
  // ...then the default model alone (a file TOML cannot read still has its line).
  write_file(kimi_home / "config.toml", "default_model = 'only-default'\n[models\n");
  EXPECT_EQ(d.listed("kimi"), R"({"models":[{"id":"only-default","name":null,"provider":"kimi","contextWindow":null}],"authoritative":true,"remote":false})");
  // Here the value lacks quotes, so not even the single line yields a default. The answer is an
  // empty list, still a success and still authoritative.
  write_file(kimi_home / "config.toml", "default_model = unquoted\n");
  EXPECT_EQ(d.listed("kimi"), R"({"models":[],"authoritative":true,"remote":false})");

  // pi: three attempts in order, merged with the (empty) stand-by list.
  EXPECT_EQ(d.listed("pi"), R"({"models":[{"id":"anthropic/claude-x","name":null,"provider":"anthropic","contextWindow":200000},)"
                            R"({"id":"openai/gpt-y","name":null,"provider":"openai","contextWindow":null}],"authoritative":true,"remote":false})");
  // Pins both the order and the number of attempts: a retry or a skipped form would change this
  // record.
  EXPECT_EQ(json(starts(pi)).dump(), R"([["models","--json"],["--list-models","--no-extensions"],["--list-models"]])");

  // agy and OpenCode: their built-in lists.
  auto agy_list = d.listed("agy");
  EXPECT_EQ(ids_of(agy_list), "gemini-3.8-flash-high gemini-3.8-flash-medium gemini-3.8-flash-low gemini-3.1-pro-high "
                              "gemini-3.1-pro-low claude-sonnet-4-6 claude-opus-4-6-thinking gpt-oss-120b-medium");
  // The size and first row of the built-in list are pinned, so changing that list means changing
  // these. Its names are written out ("Big Pickle"), unlike those derived from ids in the catalog
  // test.
  auto oc = ordered_json::parse(d.listed("opencode"));
  ASSERT_EQ(oc["models"].size(), 17u);
  EXPECT_EQ(oc["models"][0].dump(), R"({"id":"opencode/big-pickle","name":"Big Pickle","provider":"opencode","contextWindow":null})");
  // agy ran once, with its one argument.
  EXPECT_EQ(json(starts(agy)).dump(), R"([["models"]])");
}

// The refusal goes by the file name: this peer is called `qoder`, while the catalog test installs
// the same kind of peer as `qodercli` and gets as far as the handshake.
TEST(ModelsDesk, QoderLauncherIsRefusedBeforeAnythingStarts) {
  ScratchDir tools("model-qoder");
  auto launcher = install_peer(tools.path(), "qoder", {{{"exit", 0}}});
  ModelsDesk d(json{{"qoderBin", launcher.string()}});
  ASSERT_TRUE(d.page);
  EXPECT_EQ(d.listed("qoder"), "ERROR qoderBin must point to qodercli, not the Qoder IDE launcher (`qoder`)");
  EXPECT_TRUE(starts(launcher).empty());
}

namespace {

// Text in the shape of the model table inside a Claude program, with `opus_default` as the Opus
// alias's target. "claude-opus-9" and "claude-opus-8" are equally long, so swapping them keeps the
// file size, which the cache check below needs.
std::string bundle(const std::string& opus_default, const std::string& pad = "") {
  std::string b("\x7f" "ELF\x01\xff junk ", 15);
  b += R"(id:"claude-opus-9",family:"opus",display_name:"Opus 9" )";
  b += R"(id:"claude-opus-8",family:"opus",display_name:"Opus 8" )";
  b += R"(id:"claude-sonnet-8",family:"sonnet",display_name:"Sonnet 8" )";
  // The Sonnet alias and `best` stay the same whichever Opus is chosen, so a changed Opus row can
  // be put down to the argument alone.
  b += R"(aliases:{opus:{default:")" + opus_default + R"("},sonnet:{default:"claude-sonnet-8"}},best:"claude-sonnet-8")";
  return b + pad;
}

}  // namespace

// Walks one running application through its sources for Claude's rows: the scanned table alone,
// then settings laid over it, then the table again when its file changes.
TEST(ModelsDesk, ClaudeSettingsAndTheScannedTable) {
  ScratchDir tools("model-claude");
  const auto exe = tools / "claude";
  write_file(exe, bundle("claude-opus-9"));
  const auto config = tools / "claude-config";
  fs::create_directories(config);
  ModelsDesk d(json{{"claudeBin", exe.string()}}, {{"CLAUDE_CONFIG_DIR", config.string()}});
  ASSERT_TRUE(d.page);
  // Picks one row by position: 0 is default, 1 opus, 2 fable, 3 sonnet, 4 haiku.
  auto entry = [&](const std::string& payload, int i) { return ordered_json::parse(payload)["models"][i].dump(); };

  // No settings: the table's defaults, the middle-dot labels.
  auto first = d.listed("claude");
  // The raw string needs its own delimiter, j, because the text holds a closing bracket followed
  // by a quote, which would end a plain one.
  EXPECT_EQ(entry(first, 0), R"j({"id":"default","name":"Default","description":"Use the default model (currently Sonnet 8 · claude-sonnet-8)","provider":"claude","contextWindow":null})j");
  EXPECT_EQ(entry(first, 1), R"({"id":"opus","name":"Opus","description":"Opus 9 · claude-opus-9","provider":"claude","contextWindow":null})");
  // The table has no Fable row, so there is no description key at all, not a null one.
  EXPECT_EQ(entry(first, 2), R"({"id":"fable","name":"Fable","provider":"claude","contextWindow":null})");

  // Alias models with spaces; settings.local.json over settings.json; "[1m]" carried.
  write_file(config / "settings.json",
             R"({"model":"claude-from-settings","env":{"ANTHROPIC_DEFAULT_OPUS_MODEL":"  my opus  ","ANTHROPIC_MODEL":"opus[1m]"}})");
  write_file(config / "settings.local.json", R"({"model":"  ","env":{"ANTHROPIC_DEFAULT_HAIKU_MODEL":"h-1[1m]"}})");
  auto second = d.listed("claude");
  // The blank local model does not count. ANTHROPIC_MODEL, "opus[1m]", beats the `model` key and
  // names the Opus alias, whose own variable gives "  my opus  ", trimmed to "my opus".
  EXPECT_EQ(entry(second, 0), R"j({"id":"default","name":"Default","description":"Use the default model (currently my opus)","provider":"claude","contextWindow":null})j");
  EXPECT_EQ(entry(second, 1), R"({"id":"opus","name":"my opus","description":"Custom Opus model","provider":"claude","contextWindow":null})");
  // The Haiku variable comes from the local file and the Opus one from settings.json, so the two
  // env objects are merged by key instead of one replacing the other.
  EXPECT_EQ(entry(second, 4), R"({"id":"haiku","name":"h-1[1m]","description":"Custom Haiku model","provider":"claude","contextWindow":null})");
  // The local ANTHROPIC_MODEL now overrides the "opus[1m]" still present in settings.json. The
  // suffix is ignored for the lookup, so the full id finds its "Opus 9" label in the table.
  write_file(config / "settings.local.json", R"({"env":{"ANTHROPIC_MODEL":"claude-opus-9[1m]"}})");
  EXPECT_EQ(entry(d.listed("claude"), 0),
            R"j({"id":"default","name":"Default","description":"Use the default model (currently Opus 9 · claude-opus-9)","provider":"claude","contextWindow":null})j");

  // New bytes with the same size and time answer the cached table; a new time the new one.
  fs::remove(config / "settings.json");
  // With both settings files gone, the Opus row comes from the scanned table again and not from
  // the custom name.
  fs::remove(config / "settings.local.json");
  struct stat before {};
  // The times must be taken before the rewrite below, which changes them.
  ASSERT_EQ(::stat(exe.c_str(), &before), 0);
  write_file(exe, bundle("claude-opus-8"));
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  // Puts the old times back to the nanosecond; a call with whole seconds could leave a different
  // time and defeat the check.
  ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
  // The file already names claude-opus-8 as the default, so "Opus 9" here can come only from the
  // cache.
  EXPECT_EQ(entry(d.listed("claude"), 1), R"({"id":"opus","name":"Opus","description":"Opus 9 · claude-opus-9","provider":"claude","contextWindow":null})");
  // Only the modification time moves, by ten seconds. The size is still the same, so the time
  // alone must be enough to cause a new scan.
  times[1].tv_sec += 10;
  ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
  EXPECT_EQ(entry(d.listed("claude"), 1), R"({"id":"opus","name":"Opus","description":"Opus 8 · claude-opus-8","provider":"claude","contextWindow":null})");
}

// With no CLAUDE_CONFIG_DIR set, the settings are found in .claude under the home folder. They are
// written after the start, so they must be read when the list is asked for.
TEST(ModelsDesk, ClaudeSettingsInTheHomeFolder) {
  ModelsDesk d;
  ASSERT_TRUE(d.page);
  fs::create_directories(d.home / ".claude");
  write_file(d.home / ".claude/settings.json", R"({"env":{"ANTHROPIC_DEFAULT_SONNET_MODEL":"s-home"}})");
  EXPECT_EQ(ordered_json::parse(d.listed("claude"))["models"][3].dump(),
            R"({"id":"sonnet","name":"s-home","description":"Custom Sonnet model","provider":"claude","contextWindow":null})");
}

// Builds its own process instead of using ModelsDesk, because the workspace rows must be in the
// database before the application starts and PATH must come from the sshd fixture.
TEST(ModelsDesk, RemoteWorkspace) {
  testing_support::LoopbackSshd sshd;
  // A machine that cannot run an sshd skips the test instead of failing it.
  if (!sshd.running()) GTEST_SKIP() << "no sshd: " << sshd.error();
  const auto peers = sshd.peer_dir();
  // gpt-a is listed twice and must appear once, with the name from its first row. gpt-cfg is
  // listed last but is the configured model below, so it is expected first, with its window of 5.
  install_peer(peers, "codex", {when({"debug", "models"}, {{"out", R"({"models":[)"
      R"({"slug":"gpt-a","display_name":"A","visibility":"list"},{"slug":"gpt-a","visibility":"list"},)"
      R"({"slug":"gpt-cfg","visibility":"list","context_window":5}]})"}})});
  install_peer(peers, "kimi", {when({"provider", "list", "--json"}, {{"out", R"({"models":{"k1":{},"k2":{}}})"}})});
  install_peer(peers, "pi", {when({"models", "--json"}, {{"out", R"({"models":[{"provider":"p","id":"m"}]})"}})});
  const auto rhome = sshd.home();
  fs::create_directories(rhome / ".codex");
  write_file(rhome / ".codex/config.toml", "model = \"gpt-cfg\"\n");
  fs::create_directories(rhome / ".kimi-code");
  // This default is missing from the program's listing; the answer still puts it first, ahead of
  // k1 and k2.
  write_file(rhome / ".kimi-code/config.toml", "default_model = \"k-default\"\n");
  fs::create_directories(rhome / ".claude");
  write_file(rhome / ".claude/settings.json", R"({"env":{"ANTHROPIC_DEFAULT_OPUS_MODEL":"remote-opus"}})");
  write_file(rhome / ".claude/settings.local.json", R"({"model":"remote-local-model"})");

  ScratchDir home{"models-remote"};
  const auto remote_ws = home / "remote-ws";
  fs::create_directories(remote_ws);
  fs::create_directories(home / ".orvane-desk");
  // A fragment of the meta JSON giving the path of one engine. Paths are pasted in unescaped, here
  // and in `all_paths`, so they must hold no quotes or backslashes.
  auto paths = [&](const std::string& which) {
    return "\"enginePaths\": {\"" + which + "\": \"" + (peers / which).string() + "\"}";
  };
  struct Ws {
    std::string path, meta;
  };
  const std::string all_paths = "\"enginePaths\": {\"codex\": \"" + (peers / "codex").string() + "\", \"kimi\": \"" +
                                (peers / "kimi").string() + "\", \"pi\": \"" + (peers / "pi").string() + "\"}";
  // Used by index below: row 0 is complete, row 1 has a folder with a space, and row 2 has no
  // engine paths.
  const Ws rows[] = {
      {(home / "ws").string(), sshd.meta_json("\"workspace\": \"" + remote_ws.string() + "\", " + all_paths)},
      {(home / "spaced").string(), sshd.meta_json("\"workspace\": \"/has space\", " + paths("codex"))},
      {(home / "nopath").string(), sshd.meta_json("\"workspace\": \"" + remote_ws.string() + "\"")},
  };
  {
    // The inner scope ends the lock and the handle before the application is started on the same
    // database file.
    auto db = db::Db::open_with_schema(home / ".orvane-desk" / "app.db");
    ASSERT_TRUE(db) << db.error();
    auto locked = (*db)->lock();
    int n = 0;
    for (auto& r : rows) {
      // Path and meta are bound, not pasted into the SQL, so the quotes within the JSON need no
      // escaping. The ids run w0, w1, w2.
      SQLite::Statement q(locked.conn(), "INSERT INTO workspaces (id, path, name, meta) VALUES (?1, ?2, 'remote', ?3)");
      q.bind(1, "w" + std::to_string(n++));
      q.bind(2, r.path);
      q.bind(3, r.meta);
      q.exec();
    }
  }
  write_file(home / ".orvane-desk/settings.json", R"({"dshPort":1})");
  testing_support::DeskProcess desk(home.path(), {{"PATH", sshd.path_with(sshd.client_dir())}});
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  testing_support::BridgePage page(info->port, "localhost:" + std::to_string(info->port), "/ipc?label=main&token=" + info->token);
  ASSERT_TRUE(page.open());
  // Expects success as well as returning the payload; a failed call is reported with its whole
  // frame, and the comparison that follows then fails too.
  auto listed = [&](const std::string& engine, const std::string& ws) {
    auto r = call_ordered(page, "list_engine_models", {{"engine", engine}, {"workspace", ws}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r["payload"].dump();
  };
  const auto ws = rows[0].path;
  EXPECT_EQ(listed("codex", ws), R"({"models":[{"id":"gpt-cfg","name":null,"provider":"codex","contextWindow":5},)"
                                 R"({"id":"gpt-a","name":"A","provider":"codex","contextWindow":null}],"authoritative":true,"remote":true})");
  EXPECT_EQ(listed("kimi", ws), R"({"models":[{"id":"k-default","name":null,"provider":"kimi","contextWindow":null},)"
                                R"({"id":"k1","name":null,"provider":"kimi","contextWindow":null},)"
                                R"({"id":"k2","name":null,"provider":"kimi","contextWindow":null}],"authoritative":true,"remote":true})");
  EXPECT_EQ(listed("pi", ws), R"({"models":[{"id":"p/m","name":null,"provider":"p","contextWindow":null}],"authoritative":true,"remote":true})");
  // The remote home's files decide: settings.local.json gives the default model, and the Opus name
  // comes from the env in settings.json.
  auto claude = ordered_json::parse(listed("claude", ws));
  EXPECT_EQ(claude["models"][0]["description"], "Use the default model (currently remote-local-model)");
  EXPECT_EQ(claude["models"][1]["name"], "remote-opus");
  EXPECT_EQ(claude["remote"], true);
  // Row 0 has paths for codex, kimi and pi only. These engines answer an empty remote list without
  // an error, and neither local nor built-in lists are put in its place.
  for (auto engine : {"grok", "dsh", "agy", "opencode", "qoder", "qoder-cn", "minimax", "omp"})
    EXPECT_EQ(listed(engine, ws), R"({"models":[],"authoritative":true,"remote":true})") << engine;

  // A folder with a space, or no engine path: empty, and no script reaches the host.
  std::ifstream log_before(sshd.home() / "wsl.log");
  // Taken after the successful remote listings, so the log already has entries to compare with.
  const std::string before((std::istreambuf_iterator<char>(log_before)), {});
  EXPECT_EQ(listed("codex", rows[1].path), R"({"models":[],"authoritative":true,"remote":true})");
  EXPECT_EQ(listed("codex", rows[2].path), R"({"models":[],"authoritative":true,"remote":true})");
  EXPECT_EQ(listed("kimi", rows[2].path), R"({"models":[],"authoritative":true,"remote":true})");
  std::ifstream log_after(sshd.home() / "wsl.log");
  const std::string after((std::istreambuf_iterator<char>(log_after)), {});
  EXPECT_EQ(after, before);
  // Guards the comparison above: a log that was missing or unreadable would give two equal empty
  // strings and prove nothing.
  EXPECT_FALSE(before.empty());
}

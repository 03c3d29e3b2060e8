/*
 * Checks how programs and engine binaries are located: which folders are searched and in what
 * order, how long the folder list and npm's answer are reused, and how settings override the
 * search. Each test lays out scripts below a FakeHome and builds a Resolver from its config. The
 * environment, and where a test needs them the clock, the saved PATH and the npm probe, reach the
 * Resolver as callbacks. These capture the test's locals by reference, so a test can change a
 * variable or move the clock between two calls on one Resolver and compare the results.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/run/resolve.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using engine::resolve::Resolver;
using engine::resolve::ResolverConfig;

namespace {

// The mode matters as much as the content: the lookup skips a file without execute permission, so
// write_file alone gives a file that is not found.
void make_exit_0_script(const fs::path& p) {
  testing_support::write_file(p, "#!/bin/sh\nexit 0\n");
  ::chmod(p.c_str(), 0755);
}

// A fake HOME with tool folders, and an environment that names it.
struct FakeHome {
  testing_support::ScratchDir dir{"resolve"};
  std::map<std::string, std::string> vars;
  FakeHome() {
    vars["HOME"] = (dir / "home").string();
    vars["PATH"] = (dir / "path").string();
    // Only the PATH folder is made here. The home folder comes into being when a test creates
    // something below it.
    fs::create_directories(dir / "path");
  }
  fs::path home(const std::string& rel) const { return dir / "home" / rel; }
  ResolverConfig config() {
    ResolverConfig c;
    // Looks the name up at call time, so later edits to vars reach a Resolver that already exists.
    // The lambda holds this, so the FakeHome must stay in place and outlive the Resolver. An
    // absent name gives nullopt, which differs from a variable set to an empty string.
    c.env = [this](const std::string& n) -> std::optional<std::string> {
      auto it = vars.find(n);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    return c;
  }
};

}  // namespace

TEST(Resolve, DefaultFoldersInTheirOrder) {
  FakeHome h;
  fs::create_directories(h.home(".nvm/versions/node/v20.1.0/bin"));
  fs::create_directories(h.home(".nvm/versions/node/system"));  // not a version folder
  fs::create_directories(h.home(".local/share/fnm/node-versions/v18.0.0/installation/bin"));
  fs::create_directories(h.home(".local/share/fnm/node-versions/broken"));  // no installation
  h.vars["CODEX_HOME"] = (h.dir / "codex").string();
  h.vars["NPM_CONFIG_PREFIX"] = (h.dir / "npm-prefix").string();
  // Trimmed, this reads "undefined" and counts as no prefix, so the upper-case variable above
  // still supplies the npm folder.
  h.vars["npm_config_prefix"] = " undefined ";
  auto config = h.config();
  // Four entries become two: " /opt/saved " is trimmed, the empty one is dropped and the second
  // /opt/saved is a repeat.
  config.saved_path = [&] { return std::vector<std::string>{" /opt/saved ", "", "/opt/saved", "/usr/local/bin"}; };
  Resolver r(config);
  auto dirs = r.default_search_dirs();
  std::vector<fs::path> expected;
  for (const char* rel : {".npm-global/bin", ".local/bin", ".codex-cli/bin", ".local/share/mise/shims",
                          ".hermes/node/bin", ".omp/bin", ".cargo/bin", ".bun/bin", ".volta/bin", ".local/share/pnpm",
                          ".nvm/versions/node/v20.1.0/bin", ".local/share/fnm/node-versions/v18.0.0/installation/bin"})
    expected.push_back(h.home(rel));
  // The fixed folders above are expected although most were never created: this list is not
  // filtered by existence. Only the nvm and fnm entries depend on what is on disk.
  expected.emplace_back("/usr/local/bin");
  // The saved PATH is deduplicated within itself only, then appended.
  expected.emplace_back("/opt/saved");
  // /usr/local/bin appears a second time because the saved entries are not compared with the
  // default folders before them.
  expected.emplace_back("/usr/local/bin");
  // Both variables name a root, so "bin" is added to each, and they come after the saved PATH.
  expected.push_back(h.dir / "codex" / "bin");
  expected.push_back(h.dir / "npm-prefix" / "bin");
  EXPECT_EQ(dirs, expected);
}

TEST(Resolve, NameLookupOrderAndProgramResolution) {
  FakeHome h;
  make_exit_0_script(h.home(".local/bin/claude"));
  make_exit_0_script(h.home(".cargo/bin/claude"));
  make_exit_0_script(h.home(".bun/bin/kimi"));
  testing_support::write_file(h.home(".local/bin/kimi"), "not executable");
  make_exit_0_script(h.dir / "path" / "onlyonpath");
  fs::create_directories(h.home(".local/bin/grok"));  // a folder is not a program
  Resolver r(h.config());

  EXPECT_EQ(r.find_on_path("claude", std::nullopt), h.home(".local/bin/claude"));  // first folder wins
  EXPECT_EQ(r.find_on_path("kimi", std::nullopt), h.home(".bun/bin/kimi"));        // needs execute permission
  EXPECT_EQ(r.find_on_path("onlyonpath", std::nullopt), h.dir / "path" / "onlyonpath");
  EXPECT_FALSE(r.find_on_path("grok", std::nullopt));
  // The second argument is an explicit path. It points to an executable, so it is returned even
  // though no program called "anything" exists.
  EXPECT_EQ(r.find_on_path("anything", (h.dir / "path" / "onlyonpath").string()), h.dir / "path" / "onlyonpath");

  // resolve_program has no failure result: blank input gives an empty string, and a name that is
  // not found comes back trimmed but otherwise unchanged.
  EXPECT_EQ(r.resolve_program("   "), "");
  EXPECT_EQ(r.resolve_program(" claude "), h.home(".local/bin/claude").string());
  // A claude does exist in .local/bin, so a search by the last path component would return
  // something else here.
  auto missing = (h.dir / "nope" / "claude").string();
  EXPECT_EQ(r.resolve_program(missing), missing);                // passed through, no search
  EXPECT_EQ(r.resolve_program("sub/claude"), "sub/claude");      // a relative path is not searched
  EXPECT_EQ(r.resolve_program("not-installed"), "not-installed");

  auto cmd = engine::resolve::command_for_executable("  /x/codex.cmd ");
  EXPECT_EQ(cmd.program, "/x/codex.cmd");  // never wrapped in a shell
  EXPECT_TRUE(cmd.args.empty());
}

TEST(Resolve, SavedPathProviderIsSearched) {
  FakeHome h;
  // This folder is neither on the fake PATH nor among the default folders, so the program can be
  // found only through the saved_path callback.
  make_exit_0_script(h.dir / "saved" / "qodercli");
  auto config = h.config();
  config.saved_path = [&] { return std::vector<std::string>{(h.dir / "saved").string()}; };
  Resolver r(config);
  EXPECT_EQ(r.find_on_path("qodercli", std::nullopt), h.dir / "saved" / "qodercli");
}

TEST(Resolve, PathValuesAndDeduplication) {
  FakeHome h;
  fs::create_directories(h.home(".local/bin"));
  Resolver r(h.config());
  // The given value leads and loses its repeat, /a:/b:/a becoming /a:/b, then the environment's
  // PATH follows, then the default folders. /a and /b are kept without having been created by the
  // test.
  auto value = r.path_dirs("/a:/b:/a");
  EXPECT_TRUE(value.starts_with("/a:/b:" + (h.dir / "path").string() + ":")) << value;
  EXPECT_NE(value.find(h.home(".local/bin").string()), std::string::npos);
  // Only existing default folders reach the joined value.
  EXPECT_EQ(r.default_path_value().find(h.home(".cargo/bin").string()), std::string::npos);
  // Folder names differ by case on Linux; both are kept.
  std::vector<fs::path> list;
  engine::resolve::push_unique_dir(list, "/x/Bin");
  engine::resolve::push_unique_dir(list, "/x/bin");
  engine::resolve::push_unique_dir(list, "/x/bin");
  EXPECT_EQ(list.size(), 2u);
  // A colon separates PATH entries, so "/b:c" would read back as two folders. The whole join gives
  // an empty string instead of dropping just that entry.
  EXPECT_EQ(engine::resolve::join_path_value({"/a", "/b:c"}), "");
}

TEST(Resolve, NpmPrefixValues) {
  // Trimming comes before a comparison that ignores case: " Undefined\n" needs both steps to count
  // as no value.
  for (auto none : {"", "   ", "undefined", "NULL", " Undefined\n"})
    EXPECT_FALSE(engine::resolve::npm_prefix_value(none)) << none;
  EXPECT_EQ(engine::resolve::npm_prefix_value(" /usr/lib/node \n"), "/usr/lib/node");
}

TEST(Resolve, FoldersLiveThirtySecondsAndNpmsAnswerUntilItsConfigurationChanges) {
  FakeHome h;
  make_exit_0_script(h.home(".local/bin/npm"));
  // The clock is this local variable, moved by hand below, so the lifetimes are tested without
  // sleeping.
  auto now = engine::resolve::Clock::now();
  auto config = h.config();
  config.now = [&] { return now; };
  std::string probe_path;
  // The answer ends in a newline, as command output does. It must be trimmed before "bin" is
  // added, or the last folder would not match.
  std::optional<std::string> answer = (h.dir / "global").string() + "\n";
  config.npm_probe = [&](const fs::path& npm, const std::string& path) -> std::optional<std::string> {
    EXPECT_EQ(npm, h.home(".local/bin/npm"));
    probe_path = path;
    return answer;
  };
  Resolver r(config);
  auto first = r.cached_search_dirs();
  EXPECT_EQ(first.back(), h.dir / "global" / "bin");
  EXPECT_NE(probe_path.find(h.home(".local/bin").string()), std::string::npos);
  // The folders are listed again after 30 s; npm is not asked again.
  now += std::chrono::seconds(30);
  // Created while the list is still valid, so an unchanged result proves that the folders were not
  // read again.
  fs::create_directories(h.home(".nvm/versions/node/v22.0.0/bin"));
  EXPECT_EQ(r.cached_search_dirs(), first);  // exactly 30 s still counts
  EXPECT_EQ(r.probe_runs(), 1u);
  now += std::chrono::seconds(1);
  auto later = r.cached_search_dirs();
  EXPECT_NE(std::ranges::find(later, h.home(".nvm/versions/node/v22.0.0/bin")), later.end());
  EXPECT_EQ(later.back(), h.dir / "global" / "bin");
  // The new version folder is on the PATH npm runs with, so npm was asked
  // again; with nothing changed since, it is not.
  EXPECT_EQ(r.probe_runs(), 2u);
  now += std::chrono::seconds(31);
  EXPECT_EQ(r.cached_search_dirs(), later);
  EXPECT_EQ(r.probe_runs(), 2u);

  // Each change npm would see asks it again, once.
  struct Change {
    const char* what;
    std::function<void()> make;
  };
  auto other = h.dir / "other";
  // The steps build on each other and must keep this order: the edit and the removal need the
  // .npmrc written first, and "the file it names" needs NPM_CONFIG_USERCONFIG from the step
  // before. The probe's answer stays the same throughout, so the run count is what shows a change
  // was noticed.
  for (auto& c : std::vector<Change>{
           {"the user's .npmrc written", [&] { testing_support::write_file(h.home(".npmrc"), "prefix=/x\n"); }},
           {"the user's .npmrc edited", [&] { testing_support::write_file(h.home(".npmrc"), "prefix=/xy\n"); }},
           {"the user's .npmrc removed", [&] { fs::remove(h.home(".npmrc")); }},
           {"the global npmrc under npm's prefix",
            [&] { testing_support::write_file(h.home(".local/etc/npmrc"), "prefix=/g\n"); }},
           {"a prefix variable", [&] { h.vars["npm_config_prefix"] = other.string(); }},
           {"a user config variable", [&] { h.vars["NPM_CONFIG_USERCONFIG"] = (h.dir / "rc").string(); }},
           {"the file it names", [&] { testing_support::write_file(h.dir / "rc", "prefix=/r\n"); }},
           {"npm replaced", [&] {
              // The last write gives npm a content and length unlike the script it replaces. The
              // execute mode set just before must survive that write, or npm would no longer be
              // found.
              fs::remove(h.home(".local/bin/npm"));
              make_exit_0_script(h.home(".local/bin/npm"));
              testing_support::write_file(h.home(".local/bin/npm"), "#!/bin/sh\n# another npm\nexit 0\n");
            }},
           {"a node on its PATH", [&] { make_exit_0_script(h.dir / "path" / "node"); }},
       }) {
    auto runs = r.probe_runs();
    c.make();
    // 31 s makes the folder list stale, so the next call has to decide whether npm's kept answer
    // still holds. The second round does the same with nothing changed and must leave the count
    // alone.
    now += std::chrono::seconds(31);
    (void)r.cached_search_dirs();
    EXPECT_EQ(r.probe_runs(), runs + 1) << c.what;
    now += std::chrono::seconds(31);
    (void)r.cached_search_dirs();
    EXPECT_EQ(r.probe_runs(), runs + 1) << c.what << ": asked again with nothing changed";
  }

  // A run that gave no answer is not kept past the folders' lifetime.
  h.vars["npm_config_prefix"] = "";
  // The probe now returns nullopt. With no npm folder to add, the list ends at the fixed
  // /usr/local/bin.
  answer.reset();
  now += std::chrono::seconds(31);
  EXPECT_EQ(r.cached_search_dirs().back(), fs::path("/usr/local/bin"));
  auto runs = r.probe_runs();
  now += std::chrono::seconds(31);
  (void)r.cached_search_dirs();
  // Nothing changed between the two calls, yet npm is asked again, whereas a real answer was
  // reused in the same situation above.
  EXPECT_EQ(r.probe_runs(), runs + 1);
}

TEST(Resolve, EngineBinaryRules) {
  FakeHome h;
  make_exit_0_script(h.home(".local/bin/qoderclicn"));
  make_exit_0_script(h.home(".local/bin/codex"));
  make_exit_0_script(h.dir / "custom" / "codex");
  make_exit_0_script(h.dir / "chome" / "bin" / "codex");
  Resolver r(h.config());
  auto svc = engine::services();
  // Replaces the service's own lookup with one that finds nothing, so the results depend only on
  // the files made here.
  svc.isolated_executable = [](std::string_view) { return std::optional<std::string>(); };

  EXPECT_EQ(r.engine_binary({}, "qoder-cn", svc), h.home(".local/bin/qoderclicn").string());
  engine::EngineSettings s;
  // The override points to a file named codex for another engine: an absolute path is taken
  // without matching its file name to the engine.
  s.string_extras["qoderCnBin"] = (h.dir / "custom" / "codex").string();
  EXPECT_EQ(r.engine_binary(s, "qoder-cn", svc), (h.dir / "custom" / "codex").string());

  // A relative override is refused with a message and the default search goes on.
  s.string_extras = {{"codexBin", "custom/codex"}};
  testing::internal::CaptureStderr();
  EXPECT_EQ(r.engine_binary(s, "codex", svc), h.home(".local/bin/codex").string());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[engine] ignoring invalid codex bin override: custom/codex: not an absolute path\n");

  s.string_extras.clear();
  // The engine's own home is tried before the default folders, so chome/bin/codex wins over the
  // codex in .local/bin.
  s.own["codex"].home = (h.dir / "chome").string();
  EXPECT_EQ(r.engine_binary(s, "codex", svc), (h.dir / "chome" / "bin" / "codex").string());
  // This home has no bin/codex, so the lookup moves on to the isolated executable. That comes
  // before .local/bin/codex, which still exists, and its path is returned although the test never
  // created the file.
  s.own["codex"].home = (h.dir / "empty").string();
  svc.isolated_executable = [](std::string_view engine) {
    return engine == "codex" ? std::optional<std::string>("/isolated/codex") : std::nullopt;
  };
  EXPECT_EQ(r.engine_binary(s, "codex", svc), "/isolated/codex");
}

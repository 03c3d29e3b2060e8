// Installing plugin folders into a scratch plugins root: the manifest checks in
// their order, the walk and copy, progress events, reinstalls, recovery of an
// interrupted install, concurrent installs, and the two file reads.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "plugins/files.hpp"
#include "plugins/install.hpp"
#include "plugins/manifest.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_file;
using testing_support::write_file;

// Receives what the installer emits and keeps the payload text in arrival order, so a test can
// compare the exact JSON strings.
class ProgressRecorder : public event_sink::EmitTarget {
 public:
  void emit(std::string_view name, std::string_view payload) override {
    // One recorder is shared by the four installing threads in TwoInstallsOfOneIdAtOnce, so the
    // append has to be serialized.
    std::lock_guard g(mutex);
    if (name == "plugin://install-progress") events.emplace_back(payload);
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

// The smallest manifest that installs. Tests change one key at a time, so a failure can be put
// down to that key.
json demo_manifest(const std::string& id = "demo.plugin") {
  return json{{"id", id}, {"name", "Demo"}, {"version", "1.0.0"}, {"tier", "declarative"}};
}

// Does not clear the folder: a second call overwrites the manifest and leaves other files in
// place. Tests that need a clean source remove it first.
void write_plugin_source(const fs::path& dir, const json& manifest, const std::string& file = "manifest.json") {
  fs::create_directories(dir);
  write_file(dir / file, manifest.dump());
}

// Lists paths relative to root, with a trailing slash on directories, so an exact set comparison
// also catches stray directories and a file standing where a directory belongs.
std::set<std::string> installed_tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    out.insert(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  return out;
}

// The member order matters: root and state are built from dir, so dir must be declared first. The
// state file sits beside the plugins root, not inside it, which keeps it out of the tree listings.
struct PluginsHome {
  testing_support::ScratchDir dir{"plugins-install"};
  fs::path root = dir / "home" / "plugins";
  fs::path state = dir / "home" / "plugins.json";
  std::shared_ptr<ProgressRecorder> progress = std::make_shared<ProgressRecorder>();
  // Leaves remove_backup unset. The test that needs a failing removal fills in its own request.
  util::Result<plugins::PluginInfo> install(const fs::path& source, const std::string& label = "local") {
    plugins::InstallRequest r;
    r.source = source;
    r.source_label = label;
    r.root = root;
    r.state_path = state;
    r.emitter = progress;
    return plugins::install_plugin(r);
  }
  // Reads the file again on each call, so it shows what was really saved. The ordered JSON type
  // keeps the keys as written, which lets a dump comparison check their order too.
  nlohmann::ordered_json record(const std::string& id) {
    return nlohmann::ordered_json::parse(read_file(state))["plugins"][id];
  }
};

TEST(PluginInstallChecks, ManifestChecksInOrder) {
  PluginsHome h;
  const auto src = h.dir / "src";
  // Starts from an empty source each time, so files from one case cannot help the next. The
  // plugins root is not reset, so later successes for the same id are reinstalls.
  auto attempt = [&](const json& m, const std::string& file = "manifest.json") {
    fs::remove_all(src);
    write_plugin_source(src, m, file);
    auto r = h.install(src);
    return r ? std::string("<ok>") : r.error();
  };
  // Takes the manifest by value, so the change stays in the copy and the base manifest is the same
  // for each case.
  auto with = [](json m, const char* key, json value) {
    m[key] = value;
    return m;
  };
  const auto m = demo_manifest();
  EXPECT_EQ(attempt(m, "pallix.plugin.json"), "<ok>");
  EXPECT_EQ(attempt(with(m, "id", "Bad")),
            "Bad: invalid plugin id (want dot-separated [a-z0-9][a-z0-9-]* segments, 2..=64 bytes)");
  // A name of only whitespace counts as empty.
  EXPECT_EQ(attempt(with(m, "name", " \t")), "demo.plugin: manifest name must not be empty");
  EXPECT_EQ(attempt(with(m, "version", "1.2")), "demo.plugin: invalid version 1.2 (want ^\\d+\\.\\d+\\.\\d+)");
  EXPECT_EQ(attempt(with(m, "tier", "JS")), "demo.plugin: invalid tier JS (want declarative|js)");
  // The source holds nothing but the manifest here, so the js tier has no script to run.
  EXPECT_EQ(attempt(with(m, "tier", "js")), "demo.plugin: tier \"js\" requires main.js");
  // Only the last entry is reported, so a plain name, an exec entry with a command and a network
  // entry with host and port all get through.
  EXPECT_EQ(attempt(with(m, "permissions", {"storage", "exec:git", "network:api.example.com:443", "fly"})),
            "demo.plugin: unknown permission fly");
  // Surrounding spaces are ignored, and a minimum equal to the running version is accepted.
  EXPECT_EQ(attempt(with(m, "minAppVersion", " 0.2.0 ")), "<ok>");
  EXPECT_EQ(attempt(with(m, "minAppVersion", "0.2.1")), "demo.plugin: requires app >= 0.2.1, this is 0.2.0");
  // Parts are compared as numbers. Compared as text, "0.10.0" would sort before "0.2.0" and the
  // plugin would be let in.
  EXPECT_EQ(attempt(with(m, "minAppVersion", "0.10.0")), "demo.plugin: requires app >= 0.10.0, this is 0.2.0");
  EXPECT_EQ(attempt(with(m, "minAppVersion", "x")), "demo.plugin: invalid minAppVersion x (want ^\\d+\\.\\d+\\.\\d+)");
  // An explicit null is treated like an absent key.
  EXPECT_EQ(attempt(with(m, "minAppVersion", nullptr)), "<ok>");
  // A value of the wrong type already fails while the manifest is parsed. Only the start of the
  // message is checked, because what follows is detail about the parse error.
  EXPECT_EQ(attempt(with(m, "description", 5)).find("parse "), 0u);

  // Both manifest names: manifest.json wins; a folder of that name does not count.
  fs::remove_all(src);
  write_plugin_source(src, demo_manifest("first.one"));
  write_file(src / "pallix.plugin.json", demo_manifest("second.one").dump());
  EXPECT_EQ(h.install(src)->id, "first.one");
  fs::remove(src / "manifest.json");
  // With a directory holding the preferred name, the lookup has to go on to the second name
  // instead of stopping at the first match.
  fs::create_directories(src / "manifest.json");
  EXPECT_EQ(h.install(src)->id, "second.one");
  fs::remove(src / "pallix.plugin.json");
  // With the second file gone too, only the directory is left, and the message names the source
  // folder because no id could be read.
  EXPECT_EQ(h.install(src).error(), src.string() + ": missing manifest.json");
  write_file(h.dir / "plain", "x");
  EXPECT_EQ(h.install(h.dir / "plain").error(), (h.dir / "plain").string() + ": not a directory");

  // A link as manifest or main.js passes a look at the folder but is never copied.
  fs::remove_all(src);
  fs::create_directories(src);
  write_file(h.dir / "real.json", with(m, "tier", "js").dump());
  write_file(h.dir / "real.js", "1");
  fs::create_symlink(h.dir / "real.json", src / "manifest.json");
  EXPECT_EQ(h.install(src).error(), src.string() + ": missing manifest.json");
  fs::remove(src / "manifest.json");
  write_file(src / "manifest.json", with(m, "tier", "js").dump());
  fs::create_symlink(h.dir / "real.js", src / "main.js");
  EXPECT_EQ(h.install(src).error(), "demo.plugin: tier \"js\" requires main.js");
  fs::remove(src / "main.js");
  // A directory named main.js exists but is not a regular file, so it does not satisfy the js
  // tier.
  fs::create_directories(src / "main.js");
  EXPECT_EQ(h.install(src).error(), "demo.plugin: tier \"js\" requires main.js");

  // Sizes: exactly 16 MiB passes, one byte more fails (sparse files).
  fs::remove_all(src);
  write_plugin_source(src, m);
  write_file(src / "big.bin", "");
  fs::resize_file(src / "big.bin", plugins::manifest::kMaxPluginFileBytes);
  EXPECT_TRUE(h.install(src));
  // The limit is 16 * 1024 * 1024 = 16777216 bytes, so one more gives the 16777217 in the message.
  // The prefix is the file's path within the plugin, not the plugin id.
  fs::resize_file(src / "big.bin", plugins::manifest::kMaxPluginFileBytes + 1);
  EXPECT_EQ(h.install(src).error(), "big.bin: file exceeds the 16MB limit (16777217 bytes)");
}

TEST(PluginInstallCopy, TheInstalledTreeHoldsExactlyThePluginFiles) {
  PluginsHome h;
  const auto src = h.dir / "src";
  write_plugin_source(src, demo_manifest());
  // The two directories node_modules and .git are left out, while a regular file called
  // node_modules and a .gitignore are kept. This pins the exclusion to directories with exactly
  // those names.
  for (const char* f : {"node_modules/dep/index.js", ".git/HEAD", "lib/sub/node_modules", "lib/.gitignore", "lib/a.js"})
    write_file(src / f, "x");
  // An empty directory does not reach the installed tree; the directories expected below are those
  // that hold a copied file.
  fs::create_directories(src / "empty");
  write_file(h.dir / "outside.txt", "secret");
  fs::create_directories(h.dir / "outside-dir");
  write_file(h.dir / "outside-dir" / "f", "y");
  fs::create_symlink(h.dir / "outside.txt", src / "file-link");
  fs::create_symlink(h.dir / "outside-dir", src / "dir-link");
  // Opening a pipe for reading blocks until a writer appears, so an installer that tried to copy
  // this entry would hang the test.
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
  // An unusual mode, so a copy made with common default permissions would not match by chance.
  ASSERT_EQ(::chmod((src / "lib/a.js").c_str(), 0750), 0);
  auto info = h.install(src);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(installed_tree(h.root / "demo.plugin"),
            (std::set<std::string>{"manifest.json", "lib/", "lib/sub/", "lib/sub/node_modules", "lib/.gitignore",
                                   "lib/a.js"}));
  EXPECT_EQ(fs::status(h.root / "demo.plugin/lib/a.js").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // Looks at the whole root to show that no staging or backup folder remains. The per-plugin lock
  // file does stay behind.
  EXPECT_EQ(installed_tree(h.root), (std::set<std::string>{"demo.plugin/", "demo.plugin/manifest.json", "demo.plugin/lib/",
                                                   "demo.plugin/lib/sub/", "demo.plugin/lib/sub/node_modules",
                                                   "demo.plugin/lib/.gitignore", "demo.plugin/lib/a.js",
                                                   ".install-demo.plugin.lock"}));
  // The installation time differs from run to run, so the text before it and the text after it are
  // checked separately. Both also fix the key order.
  auto shown = nlohmann::ordered_json(*info).dump();
  EXPECT_TRUE(shown.starts_with(R"({"id":"demo.plugin","name":"Demo","version":"1.0.0","description":"","author":"","tier":"declarative","source":"local","enabled":true,"quarantined":false,"lastError":null,"permissions":[],"installedAt":)"))
      << shown;
  EXPECT_TRUE(shown.ends_with(R"(,"minAppVersion":null,"icon":null,"screenshots":[]})")) << shown;
}

TEST(PluginInstallCopy, ProgressEvents) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> files;
    // Counts the opening and closing events as well as those sent during the copy.
    std::size_t events;
  };
  std::vector<std::pair<std::string, std::size_t>> hundred;
  for (int i = 0; i < 100; ++i) hundred.emplace_back(fmt::format("f{:03}", i), 1);
  // With no bytes to copy there are no events. One 100-byte file gives a start, one step and a
  // finish. A hundred single bytes give a start, 50 steps of two percent and a finish, which makes
  // 52.
  const Case cases[] = {{"only empty files", {{"a", 0}, {"b", 0}}, 0}, {"one of 100 bytes", {{"a", 100}}, 3},
                        {"100 of 1 byte", hundred, 52}};
  for (const auto& c : cases) {
    PluginsHome h;
    const auto src = h.dir / "src";
    // The copy with the installer's callback, over the case's files alone (a
    // manifest of its own would add to the count).
    for (auto& [name, size] : c.files) write_file(src / name, std::string(size, 'x'));
    std::vector<plugins::PluginFile> list;
    for (auto& [name, size] : c.files) list.push_back({name, size});
    std::uint64_t total = 0;
    for (auto& f : list) total += f.size;
    std::vector<std::string> events;
    auto emit = [&](const plugins::InstallProgress& p) {
      events.push_back(fmt::format("{},{},{}", p.done, p.total, p.finished));
    };
    // The callback adds only the events during the copy; the opening and closing ones are sent by
    // hand around it, and only when the total is above zero.
    plugins::install_progress_callback progress(total, emit);
    if (total > 0) emit({0, total, false});
    // std::ref hands over this very object, so the bytes counted during the copy are still there
    // when done() is read afterwards.
    ASSERT_TRUE(plugins::copy_plugin_files(src, h.dir / "copy", list, std::ref(progress)));
    if (total > 0) emit({progress.done(), total, true});
    EXPECT_EQ(events.size(), c.events) << c.name;
    if (c.events == 3) {
      EXPECT_EQ(events, (std::vector<std::string>{"0,100,false", "100,100,false", "100,100,true"}));
    }
    if (c.events == 52) {
      // Index 0 is the opening event. The first byte reaches only one percent and sends nothing;
      // the second makes two, so event n reports 2 * n bytes, up to 100 at index 50.
      EXPECT_EQ(events[1], "2,100,false");
      EXPECT_EQ(events[2], "4,100,false");
      EXPECT_EQ(events[50], "100,100,false");
    }
  }
  // Through the installer: the events arrive with their keys in order.
  PluginsHome h;
  write_plugin_source(h.dir / "src", demo_manifest());
  ASSERT_TRUE(h.install(h.dir / "src"));
  const auto size = fs::file_size(h.dir / "src" / "manifest.json");
  // The manifest is the only file, so the count goes from zero to its full size in one step. The
  // doubled braces are fmt's escape for literal ones.
  EXPECT_EQ(h.progress->events,
            (std::vector<std::string>{fmt::format(R"({{"done":0,"total":{},"finished":false}})", size),
                                      fmt::format(R"({{"done":{0},"total":{0},"finished":false}})", size),
                                      fmt::format(R"({{"done":{0},"total":{0},"finished":true}})", size)}));
}

TEST(PluginInstallRecords, ReinstallKeepsTheUsersChoicesAndRecoveryRepairs) {
  PluginsHome h;
  const auto src = h.dir / "src";
  auto m = demo_manifest();
  m["permissions"] = {"storage"};
  write_plugin_source(src, m);
  ASSERT_TRUE(h.install(src));
  // Taken before the record is changed, to show that a first install starts out enabled.
  const auto first = h.record("demo.plugin");
  ASSERT_TRUE(plugins::set_record_enabled(h.state, "demo.plugin", false));
  ASSERT_TRUE(plugins::quarantine_record(h.state, "demo.plugin", "bad"));
  {
    // The guard lives only in this block, so it is released before the next install, which has to
    // wait for the state lock itself.
    auto lock = plugins::lock_state(h.state);
    auto s = plugins::read_state(h.state);
    // A small value that no real install time could equal, so finding it later proves it was
    // carried over.
    s->plugins["demo.plugin"].installed_at = 77;
    s->kv_tombstones["demo.plugin"] = 5;
    s->kv_tombstones["other.one"] = 6;
    ASSERT_TRUE(plugins::save_state(h.state, *s));
  }
  m["version"] = "1.1.0";
  m["permissions"] = {"ui:page"};
  write_plugin_source(src, m);
  write_file(src / "new.txt", "n");
  auto info = h.install(src, "marketplace");
  ASSERT_TRUE(info) << info.error();
  // The reinstall keeps enabled and installedAt, takes version, source and permissions from the
  // new install, and clears the quarantine with its error.
  EXPECT_EQ(h.record("demo.plugin").dump(),
            R"({"version":"1.1.0","enabled":false,"source":"marketplace","permissions":["ui:page"],"quarantined":false,"lastError":null,"installedAt":77})");
  // Installing an id removes its own tombstone and leaves those of other ids alone.
  EXPECT_EQ(json::parse(read_file(h.state))["kvTombstones"].dump(), R"({"other.one":6})");
  EXPECT_TRUE(fs::exists(h.root / "demo.plugin" / "new.txt"));
  EXPECT_FALSE(fs::exists(h.root / ".backup-demo.plugin"));
  EXPECT_EQ(first["enabled"], true);

  // A crash between the renames: a backup without a target comes back, then is replaced.
  fs::rename(h.root / "demo.plugin", h.root / ".backup-demo.plugin");
  // Marks the restored tree. If the next install merged into it instead of replacing it, this file
  // would show up in the listing below.
  write_file(h.root / ".backup-demo.plugin" / "old-only", "o");
  // A partly filled staging folder, as an interrupted copy would leave. Its content must not end
  // up in the plugin.
  fs::create_directories(h.root / ".staging-demo.plugin" / "half");
  m["version"] = "1.2.0";
  write_plugin_source(src, m);
  // Rewriting the manifest does not clear the source, so this file has to go for the tree to hold
  // the manifest alone.
  fs::remove(src / "new.txt");
  ASSERT_TRUE(h.install(src));
  EXPECT_EQ(installed_tree(h.root / "demo.plugin"), (std::set<std::string>{"manifest.json"}));
  EXPECT_FALSE(fs::exists(h.root / ".staging-demo.plugin"));
  EXPECT_FALSE(fs::exists(h.root / ".backup-demo.plugin"));
  auto restored = testing_support::ScratchDir{"plugins-recover"};
  fs::create_directories(restored / ".backup-x");
  write_file(restored / ".backup-x" / "f", "1");
  // Calls the recovery by itself, with neither staging nor target present: the backup is moved to
  // the target, so its file is readable there and the backup path is gone.
  ASSERT_TRUE(plugins::recover_install_dirs(restored / ".staging-x", restored / ".backup-x", restored / "x"));
  EXPECT_EQ(read_file(restored / "x" / "f"), "1");
  EXPECT_FALSE(fs::exists(restored / ".backup-x"));
}

TEST(PluginInstallRecords, ABackupThatWillNotGoLeavesTheInstallLive) {
  PluginsHome h;
  const auto src = h.dir / "src";
  write_plugin_source(src, demo_manifest());
  ASSERT_TRUE(h.install(src));
  auto m = demo_manifest();
  m["version"] = "2.0.0";
  write_plugin_source(src, m);
  plugins::InstallRequest r;
  r.source = src;
  r.source_label = "local";
  r.root = h.root;
  r.state_path = h.state;
  // Replaces the removal of the old tree with one that fails, since a real failure is hard to
  // provoke reliably.
  r.remove_backup = [](const fs::path& p) -> util::Status { return util::fail("remove " + p.string() + ": Busy"); };
  ::testing::internal::CaptureStderr();
  auto info = plugins::install_plugin(r);
  auto err = ::testing::internal::GetCapturedStderr();
  // The new version is already in place when the backup is due to be removed, so a failure there
  // is only written to stderr and the install still succeeds.
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->version, "2.0.0");
  EXPECT_EQ(h.record("demo.plugin")["version"], "2.0.0");
  EXPECT_NE(err.find("[plugins] remove " + (h.root / ".backup-demo.plugin").string() + ": Busy"), std::string::npos);
  EXPECT_TRUE(fs::exists(h.root / ".backup-demo.plugin"));
  ASSERT_TRUE(h.install(src));  // the next install's recovery clears it
  EXPECT_FALSE(fs::exists(h.root / ".backup-demo.plugin"));
}

TEST(PluginInstallRecords, TwoInstallsOfOneIdAtOnce) {
  PluginsHome h;
  std::vector<fs::path> sources;
  for (int i = 0; i < 4; ++i) {
    auto src = h.dir / fmt::format("src{}", i);
    auto m = demo_manifest();
    // Each source has its own version, so a record from one install paired with files from another
    // can be told apart.
    m["version"] = fmt::format("1.0.{}", i);
    write_plugin_source(src, m);
    // Fifty files make each copy take longer, which makes it likelier that the installs overlap.
    for (int f = 0; f < 50; ++f) write_file(src / fmt::format("f{}", f), std::string(1000, 'a'));
    sources.push_back(src);
  }
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (auto& src : sources)
    threads.emplace_back([&, src] { ok += h.install(src).has_value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  std::set<std::string> top;
  for (auto& e : fs::directory_iterator(h.root)) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{"demo.plugin", ".install-demo.plugin.lock"}));
  // Which thread finishes last is not fixed, so the test asks only that the files and the record
  // come from the same install.
  auto installed = json::parse(read_file(h.root / "demo.plugin" / "manifest.json"))["version"];
  EXPECT_EQ(h.record("demo.plugin")["version"], installed);
  EXPECT_EQ(json::parse(read_file(h.state))["plugins"].size(), 1u);
}

TEST(PluginInstallRecords, AnInstallWaitsForAnotherProcessHoldingTheLock) {
  PluginsHome h;
  write_plugin_source(h.dir / "src", demo_manifest());
  // Nothing has been installed yet, so this directory may not exist, and flock cannot create its
  // lock file without it.
  fs::create_directories(h.state.parent_path());
  const auto lock = h.state.string() + ".lock";
  const auto cmd = fmt::format("flock {} sh -c 'echo held; sleep 1.5'", testing_support::shell_quote(lock));
  FILE* holder = ::popen(cmd.c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char line[16] = {};
  // Blocks until the child prints its line, which it does only once it holds the lock. Without
  // this the install could start first and never have to wait.
  ASSERT_NE(std::fgets(line, sizeof line, holder), nullptr);
  ASSERT_EQ(std::string(line), "held\n");
  auto start = std::chrono::steady_clock::now();
  auto info = h.install(h.dir / "src");
  // Measured before pclose, which itself waits for the child to exit and would inflate the result.
  auto waited = std::chrono::steady_clock::now() - start;
  ::pclose(holder);
  ASSERT_TRUE(info) << info.error();
  // The child holds the lock for 1.5 seconds after printing; the lower bound leaves half a second
  // for a slow start on this side.
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
}

TEST(PluginFileReads, ReadFileAndArtwork) {
  PluginsHome h;
  const auto src = h.dir / "src";
  auto m = demo_manifest();
  m["tier"] = "js";
  m["icon"] = " icon.PNG ";
  // Only the first entry survives. The others are dropped without failing the install: a parent
  // step, an absolute path, an unsupported extension, a backslash and an unsupported scheme.
  m["screenshots"] = {"img/shot.webp?v=2", "../x.png", "/a.png", "https://cdn.example.com/a.bmp", "img\\a.png",
                      "ftp://x/a.png"};
  write_plugin_source(src, m, "pallix.plugin.json");
  write_file(src / "main.js", "console.log(1)");
  write_file(src / "icon.PNG", "\x89PNG");
  write_file(src / "img/shot.webp", "RIFF");
  write_file(src / "doc.txt.svg", "<svg/>");
  auto info = h.install(src);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->icon, "icon.PNG");
  EXPECT_EQ(info->screenshots, (std::vector<std::string>{"img/shot.webp?v=2"}));
  const auto dir = h.root / "demo.plugin";
  write_file(h.dir / "outside.png", "x");
  // Added after the install because the installer does not copy links, so the reader's own check
  // is what gets tested.
  fs::create_symlink(h.dir / "outside.png", dir / "planted.png");

  auto read = [&](const std::string& name) {
    auto r = plugins::read_plugin_file(h.root, "demo.plugin", name);
    return r ? *r : r.error();
  };
  EXPECT_EQ(read("main.js"), "console.log(1)");
  // Names are matched exactly, including case, and nothing outside the three listed names is read.
  for (const char* bad : {"../x", "Main.js", "index.js"})
    EXPECT_EQ(read(bad), std::string(bad) + ": not readable (want one of main.js, styles.css, manifest.json)");
  // The plugin was installed from pallix.plugin.json and keeps that name, so manifest.json is an
  // allowed name with no file behind it and the failure comes from stat.
  EXPECT_TRUE(read("manifest.json").starts_with("stat " + (dir / "manifest.json").string() + ": ")) << read("manifest.json");
  EXPECT_TRUE(read("styles.css").starts_with("stat "));
  // The id is held to the same rule as at install, so it cannot be used to step out of the plugins
  // root.
  EXPECT_TRUE(plugins::read_plugin_file(h.root, "../x", "main.js").error().ends_with("2..=64 bytes)"));

  auto art = [&](const std::string& path) {
    auto r = plugins::read_plugin_artwork(h.root, "demo.plugin", path);
    return r ? *r : r.error();
  };
  // The results show the steps: spaces and the query are dropped before the file is opened, the
  // extension picks the media type regardless of case, and the bytes are base64 encoded. The four
  // bytes of icon.PNG become "iVBORw==".
  const std::pair<std::string, std::string> cases[] = {
      {"icon.PNG", "data:image/png;base64,iVBORw=="},
      {" img/shot.webp?v=2", "data:image/webp;base64,UklGRg=="},
      {"doc.txt.svg", "data:image/svg+xml;base64,PHN2Zy8+"},
      {"planted.png", "planted.png: escapes the plugin directory"},
      {"https://cdn.example.com/a.svg#x", "https://cdn.example.com/a.svg#x: remote artwork is loaded directly, not through the host"},
      {"/icon.png", "/icon.png: not a safe artwork path"},
      {"../icon.png", "../icon.png: not a safe artwork path"},
      {"a\\icon.png", "a\\icon.png: not a safe artwork path"},
      {"icon.bmp", "icon.bmp: not a safe artwork path"},
      {"http://cdn.example.com/a.png", "http://cdn.example.com/a.png: not a safe artwork path"},
      {std::string(1021, 'a') + ".png", std::string(1021, 'a') + ".png: not a safe artwork path"},
      {"a\x01.png", "a\x01.png: not a safe artwork path"},
      {"gone.png", (dir / "gone.png").string() + ": No such file or directory"},
  };
  for (auto& [path, want] : cases) EXPECT_EQ(art(path), want) << path;
  // The length limit is 1024 characters: 1020 plus ".png" just fits, while the 1021-letter name
  // above makes 1025 and is refused.
  EXPECT_TRUE(plugins::normalize_artwork_ref(std::string(1020, 'a') + ".png"));
  // An https address is a valid reference even though read_plugin_artwork declines to fetch it.
  EXPECT_TRUE(plugins::normalize_artwork_ref("https://cdn.example.com/a.svg#frag"));
}

}  // namespace

// The real orvane-desk with its application home and a workspace each on a
// small file system of their own (tmpfs, in a private mount namespace that the
// test program enters by running itself again under unshare), filled to 0
// bytes and to 8 KiB free. Every writer the commands reach either does the
// whole change or none of it: the error names the cause, every store stays as
// it was byte for byte, no temporary is left; once space is freed the same
// write is done. Prompt moves cross the two file systems both ways.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/peers.hpp"
#include "support/temp_home.hpp"

namespace full_disk_desk_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::error_of;
using testing_support::read_file;
using testing_support::write_file;

constexpr const char* kFiller = ".full-disk-filler";
constexpr const char* kDocsPlugin = "demo.docs";

// Runs FullDiskDeskChild.DISABLED_<name> in a private mount namespace, where
// it may mount what it likes without touching the machine's own mounts.
void run_in_own_mounts(const std::string& name, const std::string& suite = "FullDiskDeskChild") {
  if (::geteuid() != 0) {
    if (testing_support::under_ci()) FAIL() << "mounting a tmpfs needs root";
    GTEST_SKIP() << "mounting a tmpfs needs root";
  }
  auto unshare = platform::process::find_program("unshare");
  if (!unshare) ORVANE_SKIP_WITHOUT_PEER() << "unshare is not installed";
  platform::process::SpawnOptions o;
  o.program = *unshare;
  o.args = {"--mount", "--propagation", "private", fs::read_symlink("/proc/self/exe").string(),
            "--gtest_filter=" + suite + ".DISABLED_" + name, "--gtest_also_run_disabled_tests"};
  o.stdout_mode = platform::process::Stdio::Pipe;
  o.stderr_mode = platform::process::Stdio::Pipe;
  auto run = platform::process::run_with_timeout(o, std::chrono::minutes(4));
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success()) << run->stdout_text << run->stderr_text;
  EXPECT_NE(run->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << run->stdout_text;
}

TEST(FullDiskDesk, WritersAreAllOrNothing) { run_in_own_mounts("WritersAreAllOrNothing"); }

// Every file below `folder` with its bytes (links and folders by kind), but
// the filler and app.db's files, which the stores' rows stand for.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = it->path().lexically_relative(folder).string();
    const auto name = it->path().filename().string();
    if (name == kFiller || name.starts_with("app.db")) continue;
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "<dir>";
    else
      out[rel] = read_file(it->path());
  }
  return out;
}

class Disks {
 public:
  Disks() {
    fs::create_directories(app_home);
    fs::create_directories(ws);
    fs::create_directories(other_ws);
    mounted_home = ::mount("tmpfs", app_home.c_str(), "tmpfs", 0, "size=16m,mode=0755") == 0;
    mounted_ws = ::mount("tmpfs", ws.c_str(), "tmpfs", 0, "size=4m,mode=0755") == 0;
  }
  ~Disks() {
    if (mounted_home) ::umount2(app_home.c_str(), MNT_DETACH);
    if (mounted_ws) ::umount2(ws.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_home && mounted_ws; }

  // Leaves exactly `bytes` free on the file system of `mount` (a whole number of pages).
  static void leave_free(const fs::path& mount, std::uint64_t bytes) {
    const auto filler = mount / kFiller;
    fs::remove(filler);
    struct ::statvfs st {};
    ASSERT_EQ(::statvfs(mount.c_str(), &st), 0);
    const std::uint64_t available = std::uint64_t(st.f_bavail) * st.f_frsize;
    ASSERT_GE(available, bytes);
    if (available == bytes) return;
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The desk may take a page meanwhile: what is asked for shrinks until it fits.
    off_t want = off_t(available - bytes);
    while (want > 0 && ::fallocate(fd, 0, 0, want) != 0 && errno == ENOSPC) want -= 4096;
    ::close(fd);
  }
  void fill(std::uint64_t bytes) const {
    leave_free(app_home, bytes);
    leave_free(ws, bytes);
  }
  void free_space() const {
    fs::remove(app_home / kFiller);
    fs::remove(ws / kFiller);
  }

  testing_support::ScratchDir scratch{"full-disk"};
  const fs::path root = fs::canonical(scratch.path());
  const fs::path home = root / "home";
  const fs::path app_home = home / ".orvane-desk";
  const fs::path ws = root / "ws";
  const fs::path other_ws = root / "ws2";

 private:
  bool mounted_home = false;
  bool mounted_ws = false;
};

class FullDiskDeskChild : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(disks.mounted()) << std::strerror(errno);
    // settings.json keeps a key it does not know: any rewrite is larger than 8 KiB.
    write_file(disks.app_home / "settings.json", json{{"zzPadding", std::string(12 * 1024, 'p')}}.dump());
    write_file(disks.app_home / "plugins.json",
               json{{"plugins",
                     {{kDocsPlugin,
                       {{"version", "1.0.0"}, {"enabled", true}, {"source", "local"},
                        {"permissions", {"plugin.storage"}}, {"quarantined", false}, {"lastError", nullptr},
                        {"installedAt", 1}}}}}}
                   .dump());
    desk = std::make_unique<testing_support::DeskProcess>(disks.home);
    auto info = desk->wait_ready();
    ASSERT_TRUE(info) << desk->stderr_text();
    page = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(page->open());
    ASSERT_EQ(testing_support::wait_for_app_db(*page), "<ok>");
    ASSERT_EQ(error_of(call("add_workspace", {{"path", disks.ws.string()}})), "<ok>");
  }
  json call(const std::string& cmd, const json& args = json::object()) { return page->call(cmd, args); }
  json ok(const std::string& cmd, const json& args) {
    auto reply = call(cmd, args);
    EXPECT_EQ(error_of(reply), "<ok>") << cmd << " " << args.dump().substr(0, 300);
    return reply["payload"];
  }
  // Both file systems as the stores see them, with the rows of app.db the cases write.
  std::string stores() {
    std::string out;
    for (const auto& [where, folder] : {std::pair{"home", disks.app_home}, std::pair{"ws", disks.ws}})
      for (const auto& [name, bytes] : files_below(folder)) out += std::string(where) + "/" + name + " = " + bytes + "\n";
    // The agents' own folders in the home, where a skill's targets are placed.
    // npm's folder is not one: the programs the desktop looks up at launch
    // (the DSH host among them) leave npm's own logs there whenever they run.
    std::error_code ec;
    for (fs::directory_iterator it(disks.home, ec), end; !ec && it != end; it.increment(ec))
      if (it->path() != disks.app_home && it->path().filename() != ".npm")
        for (const auto& [name, bytes] : files_below(it->path()))
          out += "agents/" + it->path().filename().string() + "/" + name + " = " + bytes + "\n";
    out += "workspaces = " + call("list_workspaces")["payload"].dump() + "\n";
    out += "memory = " + call("memory_list")["payload"].dump() + "\n";
    return out;
  }
  std::string prompt(const std::string& scope, const std::string& name) const {
    return ((scope == "global" ? disks.app_home / "prompts" : disks.ws / ".pallix" / "prompts") / (name + ".md"))
        .string();
  }
  std::string document_version() {
    auto read = ok("plugin_document_storage_read_text", {{"pluginId", kDocsPlugin}, {"relativePath", "notes/a.md"}});
    return read.is_object() ? read["version"].get<std::string>() : std::string();
  }

  Disks disks;
  std::unique_ptr<testing_support::DeskProcess> desk;
  std::unique_ptr<testing_support::BridgePage> page;
};

TEST_F(FullDiskDeskChild, DISABLED_WritersAreAllOrNothing) {
  const std::string big(24 * 1024, 's');
  const std::string no_space = "No space left on device";
  // What the cases change, made while there is room.
  auto bot = ok("bot_create", {{"input", {{"name", "Keeper"}, {"soul", big}, {"instructions", "keep"}}}});
  const std::string bot_id = bot["id"];
  ok("prompts_create", {{"path", disks.ws.string()}, {"scope", "workspace"}, {"name", "edit"}, {"content", "old"}});
  ok("prompts_create", {{"path", disks.ws.string()}, {"scope", "global"}, {"name", "mover"}, {"content", big}});
  ok("plugin_document_storage_write_text_atomic",
     {{"pluginId", kDocsPlugin}, {"relativePath", "notes/a.md"}, {"content", "first"}});

  // The source lies off both small file systems; only the copy and the record land on them.
  auto install_plugin = [&](const std::string& version, const std::string& code) {
    const auto source = disks.root / "plugin-source";
    write_file(source / "manifest.json", json{{"id", "demo.fresh"}, {"name", "Fresh"}, {"version", version},
                                              {"tier", "js"}, {"permissions", {"storage"}}}
                                             .dump());
    write_file(source / "main.js", code);
    return call("plugin_install_from_path", {{"path", source.string()}});
  };
  // Installed once while there is room, so the install's own folder and lock
  // are there before the table; the table's install then replaces it.
  ASSERT_EQ(error_of(install_plugin("1.0.0", "first")), "<ok>");

  // Skills of the agent's own folder (off both small file systems) taken into the hub.
  auto plant_skill = [&](const std::string& directory, const std::string& description) {
    write_file(disks.home / ".claude" / "skills" / directory / "SKILL.md",
               "---\nname: " + directory + "\ndescription: " + description + "\n---\n" + big);
  };
  auto import_skill = [&](const std::string& directory) {
    return call("skills_hub_mutate", {{"action", "import_local"}, {"payload", {{"directory", directory}}}});
  };
  // One taken in while there is room: the hub's registry and lock are there
  // before the table, and its description makes any rewrite of the registry
  // larger than 8 KiB.
  plant_skill("before", std::string(12 * 1024, 'd'));
  ASSERT_EQ(error_of(import_skill("before")), "<ok>");
  plant_skill("imported", "d");

  struct Writer {
    std::string label;
    std::function<json()> run;
    // What a refusal names beside the cause; empty for the database's writers,
    // whose pages may fit where a file's would not (they then write whole).
    std::string names;
  };
  int round = 0;
  const std::vector<Writer> writers = {
      {"settings",
       [&] {
         auto current = ok("get_app_settings", json::object());
         current["fontFamily"] = "Font " + std::to_string(round);
         return call("update_app_settings", {{"settings", current}});
       },
       "settings"},
      {"bot create",
       [&] { return call("bot_create", {{"input", {{"name", "Fresh" + std::to_string(round)}, {"soul", big}}}}); },
       "Failed to write "},
      {"bot update",
       [&] {
         return call("bot_update", {{"id", bot_id}, {"patch", {{"name", "Renamed" + std::to_string(round)},
                                                               {"soul", big + std::to_string(round)}}}});
       },
       "Failed to write "},
      {"bot duplicate", [&] { return call("bot_duplicate", {{"id", bot_id}}); }, "Failed to write "},
      {"prompt create in the workspace",
       [&] {
         return call("prompts_create", {{"path", disks.ws.string()}, {"scope", "workspace"},
                                        {"name", "new" + std::to_string(round)}, {"content", big}});
       },
       "Failed to write " + disks.ws.string()},
      {"prompt create in the home",
       [&] {
         return call("prompts_create", {{"path", disks.ws.string()}, {"scope", "global"},
                                        {"name", "new" + std::to_string(round)}, {"content", big}});
       },
       "Failed to write " + disks.app_home.string()},
      {"prompt update",
       [&] {
         return call("prompts_update", {{"path", disks.ws.string()},
                                        {"promptPath", prompt("workspace", "edit")},
                                        {"updates", {{"content", big + std::to_string(round)}}}});
       },
       "Failed to write " + prompt("workspace", "edit")},
      {"prompt move to the workspace",
       [&] {
         return call("prompts_move",
                     {{"path", disks.ws.string()}, {"promptPath", prompt("global", "mover")}, {"scope", "workspace"}});
       },
       "Failed to write " + prompt("workspace", "mover")},
      {"prompt move to the home",
       [&] {
         return call("prompts_move",
                     {{"path", disks.ws.string()}, {"promptPath", prompt("workspace", "mover")}, {"scope", "global"}});
       },
       "Failed to write " + prompt("global", "mover")},
      {"plugin document",
       [&] {
         return call("plugin_document_storage_write_text_atomic",
                     {{"pluginId", kDocsPlugin}, {"relativePath", "notes/a.md"}, {"content", big},
                      {"expectedVersion", document_version()}});
       },
       "notes/.a.md."},
      {"plugin install over an installed version",
       [&] { return install_plugin("2.0.0", big); },
       no_space},
      {"skill import", [&] { return import_skill("imported"); }, no_space},
      {"skill targets",
       [&] {
         return call("skills_hub_mutate",
                     {{"action", "set_targets"}, {"payload", {{"id", "local:imported"}, {"targets", {"claude", "codex"}}}}});
       },
       no_space},
      {"workspace",
       [&] {
         const auto folder = disks.other_ws / std::to_string(round);
         fs::create_directories(folder);
         return call("add_workspace", {{"path", folder.string()}});
       },
       ""},
      {"memory",
       [&] { return call("memory_add", {{"target", "user"}, {"content", "likes tea " + std::to_string(round)}}); },
       ""},
  };

  for (const auto& w : writers) {
    SCOPED_TRACE(w.label);
    for (std::uint64_t free_bytes : {std::uint64_t{0}, std::uint64_t{8 * 1024}}) {
      SCOPED_TRACE(free_bytes);
      ++round;
      ASSERT_NO_FATAL_FAILURE(disks.fill(free_bytes));
      const auto before = stores();
      auto reply = w.run();
      const auto after = stores();
      if (w.names.empty() && reply.value("ok", false)) continue;  // the database's pages fitted: written whole
      const auto error = reply.value("ok", false) ? std::string("<ok>")
                         : reply["error"].is_string() ? reply["error"].get<std::string>()
                                                      : reply["error"].dump();
      EXPECT_NE(error, "<ok>");
      EXPECT_TRUE(error.find(no_space) != std::string::npos || error.find("database or disk is full") != std::string::npos)
          << error;
      EXPECT_NE(error.find(w.names), std::string::npos) << error;
      EXPECT_EQ(after, before);
    }
    disks.free_space();
    ++round;
    EXPECT_EQ(error_of(w.run()), "<ok>");
  }

  // The moves went both ways across the two file systems, content and all.
  EXPECT_EQ(read_file(prompt("global", "mover")), big);
  EXPECT_FALSE(fs::exists(prompt("workspace", "mover")));
  EXPECT_EQ(read_file(disks.app_home / "plugins" / "demo.fresh" / "main.js"), big);
  EXPECT_EQ(read_file(disks.app_home / "skills-hub" / "managed" / "imported" / "SKILL.md"),
            read_file(disks.home / ".claude" / "skills" / "imported" / "SKILL.md"));
  // The bot carries the name and the soul of the one update that was done.
  for (const auto& listed : ok("bot_list", json::object()))
    if (listed["id"] == bot_id) {
      const std::string name = listed["name"], soul = listed["soul"];
      EXPECT_EQ(soul, big + name.substr(std::string("Renamed").size()));
    }
  EXPECT_EQ(desk->stderr_text().find("rollback failed"), std::string::npos) << desk->stderr_text();
}

TEST(FullDiskDesk, ADamagedDatabaseIsToldByTheNextStartThatSucceeds) {
  run_in_own_mounts("ADamagedDatabaseIsToldByTheNextStartThatSucceeds", "FullDiskDamagedDbChild");
}

// A damaged app.db on a full disk: the set is moved aside, the new database
// cannot be built and the start ends; the set is back in place byte for
// byte. Once there is room, the next start moves it aside again and tells.
TEST(FullDiskDamagedDbChild, DISABLED_ADamagedDatabaseIsToldByTheNextStartThatSucceeds) {
  Disks disks;
  ASSERT_TRUE(disks.mounted()) << std::strerror(errno);
  const auto db = disks.app_home / "app.db";
  {
    testing_support::DeskProcess desk(disks.home);
    ASSERT_TRUE(desk.wait_ready()) << desk.stderr_text();
    ASSERT_EQ(desk.stop(SIGTERM), 0) << desk.stderr_text();
  }
  ASSERT_TRUE(fs::exists(db));
  write_file(db, std::string(fs::file_size(db), 'x'));
  // The set as it stands under `base`: the file and whichever companions exist.
  auto set_of = [](const std::string& base) {
    std::map<std::string, std::string> out;
    for (const char* suffix : {"", "-wal", "-shm"})
      if (fs::exists(base + suffix)) out[suffix] = read_file(base + suffix);
    return out;
  };
  const auto damaged = set_of(db.string());
  auto aside = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(disks.app_home))
      if (entry.path().filename().string().starts_with("app.db.corrupted-")) out.push_back(entry.path().string());
    return out;
  };

  Disks::leave_free(disks.app_home, 0);
  {
    testing_support::DeskProcess desk(disks.home);
    // Signal 0 sends nothing: this waits for the desktop's own end.
    EXPECT_EQ(desk.stop(0, std::chrono::seconds(30)), 101) << desk.stderr_text();
    const auto said = desk.stderr_text();
    EXPECT_NE(said.find("failed to open app db"), std::string::npos) << said;
    EXPECT_NE(said.find("were put back as app.db, for the next start to look at again"), std::string::npos) << said;
  }
  EXPECT_EQ(set_of(db.string()), damaged) << "the set is back under its name";
  EXPECT_TRUE(aside().empty());

  disks.free_space();
  testing_support::DeskProcess desk(disks.home);
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());
  auto notices = page->call("get_startup_notices");
  ASSERT_EQ(error_of(notices), "<ok>");
  ASSERT_EQ(notices["payload"].size(), 1u) << notices.dump();
  EXPECT_EQ(notices["payload"][0]["kind"], "movedAside");
  const std::string kept = notices["payload"][0].value("keptAs", "");
  EXPECT_EQ(set_of(kept), damaged);
  EXPECT_EQ(desk.stop(SIGTERM), 0) << desk.stderr_text();
}

// What writers killed mid-write left, older than the process: each writer's
// own shape, in the home's stores and in a workspace's prompt folder. Only
// unheld temporaries of those shapes go; a held one and look-alikes stay.
TEST(LeftTemporaries, SweptAtStartAndWhenThePromptFolderOpens) {
  testing_support::ScratchDir scratch("left-tmp");
  const fs::path root = fs::canonical(scratch.path());
  const fs::path home = root / "home", app_home = home / ".orvane-desk", ws = root / "ws";
  const fs::path docs = app_home / "plugin-data" / kDocsPlugin, prompts = ws / ".pallix" / "prompts";
  const std::string uuid = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0", hex = "0123456789abcdef";
  const std::vector<fs::path> swept = {docs / (".a.md." + uuid + ".tmp"),
                                       docs / "notes" / "deep" / (".b.md." + uuid + ".tmp"),
                                       app_home / "bots" / "b1" / ("SOUL.md." + hex + ".tmp"),
                                       app_home / "skills-hub" / "managed" / "s" / ("SKILL.md." + hex + ".tmp"),
                                       prompts / ("cut.md." + hex + ".tmp")};
  const std::vector<fs::path> kept = {docs / (".held.md." + uuid + ".tmp"),
                                      docs / "x.tmp",
                                      docs / (".a.md." + uuid.substr(0, 35) + ".tmp"),
                                      prompts / ("held.md." + hex + ".tmp"),
                                      prompts / ("notes.txt." + hex + ".tmp"),
                                      prompts / "keep.md"};
  for (const auto& f : swept) write_file(f, "cut");
  for (const auto& f : kept) write_file(f, "kept");
  // Two held as a writer at work holds its temporary.
  const int held_doc = ::open(kept[0].c_str(), O_RDONLY | O_CLOEXEC);
  const int held_prompt = ::open(kept[3].c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held_doc, LOCK_EX), 0);
  ASSERT_EQ(::flock(held_prompt, LOCK_EX), 0);

  testing_support::DeskProcess desk(home);
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());
  ASSERT_EQ(error_of(page->call("add_workspace", {{"path", ws.string()}})), "<ok>");
  auto listed = page->call("prompts_list", {{"path", ws.string()}});
  ASSERT_EQ(error_of(listed), "<ok>");
  EXPECT_NE(listed["payload"].dump().find("keep"), std::string::npos);
  // The start-up sweep runs beside the first answers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto all_gone = [&] {
    for (const auto& f : swept)
      if (fs::exists(f)) return false;
    return true;
  };
  while (!all_gone() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const auto& f : swept) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : kept) EXPECT_EQ(read_file(f), "kept") << f;
  ::close(held_doc);
  ::close(held_prompt);
}

}  // namespace full_disk_desk_test

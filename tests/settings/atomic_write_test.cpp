#include "settings/atomic_write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/unique_fd.hpp"
#include "support/socket_dir.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

namespace {

mode_t mode_of(const fs::path& p) {
  struct ::stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

mode_t current_umask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Umask:", 0) == 0) return mode_t(std::stoul(line.substr(6), nullptr, 8));
  return 022;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// One self-checking version of a file: its filler's letter and length follow
// from its number, so a torn or mixed file cannot pass.
nlohmann::json version_doc(int v) {
  return {{"version", v}, {"fill", std::string(20000 + (v % 7) * 1000, char('a' + v % 26))}};
}

bool is_complete_version(const std::string& text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("version")) return false;
  return doc == version_doc(doc["version"].get<int>());
}

}  // namespace

TEST(AtomicWrite, CreatesReplacesAndLeavesNoTemporaryBehind) {
  ScratchDir dir("aw");
  auto target = dir / "state.json";
  // a stale file at the name a fixed-name writer would have used stays alone
  write_file(dir / "state.tmp", "stale");

  ASSERT_TRUE(settings::write_bytes_atomic(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  ASSERT_TRUE(settings::write_bytes_atomic(target, "second, longer than the first"));
  EXPECT_EQ(read_file(target), "second, longer than the first");
  ASSERT_TRUE(settings::write_bytes_atomic(target, ""));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);

  EXPECT_EQ(read_file(dir / "state.tmp"), "stale");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"state.json", "state.tmp"}));
}

TEST(AtomicWrite, MissingFolderFailsWithTheTemporaryPathAndCreatesNothing) {
  ScratchDir dir("aw");
  auto target = dir / "missing" / "x.json";
  auto r = settings::write_json_atomic(target, nlohmann::json::object());
  ASSERT_FALSE(r);
  std::string prefix = "write " + (dir / "missing").string() + "/x.json.";
  EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  EXPECT_NE(r.error().find(".tmp: No such file or directory"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

namespace {

// What stands at a name, the name not followed.
std::string kind_at(const fs::path& p) {
  struct ::stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "nothing";
  if (S_ISDIR(st.st_mode)) return "directory";
  if (S_ISFIFO(st.st_mode)) return "FIFO";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISLNK(st.st_mode)) return "link";
  return S_ISREG(st.st_mode) ? "regular" : "other";
}

}  // namespace

// A folder, a FIFO, a socket, or a link to one of them at the target: the
// write is refused with the path and what stands there, nothing is left
// behind, and the target is as it was. Checked again before the rename, so
// a FIFO put in the file's place while the bytes are written is not replaced.
TEST(AtomicWrite, TargetsThatAreNotRegularFilesAreRefusedAndKept) {
  ScratchDir dir("aw");
  fs::create_directory(dir / "folder");
  write_file(dir / "folder" / "keep", "x");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  int sock = testing_support::bind_unix_socket_in(dir.path(), "socket");
  fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
  struct Row {
    std::string name, why, standing;
    int error;
  };
  const Row rows[] = {
      {"folder", "Is a directory", "directory", EISDIR},
      {"fifo", "it is a FIFO, not a regular file", "FIFO", 0},
      {"socket", "it is a socket, not a regular file", "socket", 0},
      {"link-to-fifo", "it is a FIFO, not a regular file", "link", 0},
  };
  for (auto& row : rows) {
    auto target = dir / row.name;
    auto r = settings::write_bytes_atomic_reporting(target, "data");
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().message, "rename " + target.string() + ": " + row.why);
    EXPECT_EQ(r.error().error, row.error) << row.name;
    EXPECT_EQ(kind_at(target), row.standing) << row.name;
  }
  EXPECT_EQ(kind_at(dir / "fifo"), "FIFO");
  EXPECT_EQ(read_file(dir / "folder" / "keep"), "x");

  // The target became a FIFO between the open and the commit.
  settings::AtomicFileWriter writer;
  ASSERT_TRUE(writer.open(dir / "late", {}));
  ASSERT_TRUE(writer.write("data"));
  ASSERT_EQ(::mkfifo((dir / "late").c_str(), 0600), 0);
  auto committed = writer.commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().message, "rename " + (dir / "late").string() + ": it is a FIFO, not a regular file");
  EXPECT_EQ(kind_at(dir / "late"), "FIFO");
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"fifo", "folder", "late", "link-to-fifo", "socket"}));
  ::close(sock);
}

TEST(AtomicWrite, PrettyFormMatchesTheStoredFiles) {
  ScratchDir dir("aw");
  nlohmann::ordered_json doc = {{"zeta", 1},
                                {"alpha", nlohmann::ordered_json::array()},
                                {"empty", nlohmann::ordered_json::object()},
                                {"name", "Orvane 桌面 ✓"},
                                {"list", {true, nullptr, 2.5}},
                                {"nested", {{"k", "v"}}}};
  ASSERT_TRUE(settings::write_json_atomic(dir / "p.json", doc));
  EXPECT_EQ(read_file(dir / "p.json"),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": [],\n"
            "  \"empty\": {},\n"
            "  \"name\": \"Orvane 桌面 ✓\",\n"
            "  \"list\": [\n"
            "    true,\n"
            "    null,\n"
            "    2.5\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"k\": \"v\"\n"
            "  }\n"
            "}");
  // bytes that are not UTF-8 do not fail the write
  ASSERT_TRUE(settings::write_json_atomic(dir / "bad.json", nlohmann::json{{"k", std::string("a\xff")}}));
  EXPECT_EQ(read_file(dir / "bad.json"), "{\n  \"k\": \"a\xEF\xBF\xBD\"\n}");
}

TEST(AtomicWrite, PlantedLinksAtTemporaryNamesAreNotFollowed) {
  ScratchDir dir("aw");
  ScratchDir elsewhere("aw-victim");
  auto victim = elsewhere / "victim";
  write_file(victim, "untouched");
  auto target = dir / "creds.json";

  // the names the writer picks: the first two are occupied by planted links
  int calls = 0;
  std::vector<std::string> picked;
  settings::detail::TempNamer namer = [&](const std::string& name) {
    picked.push_back(name + ".try" + std::to_string(calls++) + ".tmp");
    return picked.back();
  };
  fs::create_symlink(victim, dir / "creds.json.try0.tmp");
  fs::create_symlink(elsewhere / "absent", dir / "creds.json.try1.tmp");

  ASSERT_TRUE(settings::detail::write_bytes_atomic(target, "secret", {.owner_only = true}, namer));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(read_file(target), "secret");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_FALSE(fs::exists(elsewhere / "absent"));
  EXPECT_TRUE(fs::is_symlink(dir / "creds.json.try0.tmp"));

  // the real writer with a link at the fixed name of older writers
  fs::create_symlink(victim, dir / "creds.tmp");
  ASSERT_TRUE(settings::write_bytes_atomic(target, "again"));
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_EQ(read_file(target), "again");
}

TEST(AtomicWrite, PermissionBitsAreKept) {
  ScratchDir dir("aw");
  struct Case {
    const char* name;
    std::optional<mode_t> existing;
    bool owner_only;
    mode_t expected;
  };
  const mode_t umasked = 0666 & ~current_umask();
  const Case cases[] = {
      {"secret-stays-0600", 0600, false, 0600},
      {"shared-stays-0644", 0644, true, 0644},
      {"odd-stays-0640", 0640, false, 0640},
      {"new-owner-only", std::nullopt, true, 0600},
      {"new-default", std::nullopt, false, umasked},
  };
  for (const auto& c : cases) {
    auto target = dir / (std::string(c.name) + ".json");
    if (c.existing) {
      write_file(target, "{}");
      fs::permissions(target, fs::perms(*c.existing));
    }
    ASSERT_TRUE(settings::write_json_atomic(target, nlohmann::json{{"k", 1}}, {.owner_only = c.owner_only}));
    EXPECT_EQ(mode_of(target), c.expected) << c.name;
    EXPECT_EQ(read_file(target), "{\n  \"k\": 1\n}") << c.name;
  }
}

TEST(AtomicWrite, SymlinkedTargetReplacesTheFileItNames) {
  ScratchDir dir("aw");
  ScratchDir real("aw-real");
  write_file(real / "config.json", "old");
  fs::permissions(real / "config.json", fs::perms(0600));
  fs::create_symlink(real / "config.json", dir / "config.json");
  // a relative link through a second link
  fs::create_symlink("config.json", dir / "alias.json");

  ASSERT_TRUE(settings::write_bytes_atomic(dir / "alias.json", "new"));
  EXPECT_TRUE(fs::is_symlink(dir / "config.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "alias.json"));
  EXPECT_EQ(read_file(real / "config.json"), "new");
  EXPECT_EQ(mode_of(real / "config.json"), 0600u);
  EXPECT_EQ(names_in(real.path()), (std::vector<std::string>{"config.json"}));

  // a dangling link names the file to create
  fs::create_symlink(real / "later.json", dir / "later.json");
  ASSERT_TRUE(settings::write_bytes_atomic(dir / "later.json", "made"));
  EXPECT_TRUE(fs::is_symlink(dir / "later.json"));
  EXPECT_EQ(read_file(real / "later.json"), "made");
}

TEST(AtomicWrite, SiblingsSharingAStemNeverPublishEachOthersBytes) {
  ScratchDir dir("aw");
  auto json_path = dir / "x.json";
  auto toml_path = dir / "x.toml";
  std::atomic<bool> failed{false};
  auto writer = [&](const fs::path& path, const std::string& body) {
    for (int i = 0; i < 300 && !failed; ++i) {
      if (!settings::write_bytes_atomic(path, body + std::to_string(i))) failed = true;
      auto seen = read_file(path);
      if (seen.rfind(body, 0) != 0) failed = true;
    }
  };
  std::thread a(writer, json_path, std::string("{\"json\": ") + std::string(3000, ' '));
  std::thread b(writer, toml_path, std::string("toml = true ") + std::string(3000, '#'));
  a.join();
  b.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"x.json", "x.toml"}));
}

TEST(AtomicWrite, WriterKilledMidLoopLeavesOneCompleteVersion) {
  ScratchDir dir("aw");
  auto target = dir / "state.json";
  for (int delay_ms : {40, 97, 151}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int v = 0;; ++v) (void)settings::write_json_atomic(target, version_doc(v));
      ::_exit(0);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!fs::exists(target) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    int reads = 0;
    while (std::chrono::steady_clock::now() < kill_at) {
      ASSERT_TRUE(is_complete_version(read_file(target))) << "torn read while writing";
      ++reads;
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_GT(reads, 0);
    EXPECT_TRUE(is_complete_version(read_file(target))) << "after kill at " << delay_ms << " ms";
  }
}

TEST(AtomicWrite, WriterInPiecesPublishesOnlyOnCommit) {
  ScratchDir dir("aw");
  auto target = dir / "copy.jsonl";
  write_file(target, "old");
  {
    settings::AtomicFileWriter abandoned;
    ASSERT_TRUE(abandoned.open(target));
    ASSERT_TRUE(abandoned.write("new "));
    ASSERT_TRUE(abandoned.write("bytes"));
    EXPECT_EQ(read_file(abandoned.temp_path()), "new bytes");
  }
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"copy.jsonl"}));

  settings::AtomicFileWriter writer;
  ASSERT_TRUE(writer.open(target));
  ASSERT_TRUE(writer.write("new "));
  ASSERT_TRUE(writer.write("bytes"));
  ASSERT_TRUE(writer.commit());
  EXPECT_EQ(read_file(target), "new bytes");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"copy.jsonl"}));
  // A step after the end fails rather than writing anywhere.
  EXPECT_FALSE(writer.write("more"));
  EXPECT_FALSE(writer.commit());
}

namespace {

// A child that opens a writer, writes into its temporary, tells the parent and
// waits to be killed: what a kill mid-write leaves, every time.
fs::path temporary_left_by_a_kill(const fs::path& target) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    settings::AtomicFileWriter writer;
    if (!writer.open(target) || !writer.write("half a state file")) ::_exit(1);
    auto name = writer.temp_path().string();
    (void)!::write(ready[1], name.data(), name.size());
    ::close(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  std::string name;
  char buf[512];
  for (ssize_t n; (n = ::read(ready[0], buf, sizeof buf)) > 0;) name.append(buf, std::size_t(n));
  ::close(ready[0]);
  EXPECT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return name;
}

}  // namespace

TEST(AtomicWrite, SweepTakesOnlyWhatKilledWritersLeft) {
  ScratchDir dir("aw-sweep");
  ScratchDir elsewhere("aw-sweep-victim");
  write_file(elsewhere / "victim", "untouched");

  auto left = temporary_left_by_a_kill(dir / "state.json");
  auto left_too = temporary_left_by_a_kill(dir / "other.json");
  ASSERT_TRUE(fs::is_regular_file(left)) << left;
  ASSERT_TRUE(fs::is_regular_file(left_too)) << left_too;

  // A writer at work: its temporary is held and stays, and it still publishes.
  settings::AtomicFileWriter live;
  ASSERT_TRUE(live.open(dir / "live.json"));
  ASSERT_TRUE(live.write("in flight"));

  // Names the writer never makes, and things that are no regular file.
  const std::vector<std::string> kept = {"state.json.tmp", "notes.0123456789ABCDEF.tmp", "x.0123456789abcdef.tmp.bak",
                                         "x.0123456789abcde.tmp", "x-0123456789abcdef.tmp"};
  for (const auto& name : kept) write_file(dir / name, "theirs");
  fs::create_symlink(elsewhere / "victim", dir / "link.0123456789abcdef.tmp");
  ASSERT_EQ(::mkfifo((dir / "fifo.0123456789abcdef.tmp").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.0123456789abcdef.tmp");

  // A start-up sweep passes its process's start: a temporary changed at that
  // moment or after it is that process's own, unheld as it may be for an instant.
  struct ::stat st {};
  ASSERT_EQ(::stat(left_too.c_str(), &st), 0);
  const auto changed = std::chrono::system_clock::from_time_t(st.st_ctim.tv_sec) +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           std::chrono::nanoseconds(st.st_ctim.tv_nsec));
  EXPECT_EQ(settings::sweep_temporaries(dir.path(), {"other.json"}, changed), 0u);
  EXPECT_TRUE(fs::exists(left_too));

  // Limited to named targets, only their temporaries go.
  EXPECT_EQ(settings::sweep_temporaries(dir.path(), {"other.json", "absent.json"}, changed + std::chrono::seconds(1)),
            1u);
  EXPECT_FALSE(fs::exists(left_too));
  EXPECT_TRUE(fs::exists(left));

  EXPECT_EQ(settings::sweep_temporaries(dir.path()), 1u);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(live.temp_path()));
  for (const auto& name : kept) EXPECT_EQ(read_file(dir / name), "theirs") << name;
  EXPECT_TRUE(fs::is_symlink(dir / "link.0123456789abcdef.tmp"));
  EXPECT_EQ(read_file(elsewhere / "victim"), "untouched");
  EXPECT_TRUE(fs::is_fifo(dir / "fifo.0123456789abcdef.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "folder.0123456789abcdef.tmp"));

  ASSERT_TRUE(live.commit());
  EXPECT_EQ(read_file(dir / "live.json"), "in flight");
  EXPECT_EQ(settings::sweep_temporaries(dir / "absent"), 0u);
}

TEST(AtomicWrite, SweepsBesideBusyWritersNeverTakeTheirTemporaries) {
  ScratchDir dir("aw-sweep");
  auto target = dir / "state.json";
  std::atomic<bool> done{false}, failed{false};
  std::thread sweeper([&] {
    while (!done) (void)settings::sweep_temporaries(dir.path());
  });
  // Both writers: by path, and relative to a folder held open.
  platform::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.fd, 0);
  for (int v = 0; v < 800 && !failed; ++v) {
    const bool written = v % 2 == 0 ? bool(settings::write_json_atomic(target, version_doc(v)))
                                    : bool(settings::write_bytes_atomic_at(folder.fd, "state.json",
                                                                           version_doc(v).dump(), target));
    if (!written) failed = true;
    if (!is_complete_version(read_file(target))) failed = true;
  }
  done = true;
  sweeper.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"state.json"}));
}

// Written relative to a folder the caller holds open: the file keeps its bits
// (or takes the ones given), and a name that is not a regular file is left as
// it is, a link included, whatever it names.
TEST(AtomicWrite, AtAFolderDescriptorKeepsTheModeAndRefusesWhatIsNotAFile) {
  ScratchDir dir("atomic-at");
  platform::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.fd, 0);
  write_file(dir / "kept.md", "old");
  ASSERT_EQ(::chmod((dir / "kept.md").c_str(), 0640), 0);
  ASSERT_TRUE(settings::write_bytes_atomic_at(folder.fd, "kept.md", "new", dir / "kept.md"));
  EXPECT_EQ(read_file(dir / "kept.md"), "new");
  EXPECT_EQ(mode_of(dir / "kept.md"), 0640u);
  ASSERT_TRUE(settings::write_bytes_atomic_at(folder.fd, "given.md", "g", dir / "given.md", 0604));
  EXPECT_EQ(mode_of(dir / "given.md"), 0604u);
  ASSERT_TRUE(settings::write_bytes_atomic_at(folder.fd, "fresh.md", "f", dir / "fresh.md"));
  EXPECT_EQ(mode_of(dir / "fresh.md"), 0666u & ~current_umask());

  write_file(dir / "target.txt", "T");
  fs::create_symlink("target.txt", dir / "link.md");
  fs::create_directory(dir / "folder.md");
  struct Case {
    const char* name;
    int error;
  };
  for (const auto& c : {Case{"link.md", EEXIST}, Case{"folder.md", EISDIR}, Case{"a/b.md", EINVAL}, Case{"..", EINVAL}}) {
    auto written = settings::write_bytes_atomic_at(folder.fd, c.name, "X", dir / c.name);
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().error, c.error) << c.name;
    EXPECT_EQ(written.error().message, "write " + (dir / c.name).string() + ": " + std::strerror(c.error));
  }
  EXPECT_EQ(read_file(dir / "target.txt"), "T");
  EXPECT_TRUE(fs::is_symlink(dir / "link.md"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder.md", "fresh.md", "given.md", "kept.md", "link.md",
                                                             "target.txt"}));
}

TEST(AtomicWrite, AGroupIsWrittenWholeOrNotAtAll) {
  ScratchDir dir("aw-group");
  write_file(dir / "a.json", "old a");
  write_file(dir / "c.md", "old c");
  // A folder where the second file would go: nothing of the group lands.
  fs::create_directories(dir / "b.md");
  auto refused = settings::write_files_atomic(dir.path(), {{"a.json", "new a"}, {"b.md", "new b"}, {"c.md", "new c"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().name, "b.md");
  EXPECT_EQ(refused.error().error, EISDIR);
  EXPECT_EQ(read_file(dir / "a.json"), "old a");
  EXPECT_EQ(read_file(dir / "c.md"), "old c");
  EXPECT_EQ(testing_support::folder_names(dir.path()), (std::vector<std::string>{"a.json", "b.md", "c.md"}));

  fs::remove(dir / "b.md");
  ::chmod((dir / "c.md").c_str(), 0640);
  ASSERT_TRUE(settings::write_files_atomic(dir.path(), {{"a.json", "new a"}, {"b.md", ""}, {"c.md", "new c"}}));
  EXPECT_EQ(read_file(dir / "a.json"), "new a");
  EXPECT_EQ(read_file(dir / "b.md"), "");
  EXPECT_EQ(read_file(dir / "c.md"), "new c");
  EXPECT_EQ(fs::status(dir / "c.md").permissions() & fs::perms::mask, fs::perms(0640));
  EXPECT_EQ(testing_support::folder_names(dir.path()), (std::vector<std::string>{"a.json", "b.md", "c.md"}));
}

namespace {

// Another program's write, as such programs write: a whole new file renamed in.
void renamed_in(const fs::path& target, const std::string& text) {
  const auto tmp = target.parent_path() / "other-writer.part";
  write_file(tmp, text);
  fs::rename(tmp, target);
}

// An edit that adds one line to whatever it is given, counting its calls.
struct AddLine {
  std::string line;
  int* calls;
  std::expected<std::optional<std::string>, std::string> operator()(const std::optional<std::string>& bytes) const {
    ++*calls;
    return bytes.value_or("") + line;
  }
};

}  // namespace

// The other writer comes in at each point of the rewrite where it could be
// lost: between the edit and the check (the edit is made again on its bytes),
// and between the check and the rename (its version comes out of the exchange
// and is edited in turn). Either way both changes stand, once, and no sibling
// is left behind.
TEST(SharedRewrite, AnotherWritersVersionIsEditedAgainNeverDropped) {
  using Stage = settings::detail::SharedRewriteStage;
  struct Case {
    const char* label;
    Stage stage;
    int writes;  // how many tries meet a new version
  };
  for (const Case& c : {Case{"after the edit", Stage::Written, 1}, Case{"after the check", Stage::Checked, 1},
                        Case{"after the check, twice", Stage::Checked, 2},
                        Case{"both points, three tries", Stage::Written, 3}}) {
    SCOPED_TRACE(c.label);
    ScratchDir dir("shared-rewrite");
    const auto target = dir.path() / "config.toml";
    write_file(target, "a = 1\n");
    ::chmod(target.c_str(), 0640);
    int calls = 0;
    int other = 0;
    std::string expected_other;
    auto probe = [&](Stage stage, int) {
      if (stage != c.stage || other >= c.writes) return;
      ++other;
      auto line = "other" + std::to_string(other) + " = 1\n";
      expected_other += line;
      renamed_in(target, read_file(target) + line);
    };
    std::optional<std::string> failed;
    auto step = [&](const std::optional<std::string>& bytes, std::optional<std::string>& replacement) {
      auto r = AddLine{"ours = 1\n", &calls}(bytes);
      replacement = *r;
      return true;
    };
    auto done = settings::detail::rewrite_shared_file(target, step, {}, probe);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(read_file(target), "a = 1\n" + expected_other + "ours = 1\n");
    EXPECT_EQ(calls, 1 + c.writes);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.toml"});
  }
}

// A file that keeps changing gives up after the tries with a Changed failure
// and the other writer's last version in place; a file made meanwhile is
// edited, not replaced; an edit's own failure comes back as it is, the file
// untouched; an edit that answers none leaves the file as it is.
TEST(SharedRewrite, GivesUpClearlyAndKeepsWhatItDidNotWrite) {
  ScratchDir dir("shared-rewrite");
  const auto target = dir.path() / "settings.json";
  write_file(target, "v0\n");
  int calls = 0, other = 0;
  auto always = [&](settings::detail::SharedRewriteStage, int) { renamed_in(target, "v" + std::to_string(++other) + "\n"); };
  auto step = [&](const std::optional<std::string>& bytes, std::optional<std::string>& replacement) {
    replacement = *AddLine{"ours\n", &calls}(bytes);
    return true;
  };
  settings::SharedRewriteOptions options;
  options.attempts = 4;
  auto gave_up = settings::detail::rewrite_shared_file(target, step, options, always);
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().step, settings::SharedRewriteFailure::Step::Changed);
  EXPECT_NE(gave_up.error().message.find("kept changing"), std::string::npos) << gave_up.error().message;
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(read_file(target), "v" + std::to_string(other) + "\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});

  const auto fresh = dir.path() / "new.json";
  calls = 0;
  bool made = false;
  auto make_once = [&](settings::detail::SharedRewriteStage stage, int) {
    if (stage == settings::detail::SharedRewriteStage::Checked && !made) made = true, renamed_in(fresh, "theirs\n");
  };
  ASSERT_TRUE(settings::detail::rewrite_shared_file(fresh, step, {}, make_once));
  EXPECT_EQ(read_file(fresh), "theirs\nours\n");
  EXPECT_EQ(calls, 2);

  auto refused = settings::rewrite_shared_file(
      target, [](const std::optional<std::string>&) -> std::expected<std::optional<std::string>, int> {
        return std::unexpected(7);
      },
      [](const settings::SharedRewriteFailure&) { return -1; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), 7);
  auto kept_text = read_file(target);
  struct ::stat before {}, after {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  util::Status unchanged = settings::rewrite_shared_file(
      target, [](const std::optional<std::string>&) -> util::Result<std::optional<std::string>> { return std::nullopt; },
      settings::message_of);
  ASSERT_TRUE(unchanged) << unchanged.error();
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(target), kept_text);
}

// Remote transcripts end to end: the real orvane-desk, workspace rows whose
// meta names the loopback sshd, the real ssh client through the test's
// wrapper and the scripted wsl.exe; the "remote machine" is this one, so the
// remote files are files of the test folder. Rows are seeded and checked with
// the sqlite3 tool.
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <SQLiteCpp/Statement.h>

#include "db/db.hpp"
#include "history/remote.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/loopback_sshd.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// Reads to the end of the output before pclose, since a child that fills the pipe would wait for a
// reader. A nonzero exit is recorded as a failure, yet the output gathered so far is still
// returned.
std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << command << ": " << out;
  }
  return out;
}

// User content is a bare string, assistant content an array with one text block. The index makes
// the uuid (user 0 gives "user0") and the seconds, which wrap at 60, so index 61 is stamped
// 10:00:01 again. The closing newline lets callers join records by plain concatenation.
std::string claude_line(const std::string& role, int i, const std::string& text) {
  json content = role == "user" ? json(text) : json::array({{{"type", "text"}, {"text", text}}});
  return json({{"type", role},
               {"message", {{"role", role}, {"content", content}}},
               {"uuid", fmt::format("{}{}", role, i)},
               {"timestamp", fmt::format("2026-02-01T10:00:{:02}.000Z", i % 60)}})
             .dump() +
         "\n";
}

// A Claude transcript of `turns` question/answer pairs, padded with summary
// records (which no page shows) to exactly `size` bytes when given.
std::string transcript(int turns, std::size_t size = 0) {
  std::string text;
  for (int i = 0; i < turns; ++i)
    text += claude_line("user", 2 * i, fmt::format("question {}", i)) +
            claude_line("assistant", 2 * i + 1, fmt::format("answer {}", i));
  if (size == 0) return text;
  // A padding record costs 32 bytes beyond its filler: 29 for the head, 3 for the tail. The loop
  // adds a record with 1 MiB of filler only while more than 1 MiB and 64 bytes are missing, so
  // more than 32 bytes are still missing afterwards and the last record's filler length can't wrap
  // below zero. For the same reason a nonzero `size` must exceed the turns by at least 32 bytes.
  const std::string head = R"({"type":"summary","summary":")", tail = "\"}\n";
  const std::size_t overhead = head.size() + tail.size();
  while (size - text.size() > (1u << 20) + 2 * overhead) text += head + std::string(1u << 20, 's') + tail;
  // The last record takes up whatever is left, which makes the total exactly `size`.
  text += head + std::string(size - text.size() - overhead, 's') + tail;
  return text;
}

// Compares whole files without printing megabytes when they differ.
::testing::AssertionResult holds(const fs::path& file, const std::string& bytes) {
  // When one side is a prefix of the other, the reported position is the length of the shorter
  // one.
  auto got = read_file(file);
  if (got == bytes) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < bytes.size() && got[at] == bytes[at]) ++at;
  return ::testing::AssertionFailure() << file << " holds " << got.size() << " bytes, expected " << bytes.size()
                                       << ", first difference at " << at;
}

std::vector<std::string> texts(const json& page) {
  std::vector<std::string> out;
  for (auto& m : page["messages"]) out.push_back(m["text"].get<std::string>());
  return out;
}

// Counts the opens of one file name inside a folder, as another process makes them.
class OpenWatch {
 public:
  // The folder must exist before the watch is added, and only opens after that moment are counted.
  // The descriptor is non-blocking so that opens() returns once the queue is empty instead of
  // waiting for the next event.
  explicit OpenWatch(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
  }
  ~OpenWatch() { ::close(fd_); }
  // Reading takes the events off the queue, so each call counts the opens since the previous call,
  // not since the start. Opens of other names are drained as well and can't be asked for later.
  int opens(const std::string& name) {
    int count = 0;
    // The kernel writes inotify_event structures into this buffer, so it needs their alignment for
    // the cast below.
    alignas(inotify_event) char buf[64 * 1024];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n;) {
        // Events vary in length: a fixed header, then `len` bytes holding the name padded with
        // NULs. The name is therefore compared as a C string, while the step to the next event
        // uses the full `len`. An event about the folder itself has `len` 0 and no name to look
        // at.
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len && name == e->name) ++count;
        p += sizeof(inotify_event) + e->len;
      }
    return count;
  }

 private:
  int fd_;
};

// One ssh server, one home folder and one desk serve all the tests here, and each test gets a page
// of its own. The database, the remote files and the local copies stay from one test to the next,
// so tests keep apart by using their own session ids and paths.
class RemoteSessions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sshd = new testing_support::LoopbackSshd();
    // Without the server there is nothing to set up; SetUp then fails each test with the server's
    // own error.
    if (!sshd->running()) return;
    home = new ScratchDir("remote-sessions");
    fs::create_directories(app_home());
    fs::create_directories(tmp());
    fs::create_directories(remote());
    {
      // Seeded as the remote runs seed theirs: the desk's schema, then the rows.
      auto db = db::Db::open_with_schema(app_home() / "app.db");
      if (!db) return;
      // The lock, the statement and the database handle all go out of scope with this block,
      // before the desk is started on the same home.
      auto locked = (*db)->lock();
      // ?1 fills both id and name, so the rows are named w1, w2 and w3.
      SQLite::Statement q(locked.conn(), "INSERT INTO workspaces (id, path, name, meta) VALUES (?1, ?2, ?1, ?3)");
      for (auto [id, path, meta] : {std::tuple{"w1", ws1(), std::optional(sshd->meta_json())},
                                    std::tuple{"w2", ws2(), std::optional(sshd->meta_json())},
                                    std::tuple{"w3", std::string("/work/local-only"), std::optional<std::string>()}}) {
        q.bind(1, id);
        q.bind(2, path);
        // A reset keeps the earlier bindings, so NULL must be bound explicitly; otherwise w3 would
        // inherit the meta of w2 and count as a remote workspace.
        if (meta) q.bind(3, *meta); else q.bind(3);
        q.exec();
        q.reset();
      }
    }
    desk = new testing_support::DeskProcess(home->path(), {{"PATH", sshd->path_with(sshd->client_dir())},
                                                           {"TMPDIR", tmp().string()}});
    auto info = desk->wait_ready();
    if (!info) return;
    // The port stays 0 until the desk has reported itself ready, and SetUp relies on that.
    port = info->port;
    token = info->token;
  }
  static void TearDownTestSuite() {
    // The desk goes first, while its home folder and the ssh server still exist, and has to end
    // with status 0 on SIGTERM. It is null when the setup stopped early; deleting a null pointer
    // does nothing.
    if (desk) {
      EXPECT_EQ(desk->stop(SIGTERM), 0);
    }
    delete desk;
    delete home;
    delete sshd;
    desk = nullptr;
    home = nullptr;
    sshd = nullptr;
  }
  // A fatal failure in here keeps googletest from running the test body, so the tests can count on
  // an open page and a database that is ready for use from outside.
  void SetUp() override {
    ASSERT_TRUE(sshd->running()) << sshd->error();
    ASSERT_NE(port, 0) << desk->stderr_text();
    page = new_page();
    ASSERT_TRUE(page->open());
    ASSERT_EQ(testing_support::wait_for_app_db(*page), "<ok>");  // sqlite() writes it from outside
  }
  void TearDown() override {
    // The desk and the server serve the whole suite and outlive the test, so
    // a failed test shows here what each of them said while it ran.
    if (!HasFailure() || !desk) return;
    // Keeps the last 6000 bytes of a longer text, since the logs cover the whole suite and the
    // latest lines stand at the end.
    auto tail = [](std::string text) { return text.size() > 6000 ? text.substr(text.size() - 6000) : text; };
    std::fprintf(stderr, "[desk] standard error ends:\n%s\n[sshd] log ends:\n%s\n", tail(desk->stderr_text()).c_str(),
                 tail(sshd->log()).c_str());
  }

  // These paths are all built from `home`, so they can be used only between the suite's setup and
  // its teardown.
  static fs::path app_home() { return home->path() / ".orvane-desk"; }
  static fs::path tmp() { return home->path() / "tmp"; }
  static fs::path remote() { return home->path() / "remote"; }
  static fs::path copies() { return app_home() / "remote-sessions"; }
  static std::string ws1() { return (home->path() / "ws-one").string(); }
  static std::string ws2() { return (home->path() / "ws-two").string(); }

  // Runs while the desk has the same database in use. Query results come back as text with a line
  // end, which is why counts are compared with strings such as "2\n".
  static std::string sqlite(const std::string& statements) {
    return testing_support::sqlite_script(app_home() / "app.db", statements, home->path());
  }

  std::unique_ptr<testing_support::BridgePage> new_page() {
    return testing_support::main_window_page(port, token);
  }

  // A remote file under the test's remote folder.
  static fs::path put(const std::string& relative, const std::string& bytes) {
    auto p = remote() / relative;
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
    return p;
  }
  // The expected name is the SHA-256 of workspace, engine, session id and remote path joined by
  // "|", so a change in one of the four gives another copy. sha256sum prints 64 hex digits and
  // then the file name; substr keeps the digits.
  static std::string copy_name(const std::string& workspace, const std::string& engine, const std::string& id,
                                const std::string& remote_path) {
    // Named by the sha256sum tool, not by the routine under test.
    auto key = home->path() / "key.txt";
    write_file(key, workspace + "|" + engine + "|" + id + "|" + remote_path);
    return shell("sha256sum " + testing_support::shell_quote(key.string())).substr(0, 64) + ".jsonl";
  }
  // One log line stands for one call. A log that does not exist yet counts as zero, so a test can
  // take this number before the first remote command.
  static int wsl_calls() {
    std::ifstream log(sshd->home() / "wsl.log");
    int n = 0;
    for (std::string line; std::getline(log, line);) ++n;
    return n;
  }

  // `extra` carries optional arguments such as limit and beforeSeq and is taken by value, so the
  // fixed fields are added to a private copy. Without it the request leaves both out.
  json load(const std::string& ws, const std::string& engine, const std::string& id, const fs::path& path,
            json extra = json::object()) {
    extra["workspacePath"] = ws;
    extra["engine"] = engine;
    extra["sessionId"] = id;
    extra["remotePath"] = path.string();
    return page->call("load_remote_session_page", extra);
  }
  json remove(const std::string& ws, const std::string& engine, const std::string& id, const fs::path& path) {
    return page->call("delete_remote_session",
                      {{"workspacePath", ws}, {"engine", engine}, {"sessionId", id}, {"remotePath", path.string()}});
  }
  // An answer that did not fail is recorded here but does not stop the test. If the error is not a
  // string, the whole answer is returned, so the caller's comparison prints it.
  static std::string error_of(const json& answer) {
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    return answer["error"].is_string() ? answer["error"].get<std::string>() : answer.dump();
  }

  // Owned by the suite: created in SetUpTestSuite, deleted and set back to null in
  // TearDownTestSuite. Only `page` belongs to a single test.
  static testing_support::LoopbackSshd* sshd;
  static ScratchDir* home;
  static testing_support::DeskProcess* desk;
  static std::uint16_t port;
  static std::string token;
  std::unique_ptr<testing_support::BridgePage> page;
};

testing_support::LoopbackSshd* RemoteSessions::sshd = nullptr;
ScratchDir* RemoteSessions::home = nullptr;
testing_support::DeskProcess* RemoteSessions::desk = nullptr;
std::uint16_t RemoteSessions::port = 0;
std::string RemoteSessions::token;

TEST_F(RemoteSessions, PageOfARemoteTranscriptThroughItsLocalCopy) {
  const std::string bytes = transcript(3);
  const auto path = put(".claude/projects/p/s1.jsonl", bytes);
  // The desk would otherwise meet this folder for the first time during the load, too late for the
  // watch, which needs an existing folder.
  fs::create_directories(copies());
  OpenWatch watch(copies());

  // Three turns are six messages, and a limit of 4 gives the newest four in their original order.
  // The returned nextBefore, 3, is the cursor for the older page: sent as beforeSeq below, it
  // yields the two remaining messages and a null cursor.
  auto first = load(ws1(), "claude", "s1", path, {{"limit", 4}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(texts(first["payload"]), (std::vector<std::string>{"question 1", "answer 1", "question 2", "answer 2"}));
  EXPECT_EQ(first["payload"]["nextBefore"], 3);
  const auto name = copy_name(ws1(), "claude", "s1", path.string());
  const auto copy = copies() / name;
  ASSERT_TRUE(fs::exists(copy)) << name;
  EXPECT_TRUE(holds(copy, bytes));
  EXPECT_EQ(watch.opens(name), 1);  // parsed once; no copy to compare with yet
  // Later checks compare with this time to show that the copy was not written again.
  const auto stamp = fs::last_write_time(copy);

  // Unchanged: compared, not rewritten, and the parsed session comes from the
  // cache (one open, the comparison's).
  auto older = load(ws1(), "claude", "s1", path, {{"limit", 4}, {"beforeSeq", 3}});
  ASSERT_EQ(older["ok"], true) << older.dump();
  EXPECT_EQ(texts(older["payload"]), (std::vector<std::string>{"question 0", "answer 0"}));
  EXPECT_EQ(older["payload"]["nextBefore"], nullptr);
  EXPECT_EQ(fs::last_write_time(copy), stamp);
  // The earlier call to opens() emptied the queue, so this 1 is the second load's open alone.
  EXPECT_EQ(watch.opens(name), 1);

  // Only the workspace differs: another copy, the first one untouched.
  auto other = load(ws2(), "claude", "s1", path);
  ASSERT_EQ(other["ok"], true) << other.dump();
  const auto other_name = copy_name(ws2(), "claude", "s1", path.string());
  EXPECT_NE(other_name, name);
  EXPECT_TRUE(holds(copies() / other_name, bytes));
  EXPECT_EQ(fs::last_write_time(copy), stamp);

  // The remote file grows: the copy follows it.
  const std::string grown = bytes + claude_line("user", 6, "question 3");
  // Indexes 0 to 5 are taken by the three turns, so the new record uses 6. With a limit of 1 the
  // answer can hold only the newest message, which proves that the cached older session was not
  // served.
  write_file(path, grown);
  auto newer = load(ws1(), "claude", "s1", path, {{"limit", 1}});
  ASSERT_EQ(newer["ok"], true) << newer.dump();
  EXPECT_EQ(texts(newer["payload"]), (std::vector<std::string>{"question 3"}));
  EXPECT_TRUE(holds(copy, grown));

  // wsl.exe's own notices, CRLF line ends and NUL bytes in its output change nothing.
  write_file(sshd->home() / "noisy", "");
  auto noisy = load(ws1(), "claude", "s1", path, {{"limit", 1}});
  // Removed before any assertion can leave the test, as the marker file would otherwise stay in
  // the shared server's home for the tests that follow.
  fs::remove(sshd->home() / "noisy");
  ASSERT_EQ(noisy["ok"], true) << noisy.dump();
  EXPECT_EQ(texts(noisy["payload"]), (std::vector<std::string>{"question 3"}));
  EXPECT_TRUE(holds(copy, grown));

  // No temporary file is left beside the copies.
  for (auto& e : fs::directory_iterator(copies()))
    EXPECT_TRUE(e.path().extension() == ".jsonl") << e.path();
}

TEST_F(RemoteSessions, SizeLimitAndWhatIsNotARegularFile) {
  const std::size_t limit = history::reader::remote_size_limit;
  // The limit is spelled out because the expected messages below contain it as text: 64 MiB is
  // 67108864 bytes.
  ASSERT_EQ(limit, 67'108'864u);
  std::string bytes = transcript(2, limit);
  ASSERT_EQ(bytes.size(), limit);
  const auto exact = put(".claude/projects/big/exact.jsonl", bytes);
  auto at_limit = load(ws1(), "claude", "exact", exact);
  ASSERT_EQ(at_limit["ok"], true) << at_limit.dump().substr(0, 400);
  EXPECT_EQ(texts(at_limit["payload"]), (std::vector<std::string>{"question 0", "answer 0", "question 1", "answer 1"}));
  // The limit is inclusive: a file of exactly that size is copied whole.
  EXPECT_EQ(fs::file_size(copies() / copy_name(ws1(), "claude", "exact", exact.string())), limit);

  // One space before the final line end makes the file a single byte too large, 67108865, and
  // leaves its last record valid JSON.
  bytes.insert(bytes.size() - 1, " ");
  const auto over = put(".claude/projects/big/over.jsonl", bytes);
  bytes.clear();
  // The remote command tells its failures apart by exit code: 4 for a file over the limit, 3 for
  // one that is missing or not a regular file.
  EXPECT_EQ(error_of(load(ws1(), "claude", "over", over)),
            "远程命令退出码 4: 远程会话文件过大(67108865B,上限 67108864B)");
  EXPECT_FALSE(fs::exists(copies() / copy_name(ws1(), "claude", "over", over.string())));

  EXPECT_EQ(error_of(load(ws1(), "claude", "gone", remote() / ".claude/projects/big/none.jsonl")),
            "远程命令退出码 3: 远程会话文件不可读");

  // Links are measured through: a sparse 1 GiB file is too large, a device
  // or a folder is not a file at all.
  const auto sparse = remote() / "sparse.bin";
  { std::ofstream(sparse.string()); }
  // Growing the empty file sets its size without writing a gigabyte of data. The link to it
  // carries the name, ending in .jsonl under projects, that lets the path pass the check, so the
  // refusal comes from the size of the target.
  fs::resize_file(sparse, 1ull << 30);
  fs::create_symlink(sparse, remote() / ".claude/projects/big/sparse.jsonl");
  // Reading this device never ends, so it has to be refused by its kind before any content is
  // fetched.
  fs::create_symlink("/dev/zero", remote() / ".claude/projects/big/zero.jsonl");
  fs::create_directories(remote() / ".claude/projects/big/folder.jsonl");
  EXPECT_EQ(error_of(load(ws1(), "claude", "sparse", remote() / ".claude/projects/big/sparse.jsonl")),
            "远程命令退出码 4: 远程会话文件过大(1073741824B,上限 67108864B)");
  EXPECT_EQ(error_of(load(ws1(), "claude", "zero", remote() / ".claude/projects/big/zero.jsonl")),
            "远程命令退出码 3: 远程会话文件不可读");
  EXPECT_EQ(error_of(load(ws1(), "claude", "folder", remote() / ".claude/projects/big/folder.jsonl")),
            "远程命令退出码 3: 远程会话文件不可读");
  fs::remove(sparse);
}

TEST(RemotePaths, TheEngineFragmentsAndTheRefusals) {
  struct Case {
    const char* engine;
    const char* path;
    bool valid;
  };
  // Together the rows show the rule: an absolute path that contains a folder accepted for its
  // engine and ends in .jsonl, or for dsh also in .jsonl.zstd. Only a whole ".." component is
  // refused, so a folder named "..x" passes. Claude under sessions fails just as codex under
  // projects does.
  const Case cases[] = {
      {"claude", "/home/u/.claude/projects/x/s.jsonl", true},
      {"qoder", "/home/u/.qoder/projects/x/s.jsonl", true},
      {"codex", "/home/u/.claude/projects/x/s.jsonl", false},
      {"codex", "/home/u/.codex/sessions/2026/01/r.jsonl", true},
      {"kimi", "/home/u/.kimi/session/a/wire.jsonl", true},
      {"claude", "/home/u/.codex/sessions/x.jsonl", false},
      {"pi", "/home/u/.pi/agent/sessions/x.jsonl", true},
      {"omp", "/home/u/.omp/sessions/x.jsonl", false},
      {"minimax", "/home/u/.mm/projects/x.jsonl", true},
      {"opencode", "/home/u/session/x.jsonl", true},
      {"some-engine", "/home/u/sessions/x.jsonl", true},
      {"minimax", "/home/u/x/s.jsonl", false},
      {"dsh", "/x/sessions/a.jsonl.zstd", true},
      {"codex", "/x/sessions/a.jsonl.zstd", false},
      {"dsh", "/x/sessions/a.zstd", false},
      {"codex", "home/u/.codex/sessions/x.jsonl", false},
      {"codex", "/home/u/.codex/sessions/x.json", false},
      {"codex", "/home/u/.codex/sessions/x.jsonl\n", false},
      {"codex", "/home/u/.codex/sessions/../../etc/passwd.jsonl", false},
      {"claude", "/home/u/.claude/projects/../../../etc/passwd.jsonl", false},
      {"codex", "/home/u/.codex/sessions/..x/a.jsonl", true},
      {"codex", "/home/u/.codex/sessions/..", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(history::reader::is_valid_remote_path(c.engine, c.path), c.valid) << c.engine << " " << c.path;
  // The length is given because a plain C string would end at the NUL, and the path would then be
  // refused merely for lacking its ending. The 21 bytes are 13 up to "x", the NUL, and 7 for
  // "y.jsonl".
  EXPECT_FALSE(history::reader::is_valid_remote_path("codex", std::string("/a/sessions/x\0y.jsonl", 21)));
  for (const char* engine : {"claude", "codex", "dsh", "pi", "minimax", "qoder-cn", "agy", "grok", "omp", "kimi", "qoder"})
    EXPECT_FALSE(history::reader::is_valid_remote_path(engine, "/home/u/.codex/sessions/../../etc/passwd.jsonl"))
        << engine;
  // Building the delete script applies the same path check, so no command text exists for a
  // refused path.
  auto refused = history::reader::remote_delete_script("codex", "/h/.claude/projects/x/s.jsonl");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "远程会话路径不合法: /h/.claude/projects/x/s.jsonl");
  // Inside single quotes a quote can't be escaped, so the string is closed, an escaped quote added
  // and the string opened again. "--" keeps the path from being read as an option, and rm -f
  // counts a file already gone as success.
  EXPECT_EQ(*history::reader::remote_delete_script("claude", "/h/projects/it's.jsonl"),
            "rm -f -- '/h/projects/it'\\''s.jsonl' || exit $?");
}

TEST_F(RemoteSessions, RefusalsAndFailuresBeforeAnyCopy) {
  // Compared again after the refusals: an unchanged count shows that neither loading nor deleting
  // got as far as wsl.exe.
  const int before = wsl_calls();
  // Refused paths and a workspace without a remote target run nothing remote.
  for (auto [engine, path] : {std::pair{"codex", "/home/u/.claude/projects/x/s.jsonl"},
                              std::pair{"claude", "/home/u/.claude/projects/../../../etc/passwd.jsonl"},
                              std::pair{"claude", "relative/projects/s.jsonl"},
                              std::pair{"codex", "/x/sessions/a.jsonl.zstd"}}) {
    EXPECT_EQ(error_of(load(ws1(), engine, "s", path)), fmt::format("远程会话路径不合法: {}", path));
    EXPECT_EQ(error_of(remove(ws1(), engine, "s", path)), fmt::format("远程会话路径不合法: {}", path));
  }
  const auto path = put(".claude/projects/p/local.jsonl", transcript(1));
  // The first workspace has a row without meta, the second has no row at all; both give the same
  // answer.
  for (const std::string ws : {"/work/local-only", "/never/registered"}) {
    EXPECT_EQ(error_of(load(ws, "claude", "local", path)), fmt::format("工作区 {} 未登记远程传输", ws));
    EXPECT_EQ(error_of(remove(ws, "claude", "local", path)), fmt::format("工作区 {} 未登记远程传输", ws));
  }
  EXPECT_EQ(wsl_calls(), before);
  EXPECT_TRUE(fs::exists(path));

  // A remote side whose base64 prints something else: the earlier copy stays.
  auto good = load(ws1(), "claude", "local", path);
  ASSERT_EQ(good["ok"], true) << good.dump();
  const auto copy = copies() / copy_name(ws1(), "claude", "local", path.string());
  const auto kept = read_file(copy);
  // This script takes the place of the remote base64 until it is removed below. The mode is set
  // once, and the second script relies on the file keeping it.
  write_file(sshd->peer_dir() / "base64", "#!/bin/sh\necho 'not *base64* at all'\n");
  fs::permissions(sshd->peer_dir() / "base64", fs::perms::owner_all);
  auto bad = load(ws1(), "claude", "local", path);
  write_file(sshd->peer_dir() / "base64", "#!/bin/sh\necho 'QUJD='\n");
  auto bad_padding = load(ws1(), "claude", "local", path);
  fs::remove(sshd->peer_dir() / "base64");
  // Byte 32 is the space after "not", at offset 3 counted from zero. The second output has five
  // characters, one more than a full group of four; the line end that echo adds is not part of
  // that length.
  EXPECT_EQ(error_of(bad), "远程转录本解码失败: invalid byte 32 at offset 3");
  EXPECT_EQ(error_of(bad_padding), "远程转录本解码失败: invalid length 5");
  EXPECT_TRUE(holds(copy, kept));

  // The copy's place taken by a folder: the rename fails; by a link into a
  // missing folder: the temporary file cannot be written. Neither is touched.
  const auto second = put(".claude/projects/p/second.jsonl", transcript(1));
  const auto blocked = copies() / copy_name(ws1(), "claude", "second", second.string());
  // A file can't be renamed onto a folder, so the load gets through the transfer and fails only at
  // its last step. The inner folder shows afterwards that nothing was replaced.
  fs::create_directories(blocked / "inside");
  auto rename_failed = error_of(load(ws1(), "claude", "second", second));
  EXPECT_TRUE(rename_failed.starts_with("缓存落位失败: rename " + blocked.string() + ": Is a directory"))
      << rename_failed;
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  fs::remove_all(blocked);
  // The error names the folder the link points into, so the temporary file is placed next to the
  // link's target and not next to the link.
  fs::create_symlink(home->path() / "no-such-folder" / "x.jsonl", blocked);
  auto write_failed = error_of(load(ws1(), "claude", "second", second));
  EXPECT_TRUE(write_failed.starts_with("写缓存失败: write " + (home->path() / "no-such-folder").string()))
      << write_failed;
  EXPECT_TRUE(write_failed.ends_with(": No such file or directory")) << write_failed;
  fs::remove(blocked);
  // The failed rename had already written its temporary file, so this also checks that it was
  // cleaned up.
  for (auto& e : fs::directory_iterator(copies())) EXPECT_EQ(e.path().extension(), ".jsonl") << e.path();
}

TEST_F(RemoteSessions, TwoLoadsAtOnceLeaveOneCompleteCopy) {
  // 24 MiB makes each transfer long enough for the two loads to overlap.
  const std::string bytes = transcript(400, 24 << 20);
  const auto path = put(".claude/projects/p/both.jsonl", bytes);
  const auto copy = copies() / copy_name(ws1(), "claude", "both", path.string());
  for (int round = 0; round < 2; ++round) {
    // Both rounds start without a copy, so both loads have to fetch and place the file rather than
    // find it unchanged.
    fs::remove(copy);
    auto other = new_page();
    ASSERT_TRUE(other->open());
    json a, b;
    // Calls its own page directly, because load() uses the fixture's page, which the main thread
    // is using at the same time.
    std::thread t([&] { b = other->call("load_remote_session_page", {{"workspacePath", ws1()}, {"engine", "claude"},
                                                                     {"sessionId", "both"}, {"remotePath", path.string()},
                                                                     {"limit", 2}}); });
    a = load(ws1(), "claude", "both", path, {{"limit", 2}});
    // Joined before the assertions: a fatal one returns from the test, and destroying a thread
    // that is still joinable ends the whole process. `b` may be read only from here on.
    t.join();
    ASSERT_EQ(a["ok"], true) << a.dump().substr(0, 300);
    ASSERT_EQ(b["ok"], true) << b.dump().substr(0, 300);
    EXPECT_EQ(a["payload"], b["payload"]);
    EXPECT_EQ(texts(a["payload"]), (std::vector<std::string>{"question 399", "answer 399"}));
    EXPECT_TRUE(holds(copy, bytes));
    for (auto& e : fs::directory_iterator(copies())) EXPECT_EQ(e.path().extension(), ".jsonl") << e.path();
  }
}

TEST_F(RemoteSessions, DeletingRemovesTheRemoteFilesAndTheAcceptedFrames) {
  auto frames = [](const std::string& engine, const std::string& id) {
    return sqlite(fmt::format("SELECT count(*) FROM accepted_internal_frames WHERE engine='{}' AND session_id='{}';",
                              engine, id));
  };
  // Two frames per session. OR IGNORE lets a session be seeded again while its rows are still
  // there, and the count stays at 2.
  auto seed_frames = [](const std::string& engine, const std::string& id) {
    sqlite(fmt::format("INSERT OR IGNORE INTO accepted_internal_frames (engine, session_id, frame_hash) VALUES "
                       "('{0}', '{1}', 'h1'), ('{0}', '{1}', 'h2');",
                       engine, id));
  };

  // Claude: the named file alone.
  const auto file = put(".claude/projects/d/del.jsonl", transcript(1));
  const auto neighbour = put(".claude/projects/d/keep.jsonl", transcript(1));
  // These two rows each share one column with the deleted session, the engine or the id, so they
  // show that the delete matches on both.
  seed_frames("claude", "del");
  seed_frames("claude", "keep");
  seed_frames("codex", "del");
  auto loaded = load(ws1(), "claude", "del", file);
  ASSERT_EQ(loaded["ok"], true) << loaded.dump();
  const auto copy = copies() / copy_name(ws1(), "claude", "del", file.string());
  // Checked before the delete, so that finding the copy afterwards means it was kept and not that
  // it never existed.
  ASSERT_TRUE(fs::exists(copy));
  auto done = remove(ws1(), "claude", "del", file);
  ASSERT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(done["payload"], nullptr);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(neighbour));
  EXPECT_EQ(frames("claude", "del"), "0\n");
  EXPECT_EQ(frames("claude", "keep"), "2\n");
  EXPECT_EQ(frames("codex", "del"), "2\n");
  EXPECT_TRUE(fs::exists(copy));  // local copies are never removed

  // Already gone on the remote side: still a success that clears the frames.
  seed_frames("claude", "del");
  auto again = remove(ws1(), "claude", "del", file);
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(frames("claude", "del"), "0\n");

  // A workspace without a remote target: nothing removed, the frames stay.
  seed_frames("claude", "keep");
  // The refusal comes before the frames are cleared, so a failed delete leaves the database as it
  // was.
  EXPECT_EQ(error_of(remove("/work/local-only", "claude", "keep", neighbour)), "工作区 /work/local-only 未登记远程传输");
  EXPECT_EQ(frames("claude", "keep"), "2\n");

  // DSH: the named transcript, the folder's numbered siblings and the folder once empty.
  const auto dsh = remote() / ".dsh/sessions/abc";
  for (auto* name : {"session.jsonl.zstd", "session.v2.jsonl.zstd", "session.v12.jsonl.zstd", "named.jsonl.zstd"})
    put(".dsh/sessions/abc/" + std::string(name), "zstd bytes");
  seed_frames("dsh", "abc");
  // The named file does not follow the session.vN pattern and goes because it was asked for; the
  // other three go as siblings, among them one with a two-digit number. That empties the folder,
  // which is then removed, but not its parent.
  done = remove(ws1(), "dsh", "abc", dsh / "named.jsonl.zstd");
  ASSERT_EQ(done["ok"], true) << done.dump();
  EXPECT_FALSE(fs::exists(dsh));
  EXPECT_TRUE(fs::exists(dsh.parent_path()));
  EXPECT_EQ(frames("dsh", "abc"), "0\n");
  // A folder that holds something else stays, with that file.
  const auto busy = remote() / ".dsh/sessions/busy";
  for (auto* name : {"session.jsonl.zstd", "session.v3.jsonl.zstd", "notes.txt"})
    put(".dsh/sessions/busy/" + std::string(name), "x");
  // Here the named file is itself the unnumbered session file. Its sibling v3 goes with it, while
  // notes.txt matches no pattern and keeps the folder in place.
  done = remove(ws1(), "dsh", "busy", busy / "session.jsonl.zstd");
  ASSERT_EQ(done["ok"], true) << done.dump();
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(busy)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"notes.txt"}));
}

}  // namespace

// The WSL and SSH transport: targets from workspace meta, the ssh and wsl.exe
// command texts, quoting and the launcher script, and scripts uploaded and run
// over a real loopback sshd whose wsl.exe is a scripted stand-in.
#include "engine/run/wsl_transport.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "engine/run/registry.hpp"
#include "engine/spawn_run.hpp"
#include "platform/env.hpp"
#include "support/loopback_sshd.hpp"
#include "support/temp_home.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;
namespace wt = engine::wsl_transport;
using nlohmann::json;

namespace {

[[maybe_unused]] std::optional<wt::RemoteTarget> from(const std::string& meta) { return wt::target_from_meta(meta); }

}  // namespace

// One bad field discards the whole target instead of falling back to a default: port 70000 gives
// no target, not port 22. The engine paths are the exception, since unusable entries are dropped
// one by one and the rest is kept.
TEST(WslTarget, MetaParsing) {
  struct Case {
    const char* label;
    std::optional<std::string> meta;
    std::optional<wt::RemoteTarget> expected;
  };
  wt::RemoteTarget base{"box", "u", "Ubuntu", std::nullopt, std::nullopt, {}, 22};
  // Copies the base target and applies one change, so a row states only how its result differs
  // from the plain one.
  auto with = [&](auto change) {
    auto t = base;
    change(t);
    return std::optional(t);
  };
  // A port must be a whole number in range; a string is refused even when its digits are fine. The
  // host is trimmed before it is checked, and a leading dash is refused in host and user because
  // ssh could take such a word for an option. A blank inside the distro name is allowed, a double
  // quote is not, since wsl_command_text puts the name between double quotes.
  const Case cases[] = {
      {"no port gives 22", R"({"wsl":{"host":"box","user":"u","distro":"Ubuntu"}})", base},
      {"port 2222", R"({"wsl":{"host":"box","user":"u","distro":"Ubuntu","port":2222}})",
       with([](auto& t) { t.port = 2222; })},
      {"port 70000", R"({"wsl":{"host":"box","user":"u","distro":"Ubuntu","port":70000}})", std::nullopt},
      {"port as a string", R"({"wsl":{"host":"box","user":"u","distro":"Ubuntu","port":"22"}})", std::nullopt},
      {"negative port", R"({"wsl":{"host":"box","user":"u","distro":"Ubuntu","port":-1}})", std::nullopt},
      {"fractional port", R"({"wsl":{"host":"box","user":"u","distro":"Ubuntu","port":22.5}})", std::nullopt},
      {"padded host", R"({"wsl":{"host":"  box  ","user":"u","distro":"Ubuntu"}})", base},
      {"host with a dash first", R"({"wsl":{"host":"-oProxyCommand=x","user":"u","distro":"Ubuntu"}})", std::nullopt},
      {"host with a slash", R"({"wsl":{"host":"a/b","user":"u","distro":"Ubuntu"}})", std::nullopt},
      {"ipv6-ish host", R"({"wsl":{"host":"fe80::1","user":"u","distro":"Ubuntu"}})",
       with([](auto& t) { t.host = "fe80::1"; })},
      {"user with a dash first", R"({"wsl":{"host":"box","user":"-l","distro":"Ubuntu"}})", std::nullopt},
      {"user with ;", R"({"wsl":{"host":"box","user":"u;id","distro":"Ubuntu"}})", std::nullopt},
      {"user with :", R"({"wsl":{"host":"box","user":"u:x","distro":"Ubuntu"}})", std::nullopt},
      {"blank user", R"({"wsl":{"host":"box","user":"  ","distro":"Ubuntu"}})", std::nullopt},
      {"distro with a blank", R"({"wsl":{"host":"box","user":"u","distro":"Ubuntu 22.04"}})",
       with([](auto& t) { t.distro = "Ubuntu 22.04"; })},
      {"distro with a quote", R"({"wsl":{"host":"box","user":"u","distro":"Ub\"untu"}})", std::nullopt},
      {"missing distro", R"({"wsl":{"host":"box","user":"u"}})", std::nullopt},
      {"enginePaths filtered",
       R"({"wsl":{"host":"box","user":"u","distro":"Ubuntu","enginePaths":{"claude":"  /opt/c  ","codex":5,"kimi":" "}}})",
       with([](auto& t) { t.engine_paths = {{"claude", "/opt/c"}}; })},
      {"control path and workspace kept as written",
       R"({"wsl":{"host":"box","user":"u","distro":"Ubuntu","controlPath":" /c/m ","workspace":" /w ","port":22}})",
       with([](auto& t) {
         // The outer blanks must survive parsing, so that build_launcher_script can refuse such a
         // workspace rather than quietly enter another folder.
         t.control_path = " /c/m ";
         t.workspace = " /w ";
       })},
      {"blank control path", R"({"wsl":{"host":"box","user":"u","distro":"Ubuntu","controlPath":"  "}})", base},
      {"meta that is not JSON", "{wsl:", std::nullopt},
      {"wsl not an object", R"({"wsl":"box"})", std::nullopt},
      {"no meta", std::nullopt, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(wt::target_from_meta(c.meta), c.expected) << c.label;
}

TEST(WslTarget, ReadFromTheWorkspaceRow) {
  testing_support::ScratchDir dir("wsl-db");
  auto db = db::Db::open_with_schema(dir / "app.db");
  ASSERT_TRUE(db) << db.error();
  {
    // The inner block releases the database lock before the look-ups below use the same database.
    // A look-up that takes the lock itself would otherwise wait on this test.
    auto locked = (*db)->lock();
    // One row with a usable target, one with NULL meta and one with meta that is not JSON. The
    // last two must read as having no remote target, without an error.
    locked.conn().exec(
        "INSERT INTO workspaces (id, path, name, meta) VALUES "
        "('1', '/w/remote', 'r', '{\"wsl\":{\"host\":\"h\",\"user\":\"u\",\"distro\":\"D\"}}'),"
        "('2', '/w/local', 'l', NULL), ('3', '/w/broken', 'b', 'not json')");
  }
  auto remote = wt::remote_target_for_workspace(db->get(), "/w/remote");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->distro, "D");
  EXPECT_FALSE(wt::remote_target_for_workspace(db->get(), "/w/remote/"));  // the path exactly as given
  EXPECT_FALSE(wt::remote_target_for_workspace(db->get(), "/w/local"));
  EXPECT_FALSE(wt::remote_target_for_workspace(db->get(), "/w/broken"));
  EXPECT_FALSE(wt::remote_target_for_workspace(db->get(), "/w/none"));
  // A missing database is an accepted input and means no remote target.
  EXPECT_FALSE(wt::remote_target_for_workspace(nullptr, "/w/remote"));
}

TEST(WslCommands, SshArgumentsAndWslText) {
  wt::RemoteTarget t{"box", "me", "Ubuntu", std::nullopt, std::nullopt, {}, 2200};
  // BatchMode makes ssh fail instead of asking for a password that nobody is there to type. The
  // double dash ends the options, so the destination after it cannot be taken for one.
  auto plain = wt::ssh_command(t);
  EXPECT_EQ(plain.program, "ssh");
  EXPECT_EQ(plain.args, (std::vector<std::string>{"-o", "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=10",
                                                  "-p", "2200", "-o", "BatchMode=yes", "--", "me@box"}));
  // The control path adds a single option pair ahead of BatchMode. The %r and %h marks are passed
  // on as written, because ssh expands them itself.
  t.control_path = "/home/me/.ssh/cm-%r@%h";
  EXPECT_EQ(wt::ssh_command(t).args,
            (std::vector<std::string>{"-o", "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=10", "-p",
                                      "2200", "-o", "ControlPath=/home/me/.ssh/cm-%r@%h", "-o", "BatchMode=yes", "--",
                                      "me@box"}));
  // Double quotes are used because the Windows command shell does not treat single quotes as
  // quoting. The distro is quoted even without a blank, and with no arguments the text ends at the
  // double dash.
  EXPECT_EQ(wt::wsl_command_text(t, {"bash", "/tmp/x.sh"}), R"(wsl.exe -d "Ubuntu" -- "bash" "/tmp/x.sh")");
  t.distro = "Ubuntu 22.04";
  EXPECT_EQ(wt::wsl_command_text(t, {}), R"(wsl.exe -d "Ubuntu 22.04" --)");
}

TEST(WslCommands, QuotingSafeWordsAndCleaning) {
  // Nothing can be escaped inside single quotes, so each inner quote closes the text, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'. Empty text becomes two quotes, or
  // the argument would vanish from the command.
  const std::pair<std::string, std::string> quoted[] = {
      {"it's", R"('it'\''s')"}, {"", "''"}, {"a b", "'a b'"}, {"$(x)`y`", "'$(x)`y`'"}, {"''", R"(''\'''\''')"}};
  for (auto& [in, out] : quoted) EXPECT_EQ(wt::shell_single_quote(in), out) << in;
  // A safe word can stand in a script without quotes. That matters for a workspace beginning with
  // a tilde, which the shell expands only when it is unquoted. Empty text is not a safe word.
  const std::pair<std::string, bool> safe[] = {{"", false},         {"~/proj-1/src", true}, {"/my dir", false},
                                               {" /w ", false},     {"a;b", false},         {"/opt/x_y.z", true},
                                               {"名前", false},     {"$HOME", false}};
  for (auto& [in, out] : safe) EXPECT_EQ(wt::is_shell_safe_word(in), out) << in;
  // Notice lines of wsl.exe go even when indented, NUL bytes are removed and CRLF becomes LF,
  // while a carriage return inside a line stays. A last line without a newline gets one, but empty
  // output stays empty. An invalid byte turns into the replacement character. The explicit length
  // 8 is needed because the literal would otherwise end at its first NUL.
  const std::pair<std::string, std::string> cleaned[] = {
      {"wsl: notice\r\nhello\r\n", "hello\n"},
      {std::string("he\0ll\0o\n", 8), "hello\n"},
      {"  wsl.exe said\nkept\r\nlast", "kept\nlast\n"},
      {"a\rb\n\n", "a\rb\n\n"},
      {"\xff\n", "\xEF\xBF\xBD\n"},
      {"a\nbbbb", "a\nbbbb\n"},
      {"wsl: x\r\nlast", "last\n"},
      {"\n\r\n", "\n\n"},
      {"", ""},
  };
  for (auto& [in, out] : cleaned) EXPECT_EQ(wt::clean_remote_output(in), out) << json(in).dump();
}

// The cleaner of an output read in pieces against the cleaning of the whole,
// for every cut into two pieces and for one byte at a time.
TEST(WslCommands, CleaningInPiecesMatchesTheWhole) {
  // The samples put the awkward places under a cut: between a carriage return and its newline,
  // with a NUL between the two, inside a multi-byte character, and inside the first letters of a
  // notice line. The length 11 also takes in the literal's closing zero, so that sample has a NUL
  // after its last newline.
  const std::string outputs[] = {
      "wsl: notice\r\nhello\r\n",
      std::string("he\0ll\0o\r\0\n", 11),
      "  wsl.exe said\nkept\r\nlast\r",
      "\xE3\x80\x80wsl: wide space first\nws\nwsl\r\nwsl.\nw\n",
      "a\rb\n\n\r\r\n",
      "\xff\xe6\xb5\n\xe6\xb5\x8b\xf0\x9f\x98\x80\xed\xa0\x80\n",
      "\xC2\xA0 \twsl:x\nQUJD\xE2\x80",
      "",
  };
  for (const auto& raw : outputs) {
    const std::string whole = wt::clean_remote_output(raw);
    // Several samples are not valid UTF-8, and dump() throws on those by default. The replace
    // handler avoids that, and the ASCII setting makes the odd bytes visible in a failure message.
    const std::string shown = json(raw).dump(-1, ' ', true, json::error_handler_t::replace);
    auto run = [&](std::size_t piece) {
      std::string out;
      wt::RemoteOutputCleaner cleaner([&](std::string_view t) { out.append(t); });
      for (std::size_t at = 0; at < raw.size(); at += piece) cleaner.feed(std::string_view(raw).substr(at, piece));
      // The cleaner can hold back an unfinished line, so finish() is needed to send the rest.
      // Without it a sample ending in "last\r" could lose its final line.
      cleaner.finish();
      return out;
    };
    EXPECT_EQ(run(1), whole) << shown;
    // The bound includes the size itself, so the first and the last cut each feed one empty piece.
    // An output of 5 bytes is cut in 6 ways.
    for (std::size_t cut = 0; cut <= raw.size(); ++cut) {
      std::string out;
      wt::RemoteOutputCleaner cleaner([&](std::string_view t) { out.append(t); });
      cleaner.feed(std::string_view(raw).substr(0, cut));
      cleaner.feed(std::string_view(raw).substr(cut));
      cleaner.finish();
      EXPECT_EQ(out, whole) << shown << " cut at " << cut;
    }
  }
}

TEST(WslCommands, RemoteCommandOfALocalCommand) {
  engine::ProcessCommand c;
  c.program = "/usr/bin/agy";
  c.args = {"-p", "hi"};
  // Only names a shell can export are kept: letters, digits and underscores, with no digit first.
  // This drops 1BAD, BAD-NAME and the accented name, and UNSET_ME goes because env_unset lists it.
  c.env = platform::env::Environment{
      {"ZED", "z"}, {"A_KEY", "a'b"}, {"1BAD", "x"}, {"BAD-NAME", "x"}, {"_ok9", "o"}, {"UNSET_ME", "u"}, {"É", "e"}};
  c.env_unset = {"UNSET_ME"};
  auto r = wt::remote_command_spec(c);
  EXPECT_EQ(r.program, "/usr/bin/agy");
  EXPECT_EQ(r.args, c.args);
  // The exports come in byte order, which puts the underscore after the capitals. The value a'b is
  // still unquoted at this point; build_launcher_script does the quoting, and doing it here as
  // well would quote it twice.
  EXPECT_EQ(r.exports, (std::vector<std::pair<std::string, std::string>>{{"A_KEY", "a'b"}, {"ZED", "z"}, {"_ok9", "o"}}));
}

TEST(WslCommands, LauncherScripts) {
  wt::RemoteTarget t{"h", "u", "D", std::nullopt, "/home/u/proj", {}, 22};
  // The script deletes itself first, because nothing after exec would run. Exit 61 means the
  // workspace could not be entered, and 62 that the program was not found. The look-up goes
  // through a login shell, so it sees the PATH set by the user's profile.
  EXPECT_EQ(wt::build_launcher_script("claude", {"-p"}, {{"FOO", "a'b"}}, t),
            "set -e\nrm -f \"$0\"\nexport FOO='a'\\''b'\ncd /home/u/proj || exit 61\n"
            "bin=$(bash -lc 'command -v claude') || exit 62\nexec \"$bin\" '-p'\n");
  // The map is looked up by the program text, then by its file name.
  t.workspace.reset();
  // A configured engine path is run directly, so there is no look-up and no exit 62. The entry
  // "agy" matches because it is the file name of C:/tools/agy.
  t.engine_paths = {{"agy", "/opt/agy bin/agy"}};
  EXPECT_EQ(wt::build_launcher_script("C:/tools/agy", {"a b"}, {}, t),
            "set -e\nrm -f \"$0\"\nexec '/opt/agy bin/agy' 'a b'\n");
  // Both keys match this program, and the one equal to the full text wins.
  t.engine_paths = {{"C:/tools/agy", "/first"}, {"agy", "/second"}};
  EXPECT_EQ(wt::build_launcher_script("C:/tools/agy", {}, {}, t), "set -e\nrm -f \"$0\"\nexec '/first'\n");
  // A file name that is not a safe word is quoted inside the inner command.
  t.engine_paths.clear();
  // Two layers of quoting are needed: the name is quoted for the inner shell, then the whole inner
  // command is quoted for the outer one. That is why each quote around the name appears as '\'' in
  // the script.
  EXPECT_EQ(wt::build_launcher_script("/x/my agent;id", {}, {}, t),
            "set -e\nrm -f \"$0\"\nbin=$(bash -lc 'command -v '\\''my agent;id'\\''') || exit 62\nexec \"$bin\"\n");
  // A workspace that is not a safe word replaces the whole script with a message and exit 60, so
  // neither the exports nor the program appear in it.
  t.workspace = " /w ";
  EXPECT_EQ(wt::build_launcher_script("claude", {"-p"}, {{"FOO", "x"}}, t),
            "echo 'workspace 路径含不支持的字符' >&2; exit 60\n");
}

// ---------------------------------------------------------------- over a loopback sshd

namespace {

// One sshd serves all tests of the suite, and each test reaches it through an ssh client folder
// put first in PATH. Tests alter the server's behaviour by creating files in its home, so SetUp
// must put that state back.
class OverSsh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sshd = new testing_support::LoopbackSshd(); }
  static void TearDownTestSuite() {
    delete sshd;
    sshd = nullptr;
  }
  void SetUp() override {
    // A server that did not start fails every test here with its own error text, and the test body
    // is then not run.
    ASSERT_TRUE(sshd->running()) << sshd->error();
    saved_path = platform::env::get("PATH").value_or("/usr/bin:/bin");
    use_client(sshd->client_dir());
    // These two files switch on special behaviour for single tests. They are removed before each
    // test, so that one test's setting does not reach the next.
    fs::remove(sshd->home() / "noisy");
    fs::remove(sshd->home() / "slow");
  }
  void TearDown() override {
    // Children see the environment overlay, not the process's own variables.
    platform::env::reset("PATH");
    if (HasFailure()) std::fprintf(stderr, "[sshd] log:\n%s\n", sshd->log().c_str());
  }
  // Builds on the saved PATH and not on the current one, so a second call replaces the client
  // folder instead of stacking another in front.
  void use_client(const fs::path& client) { platform::env::set("PATH", client.string() + ":" + saved_path); }
  wt::RemoteTarget target(std::optional<std::string> workspace = std::nullopt) const {
    wt::RemoteTarget t{"127.0.0.1", sshd->user(), sshd->distro(), std::nullopt, std::move(workspace), {}, sshd->port()};
    return t;
  }
  std::string wsl_log() const { return testing_support::read_file(sshd->home() / "wsl.log"); }
  // Our own ssh children (live or not yet reaped).
  static std::vector<pid_t> ssh_children() {
    std::vector<pid_t> out;
    for (auto& e : fs::directory_iterator("/proc")) {
      auto name = e.path().filename().string();
      // Only folders named entirely with digits are processes; /proc holds many other entries.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string text = testing_support::read_proc_file(e.path() / "stat");
      // The process name stands in parentheses and may itself contain blanks or parentheses, so
      // the last closing one marks its end.
      auto open = text.find('('), close = text.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      if (text.substr(open + 1, close - open - 1) != "ssh") continue;
      // Skips the closing parenthesis and the blank after it. For "123 (ssh) S 77" reading starts
      // at S, which gives the state and then the parent id 77.
      std::istringstream rest(text.substr(close + 2));
      std::string state;
      long ppid = 0;
      rest >> state >> ppid;
      if (ppid == ::getpid()) out.push_back(std::stoi(name));
    }
    return out;
  }
  static testing_support::LoopbackSshd* sshd;
  std::string saved_path;
};

testing_support::LoopbackSshd* OverSsh::sshd = nullptr;

}  // namespace

TEST_F(OverSsh, ScriptRunAnswersCleanedOutput) {
  testing_support::write_file(sshd->home() / "noisy", "");
  // The second line comes from the script itself, yet it is dropped as well: the cleaning goes by
  // how a line begins and cannot tell who wrote it.
  auto out = wt::run_remote_script(target(), "echo hello; echo '  wsl.conf from the script'; echo two; echo 中文");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "hello\ntwo\n中文\n");
  // The distribution was named as the target says, and the script was run by bash.
  auto log = wsl_log();
  EXPECT_NE(log.find("-d Ubuntu 22.04 -- bash /tmp/pallix-wsl-"), std::string::npos) << log;
}

TEST_F(OverSsh, NonZeroExitGivesCodeAndTrimmedError) {
  // The failure text is built from the exit code and the error stream, with the blanks and newline
  // around "boom" removed.
  auto out = wt::run_remote_script(target(), "printf '  boom \\n' >&2; exit 3");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "远程命令退出码 3: boom");
}

TEST_F(OverSsh, OutputOverTheCapFailsInsteadOfBeingCut) {
  // The cap is inclusive: 999 letters and a newline make exactly 1000 bytes and pass. The second
  // run writes 1001 and must fail, since a shortened answer would look complete to the caller.
  auto at_cap = wt::run_remote_script(target(), "head -c 999 /dev/zero | tr '\\0' a; echo", wt::kUploadLimit,
                                      wt::kRunLimit, 1000);
  ASSERT_TRUE(at_cap) << at_cap.error();
  EXPECT_EQ(*at_cap, std::string(999, 'a') + "\n");
  auto over = wt::run_remote_script(target(), "head -c 1000 /dev/zero | tr '\\0' a; echo", wt::kUploadLimit,
                                    wt::kRunLimit, 1000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "远程命令输出超过 1000 字节");
}

TEST_F(OverSsh, UploadIsOwnerOnlyAndARunLeavesNoScript) {
  const auto path = wt::remote_script_path(util::new_uuid());
  ASSERT_TRUE(wt::upload_script(target(), path, "export KEY='secret'\n"));
  struct stat st{};
  // The remote side is this same machine, so the uploaded file can be checked directly. Mode 0600
  // matters because the script carries exported values such as keys in plain text.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing_support::read_file(path), "export KEY='secret'\n");
  wt::remove_remote_script(target(), path);
  EXPECT_FALSE(fs::exists(path));

  // Clearing the log first ensures that the path found below belongs to this run and not to the
  // upload above.
  fs::remove(sshd->home() / "wsl.log");
  ASSERT_TRUE(wt::run_remote_script(target(), "true"));
  auto log = wsl_log();
  auto at = log.find("/tmp/pallix-wsl-");
  ASSERT_NE(at, std::string::npos) << log;
  // Cuts the script path out of the log line; the 3 is the length of ".sh", so that the ending is
  // included.
  auto script = log.substr(at, log.find(".sh", at) + 3 - at);
  EXPECT_FALSE(fs::exists(script)) << script;
}

TEST_F(OverSsh, RunLimitKillsSshAndSaysSo) {
  auto started = std::chrono::steady_clock::now();
  // The limit of 800 ms shows as 1s in the message, because the time is rounded up to whole
  // seconds.
  auto out = wt::run_remote_script(target(), "sleep 30", wt::kUploadLimit, std::chrono::milliseconds(800));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "远程命令超时(1s,检查远程主机 wsl.exe 是否无响应)");
  // The bound lies well under the 30 seconds of the sleep, so it holds only if the run was cut off
  // and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // A killed child that was never reaped would still be listed, so this checks the waiting as well
  // as the kill.
  EXPECT_TRUE(ssh_children().empty());
}

TEST_F(OverSsh, UploadLimitKillsSshAndSaysSo) {
  // The file makes the scripted wsl.exe slow, so the limit is reached during the upload. The
  // message names the upload, which tells it apart from a run that takes too long.
  testing_support::write_file(sshd->home() / "slow", "");
  auto up = wt::upload_script(target(), wt::remote_script_path(util::new_uuid()), "true\n", std::chrono::milliseconds(700));
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error(), "wsl 脚本上传超时(1s,检查远程主机 wsl.exe 是否无响应)");
  EXPECT_TRUE(ssh_children().empty());
}

TEST_F(OverSsh, UnknownKeyFailsTheUpload) {
  // Swaps in a client that the server does not know. The upload is the first step of a script run,
  // so the failure carries the upload's message and the script is not reached.
  use_client(sshd->stranger_client_dir());
  auto out = wt::run_remote_script(target(), "echo never");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "wsl 脚本上传失败(检查远程主机连接/认证;ControlMaster 可能已过期,请在 WSL 主机设置重新连接)");
}

TEST_F(OverSsh, LauncherExitsAndLookUps) {
  testing_support::ScratchDir remote("wsl-remote-ws");
  // A program only the remote login shell finds, with a name that needs quoting.
  testing_support::write_file(sshd->peer_dir() / "my agent", "#!/bin/sh\necho \"found $1 in $(pwd) key=$KEY\"\n");
  fs::permissions(sshd->peer_dir() / "my agent", fs::perms::owner_all);
  testing_support::write_file(sshd->peer_dir() / "other", "#!/bin/sh\necho \"other $1\"\n");
  fs::permissions(sshd->peer_dir() / "other", fs::perms::owner_all);
  // The value holds both a quote and a blank, so the program prints it intact only if the export
  // was quoted correctly.
  const std::vector<std::pair<std::string, std::string>> key = {{"KEY", "a'b c"}};

  struct Case {
    const char* label;
    std::optional<std::string> workspace;
    std::map<std::string, std::string> paths;
    std::string program;
    std::string expected;  // output, or the failure
  };
  // The rows cover both ways of finding the program and the three exit codes of the launcher: 60
  // for a refused workspace, 61 for one that cannot be entered, 62 for a program that is not
  // found.
  const Case cases[] = {
      {"quoted look-up in the workspace", remote.path().string(), {}, "C:/bin/my agent",
       "found x in " + remote.path().string() + " key=a'b c\n"},
      {"engine path by file name", std::nullopt, {{"my agent", (sshd->peer_dir() / "other").string()}}, "/bin/my agent",
       "other x\n"},
      {"workspace with a blank", " " + remote.path().string(), {}, "my agent",
       "远程命令退出码 60: workspace 路径含不支持的字符"},
      {"missing workspace", remote.path().string() + "/gone", {}, "my agent", "远程命令退出码 61: "},
      {"program nowhere", std::nullopt, {}, "no-such-agent", "远程命令退出码 62: "},
  };
  for (auto& c : cases) {
    auto t = target(c.workspace);
    t.engine_paths = c.paths;
    auto out = wt::run_remote_script(t, wt::build_launcher_script(c.program, {"x"}, key, t));
    auto got = out ? *out : out.error();
    if (c.expected.ends_with(": "))  // the shell's own complaint follows
      EXPECT_TRUE(got.starts_with(c.expected)) << c.label << ": " << got;
    else
      EXPECT_EQ(got, c.expected) << c.label;
  }
}

// The remote preparation's refusals and clean-ups, before any run starts.
TEST_F(OverSsh, RemotePreparationCleansUp) {
  testing_support::ScratchDir dir("wsl-prep");
  // The command is taken by value, so the test can change its own copy and launch again. Each
  // launch gets a fresh registry, so nothing registered by an earlier one can interfere.
  auto launch = [&](engine::EngineCommand cmd) {
    engine::PerTurnLaunch l;
    l.engine = "grok";
    l.run_id = "r1";
    l.workspace_path = dir.path().string();
    l.program = "/usr/bin/grok";
    l.command = std::move(cmd);
    l.registry = std::make_shared<engine::Registries>();
    return engine::start_remote_per_turn_process(std::move(l), target());
  };
  // A private home with a copied key goes whole, not just as a file.
  const auto staged = dir / "grok-staging" / "run-home";
  testing_support::write_file(staged / ".grok" / "key", "k");
  engine::EngineCommand cmd;
  cmd.command.program = "/usr/bin/grok";
  // Staged files exist only on this machine, so a command that needs them cannot run remotely. The
  // start function must delete them even when it refuses, or the copied key would stay on disk.
  cmd.staging_paths = {staged};
  auto refused = launch(cmd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "引擎 grok 不支持远程工作区(WSL):依赖本机临时文件");
  EXPECT_FALSE(fs::exists(staged));

  // The marker cannot be written: the uploaded script is removed again, and no
  // marker lands in the working folder instead.
  auto cwd_markers = [] {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(fs::current_path()))
      if (e.path().filename().string().starts_with("pallix-wsl-")) names.insert(e.path().filename().string());
    return names;
  };
  // The names are compared before and after, so markers already lying in the working folder do not
  // disturb the check.
  const auto markers_before = cwd_markers();
  fs::remove(sshd->home() / "wsl.log");
  const char* saved_tmp = std::getenv("TMPDIR");
  ::setenv("TMPDIR", (dir / "no-such-folder").c_str(), 1);
  // Without staged paths the launch gets past the refusal above and reaches the upload and the
  // marker.
  cmd.staging_paths.clear();
  auto failed = launch(cmd);
  // The old value is restored before any assertion, because a failing ASSERT leaves the test at
  // once and later tests would keep the bad folder.
  if (saved_tmp)
    ::setenv("TMPDIR", saved_tmp, 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("临时文件写入失败: ")) << failed.error();
  auto log = wsl_log();
  std::smatch m;
  // The upload command in the log yields the script path, with 32 hex digits from the run's own
  // id. It also proves that an upload took place; otherwise the missing file checked below would
  // mean nothing.
  ASSERT_TRUE(std::regex_search(log, m, std::regex("umask 077 && exec cat > (/tmp/pallix-wsl-[0-9a-f]{32}\\.sh)")))
      << log;
  EXPECT_NE(log.find("rm -f " + m[1].str()), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(m[1].str()));
  EXPECT_EQ(cwd_markers(), markers_before);
}

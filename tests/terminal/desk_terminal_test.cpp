// Terminals as the front end meets them: the real orvane-desk with a private
// HOME, real shells (bash, sh, scripted ones) in its pseudo-terminals, every
// call and every output event through the bridge's command channel.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"
#include "terminal/terminal.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using testing_support::write_file;

using testing_support::error_of;

struct ProcStat {
  pid_t pid;
  char state;
  pid_t pgid, sid;
};

std::optional<ProcStat> stat_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  ProcStat s{pid, '?', 0, 0};
  pid_t ppid;
  rest >> s.state >> ppid >> s.pgid >> s.sid;
  return s;
}

std::string cmdline_of(pid_t pid) {
  std::string all = testing_support::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  for (auto& c : all)
    if (c == '\0') c = ' ';
  while (!all.empty() && all.back() == ' ') all.pop_back();
  return all;
}

std::vector<pid_t> live_pids() {
  std::vector<pid_t> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    auto s = stat_of(pid);
    if (s && s->state != 'Z' && s->state != 'X') out.push_back(pid);
  }
  return out;
}

// Live processes of a session (the shell's pid is its id).
std::vector<pid_t> session_members(pid_t sid) {
  std::vector<pid_t> out;
  for (pid_t p : live_pids())
    if (auto s = stat_of(p); s && s->sid == sid) out.push_back(p);
  return out;
}

std::vector<pid_t> with_cmdline(const std::string& cmd) {
  std::vector<pid_t> out;
  for (pid_t p : live_pids())
    if (cmdline_of(p) == cmd) out.push_back(p);
  return out;
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

std::size_t thread_count(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++n;
  return n;
}

fs::path script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

class DeskTerminals : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env = {}) {
    if (!env.contains("SHELL")) env["SHELL"] = "/bin/bash";
    desk = std::make_unique<testing_support::DeskProcess>(home.path(), env);
    info = desk->wait_ready();
    ASSERT_TRUE(info) << desk->stderr_text();
    page = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(page->open());
    cwd = fs::canonical(home.path());
  }
  void SetUp() override { start(); }

  json call(const std::string& cmd, const json& args) {
    auto r = page->call(cmd, args);
    take_events();
    return r;
  }
  std::string open(const std::string& id, int cols = 80, int rows = 24) {
    return error_of(call("terminal_open", {{"id", id}, {"cwd", cwd.string()}, {"cols", cols}, {"rows", rows}}));
  }
  std::string write(const std::string& id, const std::string& data) {
    return error_of(call("terminal_write", {{"id", id}, {"data", data}}));
  }
  void set_shell_path(const std::string& value) {
    write_file(desk->app_home() / "settings.json", json{{"terminalShellPath", value}}.dump());
  }

  // Moves output events seen so far into the per-id texts.
  void take_events() {
    for (auto& e : page->events) {
      if (e["name"] != "terminal://output") continue;
      for (auto& p : e["payload"]) {
        ASSERT_EQ(p.size(), 2u);
        texts[p["id"]].push_back(p["data"]);
        output[p["id"]] += p["data"].get<std::string>();
      }
    }
    page->events.clear();
  }
  // Reads frames until the id's output holds `needle`.
  bool wait_output(const std::string& id, const std::string& needle, int seconds = 10) {
    return wait_until([&] { return output[id].find(needle) != std::string::npos; }, seconds);
  }
  template <class F>
  bool wait_until(F done, int seconds = 10) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      // A read that times out would close the channel: a cheap call collects
      // the events that arrived meanwhile instead.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      call("terminal_close", {{"id", "<pump>"}});
    }
    return true;
  }
  // The number printed after `marker` (the shell echoes "marker=<n>").
  pid_t number_after(const std::string& id, const std::string& marker) {
    auto& out = output[id];
    auto at = out.find(marker + "=");
    while (at != std::string::npos && (at + marker.size() + 1 >= out.size() || !isdigit(out[at + marker.size() + 1])))
      at = out.find(marker + "=", at + 1);
    if (at == std::string::npos) return -1;
    return std::stoi(out.substr(at + marker.size() + 1));
  }
  bool gone(const std::string& id) {
    return eventually([&] { return write(id, "") == "Terminal session not found"; }, std::chrono::seconds(5));
  }
  pid_t shell_pid(const std::string& id) {
    EXPECT_EQ(write(id, "echo SH=$$\n"), "<ok>");
    EXPECT_TRUE(wait_until([&] { return number_after(id, "SH") > 0; })) << output[id];
    return number_after(id, "SH");
  }

  testing_support::ScratchDir home{"terminal"};
  std::unique_ptr<testing_support::DeskProcess> desk;
  std::optional<testing_support::BridgeInfo> info;
  std::unique_ptr<testing_support::BridgePage> page;
  fs::path cwd;
  std::map<std::string, std::string> output;
  std::map<std::string, std::vector<std::string>> texts;
};

TEST_F(DeskTerminals, BashEchoesUtf8AndFollowsResizes) {
  ASSERT_EQ(open("t1"), "<ok>");
  ASSERT_EQ(write("t1", "echo \xC3\xA9-done\n"), "<ok>");
  EXPECT_TRUE(wait_output("t1", "\xC3\xA9-done\r\n")) << output["t1"];
  struct Case {
    int cols, rows;
    std::string size;  // what `stty size` prints: rows, then columns
  };
  for (const Case& c : {Case{0, 1, "2 2"}, Case{65535, 300, "300 65535"}, Case{100, 40, "40 100"}}) {
    ASSERT_EQ(error_of(call("terminal_resize", {{"id", "t1"}, {"cols", c.cols}, {"rows", c.rows}})), "<ok>");
    std::string marker = "S" + std::to_string(c.cols);
    ASSERT_EQ(write("t1", "echo " + marker + "=$(stty size)\n"), "<ok>");
    EXPECT_TRUE(wait_output("t1", marker + "=" + c.size)) << c.cols << "x" << c.rows << ": " << output["t1"];
  }
  for (int bad : {-1, 65536})
    EXPECT_NE(error_of(call("terminal_resize", {{"id", "t1"}, {"cols", bad}, {"rows", 2}})).find("expected u16"),
              std::string::npos);
  // The first size is clamped at open too.
  ASSERT_EQ(open("t2", 1, 0), "<ok>");
  ASSERT_EQ(write("t2", "echo Z=$(stty size)\n"), "<ok>");
  EXPECT_TRUE(wait_output("t2", "Z=2 2")) << output["t2"];
  EXPECT_EQ(write("t2", ""), "<ok>");
  EXPECT_EQ(error_of(call("terminal_close", {{"id", "t2"}})), "<ok>");
  EXPECT_EQ(write("t2", "x"), "Terminal session not found");
  EXPECT_EQ(error_of(call("terminal_resize", {{"id", "t2"}, {"cols", 2}, {"rows", 2}})), "Terminal session not found");
  EXPECT_EQ(error_of(call("terminal_close", {{"id", "never"}})), "<ok>");
}

TEST_F(DeskTerminals, OutputIsCutAtCharactersAndTheExitedShellLeaves) {
  // Each printf is its own write; the pauses make each its own read.
  auto shell = script(home / "cutting.sh",
                      "sleep 0.3\n"
                      "printf 'ab\\342'; sleep 0.2\n"
                      "printf '\\202\\254cd'; sleep 0.2\n"
                      "printf 'one\\377two'; sleep 0.2\n"
                      "printf '\\342'; sleep 0.2\n"
                      "printf '\\202\\254'; sleep 0.2\n"
                      "printf 'end\\342\\202'\n");
  set_shell_path(shell.string());
  ASSERT_EQ(open("cut"), "<ok>");
  EXPECT_TRUE(wait_output("cut", "end")) << output["cut"];
  EXPECT_TRUE(gone("cut"));
  take_events();
  EXPECT_EQ(output["cut"], "ab\xE2\x82\xAC" "cdonetwo\xE2\x82\xAC" "end");
  // The character split across reads arrives whole in the second text; the
  // lone invalid byte leaves two texts, no substitute; a lone lead byte pushes nothing.
  EXPECT_EQ(texts["cut"], (std::vector<std::string>{"ab", "\xE2\x82\xAC" "cd", "one", "two", "\xE2\x82\xAC", "end"}));
}

TEST_F(DeskTerminals, LargeOutputArrivesWholeAndInOrder) {
  // Megabytes in one burst: many full batches, each a frame of its own. Every
  // kind of byte that needs an escape sits next to text that needs none, at
  // every offset; wide characters fall across read and batch ends; stray bytes
  // that are no UTF-8 are dropped.
  std::string block;
  const std::string specials[] = {"\"", "\\", "\t", "\x01", "\x1b[0m", "\x7f", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF"};
  for (int i = 0; block.size() < 9000; ++i)
    block += std::string(static_cast<std::size_t>(i % 13), static_cast<char>('a' + i % 26)) +
             specials[i % std::size(specials)] + (i % 7 ? "" : "\n");
  std::string data;
  for (int i = 0; data.size() < (3u << 20); ++i) data += std::to_string(i) + ":" + block;
  write_file(home / "burst.bin", data);
  set_shell_path(script(home / "burst.sh", "cat '" + (home / "burst.bin").string() + "'\necho; echo BURST-END\n").string());
  ASSERT_EQ(open("big"), "<ok>");
  ASSERT_TRUE(wait_output("big", "BURST-END\r\n", 60)) << output["big"].size();

  std::string expected;
  for (char c : data) {
    if (c == '\xFF') continue;
    if (c == '\n') expected += '\r';
    expected += c;
  }
  expected += "\r\nBURST-END\r\n";
  const auto& got = output["big"];
  ASSERT_EQ(got.size(), expected.size());
  auto first_difference = std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
  EXPECT_EQ(first_difference, static_cast<std::ptrdiff_t>(got.size()));
  EXPECT_GT(texts["big"].size(), 3u);
}

TEST_F(DeskTerminals, CloseEndsTheSessionButNotDetachedJobs) {
  auto ignoring = script(home / "ignores-hup.sh", "trap '' HUP\necho SH=$$\nwhile :; do sleep 1; done\n");
  struct Row {
    std::string name;
    std::string shell;  // "" for bash
    std::string jobs;
    std::string survivor;  // the command line of a job that outlives the close
  };
  // Durations of this process alone, so a survivor is told apart from another test's.
  const std::string nohup_sleep = "sleep " + std::to_string(100000 + 2 * ::getpid());
  const std::string setsid_sleep = "sleep " + std::to_string(100001 + 2 * ::getpid());
  std::vector<Row> rows = {
      {"background", "", "sleep 7101 &\n", ""},
      {"nohup", "", "nohup " + nohup_sleep + " >/dev/null 2>&1 &\n", nohup_sleep},
      {"setsid", "", "setsid " + setsid_sleep + " >/dev/null 2>&1 &\n", setsid_sleep},
      {"ignores SIGHUP", ignoring.string(), "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    set_shell_path(row.shell);
    std::string id = "c-" + std::to_string(&row - rows.data());
    ASSERT_EQ(open(id), "<ok>");
    pid_t sid = -1;
    if (row.shell.empty()) {
      sid = shell_pid(id);
      ASSERT_EQ(write(id, row.jobs + "sleep 7100\n"), "<ok>");
    } else {
      ASSERT_TRUE(wait_until([&] { return number_after(id, "SH") > 0; })) << output[id];
      sid = number_after(id, "SH");
    }
    ASSERT_GT(sid, 0) << output[id];
    if (!row.survivor.empty()) {
      ASSERT_TRUE(eventually([&] { return !with_cmdline(row.survivor).empty(); }, std::chrono::seconds(5)));
    }
    if (row.shell.empty()) {
      // The foreground job has started: one the shell is still forking when the
      // close comes is not yet there for the hang-up to reach.
      ASSERT_TRUE(eventually(
          [&] {
            auto members = session_members(sid);
            return std::ranges::any_of(members, [](pid_t p) { return cmdline_of(p) == "sleep 7100"; });
          },
          std::chrono::seconds(10)));
    }
    ASSERT_TRUE(eventually([&] { return session_members(sid).size() >= 2; }, std::chrono::seconds(5)));
    std::size_t threads = thread_count(desk->pid());

    EXPECT_EQ(error_of(call("terminal_close", {{"id", id}})), "<ok>");
    set_shell_path("");
    // Reopened at once: the new session stays while the old one ends.
    ASSERT_EQ(open(id), "<ok>");
    auto survivors = row.survivor.empty() ? std::vector<pid_t>{} : with_cmdline(row.survivor);
    // A nohup job stays in the session; everything else of it ends.
    auto others = [&] {
      auto left = session_members(sid);
      std::erase_if(left, [&](pid_t p) { return std::find(survivors.begin(), survivors.end(), p) != survivors.end(); });
      return left;
    };
    // What ignores the hang-up is killed after a grace of 1 s.
    EXPECT_TRUE(eventually([&] { return others().empty(); }, std::chrono::seconds(10))) << others().size() << " left";
    EXPECT_EQ(survivors.size(), row.survivor.empty() ? 0u : 1u);
    for (pid_t p : survivors) ::kill(p, SIGKILL);
    EXPECT_TRUE(eventually([&] { return thread_count(desk->pid()) <= threads; }, std::chrono::seconds(10)));
    output[id].clear();
    ASSERT_EQ(write(id, "echo NEW-$((6*7))\n"), "<ok>");
    EXPECT_TRUE(wait_output(id, "NEW-42")) << output[id];
    call("terminal_close", {{"id", id}});
  }
}

TEST_F(DeskTerminals, AJobTypedJustBeforeTheCloseEndsWithIt) {
  // The close comes while each shell may still be starting its job, which the
  // first hang-up then misses. Several at once, as the window is narrow.
  std::vector<std::string> jobs;
  for (int i = 0; i < 12; ++i) {
    std::string id = "race-" + std::to_string(i);
    jobs.push_back("sleep " + std::to_string(300000 + 16 * ::getpid() + i));
    ASSERT_EQ(open(id), "<ok>");
  }
  for (int i = 0; i < 12; ++i) {
    std::string id = "race-" + std::to_string(i);
    ASSERT_EQ(write(id, jobs[i] + "\n"), "<ok>");
    EXPECT_EQ(error_of(call("terminal_close", {{"id", id}})), "<ok>");
  }
  auto left = [&] {
    std::size_t n = 0;
    for (auto& job : jobs) n += with_cmdline(job).size();
    return n;
  };
  EXPECT_TRUE(eventually([&] { return left() == 0; }, std::chrono::seconds(10))) << left() << " jobs left";
  for (auto& job : jobs)
    for (pid_t p : with_cmdline(job)) ::kill(p, SIGKILL);
}

TEST_F(DeskTerminals, ShellExitLeavesEvenWhileAJobHoldsThePty) {
  ASSERT_EQ(open("x"), "<ok>");
  pid_t sid = shell_pid("x");
  ASSERT_EQ(write("x", "sleep 7200 & exit\n"), "<ok>");
  EXPECT_TRUE(gone("x"));
  // The terminal is closed as a close does: the job left in the session is hung up.
  EXPECT_TRUE(eventually([&] { return session_members(sid).empty(); }, std::chrono::seconds(10)));

  // A write into a shell that never reads blocks until the terminal closes.
  // Raw, with echo: the line discipline echoes what reaches the terminal though
  // the shell never reads it, so the test sees the write arrive.
  set_shell_path(script(home / "never-reads.sh", "stty raw\necho READY\nexec sleep 7201\n").string());
  ASSERT_EQ(open("w"), "<ok>");
  ASSERT_TRUE(wait_output("w", "READY"));
  // The write waits on a channel of its own, so no other call can take its answer.
  auto writer = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(writer->open());
  writer->invoke("blocked-write", "terminal_write", {{"id", "w"}, {"data", std::string(1 << 20, 'a')}});
  // The write has reached the terminal (a close that overtook it would test
  // nothing); the megabyte cannot fit, so it is still waiting there.
  ASSERT_TRUE(wait_output("w", std::string(64, 'a'))) << output["w"];
  EXPECT_EQ(error_of(call("terminal_close", {{"id", "w"}})), "<ok>");
  json answer;
  while (answer.is_null()) {
    auto f = writer->read(10);
    if (f["type"] == "response" && f["id"] == "blocked-write") answer = f;
  }
  EXPECT_EQ(error_of(answer).rfind("failed to write to pty: ", 0), 0u) << answer.dump();
}

TEST_F(DeskTerminals, LimitReopenAndWorkingFolder) {
  set_shell_path(script(home / "idle.sh", "exec sleep 7300\n").string());
  for (int i = 0; i < 32; ++i) ASSERT_EQ(open("n" + std::to_string(i)), "<ok>") << i;
  EXPECT_EQ(open("n32"), "terminal session limit (32) reached; close one first");
  // An open id is a no-op even at the limit and with a folder that is not there.
  EXPECT_EQ(error_of(call("terminal_open", {{"id", "n0"}, {"cwd", "/no/such"}, {"cols", 2}, {"rows", 2}})), "<ok>");
  EXPECT_EQ(error_of(call("terminal_close", {{"id", "n5"}})), "<ok>");
  EXPECT_EQ(open("n32"), "<ok>");
  for (int i = 0; i <= 32; ++i) call("terminal_close", {{"id", "n" + std::to_string(i)}});

  write_file(home / "a-file", "x");
  struct Case {
    json args;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{{"id", ""}, {"cwd", cwd.string()}, {"cols", 2}, {"rows", 2}}, "terminal id is required"},
           {{{"id", "f"}, {"cwd", (home / "a-file").string()}, {"cols", 2}, {"rows", 2}},
            "terminal cwd does not exist: " + (home / "a-file").string()},
           {{{"id", "m"}, {"cwd", "/no/such"}, {"cols", 2}, {"rows", 2}}, "terminal cwd does not exist: /no/such"},
       })
    EXPECT_NE(error_of(call("terminal_open", c.args)).find(c.error), std::string::npos)
        << c.args.dump() << ": " << error_of(call("terminal_open", c.args));
}

TEST_F(DeskTerminals, ShellChoiceAndEnvironment) {
  // The default shell prints what it was given; a chosen one says so.
  auto shown = "echo \"$1SHOW L=$LANG|$LC_ALL|$LC_CTYPE T=$TERM|$COLORTERM D=$(pwd)\"\nexec sleep 7400\n";
  auto fallback = script(home / "default-shell.sh", std::string("set -- DEFAULT\n") + shown);
  auto chosen = script(home / "chosen-shell.sh", std::string("set -- CHOSEN\n") + shown);
  auto in_tmp = fs::path("/tmp") / ("orvane-shell-" + std::to_string(::getpid()));
  script(in_tmp, "exec sleep 1\n");
  page.reset();
  desk.reset();
  start({{"SHELL", fallback.string()}, {"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}});
  struct Case {
    std::string setting, expected;
  };
  for (const auto& c : std::vector<Case>{{"   ", "DEFAULT"},
                                         {"relative/sh", "DEFAULT"},
                                         {in_tmp.string(), "DEFAULT"},
                                         {" " + chosen.string() + " ", "CHOSEN"}}) {
    set_shell_path(c.setting);
    std::string id = "s" + std::to_string(output.size());
    ASSERT_EQ(open(id), "<ok>");
    EXPECT_TRUE(wait_output(id, "SHOW")) << c.setting << ": " << output[id];
    EXPECT_TRUE(wait_output(id, "D=")) << output[id];
    EXPECT_TRUE(wait_output(id, "\n", 2));
    EXPECT_EQ(output[id].substr(0, output[id].find('\r')),
              c.expected + "SHOW L=en_US.UTF-8|en_US.UTF-8|en_US.UTF-8 T=xterm-256color|truecolor D=" + cwd.string())
        << c.setting;
    call("terminal_close", {{"id", id}});
  }
  fs::remove(in_tmp);
}

TEST(TerminalLocale, ChoosesAUtf8Locale) {
  struct Case {
    std::optional<std::string> lc_all, lang;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"C", "de_DE.UTF-8", "en_US.UTF-8"},  // LC_ALL wins, and C is no UTF-8
           {std::nullopt, "de_DE.utf8", "de_DE.utf8"},
           {std::nullopt, "pt_BR.UTF8", "pt_BR.UTF8"},
           {std::nullopt, "de_DE.ISO-8859-1", "en_US.UTF-8"},
           {"", "de_DE.UTF-8", "en_US.UTF-8"},
           {"ja_JP.UTF-8", std::nullopt, "ja_JP.UTF-8"},
           {std::nullopt, std::nullopt, "en_US.UTF-8"},
           {std::string("\xFF.utf8"), "fr_FR.UTF-8", "fr_FR.UTF-8"},  // not valid text: as if unset
       })
    EXPECT_EQ(terminal::terminal_locale(c.lc_all, c.lang), c.expected)
        << c.lc_all.value_or("<unset>") << " " << c.lang.value_or("<unset>");
}

TEST(CutOutput, WholeCharactersOnlyAndInvalidBytesDropped) {
  struct Case {
    std::string pending;
    std::vector<std::string> texts;
    std::string left;
  };
  for (const auto& c : std::vector<Case>{
           {"plain", {"plain"}, ""},
           {"a\xF0\x9F\x98", {"a"}, "\xF0\x9F\x98"},  // a 4-byte character waiting for its last byte
           {"\xE2", {}, "\xE2"},
           {"a\xC0", {"a"}, ""},                // never a lead byte: dropped, not held
           {"a\xED\xA0", {"a"}, ""},           // a surrogate can never complete
           {"x\xFF\xFEy\x80z", {"x", "y", "z"}, ""},
           {"\xE2\x82q", {"q"}, ""},           // cut short by a byte that cannot continue it
       }) {
    std::string pending = c.pending;
    std::vector<std::string> texts;
    terminal::cut_output(pending, [&](std::string_view t) { texts.emplace_back(t); });
    EXPECT_EQ(texts, c.texts) << testing::PrintToString(c.pending);
    EXPECT_EQ(pending, c.left) << testing::PrintToString(c.pending);
  }
}

TEST_F(DeskTerminals, SigtermLeavesNoTerminalProcess) {
  std::vector<pid_t> sessions;
  for (std::string id : {"q1", "q2", "q3"}) {
    ASSERT_EQ(open(id), "<ok>");
    pid_t sid = shell_pid(id);
    ASSERT_GT(sid, 0);
    ASSERT_EQ(write(id, "sleep 7500 & sleep 7501\n"), "<ok>");
    ASSERT_TRUE(eventually([&] { return session_members(sid).size() >= 3; }, std::chrono::seconds(5)));
    sessions.push_back(sid);
  }
  EXPECT_EQ(desk->stop(SIGTERM), 0) << desk->stderr_text();

  for (pid_t sid : sessions)
    EXPECT_TRUE(eventually([&] { return session_members(sid).empty(); }, std::chrono::seconds(2))) << [&] {
      std::string left;
      for (pid_t p : session_members(sid)) left += std::to_string(p) + " " + cmdline_of(p) + " " + stat_of(p)->state + "; ";
      return left;
    }();
}

}  // namespace

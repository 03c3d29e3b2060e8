// The host manager called directly, with its waits shortened: the deadline
// with and without a 401, a token printed late, an immediate exit, an aborted
// start, serialised starts and the end of a managed host's tree; the status's
// describe summary and the listener table over a fixture /proc.
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "dsh_host/credentials.hpp"
#include "dsh_host/manager.hpp"
#include "engine/run/resolve.hpp"
#include "fake_host.hpp"
#include "platform/env.hpp"
#include "platform/sysinfo.hpp"
#include "settings/app_settings.hpp"
#include "settings/store.hpp"
#include "support/loopback_port.hpp"
#include "support/temp_home.hpp"

namespace {

using testing_support::wait_gone;

namespace fs = std::filesystem;
using dsh_test::json;
using testing_support::write_file;

// Gone or a zombie: nothing of it runs any more.
std::vector<json> read_lines(const fs::path& file) {
  // A file that does not exist yet gives an empty list, which lets tests poll for a host's start
  // record.
  std::vector<json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    // services() is shared by the whole process, so a copy is kept and put back in TearDown;
    // otherwise the replaced functions would leak into later tests.
    saved_ = dsh_host::services();
    dsh_host::services().resolve_program = [](std::string_view p) { return engine::resolve::resolve_program(p); };
    dsh_host::services().default_path_value = [] { return std::string("/usr/bin:/bin"); };
    fs::create_directories(bin_);
    fs::copy_file(testing_support::peer_program("fake_dsh"), bin_ / "dsh");
    platform::env::set("FAKE_DSH_STARTS", starts_.string());
    platform::env::set("FAKE_DSH_TOKEN", dsh_test::kToken);
    state_.timing = {std::chrono::milliseconds(20), std::chrono::milliseconds(20), std::chrono::milliseconds(100),
                     std::chrono::milliseconds(1500)};
    settings_ = settings::default_app_settings();
    port_ = testing_support::closed_port();
    settings_.dsh_port = port_;
    use_program(bin_ / "dsh");
  }
  void TearDown() override {
    // The managed host goes first, while the scratch folders it runs from still exist; the members
    // holding them are destroyed after TearDown.
    dsh_host::take_and_drop_host_child(state_);
    // Includes the variables that single tests set, because the environment outlives a test and a
    // leftover scenario would change the next one.
    for (auto name : {"FAKE_DSH_STARTS", "FAKE_DSH_TOKEN", "FAKE_DSH_SCENARIO", "FAKE_DSH_TOKEN_DELAY_MS"})
      platform::env::reset(name);
    dsh_host::services() = saved_;
  }
  void use_program(const fs::path& program) {
    settings_.extra["dshBin"] = util::strict_json::Value::of_string(program.string());
  }
  // A program in the scratch folder, made executable.
  fs::path script(const std::string& name, const std::string& text) {
    auto path = bin_ / name;
    write_file(path, text);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // For a test whose host must come up: the short deadline above is for the
  // tests of the deadline itself, and a sanitized host started beside a
  // loaded suite can take longer than it to answer.
  void ample_deadline() { state_.timing.deadline = std::chrono::seconds(30); }

  dsh_test::ScratchHome home_;
  testing_support::ScratchDir dir_{"dsh-manager"};
  // bin_ and starts_ are built from dir_, so dir_ must stay declared before them.
  fs::path bin_ = dir_.path() / "bin";
  fs::path starts_ = dir_.path() / "starts.jsonl";
  dsh_host::DshHostState state_;
  settings::AppSettings settings_;
  std::uint16_t port_ = 0;
  dsh_host::Services saved_;
};

// Covers two ways of running into the deadline, which must give different messages: nothing
// answers at all, or something answers with 401. Both times the child has to be gone afterwards.
TEST_F(Manager, DeadlineWithoutAndWithA401) {
  // Prints nothing and never listens: only the deadline ends the wait.
  auto silent = script("silent", "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 30\n");
  // The shell writes its own pid beside the script and then becomes sleep through exec, which
  // keeps the pid. The number read back below is therefore that of the process still running when
  // the deadline comes.
  use_program(silent);
  auto r = dsh_host::start_host(state_, settings_);
  ASSERT_FALSE(r);
  // The 1500 ms deadline appears as 2 seconds in the message, so the figure is not cut down to
  // whole seconds, which would give 1.
  EXPECT_EQ(r.error(), "等待 dsh host 就绪超时（2 秒，" + origin() + "）。");
  std::ifstream pid_in(silent.string() + ".pid");
  long pid = 0;
  pid_in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_gone(pid, std::chrono::seconds(5))) << "the child is terminated at the deadline";
  EXPECT_FALSE(dsh_host::managed_origin(state_));

  // Answers 401 to everything and prints nothing.
  platform::env::set("FAKE_DSH_SCENARIO", "unauthorized");
  // The wrapper throws away both output streams, so no token line can reach the manager even if
  // the fake prints one. Because of exec, the pid the fake records is that of the spawned child.
  use_program(script("quiet-401", "#!/bin/sh\nexec \"" + (bin_ / "dsh").string() + "\" \"$@\" >/dev/null 2>&1\n"));
  r = dsh_host::start_host(state_, settings_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "dsh host 已在 " + origin() + " 应答但凭据未被接受（401），等待 2 秒未就绪。输出里未见 launch token。");
  auto starts = read_lines(starts_);
  // The silent script never ran the fake, so the one record belongs to the 401 run.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(wait_gone(starts[0]["pid"].get<long>()));
}

// The host answers while its token is still 600 ms away, so the start must go on waiting after the
// first answers. The stored credentials show that the token was picked up from the late line and
// kept under this origin.
TEST_F(Manager, LateTokenIsExchangedAndTheHostKept) {
  ample_deadline();
  platform::env::set("FAKE_DSH_SCENARIO", "late-token");
  platform::env::set("FAKE_DSH_TOKEN_DELAY_MS", "600");
  ASSERT_TRUE(dsh_host::start_host(state_, settings_));
  EXPECT_EQ(dsh_host::managed_origin(state_), origin());
  auto creds = dsh_host::load_credentials(origin());
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->launch_token, dsh_test::kToken);
}

TEST_F(Manager, ImmediateExitGivesStatusOutputAndLogNote) {
  platform::env::set("FAKE_DSH_SCENARIO", "exit-at-once");
  auto r = dsh_host::start_host(state_, settings_);
  ASSERT_FALSE(r);
  // The message is checked in parts, since the log's file name varies: exit status first, then the
  // captured output, and the path of the full log at the end.
  const std::string head = "dsh web 启动后立即退出（exit code: 1）。输出：";
  ASSERT_EQ(r.error().rfind(head, 0), 0u) << r.error();
  EXPECT_NE(r.error().find("fatal: the fake was told to exit"), std::string::npos) << r.error();
  auto note = r.error().find("（完整输出见 " + dsh_host::log_dir().string() + "/dsh-host-");
  EXPECT_NE(note, std::string::npos) << r.error();
  EXPECT_TRUE(r.error().ends_with(".log）")) << r.error();
  // A child that has already exited must not stay behind as the managed host.
  EXPECT_FALSE(dsh_host::managed_origin(state_));
}

TEST_F(Manager, AbortedStartKillsItsChildAndLeavesTheSlot) {
  platform::env::set("FAKE_DSH_SCENARIO", "unauthorized");
  std::atomic<bool> abort{false};
  // The start blocks until it is ready or fails, so it runs on another thread. It holds a pointer
  // to abort, which is declared before the future and so outlives it: on an early return the
  // future's destructor waits for the call to end first.
  auto run = std::async(std::launch::async, [&] { return dsh_host::start_host(state_, settings_, &abort); });
  // Waits up to 5 seconds (500 times 10 ms) for the start record, so that the abort arrives when
  // there is already a child to kill.
  for (int i = 0; i < 500 && read_lines(starts_).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(read_lines(starts_).size(), 1u);
  abort = true;
  auto r = run.get();
  EXPECT_FALSE(r);
  EXPECT_TRUE(wait_gone(read_lines(starts_)[0]["pid"].get<long>()));
  EXPECT_FALSE(dsh_host::managed_origin(state_));
}

// Three starts share one state and must end with a single host: one spawns it and the others
// succeed without adding a record. The test then follows that host through replacement and the
// next one through an explicit drop.
TEST_F(Manager, ConcurrentStartsLeaveOneChildAndItsTreeEndsWithTheSlot) {
  ample_deadline();
  std::vector<std::future<util::Status>> runs;
  for (int i = 0; i < 3; ++i)
    runs.push_back(std::async(std::launch::async, [&] { return dsh_host::start_host(state_, settings_); }));
  for (auto& r : runs) EXPECT_TRUE(r.get());
  auto starts = read_lines(starts_);
  ASSERT_EQ(starts.size(), 1u);
  long pid = starts[0]["pid"].get<long>();
  // A zero timeout asks whether the process is gone at this moment, without waiting for it.
  EXPECT_FALSE(wait_gone(pid, std::chrono::milliseconds(0)));
  // A start that spawns again replaces (and so kills) the managed host.
  auto moved = settings_;
  // Nothing listens on the new port, so there is no host to adopt and the start has to spawn.
  moved.dsh_port = testing_support::closed_port();
  ASSERT_TRUE(dsh_host::start_host(state_, moved));
  EXPECT_TRUE(wait_gone(pid, std::chrono::seconds(5)));
  EXPECT_EQ(dsh_host::managed_origin(state_), "http://127.0.0.1:" + std::to_string(*moved.dsh_port));
  long second = read_lines(starts_).at(1)["pid"].get<long>();
  dsh_host::take_and_drop_host_child(state_);
  EXPECT_TRUE(wait_gone(second, std::chrono::seconds(5)));
  EXPECT_FALSE(dsh_host::managed_origin(state_));
}

// Shows what the summary leaves out. A "namespaces" that is not an array gives an empty object;
// provider and model are trimmed and dropped one by one when blank or not a string, so " deepseek
// " with model "  " leaves just the provider. Of two matching entries the first counts.
TEST(DshStatus, DescribeSummary) {
  struct Case {
    json value, expected;
  };
  auto ns = [](json value) { return json{{"namespaces", json::array({{{"ns", "agent-default-model"}, {"value", value}}})}}; };
  std::vector<Case> cases = {
      {json::object(), json::object()},
      {json{{"namespaces", "x"}}, json::object()},
      {ns({{"provider", " deepseek "}, {"model", "v3"}}), {{"provider", "deepseek"}, {"model", "v3"}}},
      {ns({{"provider", "deepseek"}, {"model", "  "}}), {{"provider", "deepseek"}}},
      {ns({{"provider", 3}, {"model", ""}}), json::object()},
      {json{{"namespaces", json::array({{{"ns", "other"}, {"value", {{"model", "m"}}}},
                                        {{"ns", "agent-default-model"}, {"value", {{"model", "first"}}}},
                                        {{"ns", "agent-default-model"}, {"value", {{"model", "second"}}}}})}},
       {{"model", "first"}}},
  };
  for (auto& c : cases) EXPECT_EQ(json(dsh_host::summarize_describe(c.value)), c.expected) << c.value.dump();
}

// ------------------------------------------------------------ listeners

void write_net(const fs::path& file, const std::vector<std::string>& rows) {
  // The table opens with a heading line as the kernel's does, which the reader must not take for a
  // socket.
  std::string text = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  for (auto& r : rows) text += r + "\n";
  write_file(file, text);
}

// Only the local address, the state and the inode vary; the other columns are filler that keeps
// the fields in their places. In the rows below, state 0A is a listener and 01 a connection.
std::string row(const std::string& local, const std::string& state, const std::string& inode) {
  return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  1000        0 " +
         inode + " 1 0000000000000000 100 0 0 10 0";
}

TEST(PortListeners, FixtureProc) {
  testing_support::ScratchDir root{"procfs"};
  fs::create_directories(root.path() / "net");
  // Port 3080 is 0x0C08.
  write_net(root.path() / "net" / "tcp", {row("0100007F:0C08", "0A", "111"), row("0100007F:0C08", "01", "222"),
                                          row("0100007F:0C09", "0A", "333"), row("00000000:0C08", "0A", "444")});
  // The address is ::1, written as four 32-bit words with the bytes of each reversed, as on a
  // little-endian machine.
  write_net(root.path() / "net" / "tcp6",
            {row("00000000000000000000000001000000:0C08", "0A", "555")});
  // Gives a process its open sockets as links named like "socket:[111]". The targets do not exist;
  // the link text is what ties an inode to a pid. Descriptor 0 points at /dev/null, so a link that
  // is no socket has to be passed over.
  auto holds = [&](int pid, std::vector<std::string> inodes) {
    fs::create_directories(root.path() / std::to_string(pid) / "fd");
    int fd = 3;
    for (auto& i : inodes) fs::create_symlink("socket:[" + i + "]", root.path() / std::to_string(pid) / "fd" / std::to_string(fd++));
    fs::create_symlink("/dev/null", root.path() / std::to_string(pid) / "fd" / "0");
  };
  holds(41, {"111", "555"});  // one process listening on IPv4 and IPv6
  holds(42, {"222", "333"});  // a connection and another port
  platform::sysinfo::ProcFs procfs(root.path());

  struct Expect {
    std::uint64_t inode;
    bool ipv6;
    std::optional<std::uint32_t> pid;
  };
  // Of the five rows, 222 falls out as a connection and 333 as port 3081. 444 stays without a pid
  // because no process in the fixture holds it, and the tcp6 row comes after those from tcp.
  auto got = procfs.tcp_listeners(3080);
  std::vector<Expect> expected = {{111, false, 41}, {444, false, std::nullopt}, {555, true, 41}};
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].inode, expected[i].inode) << i;
    EXPECT_EQ(got[i].ipv6, expected[i].ipv6) << i;
    EXPECT_EQ(got[i].pid, expected[i].pid) << i;
  }
  // 3081 is 0x0C09, so inode 333 is the one match.
  EXPECT_EQ(procfs.tcp_listeners(3081).size(), 1u);
  EXPECT_TRUE(procfs.tcp_listeners(80).empty());

  // Only a table that was read tells that nothing listens; tcp6 may be absent.
  EXPECT_FALSE(procfs.nothing_listens_on(3080));
  EXPECT_FALSE(procfs.nothing_listens_on(3081));
  EXPECT_TRUE(procfs.nothing_listens_on(80));
  // The new tcp table holds one connection on port 80 (0x0050) and no listener, which leaves the
  // tcp6 row as the sole listener on 3080.
  write_net(root.path() / "net" / "tcp", {row("0100007F:0050", "01", "666")});
  EXPECT_FALSE(procfs.nothing_listens_on(3080)) << "listening on IPv6 alone";
  fs::remove(root.path() / "net" / "tcp6");
  EXPECT_TRUE(procfs.nothing_listens_on(3080));
  EXPECT_TRUE(procfs.nothing_listens_on(80)) << "a connection is not a listener";
  // With both tables gone an empty result proves nothing, so the answer turns from true to false
  // although no listener has appeared.
  fs::remove(root.path() / "net" / "tcp");
  EXPECT_FALSE(procfs.nothing_listens_on(80)) << "unreadable says nothing";
}

// Follows one real socket through bound, listening and closed, and checks at each stage what the
// system's own tables report.
TEST(PortListeners, RealProcFindsOurOwnListener) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  // The port stays 0 from the zeroed struct, so bind lets the system choose one, which getsockname
  // then reads back.
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto port = ntohs(a.sin6_port);
  platform::sysinfo::ProcFs procfs;
  EXPECT_TRUE(procfs.tcp_listeners(port).empty()) << "bound but not yet listening";
  EXPECT_TRUE(procfs.nothing_listens_on(port));
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_FALSE(procfs.nothing_listens_on(port));
  auto got = procfs.tcp_listeners(port);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ipv6);
  // The pid can be checked because the listening socket belongs to this very process.
  EXPECT_EQ(got[0].pid, std::uint32_t(::getpid()));

  // An IPv4 listener on the same port, with a connection taken: the kernel's
  // dump (the system's /proc) and the tables (any other root, here the same
  // files by another name) list the same listeners, and no connection.
  int v4 = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(v4, 0);
  int one = 1;
  ::setsockopt(v4, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  b.sin_port = htons(port);
  if (::bind(v4, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0) {
    ASSERT_EQ(::listen(v4, 1), 0);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection from the listen backlog, so connect returns before
    // accept is called and one thread can play both ends. The accepted socket has the listener's
    // own local port, which makes it the entry a lookup by port alone would wrongly include.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
    int taken = ::accept(v4, nullptr, nullptr);
    ASSERT_GE(taken, 0);
    auto asked = procfs.tcp_listeners(port);
    auto read = platform::sysinfo::ProcFs("/proc/.").tcp_listeners(port);
    // One IPv4 and one IPv6 listener; the accepted connection would make it three.
    ASSERT_EQ(asked.size(), 2u);
    ASSERT_EQ(read.size(), asked.size());
    for (std::size_t i = 0; i < asked.size(); ++i) {
      EXPECT_EQ(asked[i].inode, read[i].inode) << i;
      EXPECT_EQ(asked[i].ipv6, read[i].ipv6) << i;
      EXPECT_EQ(asked[i].pid, read[i].pid) << i;
    }
    EXPECT_FALSE(asked[0].ipv6) << "IPv4 first";
    ::close(taken);
    ::close(client);
  } else {
    ADD_FAILURE() << "the IPv6 port could not be shared with IPv4 on loopback";
  }
  ::close(v4);
  ::close(fd);
  // The side of the connection closed first may linger in the kernel's table for a while, still on
  // this port, and must not count as a listener.
  EXPECT_TRUE(procfs.nothing_listens_on(port));
}

}  // namespace

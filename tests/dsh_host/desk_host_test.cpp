// The DSH host commands as a new user meets them: the real orvane-desk with a
// private HOME, the scripted host installed as `dsh` on its PATH (or named by
// `dshBin`), every call through the bridge's command channel, scenarios handed
// to the host through orvane-desk's environment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "dsh_host/output.hpp"
#include "fake_host.hpp"
#include "platform/process.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/loopback_port.hpp"
#include "support/temp_home.hpp"

namespace {

using testing_support::wait_gone;

namespace fs = std::filesystem;
namespace proc = platform::process;
using dsh_test::json;
using testing_support::read_file;
using testing_support::write_file;

bool accepts(const std::string& host, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A scripted host the test itself starts, under the program name it is given.
class Listener {
 public:
  Listener(const fs::path& program, std::vector<std::string> args, std::map<std::string, std::string> env) {
    auto vars = platform::env::child_environment();
    for (auto& [k, v] : env) vars[k] = v;
    group_ = proc::KillGroup::create().value();
    proc::SpawnOptions o;
    o.program = program;
    o.args = std::move(args);
    o.env = vars;
    o.group = group_;
    child_ = proc::spawn(o).value();
  }
  ~Listener() {
    group_->kill();
    (void)child_.wait();
  }
  bool wait_listening(const std::string& host, std::uint16_t port) {
    for (int i = 0; i < 500; ++i) {
      if (accepts(host, port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  long pid() const { return child_.pid(); }
  bool running() { return !wait_gone(pid(), std::chrono::milliseconds(0)); }

 private:
  std::shared_ptr<proc::KillGroup> group_;
  proc::Child child_;
};

class DeskHost : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(app_home());
    fs::copy_file(testing_support::peer_program("fake_dsh"), bin() / "dsh");
    port_ = testing_support::closed_port();
    write_settings({{"dshPort", port_}});
  }
  // Starts orvane-desk and opens the main window's channel.
  void launch(bool with_dsh_on_path = true) {
    std::map<std::string, std::string> env = {
        {"PATH", (with_dsh_on_path ? bin().string() + ":" : std::string()) + "/usr/bin:/bin"},
        {"FAKE_DSH_STARTS", starts().string()},
        {"FAKE_DSH_TOKEN", dsh_test::kToken},
    };
    desk_ = std::make_unique<testing_support::DeskProcess>(home_.path(), env);
    auto info = desk_->wait_ready();
    ASSERT_TRUE(info) << desk_->stderr_text();
    page_ = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(page_->open());
  }
  fs::path bin() const { return home_.path() / "bin"; }
  fs::path app_home() const { return home_.path() / ".orvane-desk"; }
  fs::path starts() const { return home_.path() / "starts.jsonl"; }
  // The host starts at launch unless the settings say false; the tests that
  // start it themselves say so, in every record they write, since the launch
  // task may read the file after a later write.
  void write_settings(json record) {
    if (!record.contains("dshAutoStart")) record["dshAutoStart"] = false;
    write_raw_settings(record);
  }
  void write_raw_settings(const json& record) { write_file(app_home() / "settings.json", record.dump()); }
  std::vector<json> started() const {
    std::vector<json> out;
    std::ifstream in(starts());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  json call(const std::string& cmd) { return page_->call(cmd); }
  static std::string error_of(const json& r) { return r.value("ok", false) ? "<ok>" : r.value("error", r.dump()); }
  std::string origin(std::uint16_t port, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port);
  }

  testing_support::ScratchDir home_{"desk-dsh"};
  std::uint16_t port_ = 0;
  std::unique_ptr<testing_support::DeskProcess> desk_;
  std::unique_ptr<testing_support::BridgePage> page_;
};

TEST_F(DeskHost, StartSpawnsAdoptsReportsAndStops) {
  launch();
  // Two starts at once: the second waits for the first and adopts its host.
  page_->invoke(1, "dsh_host_start");
  page_->invoke(2, "dsh_host_start");
  std::map<int, json> answers;
  while (answers.size() < 2) {
    auto f = page_->read(30);
    if (f["type"] == "response") answers[f["id"].get<int>()] = f;
  }
  for (auto& [id, r] : answers) ASSERT_EQ(r["ok"], true) << r.dump();
  auto runs = started();
  ASSERT_EQ(runs.size(), 1u);
  const std::string dsh = (bin() / "dsh").string();
  EXPECT_EQ(runs[0]["argv"], json({dsh, "web", "--host", "127.0.0.1", "--port", std::to_string(port_), "--no-open"}));
  EXPECT_EQ(runs[0]["path"].get<std::string>().rfind(bin().string() + ":", 0), 0u) << runs[0]["path"];
  const long pid = runs[0]["pid"];

  // The report: every key, in order, from the host this application started.
  const std::string o = origin(port_);
  json expected = {{"installed", true},   {"version", "0.1.5-fake"},
                   {"host", "127.0.0.1"}, {"port", port_},
                   {"origin", o},         {"autoStart", false},
                   {"running", true},     {"ownership", "spawned"},
                   {"describe", json::object()}, {"webUrl", o + "/?token=" + dsh_test::kToken},
                   {"error", nullptr}};
  EXPECT_EQ(answers[1]["payload"].dump(), expected.dump());
  EXPECT_EQ(call("dsh_host_status")["payload"].dump(), expected.dump());

  // The log opens with the spawn line and masks the token line.
  std::vector<fs::path> logs;
  for (auto& e : fs::directory_iterator(app_home() / "dsh-host-logs")) logs.push_back(e.path());
  ASSERT_EQ(logs.size(), 1u);
  auto log = read_file(logs[0]);
  EXPECT_EQ(log.rfind("=== dsh web spawn: origin=" + o + " bin=" + dsh + " pid=" + std::to_string(pid) + " ===\n", 0),
            0u)
      << log;
  EXPECT_NE(log.find(dsh_host::kRedactedLine), std::string::npos) << log;
  EXPECT_EQ(log.find(dsh_test::kToken), std::string::npos);

  // A later start adopts; nothing new is spawned.
  ASSERT_EQ(call("dsh_host_start")["ok"], true);
  EXPECT_EQ(started().size(), 1u);

  // Another port where a host started by the test answers at once: adopted.
  dsh_test::FakeHost other(std::map<std::string, std::string>{{"FAKE_DSH_AUTH", "none"}});
  struct Case {
    json describe, summary;
  };
  std::vector<Case> cases = {
      {json{{"writable", true}}, json::object()},
      {json{{"namespaces", json::array({{{"ns", "agent-default-model"}, {"value", {{"provider", "ds"}, {"model", ""}}}}})}},
       json{{"provider", "ds"}}},
  };
  write_settings({{"dshPort", other.port()}});
  for (auto& c : cases) {
    other.set_reply("settings/describe", 200, dsh_test::ok_body(c.describe));
    auto r = call("dsh_host_start");
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["payload"]["ownership"], "adopted");
    EXPECT_EQ(r["payload"]["describe"], c.summary);
  }
  EXPECT_EQ(started().size(), 1u);

  // Back on the first port: the stop ends the whole managed tree.
  write_settings({{"dshPort", port_}});
  auto stopped = call("dsh_host_stop");
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_EQ(stopped["payload"], json({{"ok", true}}));
  EXPECT_TRUE(wait_gone(pid, std::chrono::seconds(5)));
  // Nothing listens now: the stop still answers ok, and the status keeps the
  // stored link while reporting why nothing answers.
  EXPECT_EQ(call("dsh_host_stop")["payload"], json({{"ok", true}}));
  auto status = call("dsh_host_status")["payload"];
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["ownership"], nullptr);
  EXPECT_EQ(status["webUrl"], o + "/?token=" + dsh_test::kToken);
  EXPECT_EQ(status["error"].get<std::string>().rfind("无法连接 ", 0), 0u) << status.dump();
}

TEST_F(DeskHost, ListenersAnswering401) {
  launch();
  // A stale `dsh web` on the port, refusing every call: ended, then replaced.
  Listener stale(bin() / "dsh", {"web", "--host", "127.0.0.1", "--port", std::to_string(port_), "--no-open"},
                 {{"FAKE_DSH_SCENARIO", "unauthorized"}});
  ASSERT_TRUE(stale.wait_listening("127.0.0.1", port_));
  auto r = call("dsh_host_start");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["payload"]["ownership"], "spawned");
  EXPECT_FALSE(stale.running());
  auto runs = started();
  ASSERT_EQ(runs.size(), 1u);
  const long managed = runs[0]["pid"];

  // The same server under another name and without `web` is somebody else's.
  auto other_port = testing_support::closed_port();
  fs::copy_file(testing_support::peer_program("fake_dsh"), bin() / "other_server");
  Listener foreign(bin() / "other_server", {"serve", "--host", "127.0.0.1", "--port", std::to_string(other_port)},
                   {{"FAKE_DSH_SCENARIO", "unauthorized"}});
  ASSERT_TRUE(foreign.wait_listening("127.0.0.1", other_port));
  write_settings({{"dshPort", other_port}});
  const std::string refused = "端口 " + std::to_string(other_port) + " 被其他程序占用（pid " +
                              std::to_string(foreign.pid()) + "：other_server），未将其结束。";
  EXPECT_EQ(error_of(call("dsh_host_start")), refused);
  auto status = call("dsh_host_status")["payload"];
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["error"], "host 已运行但凭据无效（401）。点「立即启动」重新拉起，凭据会随之更新。");
  EXPECT_EQ(error_of(call("dsh_host_stop")), refused);
  EXPECT_TRUE(foreign.running());
  EXPECT_TRUE(wait_gone(managed, std::chrono::seconds(5))) << "the stop kills the managed host first";
  EXPECT_EQ(started().size(), 1u);

  // On an address that is not this machine's loopback: no take-over, no stop.
  auto remote_port = testing_support::closed_port();
  Listener remote(bin() / "dsh", {"web", "--host", "127.0.0.2", "--port", std::to_string(remote_port), "--no-open"},
                  {{"FAKE_DSH_SCENARIO", "unauthorized"}});
  ASSERT_TRUE(remote.wait_listening("127.0.0.2", remote_port));
  write_settings({{"dshHost", "127.0.0.2"}, {"dshPort", remote_port}});
  EXPECT_EQ(error_of(call("dsh_host_start")),
            "DSH host 已在 " + origin(remote_port, "127.0.0.2") +
                " 运行但缺少凭据（401）。远程 host 无法自动接管，请在设置里改用本机地址。");
  EXPECT_EQ(error_of(call("dsh_host_stop")), "只能停止本机的 DSH host，远程地址不会被关闭。");
  EXPECT_TRUE(remote.running());
  EXPECT_EQ(started().size(), 1u);

  // Silent there: a host is spawned on this machine with that --host.
  auto silent_port = testing_support::closed_port();
  write_settings({{"dshHost", "127.0.0.2"}, {"dshPort", silent_port}});
  r = call("dsh_host_start");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["payload"]["ownership"], "spawned");
  runs = started();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1]["argv"][3], "127.0.0.2");
  // The refused stop still killed the managed child.
  EXPECT_EQ(error_of(call("dsh_host_stop")), "只能停止本机的 DSH host，远程地址不会被关闭。");
  EXPECT_TRUE(wait_gone(runs[1]["pid"].get<long>()));
}

TEST_F(DeskHost, MissingAndInvalidPrograms) {
  fs::remove(bin() / "dsh");
  launch();
  json expected = {{"installed", false},  {"version", nullptr},  {"host", "127.0.0.1"}, {"port", port_},
                   {"origin", origin(port_)}, {"autoStart", false}, {"running", false},   {"ownership", nullptr},
                   {"describe", nullptr}, {"webUrl", nullptr}};
  auto status = call("dsh_host_status")["payload"];
  auto error = status["error"].get<std::string>();
  EXPECT_EQ(error.rfind("无法连接 " + origin(port_), 0), 0u) << error;
  status.erase("error");
  EXPECT_EQ(status.dump(), expected.dump());

  auto failed = error_of(call("dsh_host_start"));
  EXPECT_EQ(failed.rfind("无法启动 dsh web（dsh）：", 0), 0u) << failed;
  EXPECT_TRUE(failed.ends_with("。请确认已安装 @deepseek-ai/dsh，或检查自定义路径。")) << failed;

  // An override that does not exist is reported and the plain name is used.
  fs::copy_file(testing_support::peer_program("fake_dsh"), bin() / "dsh");
  const auto missing = (home_.path() / "missing" / "dsh").string();
  write_settings({{"dshPort", port_}, {"dshBin", missing}});
  auto r = call("dsh_host_start");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(started().at(0)["argv"][0], (bin() / "dsh").string());
  EXPECT_NE(desk_->stderr_text().find("[dsh] ignoring invalid dsh bin override: " + missing + ": cannot resolve"),
            std::string::npos)
      << desk_->stderr_text();
}

TEST_F(DeskHost, SigtermEndsASpawnedHostAndLeavesAnAdoptedOne) {
  launch();
  dsh_test::FakeHost adopted(std::map<std::string, std::string>{{"FAKE_DSH_AUTH", "none"}});
  write_settings({{"dshPort", adopted.port()}});
  ASSERT_EQ(call("dsh_host_start")["payload"]["ownership"], "adopted");
  write_settings({{"dshPort", port_}});
  ASSERT_EQ(call("dsh_host_start")["payload"]["ownership"], "spawned");
  const long spawned = started().at(0)["pid"];
  EXPECT_EQ(desk_->stop(SIGTERM), 0);
  EXPECT_TRUE(wait_gone(spawned, std::chrono::seconds(5)));
  EXPECT_TRUE(accepts("127.0.0.1", adopted.port()));
}

TEST_F(DeskHost, AutostartAtLaunchAndItsFailure) {
  // No `dshAutoStart` at all: the host is started at launch all the same.
  write_raw_settings({{"dshPort", port_}});
  launch();
  for (int i = 0; i < 500 && started().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(started().size(), 1u);
  json status;
  for (int i = 0; i < 100; ++i) {
    status = call("dsh_host_status")["payload"];
    if (status["ownership"] == "spawned") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status["ownership"], "spawned") << status.dump();
  EXPECT_EQ(status["autoStart"], true);
  EXPECT_EQ(desk_->stop(SIGTERM), 0);
  EXPECT_TRUE(wait_gone(started().at(0)["pid"].get<long>()));

  // Without any dsh the autostart fails and says so on standard error.
  write_raw_settings({{"dshPort", port_}, {"dshAutoStart", true}});
  launch(false);
  std::string err;
  for (int i = 0; i < 500; ++i) {
    err = desk_->stderr_text();
    if (err.find("[dsh] autostart failed: ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(err.find("[dsh] autostart failed: 无法启动 dsh web（dsh）："), std::string::npos) << err;
}

}  // namespace

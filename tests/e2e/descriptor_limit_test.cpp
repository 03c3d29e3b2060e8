// The real executable with few file descriptors: connections it cannot take
// wait without costing a core, and it takes new ones once old ones close.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/desk_process.hpp"
#include "support/raw_channel.hpp"
#include "support/temp_home.hpp"

namespace {

using testing_support::RawChannel;

// User and system time of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::string all = testing_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = all.rfind(')');
  if (close == std::string::npos || close + 2 > all.size()) return 0;
  std::istringstream rest(all.substr(close + 2));  // the name may hold spaces
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

TEST(DescriptorLimit, HeldConnectionsCostNoCoreAndClosingThemLetsANewChannelIn) {
  testing_support::ScratchDir home{"desk-fd"};
  testing_support::DeskProcess desk(home.path(), {}, {"/usr/bin/prlimit", "--nofile=64", "--"});
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  // Start-up goes on past the runtime file: the TLS library is loaded once
  // app.db has opened, which takes descriptors of its own. Held connections
  // are taken once it is loaded.
  auto loaded = [&] {
    return testing_support::read_file("/proc/" + std::to_string(desk.pid()) + "/maps").find("libcrypto.so") !=
           std::string::npos;
  };
  for (int i = 0; i < 2000 && !loaded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(loaded()) << desk.stderr_text();

  std::vector<std::unique_ptr<RawChannel>> held;
  for (int i = 0; i < 70; ++i) {
    held.push_back(std::make_unique<RawChannel>(info->port));
    ASSERT_TRUE(held.back()->connected());
  }
  double before = cpu_seconds(desk.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double used = cpu_seconds(desk.pid()) - before;
  EXPECT_LT(used, 0.5) << "seconds of CPU in 2 s with the descriptors used up";
  auto err = desk.stderr_text();
  auto first = err.find("out of file descriptors");
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("out of file descriptors", first + 1), std::string::npos) << "told once";

  held.clear();
  RawChannel page(info->port);
  ASSERT_TRUE(page.upgrade("localhost:" + std::to_string(info->port), "/ipc?label=main&token=" + info->token));
  ASSERT_TRUE(page.read_text());  // hello
  page.send_text(R"({"type":"invoke","id":1,"cmd":"host_app_version","args":{}})");
  auto answer = page.read_text();
  ASSERT_TRUE(answer);
  EXPECT_EQ(nlohmann::json::parse(*answer)["ok"], true) << *answer;
  EXPECT_EQ(desk.stop(SIGTERM), 0);
}

}  // namespace

// Two processes changing one skills registry at once, as a desktop and
// another program on a shared hub home do: each child of the test imports its
// own fifty skills while the other imports, and the registry keeps all of them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "skills_hub/hub_test_home.hpp"
#include "skills_hub/lifecycle.hpp"
#include "support/sanitizer_allowance.hpp"
#include "support/temp_home.hpp"

namespace hub_processes_tests {

namespace fs = std::filesystem;

class HubProcesses : public skills_hub_tests::HubHome {
 protected:
  HubProcesses() : HubHome("hub-procs") {}
};

std::string skill_name(int n) { return "s-" + std::to_string(100 + n); }

// Waits for `pid` until the deadline; its exit status, or -1 (and it is killed).
int reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST_F(HubProcesses, TwoProcessesImportingAtOnceLoseNoSkill) {
  constexpr int kEach = 50;
  for (int n = 0; n < 2 * kEach; ++n)
    testing_support::write_file(home / ".claude" / "skills" / skill_name(n) / "SKILL.md",
                                "---\nname: " + skill_name(n) + "\ndescription: d\n---\nbody\n");
  // Both children wait at the gate, so that their imports overlap.
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      (void)::read(gate[0], &byte, 1);
      int failures = 0;
      for (int n = child * kEach; n < (child + 1) * kEach; ++n)
        if (!skills_hub::lifecycle::import_local_skill(skill_name(n), {})) ++failures;
      ::_exit(failures);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  const auto deadline = std::chrono::steady_clock::now() + testing_support::sanitizer::time_limit(std::chrono::seconds(120));
  for (pid_t pid : children) EXPECT_EQ(reap(pid, deadline), 0) << "failed imports of child " << pid;

  auto registry = nlohmann::ordered_json::parse(
      testing_support::read_file(home / ".orvane-desk" / "skills-hub" / "registry.json"));
  std::set<std::string> ids;
  for (const auto& skill : registry["skills"]) ids.insert(skill["id"].get<std::string>());
  std::set<std::string> expected;
  for (int n = 0; n < 2 * kEach; ++n) expected.insert("local:" + skill_name(n));
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(registry["skills"].size(), expected.size());
}

}  // namespace hub_processes_tests

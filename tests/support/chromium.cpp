/*
 * Runs a headless Chromium on one URL for as long as the object lives, in a process group of its
 * own so that the destructor can end the browser together with its helper processes.
 */
#include "support/chromium.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/tied_child.hpp"

namespace testing_support {

namespace {
constexpr const char* kChromium = "/usr/bin/chromium";
}

bool HeadlessChromium::available() { return ::access(kChromium, X_OK) == 0; }

HeadlessChromium::HeadlessChromium(const std::string& url, const std::filesystem::path& profile,
                                   const std::vector<std::string>& extra_flags) {
  std::vector<std::string> args = {kChromium, "--headless", "--no-sandbox", "--disable-gpu",
                                   "--disable-background-networking", "--disable-component-update",
                                   "--disable-sync", "--no-first-run", "--user-data-dir=" + profile.string()};
  // Extra flags go before the URL, which stays the last argument.
  args.insert(args.end(), extra_flags.begin(), extra_flags.end());
  args.push_back(url);
  TiedSpawn spawn;
  spawn.argv = std::move(args);
  spawn.own_group = true;
  // the browser's own chatter stays out of the test log
  spawn.stdio[1] = {-1, "/dev/null", O_WRONLY};
  spawn.stdio[2] = {-1, "/dev/null", O_WRONLY};
  pid_ = spawn_tied(spawn);
}

HeadlessChromium::~HeadlessChromium() {
  // Needed before the negated kill: with 0 it would signal the test's own process group. The wait
  // afterwards reaps the child, leaving no zombie.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace testing_support

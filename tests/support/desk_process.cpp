#include "support/desk_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/npm_pins.hpp"
#include "support/sanitizer_allowance.hpp"
#include "support/temp_home.hpp"
#include "support/tied_child.hpp"

namespace testing_support {

namespace fs = std::filesystem;

std::uint64_t resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

DeskProcess::DeskProcess(const fs::path& home, std::map<std::string, std::string> extra_env,
                         std::vector<std::string> launcher, const fs::path& program)
    : home_(home) {
  std::map<std::string, std::string> env = {
      {"HOME", home.string()},
      {"PATH", system_path()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local" / "share").string()},
  };
  // The sanitizers' options (the suppressions above all) reach the desktop as
  // they reach the test.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env[name] = value;
  for (auto& [k, v] : extra_env) env[k] = v;
  TiedSpawn spawn;
  spawn.env.emplace();
  for (auto& [k, v] : env) spawn.env->push_back(k + "=" + v);
  spawn.argv = std::move(launcher);
  spawn.argv.push_back(program.empty() ? std::string(ORVANE_DESK_EXE) : program.string());
  spawn.stdio[0] = {-1, "/dev/null", O_RDONLY};
  spawn.stdio[1] = {-1, (home / "desk.stdout").string(), O_WRONLY | O_CREAT | O_APPEND};
  spawn.stdio[2] = {-1, (home / "desk.stderr").string(), O_WRONLY | O_CREAT | O_APPEND};
  pid_ = spawn_tied(spawn);
}

DeskProcess::~DeskProcess() {
  if (pid_ > 0 && !reaped_) {
    int st = 0;
    // A failed test tells whether the desktop had died under it, and how: a
    // closed channel alone does not say.
    bool died = ::waitpid(pid_, &st, WNOHANG) == pid_;
    if (!died) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    // An exception on its way to the test's end counts as a failure already.
    if (::testing::Test::HasFailure() || std::uncaught_exceptions() > 0) {
      auto err = stderr_text();
      // A sanitizer's report is shown from its start; other text by its end.
      auto report = std::min(err.find("ERROR: "), err.find("runtime error: "));
      if (report != std::string::npos) err = err.substr(err.rfind('\n', report) + 1, 12000);
      else if (err.size() > 4000) err = err.substr(err.size() - 4000);
      std::string how = !died           ? "still running at the end of the test"
                        : WIFSIGNALED(st) ? "had died of signal " + std::to_string(WTERMSIG(st))
                                          : "had exited with status " + std::to_string(WEXITSTATUS(st));
      std::fprintf(stderr, "[desk %d] %s; its standard error ends:\n%s\n", static_cast<int>(pid_), how.c_str(),
                   err.c_str());
    }
  }
}

std::optional<BridgeInfo> DeskProcess::wait_ready(std::chrono::milliseconds limit, const std::string& not_token) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (!reaped_ && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      return std::nullopt;
    }
    std::ifstream in(app_home() / "shell-bridge.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_object() && j.value("pid", 0L) == pid_ && j.value("token", "") != not_token) {
      return BridgeInfo{j.value("port", std::uint16_t(0)), j.value("token", ""), j.value("pid", 0L)};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

int DeskProcess::stop(int sig, std::chrono::milliseconds limit) {
  if (reaped_) return -1;
  // A sanitized desktop's exit takes longer: the leak check, and giving back
  // its shadow memory, both slower still on a loaded machine.
  limit = sanitizer::time_limit(limit);
  ::kill(pid_, sig);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A program that did not end is a fault to find later: say where each of its
  // threads waits and what it last wrote, since the scratch home goes with the test.
  std::string report = "desk " + std::to_string(pid_) + " still running " + std::to_string(limit.count()) +
                       " ms after signal " + std::to_string(sig) + "; its threads:\n";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
    auto field = [&](const char* name) {
      // The desktop may end while its threads are read: read_proc_file
      // answers what it got instead of throwing.
      std::string text = read_proc_file(task.path() / name);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      return text;
    };
    report += "  " + task.path().filename().string() + " " + field("comm") + " waits in " + field("wchan") + "\n";
  }
  auto err = stderr_text();
  if (err.size() > 4000) err = err.substr(err.size() - 4000);
  std::fprintf(stderr, "%sits standard error ends:\n%s\n", report.c_str(), err.c_str());
  return -1;
}

std::string DeskProcess::stderr_text() const { return read_file(home_ / "desk.stderr"); }

std::string without_dsh_autostart_failure(const std::string& text) {
  std::string kept;
  std::size_t i = 0;
  while (i < text.size()) {
    auto end = text.find('\n', i);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + i, end - i);
    if (!line.starts_with("[dsh] autostart failed: ")) kept.append(line);
    i = end;
  }
  return kept;
}

namespace {

std::optional<std::string> name_shown_in(const fs::path& folder,
                                         const std::function<bool(std::string_view)>& is_temporary) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  while (const dirent* e = ::readdir(dir.get()))
    if (is_temporary(e->d_name)) return std::string(e->d_name);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> kill_during_write(DeskProcess& desk, const fs::path& folder,
                                             const std::function<bool(std::string_view name)>& is_temporary,
                                             const std::function<void()>& write) {
  std::atomic<bool> ended{false};
  std::thread writer([&] {
    try {
      write();
    } catch (const std::exception&) {
      // The connection went with the process.
    }
    ended = true;
  });
  std::optional<std::string> seen;
  // Until the write ends on its own or its temporary shows: no time to wait
  // for but the write's own, so the folder is read as fast as it can be.
  while (!ended && !(seen = name_shown_in(folder, is_temporary))) std::this_thread::yield();
  if (seen) ::kill(desk.pid(), SIGKILL);
  desk.stop(SIGKILL);
  writer.join();
  if (seen && !fs::exists(fs::symlink_status(folder / *seen))) seen.reset();
  return seen;
}

}  // namespace testing_support

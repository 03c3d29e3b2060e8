// Finding an agent's executable, also where the process's own PATH does not list
// its folder, and turning it into a command started without any shell.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/adapter.hpp"

namespace engine::resolve {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long the default search folders are reused. npm's own answer is kept
// longer: for as long as npm's configuration stays as it was.
inline constexpr std::chrono::seconds kCacheLifetime{30};
// The npm prefix probe's limits.
inline constexpr std::chrono::milliseconds kNpmProbeTimeout{2000};
inline constexpr std::size_t kNpmProbeOutputCap = 16385;

// A program is a regular file the user may execute.
bool is_executable_file(const fs::path& path);
// Adds `dir` unless the list already holds the same text.
void push_unique_dir(std::vector<fs::path>& list, const fs::path& dir);
// Trimmed; "", "undefined" and "null" (any case) give nothing.
std::optional<std::string> npm_prefix_value(std::string_view text);
// Direct execution: the trimmed path is the program, with no leading arguments.
ProcessCommand command_for_executable(std::string_view path);
std::vector<fs::path> split_path_value(std::string_view value);
// Empty when a folder cannot be written into a PATH value.
std::string join_path_value(const std::vector<fs::path>& dirs);

struct ResolverConfig {
  // Environment as the resolver sees it (HOME, PATH, CODEX_HOME, npm prefix
  // variables). Default: the application's effective environment.
  std::function<std::optional<std::string>(const std::string&)> env = nullptr;
  // Folders a saved user or machine PATH adds; the desktop has none on Linux.
  std::function<std::vector<std::string>()> saved_path = nullptr;
  std::function<Clock::time_point()> now = nullptr;
  // Runs `npm config get prefix` with PATH set to `path_value`; answers its
  // trimmed output when it exited with 0 and stayed under the output cap.
  std::function<std::optional<std::string>(const fs::path& npm, const std::string& path_value)> npm_probe = nullptr;
};

class Resolver {
 public:
  explicit Resolver(ResolverConfig config = {});

  std::string engine_binary(const EngineSettings& settings, std::string_view id, const EngineServices& svc);
  std::string resolve_program(std::string_view text);
  std::optional<fs::path> find_on_path(std::string_view name, const std::optional<std::string>& hint);
  std::vector<fs::path> search_path(const std::optional<std::string>& hint, const std::vector<fs::path>& extra);
  std::string joined_search_path(const std::optional<std::string>& hint);
  std::string default_path_value();
  std::string path_dirs(const std::optional<std::string>& path_value);
  std::vector<fs::path> cached_search_dirs();
  // Computed afresh, npm probe included.
  std::vector<fs::path> default_search_dirs();

  // How many times the npm probe ran (the cache's effect is visible in tests).
  unsigned probe_runs() const { return probe_runs_; }

 private:
  // What npm's answer depends on: the programs, the PATH it runs with, the
  // variables that set its prefix or name its files, and those files' stat.
  struct NpmProbeKey {
    std::string npm;
    std::string path_value;
    std::string config;
    bool operator==(const NpmProbeKey&) const = default;
  };
  struct NpmProbeAnswer {
    NpmProbeKey key;
    std::optional<std::string> output;
    Clock::time_point at;
  };

  std::optional<std::string> env(const std::string& name) const;
  std::optional<fs::path> lookup(std::string_view name, const std::string& path_value) const;
  NpmProbeKey npm_probe_key(const fs::path& npm, const std::string& probe_path) const;
  std::optional<std::string> npm_prefix_output(const fs::path& npm, const std::string& probe_path);

  ResolverConfig config_;
  std::mutex cache_mutex_;
  std::optional<std::pair<std::vector<fs::path>, Clock::time_point>> cache_;
  // Held while the probe runs, so that a caller meanwhile waits for its answer
  // rather than starting a second npm.
  std::mutex probe_mutex_;
  std::optional<NpmProbeAnswer> probe_answer_;
  std::atomic<unsigned> probe_runs_{0};
};

// The process-wide resolver the application uses.
Resolver& default_resolver();
// Computes the default resolver's search folders (npm's answer included) on the
// blocking pool, so that the first turn finds them ready.
void warm_default_resolver();

// The process-wide spellings of the resolver's operations.
std::string engine_binary(const EngineSettings& settings, std::string_view id);
std::string resolve_program(std::string_view text);
std::optional<fs::path> find_on_path(std::string_view name, const std::optional<std::string>& hint);
std::string default_path_value();
std::string path_dirs(const std::optional<std::string>& path_value);
std::vector<fs::path> cached_search_dirs();

// The probe the default resolver runs: npm's answer worked out without npm
// where all it reads is plain (npm_prefix.hpp), else npm asked, bounded by the
// limits above.
std::optional<std::string> run_npm_prefix_probe(const fs::path& npm, const std::string& path_value);

}  // namespace engine::resolve

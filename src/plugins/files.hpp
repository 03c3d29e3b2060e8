// The registry's work on plugin files: the install walk and copy with their
// progress, the recovery of an interrupted install, the artwork rule and the
// two reads of an installed plugin's files.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plugins/manifest.hpp"
#include "util/result.hpp"

namespace event_sink { class EmitTarget; }

namespace plugins {

struct InstallProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool finished = false;
};

void emit_install_progress(event_sink::EmitTarget& emitter, const InstallProgress& progress);

// The running count of an install's copy: an event each time the count reaches
// the threshold, which then moves one step past the count.
class install_progress_callback {
 public:
  install_progress_callback(std::uint64_t total, std::function<void(const InstallProgress&)> emit);
  std::uint64_t step() const { return step_; }
  std::uint64_t done() const { return done_; }
  void operator()(std::uint64_t size);

 private:
  std::uint64_t done_ = 0;
  std::uint64_t next_ = 0;
  std::uint64_t step_ = 1;
  std::uint64_t total_ = 0;
  std::function<void(const InstallProgress&)> emit_;
};

// Regular files below the folder, depth first in the order the file system
// lists them. Links, special files (FIFOs, sockets, devices) and folders named
// .git or node_modules are passed over.
util::Result<std::vector<PluginFile>> collect_plugin_files(const std::filesystem::path& folder);
// Copies each listed file to the same relative path under `target`, calling
// `on_copied` with its size; the first failure ends it.
util::Status copy_plugin_files(const std::filesystem::path& source, const std::filesystem::path& target,
                               const std::vector<PluginFile>& files,
                               const std::function<void(std::uint64_t)>& on_copied);
// Puts a backup left by an interrupted swap back, then clears staging and backup.
util::Status recover_install_dirs(const std::filesystem::path& staging, const std::filesystem::path& backup,
                                  const std::filesystem::path& target);
util::Status remove_dir_if_exists(const std::filesystem::path& folder);

// The trimmed reference when it is an https URL or a plain relative path of an image.
std::optional<std::string> normalize_artwork_ref(const std::string& reference);
// The reference when it names a file of the plugin folder itself: no https
// address, no query or fragment.
std::optional<std::string> local_artwork_path(const std::string& reference);

// The body of plugin_read_file: main.js, styles.css or manifest.json of the installed folder.
util::Result<std::string> read_plugin_file(const std::filesystem::path& root, const std::string& id,
                                           const std::string& name);
// The body of plugin_read_artwork: a data URL of an image inside the installed folder.
util::Result<std::string> read_plugin_artwork(const std::filesystem::path& root, const std::string& id,
                                              const std::string& path);

}  // namespace plugins

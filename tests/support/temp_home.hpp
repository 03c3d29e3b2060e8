// Per-test folders. Fixtures that must pass the "not under the system temporary
// folder" rule live under the build tree, so every test folder is made there.
#pragma once
#include <filesystem>
#include <string>

namespace testing_support {

// A fresh, empty folder under <build>/test-scratch, removed on destruction.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& label = "t");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// Whether a process has ended: no /proc entry, or only a zombie waiting to be
// reaped (it may end while its stat file is read).
bool process_gone(long pid);

// Where the scripted peer programs of tests/peers are built.
std::filesystem::path peer_program(const std::string& name);

}  // namespace testing_support

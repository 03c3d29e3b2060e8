// Per-test folders. Fixtures that must pass the "not under the system temporary
// folder" rule live under the build tree, so every test folder is made there.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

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
// A file of /proc/<pid>/, or "" once the process is gone: one that ends
// between the open and the read fails the read (ESRCH).
std::string read_proc_file(const std::filesystem::path& path);
// The names in a folder, sorted by their bytes; none when it cannot be read.
std::vector<std::string> folder_names(const std::filesystem::path& folder);
// Every name below a folder (links not followed) with what it holds, one line
// each in byte order: "name = <bytes>" for a file, "name -> <target>" for a
// link, "name <dir>" for a folder, "name <special>" for anything else.
std::string tree_text(const std::filesystem::path& folder);

// `text` as one word for sh, in single quotes.
inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `statements` through the sqlite3 program on `db` (waiting up to 5 s for
// a lock, stopping at the first error) and answers what it printed; a failure
// fails the test with that output. Its script and output go in `scratch`.
std::string sqlite_script(const std::filesystem::path& db, const std::string& statements,
                          const std::filesystem::path& scratch);

// Whether a process has ended: no /proc entry, or only a zombie waiting to be
// reaped (it may end while its stat file is read).
bool process_gone(long pid);
// Waits until process_gone(pid); false when it is still there after `limit`.
bool wait_gone(long pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Where the scripted peer programs of tests/peers are built.
std::filesystem::path peer_program(const std::string& name);

}  // namespace testing_support

#include "support/temp_home.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/env.hpp"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// Fixtures for accepted paths must not lie under the system temporary folder,
// which the path checks refuse; a build tree there (a clone under /tmp) moves
// the scratch folders below the user's home instead.
bool build_under_tmp() {
  fs::path build(ORVANE_TEST_BINARY_DIR);
  auto first = build.begin();
  return first != build.end() && ++first != build.end() &&
         (*first == "tmp" || *first == "var" || *first == "private");
}

// The account's home from the password database, not HOME: the test program
// gives itself a HOME under this base, and a base taken from that HOME would
// nest again in every folder made after it (until a socket's name no longer
// fits). Taken once, so it stays the same whatever HOME becomes.
fs::path scratch_base() {
  static const fs::path base = [] {
    fs::path build(ORVANE_TEST_BINARY_DIR);
    if (!build_under_tmp()) return build / "test-scratch";
    auto home = platform::env::account_home_dir();
    if (!home) {
      const char* set = std::getenv("HOME");
      home = set && *set ? set : "/root";
    }
    auto tag = std::to_string(std::hash<std::string>{}(build.string()));
    return fs::path(*home) / ".cache" / "orvane-test-scratch" / tag;
  }();
  return base;
}

}  // namespace

ScratchDir::ScratchDir(const std::string& label) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  auto base = scratch_base();
  fs::create_directories(base);
  for (;;) {
    auto name = label + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                std::to_string(rd() % 100000);
    auto p = base / name;
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p;
      break;
    }
  }
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // make read-only test folders removable again
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string tree_text(const fs::path& folder) {
  std::vector<std::string> rows;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = it->path().lexically_relative(folder).string();
    if (it->is_symlink())
      rows.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
    else if (it->is_directory())
      rows.push_back(rel + " <dir>");
    else if (it->is_regular_file())
      rows.push_back(rel + " = " + read_file(it->path()));
    else
      rows.push_back(rel + " <special>");
  }
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (auto& r : rows) out += r + "\n";
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string read_proc_file(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    return {};
  }
}

std::string sqlite_script(const fs::path& db, const std::string& statements, const fs::path& scratch) {
  static std::atomic<int> next{0};
  const auto stem = "sqlite-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
  const auto script = scratch / (stem + ".sql"), output = scratch / (stem + ".out");
  write_file(script, ".timeout 5000\n" + statements + "\n");
  const auto command = "sqlite3 -bail " + shell_quote(db.string()) + " < " + shell_quote(script.string()) + " > " +
                       shell_quote(output.string()) + " 2>&1";
  const int status = std::system(command.c_str());
  auto out = read_file(output);
  EXPECT_EQ(status, 0) << command << ": " << out;
  std::error_code ec;
  fs::remove(script, ec);
  fs::remove(output, ec);
  return out;
}

bool process_gone(long pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

bool wait_gone(long pid, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; !process_gone(pid);) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

fs::path peer_program(const std::string& name) {
  fs::path built = fs::path(ORVANE_TEST_BINARY_DIR) / "peers" / name;
  if (!build_under_tmp()) return built;
  // The settings refuse programs under the temporary folder, and tests name
  // peers there as agent programs: a build tree under /tmp hands out a copy
  // beside the scratch folders. Parallel test processes each copy to a name of
  // their own and rename it into place, so none sees a half-written program.
  std::error_code ec;
  auto dir = scratch_base() / "peers";
  fs::create_directories(dir, ec);
  auto copy = dir / name;
  auto built_size = fs::file_size(built, ec);
  if (!ec && fs::file_size(copy, ec) == built_size && !ec &&
      fs::last_write_time(copy, ec) >= fs::last_write_time(built))
    return copy;
  static std::atomic<unsigned> counter{0};
  auto temp = dir / (name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::copy_file(built, temp, fs::copy_options::overwrite_existing);
  fs::rename(temp, copy);
  return copy;
}

}  // namespace testing_support

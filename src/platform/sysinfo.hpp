// Memory, processor and process figures read from /proc. The root is
// injectable so a fixture tree can stand in for the real one.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::sysinfo {

struct MemoryInfo {
  std::uint64_t total = 0;       // bytes
  std::uint64_t available = 0;   // bytes
  std::uint64_t swap_total = 0;  // bytes
  std::uint64_t swap_used = 0;   // bytes
};

// Cumulative processor time of the whole machine, in clock ticks.
struct CpuTimes {
  std::uint64_t idle = 0;   // idle + iowait
  std::uint64_t total = 0;  // every field of the "cpu" line
};

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string name;
  std::optional<std::uint32_t> ppid;
};

struct ProcessTimes {
  std::uint64_t start_time_s = 0;  // seconds since the epoch; 0 when unreadable
  std::uint64_t cpu_time_ms = 0;   // user + system
  std::uint64_t rss_bytes = 0;     // 0 when not read
};

// A listening TCP socket (state 0A of /proc/net/tcp or tcp6, or as the kernel's
// socket dump lists it) and the process holding it, found through
// /proc/<pid>/fd; none when no readable process does.
struct PortListener {
  std::uint64_t inode = 0;
  bool ipv6 = false;
  std::optional<std::uint32_t> pid;
};

class ProcFs {
 public:
  explicit ProcFs(std::filesystem::path root = "/proc");

  std::optional<MemoryInfo> memory() const;
  std::optional<CpuTimes> cpu_times() const;
  // Logical processors listed in stat ("cpuN" lines); 0 when unknown.
  unsigned logical_cpu_count() const;
  // Every numeric entry with a readable stat line.
  std::vector<ProcessEntry> processes() const;
  std::optional<ProcessEntry> process(std::uint32_t pid) const;
  std::optional<ProcessTimes> times(std::uint32_t pid) const;
  // Clock ticks after boot (field 22 of the stat line), which tell a reused pid apart.
  std::optional<std::uint64_t> start_ticks(std::uint32_t pid) const;
  // The argument words of /proc/<pid>/cmdline; none when unreadable.
  std::optional<std::vector<std::string>> cmdline(std::uint32_t pid) const;
  // The real user id of the Uid line of /proc/<pid>/status.
  std::optional<std::uint32_t> owner_uid(std::uint32_t pid) const;
  // Listeners on the local TCP port, IPv4 rows first, each socket once in row order.
  std::vector<PortListener> tcp_listeners(std::uint16_t port) const;
  // True only when the IPv4 listeners could be read and neither they nor the
  // IPv6 ones (absent where IPv6 is off) hold a socket listening on the port.
  bool nothing_listens_on(std::uint16_t port) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  // The listeners of one family; none when neither the kernel nor the table answers.
  std::optional<std::vector<PortListener>> listeners_of_family(bool ipv6, std::uint16_t port) const;
  std::filesystem::path root_;
  long ticks_per_second_;
  long page_size_;
};

}  // namespace platform::sysinfo

/*
 * Turns the text files of a proc tree into figures for memory, processor time, processes and
 * listening TCP sockets. Queries read their files anew and keep nothing between calls; the object
 * holds just the root and two system constants. Text goes from slurp through split_ws and
 * parse_u64, and per-process figures mostly through read_stat. A process may vanish at any moment,
 * so a file that cannot be read is an ordinary empty result, not an error. Listener queries ask
 * the kernel first when the root is /proc, then tcp_listeners finds the holders by matching socket
 * inodes against descriptor links.
 */
#include "platform/sysinfo.hpp"

#include "platform/sock_diag.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace platform::sysinfo {

namespace fs = std::filesystem;

namespace {

// Reads up to the end of the stream rather than by file size, since /proc files report a size of
// 0. An empty file gives an empty string; nullopt means the open failed.
std::optional<std::string> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads the leading digits and ignores what follows, so "123 kB" gives 123. Blanks or a sign in
// front, no digits, or a value beyond 64 bits give nullopt. A caller that needs the whole string
// to be a number must check that itself.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return v;
}

// The pieces are views into the caller's text, which must outlive them.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
    // Trailing blanks bring i to the end with nothing after them; without this test they would add
    // an empty piece.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The comm field of a stat line may hold spaces and parentheses: it runs from
// the first '(' to the last ')'.
struct StatLine {
  std::string name;
  std::vector<std::string_view> rest;  // fields after the name, starting with state
  // Owns the characters that rest points into. A copied StatLine would have views into the
  // original's text.
  std::string text;
};

std::optional<StatLine> read_stat(const fs::path& p) {
  auto text = slurp(p);
  if (!text) return std::nullopt;
  StatLine line;
  // The text moves to its lasting place before views are cut from it. With 22 fields it is too
  // long for a string's inline buffer, so moving the StatLine out hands over the same heap block
  // and the views stay valid.
  line.text = std::move(*text);
  auto open = line.text.find('(');
  auto close = line.text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  // For "7 (a) b) S 1" open is 2 and close is 7, so four characters from 3 on give "a) b".
  line.name = line.text.substr(open + 1, close - open - 1);
  line.rest = split_ws(std::string_view(line.text).substr(close + 1));
  // Callers index rest up to 19 without a check of their own; this test makes that valid.
  if (line.rest.size() < 22) return std::nullopt;
  return line;
}

std::optional<std::uint64_t> boot_time(const fs::path& root) {
  auto text = slurp(root / "stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string l;
  while (std::getline(in, l)) {
    if (l.rfind("btime ", 0) == 0) return parse_u64(std::string_view(l).substr(6));
  }
  return std::nullopt;
}

}  // namespace

ProcFs::ProcFs(fs::path root)
    : root_(std::move(root)), ticks_per_second_(::sysconf(_SC_CLK_TCK)), page_size_(::sysconf(_SC_PAGESIZE)) {
  // sysconf answers -1 on failure. The fallback also keeps the divisions in times() away from zero
  // and from a negative rate.
  if (ticks_per_second_ <= 0) ticks_per_second_ = 100;
  if (page_size_ <= 0) page_size_ = 4096;
}

std::optional<MemoryInfo> ProcFs::memory() const {
  auto text = slurp(root_ / "meminfo");
  if (!text) return std::nullopt;
  std::optional<std::uint64_t> total, available, swap_total, swap_free;
  std::istringstream in(*text);
  std::string l;
  while (std::getline(in, l)) {
    auto fields = split_ws(l);
    if (fields.size() < 2) continue;
    auto v = parse_u64(fields[1]);
    if (!v) continue;
    // Lines are matched by label, so their order does not matter; a label that is absent ends up
    // as 0 below.
    std::uint64_t bytes = *v * 1024;  // the kernel writes kB
    if (fields[0] == "MemTotal:") total = bytes;
    else if (fields[0] == "MemAvailable:") available = bytes;
    else if (fields[0] == "SwapTotal:") swap_total = bytes;
    else if (fields[0] == "SwapFree:") swap_free = bytes;
  }
  MemoryInfo m;
  m.total = total.value_or(0);
  m.available = available.value_or(0);
  m.swap_total = swap_total.value_or(0);
  std::uint64_t free = swap_free.value_or(0);
  // Guards the unsigned subtraction against wrapping. A total of 2048 kB with 512 kB free gives
  // 1536 kB, stored as 1572864 bytes.
  m.swap_used = m.swap_total > free ? m.swap_total - free : 0;
  return m;
}

std::optional<CpuTimes> ProcFs::cpu_times() const {
  auto text = slurp(root_ / "stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string l;
  while (std::getline(in, l)) {
    // The blank after "cpu" selects the line that sums all processors and passes over "cpu0",
    // "cpu1" and so on.
    if (l.rfind("cpu ", 0) != 0) continue;
    auto fields = split_ws(l);
    CpuTimes t;
    // For "cpu 10 0 5 80 5 0 0 0 3 0" the total is 100 and idle is 80 + 5 = 85; the guest 3 is
    // left out. An unreadable field counts as 0.
    for (std::size_t i = 1; i < fields.size(); ++i) {
      auto v = parse_u64(fields[i]).value_or(0);
      // guest time is already counted in user time
      if (i <= 8) t.total += v;
      if (i == 4 || i == 5) t.idle += v;
    }
    return t;
  }
  return std::nullopt;
}

unsigned ProcFs::logical_cpu_count() const {
  auto text = slurp(root_ / "stat");
  if (!text) return 0;
  unsigned n = 0;
  std::istringstream in(*text);
  std::string l;
  while (std::getline(in, l)) {
    // The digit after "cpu" tells a processor's own line from the summing line; the size test
    // comes first so that l[3] exists.
    if (l.size() > 3 && l.rfind("cpu", 0) == 0 && l[3] >= '0' && l[3] <= '9') ++n;
  }
  return n;
}

std::optional<ProcessEntry> ProcFs::process(std::uint32_t pid) const {
  auto st = read_stat(root_ / std::to_string(pid) / "stat");
  if (!st) return std::nullopt;
  ProcessEntry e;
  e.pid = pid;
  e.name = st->name;
  // rest[1] is the parent id; 0 means the kernel records no parent
  if (auto pp = parse_u64(st->rest[1]); pp && *pp != 0) e.ppid = static_cast<std::uint32_t>(*pp);
  return e;
}

std::vector<ProcessEntry> ProcFs::processes() const {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  // A failed step sets ec and ends the walk; the entries gathered until then are still returned.
  for (auto it = fs::directory_iterator(root_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().string();
    auto pid = parse_u64(name);
    // Since parse_u64 stops at the first non-digit, the name is compared with the number written
    // back: "12ab" and "007" are dropped.
    if (!pid || std::to_string(*pid) != name || *pid > UINT32_MAX) continue;
    // A process that ended after its directory was listed yields nothing here and is left out.
    if (auto e = process(static_cast<std::uint32_t>(*pid))) out.push_back(std::move(*e));
  }
  return out;
}

std::optional<ProcessTimes> ProcFs::times(std::uint32_t pid) const {
  auto dir = root_ / std::to_string(pid);
  auto st = read_stat(dir / "stat");
  if (!st) return std::nullopt;
  ProcessTimes t;
  // rest[0] is field 3 (state): utime is field 14, stime 15, starttime 22
  auto utime = parse_u64(st->rest[11]).value_or(0);
  auto stime = parse_u64(st->rest[12]).value_or(0);
  // Multiplying before dividing keeps the fractions of a second: 7 ticks at 100 per second give 70
  // ms, where dividing first would give 0.
  t.cpu_time_ms = (utime + stime) * 1000 / std::uint64_t(ticks_per_second_);
  if (auto start = parse_u64(st->rest[19]); start) {
    // The start is counted in ticks after boot, so the boot time is added: a boot at 1000 and 250
    // ticks at 100 per second give 1002, cut to whole seconds.
    if (auto bt = boot_time(root_)) t.start_time_s = *bt + *start / std::uint64_t(ticks_per_second_);
  }
  // The second field of statm is the resident size in pages. A failure here leaves rss_bytes at 0
  // and keeps the other figures.
  if (auto statm = slurp(dir / "statm")) {
    auto fields = split_ws(*statm);
    if (fields.size() >= 2) t.rss_bytes = parse_u64(fields[1]).value_or(0) * std::uint64_t(page_size_);
  }
  return t;
}

std::optional<std::uint64_t> ProcFs::start_ticks(std::uint32_t pid) const {
  auto st = read_stat(root_ / std::to_string(pid) / "stat");
  if (!st) return std::nullopt;
  // Left in raw ticks, which separate two starts within the same second; the start time from
  // times() cannot.
  return parse_u64(st->rest[19]);
}

std::optional<std::vector<std::string>> ProcFs::cmdline(std::uint32_t pid) const {
  auto text = slurp(root_ / std::to_string(pid) / "cmdline");
  if (!text) return std::nullopt;
  // An empty file gives an empty list, as for kernel threads, which differs from nullopt.
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text->size()) {
    auto end = text->find('\0', at);
    // A last word without a terminator runs to the end of the text. For "ls\0-l\0" the words start
    // at 0 and 3, and at then reaches the size 6, so the final NUL adds no empty word.
    if (end == std::string::npos) end = text->size();
    words.push_back(text->substr(at, end - at));
    at = end + 1;
  }
  return words;
}

std::optional<std::uint32_t> ProcFs::owner_uid(std::uint32_t pid) const {
  auto text = slurp(root_ / std::to_string(pid) / "status");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string l;
  while (std::getline(in, l)) {
    if (l.rfind("Uid:", 0) != 0) continue;
    auto fields = split_ws(std::string_view(l).substr(4));
    if (fields.empty()) return std::nullopt;
    auto v = parse_u64(fields[0]);
    // A value beyond 32 bits is refused, as the cast would turn it into some other user's id.
    if (!v || *v > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  }
  return std::nullopt;
}

namespace {

// Rows of /proc/net/tcp[6]: "sl local_address rem_address st ... uid timeout inode".
void collect_listening(const std::optional<std::string>& table, std::uint16_t port, bool ipv6,
                       std::vector<PortListener>& out) {
  if (!table) return;
  std::istringstream in(*table);
  std::string l;
  std::getline(in, l);  // the heading
  while (std::getline(in, l)) {
    auto f = split_ws(l);
    // State 0A is TCP_LISTEN in hexadecimal. The size test covers f[9], the inode column.
    if (f.size() < 10 || f[3] != "0A") continue;
    auto colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    // Ports are written in hexadecimal after the last colon: "0100007F:1F90" gives 1F90, which is
    // 8080.
    auto hex = f[1].substr(colon + 1);
    unsigned value = 0;
    auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
    if (ec != std::errc() || p != hex.data() + hex.size() || value != port) continue;
    auto inode = parse_u64(f[9]);
    if (!inode || *inode == 0) continue;
    bool seen = false;
    for (auto& e : out) seen = seen || e.inode == *inode;
    if (!seen) out.push_back({*inode, ipv6, std::nullopt});
  }
}

// The sockets of one family listening on `port`, asked of the kernel: a dump
// of listening sockets alone walks only the table of listeners. Nothing when
// the kernel does not answer such a dump.
std::optional<std::vector<PortListener>> kernel_listeners(int family, std::uint16_t port) {
  inet_diag_req_v2 ask{};
  ask.sdiag_family = static_cast<std::uint8_t>(family);
  ask.sdiag_protocol = IPPROTO_TCP;
  // The field is a mask with one bit for each state number, so the state is shifted, not assigned.
  ask.idiag_states = 1u << TCP_LISTEN;
  ask.id.idiag_sport = htons(port);  // listeners of other ports are passed over in the kernel
  std::vector<PortListener> found;
  const bool whole = sock_diag::ask(ask, true, [&](const inet_diag_msg& msg) {
    // Replies are checked again here, so the result does not rest on the kernel having applied the
    // port and state filter.
    if (msg.idiag_state != TCP_LISTEN || ntohs(msg.id.idiag_sport) != port || msg.idiag_inode == 0) return;
    bool seen = false;
    for (auto& e : found) seen = seen || e.inode == msg.idiag_inode;
    if (!seen) found.push_back({msg.idiag_inode, family == AF_INET6, std::nullopt});
  });
  // An incomplete dump is discarded whole: a listener missing from it would make the port look
  // free.
  if (!whole) return std::nullopt;
  return found;
}

}  // namespace

// The system's own /proc is asked through the kernel's socket dump; another
// root (a copy of its files) is read.
std::optional<std::vector<PortListener>> ProcFs::listeners_of_family(bool ipv6, std::uint16_t port) const {
  // An empty list is still an answer and is returned; only a failed dump falls through to the
  // table. The path is compared as written, so "/proc/" goes to the table as well.
  if (root_ == "/proc")
    if (auto asked = kernel_listeners(ipv6 ? AF_INET6 : AF_INET, port)) return asked;
  auto table = slurp(root_ / "net" / (ipv6 ? "tcp6" : "tcp"));
  if (!table) return std::nullopt;
  std::vector<PortListener> out;
  collect_listening(table, port, ipv6, out);
  return out;
}

bool ProcFs::nothing_listens_on(std::uint16_t port) const {
  auto v4 = listeners_of_family(false, port);
  // Without the IPv4 answer the port's state is unknown, and false is the cautious reply.
  if (!v4) return false;
  auto v6 = listeners_of_family(true, port);
  return v4->empty() && (!v6 || v6->empty());
}

std::vector<PortListener> ProcFs::tcp_listeners(std::uint16_t port) const {
  std::vector<PortListener> out;
  for (bool ipv6 : {false, true})
    if (auto some = listeners_of_family(ipv6, port))
      for (auto& e : *some) {
        bool seen = false;
        for (auto& o : out) seen = seen || o.inode == e.inode;
        if (!seen) out.push_back(e);
      }
  if (out.empty()) return out;
  // Counts the sockets still without a holder, so the walk over processes and descriptors can stop
  // once it reaches 0.
  std::size_t left = out.size();
  std::error_code ec;
  for (auto it = fs::directory_iterator(root_, ec); left && !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().string();
    auto pid = parse_u64(name);
    if (!pid || std::to_string(*pid) != name || *pid > UINT32_MAX) continue;
    std::error_code fd_ec;
    // Other users' descriptors are not readable: their sockets stay without a holder.
    for (auto fd = fs::directory_iterator(it->path() / "fd", fd_ec); !fd_ec && fd != fs::directory_iterator();
         fd.increment(fd_ec)) {
      std::error_code link_ec;
      auto target = fs::read_symlink(fd->path(), link_ec).string();
      // The prefix test comes before back(), which needs a non-empty string.
      if (link_ec || target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
      // "socket:[12345]" has 14 characters: 8 are skipped and 14 - 9 = 5 are kept, giving "12345".
      auto inode = parse_u64(std::string_view(target).substr(8, target.size() - 9));
      if (!inode) continue;
      for (auto& e : out) {
        // Several processes can share one socket, for instance after a fork. The first one found
        // keeps it, and left drops once per socket.
        if (e.inode != *inode || e.pid) continue;
        e.pid = static_cast<std::uint32_t>(*pid);
        --left;
      }
    }
  }
  return out;
}

}  // namespace platform::sysinfo

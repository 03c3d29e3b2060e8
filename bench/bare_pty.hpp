// The terminal benchmarks' data and baseline: 200 MiB of base64 in 76-column
// lines, and the same `cat` into a bare pty drained by a plain reader.
#pragma once
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "util/base64.hpp"

namespace bench_pty {

namespace fs = std::filesystem;

inline constexpr std::size_t kBytes = 200u << 20;

// Made once and kept for later runs.
inline fs::path data_file() {
  auto path = fs::temp_directory_path() / "orvane-bench-terminal.b64";
  std::error_code ec;
  if (auto size = fs::file_size(path, ec); !ec && size >= kBytes) return path;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(42);
  std::string raw(57 * 1024, '\0');
  std::size_t written = 0;
  while (written < kBytes) {
    for (auto& c : raw) c = static_cast<char>(rng());
    auto text = util::base64_encode(raw);
    std::string lines;
    for (std::size_t i = 0; i < text.size(); i += 76) lines.append(text, i, 76).push_back('\n');
    out << lines;
    written += lines.size();
  }
  return path;
}

// The same bytes into a bare pty, read by a plain loop: what the terminal path costs on top.
inline double bare_pty_seconds(const fs::path& file, std::size_t& read_bytes) {
  auto pty = platform::pty::Pty::open({24, 80});
  if (!pty) return -1;
  platform::process::SpawnOptions o;
  o.program = "/bin/cat";
  o.args = {file.string()};
  o.controlling_terminal = pty->child_fd();
  auto start = std::chrono::steady_clock::now();
  auto child = platform::process::spawn(o);
  if (!child) return -1;
  pty->close_child();
  int fd = pty->controlling_fd();
  char buf[8192];
  read_bytes = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      read_bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    break;  // EIO: cat has ended and no holder of the child side is left
  }
  (void)child->wait();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench_pty

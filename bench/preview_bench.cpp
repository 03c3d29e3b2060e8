// Byte ranges of a 2 GB sparse file through the running desktop's preview
// scheme: the time to the first body byte and the program's peak memory, then
// one whole-file read to the end. The body is streamed, so memory stays flat.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "desk_launch.hpp"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Starts the desktop program on a private home, registers a folder holding a 2 GiB file over its
// websocket, then fetches that file through raw HTTP sockets. It times 200 range requests to their
// first body byte and one read of the whole file, and samples the process's peak memory before,
// between and after. The port and token come from the runtime file, so nothing can be fetched
// until the program has written it.
double peak_rss_mb_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The text after the label is a number in kB; stod skips the blanks before it and stops at the
  // unit, so 204800 kB gives 200. Without such a line the result is 0.
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Returns a connected loopback socket that the caller must close, or -1 after closing it here.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one GET and reads `want` body bytes (all when 0): the seconds to the
// first body byte and the body bytes read.
std::pair<double, std::uint64_t> fetch(std::uint16_t port, const std::string& target, const std::string& range,
                                       std::uint64_t want) {
  int fd = connect_to(port);
  if (fd < 0) return {0, 0};
  // Connection: close matters for the whole-file read: it ends when recv returns 0, which needs
  // the server to close. The Range header is left out when range is empty.
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: pallix-preview.localhost:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + (range.empty() ? "" : "Range: " + range + "\r\n") + "\r\n";
  auto start = Clock::now();
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::vector<char> buf(1 << 20);
  std::string head;
  std::uint64_t body = 0;
  double first = 0;
  bool in_body = false;
  for (;;) {
    auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    std::size_t from = 0;
    if (!in_body) {
      head.append(buf.data(), static_cast<std::size_t>(n));
      auto end = head.find("\r\n\r\n");
      // The headers may arrive in several pieces, so they are gathered until the blank line is
      // found.
      if (end == std::string::npos) continue;
      in_body = true;
      // Finds where the body starts in this chunk. With 200 bytes gathered before, a chunk of 500
      // and the blank line at 396, 300 body bytes are in hand, so from is 200.
      from = static_cast<std::size_t>(n) - (head.size() - end - 4);
    }
    // Stamped once, by the first chunk that holds body bytes; a chunk ending exactly at the blank
    // line does not count.
    if (static_cast<std::size_t>(n) > from && body == 0)
      first = std::chrono::duration<double>(Clock::now() - start).count();
    body += static_cast<std::size_t>(n) - from;
    // The total may pass want, since a chunk is counted whole; a want of 0 reads to the end.
    if (want && body >= want) break;
  }
  ::close(fd);
  return {first, body};
}

void BM_PreviewRangesOfALargeFile(benchmark::State& state) {
  auto home = fs::current_path() / ("preview-bench-" + std::to_string(::getpid()));
  fs::remove_all(home);
  auto ws = home / "media";
  fs::create_directories(ws);
  const std::uint64_t size = 2ull << 30;
  {
    std::ofstream(ws / "big.mp4").close();
    // Extends the empty file without writing its contents, so setup stays quick and a file system
    // with sparse files stores almost nothing.
    fs::resize_file(ws / "big.mp4", size);
  }
  pid_t pid = bench_desk::spawn(home);
  // Ends the program and waits for it before deleting its home, so it is not still using the
  // files. The early return and the normal end both go through here.
  auto finish = [&] {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(home);
  };

  auto rt = bench_desk::wait_runtime_file(home, 40000);
  if (!bench_desk::is_up(rt)) {
    state.SkipWithError("the desktop did not come up");
    return finish();
  }
  std::uint16_t port = rt["port"];
  std::string token = rt["token"];
  {
    asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ch(io);
    beast::get_lowest_layer(ch).connect({asio::ip::make_address("127.0.0.1"), port});
    ch.handshake("localhost:" + std::to_string(port), "/ipc?label=main&token=" + token);
    beast::flat_buffer hello, answer;
    // The server's first message is read off so that the next read gets the reply to the command.
    ch.read(hello);
    nlohmann::json call{{"type", "invoke"}, {"id", 1}, {"cmd", "add_workspace"}, {"args", {{"path", ws.string()}}}};
    ch.write(asio::buffer(call.dump()));
    // Waits for the reply before any fetch is made; the channel then closes with this block, ahead
    // of the measurements.
    ch.read(answer);
  }
  // The path is absolute, so it already begins with the slash that a request target needs.
  const std::string target = (ws / "big.mp4").string() + "?token=" + token;
  for (auto _ : state) {
    // The kernel's peak figure does not fall on its own, so the three samples show how much each
    // phase added.
    state.counters["peak_rss_start_MB"] = peak_rss_mb_of(pid);
    std::vector<double> firsts;
    for (int i = 0; i < 200; ++i) {
      // Steps of 10,737,418 bytes over the file; the last offset still leaves over 10 MB, well
      // above the 64 KiB that is read.
      auto offset = (size / 200) * static_cast<std::uint64_t>(i);
      // The range is open-ended, so the fetch ends by closing the socket after 64 KiB, not by
      // reaching the end of the reply.
      firsts.push_back(fetch(port, target, "bytes=" + std::to_string(offset) + "-", 64 * 1024).first);
    }
    std::sort(firsts.begin(), firsts.end());
    state.counters["first_byte_median_us"] = firsts[firsts.size() / 2] * 1e6;
    state.counters["peak_rss_ranges_MB"] = peak_rss_mb_of(pid);
    auto start = Clock::now();
    auto [first, bytes] = fetch(port, target, "", 0);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Bytes to MiB per second: 2 GiB in 2 s gives 1024.
    state.counters["whole_file_MBps"] = static_cast<double>(bytes) / (1 << 20) / secs;
    state.counters["whole_file_GB_read"] = static_cast<double>(bytes) / (1 << 30);
    state.counters["peak_rss_whole_MB"] = peak_rss_mb_of(pid);
  }
  finish();
}
BENCHMARK(BM_PreviewRangesOfALargeFile)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// The remote /ws session beside the desktop bridge, with 64 calls in flight on
// each and, as a burst, with every call of a round written at once, for two
// commands both channels run: get_app_settings, which both answer from
// memory, and clipboard_file_paths, which the bridge runs on its main thread.
// Beside them, a one-thread server of the same framing that answers every
// call at once with the bridge's answer to it: what a reader could do at best
// with the same client. One desktop, one client of the same making for every
// side, rounds alternating; the figures are medians, the ratios /ws over the
// bridge and the bridge over that server. And host_app_version, which the
// bridge answers from memory on the thread that reads it, beside that server
// alone: every call of a round written in one send, waves of 64 written at
// once, 64 in flight; with the burst of a command the bridge runs on its main
// thread beside it, so that the hand-over stays measured.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <nlohmann/json.hpp>

#include "common.hpp"
#include "core_split.hpp"
#include "desk_channel.hpp"
#include "measured_channel.hpp"

namespace {

using PipeClock = std::chrono::steady_clock;

struct PipelinedRound {
  double per_second = 0;
  bool ended = false;  // the channel ended, or an answer came twice or not at all
};

// The answers to the calls of ids [first, first + total), each expected once.
class RoundAnswers {
 public:
  RoundAnswers(std::uint64_t first, int total) : first_(first), seen_(static_cast<std::size_t>(total)) {}
  // Reads up to the next answer; false when the channel ended or the answer
  // came twice or under an id of no call of the round.
  bool next(bench_desk::MeasuredChannel& ch) {
    for (;;) {
      auto text = ch.next_text();
      if (!text) return false;
      if (text->find(R"("type":"response")") == std::string_view::npos) continue;
      std::uint64_t id = 0;
      if (auto at = text->find(R"("id":)"); at != std::string_view::npos)
        std::from_chars(text->data() + at + 5, text->data() + text->size(), id);
      if (id < first_ || id - first_ >= seen_.size() || seen_[std::size_t(id - first_)]) return false;
      seen_[std::size_t(id - first_)] = true;
      return true;
    }
  }

 private:
  std::uint64_t first_;
  std::vector<bool> seen_;
};

// One connection on a loopback port, served by one thread with blocking
// calls: what has arrived is taken apart frame by frame, each call answered
// with the text kept for its command, and all the answers to it sent in one
// write. The client's upgrade is answered without a look at its key, which
// the measured client never checks.
class EchoServer {
 public:
  // The payload each command is answered with, by name; served on `cpu`
  // unless it is negative.
  explicit EchoServer(std::map<std::string, std::string, std::less<>> payloads, int cpu = -1)
      : payloads_(std::move(payloads)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, cpu] {
      if (cpu >= 0) (void)bench_cores::pin_this_thread(cpu);
      serve();
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (int fd = conn_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    conn_ = fd;
    // As the desktop's sockets: small frames go out at once.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> in(64u << 10);
    std::size_t end = 0;
    std::string out;
    // The upgrade.
    for (;;) {
      auto n = ::recv(fd, in.data() + end, in.size() - end, 0);
      if (n <= 0) return finish(fd);
      end += std::size_t(n);
      if (std::string_view(in.data(), end).find("\r\n\r\n") != std::string_view::npos) break;
    }
    send_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    end = 0;
    for (;;) {
      auto n = ::recv(fd, in.data() + end, in.size() - end, 0);
      if (n <= 0) return finish(fd);
      end += std::size_t(n);
      std::size_t at = 0;
      out.clear();
      while (end - at >= 6) {
        auto* p = reinterpret_cast<unsigned char*>(in.data() + at);
        std::size_t len = p[1] & 0x7f, head = 6;
        if (len == 126) {
          if (end - at < 8) break;
          len = std::size_t(p[2]) << 8 | p[3];
          head = 8;
        } else if (len == 127) {
          return finish(fd);  // no call is that large
        }
        if (end - at < head + len) break;
        char* payload = in.data() + at + head;
        for (std::size_t i = 0; i < len; ++i) payload[i] = char(payload[i] ^ p[head - 4 + (i & 3)]);
        if ((p[0] & 0x0f) == 1) answer(std::string_view(payload, len), out);
        at += head + len;
      }
      std::memmove(in.data(), in.data() + at, end - at);
      end -= at;
      send_all(fd, out);
    }
  }

  void answer(std::string_view call, std::string& out) {
    auto id_at = call.find(R"("id":)");
    auto cmd_at = call.find(R"("cmd":")");
    if (id_at == std::string_view::npos || cmd_at == std::string_view::npos) return;
    auto id = call.substr(id_at + 5, call.find_first_of(",}", id_at + 5) - id_at - 5);
    cmd_at += 7;
    auto it = payloads_.find(call.substr(cmd_at, call.find('"', cmd_at) - cmd_at));
    if (it == payloads_.end()) return;
    constexpr std::string_view kHead = R"({"type":"response","id":)", kMid = R"(,"ok":true,"payload":)";
    std::size_t size = kHead.size() + id.size() + kMid.size() + it->second.size() + 1;
    out.push_back(char(0x81));
    if (size < 126) {
      out.push_back(char(size));
    } else if (size < 65536) {
      out.push_back(char(126));
      out.push_back(char(size >> 8));
      out.push_back(char(size & 0xff));
    } else {
      out.push_back(char(127));
      for (int i = 7; i >= 0; --i) out.push_back(char((std::uint64_t(size) >> (8 * i)) & 0xff));
    }
    out.append(kHead).append(id).append(kMid).append(it->second).push_back('}');
  }

  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(std::size_t(n));
    }
  }

  void finish(int fd) {
    conn_ = -1;
    ::close(fd);
  }

  std::map<std::string, std::string, std::less<>> payloads_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> conn_{-1};
  std::thread thread_;
};

// The payload of the channel's answer to one call of `cmd`, as it was sent.
std::optional<std::string> answer_payload(bench_desk::MeasuredChannel& ch, const std::string& cmd, std::uint64_t id) {
  ch.call(id, cmd);
  for (;;) {
    auto text = ch.next_text();
    if (!text) return std::nullopt;
    constexpr std::string_view kMid = R"(,"ok":true,"payload":)";
    auto at = text->find(kMid);
    if (text->find(R"("type":"response")") == std::string_view::npos) continue;
    if (at == std::string_view::npos || text->back() != '}') return std::nullopt;
    return std::string(text->substr(at + kMid.size(), text->size() - at - kMid.size() - 1));
  }
}

double per_second(int calls, PipeClock::time_point start) {
  return calls / std::chrono::duration<double>(PipeClock::now() - start).count();
}

// Calls per second with `depth` in flight.
PipelinedRound pipelined_rate(bench_desk::MeasuredChannel& ch, const std::string& cmd, int total, int depth,
                              std::uint64_t& next_id) {
  PipelinedRound round;
  RoundAnswers answers(next_id, total);
  auto start = PipeClock::now();
  int sent = 0;
  for (; sent < depth && sent < total; ++sent) ch.call(next_id++, cmd);
  for (int answered = 0; answered < total; ++answered) {
    if (!answers.next(ch)) {
      round.ended = true;
      return round;
    }
    if (sent < total) {
      ch.call(next_id++, cmd);
      ++sent;
    }
  }
  round.per_second = per_second(total, start);
  return round;
}

// Calls per second when all `total` are written at once, from a thread of
// their own, and the answers read as they come: the channel's own bound on
// calls in flight is all that paces them.
PipelinedRound burst_rate(bench_desk::MeasuredChannel& ch, const std::string& cmd, int total,
                          std::uint64_t& next_id) {
  PipelinedRound round;
  RoundAnswers answers(next_id, total);
  std::string burst;
  for (int i = 0; i < total; ++i) burst += bench_desk::MeasuredChannel::call_frame(next_id++, cmd);
  auto start = PipeClock::now();
  // Should the channel end, its socket closes and the writer's send fails.
  std::thread writer([&] { ch.send_frames(burst); });
  for (int answered = 0; answered < total && !round.ended; ++answered) round.ended = !answers.next(ch);
  writer.join();
  if (!round.ended) round.per_second = per_second(total, start);
  return round;
}

// The frames of `total` calls of `cmd` from id `next_id` on, made before a
// round is timed, so that the client's part of a round is sending and reading.
std::vector<std::string> call_frames(const std::string& cmd, int total, std::uint64_t& next_id) {
  std::vector<std::string> frames;
  frames.reserve(std::size_t(total));
  for (int i = 0; i < total; ++i) frames.push_back(bench_desk::MeasuredChannel::call_frame(next_id++, cmd));
  return frames;
}

// Calls per second, the frames made before the round is timed: in waves of
// `n` calls written in one send, each wave's answers read before the next is
// written; or `n` calls in flight, one written for each answer read.
enum class Pace { Waves, InFlight };
PipelinedRound paced_rate(bench_desk::MeasuredChannel& ch, const std::string& cmd, int total, int n, Pace pace,
                          std::uint64_t& next_id) {
  PipelinedRound round;
  RoundAnswers answers(next_id, total);
  auto frames = call_frames(cmd, total, next_id);
  std::vector<std::string> waves;
  if (pace == Pace::Waves)
    for (int at = 0; at < total; at += n) {
      std::string w;
      for (int i = at; i < std::min(total, at + n); ++i) w += frames[std::size_t(i)];
      waves.push_back(std::move(w));
    }
  auto start = PipeClock::now();
  if (pace == Pace::Waves) {
    int done = 0;
    for (auto& w : waves) {
      ch.send_frames(w);
      for (int i = 0; i < n && done < total && !round.ended; ++i, ++done) round.ended = !answers.next(ch);
      if (round.ended) break;
    }
  } else {
    int sent = 0;
    for (; sent < n && sent < total; ++sent) ch.send_frames(frames[std::size_t(sent)]);
    for (int answered = 0; answered < total && !round.ended; ++answered) {
      round.ended = !answers.next(ch);
      if (sent < total) ch.send_frames(frames[std::size_t(sent++)]);
    }
  }
  if (!round.ended) round.per_second = per_second(total, start);
  return round;
}

// A row's line: the ratio beside its baseline, with the rounds' spread.
void print_row(const std::string& cmd, const std::string& row, double ours, double base,
               const std::vector<double>& paired, const bench_cores::Split& cores) {
  double load[1] = {0};
  (void)::getloadavg(load, 1);
  auto [lo, hi] = std::minmax_element(paired.begin(), paired.end());
  char where[64] = "client and servers on the same cores";
  if (cores.held())
    std::snprintf(where, sizeof where, "client on core %d, servers on core %d", cores.client, cores.server);
  std::fprintf(stderr,
               "the bridge beside a one-thread echo server, %s, %s: %.0f calls/s beside %.0f, ratio "
               "%.3f (rounds %.3f-%.3f of %zu); %s; load %.1f\n",
               cmd.c_str(), row.c_str(), ours, base, ours / base, paired.empty() ? 0 : *lo, paired.empty() ? 0 : *hi,
               paired.size(), where, load[0]);
}

// The bridge beside the one-thread server for host_app_version, which the
// bridge answers from memory on its I/O thread: every call of a round written
// in one send, waves of 64 written at once (arg 0), and 64 in flight one call
// per answer (arg 1), a fresh desktop for each. Beside them in arg 0, the same
// burst of computer_use_permission_status, which memory does not hold: each
// call is handed to the main thread and run there, its answer the same fixed
// record on every call. The server answers with the bridge's own answer; the
// ratio is the bridge over it, the rounds of the two sides alternating. Every
// call's frame is made before its round is timed.
//
// 64 in flight is set by how the client's calls and the answers meet, so it
// is measured as a page's socket meets them: each call sent at once, the
// client on the first of the benchmark's cores and the server's threads (the
// desktop's or the one-thread server's) on the second (core_split.hpp). Left
// to the scheduler and to Nagle's rule, each round drew a placement and a
// segment pattern, and the ratio fell at 0.62-0.79 or at 1.05-1.32 by which
// it drew. The burst and the waves keep both cores for every side: held on
// one, the desktop's two threads would lose the second core the one-thread
// server has no use for.
void BM_BridgeBurstBesideEcho(benchmark::State& state) {
  bench_desk::RunningDesk desk("orvane-bridge-burst-bench-");
  if (!desk.up) return state.SkipWithError("the desktop did not come up");
  const bool in_flight = state.range(0) == 1;
  const auto cores = in_flight ? bench_cores::split() : bench_cores::Split{};
  bench_cores::ClientPin client_pin(cores);
  if (cores.held() && !bench_cores::pin_process(desk.pid, cores.server))
    return state.SkipWithError("the desktop's threads could not be held on the server's core");
  bench_desk::MeasuredChannel bridge(desk.rt);
  if (!bridge.up()) return state.SkipWithError("the measured channel did not open");
  if (in_flight) bridge.send_each_at_once();
  std::uint64_t bridge_id = 1, echo_id = 1;
  const std::string version = "host_app_version", on_main = "computer_use_permission_status";
  std::map<std::string, std::string, std::less<>> payloads;
  for (const std::string& cmd : {version, on_main}) {
    auto payload = answer_payload(bridge, cmd, bridge_id++);
    if (!payload) return state.SkipWithError(("the bridge did not answer " + cmd).c_str());
    payloads[cmd] = std::move(*payload);
  }
  EchoServer echo_server(std::move(payloads), cores.server);
  bench_desk::MeasuredChannel echo(echo_server.port(), "127.0.0.1", "/");
  if (!echo.up()) return state.SkipWithError("the one-thread server did not open");
  if (in_flight) echo.send_each_at_once();
  constexpr int kCalls = 20000, kDepth = 64;
  enum class Mode { Burst, Waves, InFlight };
  struct Row {
    const char* name;
    std::string cmd;
    Mode mode;
    std::vector<double> bridge, echo, paired;
  };
  std::vector<Row> rows;
  if (in_flight) {
    rows.push_back({"64_in_flight", version, Mode::InFlight, {}, {}, {}});
  } else {
    rows.push_back({"burst", version, Mode::Burst, {}, {}, {}});
    rows.push_back({"waves_of_64", version, Mode::Waves, {}, {}, {}});
    rows.push_back({"burst_on_the_main_thread", on_main, Mode::Burst, {}, {}, {}});
  }
  auto rate = [&](bench_desk::MeasuredChannel& ch, const Row& row, std::uint64_t& next_id) {
    switch (row.mode) {
      case Mode::Burst: return burst_rate(ch, row.cmd, kCalls, next_id);
      case Mode::Waves: return paced_rate(ch, row.cmd, kCalls, kDepth, Pace::Waves, next_id);
      case Mode::InFlight: break;
    }
    return paced_rate(ch, row.cmd, kCalls, kDepth, Pace::InFlight, next_id);
  };
  bool ended = false;
  for (auto _ : state) {
    for (int round = 0; round < 5 && !ended; ++round) {
      for (auto& row : rows) {
        // The side that goes first changes every round.
        PipelinedRound b, e;
        if (round % 2) {
          e = rate(echo, row, echo_id);
          b = rate(bridge, row, bridge_id);
        } else {
          b = rate(bridge, row, bridge_id);
          e = rate(echo, row, echo_id);
        }
        ended = ended || b.ended || e.ended;
        row.bridge.push_back(b.per_second);
        row.echo.push_back(e.per_second);
        row.paired.push_back(b.per_second / e.per_second);
      }
    }
  }
  if (ended) return state.SkipWithError("a channel ended, or an answer came twice or under an unknown id");
  for (auto& row : rows) {
    std::string name = row.name;
    double b = bench_common::median(row.bridge), e = bench_common::median(row.echo);
    state.counters["bridge_" + name + "_per_s"] = b;
    state.counters["echo_" + name + "_per_s"] = e;
    state.counters["bridge_over_echo_" + name] = b / e;
    state.counters["bridge_over_echo_" + name + "_min"] = *std::min_element(row.paired.begin(), row.paired.end());
    state.counters["bridge_over_echo_" + name + "_max"] = *std::max_element(row.paired.begin(), row.paired.end());
    print_row(row.cmd, name, b, e, row.paired, cores);
  }
}
BENCHMARK(BM_BridgeBurstBesideEcho)->Arg(0)->Arg(1)->ArgName("in_flight")->Unit(benchmark::kMillisecond)
    ->Iterations(1)->UseRealTime();

void BM_WsPipelinedBesideTheBridge(benchmark::State& state) {
  bench_desk::RunningDesk desk("orvane-ws-pipelined-bench-");
  if (!desk.up) return state.SkipWithError("the desktop did not come up");
  desk.ws.write(boost::asio::buffer(std::string(R"({"type":"invoke","id":1,"cmd":"web_access_start","args":{}})")));
  nlohmann::json web;
  for (;;) {
    boost::beast::flat_buffer b;
    desk.ws.read(b);
    auto v = nlohmann::json::parse(boost::beast::buffers_to_string(b.data()), nullptr, false);
    if (v.is_object() && v.value("type", "") == "response") {
      web = v["payload"];
      break;
    }
  }
  if (!web.is_object()) return state.SkipWithError("web access did not start");
  std::uint16_t ws_port = web["port"];
  bench_desk::MeasuredChannel bridge(desk.rt);
  bench_desk::MeasuredChannel remote(ws_port, "127.0.0.1", "/ws?token=" + web["token"].get<std::string>());
  if (!bridge.up() || !remote.up()) return state.SkipWithError("a measured channel did not open");
  std::uint64_t bridge_id = 1, ws_id = 1, echo_id = 1;
  std::map<std::string, std::string, std::less<>> payloads;
  for (std::string cmd : {"get_app_settings", "clipboard_file_paths"}) {
    auto payload = answer_payload(bridge, cmd, bridge_id++);
    if (!payload) return state.SkipWithError(("the bridge did not answer " + cmd).c_str());
    payloads[cmd] = std::move(*payload);
  }
  EchoServer echo_server(payloads);
  bench_desk::MeasuredChannel echo(echo_server.port(), "127.0.0.1", "/");
  if (!echo.up()) return state.SkipWithError("the one-thread server did not open");
  constexpr int kCalls = 20000, kDepth = 64;
  struct Row {
    const char* cmd;
    bool burst;  // all calls written at once, else kDepth in flight
    std::vector<double> bridge, ws, echo, paired, paired_echo;
  };
  std::vector<Row> rows;
  for (bool burst : {false, true})
    for (const char* cmd : {"get_app_settings", "clipboard_file_paths"}) rows.push_back({cmd, burst, {}, {}, {}, {}, {}});
  auto rate = [&](bench_desk::MeasuredChannel& ch, const Row& row, std::uint64_t& next_id) {
    return row.burst ? burst_rate(ch, row.cmd, kCalls, next_id) : pipelined_rate(ch, row.cmd, kCalls, kDepth, next_id);
  };
  bool ended = false;
  for (auto _ : state) {
    for (int round = 0; round < 5 && !ended; ++round) {
      for (auto& row : rows) {
        auto b = rate(bridge, row, bridge_id);
        auto w = rate(remote, row, ws_id);
        auto e = rate(echo, row, echo_id);
        ended = ended || b.ended || w.ended || e.ended;
        row.bridge.push_back(b.per_second);
        row.ws.push_back(w.per_second);
        row.echo.push_back(e.per_second);
        row.paired.push_back(w.per_second / b.per_second);
        row.paired_echo.push_back(b.per_second / e.per_second);
      }
    }
  }
  if (ended) return state.SkipWithError("a channel ended, or an answer came twice or under an unknown id");
  for (auto& row : rows) {
    std::string name = std::string(row.burst ? "burst_" : "") + row.cmd;
    double b = bench_common::median(row.bridge), w = bench_common::median(row.ws), e = bench_common::median(row.echo);
    state.counters["bridge_" + name + "_per_s"] = b;
    state.counters["ws_" + name + "_per_s"] = w;
    state.counters["echo_" + name + "_per_s"] = e;
    state.counters["ratio_" + name] = w / b;
    state.counters["ratio_" + name + "_min"] = *std::min_element(row.paired.begin(), row.paired.end());
    state.counters["ratio_" + name + "_max"] = *std::max_element(row.paired.begin(), row.paired.end());
    state.counters["bridge_over_echo_" + name] = b / e;
    state.counters["bridge_over_echo_" + name + "_min"] = *std::min_element(row.paired_echo.begin(), row.paired_echo.end());
    state.counters["bridge_over_echo_" + name + "_max"] = *std::max_element(row.paired_echo.begin(), row.paired_echo.end());
  }
}
BENCHMARK(BM_WsPipelinedBesideTheBridge)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

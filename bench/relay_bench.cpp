// The relay's frame reader with its base64 decode, and a large local answer
// streamed through the HTTP stream task into a queue the bench drains.
#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <thread>

#include "common.hpp"
#include "relay/fast_clock.hpp"
#include "relay/frames.hpp"
#include "relay/loop.hpp"
#include "relay/relay.hpp"
#include "relay/streams.hpp"
#include "platform/process.hpp"
#include "web_bench_server.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

// The frame text is built once outside the loop, so the timing covers parsing and base64 decoding
// but not encoding. The size check catches a truncated decode; it doesn't compare the contents.
void BM_RelayReadBodyFrame(benchmark::State& state) {
  std::string bytes(1 << 20, '\0');
  // Since 131 is odd, the low byte runs through all 256 values before it repeats: 7, 138, 13 and
  // so on. The decoder therefore sees varied input rather than one repeated group.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 131 + 7);
  // The base64 alphabet has no quote or backslash, so the text can be spliced into the JSON
  // without escaping. The 1,048,576 bytes become 1,398,104 characters.
  std::string text = R"({"t":"body","id":42,"b64":")" + relay::encode_b64(bytes) + "\"}";
  for (auto _ : state) {
    auto frame = relay::read_agent_frame(text);
    if (!frame || std::get<relay::agent::Body>(*frame).bytes.size() != bytes.size()) state.SkipWithError("bad frame");
    benchmark::DoNotOptimize(frame);
  }
  // Throughput is counted in decoded bytes, not in the longer base64 text.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}
BENCHMARK(BM_RelayReadBodyFrame)->UseRealTime()->Unit(benchmark::kMillisecond);

// Three threads take part: a plain socket server that answers with the payload, the io_context
// thread that runs the stream, and the benchmark thread that empties the queue. The shutdown at
// the end has to release the first two in turn, as each may be blocked.
void BM_RelayHttpStream64MiB(benchmark::State& state) {
  namespace basio = boost::asio;
  constexpr std::size_t kSize = 64u << 20;
  std::string payload(kSize, 'f');
  basio::io_context server_io;
  // Port 0 lets the system choose a free port, which the next line reads back for the client.
  basio::ip::tcp::acceptor acceptor(server_io, {basio::ip::make_address_v4("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  std::atomic<bool> stop{false};
  // Serves one connection at a time. A single read of up to 4096 bytes takes the request, whose
  // contents are not looked at, and every connection gets the same 64 MiB answer.
  std::thread server([&] {
    while (!stop) {
      basio::ip::tcp::socket s(server_io);
      boost::system::error_code ec;
      acceptor.accept(s, ec);
      if (ec || stop) return;
      char buf[4096];
      s.read_some(basio::buffer(buf), ec);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\nConnection: close\r\n\r\n";
      basio::write(s, basio::buffer(head), ec);
      basio::write(s, basio::buffer(payload), ec);
    }
  });
  basio::io_context io{1};
  // Without the guard, run() would return as soon as the context had no work, which is the case
  // before the first stream starts, and later streams would have no thread to run on.
  auto guard = basio::make_work_guard(io);
  std::thread net([&] { io.run(); });
  auto client = relay::make_http_client(io);
  // Read after the payload string is filled, so the payload's own 64 MiB is already in the
  // starting figure and doesn't count as growth.
  long rss_before = bench_common::status_kib("VmRSS:");
  long peak_frames = 0;
  for (auto _ : state) {
    // Each pass gets its own queue, so frames left from one stream can't be counted in the next.
    auto out = std::make_shared<relay::Outbound>(relay::kOutboundCapacity);
    relay::run_http_stream(1, {"GET", "/file", {}, ""}, port, out, client);
    std::size_t got = 0;
    while (auto item = out->pop_wait(std::chrono::seconds(30))) {
      // The frame just popped is no longer in size(), hence the extra one.
      peak_frames = std::max<long>(peak_frames, long(out->size()) + 1);
      // An estimate of the decoded size: 40 characters are taken off for the JSON around the data,
      // and each 4 base64 characters stand for 3 bytes. A text of 1064 characters gives 1024 / 4 *
      // 3 = 768.
      if (item->text.starts_with(R"({"t":"data")")) got += (item->text.size() - 40) / 4 * 3;
      // Either frame is the last of its stream, so waiting on would only run into the 30 second
      // limit.
      if (item->text.starts_with(R"({"t":"close")") || item->text.starts_with(R"({"t":"error")")) break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kSize));
  state.counters["peak_rss_growth_MiB"] = double(bench_common::peak_rss_kib() - rss_before) / 1024.0;
  // The queue's capacity in frames, taken at 87.5 KiB each and turned into MiB, to be read beside
  // the measured growth.
  state.counters["queue_bound_MiB"] = double(relay::kOutboundCapacity) * 87.5 / 1024.0;
  state.counters["peak_frames_queued"] = double(peak_frames);
  // The flag is set before the connection below is made. The server thread sits in accept(), and
  // that connection wakes it so that it sees the flag and returns; in the other order it could
  // serve the connection and block in accept() again, and join() would hang.
  stop = true;
  { basio::ip::tcp::socket poke(server_io); boost::system::error_code ec; poke.connect(acceptor.local_endpoint(), ec); }
  server.join();
  guard.reset();
  // Dropping the guard alone would let run() end only after all pending work; stop() makes it
  // return at once, so the join can't wait on an idle connection.
  io.stop();
  net.join();
}
BENCHMARK(BM_RelayHttpStream64MiB)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A node peer of the tests (tests/peers), its JSON lines read one by one.
class RelayBenchPeer {
 public:
  // Starts node with the given arguments, its stdin and stdout piped to this object. Any failure
  // to find or start node is thrown, so a constructed peer has a running child in its own kill
  // group.
  explicit RelayBenchPeer(std::vector<std::string> args) {
    namespace proc = platform::process;
    group_ = *proc::KillGroup::create();
    proc::SpawnOptions o;
    auto node = proc::find_program("node");
    if (!node) throw std::runtime_error("node is not on PATH");
    o.program = *node;
    o.args = std::move(args);
    o.stdin_mode = proc::Stdio::Pipe;
    o.stdout_mode = proc::Stdio::Pipe;
    o.group = group_;
    auto child = proc::spawn(o);
    if (!child) throw std::runtime_error(child.error());
    child_ = std::move(*child);
  }
  ~RelayBenchPeer() { kill(); }
  // The peer's whole group with SIGKILL, as a crash ends it.
  void kill() {
    // A benchmark may kill the peer itself and the destructor calls this again; the flag keeps the
    // group from being signalled and the child from being waited for twice.
    if (killed_) return;
    killed_ = true;
    group_->kill();
    (void)child_.wait();
  }
  // Reads byte by byte, so nothing beyond the newline is taken from the pipe and lost to the next
  // call. It blocks until a line is complete. At the end of the output the empty or cut line
  // parses to a discarded value rather than throwing, which callers can test with is_discarded().
  nlohmann::json next() {
    std::string line;
    char c;
    while (::read(child_.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    return nlohmann::json::parse(line, nullptr, false);
  }
  void say(const std::string& line) {
    auto text = line + "\n";
    if (::write(child_.stdin_fd(), text.data(), text.size()) < 0) throw std::runtime_error("peer write");
  }

 private:
  std::shared_ptr<platform::process::KillGroup> group_;
  platform::process::Child child_;
  bool killed_ = false;
};

// Gives the node_modules directory only when the ws package is in it. With none, the benchmarks
// report a skip that names the install script instead of failing inside node.
std::optional<std::string> relay_bench_modules() {
  auto dir = bench_common::npm_link("npm-worker") / "node_modules";
  if (std::filesystem::exists(dir / "ws" / "package.json")) return dir.string();
  return std::nullopt;
}

// Polls the relay status every 5 ms until it reports a connection or the time is up. The status
// may be absent, which counts as not connected.
bool relay_bench_connected(app::AppState& state, std::chrono::seconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    auto info = relay::web_relay_status(state);
    if (info && info->connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// 64 MiB from the local server's /file, asked for by the scripted agent-socket
// peer as an approved relay device: through the relay client task, its HTTP
// stream and the agent socket, beside curl reading the same file directly.
void BM_RelayWholePath64MiB(benchmark::State& state) {
  auto modules = relay_bench_modules();
  if (!modules)
    return state.SkipWithError(("the ws package is not in " + bench_common::npm_link("npm-worker").string() +
                                " (scripts/install-deps.sh --npm)").c_str());
  bench_common::WebBenchServer server;
  auto file = server.dir.path / "big.bin";
  bench_common::put(file, std::string(64u << 20, 'r'));
  // The device has to be known and approved before the first request, since the open frame carries
  // its id as a cookie to show who is asking.
  auto device = web::random_hex_uuid();
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  (void)server.state->db->touch_web_device(device, "bench", now);
  (void)server.state->db->approve_web_device(device, now);
  server.state->relay = relay::make_relay_state(relay::RelayOptions{server.dir.path / ".orvane-desk" / "settings.json", {}});
  RelayBenchPeer fake({std::string(ORVANE_SOURCE_DIR) + "/tests/peers/relay_worker_fake.mjs", *modules});
  // The peer's first line tells the port it listens on, so it must be read before the relay is
  // started with that address.
  auto port = fake.next().value("port", 0);
  auto started = relay::web_relay_start(*server.state, "http://127.0.0.1:" + std::to_string(port), "K");
  if (!started || !relay_bench_connected(*server.state, std::chrono::seconds(20)))
    return state.SkipWithError("the relay did not connect");
  // The high-water mark doesn't fall when memory is freed. Reading it here, after the 64 MiB
  // string for the file was built, means the growth shows only what the transfers add beyond that
  // earlier peak.
  long hwm_before = bench_common::status_kib("VmHWM:");
  std::uint64_t id = 0;
  double relay_ms = 0;
  for (auto _ : state) {
    // A new id for each pass lets the loop below tell this answer's frames from late ones of an
    // earlier request.
    ++id;
    nlohmann::json open{{"t", "open"}, {"id", id}, {"method", "GET"},
                        {"path", "/file?path=" + file.string()},
                        {"headers", {{"cookie", "pallix_device=" + device}}}};
    auto t0 = std::chrono::steady_clock::now();
    fake.say(nlohmann::json{{"cmd", "send"}, {"frame", open}}.dump());
    // The end frame follows at once, as a GET has no body to send.
    fake.say(nlohmann::json{{"cmd", "send"}, {"frame", {{"t", "end"}, {"id", id}}}}.dump());
    std::size_t bytes = 0;
    for (;;) {
      auto e = fake.next();
      if (e.is_discarded()) return state.SkipWithError("the peer ended");
      // Other events of the peer and frames of other streams share the same output, so they are
      // passed over.
      if (e.value("ev", "") != "frame" || e["frame"].value("id", 0u) != id) continue;
      auto kind = e["frame"].value("t", "");
      // The peer reports the size of each data frame as a number, so the content itself doesn't go
      // through this pipe and its JSON parsing.
      if (kind == "data") bytes += e["frame"].value("bytes", std::size_t(0));
      if (kind == "close" || kind == "error") break;
    }
    relay_ms += bench_common::ms_since(t0);
    // An error frame also leaves the loop, so this exact check against 67,108,864 bytes is what
    // turns a broken transfer into a failed run.
    if (bytes != (64u << 20)) return state.SkipWithError("short body through the relay");
  }
  long hwm_after = bench_common::status_kib("VmHWM:");
  double curl_ms = 0;
  // Holds the first reason curl could not serve as the comparison. Once set it ends the curl loop,
  // and the counters that need curl are left out while the relay's own are still reported.
  std::optional<std::string> no_baseline;
  auto curl = platform::process::find_program("curl");
  if (!curl) no_baseline = "curl is not on PATH";
  // curl runs as many times as the relay did, after the relay's memory was read, so its runs
  // affect neither the relay's times nor its memory figures.
  for (std::int64_t i = 0; i < state.iterations() && !no_baseline; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto url = "http://127.0.0.1:" + std::to_string(server.info.port) + "/file?path=" + file.string() +
               "&token=" + server.info.token;
    platform::process::SpawnOptions o;
    o.program = *curl;
    // Counted rather than kept: a wrong count is a failed baseline.
    o.args = {"-sS", "-o", "/dev/null", "-w", "%{size_download}", url};
    auto done = platform::process::run_with_timeout(o, std::chrono::seconds(60));
    curl_ms += bench_common::ms_since(t0);
    if (!done || !done->status.success() || done->stdout_text != std::to_string(64u << 20))
      no_baseline = "curl did not read the file: " + (done ? done->stderr_text : done.error());
  }
  (void)relay::web_relay_stop(*server.state);
  auto n = double(state.iterations());
  // 64 MiB is 67.108864 MB, divided by the mean seconds per pass. A mean of 500 ms gives about
  // 134.2 MB/s.
  state.counters["relay_MBps"] = 64.0 * 1.048576 / (relay_ms / n / 1000.0);
  if (no_baseline) {
    bench_common::baseline_missing(state, *no_baseline);
  } else {
    state.counters["direct_curl_MBps"] = 64.0 * 1.048576 / (curl_ms / n / 1000.0);
    // Both sums cover the same number of passes, so the totals can be divided directly. A value of
    // 2 means the relay took twice as long as curl.
    state.counters["ratio_relay_to_curl_time"] = relay_ms / curl_ms;
  }
  state.counters["peak_rss_growth_MiB"] = double(hwm_after - hwm_before) / 1024.0;
  state.counters["peak_rss_MiB"] = double(hwm_after) / 1024.0;
}
BENCHMARK(BM_RelayWholePath64MiB)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The Worker (miniflare) restarted under a connected desktop: the time until
// the relay client has a session again.
void BM_RelayReconnectAfterWorkerRestart(benchmark::State& state) {
  auto modules = relay_bench_modules();
  if (!modules || !std::filesystem::exists(*modules + "/miniflare/package.json"))
    return state.SkipWithError(("miniflare is not in " + bench_common::npm_link("npm-worker").string() +
                                " (scripts/install-deps.sh --npm)").c_str());
  bench_common::WebBenchServer server;
  server.state->relay = relay::make_relay_state(relay::RelayOptions{server.dir.path / ".orvane-desk" / "settings.json", {}});
  // The same key goes to the Worker host and to the relay client.
  const std::string key = relay::generate_relay_key();
  RelayBenchPeer host({std::string(ORVANE_SOURCE_DIR) + "/tests/peers/relay_worker_host.mjs", *modules,
                       std::string(ORVANE_SOURCE_DIR) + "/src/relay/worker.js", key});
  auto port = host.next().value("port", 0);
  auto started = relay::web_relay_start(*server.state, "http://127.0.0.1:" + std::to_string(port), key);
  if (!started || !relay_bench_connected(*server.state, std::chrono::seconds(30)))
    return state.SkipWithError("the relay did not connect");
  double total_ms = 0, after_ready_ms = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    host.say("restart");
    (void)host.next();  // the new instance serves
    // Taken once the host has answered the restart command, so the time the host needed for it is
    // in the figure from t0 but not in the one from here.
    auto ready = std::chrono::steady_clock::now();
    // The old session ends on the socket's close; wait for the new one.
    while (relay_bench_connected(*server.state, std::chrono::seconds(0)) &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!relay_bench_connected(*server.state, std::chrono::seconds(60))) return state.SkipWithError("no reconnect");
    total_ms += bench_common::ms_since(t0);
    after_ready_ms += bench_common::ms_since(ready);
  }
  (void)relay::web_relay_stop(*server.state);
  auto n = double(state.iterations());
  state.counters["restart_to_connected_ms"] = total_ms / n;
  state.counters["worker_ready_to_connected_ms"] = after_ready_ms / n;
}
BENCHMARK(BM_RelayReconnectAfterWorkerRestart)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The Worker in the runtime on `port` (0: any), as the tests start it.
std::unique_ptr<RelayBenchPeer> relay_bench_runtime(const std::string& modules, const std::string& key, int port,
                                                    int& got_port) {
  // The host prints its port as its first line, and reading it here also waits until the host has
  // got that far. got_port becomes 0 if that line names no port, which callers can compare with
  // the port they asked for.
  auto host = std::make_unique<RelayBenchPeer>(std::vector<std::string>{
      std::string(ORVANE_SOURCE_DIR) + "/tests/peers/relay_worker_host.mjs", modules,
      std::string(ORVANE_SOURCE_DIR) + "/src/relay/worker.js", key, nlohmann::json{{"port", port}}.dump()});
  got_port = host->next().value("port", 0);
  return host;
}

// The web access server in the bench, the Worker in the runtime and a relay
// client connected to it (`client` in place of run_client when given);
// `failure` says what kept it from being ready.
struct RelayBenchRuntime {
  // Problems it checks for are put in `failure` rather than thrown. When the packages are missing
  // it returns before a host exists, so `host` is null and a caller must look at `failure` before
  // using it.
  explicit RelayBenchRuntime(relay::ClientTask client = {}) {
    auto found = relay_bench_modules();
    if (!found || !std::filesystem::exists(*found + "/miniflare/package.json")) {
      failure = "miniflare is not installed (scripts/install-deps.sh --npm)";
      return;
    }
    modules = *found;
    // The relay state has to be in place before web_relay_start, as it carries the client task and
    // the path of the settings file in the bench's own directory.
    server.state->relay =
        relay::make_relay_state(relay::RelayOptions{server.dir.path / ".orvane-desk" / "settings.json", std::move(client)});
    host = relay_bench_runtime(modules, key, 0, port);
    if (!relay::web_relay_start(*server.state, "http://127.0.0.1:" + std::to_string(port), key) ||
        !relay_bench_connected(*server.state, std::chrono::seconds(30)))
      failure = "the relay did not connect";
  }
  ~RelayBenchRuntime() {
    // The destructor's body runs before any member is destroyed, so the relay is stopped while the
    // Worker host and the server still exist. The check covers a constructor that returned before
    // setting the relay.
    if (server.state->relay) (void)relay::web_relay_stop(*server.state);
  }
  bench_common::WebBenchServer server;
  // Made by a member initialiser, so it is ready when the constructor's body passes it to the
  // host, and it stays the same when the host is started again.
  std::string key = relay::generate_relay_key();
  std::string modules;
  std::unique_ptr<RelayBenchPeer> host;
  int port = 0;
  std::string failure;
};

// The runtime killed with SIGKILL under a connected desktop and started again
// on its port: the time until the relay client has a session again.
void BM_RelayReconnectAfterRuntimeKill(benchmark::State& state) {
  RelayBenchRuntime rt;
  // Checked first because the loop uses rt.host, which may be null after a failed setup.
  if (!rt.failure.empty()) return state.SkipWithError(rt.failure.c_str());
  auto& server = rt.server;
  double total_ms = 0, after_ready_ms = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // kill() also waits for the child, so the node process has ended before a new one asks for the
    // same port.
    rt.host->kill();
    // The killed runtime's socket ends the session; then the dial starts again.
    for (auto until = t0 + std::chrono::seconds(20); std::chrono::steady_clock::now() < until;) {
      // A missing status ends the wait just as a lost connection does. Without this wait, the
      // check further down could take the old session for the new one.
      auto info = relay::web_relay_status(*server.state);
      if (!info || !info->connected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    int again = 0;
    // The new host is built before the old one is destroyed by the assignment. The old one was
    // already killed, so its destructor does nothing more.
    rt.host = relay_bench_runtime(rt.modules, rt.key, rt.port, again);
    // The relay client keeps dialling the address it was started with, so a runtime on another
    // port would not be reached.
    if (again != rt.port) return state.SkipWithError("the runtime did not take its port again");
    auto ready = std::chrono::steady_clock::now();
    if (!relay_bench_connected(*server.state, std::chrono::seconds(60))) return state.SkipWithError("no reconnect");
    total_ms += bench_common::ms_since(t0);
    after_ready_ms += bench_common::ms_since(ready);
  }
  auto n = double(state.iterations());
  state.counters["kill_to_connected_ms"] = total_ms / n;
  state.counters["runtime_ready_to_connected_ms"] = after_ready_ms / n;
}
BENCHMARK(BM_RelayReconnectAfterRuntimeKill)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A phone's WebSocket through the Worker, as an approved relay device.
class RelayBenchPhone {
 public:
  RelayBenchPhone(int port, const std::string& device) {
    namespace bbeast = boost::beast;
    boost::asio::ip::tcp::resolver resolver(io_);
    boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    // Beast's default limit for a message is 16 MiB, which would end the read of the larger sizes
    // on the phone's side; the limit is raised so that it isn't what stops the climb.
    ws_.read_message_max(256u << 20);
    // Has to be set before the handshake, as the decorator edits the upgrade request, and the
    // cookie in it is what names the approved device.
    ws_.set_option(bbeast::websocket::stream_base::decorator([device](bbeast::websocket::request_type& req) {
      req.set(bbeast::http::field::cookie, "pallix_device=" + device);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  }
  // The next message's size, or none once the socket ended.
  std::optional<std::size_t> next() {
    // A fresh buffer for each call, so its size is that of this message alone.
    boost::beast::flat_buffer b;
    boost::beast::error_code ec;
    ws_.read(b, ec);
    if (ec) return std::nullopt;
    return b.size();
  }

 private:
  // Declared before the socket that uses it, so it is built first and destroyed last.
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
};

std::string relay_bench_device(app::AppState& state) {
  auto device = web::random_hex_uuid();
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  (void)state.db->touch_web_device(device, "bench", now);
  (void)state.db->approve_web_device(device, now);
  return device;
}

// Through the runtime: the largest local message (an event frame of the given
// size) that reaches a phone, from 8 MB up to 60 MB, and how long each took;
// a size that ends the phone's socket stops the climb.
void BM_RelayLargestMessageThroughRuntime(benchmark::State& state) {
  RelayBenchRuntime rt;
  if (!rt.failure.empty()) return state.SkipWithError(rt.failure.c_str());
  auto& server = rt.server;
  auto device = relay_bench_device(*server.state);
  double largest = 0;
  for (auto _ : state) {
    RelayBenchPhone phone(rt.port, device);
    (void)phone.next();  // hello
    // Reset for each pass, so the counter tells the result of the last one.
    largest = 0;
    for (int mb : {8, 15, 17, 20, 33, 60}) {
      // An event's payload is JSON text, so the filler is wrapped in quotes: 8 MB makes 8,000,002
      // bytes.
      std::string payload = "\"" + std::string(std::size_t(mb) * 1'000'000, 'e') + "\"";
      auto t0 = std::chrono::steady_clock::now();
      server.state->emitter->emit("bench://large", payload);
      auto got = phone.next();
      // The event frame holds the whole payload, so a shorter message can't be this event and ends
      // the climb just as a closed socket does. `largest` then keeps the size before it: 15 if 17
      // fails.
      if (!got || *got < payload.size()) break;
      largest = mb;
      // A size that was not delivered has no counter of its own.
      state.counters["ms_" + std::to_string(mb) + "MB"] = bench_common::ms_since(t0);
    }
  }
  state.counters["largest_MB_delivered"] = largest;
}
BENCHMARK(BM_RelayLargestMessageThroughRuntime)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Through the runtime, a session that carries nothing: 10 minutes of the
// loop's time on a clock 20 times faster than the wall's (ORVANE_BENCH_RELAY_IDLE_FACTOR),
// and how many times the session was dropped and dialled again.
void BM_RelayIdleDropsPer10MinutesThroughRuntime(benchmark::State& state) {
  int factor = 20;
  // Text that isn't a number reads as 0 and is raised to 1, which is wall speed.
  if (const char* f = std::getenv("ORVANE_BENCH_RELAY_IDLE_FACTOR")) factor = std::max(1, std::atoi(f));
  // One clock shared by the relay client's loop and the wait below, so both agree on what 10
  // minutes are. With a factor of 20 they pass in 30 seconds.
  auto clock = std::make_shared<relay_testing::FastClock>(factor);
  RelayBenchRuntime rt([clock](app::AppState& s, std::string url, relay::StopSignal::Receiver stop,
                               std::uint64_t generation, std::uint16_t local) {
    relay::run_client_with(s, std::move(url), std::move(stop), generation, local, relay::LoopOptions{clock, {}});
  });
  if (!rt.failure.empty()) return state.SkipWithError(rt.failure.c_str());
  auto& server = rt.server;
  double drops = 0;
  for (auto _ : state) {
    drops = 0;
    // Starts as connected because the runtime was only accepted once the relay had a session.
    bool was = true;
    auto began = clock->now();
    while (clock->now() - began < std::chrono::minutes(10)) {
      auto info = relay::web_relay_status(*server.state);
      bool now_connected = info && info->connected;
      // Counts the change from connected to not connected, so an outage seen by many polls in a
      // row is one drop.
      if (was && !now_connected) ++drops;
      was = now_connected;
      // This sleep is wall time: 2 ms here are 40 ms on the clock at a factor of 20.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  state.counters["drops_per_10_idle_minutes"] = drops;
  state.counters["clock_factor"] = factor;
}
BENCHMARK(BM_RelayIdleDropsPer10MinutesThroughRuntime)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

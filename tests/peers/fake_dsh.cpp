// Stands in for the DSH host: `fake_dsh --version`, and `fake_dsh web --host H
// --port P --no-open`, which serves H:P (P 0: a free port), prints its root URL
// with the launch token, trades the token for a cookie on GET /?token=, and
// answers POST /api/<method> from a reply file. Driven by its environment, so a
// child of orvane-desk inherits the scenario:
//   FAKE_DSH_SCENARIO     "" | exit-at-once | never-answer | unauthorized | late-token | redirect
//   FAKE_DSH_REPLIES      JSON file, read on every request: {"<method>": {"status": 200,
//                         "body": "<text>" or "body_hex": "<bytes>", "headers": [["k", "v"]], "delay_ms": 0}}
//                         or {"<method>": {"sequence": [reply, ...]}}: the n-th call gets the
//                         n-th reply, the last one repeated
//   FAKE_DSH_RECORD       file that gets one JSON line per request
//                         {"conn", "method", "target", "headers", "body"}
//   FAKE_DSH_TOKEN        the launch token (default random)
//   FAKE_DSH_COOKIE       the Set-Cookie value (default "dsh_sid=<random>; Path=/; HttpOnly")
//   FAKE_DSH_AUTH         cookie (default: /api/* needs the cookie) | none
//   FAKE_DSH_EXCHANGE     303 (default) | 302 | 303-no-cookie
//   FAKE_DSH_TOKEN_STREAM stdout (default) | stderr
//   FAKE_DSH_TOKEN_DELAY_MS  how late the token comes in late-token (default 2000)
//   FAKE_DSH_REDIRECT_TO  base that redirect sends every /api/* request to (307)
//   FAKE_DSH_STARTS       file that gets one JSON line per start {"pid", "argv", "path"}
//   FAKE_DSH_STREAM       JSON file for the WebSocket at /api/remote.mux (needs the cookie
//                         like /api/*): {"handshake": "accept" | "hang",
//                         "open": {"<streamId>": [actions]}, "after": {"<method>": [actions]}}
//                         Actions, played in order on each connection: {"json": value},
//                         {"text": "raw"}, {"binary": "raw"}, {"ping": "payload"},
//                         {"close": code}, {"pause_ms": n}, {"repeat": n, "json": value}.
//                         "open" plays on each open message of that stream, "after" once
//                         the reply to that RPC method was written ({"sequence": [[...],
//                         [...]]} plays the n-th list on the n-th call); "before":
//                         {"<method>": {"actions": [...], "hold_ms": n}} plays its actions
//                         first and holds the reply n ms, as a host that acts before it answers. Every frame and close
//                         received is recorded: {"conn", "method": "WS", "target", "ws":
//                         "text" | "binary" | "close" | "end", "body" | "code" | "error"}.
// Every record carries "at_us", the wall clock in microseconds.
// `serve` is taken like `web`, so a test can run the same server under a command
// line that does not look like a DSH host.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <vector>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

std::string env_or(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string random_hex(int bytes) {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < bytes; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

struct Config {
  std::string scenario, replies, record, token, set_cookie, cookie_pair, auth, exchange, redirect_to, stream;
};
Config g;
std::mutex g_record_mutex;
std::atomic<int> g_connections{0};

long long now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void record_line(json line) {
  if (g.record.empty()) return;
  line["at_us"] = now_us();
  std::lock_guard lock(g_record_mutex);
  std::ofstream out(g.record, std::ios::app | std::ios::binary);
  out << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

void record(int conn, const bhttp::request<bhttp::string_body>& req) {
  if (g.record.empty()) return;
  json headers = json::array();
  for (auto& f : req) headers.push_back({std::string(f.name_string()), std::string(f.value())});
  json line = {{"conn", conn},
               {"method", std::string(req.method_string())},
               {"target", std::string(req.target())},
               {"headers", headers},
               {"body", req.body()},
               {"at_us", now_us()}};
  std::lock_guard lock(g_record_mutex);
  std::ofstream out(g.record, std::ios::app | std::ios::binary);
  out << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

std::mutex g_reply_mutex;
std::map<std::string, std::size_t> g_reply_calls;

json reply_for(const std::string& method) {
  if (!g.replies.empty()) {
    std::ifstream in(g.replies, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    json all = json::parse(ss.str(), nullptr, false);
    if (all.is_object() && all.contains(method)) {
      json reply = all[method];
      // {"sequence": [first call's reply, second's, ...]}, the last one repeated
      if (reply.contains("sequence") && reply["sequence"].is_array() && !reply["sequence"].empty()) {
        std::lock_guard lock(g_reply_mutex);
        auto n = g_reply_calls[method]++;
        auto& seq = reply["sequence"];
        return seq[std::min(n, seq.size() - 1)];
      }
      return reply;
    }
  }
  json value = method == "settings/describe" ? json{{"writable", true}, {"namespaces", json::array()}} : json();
  return {{"status", 200},
          {"body", json{{"type", "server-response"}, {"result", {{"ok", true}, {"value", value}}}}.dump()}};
}

bool has_cookie(const bhttp::request<bhttp::string_body>& req) {
  for (auto& f : req) {
    if (!beast::iequals(f.name_string(), "cookie")) continue;
    std::string v(f.value());
    std::size_t at = 0;
    while (at <= v.size()) {
      auto end = v.find(';', at);
      if (end == std::string::npos) end = v.size();
      std::string part = v.substr(at, end - at);
      while (!part.empty() && part.front() == ' ') part.erase(0, 1);
      if (part == g.cookie_pair) return true;
      at = end + 1;
    }
  }
  return false;
}

bhttp::response<bhttp::string_body> answer(const bhttp::request<bhttp::string_body>& req) {
  bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
  std::string target(req.target());
  auto text = [&](unsigned status, std::string body) {
    res.result(status);
    res.set(bhttp::field::content_type, "text/plain");
    res.body() = std::move(body);
  };
  if (req.method() == bhttp::verb::get && target.rfind("/?token=", 0) == 0) {
    if (target.substr(8) != g.token) {
      text(403, "bad token");
    } else if (g.exchange == "302") {
      res.result(302);
      res.set(bhttp::field::location, "/");
      res.set(bhttp::field::set_cookie, g.set_cookie);
    } else {
      res.result(303);
      res.set(bhttp::field::location, "/");
      if (g.exchange != "303-no-cookie") res.set(bhttp::field::set_cookie, g.set_cookie);
    }
    return res;
  }
  if (target.rfind("/api/", 0) != 0) {
    text(404, "not found");
    return res;
  }
  if (g.scenario == "redirect") {
    res.result(307);
    res.set(bhttp::field::location, g.redirect_to + target);
    return res;
  }
  if (g.scenario == "unauthorized" || (g.auth != "none" && !has_cookie(req))) {
    res.result(401);
    res.set(bhttp::field::content_type, "application/json");
    res.body() = R"({"type":"server-response","result":{"ok":false,"error":{"code":"auth/required","message":"sign in first"}}})";
    return res;
  }
  json reply = reply_for(target.substr(5));
  if (reply.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(reply["delay_ms"].get<int>()));
  res.result(reply.value("status", 200));
  res.set(bhttp::field::content_type, "application/json");
  if (reply.contains("headers"))
    for (auto& h : reply["headers"]) res.set(h[0].get<std::string>(), h[1].get<std::string>());
  if (reply.contains("body_hex")) {
    std::string hex = reply["body_hex"], bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    res.body() = bytes;
  } else {
    res.body() = reply.value("body", std::string());
  }
  return res;
}

json read_json_file(const std::string& path) {
  if (path.empty()) return json::object();
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  json all = json::parse(ss.str(), nullptr, false);
  return all.is_object() ? all : json::object();
}

json stream_actions(const char* section, const std::string& key) {
  json all = read_json_file(g.stream);
  if (all.contains(section) && all[section].is_object() && all[section].contains(key)) return all[section][key];
  return json::array();
}

// One accepted WebSocket: reads on its own I/O context and plays actions in
// order; other threads hand it actions through post().
struct WsSession : std::enable_shared_from_this<WsSession> {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  asio::steady_timer timer{io};
  beast::flat_buffer buffer;
  std::deque<json> queue;
  bool busy = false, done = false;
  int conn = 0;

  void add(const json& actions) {
    if (!actions.is_array()) return;
    for (auto& a : actions) queue.push_back(a);
    pump();
  }
  void post(json actions) {
    asio::post(io, [self = shared_from_this(), actions = std::move(actions)] { self->add(actions); });
  }
  void next() {
    busy = false;
    pump();
  }
  void write(bool text, std::string body) {
    auto data = std::make_shared<std::string>(std::move(body));
    ws.text(text);
    ws.async_write(asio::buffer(*data), [self = shared_from_this(), data](beast::error_code ec, std::size_t) {
      if (ec) self->done = true;
      self->next();
    });
  }
  void pump() {
    if (busy || done || queue.empty()) return;
    busy = true;
    json a = queue.front();
    queue.pop_front();
    auto self = shared_from_this();
    if (a.contains("repeat")) {
      int left = a["repeat"].get<int>() - 1;
      if (left > 0) {
        json again = a;
        again["repeat"] = left;
        queue.push_front(again);
      }
      write(true, a["json"].dump());
    } else if (a.contains("json")) {
      write(true, a["json"].dump());
    } else if (a.contains("text")) {
      write(true, a["text"].get<std::string>());
    } else if (a.contains("binary")) {
      write(false, a["binary"].get<std::string>());
    } else if (a.contains("ping")) {
      ws.async_ping(websocket::ping_data(a["ping"].get<std::string>()), [self](beast::error_code) { self->next(); });
    } else if (a.contains("close")) {
      ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(a["close"].get<int>())),
                     [self](beast::error_code) {
                       self->done = true;
                       self->busy = false;
                     });
    } else if (a.contains("pause_ms")) {
      timer.expires_after(std::chrono::milliseconds(a["pause_ms"].get<int>()));
      timer.async_wait([self](beast::error_code) { self->next(); });
    } else {
      next();
    }
  }
  void read() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      json line = {{"conn", self->conn}, {"method", "WS"}, {"target", "/api/remote.mux"}};
      if (ec) {
        if (ec == websocket::error::closed) {
          line["ws"] = "close";
          line["code"] = self->ws.reason().code;
        } else {
          line["ws"] = "end";
          line["error"] = ec.message();
        }
        record_line(line);
        self->done = true;
        self->timer.cancel();
        return;
      }
      std::string body = beast::buffers_to_string(self->buffer.data());
      self->buffer.consume(self->buffer.size());
      line["ws"] = self->ws.got_text() ? "text" : "binary";
      line["body"] = body;
      record_line(line);
      auto frame = json::parse(body, nullptr, false);
      if (frame.is_object() && frame.value("type", "") == "open" && frame.contains("streamId") &&
          frame["streamId"].is_string())
        self->add(stream_actions("open", frame["streamId"].get<std::string>()));
      self->read();
    });
  }
};

std::mutex g_ws_mutex;
std::vector<std::weak_ptr<WsSession>> g_ws;

std::mutex g_after_mutex;
std::map<std::string, std::size_t> g_after_calls;

void push_after(const std::string& method) {
  json actions = stream_actions("after", method);
  if (actions.is_object() && actions.contains("sequence")) {
    // {"sequence": [[first call's actions], [second call's], ...]}
    std::size_t n;
    {
      std::lock_guard lock(g_after_mutex);
      n = g_after_calls[method]++;
    }
    auto& seq = actions["sequence"];
    actions = seq.is_array() && n < seq.size() ? seq[n] : json::array();
  }
  if (!actions.is_array() || actions.empty()) return;
  std::lock_guard lock(g_ws_mutex);
  for (auto& weak : g_ws)
    if (auto s = weak.lock()) s->post(actions);
}

void serve_ws(tcp::socket& sock, const bhttp::request<bhttp::string_body>& req, int conn) {
  beast::error_code ec;
  const std::string handshake = read_json_file(g.stream).value("handshake", "accept");
  if ((g.auth != "none" && !has_cookie(req)) || handshake == "refuse") {
    bhttp::response<bhttp::string_body> res{bhttp::status::unauthorized, req.version()};
    res.set(bhttp::field::content_type, "text/plain");
    res.body() = "sign in first";
    res.prepare_payload();
    bhttp::write(sock, res, ec);
    return;
  }
  if (handshake == "hang") {
    std::this_thread::sleep_for(std::chrono::hours(1));
    return;
  }
  auto s = std::make_shared<WsSession>();
  s->conn = conn;
  int fd = ::dup(sock.native_handle());
  s->ws.next_layer().assign(tcp::v4(), fd, ec);
  sock.close(ec);
  s->ws.accept(req, ec);
  if (ec) return;
  {
    std::lock_guard lock(g_ws_mutex);
    g_ws.push_back(s);
  }
  s->read();
  s->io.run();
  std::lock_guard lock(g_ws_mutex);
  std::erase_if(g_ws, [&](auto& w) { return w.expired() || w.lock() == s; });
}

void serve(tcp::socket sock, int conn) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  while (true) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    bhttp::read(sock, buffer, parser, ec);
    if (ec) return;
    auto req = parser.release();
    record(conn, req);
    if (std::string(req.target()).rfind("/api/remote.mux", 0) == 0 && websocket::is_upgrade(req)) {
      serve_ws(sock, req, conn);
      return;
    }
    if (g.scenario == "never-answer") {
      // hold the connection open, answer nothing
      std::this_thread::sleep_for(std::chrono::hours(1));
      return;
    }
    if (std::string(req.target()).rfind("/api/", 0) == 0) {
      auto before = stream_actions("before", std::string(req.target()).substr(5));
      if (before.is_object()) {
        if (before.contains("actions")) {
          std::lock_guard lock(g_ws_mutex);
          for (auto& weak : g_ws)
            if (auto s = weak.lock()) s->post(before["actions"]);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(before.value("hold_ms", 0)));
      }
    }
    auto res = answer(req);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    bhttp::write(sock, res, ec);
    if (std::string(req.target()).rfind("/api/", 0) == 0 && res.result_int() == 200)
      push_after(std::string(req.target()).substr(5));
    if (ec || !req.keep_alive()) break;
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
}

void print_token_line(const std::string& host, unsigned short port) {
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  FILE* out = env_or("FAKE_DSH_TOKEN_STREAM", "stdout") == "stderr" ? stderr : stdout;
  std::fprintf(out, "  ready: http://%s:%u/?token=%s\n", shown.c_str(), port, g.token.c_str());
  std::fflush(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "--version") {
    std::printf("0.1.5-fake\n");
    return 0;
  }
  if (cmd != "web" && cmd != "serve") return 2;
  if (auto starts = env_or("FAKE_DSH_STARTS"); !starts.empty()) {
    json argv_words = json::array();
    for (int i = 0; i < argc; ++i) argv_words.push_back(argv[i]);
    std::ofstream out(starts, std::ios::app | std::ios::binary);
    out << json{{"pid", ::getpid()}, {"argv", argv_words}, {"path", env_or("PATH")}}.dump() << "\n";
  }
  std::string host = "127.0.0.1";
  unsigned short port = 3080;
  for (int i = 2; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--host") host = argv[++i];
    else if (a == "--port") port = static_cast<unsigned short>(std::stoi(argv[++i]));
  }
  g.scenario = env_or("FAKE_DSH_SCENARIO");
  g.replies = env_or("FAKE_DSH_REPLIES");
  g.record = env_or("FAKE_DSH_RECORD");
  g.token = env_or("FAKE_DSH_TOKEN", random_hex(16));
  g.set_cookie = env_or("FAKE_DSH_COOKIE", "dsh_sid=" + random_hex(16) + "; Path=/; HttpOnly");
  g.cookie_pair = g.set_cookie.substr(0, g.set_cookie.find(';'));
  g.auth = env_or("FAKE_DSH_AUTH", "cookie");
  g.exchange = env_or("FAKE_DSH_EXCHANGE", "303");
  g.redirect_to = env_or("FAKE_DSH_REDIRECT_TO");
  g.stream = env_or("FAKE_DSH_STREAM");

  std::printf("fake dsh web starting on %s:%u\n", host.c_str(), port);
  std::fflush(stdout);
  if (g.scenario == "exit-at-once") {
    std::fprintf(stderr, "fatal: the fake was told to exit\n");
    return 1;
  }
  try {
    asio::io_context io;
    std::string bind_host = host == "localhost" ? "127.0.0.1" : host;
    if (bind_host.size() > 2 && bind_host.front() == '[') bind_host = bind_host.substr(1, bind_host.size() - 2);
    tcp::endpoint ep(asio::ip::make_address(bind_host), port);
    tcp::acceptor acceptor(io, ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    if (g.scenario == "late-token") {
      int delay = std::stoi(env_or("FAKE_DSH_TOKEN_DELAY_MS", "2000"));
      std::thread([host, port, delay] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        print_token_line(host, port);
      }).detach();
    } else {
      print_token_line(host, port);
    }
    while (true) {
      tcp::socket sock(io);
      acceptor.accept(sock);
      int conn = ++g_connections;
      std::thread(serve, std::move(sock), conn).detach();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake dsh: %s\n", e.what());
    return 1;
  }
}

// The stream tasks against scripted loopback peers and the real local server:
// frames go straight into the tasks and a queue receiver collects what they send.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "core/state.hpp"
#include "relay/relay.hpp"
#include "relay/streams.hpp"
#include "support/http_server.hpp"
#include "web/web_fixture.hpp"

namespace {

namespace rasio = boost::asio;
using json = nlohmann::json;

// The network thread the tasks run on.
struct RelayIoThread {
  // The thread member starts running io as soon as it is built, so io and guard have to be
  // declared before it. The guard keeps run() from returning while no task is queued yet.
  rasio::io_context io{1};
  rasio::executor_work_guard<rasio::io_context::executor_type> guard = rasio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~RelayIoThread() {
    // stop() makes run() return even with handlers still pending, and the join keeps io alive
    // until its thread has left it.
    guard.reset();
    io.stop();
    thread.join();
  }
};

// Collects the frames of one stream until its last one.
std::vector<json> relay_collect(relay::Outbound& out, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  std::vector<json> frames;
  // The wait applies to each pop, not to the whole stream. When nothing more comes, the frames so
  // far are returned, so a stream without its last frame fails the caller's checks instead of
  // hanging.
  while (auto item = out.pop_wait(wait)) {
    frames.push_back(json::parse(item->text));
    auto t = frames.back()["t"];
    if (t == "close" || t == "error") break;
  }
  return frames;
}

// Joins the "t" of the frames in order, such as "head,data,close", so one comparison checks both
// which frames came and their sequence.
std::string relay_kinds(const std::vector<json>& frames) {
  std::string out;
  for (const auto& f : frames) out += (out.empty() ? "" : ",") + f["t"].get<std::string>();
  return out;
}

// Each frame's base64 is decoded by itself before joining, because every piece carries its own
// padding.
std::string relay_body_of(const std::vector<json>& frames) {
  std::string out;
  for (const auto& f : frames)
    if (f["t"] == "data") out += relay::decode_b64(f["b64"].get<std::string>());
  return out;
}

// Members are destroyed in reverse order, so the client and the queue go before the io thread they
// were used with.
struct HttpStreams : ::testing::Test {
  RelayIoThread net;
  std::shared_ptr<relay::Outbound> out = std::make_shared<relay::Outbound>(relay::kOutboundCapacity);
  std::shared_ptr<relay::HttpClient> client = relay::make_http_client(net.io);

  // All runs of a test share one queue. Each stream is read to its "close" or "error" before the
  // next starts, or its leftovers would be taken for the next one's frames. The 9 is the stream id
  // that the frames carry back.
  std::vector<json> run(relay::PendingRequest request, std::uint16_t port) {
    relay::run_http_stream(9, std::move(request), port, out, client);
    return relay_collect(*out);
  }
};

TEST_F(HttpStreams, PathsMethodsAndRequestHeaders) {
  testing_support::HttpServer peer([](const testing_support::HttpRequest&) {
    return testing_support::http_response(200, "OK", "ok");
  });
  auto port = std::uint16_t(peer.port());

  // Neither path starts with a slash. The single error frame repeats the path as it was given.
  for (std::string path : {"", "index.html"}) {
    auto frames = run({"GET", path, {}, ""}, port);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["message"], "请求路径无效：" + path);
    EXPECT_EQ(frames[0]["id"], 9);
  }
  // A space is not allowed in a header name. Here that fails the whole request, while a socket
  // stream leaves such a header out and connects anyway.
  auto refused = run({"GET", "/", {{"bad name", "x"}}, ""}, port);
  ASSERT_EQ(relay_kinds(refused), "error");
  EXPECT_TRUE(refused[0]["message"].get<std::string>().starts_with("本机请求失败："));
  // The z is no hex digit, so the escape ends at \x01 and the value is three characters with a
  // control byte in the middle.
  auto control = run({"GET", "/", {{"x-b", "a\x01z"}}, ""}, port);
  EXPECT_TRUE(control[0]["message"].get<std::string>().starts_with("本机请求失败："));
  // The four requests above all failed before reaching the peer. This has to be checked before the
  // valid requests below add to the list.
  EXPECT_TRUE(peer.requests().empty());

  relay::HeaderMap browser{{"accept-encoding", "gzip"}, {"Host", "evil"},  {"content-length", "99"},
                           {"Connection", "close"},    {"x-pallix-via", "x"}, {"X-A", "1"},
                           {"x-a", "2"},               {"cookie", "c=1"}};
  // An empty method and one with a space both go out as GET, while "patch" passes with its case
  // unchanged. The peer therefore sees GET, GET, patch, in that order.
  for (std::string method : {"", "GE T", "patch"}) {
    auto frames = run({method, "/p?q=1", browser, "body!"}, port);
    EXPECT_EQ(relay_kinds(frames), "head,data,close") << method;
  }
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[2].method, "patch");
  const auto& r = seen[0];
  EXPECT_EQ(r.target, "/p?q=1");
  EXPECT_EQ(r.body, "body!");
  std::vector<std::string> vias, xa;
  for (const auto& [name, value] : r.headers) {
    std::string lower = name;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lower, "accept-encoding");
    // The outgoing request has a host and a body length of its own, so the checks forbid the
    // browser's values and not the header names.
    EXPECT_NE(value, "evil");
    EXPECT_NE(value, "99");
    if (lower == "x-pallix-via") vias.push_back(value);
    if (lower == "x-a") xa.push_back(name + "=" + value);
    if (lower == "connection") {
      EXPECT_NE(value, "close");
    }
  }
  // Exactly one entry means the browser's own value was replaced, not sent along beside the
  // relay's.
  EXPECT_EQ(vias, std::vector<std::string>{"relay"});
  // The order of the headers is not part of the check. Upper case sorts before lower case, which
  // puts "X-A=1" first.
  std::sort(xa.begin(), xa.end());
  EXPECT_EQ(xa, (std::vector<std::string>{"X-A=1", "x-a=2"}));
  EXPECT_EQ(r.header("cookie"), "c=1");
}

TEST_F(HttpStreams, ResponseHeadsAndBodies) {
  testing_support::HttpServer peer([](const testing_support::HttpRequest& r) -> std::string {
    if (r.target == "/redirect") return testing_support::http_response(302, "Found", "", {{"Location", "/next"}});
    if (r.target == "/cookies")
      return testing_support::http_response(200, "OK", "x", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"},
                                                             {"X-Name", "caf\xC3\xA9"}, {"X-Tab", "a\tb"}});
    if (r.target == "/empty") return testing_support::http_response(204, "No Content", "");
    // Promises 100000 bytes and sends 70000, so the body breaks off 30000 bytes short.
    if (r.target == "/cut") return "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(70000, 'c');
    return testing_support::http_response(200, "OK", std::string(200000, 'b'));
  });
  auto port = std::uint16_t(peer.port());

  auto redirect = run({"GET", "/redirect", {}, ""}, port);
  ASSERT_EQ(relay_kinds(redirect), "head,close");
  EXPECT_EQ(redirect[0]["status"], 302);
  EXPECT_EQ(redirect[0]["headers"]["location"], "/next");
  // One request in all: the redirect went back to the caller and /next was not fetched.
  EXPECT_EQ(peer.requests().size(), 1u);

  auto cookies = run({"GET", "/cookies", {}, ""}, port);
  ASSERT_GE(cookies.size(), 2u);
  const auto& h = cookies[0]["headers"];
  // The head's headers are a JSON object with one value per lower-case name, so of the two cookies
  // the later one stands.
  EXPECT_EQ(h["set-cookie"], "b=2");
  // The value holds bytes outside ASCII and the header is left out, while the tab in the next one
  // passes.
  EXPECT_FALSE(h.contains("x-name"));
  EXPECT_EQ(h["x-tab"], "a\tb");
  EXPECT_FALSE(h.contains("content-length"));
  EXPECT_FALSE(h.contains("connection"));

  EXPECT_EQ(relay_kinds(run({"GET", "/empty", {}, ""}, port)), "head,close");

  auto cut = run({"GET", "/cut", {}, ""}, port);
  ASSERT_GE(cut.size(), 3u);
  EXPECT_EQ(cut.front()["t"], "head");
  // The head has already gone out when the body breaks, so the failure takes the place of the
  // "close". The 70000 bytes that did arrive are still delivered.
  EXPECT_EQ(cut.back()["t"], "error");
  EXPECT_TRUE(cut.back()["message"].get<std::string>().starts_with("读取响应失败：")) << cut.back();
  EXPECT_EQ(relay_body_of(cut), std::string(70000, 'c'));

  auto big = run({"GET", "/big", {}, ""}, port);
  EXPECT_EQ(big.back()["t"], "close");
  EXPECT_EQ(relay_body_of(big), std::string(200000, 'b'));
  for (const auto& f : big)
    if (f["t"] == "data") {
      // HTTP data has no message type, so the field is null. A socket stream sets it to true or
      // false.
      EXPECT_TRUE(f["text"].is_null());
      // With at most 65536 bytes a frame, the 200000 bytes need at least four data frames.
      EXPECT_LE(relay::decode_b64(f["b64"].get<std::string>()).size(), 64u * 1024);
    }
}

TEST_F(HttpStreams, NoListener) {
  std::uint16_t port;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, which
    // leaves a port number without a listener.
    rasio::ip::tcp::acceptor a(net.io, {rasio::ip::make_address_v4("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  auto frames = run({"GET", "/", {}, ""}, port);
  ASSERT_EQ(relay_kinds(frames), "error");
  EXPECT_TRUE(frames[0]["message"].get<std::string>().starts_with("本机请求失败：")) << frames[0];
}

TEST(RelayLocalServer, ARelayedGetGetsThePairingPage) {
  web_testing::Fixture f(true, "relay-local");
  f.write_settings(R"({"webAuthEnabled": true})");
  auto info = f.start();
  auto out = std::make_shared<relay::Outbound>(relay::kOutboundCapacity);
  auto client = relay::make_http_client(web::network_context(*f.state));
  relay::run_http_stream(1, {"GET", "/", {{"User-Agent", "phone"}}, ""}, info.port, out, client);
  auto frames = relay_collect(*out);
  ASSERT_GE(frames.size(), 2u);
  // A refusal by the server is still a complete response to the relay: its status is in the head,
  // its page in the data, and the stream ends with "close", not "error".
  EXPECT_EQ(frames[0]["status"], 403);
  EXPECT_TRUE(frames[0]["headers"].contains("set-cookie")) << frames[0];
  EXPECT_EQ(frames.back()["t"], "close");
  EXPECT_NE(relay_body_of(frames).find("<html"), std::string::npos);
}

// A scripted loopback WebSocket peer: records the handshake and the messages,
// echoes each message with its type, refuses the handshake on /refuse.
class RelayWsPeer {
 public:
  // The acceptor is bound and listening before the thread starts, so port() is valid and a client
  // may connect as soon as the object exists.
  RelayWsPeer() : acceptor_(io_, {rasio::ip::make_address_v4("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~RelayWsPeer() {
    // A blocking accept does not notice a close from another thread: a last
    // connection wakes it.
    stopping_ = true;
    {
      boost::system::error_code ignored;
      rasio::io_context io;
      rasio::ip::tcp::socket poke(io);
      poke.connect(acceptor_.local_endpoint(), ignored);
      // The wake-up connection only helps while serve() waits in accept. Once a client is
      // connected, the join lasts until that connection ends, so a test must end its stream before
      // the peer goes out of scope.
      thread_.join();
    }
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Guards the handshake, messages and ending, which serve() fills on the peer's own thread.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> handshake;
  std::vector<std::pair<bool, std::string>> messages;
  std::string ending;  // "close", "dropped", "closed here" (after "bye")

  bool wait_ending(std::chrono::milliseconds t = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, t, [this] { return !ending.empty(); });
  }

 private:
  // Handles a single connection and returns, so a test that needs a second connection needs a
  // second peer. The request is read as plain HTTP first, to record its headers and to answer
  // /refuse, and is then handed to the WebSocket accept.
  void serve() {
    namespace http = boost::beast::http;
    namespace websocket = boost::beast::websocket;
    boost::system::error_code ec;
    rasio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec || stopping_) return;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    {
      std::lock_guard lock(mu);
      for (const auto& field : req) handshake.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (req.target() == "/refuse") {
      // 11 is Beast's number for HTTP/1.1. prepare_payload takes the length from the body, so the
      // body is set before it. The ending stays empty on this path.
      http::response<http::string_body> res{http::status::forbidden, 11};
      res.body() = "no";
      res.prepare_payload();
      http::write(socket, res, ec);
      return;
    }
    websocket::stream<rasio::ip::tcp::socket> ws(std::move(socket));
    ws.accept(req, ec);
    if (ec) return;
    for (;;) {
      boost::beast::flat_buffer message;
      ws.read(message, ec);
      // Locked after the blocking read, so a test can look at the records while the peer waits for
      // a message.
      std::lock_guard lock(mu);
      if (ec) {
        // Beast reports error::closed after a proper closing handshake. Another error, such as a
        // reset or a plain end of the connection, counts as "dropped".
        ending = ec == websocket::error::closed ? "close" : "dropped";
        cv.notify_all();
        return;
      }
      // Recorded before the echo is written, so a test that has received an echo can rely on
      // finding its message here.
      messages.emplace_back(ws.got_text(), boost::beast::buffers_to_string(message.data()));
      cv.notify_all();
      if (messages.back().second == "bye") {
        ws.close(websocket::close_code::normal, ec);
        ending = "closed here";
        return;
      }
      ws.text(ws.got_text());
      ws.write(message.data(), ec);
    }
  }

  // Set on the test's thread and read on the peer's. It tells the destructor's wake-up connection
  // from a real client.
  std::atomic<bool> stopping_{false};
  rasio::io_context io_;
  rasio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

struct SocketStreams : ::testing::Test {
  RelayIoThread net;
  std::shared_ptr<relay::Outbound> out = std::make_shared<relay::Outbound>(relay::kOutboundCapacity);
  std::shared_ptr<relay::Inbound> in = std::make_shared<relay::Inbound>(relay::kInboundCapacity);
};

TEST_F(SocketStreams, HandshakeHeadersAndMessagesBothWays) {
  RelayWsPeer peer;
  relay::HeaderMap browser{{"Cookie", "c=1"},      {"Origin", "https://evil"}, {"Sec-WebSocket-Protocol", "p"},
                           {"bad name", "x"},      {"X-Ctl", "a\x01"},       {"Host", "evil"},
                           {"x-pallix-via", "no"}, {"X-Ok", "yes"}};
  auto task = relay::run_socket_stream(net.io, 4, "/ws?x=1", browser, peer.port(), out, in);
  // Pushed without waiting for the handshake: the queue holds the messages until the socket can
  // take them.
  ASSERT_TRUE(in->try_push({"hello", true}));
  ASSERT_TRUE(in->try_push({std::string("\x00\x01\xff", 3), false}));
  // Text messages must be UTF-8, so the lone \xff reaches the peer as the replacement character,
  // the bytes EF BF BD.
  ASSERT_TRUE(in->try_push({"bad\xff", true}));
  std::vector<json> frames;
  // The stream stays open here, so relay_collect would wait for a last frame that is not due yet.
  // Three echoes are counted instead.
  while (frames.size() < 3) {
    auto item = out->pop_wait(std::chrono::seconds(10));
    if (!item) break;
    frames.push_back(json::parse(item->text));
  }
  ASSERT_EQ(frames.size(), 3u);
  {
    std::lock_guard lock(peer.mu);
    std::map<std::string, std::string> h;
    for (auto& [k, v] : peer.handshake) {
      std::string lower = k;
      for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      h[lower] = v;
    }
    EXPECT_EQ(h["cookie"], "c=1");
    EXPECT_EQ(h["x-ok"], "yes");
    EXPECT_EQ(h["x-pallix-via"], "relay");
    EXPECT_FALSE(h.contains("origin"));
    // Indexing adds an empty entry for a missing name, so this holds whether the header was
    // dropped or carries another value.
    EXPECT_NE(h["sec-websocket-protocol"], "p");
    EXPECT_FALSE(h.contains("x-ctl"));
    EXPECT_NE(h["host"], "evil");
    ASSERT_EQ(peer.messages.size(), 3u);
    EXPECT_EQ(peer.messages[0], (std::pair<bool, std::string>{true, "hello"}));
    EXPECT_EQ(peer.messages[1], (std::pair<bool, std::string>{false, std::string("\x00\x01\xff", 3)}));
    EXPECT_EQ(peer.messages[2], (std::pair<bool, std::string>{true, "bad\xEF\xBF\xBD"}));
  }
  EXPECT_EQ(frames[0]["text"], true);
  EXPECT_EQ(relay::decode_b64(frames[0]["b64"].get<std::string>()), "hello");
  EXPECT_EQ(frames[1]["text"], false);
  EXPECT_EQ(frames[0]["id"], 4);

  in->close();  // the loop let the stream go: a close to the local socket, then "close"
  auto rest = relay_collect(*out);
  EXPECT_EQ(relay_kinds(rest), "close");
  ASSERT_TRUE(peer.wait_ending());
  EXPECT_EQ(peer.ending, "close");
}

TEST_F(SocketStreams, RefusedHandshakesAndInvalidPaths) {
  RelayWsPeer peer;
  relay::run_socket_stream(net.io, 1, "/refuse", {}, peer.port(), out, in);
  auto frames = relay_collect(*out);
  ASSERT_EQ(relay_kinds(frames), "error");
  EXPECT_TRUE(frames[0]["message"].get<std::string>().starts_with("本机 socket 连接失败：")) << frames[0];
  // The error is the last frame: no "close" follows it.
  EXPECT_FALSE(out->pop_wait(std::chrono::milliseconds(200)));

  RelayWsPeer untouched;
  relay::run_socket_stream(net.io, 2, "ws", {}, untouched.port(), out, in);
  frames = relay_collect(*out);
  ASSERT_EQ(relay_kinds(frames), "error");
  EXPECT_EQ(frames[0]["message"], "socket path is invalid");
  // Leaves time for a stray connection to show up, as the error frame alone does not prove that
  // none was made.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(untouched.mu);
  EXPECT_TRUE(untouched.handshake.empty());
}

TEST_F(SocketStreams, AnAbortDropsTheConnectionAndSendsNothing) {
  RelayWsPeer peer;
  auto task = relay::run_socket_stream(net.io, 5, "/ws", {}, peer.port(), out, in);
  ASSERT_TRUE(in->try_push({"one", true}));
  // The echo proves that the connection is up, so the abort hits an open socket and not a
  // handshake.
  auto echoed = out->pop_wait(std::chrono::seconds(10));
  ASSERT_TRUE(echoed);
  task->abort();
  ASSERT_TRUE(peer.wait_ending());
  EXPECT_EQ(peer.ending, "dropped");
  EXPECT_FALSE(out->pop_wait(std::chrono::milliseconds(300)));
}

// The local side closes: the stream sends its "close" and is gone, though
// the loop still holds the inbound queue open.
TEST_F(SocketStreams, AStreamTheLocalSideEndsLetsGoOfTheInboundQueue) {
  RelayWsPeer peer;
  std::promise<void> gone;
  auto gone_future = gone.get_future();
  // set_value throws on a second call, so the callback must run just once. It holds a reference to
  // the promise, which has to outlive the stream.
  relay::run_socket_stream(net.io, 6, "/ws", {}, peer.port(), out, in, [&gone] { gone.set_value(); });
  ASSERT_TRUE(in->try_push({"bye", true}));
  EXPECT_EQ(relay_kinds(relay_collect(*out)), "close");
  EXPECT_EQ(gone_future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The stream ended without closing the queue, so the callback, not the queue's state, is what
  // tells that it is gone.
  EXPECT_FALSE(in->closed());
}

}  // namespace

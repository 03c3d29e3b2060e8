/*
 * Plays a page of the bridge over blocking Boost.Beast calls: the constructor opens the WebSocket
 * and takes the greeting, after which commands go out through invoke() and frames come back
 * through read(). Waiting for a reply sets event frames aside in a list that next_run_event()
 * later drains before it reads more, so both share one ordered stream. The free functions obtain a
 * page's address over plain HTTP and turn the secret in it into the cookie for a plugin page's
 * channel.
 */
#include "support/bridge_page.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

// The stream is built on the context, so io has to be declared first and destroyed last.
struct BridgePage::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
};

BridgePage::BridgePage(std::uint16_t port, const std::string& host, const std::string& target,
                       const Headers& headers)
    : impl_(std::make_unique<Impl>()) {
  auto& ws = impl_->ws;
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Runs while the handshake request is built, so it must be set before handshake(); set()
  // replaces a header of the same name.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  beast::error_code ec;
  // The error_code form keeps a refusal from throwing, so a test can check the refusing answer's
  // status.
  ws.handshake(res, host, target, ec);
  status = res.result_int();
  if (!ec) {
    // The greeting is consumed here, or the test's first read() would get it instead of its own
    // frame.
    auto hello = read();
    EXPECT_EQ(hello.dump(), R"({"type":"hello","version":"0.2.0"})");
  }
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
BridgePage::~BridgePage() = default;

std::string page_address(std::uint16_t port, const std::string& token, const std::string& host,
                         const std::string& target) {
  namespace http = beast::http;
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(30));
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, "/__page/" + host + target, 11};
  req.set(http::field::host, "localhost:" + std::to_string(port));
  req.set(http::field::cookie, "orvane_bridge_" + std::to_string(port) + "=" + token);
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  // Anything but a 307 gives an empty address, from which page_secret_of() then gets an empty
  // secret.
  if (res.result() != http::status::temporary_redirect) return {};
  return std::string(res[http::field::location]);
}

std::string plugin_host(const std::string& plugin_id) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string label;
  // Unsigned, so bytes from 0x80 up don't become negative indexes. Two digits per byte: "ab" gives
  // "6162.pluginasset.localhost".
  for (unsigned char c : plugin_id) {
    label.push_back(hex[c >> 4]);
    label.push_back(hex[c & 0xF]);
  }
  return label + ".pluginasset.localhost";
}

std::unique_ptr<BridgePage> plugin_page_channel(std::uint16_t port, const std::string& token,
                                                const std::string& plugin_id, const std::string& label) {
  const auto host = plugin_host(plugin_id);
  const auto secret = page_secret_of(page_address(port, token, host, "/" + plugin_id + "/bundle/index.html"));
  EXPECT_FALSE(secret.empty()) << "no address for " << plugin_id << "'s page";
  const auto own = host + ":" + std::to_string(port);
  return std::make_unique<BridgePage>(port, own, "/ipc?label=" + label,
                                      BridgePage::Headers{{"Origin", "http://" + own},
                                                          {"Cookie", page_cookie(port, secret)}});
}

std::string page_secret_of(const std::string& address) {
  const std::string key = "orvane_page_secret=";
  auto at = address.find(key);
  if (at == std::string::npos) return {};
  auto value = address.substr(at + key.size());
  // Without a further parameter find() gives npos and the rest of the address is taken;
  // "?orvane_page_secret=abc&x=1" gives "abc".
  return value.substr(0, value.find('&'));
}

void BridgePage::send(const std::string& text) { impl_->ws.write(asio::buffer(text)); }

void BridgePage::invoke(const json& id, const std::string& cmd, const json& args) {
  send(json{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump());
}

std::string BridgePage::read_text(int timeout_seconds) {
  beast::flat_buffer buf;
  beast::get_lowest_layer(impl_->ws).expires_after(std::chrono::seconds(timeout_seconds));
  impl_->ws.read(buf);
  return beast::buffers_to_string(buf.data());
}

json BridgePage::read(int timeout_seconds) { return json::parse(read_text(timeout_seconds)); }

json BridgePage::read_within(std::chrono::milliseconds limit) {
  // Only asynchronous operations honour a deadline: the read runs on the
  // page's own context for at most the limit, and is cancelled past it.
  beast::flat_buffer buf;
  std::optional<beast::error_code> result;
  impl_->ws.async_read(buf, [&](beast::error_code ec, std::size_t) { result = ec; });
  // A context that ran out of work stays stopped, and run_for() would return at once without the
  // restart.
  impl_->io.restart();
  impl_->io.run_for(limit);
  if (!result) {
    beast::get_lowest_layer(impl_->ws).cancel();
    impl_->io.restart();
    // The cancelled read still has to complete: its handler refers to buf and result, which die
    // when this function returns.
    impl_->io.run();
    return nullptr;
  }
  if (*result) return nullptr;
  return json::parse(beast::buffers_to_string(buf.data()));
}

json BridgePage::call(const std::string& cmd, const json& args) {
  // Shared by all pages, so ids differ between them too; hand-picked ids below 1000 passed to
  // invoke() can't clash.
  static int next = 1000;
  int id = next++;
  invoke(id, cmd, args);
  for (;;) {
    auto f = read(30);
    if (f["type"] == "response" && f["id"] == id) return f;
    // Event frames are kept for next_run_event(); responses with another id are dropped.
    if (f["type"] == "event") events.push_back(f);
  }
}

json BridgePage::next_run_event(const std::string& run_id, int timeout_seconds) {
  auto take = [&](const json& frame) {
    if (frame["type"] != "event" || !frame["payload"].is_array()) return;
    for (auto e : frame["payload"]) {
      e["stream"] = frame["name"];
      pending_.push_back(std::move(e));
    }
  };
  for (auto& f : events) take(f);
  events.clear();
  for (;;) {
    for (std::size_t i = 0; i < pending_.size(); ++i)
      if (pending_[i]["runId"] == run_id) {
        json e = std::move(pending_[i]);
        // Drops the match and everything before it. With a1, b1, b2 pending, asking for b returns
        // b1 and leaves b2; a1 is gone, so events of two interleaved runs can't be collected one
        // run after the other.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return e;
      }
    pending_.clear();
    take(read(timeout_seconds));
  }
}

std::vector<json> BridgePage::run_events(const std::string& run_id, const std::string& stream) {
  std::vector<json> got;
  for (;;) {
    got.push_back(next_run_event(run_id));
    auto& e = got.back();
    // A done or error on another stream is collected but doesn't end the wait.
    if (e["stream"] == stream && (e["kind"] == "done" || e["kind"] == "error")) return got;
  }
}

}  // namespace testing_support

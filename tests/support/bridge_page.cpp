#include "support/bridge_page.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

struct BridgePage::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
};

BridgePage::BridgePage(std::uint16_t port, const std::string& host, const std::string& target,
                       const Headers& headers)
    : impl_(std::make_unique<Impl>()) {
  auto& ws = impl_->ws;
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  beast::error_code ec;
  ws.handshake(res, host, target, ec);
  status = res.result_int();
  if (!ec) {
    auto hello = read();
    EXPECT_EQ(hello.dump(), R"({"type":"hello","version":"0.2.0"})");
  }
}

BridgePage::~BridgePage() = default;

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
  impl_->io.restart();
  impl_->io.run_for(limit);
  if (!result) {
    beast::get_lowest_layer(impl_->ws).cancel();
    impl_->io.restart();
    impl_->io.run();
    return nullptr;
  }
  if (*result) return nullptr;
  return json::parse(beast::buffers_to_string(buf.data()));
}

json BridgePage::call(const std::string& cmd, const json& args) {
  static int next = 1000;
  int id = next++;
  invoke(id, cmd, args);
  for (;;) {
    auto f = read(30);
    if (f["type"] == "response" && f["id"] == id) return f;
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
    if (e["stream"] == stream && (e["kind"] == "done" || e["kind"] == "error")) return got;
  }
}

}  // namespace testing_support

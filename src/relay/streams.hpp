// The stream tasks of the relay: a reverse proxy for one relayed HTTP request
// and a bridge for one relayed WebSocket, both talking to the local web server
// on the web server's network thread, and the queues they share with the
// connection loop.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "relay/frames.hpp"

namespace relay {

namespace asio = boost::asio;

// A flag a waiter carries; raising it and calling Queue::cancel withdraws the wait.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// A bounded queue, closable, with waiting pushes and pops on an executor and a
// blocking pop for readers on other threads.
template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}

  void async_push(T item, asio::any_io_executor ex, std::function<void(bool)> done, CancelFlag cancel = {}) {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      asio::post(ex, [done = std::move(done)] { done(false); });
      return;
    }
    if (items_.size() < capacity_) {
      put(lock, std::move(item));
      asio::post(ex, [done = std::move(done)] { done(true); });
      return;
    }
    pushers_.push_back(Pusher{std::move(item), std::move(ex), std::move(done), std::move(cancel)});
  }

  // Without waiting: false when full or closed.
  bool try_push(T item) {
    std::unique_lock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    put(lock, std::move(item));
    return true;
  }

  // None once the queue is closed and empty.
  void async_pop(asio::any_io_executor ex, std::function<void(std::optional<T>)> done, CancelFlag cancel = {}) {
    std::unique_lock lock(mu_);
    if (!items_.empty() || closed_) {
      auto item = take(lock);
      lock.unlock();
      asio::post(ex, [done = std::move(done), item = std::move(item)]() mutable { done(std::move(item)); });
      return;
    }
    poppers_.push_back(Popper{std::move(ex), std::move(done), std::move(cancel)});
  }

  // None on timeout or once closed and empty.
  std::optional<T> pop_wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return !items_.empty() || closed_; })) return std::nullopt;
    return take(lock);
  }

  void close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    auto pushers = std::move(pushers_);
    auto poppers = std::move(poppers_);
    pushers_.clear();
    poppers_.clear();
    lock.unlock();
    cv_.notify_all();
    for (auto& p : pushers) asio::post(p.ex, [done = std::move(p.done)] { done(false); });
    for (auto& p : poppers) asio::post(p.ex, [done = std::move(p.done)] { done(std::nullopt); });
  }

  // Drops the waits whose flag is raised, without completing them.
  void cancel() {
    std::lock_guard lock(mu_);
    std::erase_if(pushers_, [](const Pusher& p) { return p.cancel && p.cancel->load(); });
    std::erase_if(poppers_, [](const Popper& p) { return p.cancel && p.cancel->load(); });
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  struct Pusher {
    T item;
    asio::any_io_executor ex;
    std::function<void(bool)> done;
    CancelFlag cancel;
  };
  struct Popper {
    asio::any_io_executor ex;
    std::function<void(std::optional<T>)> done;
    CancelFlag cancel;
  };

  // With the lock held: hands the item to a waiting popper, else keeps it.
  void put(std::unique_lock<std::mutex>& lock, T item) {
    while (!poppers_.empty()) {
      auto p = std::move(poppers_.front());
      poppers_.pop_front();
      if (p.cancel && p.cancel->load()) continue;
      lock.unlock();
      asio::post(p.ex, [done = std::move(p.done), item = std::move(item)]() mutable { done(std::move(item)); });
      lock.lock();
      return;
    }
    items_.push_back(std::move(item));
    cv_.notify_one();
  }

  // With the lock held: the front item, a waiting pusher moving up behind it.
  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    while (!pushers_.empty()) {
      auto p = std::move(pushers_.front());
      pushers_.pop_front();
      if (p.cancel && p.cancel->load()) continue;
      items_.push_back(std::move(p.item));
      lock.unlock();
      asio::post(p.ex, [done = std::move(p.done)] { done(true); });
      lock.lock();
      break;
    }
    return item;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t capacity_;
  bool closed_ = false;
  std::deque<T> items_;
  std::deque<Pusher> pushers_;
  std::deque<Popper> poppers_;
};

// One item for the agent socket: a text message, or a ping.
struct RelayOutbound {
  std::string text;
  bool ping = false;
};
inline constexpr std::size_t kOutboundCapacity = 256;
using Outbound = Queue<RelayOutbound>;

// One browser message for a relayed WebSocket.
struct SocketInput {
  std::string bytes;
  bool text = true;
};
inline constexpr std::size_t kInboundCapacity = 256;
// The Workers runtime closes the agent socket (1009) on a message over 32 MiB:
// a local WebSocket message larger than this goes out in pieces of this size
// (about 21.4 MiB each in base64), which the Worker joins again.
inline constexpr std::size_t kSocketPieceMax = 16u << 20;
using Inbound = Queue<SocketInput>;

inline constexpr std::array<std::string_view, 9> STRIPPED_HEADERS = {
    "host",    "connection",      "keep-alive",      "transfer-encoding",        "upgrade",
    "content-length", "accept-encoding", "sec-websocket-extensions", "x-pallix-via"};
bool is_stripped_header(std::string_view name);

// Serialises the frame and queues it, waiting for room; done(false) once the
// queue is closed or the frame cannot be written.
void send_frame(const std::shared_ptr<Outbound>& sender, const ClientFrame& frame, asio::any_io_executor ex,
                std::function<void(bool)> done, CancelFlag cancel = {});

struct PendingRequest {
  std::string method;
  std::string path;
  HeaderMap headers;
  std::string body;
};

// The session's client of the local server: keeps connections alive for
// reuse, follows no redirects.
class HttpClient;
std::shared_ptr<HttpClient> make_http_client(asio::io_context& io);

// Stops a stream task wherever it waits: nothing more is sent, the local
// connection is dropped.
class StreamAbort {
 public:
  virtual ~StreamAbort() = default;
  virtual void abort() = 0;
};

// Serves one HTTP stream to its end; `done` (optional) runs when it has,
// aborted or not.
std::shared_ptr<StreamAbort> run_http_stream(std::uint64_t id, PendingRequest request, std::uint16_t port,
                                             std::shared_ptr<Outbound> sender, std::shared_ptr<HttpClient> client,
                                             std::function<void()> done = {});

std::shared_ptr<StreamAbort> run_socket_stream(asio::io_context& io, std::uint64_t id, std::string path,
                                                     HeaderMap headers, std::uint16_t port,
                                                     std::shared_ptr<Outbound> sender,
                                                     std::shared_ptr<Inbound> inbound, std::function<void()> done = {});

}  // namespace relay

// A command channel of the desktop's (or of web access's /ws) read the way a
// page's socket reader takes frames, for the benchmarks that measure calls in
// flight.
#pragma once
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/raw_channel.hpp"
#include "util/utf8.hpp"

namespace bench_desk {

inline std::string call_text(std::uint64_t id, const std::string& cmd, const nlohmann::json& args) {
  return nlohmann::json{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump();
}

// A channel of the main window read the way a page's socket reader takes
// frames: whatever has arrived in one receive, each frame taken apart where it
// lies, each text frame checked as UTF-8. Beast's reader receives at most 1,536
// bytes at a time and, after a text's first non-ASCII byte, checks it one byte
// at a time: a cost of the client that grew with the answer's size and so fell
// on the larger answer only. Calls go out one masked frame a call.
class MeasuredChannel {
 public:
  // The main window's channel of the desktop whose runtime file is `rt`.
  explicit MeasuredChannel(const nlohmann::json& rt)
      : MeasuredChannel(rt["port"].get<std::uint16_t>(), "localhost",
                        "/ipc?label=main&token=" + rt["token"].get<std::string>()) {}
  // Any channel that speaks the same frames (the remote /ws of web access).
  MeasuredChannel(std::uint16_t port, const std::string& host, const std::string& target) : raw_(port) {
    up_ = raw_.connected() && raw_.upgrade(host + ":" + std::to_string(port), target);
    // Nagle's rule stays on, as on the Beast stream this channel stands beside:
    // calls written while one is unanswered by the peer's stack go out together.
    int off = 0;
    ::setsockopt(raw_.fd(), IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
    auto held = raw_.take_buffered();
    if (held.size() > in_.size()) in_.resize(held.size());
    std::memcpy(in_.data(), held.data(), held.size());
    end_ = held.size();
  }
  bool up() const { return up_; }
  // Every write sent at once, as a browser's socket sends it (it sets
  // TCP_NODELAY): with a call written for each answer read, Nagle's rule
  // gathers calls into segments of a size the answers' timing settles on, one
  // pattern or another for a whole connection, and which one a connection
  // fell into moved its rate by a third.
  void send_each_at_once() {
    int on = 1;
    ::setsockopt(raw_.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  static std::string call_frame(std::uint64_t id, const std::string& cmd) {
    return testing_support::RawChannel::frame_bytes(1, call_text(id, cmd, nlohmann::json::object()));
  }
  void call(std::uint64_t id, const std::string& cmd) { raw_.send_raw(call_frame(id, cmd)); }
  // Frames made by call_frame, in one go; from a thread of its own while
  // another reads, since the peer stops reading once its answers wait unread.
  void send_frames(std::string_view frames) { raw_.send_raw(frames); }
  // The next text message, valid until the next read; none when the channel
  // ends, fragments a message or sends text that is not UTF-8.
  std::optional<std::string_view> next_text() {
    for (;;) {
      std::size_t avail = end_ - begin_;
      if (auto h = testing_support::RawChannel::frame_head({in_.data() + begin_, avail})) {
        if (h->masked || !h->fin) return std::nullopt;  // a server neither masks nor fragments here
        if (avail >= h->head + h->length) {
          std::string_view payload(in_.data() + begin_ + h->head, std::size_t(h->length));
          begin_ += h->head + std::size_t(h->length);
          if (h->opcode == 8) return std::nullopt;
          if (h->opcode != 1) continue;  // pings and binary messages answer no call
          if (!util::valid_utf8(payload)) return std::nullopt;
          return payload;
        }
        if (h->head + h->length > in_.size()) in_.resize(std::size_t(h->head + h->length));
      }
      std::memmove(in_.data(), in_.data() + begin_, avail);
      begin_ = 0;
      end_ = avail;
      auto n = ::recv(raw_.fd(), in_.data() + end_, in_.size() - end_, 0);
      if (n <= 0) return std::nullopt;
      end_ += std::size_t(n);
    }
  }

 private:
  testing_support::RawChannel raw_;
  bool up_ = false;
  std::vector<char> in_ = std::vector<char>(1u << 20);
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace bench_desk

// A client that floods a command channel with calls and never reads an answer.
#pragma once
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "support/raw_channel.hpp"

namespace testing_support {

// A connection that writes `calls` pipelined calls of `call_text` in one go,
// from a thread of its own, and never reads what comes back.
class NonReader {
 public:
  NonReader(std::uint16_t port, const std::string& host, const std::string& target, const std::string& call_text,
            int calls)
      : channel_(port) {
    upgraded_ = channel_.connected() && channel_.upgrade(host, target);
    if (!upgraded_) return;
    std::string frame = RawChannel::frame_bytes(1, call_text);
    auto burst = std::make_shared<std::string>();
    burst->reserve(frame.size() * std::size_t(calls));
    for (int i = 0; i < calls; ++i) burst->append(frame);
    // Blocks once the desktop stops reading; ends when it closes the connection.
    writer_ = std::thread([this, burst] { channel_.send_raw(*burst); });
  }
  ~NonReader() {
    ::shutdown(channel_.fd(), SHUT_RDWR);
    if (writer_.joinable()) writer_.join();
  }
  NonReader(const NonReader&) = delete;
  NonReader& operator=(const NonReader&) = delete;
  bool upgraded() const { return upgraded_; }
  // The desktop ended the connection: seen without reading what it sent.
  bool closed_by_desk() const {
    pollfd p{channel_.fd(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }

 private:
  RawChannel channel_;
  bool upgraded_ = false;
  std::thread writer_;
};

}  // namespace testing_support

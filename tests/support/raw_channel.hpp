// A loopback client over a plain socket, for what a ready-made WebSocket
// client will not send: fragments, unmasked frames, broken requests. Every read
// gives up after its timeout.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace testing_support {

class RawChannel {
 public:
  struct Frame {
    bool fin = true;
    unsigned opcode = 0;
    std::string payload;
  };

  explicit RawChannel(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~RawChannel();
  RawChannel(const RawChannel&) = delete;
  RawChannel& operator=(const RawChannel&) = delete;

  bool connected() const { return fd_ >= 0; }
  std::uint16_t local_port() const;
  // Sends the upgrade request, with `headers` (whole lines, each ending in
  // CRLF) after the usual ones; true when the answer is 101 (the bytes after
  // it stay buffered).
  bool upgrade(const std::string& host, const std::string& target, const std::string& headers = {});
  void send_raw(std::string_view bytes);
  void shutdown_send();
  // A client frame: masked with a fixed non-zero key unless `masked` is false.
  void send_frame(unsigned opcode, std::string_view payload, bool fin = true, bool masked = true);
  void send_text(std::string_view text) { send_frame(1, text); }
  // The bytes of such a frame, for several frames sent in one write.
  static std::string frame_bytes(unsigned opcode, std::string_view payload, bool fin = true, bool masked = true);
  // A frame's head, once all of it is at the start of `bytes`: its payload of
  // `length` bytes follows the `head` bytes (a mask key is not read).
  struct FrameHead {
    bool fin = true, masked = false;
    unsigned opcode = 0;
    std::size_t head = 2;
    std::uint64_t length = 0;
  };
  static std::optional<FrameHead> frame_head(std::string_view bytes);
  std::optional<Frame> read_frame();
  // The next text message's payload, skipping nothing; empty on timeout or close.
  std::optional<std::string> read_text();
  // An HTTP response: its status (0 when none came) and everything read with it.
  unsigned read_http_status(std::string* all = nullptr);
  // True when the peer has closed the connection (end of stream before the timeout).
  bool closed_by_peer();
  // The socket and the bytes read but not yet taken, for a reader of its own.
  int fd() const { return fd_; }
  std::string take_buffered() { return std::exchange(in_, std::string()); }

 private:
  bool fill();
  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string in_;
};

}  // namespace testing_support

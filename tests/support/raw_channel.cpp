/*
 * Speaks HTTP and WebSocket framing by hand over a blocking loopback socket. Reads go through
 * fill(), which appends to one buffer, and the parsers take whole units off its front, so bytes
 * that arrive early wait for the next call. closed_by_peer() is the exception: it reads the socket
 * directly and discards what it gets. An upgrade has to succeed before frames are exchanged.
 */
#include "support/raw_channel.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testing_support {

RawChannel::RawChannel(std::uint16_t port, std::chrono::milliseconds timeout) : timeout_(timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Without this, a small frame could be held back until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::uint16_t RawChannel::local_port() const {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

RawChannel::~RawChannel() {
  if (fd_ >= 0) ::close(fd_);
}

// Adds what one receive brings. Timeout, end of stream and error all give false, and the timeout
// starts anew on each call, so a reader that needs several fills can wait longer in total.
bool RawChannel::fill() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, int(timeout_.count())) <= 0) return false;
  char buf[65536];
  auto n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  in_.append(buf, std::size_t(n));
  return true;
}

void RawChannel::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test process; the remaining
    // bytes are then dropped silently.
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(std::size_t(n));
  }
}

void RawChannel::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

bool RawChannel::upgrade(const std::string& host, const std::string& target, const std::string& headers) {
  send_raw("GET " + target + " HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + headers + "\r\n");
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return false;
  bool ok = in_.compare(0, 12, "HTTP/1.1 101") == 0;
  // The answer's head goes even when the upgrade was refused; only what follows it stays.
  in_.erase(0, end + 4);
  return ok;
}

void RawChannel::send_frame(unsigned opcode, std::string_view payload, bool fin, bool masked) {
  send_raw(frame_bytes(opcode, payload, fin, masked));
}

std::string RawChannel::frame_bytes(unsigned opcode, std::string_view payload, bool fin, bool masked) {
  std::string f;
  f.push_back(char((fin ? 0x80 : 0) | opcode));
  unsigned char m = masked ? 0x80 : 0;
  auto n = payload.size();
  // The shortest length form is chosen: 125 fits the second byte, 300 becomes 126 then 0x01 0x2c,
  // and 65536 takes 127 and eight bytes, high byte first.
  if (n < 126) {
    f.push_back(char(m | n));
  } else if (n < 65536) {
    f.push_back(char(m | 126));
    f.push_back(char(n >> 8));
    f.push_back(char(n & 0xff));
  } else {
    f.push_back(char(m | 127));
    for (int i = 7; i >= 0; --i) f.push_back(char((std::uint64_t(n) >> (8 * i)) & 0xff));
  }
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) f.append(reinterpret_cast<const char*>(key), 4);
  auto at = f.size();
  f.append(payload);
  if (masked)
    for (std::size_t i = 0; i < n; ++i) f[at + i] = char(f[at + i] ^ key[i & 3]);
  return f;
}

std::optional<RawChannel::FrameHead> RawChannel::frame_head(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  FrameHead h{bool(b(0) & 0x80), bool(b(1) & 0x80), b(0) & 0x0fu, 2, b(1) & 0x7fu};
  // The head's size must be settled while length still holds the 7-bit value: for 300 bytes that
  // is 126, so the head is 4 bytes and the next two give 0x012c.
  if (h.length == 126) h.head = 4;
  if (h.length == 127) h.head = 10;
  if (bytes.size() < h.head) return std::nullopt;
  // A 16-bit length of 127 is a length, not the mark of a 64-bit one.
  if (h.length == 126) h.length = (std::uint64_t(b(2)) << 8) | b(3);
  else if (h.length == 127) {
    h.length = 0;
    for (std::size_t i = 0; i < 8; ++i) h.length = (h.length << 8) | b(2 + i);
  }
  return h;
}

std::optional<RawChannel::Frame> RawChannel::read_frame() {
  for (;;) {
    // The buffer is tried before the socket, so several frames from one receive come out without
    // waiting. A partial frame stays buffered after a timeout.
    if (auto h = frame_head(in_); h && in_.size() >= h->head + h->length) {
      Frame f{h->fin, h->opcode, in_.substr(h->head, h->length)};
      in_.erase(0, h->head + h->length);
      return f;
    }
    if (!fill()) return std::nullopt;
  }
}

std::optional<std::string> RawChannel::read_text() {
  auto f = read_frame();
  // A frame of another kind is consumed and lost here.
  if (!f || f->opcode != 1) return std::nullopt;
  return f->payload;
}

unsigned RawChannel::read_http_status(std::string* all) {
  // Reads until the peer closes or falls silent, so a connection kept open costs one full timeout.
  while (fill()) {
  }
  if (all) *all = in_;
  if (in_.compare(0, 5, "HTTP/") != 0) return 0;
  auto sp = in_.find(' ');
  // In "HTTP/1.1 404 Not Found" the space is at 8, so the three characters from 9 give 404.
  return sp == std::string::npos ? 0 : unsigned(std::stoul(in_.substr(sp + 1, 3)));
}

bool RawChannel::closed_by_peer() {
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    if (::poll(&p, 1, int(timeout_.count())) <= 0) return false;
    char buf[4096];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    // A reset also counts as closed: a peer that closes with unread data sends one instead of a
    // plain end of stream.
    if (n < 0) return errno == ECONNRESET;
  }
}

}  // namespace testing_support

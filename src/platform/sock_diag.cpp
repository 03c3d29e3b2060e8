/*
 * Sends one socket query to the kernel over a netlink socket opened for that call, and passes each
 * inet_diag_msg in the reply to a callback. True means the answer was complete, even if it held no
 * socket. A dump can return false after the callback has already run for some sockets, so callers
 * should discard what they collected.
 */
#include "platform/sock_diag.hpp"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform::sock_diag {

bool ask(const inet_diag_req_v2& request, bool dump, const std::function<void(const inet_diag_msg&)>& each) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } message{};
  message.head.nlmsg_len = sizeof message;
  message.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.head.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  message.req = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool whole = false;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      sizeof message) {
    alignas(nlmsghdr) char reply[16384];
    // A dump may span several datagrams, so reading goes on until the kernel's closing message.
    for (bool done = false; !done;) {
      ssize_t n = ::recv(fd, reply, sizeof reply, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      auto left = static_cast<unsigned>(n);
      for (auto* head = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(head, left); head = NLMSG_NEXT(head, left)) {
        if (head->nlmsg_type == NLMSG_DONE || head->nlmsg_type == NLMSG_ERROR) {
          // A dump that fails ends in an error; a look-up's error says no such socket.
          whole = head->nlmsg_type == NLMSG_DONE || !dump;
          done = true;
          break;
        }
        if (head->nlmsg_type == SOCK_DIAG_BY_FAMILY && head->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
          each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(head)));
      }
      // A look-up has one reply.
      if (!dump && !done) {
        whole = true;
        done = true;
      }
    }
  }
  ::close(fd);
  return whole;
}

}  // namespace platform::sock_diag

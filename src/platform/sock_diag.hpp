#pragma once
// The kernel's socket table, asked through NETLINK_SOCK_DIAG: one hashed look-up
// or a dump filtered in the kernel, where reading /proc/net/tcp walks every
// bucket of the connection table (milliseconds on a machine with much memory,
// however few connections it holds).
#include <linux/inet_diag.h>

#include <functional>

namespace platform::sock_diag {

// Sends `request` (a dump when `dump`) and hands each socket the kernel lists
// to `each`. True when the kernel's whole answer was read: a dump up to its
// end, a look-up once its one reply came (a socket or an error).
bool ask(const inet_diag_req_v2& request, bool dump, const std::function<void(const inet_diag_msg&)>& each);

}  // namespace platform::sock_diag

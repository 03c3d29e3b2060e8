// Accepting connections on a listening socket, shared by every server of the
// application. Some failures of accept are the machine's passing state (no
// descriptor, no buffer, a peer that gave up): accepting waits a moment and
// goes on. Any other failure means the listener is gone, and the owner hears
// of it once instead of a loop spinning on it.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

struct AcceptHooks {
  // Checked before each accept is armed and after each pause.
  std::function<bool()> stopped;
  std::function<void(boost::asio::ip::tcp::socket)> on_socket;
  // A passing failure: accepting resumes after the pause.
  std::function<void(const boost::system::error_code&)> on_pause;
  // Accepting has ended for good (never called for a cancelled accept).
  std::function<void(const boost::system::error_code&)> on_fatal;
};

// Whether accept's failure is one that a pause may cure.
bool accept_failure_passes(const boost::system::error_code& ec);

// Keeps one accept armed on `acceptor` until it is closed, `stopped` answers
// true or a failure that does not pass. The acceptor and the timer must live
// until the last handler has run (the hooks may hold their owner).
void accept_loop(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::steady_timer& pause,
                 std::chrono::milliseconds pause_for, std::shared_ptr<const AcceptHooks> hooks);

}  // namespace platform

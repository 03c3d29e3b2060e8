/*
 * Keeps accepting connections by arming one asynchronous accept at a time, each handler arming the
 * next. A passing failure goes through the timer first; any other is reported through `on_fatal`
 * and ends the chain. The handlers share ownership of the hooks but only refer to the acceptor and
 * the timer.
 */
#include "platform/accept_loop.hpp"

#include <cerrno>

namespace platform {

bool accept_failure_passes(const boost::system::error_code& ec) {
  // Error numbers mean something only within their category, so a foreign one with the same value
  // as `EMFILE` must not match.
  if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category())
    return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

void accept_loop(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::steady_timer& pause,
                 std::chrono::milliseconds pause_for, std::shared_ptr<const AcceptHooks> hooks) {
  if (hooks->stopped && hooks->stopped()) return;
  acceptor.async_accept([&acceptor, &pause, pause_for, hooks](boost::system::error_code ec,
                                                              boost::asio::ip::tcp::socket socket) {
    // Tested before success, so a socket accepted while stopping is closed rather than handed on.
    if (ec == boost::asio::error::operation_aborted || (hooks->stopped && hooks->stopped())) return;
    if (!ec) {
      hooks->on_socket(std::move(socket));
      return accept_loop(acceptor, pause, pause_for, hooks);
    }
    if (!accept_failure_passes(ec)) {
      if (hooks->on_fatal) hooks->on_fatal(ec);
      return;
    }
    // Retrying at once would spin: the pending connection stays until the
    // machine has room again.
    if (hooks->on_pause) hooks->on_pause(ec);
    pause.expires_after(pause_for);
    pause.async_wait([&acceptor, &pause, pause_for, hooks](boost::system::error_code wait_ec) {
      // Cancelling the timer ends the loop, without `on_fatal`.
      if (!wait_ec) accept_loop(acceptor, pause, pause_for, hooks);
    });
  });
}

}  // namespace platform

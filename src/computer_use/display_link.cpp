/*
 * Opens the X connection on demand and replaces a lost one, which ends the life of the object that
 * earlier returned pointers refer to.
 */
#include "computer_use/display_link.hpp"

namespace computer_use {

util::Result<platform::x11::Connection*> DisplayLink::connection() {
  if (conn_ && conn_->lost()) conn_.reset();
  if (!conn_) conn_.emplace(TRY(platform::x11::open_display()));
  return &*conn_;
}

util::Result<std::unique_ptr<InputDevice>> DisplayLink::open_device() {
  if (opener_) return opener_();
  auto* conn = TRY(connection());
  return platform::input::open_xtest(conn->share());
}

}  // namespace computer_use

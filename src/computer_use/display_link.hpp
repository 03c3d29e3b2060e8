// The X connection one tool call works through. Every step of a call (the
// display lookups, the input operations, the follow-up capture) asks the
// call's link, so the call opens one connection however many steps it has,
// and a server that refuses one connection of a burst meets one attempt per
// call, not one per step.
#pragma once
#include <functional>
#include <memory>
#include <optional>

#include "platform/input.hpp"
#include "platform/x11.hpp"
#include "util/result.hpp"

namespace computer_use {

using InputDevice = platform::input::Device;
// Opens the device an operation works through; tests hand in their own.
using InputOpener = std::function<util::Result<std::unique_ptr<InputDevice>>()>;

class DisplayLink {
 public:
  // Input through XTest over the link's connection.
  DisplayLink() = default;
  // Input through the devices `opener` makes; the displays still come from the X server.
  explicit DisplayLink(InputOpener opener) : opener_(std::move(opener)) {}
  DisplayLink(const DisplayLink&) = delete;
  DisplayLink& operator=(const DisplayLink&) = delete;

  // The display of DISPLAY, opened at the first call and the same one after;
  // a connection the server dropped is opened anew. Fails with the opening's
  // text ("DISPLAY is not set", "cannot open X display ...").
  util::Result<platform::x11::Connection*> connection();
  // A device for one operation, its failure without a prefix.
  util::Result<std::unique_ptr<InputDevice>> open_device();

 private:
  InputOpener opener_;
  std::optional<platform::x11::Connection> conn_;
};

}  // namespace computer_use

// The relay loop's time running a number of times faster than the wall's:
// the same rounds of keep-alive pings, each a real ping answered by a real
// peer, in a fraction of the time.
#pragma once
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

#include "relay/loop.hpp"

namespace relay_testing {

class FastClock : public relay::LoopClock {
 public:
  explicit FastClock(int factor) : factor_(factor), start_(std::chrono::steady_clock::now()) {}
  time_point now() override { return start_ + (std::chrono::steady_clock::now() - start_) * factor_; }
  std::shared_ptr<relay::ClockWait> wait(std::chrono::milliseconds delay, boost::asio::any_io_executor ex,
                                         std::function<void()> fire) override {
    auto w = std::make_shared<Wait>(std::move(ex));
    w->timer.expires_after(delay / factor_);
    w->timer.async_wait([w, fire = std::move(fire)](boost::system::error_code) {
      if (!w->cancelled) fire();
    });
    return w;
  }

 private:
  struct Wait : relay::ClockWait {
    explicit Wait(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
    void cancel() override {
      cancelled = true;
      timer.cancel();
    }
    boost::asio::steady_timer timer;
    bool cancelled = false;
  };
  int factor_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace relay_testing

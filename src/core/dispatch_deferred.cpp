// The deferred answer: one answer per command, from whichever thread gives it.
#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <string>

#include "core/dispatch.hpp"
#include "core/runtime.hpp"
#include "util/diag.hpp"

namespace dispatch {

// Copies of a Deferred point at one of these, so they share a single answer. When the last holder
// goes without having answered, the destructor sends an error, and a waiting caller still hears
// back.
struct Deferred::Shared {
  Responder responder;
  std::string command;
  std::atomic<bool> answered{false};

  void deliver(Reply reply) {
    // The exchange picks one winner even when two threads answer together; later replies are
    // dropped silently. The flag is set before the responder runs, so answered() can be true while
    // the reply is still being delivered.
    if (answered.exchange(true, std::memory_order_acq_rel)) return;
    // The responder may be the last holder of resources the caller waits on;
    // release it once it has answered.
    Responder r = std::move(responder);
    r(std::move(reply));
  }
  ~Shared() {
    if (!answered.load(std::memory_order_acquire) && responder)
      deliver(error(fmt::format("command {} ended without an answer", command)));
  }
};

Deferred::Deferred(Responder responder, std::string_view command) : shared_(std::make_shared<Shared>()) {
  shared_->responder = std::move(responder);
  shared_->command = std::string(command);
}

void Deferred::answer(Reply reply) const { shared_->deliver(std::move(reply)); }
bool Deferred::answered() const { return shared_->answered.load(std::memory_order_acquire); }
std::string_view Deferred::command() const { return shared_->command; }

void answer_blocking(Deferred deferred, std::function<Reply()> work,
                     std::function<Reply(std::string description)> on_failure) {
  runtime::spawn_blocking([deferred, work = std::move(work), on_failure = std::move(on_failure)] {
    std::string description;
    try {
      // A throw from the responder lands in the handlers below too, but the flag is already set by
      // then, so the failure is logged and the second answer is dropped.
      deferred.answer(work());
      return;
    } catch (const std::exception& e) {
      description = fmt::format("task failed: {}", e.what());
    } catch (...) {
      description = "task failed";
    }
    // Logged first, because the next statement moves the description away.
    diag::error(diag::Component::dispatch, "command {}: {}", deferred.command(), description);
    deferred.answer(on_failure ? on_failure(std::move(description)) : error(std::move(description)));
  });
}

}  // namespace dispatch

// A test AppState with an in-memory window registry, and a way to call the
// dispatcher and wait for its one answer.
#pragma once
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "platform/windows.hpp"

namespace dispatch_test {

// One mutex guards the map, since handlers may reach the registry from runtime threads while a
// test changes it. Readers get copies, never references into the map.
class MemoryWindows : public platform::Windows {
 public:
  // A taken label is refused and the existing window stays as it was. Fields of the state other
  // than the spec start at their defaults.
  util::Status create(const platform::WindowSpec& spec) override {
    std::lock_guard lock(mutex_);
    if (windows_.contains(spec.label)) return util::fail("a window labelled " + spec.label + " already exists");
    windows_[spec.label].spec = spec;
    return {};
  }
  std::optional<platform::WindowState> get(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }
  // Labels come out sorted, by the order of the map, not by creation.
  std::vector<std::string> labels() const override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& [label, w] : windows_) out.push_back(label);
    return out;
  }
  // The change runs with the lock held, so it must not call back into this registry: the mutex
  // isn't recursive.
  bool update(std::string_view label, const std::function<void(platform::WindowState&)>& change) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return false;
    change(it->second);
    return true;
  }
  // Succeeds for any label, even one that was never created, as eval does.
  util::Status set_theme(std::string_view, std::optional<std::string>) override { return {}; }
  util::Status eval(std::string_view, std::string_view) override { return {}; }
  // Takes no lock itself, because destroy locks the same mutex.
  util::Status close(std::string_view label) override { return destroy(label); }
  util::Status destroy(std::string_view label) override {
    std::lock_guard lock(mutex_);
    if (!windows_.erase(std::string(label))) return util::fail("no such window");
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, platform::WindowState> windows_;
};

// The reply with the thread that gave it, by which tests tell sync from async commands.
struct Answer {
  dispatch::Reply reply;
  std::thread::id thread;
};

// Collects the single answer of one invocation, from whichever thread gives it.
class Collector {
 public:
  dispatch::Responder responder() {
    // The closure shares ownership of the state, so an answer arriving after the Collector is gone
    // still has somewhere to go.
    return [s = shared_](dispatch::Reply r) {
      std::lock_guard lock(s->mutex);
      // Each answer is counted though a later one replaces the stored one, so a double answer
      // shows in count().
      ++s->count;
      s->answer = Answer{std::move(r), std::this_thread::get_id()};
      s->cv.notify_all();
    };
  }
  std::optional<Answer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(shared_->mutex);
    // Returns at once if the answer came first. The answer is copied out, so waiting again gives
    // it again; on timeout the result is empty.
    shared_->cv.wait_for(lock, timeout, [&] { return shared_->answer.has_value(); });
    return shared_->answer;
  }
  int count() {
    std::lock_guard lock(shared_->mutex);
    return shared_->count;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Answer> answer;
    int count = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

inline dispatch::Caller main_window() {
  dispatch::Caller c;
  c.kind = dispatch::Caller::Kind::App;
  c.window_label = "main";
  return c;
}

// The registry is kept beside the state so that tests can alter the windows the dispatcher sees.
struct TestApp {
  app::AppState state;
  std::shared_ptr<MemoryWindows> windows = std::make_shared<MemoryWindows>();
  TestApp() {
    state.windows = windows;
    platform::WindowSpec main;
    main.label = "main";
    (void)windows->create(main);
  }

  // Nullopt when the dispatcher declined the name.
  std::optional<Answer> call(const std::string& cmd, nlohmann::json args = nlohmann::json::object(),
                             dispatch::Caller caller = main_window(), bool bytes = false) {
    Collector c;
    dispatch::Invocation inv{cmd, std::move(args), bytes, std::move(caller)};
    if (!dispatch::invoke(state, std::move(inv), c.responder())) return std::nullopt;
    // A timed-out wait is empty too, so an empty result doesn't prove that the name was declined.
    return c.wait();
  }
};

}  // namespace dispatch_test

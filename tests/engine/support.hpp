// Shared helpers of the engine tests.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"

namespace engine_test {

class Recorder : public event_sink::EmitTarget {
 public:
  void emit(std::string_view name, std::string_view payload) override {
    {
      std::lock_guard lock(mutex_);
      emitted_.emplace_back(std::string(name), std::string(payload));
    }
    changed_.notify_all();
  }
  // Waits until an event of this kind was delivered.
  bool wait_kind(const std::string& kind, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (auto& [name, payload] : emitted_)
        for (auto& e : nlohmann::ordered_json::parse(payload))
          if (e["kind"] == kind) return true;
      return false;
    });
  }
  // Every event of every batch, in delivery order.
  std::vector<nlohmann::ordered_json> events() {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::ordered_json> out;
    for (auto& [name, payload] : emitted_)
      for (auto& e : nlohmann::ordered_json::parse(payload)) out.push_back(e);
    return out;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& e : emitted_) out.push_back(e.first);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> emitted_;
};

inline std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

}  // namespace engine_test

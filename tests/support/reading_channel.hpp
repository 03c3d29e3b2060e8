// A command channel of the desktop read as fast as frames come, for tests and
// benchmarks that time calls beside a flood of events.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/raw_channel.hpp"

namespace testing_support {

// A command channel read as fast as frames come, on a thread of its own:
// events are counted and passed over unparsed, so that this client keeps up
// with a terminal's flood; answers go to the call waiting for them.
class ReadingChannel {
 public:
  ReadingChannel(std::uint16_t port, const std::string& host, const std::string& target) : channel_(port) {
    open_ = channel_.connected() && channel_.upgrade(host, target);
    if (open_) reader_ = std::thread([this] { read_all(channel_.take_buffered()); });
  }
  ~ReadingChannel() {
    ::shutdown(channel_.fd(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }
  ReadingChannel(const ReadingChannel&) = delete;
  ReadingChannel& operator=(const ReadingChannel&) = delete;

  bool open() const { return open_; }
  std::uint64_t event_bytes() const { return event_bytes_.load(); }

  // The answer to the call, or null when none came within the limit.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::int64_t id = ++last_id_;
    channel_.send_text(nlohmann::json{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return ended_ || answers_.contains(id); });
    auto it = answers_.find(id);
    if (it == answers_.end()) return nullptr;
    auto answer = std::move(it->second);
    answers_.erase(it);
    return answer;
  }

 private:
  void read_all(std::string buf) {
    std::size_t at = 0;
    std::vector<char> chunk(1u << 18);
    for (;;) {
      // Every whole frame in the buffer; an answer's payload is parsed.
      for (;;) {
        auto head = RawChannel::frame_head(std::string_view(buf).substr(at));
        if (!head || buf.size() - at < head->head + head->length) break;
        std::string_view payload(buf.data() + at + head->head, head->length);
        constexpr std::string_view kAnswer = R"({"type":"response")";
        if (payload.starts_with(kAnswer)) {
          auto answer = nlohmann::json::parse(payload, nullptr, false);
          const auto id = answer.is_object() ? answer.value("id", std::int64_t(-1)) : -1;
          std::lock_guard lock(mu_);
          answers_[id] = std::move(answer);
          cv_.notify_all();
        } else {
          event_bytes_ += head->length;
        }
        at += head->head + head->length;
      }
      buf.erase(0, at);
      at = 0;
      auto n = ::recv(channel_.fd(), chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      buf.append(chunk.data(), std::size_t(n));
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  RawChannel channel_;
  bool open_ = false;
  std::atomic<std::int64_t> last_id_{0};
  std::atomic<std::uint64_t> event_bytes_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::int64_t, nlohmann::json> answers_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace testing_support

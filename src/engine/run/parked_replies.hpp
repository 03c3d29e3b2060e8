// The replies of JSON-RPC requests an agent asked the front end, parked under
// (run id, request id) until the answer comes or the run's turn ends.
#pragma once
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace engine {

struct Registries;

using ReplyResult = util::Result<nlohmann::json>;

struct ParkedReplies {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<std::promise<ReplyResult>>> entries;
};

}  // namespace engine

namespace engine::registry {

util::Result<std::future<ReplyResult>> park_reply(Registries& reg, const std::string& run_id,
                                                  const std::string& request_id);
void unpark_reply(Registries& reg, const std::string& run_id, const std::string& request_id);
// Takes the slot parked under (run id, request id) out and completes it; false
// when none is parked there.
bool deliver_reply(Registries& reg, const std::string& run_id, const std::string& request_id, ReplyResult result);
// Fails every parked reply of the run with `message` (the end of a JSON-RPC turn).
void fail_replies_of_run(Registries& reg, const std::string& run_id, const std::string& message);

}  // namespace engine::registry

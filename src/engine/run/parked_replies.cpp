/*
 * Hands a reply to whoever waits on a future. Parking stores the promise in a map under one mutex;
 * delivering, failing and unparking each take the entry out under that mutex, so only one of them
 * gets a given promise. An answer that comes before its request is parked finds no slot.
 */
#include "engine/run/parked_replies.hpp"

#include <vector>

#include "engine/run/registry.hpp"

namespace engine::registry {

util::Result<std::future<ReplyResult>> park_reply(Registries& reg, const std::string& run_id,
                                                  const std::string& request_id) {
  auto promise = std::make_shared<std::promise<ReplyResult>>();
  auto future = promise->get_future();
  auto& parked = reg.replies;
  std::lock_guard lock(parked.mutex);
  // A taken key leaves the map as it was, so the first waiter keeps its slot.
  if (!parked.entries.emplace(std::pair(run_id, request_id), std::move(promise)).second)
    return util::fail("a reply is already pending for this RPC request");
  return future;
}

void unpark_reply(Registries& reg, const std::string& run_id, const std::string& request_id) {
  // Declared before the lock, so it is destroyed after the unlock; dropping the last owner of an
  // unset promise wakes its future with a broken_promise error.
  std::shared_ptr<std::promise<ReplyResult>> removed;
  auto& parked = reg.replies;
  std::lock_guard lock(parked.mutex);
  if (auto it = parked.entries.find(std::pair(run_id, request_id)); it != parked.entries.end()) {
    removed = std::move(it->second);
    parked.entries.erase(it);
  }
}

bool deliver_reply(Registries& reg, const std::string& run_id, const std::string& request_id, ReplyResult result) {
  std::shared_ptr<std::promise<ReplyResult>> taken;
  {
    auto& parked = reg.replies;
    std::lock_guard lock(parked.mutex);
    auto it = parked.entries.find(std::pair(run_id, request_id));
    if (it == parked.entries.end()) return false;
    taken = std::move(it->second);
    parked.entries.erase(it);
  }
  // Set after the unlock, so a woken waiter can park again without finding the mutex held.
  taken->set_value(std::move(result));
  return true;
}

void fail_replies_of_run(Registries& reg, const std::string& run_id, const std::string& message) {
  std::vector<std::shared_ptr<std::promise<ReplyResult>>> removed;
  {
    auto& parked = reg.replies;
    std::lock_guard lock(parked.mutex);
    for (auto it = parked.entries.begin(); it != parked.entries.end();) {
      if (it->first.first == run_id) {
        removed.push_back(std::move(it->second));
        it = parked.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : removed) p->set_value(util::fail(message));
}

}  // namespace engine::registry

/*
 * Holds one process-wide table of agent rules behind a mutex. Registration fills it, and lookups
 * hand out pointers into it, which stay valid because entries are not removed or replaced.
 */
#include "history/agent_rules.hpp"

#include <map>
#include <mutex>

namespace history {

namespace {

struct Registered {
  std::mutex mutex;
  // Nodes stay put, so a looked-up entry outlives the lock.
  std::map<std::string, AgentRules, std::less<>> agents;
  // The map sorts by id, so the registration order is kept separately.
  std::vector<std::string> order;
};

Registered& registered() {
  static Registered r;
  return r;
}

}  // namespace

void register_agent(std::string id, AgentRules rules) {
  auto& r = registered();
  std::lock_guard lock(r.mutex);
  if (r.agents.contains(id)) return;
  // Copied before `id` is moved from.
  r.order.push_back(id);
  r.agents.emplace(std::move(id), std::move(rules));
}

const AgentRules* agent_rules(std::string_view id) {
  auto& r = registered();
  std::lock_guard lock(r.mutex);
  auto it = r.agents.find(id);
  return it == r.agents.end() ? nullptr : &it->second;
}

std::vector<std::string> registered_agents() {
  auto& r = registered();
  std::lock_guard lock(r.mutex);
  return r.order;
}

}  // namespace history

// The `engine://event` events of one run as a page of the bridge receives them.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"

namespace testing_support {

// The run's events up to its `done` or `error` (events the page kept while
// waiting for an answer first).
inline std::vector<nlohmann::json> run_events(BridgePage& page, const std::string& run_id, int timeout_seconds = 30) {
  std::vector<nlohmann::json> found;
  auto take = [&](const nlohmann::json& frame) {
    bool end = false;
    if (frame["type"] != "event" || frame["name"] != "engine://event") return false;
    for (auto& e : frame["payload"])
      if (e["runId"] == run_id) {
        found.push_back(e);
        if (e["kind"] == "done" || e["kind"] == "error") end = true;
      }
    return end;
  };
  for (auto& frame : page.events)
    if (take(frame)) return found;
  while (!take(page.read(timeout_seconds))) {
  }
  return found;
}

inline std::vector<std::string> event_kinds(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> kinds;
  for (auto& e : events) kinds.push_back(e["kind"]);
  return kinds;
}

}  // namespace testing_support

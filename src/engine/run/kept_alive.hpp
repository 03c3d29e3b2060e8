// The per-turn processes kept alive for a session's follow-up turns (the
// engines whose adapter keeps its process alive), findable by session id with
// the settings each was started with, until its run ends.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace engine {

struct Registries;

struct KeptAliveSession {
  std::string run_id;
  std::optional<std::string> model, effort, permission, provider_id, memory_bot;
  std::optional<std::vector<std::string>> allowed_tools;
};

struct KeptAliveSessions {
  std::mutex mutex;
  std::map<std::string, KeptAliveSession> entries;  // by session id
};

}  // namespace engine

namespace engine::registry {

void keep_session_alive(Registries& reg, const std::string& session_id, KeptAliveSession session);
std::optional<KeptAliveSession> get_kept_alive_session(Registries& reg, const std::string& session_id);
void forget_kept_alive_run(Registries& reg, const std::string& run_id);

}  // namespace engine::registry

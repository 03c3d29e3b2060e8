#include "engine/adapters.hpp"

#include <future>

#include "core/runtime.hpp"

#include "engine/agents/agy/adapter.hpp"
#include "engine/agents/claude/adapter.hpp"
#include "engine/agents/codex/adapter.hpp"
#include "engine/agents/grok/print_adapter.hpp"
#include "engine/agents/kimi/print_adapter.hpp"
#include "engine/agents/minimax/print_adapter.hpp"
#include "engine/agents/pi_family/adapter.hpp"

namespace engine {

std::unique_ptr<EngineAdapter> new_engine_adapter(std::string_view id) {
  if (id == "claude") return claude::new_claude_adapter();
  if (id == "kimi") return kimi::new_kimi_adapter();
  if (id == "agy") return new_agy_adapter();
  if (id == "pi" || id == "omp") return pi_family::new_pi_family_adapter(id);
  if (id == "codex") return codex::new_codex_adapter();
  if (id == "minimax") return minimax::new_minimax_adapter();
  if (id == "grok") return grok::new_grok_adapter();
  if (auto* traits = engine_traits(id)) return std::make_unique<TraitsAdapter>(*traits);
  return nullptr;
}

EngineInfo engine_info(std::string_view id, const EngineSettings& settings, const EngineServices& svc) {
  EngineInfo info;
  auto adapter = new_engine_adapter(id);
  info.id = std::string(id);
  if (!adapter) return info;
  info.available = engine_available(id, settings, svc);
  if (svc.current_provider)
    if (auto current = svc.current_provider(id)) info.enabled = *current != "__disabled__";
  info.supports_images = adapter->supports_images();
  info.supports_computer_use = adapter->supports_computer_use();
  info.supports_memory = adapter->supports_memory();
  info.supports_effort = adapter->supports_effort();
  info.supports_tool_constraints = adapter->supports_tool_constraints();
  for (auto m : adapter->permission_modes()) info.permissions.emplace_back(m);
  info.plan = adapter->plan_approval();
  return info;
}

std::vector<EngineInfo> detect_engines_blocking(const EngineServices& svc) {
  EngineSettings settings = svc.load_settings ? svc.load_settings() : EngineSettings{};
  std::vector<EngineInfo> list;
  for (auto id : detection_order()) {
    // The front end lists only Codex; the builder above serves every id.
    if (id != "codex") continue;
    list.push_back(engine_info(id, settings, svc));
  }
  return list;
}

util::Result<std::vector<EngineInfo>> detect_engines() {
  auto promise = std::make_shared<std::promise<util::Result<std::vector<EngineInfo>>>>();
  auto future = promise->get_future();
  runtime::spawn_blocking([promise, svc = services()] {
    try {
      promise->set_value(detect_engines_blocking(svc));
    } catch (const std::exception& e) {
      promise->set_value(util::fail(std::string("engine detection task failed: ") + e.what()));
    }
  });
  try {
    return future.get();
  } catch (const std::future_error& e) {
    return util::fail(std::string("engine detection task failed: ") + e.what());
  }
}

}  // namespace engine

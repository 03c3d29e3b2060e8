/*
 * Keeps the lists of engine ids, hands the adapter factories to the engine core and reports what
 * an engine can do. engine_info() asks the core for an adapter by id, so install_engines() has to
 * come first. detect_engines() moves the work to the blocking pool, where
 * detect_engines_blocking() loads the settings once and builds an entry for each id it keeps.
 * Exceptions met on that path come back to the caller as a failed result.
 */
#include "engine/adapters.hpp"

#include <array>
#include <future>
#include <mutex>

#include "core/runtime.hpp"

#include "engine/agents/agy/adapter.hpp"
#include "engine/agents/claude/adapter.hpp"
#include "engine/agents/codex/adapter.hpp"
#include "engine/agents/dsh/adapter.hpp"
#include "engine/agents/grok/print_adapter.hpp"
#include "engine/agents/kimi/print_adapter.hpp"
#include "engine/agents/minimax/print_adapter.hpp"
#include "engine/agents/opencode/adapter.hpp"
#include "engine/agents/pi_family/adapter.hpp"
#include "engine/agents/qoder/adapter.hpp"

namespace engine {

namespace {

// Kept in step by hand with the calls in install_engines(). The array size is part of the type: an
// extra id fails to compile, while a missing one leaves an empty id at the end.
constexpr std::array<std::string_view, 12> kFactoryOrder{
    "claude", "kimi", "minimax", "grok", "codex", "pi", "omp", "dsh", "agy", "opencode", "qoder", "qoder-cn"};
// The same ids as above, with "minimax" moved to the end.
constexpr std::array<std::string_view, 12> kDetectionOrder{
    "claude", "kimi", "grok", "codex", "pi", "omp", "dsh", "agy", "opencode", "qoder", "qoder-cn", "minimax"};

}  // namespace

std::span<const std::string_view> factory_order() { return kFactoryOrder; }
std::span<const std::string_view> detection_order() { return kDetectionOrder; }

void install_engines() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_engine(claude::new_claude_adapter);
    register_engine(kimi::new_kimi_adapter);
    register_engine(minimax::new_minimax_adapter);
    register_engine(grok::new_grok_adapter);
    register_engine(codex::new_codex_adapter);
    // The family's factory takes the engine id, so a lambda binds it; "pi" and "omp" share one
    // implementation.
    register_engine([] { return pi_family::new_pi_family_adapter("pi"); });
    register_engine([] { return pi_family::new_pi_family_adapter("omp"); });
    register_engine(dsh::new_dsh_adapter);
    register_engine(new_agy_adapter);
    register_engine(opencode::new_opencode_adapter);
    register_engine(qoder::new_qoder_adapter);
    register_engine(qoder::new_qoder_cn_adapter);
  });
}

EngineInfo engine_info(std::string_view id, const EngineSettings& settings, const EngineServices& svc) {
  EngineInfo info;
  auto adapter = new_engine_adapter(id);
  info.id = std::string(id);
  // For an id without an adapter the entry carries the id alone, and the other fields keep their
  // defaults.
  if (!adapter) return info;
  info.available = engine_available(id, settings, svc);
  // Without the callback, or when it has no provider for this id, `enabled` keeps its default; the
  // marker "__disabled__" turns it off and another provider value turns it on.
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
  // Shared between this function and the task, so the promise lives until both have let go of it.
  auto promise = std::make_shared<std::promise<util::Result<std::vector<EngineInfo>>>>();
  auto future = promise->get_future();
  // services() is evaluated here, on the calling thread, and the task works on its own copy.
  runtime::spawn_blocking([promise, svc = services()] {
    try {
      // An exception is turned into a failed result inside the task, so the waiting side gets a
      // value to return.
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

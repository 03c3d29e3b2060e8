/*
 * Builds model lists from live sources: a protocol handshake for Qoder and MiniMax, and an RPC to
 * the DSH host. Both handshake paths resolve the executable, look in a mutex-guarded cache and, on
 * a miss, run the handshake under the probe limit. No lock is held during a handshake, so two
 * first callers may both probe, and the later store wins. The host path keeps no cache: each call
 * asks again and turns the answer's groups into entries whose ids have the form group/model.
 */
#include "engine/models/probes.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dsh_host/endpoint.hpp"
#include "dsh_host/rpc.hpp"
#include "engine/agents/qoder/session.hpp"
#include "engine/models/probe_calls.hpp"
#include "engine/models/runner.hpp"
#include "engine/run/tool_records.hpp"
#include "settings/app_settings.hpp"
#include "settings/store.hpp"
#include "util/utf8.hpp"

namespace engine::models {

namespace {

using Clock = std::chrono::steady_clock;

// Filled only by successful non-empty probes and never cleared while the
// process runs; each mutex is held only to read the value or to store a new one.
struct QoderCache {
  std::mutex mutex;
  // Keyed by engine name, so each engine that goes through the Qoder probe keeps its own list.
  std::map<std::string, std::vector<EngineModel>> lists;
};
// A function-local static is built on first use, and the language makes that first construction
// thread-safe.
QoderCache& qoder_cache() {
  static QoderCache cache;
  return cache;
}
struct MinimaxCache {
  std::mutex mutex;
  // Unset until a probe succeeds; an empty list is never stored, so a set value has entries.
  std::optional<std::vector<EngineModel>> list;
};
MinimaxCache& minimax_cache() {
  static MinimaxCache cache;
  return cache;
}

// The `error_code` overload reports a missing or unusable temporary folder without throwing;
// `/tmp` then takes its place.
std::filesystem::path probe_folder() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

}  // namespace

}  // namespace engine::models

namespace engine::models::qoder {

std::vector<EngineModel> session_entries(std::string_view engine, std::vector<acp::AcpSessionModel> models) {
  std::vector<EngineModel> out;
  std::optional<std::size_t> current;
  for (auto& m : models) {
    // `out.size()` before the push is this model's own index. When several models are flagged
    // current, the first one counts.
    if (m.current && !current) current = out.size();
    out.push_back(EngineModel{std::move(m.id), std::move(m.name), std::nullopt, std::string(engine), std::nullopt});
  }
  // Rotating just the range up to and including the current entry brings it to the front and keeps
  // the others in order: with index 2, a b c d becomes c a b d. Index 0 needs no move.
  if (current && *current > 0) std::rotate(out.begin(), out.begin() + *current, out.begin() + *current + 1);
  return out;
}

util::Result<std::vector<EngineModel>> probe_qoder_models(std::string_view engine) {
  const auto executable = engine_program(engine);
  {
    auto& cache = qoder_cache();
    std::lock_guard lock(cache.mutex);
    // Returns a copy made while the lock is held, so callers never share the cached vector.
    if (auto it = cache.lists.find(std::string(engine)); it != cache.lists.end()) return it->second;
  }
  if (qoder_session::is_qoder_executable(executable))
    return util::fail("qoderBin must point to qodercli, not the Qoder IDE launcher (`qoder`)");
  // Taken after the cache lookup, so the whole probe limit is left for the handshake.
  const auto deadline = Clock::now() + limits().probe;
  auto result = probe_calls::qoder_handshake(executable, probe_folder(), deadline);
  if (!result) {
    // The handshake's error does not say here whether time ran out, so the clock decides: a
    // failure at or past the deadline is reported as a timeout, an earlier one keeps its own text.
    if (Clock::now() >= deadline) return util::fail("Qoder 模型目录探测超时");
    return util::fail(std::move(result).error());
  }
  auto list = session_entries(engine, probe_calls::parse_session_models(*result));
  // An empty list is returned but not stored, so the next call probes again.
  if (!list.empty()) {
    auto& cache = qoder_cache();
    std::lock_guard lock(cache.mutex);
    cache.lists[std::string(engine)] = list;
  }
  return list;
}

}  // namespace engine::models::qoder

namespace engine::models::minimax {

std::vector<EngineModel> builtin_models() {
  std::vector<EngineModel> out;
  // The id carries the provider prefix and the name does not: "minimax/MiniMax-M3" is shown as
  // "MiniMax-M3".
  for (auto name : {"MiniMax-M3", "MiniMax-M2.7", "MiniMax-M2.7-highspeed"})
    out.push_back(EngineModel{fmt::format("minimax/{}", name), std::string(name), std::nullopt, "minimax", std::nullopt});
  return out;
}

EngineCatalog catalog() {
  const auto executable = engine_program("minimax");
  {
    auto& cache = minimax_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.list) return EngineCatalog{*cache.list, true, false};
  }
  const auto deadline = Clock::now() + limits().probe;
  auto probed = probe_calls::minimax_handshake(executable, probe_folder(), deadline);
  // An error, an empty answer and one that arrives past the deadline all end in the built-in list.
  // It is not cached, so a later call can still get the real one.
  if (!probed || probed->empty() || Clock::now() > deadline) return EngineCatalog{builtin_models(), false, false};
  auto list = session_model_entries(std::move(*probed));
  {
    auto& cache = minimax_cache();
    std::lock_guard lock(cache.mutex);
    // Copied here, since the same list is moved into the return value below.
    cache.list = list;
  }
  return EngineCatalog{std::move(list), true, false};
}

}  // namespace engine::models::minimax

namespace engine::models::dsh {

namespace {
// The fallback covers a missing key, a value that is not a string and a non-object. A string that
// is present but blank comes back empty, not as the fallback.
std::string trimmed_string(const nlohmann::ordered_json& object, const char* key, const char* fallback) {
  if (object.is_object())
    if (auto it = object.find(key); it != object.end() && it->is_string()) return util::trim_unicode_space(it->get<std::string>());
  return fallback;
}
}  // namespace

// An explicit default needs both parts as non-blank strings: provider " a " and model "b" give
// "a/b". With anything less, the `default` flags of the models are consulted instead.
std::vector<EngineModel> catalog_models(const nlohmann::ordered_json& catalog, const nlohmann::ordered_json* default_value) {
  std::optional<std::string> default_id;
  if (default_value && default_value->is_object()) {
    auto provider = default_value->find("provider");
    auto model = default_value->find("model");
    if (provider != default_value->end() && provider->is_string() && model != default_value->end() && model->is_string()) {
      auto p = util::trim_unicode_space(provider->get<std::string>());
      auto m = util::trim_unicode_space(model->get<std::string>());
      if (!p.empty() && !m.empty()) default_id = p + "/" + m;
    }
  }
  std::vector<EngineModel> out;
  // An answer of the wrong shape gives an empty list, not an error.
  if (!catalog.is_object()) return out;
  auto groups = catalog.find("groups");
  if (groups == catalog.end() || !groups->is_array()) return out;
  for (auto& group : *groups) {
    const auto group_id = trimmed_string(group, "id", "unknown");
    if (!group.is_object()) continue;
    auto models = group.find("models");
    if (models == group.end() || !models->is_array()) continue;
    for (auto& model : *models) {
      const auto model_id = trimmed_string(model, "id", "");
      // A group without an id is listed under "unknown", but one whose id is blank loses all its
      // models here, as does any model without a usable id.
      if (group_id.empty() || model_id.empty()) continue;
      EngineModel m;
      m.id = group_id + "/" + model_id;
      // Read only while no default is known, so an explicit default beats the flags and the first
      // flagged model beats later ones.
      if (!default_id)
        if (auto flag = model.find("default"); flag != model.end() && flag->is_boolean() && flag->get<bool>()) default_id = m.id;
      // Compared with the bare model id, not the joined one; a name that only repeats it is left
      // unset.
      if (auto name = trimmed_string(model, "name", ""); !name.empty() && name != model_id) m.name = std::move(name);
      if (auto description = trimmed_string(model, "description", ""); !description.empty()) m.description = std::move(description);
      m.provider = group_id;
      out.push_back(std::move(m));
    }
  }
  // A default that matches no listed id leaves the host's order untouched.
  if (default_id) {
    auto it = std::find_if(out.begin(), out.end(), [&](const EngineModel& m) { return m.id == *default_id; });
    if (it != out.end()) std::rotate(out.begin(), it, out.end());
  }
  return out;
}

util::Result<std::vector<EngineModel>> host_models() {
  auto loaded = settings::load_app_settings();
  // Unreadable settings do not stop the lookup; the host address then comes from default settings.
  const settings::AppSettings app = loaded ? std::move(*loaded) : settings::AppSettings{};
  return host_models_at(dsh_host::base_url(app));
}

util::Result<std::vector<EngineModel>> host_models_at(const std::string& base_url) {
  auto result = dsh_host::rpc(base_url, "session/modelCatalog", nlohmann::ordered_json::object());
  if (!result) return util::fail(fmt::format("DSH host 未运行（{}）。在设置 → DeepSeek Harness 里启动后再试。", result.error()));
  // `contains` is checked first because `[]` on a mutable object would insert a null entry. The
  // pointer refers into `*result`, which outlives the call below.
  const auto* default_value = result->is_object() && result->contains("default") ? &(*result)["default"] : nullptr;
  return catalog_models(*result, default_value);
}

}  // namespace engine::models::dsh

/*
 * Picks the source of an engine's catalog. `list_engine_models` first checks that the engine is
 * enabled, then asks whether the workspace maps to a remote target: if so `remote_list` answers,
 * otherwise `local_catalog` does. Both choose by engine name.
 */
#include "engine/models/list.hpp"

#include "config/store.hpp"
#include "engine/models/cli_lists.hpp"
#include "engine/models/pi.hpp"
#include "engine/models/probes.hpp"
#include "engine/models/runner.hpp"
#include "engine/models/toml_sources.hpp"
#include "engine/run/wsl_transport.hpp"

namespace engine::models {

namespace {

std::vector<EngineModel> remote_list(const wsl_transport::RemoteTarget& target, std::string_view engine) {
  if (engine == "claude") return claude::remote_claude_models(target);
  // Engines without a remote source leave here with an empty list, before any command is built for
  // them.
  if (engine != "codex" && engine != "kimi" && engine != "pi" && engine != "omp") return {};
  // Both pieces go into the script unquoted; without a safe one nothing runs.
  auto dir = wsl::remote_cd_dir(target);
  auto command = wsl::remote_engine_command(target, engine);
  if (!dir || !command) return {};
  if (engine == "codex") return codex::remote_models(target, *dir, *command);
  if (engine == "kimi") return kimi::remote_models(target, *dir, *command);
  return pi::remote_models(target, *dir, *command);
}

// Wrapping a bare list leaves the flags at their defaults, authoritative and not remote. The
// sources under TRY pass their failure to the caller, and a name that matches nothing yields an
// empty catalog, not an error.
util::Result<EngineCatalog> local_catalog(std::string_view engine) {
  if (engine == "claude") return EngineCatalog{claude::local_claude_models()};
  if (engine == "codex") return EngineCatalog{codex::builtin_models()};
  if (engine == "kimi") return EngineCatalog{kimi::local_models()};
  if (engine == "grok") return EngineCatalog{grok::grok_models()};
  if (engine == "pi" || engine == "omp") return EngineCatalog{pi::local_models(engine)};
  if (engine == "agy") return EngineCatalog{agy::local_models()};
  if (engine == "opencode") return EngineCatalog{opencode::local_models()};
  if (engine == "qoder" || engine == "qoder-cn") return EngineCatalog{TRY(qoder::probe_qoder_models(engine))};
  if (engine == "minimax") return minimax::catalog();
  if (engine == "dsh") return EngineCatalog{TRY(dsh::host_models())};
  return EngineCatalog{};
}

}  // namespace

util::Result<EngineCatalog> list_engine_models(db::Db* db, std::string_view engine,
                                               const std::optional<std::string>& workspace) {
  TRY(config::ensure_engine_enabled(engine));
  if (workspace)
    if (auto target = wsl_transport::remote_target_for_workspace(db, *workspace))
      return EngineCatalog{remote_list(*target, engine), true, true};
  // Reached when no workspace was given or it has no remote target. An empty remote list doesn't
  // lead here.
  return local_catalog(engine);
}

}  // namespace engine::models

/*
 * Answers two questions about MCP config sources: what a source id stands for and where its file
 * may lie. One lazily built table holds the registered rows and a constant list holds the claude
 * and codex ones; lookup_source searches both and returns the same kind of record for either.
 * Paths take two steps: candidate_paths lists the possible files in order of preference without
 * touching the disk, then pick_existing_file takes the first that exists. Project paths hang off
 * the workspace, user paths off environment variables or the home directory.
 */
#include "mcp/sources/sources.hpp"

#include <array>

#include "engine/run/launch.hpp"
#include "mcp/error.hpp"
#include "platform/env.hpp"

namespace mcp::sources {
namespace {

namespace fs = std::filesystem;

// Whether a row is writable follows from its reason code: grok_user passes none and becomes
// writable, while kimi_user passes "unverified_write" and becomes read-only. The key names that
// are not parameters keep the defaults of McpSourceSpec until make_table changes them.
McpSourceSpec row(std::string_view id, std::string_view engine, std::string_view scope, std::string_view format,
                  std::optional<std::string_view> map_key, std::uint8_t toggle,
                  std::optional<std::string_view> reason) {
  McpSourceSpec s;
  s.id = id;
  s.engine = engine;
  s.scope = scope;
  s.format = format;
  s.server_map_key = map_key;
  s.toggle_style = toggle;
  s.readonly_reason_code = reason;
  s.writable = !reason;
  return s;
}

// Row order matters twice: registered_sources exposes it to callers, and the loops after the list
// patch rows by index. A row inserted or moved shifts those indexes, so they must be changed with
// it.
std::array<McpSourceSpec, 18> make_table() {
  std::array<McpSourceSpec, 18> t = {
      row("kimi_user", "kimi", "user", "json", "mcpServers", 0, "unverified_write"),
      row("kimi_local", "kimi", "project", "json", "mcpServers", 0, "unverified_write"),
      row("kimi_project", "kimi", "project", "json", "mcpServers", 0, "shared_project_file"),
      row("grok_user", "grok", "user", "toml", "mcp_servers", 0, std::nullopt),
      row("grok_project", "grok", "project", "toml", "mcp_servers", 0, "grok_project_toggle"),
      row("omp_user", "omp", "user", "json", "mcpServers", 0, "unverified_write"),
      row("omp_project", "omp", "project", "json", "mcpServers", 0, "unverified_write"),
      row("opencode_user", "opencode", "user", "json", "mcp", 0, std::nullopt),
      row("opencode_project", "opencode", "project", "json", "mcp", 0, std::nullopt),
      row("agy_user", "agy", "user", "json", "mcpServers", 1, "unverified_write"),
      row("agy_project", "agy", "project", "json", "mcpServers", 1, "unverified_write"),
      row("qoder_user", "qoder", "user", "json", "mcpServers", 1, "unverified_write"),
      row("qoder_local", "qoder", "project", "json", "mcpServers", 1, "unverified_write"),
      row("qoder_project", "qoder", "project", "json", "mcpServers", 1, "shared_project_file"),
      row("qoder_cn_user", "qoder-cn", "user", "json", "mcpServers", 1, "unverified_write"),
      row("qoder_cn_local", "qoder-cn", "project", "json", "mcpServers", 1, "unverified_write"),
      row("qoder_cn_project", "qoder-cn", "project", "json", "mcpServers", 1, "shared_project_file"),
      row("dsh_profile", "dsh", "user", "yaml", std::nullopt, 1, "dsh_plugin"),
  };
  // Indexes 0 to 2 are the kimi rows: "transport" becomes the main key, and the default "type"
  // moves to the alternate.
  for (int i = 0; i < 3; ++i) t[i].alt_transport_key = "type", t[i].transport_key = "transport";
  // 7 and 8 are the opencode rows, whose command may be a list.
  for (auto id : {7, 8}) t[id].env_key = "environment", t[id].command_may_be_list = true;
  // 9 and 10 are the agy rows, where "serverUrl" comes first and plain "url" is the alternate.
  for (auto id : {9, 10}) t[id].url_key = "serverUrl", t[id].alt_url_key = "url";
  return t;
}

// Built on the first call and kept for the rest of the program, so the spans and row pointers
// handed out below stay valid after the call.
const std::array<McpSourceSpec, 18>& table() {
  static const auto t = make_table();
  return t;
}

// Sources with no McpSourceSpec row: they get their metadata here, registered_source does not find
// them and candidate_paths gives them no path.
constexpr std::array<McpSourceMeta, 5> kBuiltin = {{
    {"claude_user", "claude", "user", std::nullopt, std::nullopt, true},
    {"claude_local", "claude", "project", std::nullopt, std::nullopt, true},
    {"claude_project", "claude", "project", std::nullopt, std::nullopt, true},
    {"codex_user", "codex", "user", std::nullopt, std::nullopt, true},
    {"codex_project", "codex", "project", std::nullopt, std::nullopt, true},
}};

fs::path home() { return engine::cli_home_dir(std::nullopt, ""); }
fs::path agent_home(std::string_view var, std::string_view fallback) { return engine::cli_home_dir(var, fallback); }

// A variable set to an empty text counts as unset, so the caller moves on to its next choice
// instead of building a path from nothing.
std::optional<std::string> nonempty_env(const std::string& name) {
  auto v = platform::env::get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::span<const McpSourceSpec> registered_sources() { return table(); }

const McpSourceSpec* registered_source(std::string_view id) {
  for (const auto& s : table())
    if (s.id == id) return &s;
  return nullptr;
}

// The built-in list is searched first, then the table, whose row is narrowed to the shared fields.
// A registered source carries just a reason code, so readonly_reason stays empty. None means the
// id is unknown.
std::optional<McpSourceMeta> lookup_source(std::string_view id) {
  for (const auto& m : kBuiltin)
    if (m.id == id) return m;
  if (const auto* s = registered_source(id))
    return McpSourceMeta{s->id, s->engine, s->scope, std::nullopt, s->readonly_reason_code, s->writable};
  return std::nullopt;
}

std::optional<std::string_view> source_engine(std::string_view id) {
  auto meta = lookup_source(id);
  if (!meta) return std::nullopt;
  return meta->engine;
}

// Every name not listed here gets "native", including one that no source uses.
std::string_view engine_mcp_support(std::string_view engine) {
  if (engine == "pi" || engine == "minimax") return "none";
  if (engine == "dsh") return "plugin";
  return "native";
}

// The order of the paths is the order of preference, as pick_existing_file stops at the first hit.
// The result is empty for an id without a branch, and for a project source when no workspace is
// given.
std::vector<fs::path> candidate_paths(std::string_view id, const std::optional<std::string>& workspace) {
  std::vector<fs::path> out;
  // Joins the parts below the workspace: for /w, {".omp", "mcp.json"} gives /w/.omp/mcp.json.
  // Without a workspace it adds nothing.
  auto ws = [&](std::initializer_list<std::string_view> parts) {
    if (!workspace) return;
    fs::path p = *workspace;
    for (auto part : parts) p /= part;
    out.push_back(std::move(p));
  };
  if (id == "kimi_user") {
    out.push_back(agent_home("KIMI_CODE_HOME", ".kimi-code") / "mcp.json");
  } else if (id == "kimi_local") {
    ws({".kimi-code", "mcp.json"});
  } else if (id == "kimi_project" || id == "qoder_project" || id == "qoder_cn_project") {
    ws({".mcp.json"});
  } else if (id == "grok_user") {
    out.push_back(agent_home("GROK_HOME", ".grok") / "config.toml");
  } else if (id == "grok_project") {
    ws({".grok", "config.toml"});
  } else if (id == "omp_user") {
    // The first variable that is not empty names the agent directory itself, so ".omp/agent" is
    // appended only to the home directory.
    auto dir = nonempty_env("OMP_CODING_AGENT_DIR");
    if (!dir) dir = nonempty_env("PI_CODING_AGENT_DIR");
    out.push_back((dir ? fs::path(*dir) : home() / ".omp" / "agent") / "mcp.json");
  } else if (id == "omp_project") {
    ws({".omp", "mcp.json"});
  } else if (id == "opencode_user") {
    auto xdg = agent_home("XDG_CONFIG_HOME", ".config") / "opencode";
    // The .json file goes first: when both exist it is the one picked, and the writer refuses to
    // edit a JSONC file.
    out.push_back(xdg / "opencode.json");
    out.push_back(xdg / "opencode.jsonc");
  } else if (id == "opencode_project") {
    // Files at the workspace root win over those in .opencode, and within each place .json wins
    // over .jsonc.
    ws({"opencode.json"});
    ws({"opencode.jsonc"});
    ws({".opencode", "opencode.json"});
    ws({".opencode", "opencode.jsonc"});
  } else if (id == "agy_user") {
    out.push_back(home() / ".gemini" / "config" / "mcp_config.json");
    out.push_back(agent_home("ANTIGRAVITY_HOME", ".gemini/antigravity-cli") / "config" / "mcp_config.json");
  } else if (id == "agy_project") {
    ws({".agents", "mcp_config.json"});
  } else if (id == "qoder_user") {
    out.push_back(home() / ".qoder" / "settings.json");
  } else if (id == "qoder_cn_user") {
    out.push_back(home() / ".qoder-cn" / "settings.json");
  } else if (id == "qoder_local") {
    ws({".qoder", "settings.local.json"});
  } else if (id == "qoder_cn_local") {
    ws({".qoder-cn", "settings.local.json"});
  } else if (id == "dsh_profile") {
    auto web = agent_home("DSH_HOME", ".dsh") / "profiles" / "web";
    out.push_back(web / "cordis.yml");
    out.push_back(web / "cordis.patch.yml");
  }
  return out;
}

// Only one file is ever chosen; later candidates are neither merged nor reported. None when no
// candidate is an existing file.
std::optional<fs::path> pick_existing_file(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates)
    if (is_file(c)) return c;
  return std::nullopt;
}

}  // namespace mcp::sources

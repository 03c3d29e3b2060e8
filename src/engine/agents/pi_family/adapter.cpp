/*
 * Builds the command line and startup input for a "pi" or "omp" turn and turns the process's
 * output lines into engine records. One adapter class serves both engines, and the engine name in
 * its profile picks the traits and the branches. Building checks the tool constraints first, then
 * either takes the separate path for plan mode or collects the flags and the input, and injects
 * the MCP servers last because that changes the workspace. Parsing passes ordinary lines straight
 * on and collects chunked ones in buffers held by the profile, under its mutex, until the message
 * is complete.
 */
#include "engine/agents/pi_family/adapter.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/agents/pi_family/ask_bridge.hpp"
#include "engine/agents/pi_family/events.hpp"
#include "engine/run/event_text.hpp"
#include "engine/run/images.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/resolve.hpp"
#include "computer_use/injection.hpp"
#include "engine/run/spawn.hpp"
#include "memory/mcp_entry.hpp"
#include "settings/app_settings.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace engine::pi_family {

namespace {

using Json = nlohmann::ordered_json;

// The only tools a constrained run may name. plugin_read_only_tools spells out the same four, so
// the two lists must change together.
constexpr std::string_view kReadOnlyTools[] = {"read", "grep", "find", "ls"};
constexpr std::string_view kCodexPrefix = "openai-codex/";

std::unique_ptr<PiFamilyProfile> profile_for(std::string engine) {
  auto p = std::make_unique<PiFamilyProfile>();
  p->engine = std::move(engine);
  return p;
}

bool is_read_only_tool(const std::string& name) {
  for (auto t : kReadOnlyTools)
    if (t == name) return true;
  return false;
}

// Step 4: the tier only for an openai-codex/ model with a name after the prefix.
util::Status append_service_tier(const LaunchRequest& r, std::vector<std::string>& args) {
  // A tier for any other model is ignored without an error, and so is the bare prefix. For
  // "openai-codex/x" the tier must be "default" or "priority"; anything else fails the launch.
  if (!r.model || !r.model->starts_with(kCodexPrefix) || r.model->size() == kCodexPrefix.size() || !r.service_tier)
    return {};
  if (*r.service_tier != "default" && *r.service_tier != "priority")
    return util::fail("Invalid OMP OpenAI service tier");
  args.push_back("--service-tier");
  args.push_back(*r.service_tier);
  return {};
}

// The run's own MCP servers: the variable for a memory bot goes into the
// command's environment, the entries into the workspace's configuration.
util::Status add_mcp_servers(const LaunchRequest& r, bool computer_use, EngineCommand& out) {
  std::vector<mcp_server::InternalMcpServer> servers;
  if (computer_use) servers.push_back(TRY(computer_use::computer_server_entry()));
  if (r.memory_bot) {
    // The environment is optional and must exist before a variable can be set; one that is already
    // there is kept.
    if (!out.command.env) out.command.env.emplace();
    (*out.command.env)["PALLIX_MEMORY_BOT"] = *r.memory_bot;
    servers.push_back(TRY(memory::mcp::memory_server_args()));
  }
  // Called even when the list is empty. The result is kept in the command, so the injection is
  // held at least as long as the command holds it.
  out.computer_use = TRY(mcp_injector()(r.workspace, servers));
  return {};
}

// Without indentation a dump contains no raw line breaks, and those within strings are escaped.
// Each message therefore stays on one line even if the prompt has several.
std::string compact(const Json& value) { return value.dump(); }

// Sends the settings before the prompt, one message per line. An "omp" run with an effort gives
// four lines: negotiate, effort, state and prompt.
util::Result<std::string> startup_lines(bool omp, const LaunchRequest& r) {
  std::vector<std::string> lines;
  if (omp) lines.push_back(compact(Json{{"id", "pallix-negotiate"}, {"type", "negotiate_protocol"}, {"protocolVersion", 2}}));
  if (r.effort)
    if (auto level = util::trim_ascii_space_string(*r.effort); !level.empty())
      lines.push_back(compact(Json{{"id", "pallix-effort"}, {"type", "set_thinking_level"}, {"level", level}}));
  lines.push_back(compact(Json{{"id", "pallix-state"}, {"type", "get_state"}}));
  // The compact request takes the place of the prompt, whose text is then not sent. With images
  // attached the normal prompt is used instead.
  if (omp && r.native_compact && r.images.empty()) {
    lines.push_back(compact(Json{{"id", "pallix-compact"}, {"type", "compact"}}));
  } else {
    Json prompt = Json::object();
    prompt["id"] = "pallix-prompt";
    prompt["type"] = "prompt";
    prompt["message"] = r.prompt;
    if (!r.images.empty()) {
      Json images = Json::array();
      for (const auto& ref : r.images) {
        auto image = TRY(images::load_image_reference(ref, r.workspace));
        images.push_back(Json{{"type", "image"}, {"data", image.data}, {"mimeType", image.media_type}});
      }
      prompt["images"] = std::move(images);
    }
    lines.push_back(compact(prompt));
  }
  std::string payload;
  // Newlines go between the messages only; the payload does not end in one.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) payload += '\n';
    payload += lines[i];
  }
  return payload;
}

// Finishes the command for plan mode, which uses another transport: it sets no startup input. The
// refusals come before the injection, so a refused resume or computer-use request leaves the
// workspace as it was.
util::Result<EngineCommand> acp_plan_launch(const LaunchRequest& r, EngineCommand out) {
  if (r.session_id)
    return util::fail(
        "OMP ACP 计划会话必须从全新会话开始：审批点（planModeState 与 proposal handler）是纯内存状态，session/load "
        "不会重新注册（acp-agent.ts:670-736 vs 1844-1866），恢复的会话没有可核验的人工等待点。请开新会话发起计划请求。");
  if (r.computer_use) return util::fail("操作电脑与 OMP ACP 计划会话不兼容：.omp/mcp.json 注入未在 ACP 传输验证");
  TRY(add_mcp_servers(r, false, out));
  out.command.args.push_back("--mode");
  out.command.args.push_back("acp");
  TRY(append_service_tier(r, out.command.args));
  return out;
}

}  // namespace

std::unique_ptr<PiFamilyProfile> pi_profile() { return profile_for("pi"); }
std::unique_ptr<PiFamilyProfile> omp_profile() { return profile_for("omp"); }

// Hands out a reference to one injector for the whole process, so assigning to it replaces the
// injector for every later launch.
McpInjector& mcp_injector() {
  static McpInjector injector = [](const std::filesystem::path& workspace,
                                    const std::vector<mcp_server::InternalMcpServer>& servers)
      -> util::Result<std::shared_ptr<ComputerUseInjection>> {
    auto holds = TRY(computer_use::inject_computer_server(workspace, servers));
    // A null pointer tells the caller that nothing was injected and nothing needs to be held.
    if (holds.empty()) return std::shared_ptr<ComputerUseInjection>();
    auto taken = std::make_shared<ComputerUseInjection>();
    taken->holds = std::move(holds);
    return taken;
  };
  return injector;
}

namespace {

constexpr std::array<std::string_view, 1> kPiModes{"auto"};
constexpr std::array<std::string_view, 3> kOmpModes{"auto", "bypass", "plan"};
// Columns: own transport, drives, images, computer use, memory, effort, tool constraints.
constexpr EngineTraits kPiTraits{
    "pi", false, EngineTraits::Drives::Never, true, false, false, true, true, kPiModes, "auto"};
constexpr EngineTraits kOmpTraits{
    "omp", false, EngineTraits::Drives::Never, true, true, true, true, false, kOmpModes, "auto"};

}  // namespace

// The base class is initialised first and reads the engine name before the profile is moved into
// the member. The profile must not be null, and any name other than "omp" gets the "pi" traits.
PiFamilyAdapter::PiFamilyAdapter(std::unique_ptr<PiFamilyProfile> profile)
    : TraitsAdapter(profile->engine == "omp" ? kOmpTraits : kPiTraits), profile_(std::move(profile)) {}

PlanApproval PiFamilyAdapter::plan_approval() const {
  if (profile_->engine == "omp")
    return typed_plan_approval(PlanApproval::ReviewKind::NativeRequest,
                               "OMP 18.0.11 acp-agent.ts elicitation.form 握手 + 计划文件全文（行号见 P0）",
                               "ACP 反馈仅二值 Refine 信号无文本载体；审批点跨重启不可恢复；仅新会话可进入计划模式");
  return unavailable_plan_approval("pi exposes no plan mode; a plan request would silently degrade to auto");
}

util::Result<std::optional<std::vector<std::string>>> PiFamilyAdapter::plugin_read_only_tools() const {
  if (profile_->engine == "omp") return EngineAdapter::plugin_read_only_tools();
  return std::optional<std::vector<std::string>>(std::vector<std::string>{"read", "grep", "find", "ls"});
}

EngineOwnSettings PiFamilyAdapter::own_settings(const settings::AppSettings& record) const {
  if (profile_->engine != "omp") return {};
  return {.home = std::nullopt, .service_tier = record.omp_openai_service_tier};
}

bool PiFamilyAdapter::supports_native_compact() const { return profile_->engine == "omp"; }

// Must agree with the plan branch in build_turn_command, which launches the transport for exactly
// these requests.
bool PiFamilyAdapter::runs_as_session(const LaunchRequest& request) const {
  return profile_->engine == "omp" && is_plan_mode(request);
}

util::Result<EngineCommand> PiFamilyAdapter::build_turn_command(const LaunchRequest& r,
                                                                const std::string& executable) const {
  const bool omp = profile_->engine == "omp";
  EngineCommand out;
  out.command = resolve::command_for_executable(executable);
  auto& args = out.command.args;

  if (r.allowed_tools) {
    const auto& tools = *r.allowed_tools;
    // One condition missed is enough to refuse the run: {"read", "bash"} fails because of "bash",
    // and an empty list fails too.
    bool usable = !omp && !tools.empty() && !r.computer_use;
    for (const auto& t : tools) usable = usable && is_read_only_tool(t);
    if (!usable) return util::fail("read-only tool constraints require Pi built-in read/grep/find/ls tools without computer use");
    // A value with a slash, a backslash or a .jsonl ending would name a session file, which a
    // read-only run must not write to.
    if (r.session_id && (r.session_id->find_first_of("/\\") != std::string::npos || r.session_id->ends_with(".jsonl")))
      return util::fail("read-only Pi runs accept session IDs, not writable session file paths");
    std::string joined;
    for (std::size_t i = 0; i < tools.size(); ++i) joined += (i ? "," : "") + tools[i];
    // For the tools "read" and "ls" the list is passed as "read,ls". Extensions are switched off
    // with it, which is why the bridge below is left out.
    args.insert(args.end(), {"--no-extensions", "--tools", joined});
  }

  // Must come before the mode flag, since the plan path adds its own. The command is moved away
  // here, so args must not be used afterwards.
  if (omp && is_plan_mode(r)) return acp_plan_launch(r, std::move(out));
  args.push_back("--mode");
  args.push_back(omp ? "rpc-ui" : "rpc");
  if (omp || !r.allowed_tools) {
    auto bridge = TRY(write_ask_bridge_extension());
    args.push_back("--extension");
    args.push_back(std::move(bridge));
  }
  if (r.model) args.insert(args.end(), {"--model", *r.model});
  if (omp) TRY(append_service_tier(r, args));
  if (r.effort) args.insert(args.end(), {"--thinking", *r.effort});
  std::optional<std::string_view> requested;
  if (r.permission_mode) requested = *r.permission_mode;
  if (normalize_permission_mode(requested) == "bypass") args.push_back("--auto-approve");
  // An id that starts with a dash could be read as an option, so it is not passed on and the run
  // starts without resuming.
  if (r.session_id && !r.session_id->starts_with("-")) args.insert(args.end(), {omp ? "--resume" : "--session", *r.session_id});

  // The payload fails on a refused image before anything is injected.
  out.stdin_text = TRY(startup_lines(omp, r));
  // Computer use is requested for "omp" only; for "pi" just the memory server can be added.
  TRY(add_mcp_servers(r, omp && r.computer_use, out));
  out.keep_stdin_open = true;
  return out;
}

// The text search spares ordinary lines a second parse. It does not match the same word quoted
// inside a JSON string, where the quotes are escaped.
void PiFamilyAdapter::parse_output_line(std::string_view line, std::vector<EngineRecord>& out) const {
  const auto& engine = profile_->engine;
  if (line.find("\"rpc_chunk\"") == std::string_view::npos) return handle_stdout_line(engine, line, out);
  auto value = Json::parse(line, nullptr, false);
  if (!value.is_object()) return;
  const auto type = value.find("type");
  const auto id = value.find("chunkId");
  const auto index = value.find("index");
  const auto count = value.find("count");
  const auto data = value.find("data");
  if (type == value.end() || *type != "rpc_chunk" || id == value.end() || !id->is_string() || index == value.end() ||
      !index->is_number_unsigned() || count == value.end() || !count->is_number_unsigned() || data == value.end() ||
      !data->is_string())
    return;
  const auto n = count->get<std::uint64_t>();
  const auto at = index->get<std::uint64_t>();
  // Indexes count from 0, so with a count of 3 the valid ones are 0, 1 and 2.
  if (n == 0 || at >= n) return;
  std::optional<std::string> whole;
  {
    std::lock_guard lock(profile_->chunk_mutex);
    auto& buffers = profile_->chunk_buffers;
    auto it = buffers.try_emplace(id->get<std::string>()).first;
    auto& buffer = it->second;
    // A count of 0 can only mean a new buffer, because a chunk with count 0 has already been
    // turned away.
    if (buffer.count == 0) buffer.count = n;  // just created
    // Chunks that disagree on the count cannot form one message, so everything collected under
    // this id is dropped.
    if (buffer.count != n) {
      buffers.erase(it);
      return;
    }
    buffer.slots.try_emplace(at, data->get<std::string>());  // a repeated index keeps its first data
    // Indexes are unique and below the count, so as many slots as the count means that none is
    // missing.
    if (buffer.slots.size() < buffer.count) return;
    // Moved out first, because erasing the entry also destroys the buffer that the reference
    // points to.
    auto slots = std::move(buffer.slots);
    buffers.erase(it);
    std::string bytes;
    for (auto& [i, piece] : slots) {
      // Each piece is decoded by itself. A bad one discards the whole message, whose buffer is
      // already gone.
      auto decoded = util::base64_decode(piece);
      if (!decoded) return;
      bytes += *decoded;
    }
    // Checked on the joined bytes, since a character may be split between two pieces.
    if (!util::valid_utf8(bytes)) return;
    whole = std::move(bytes);
  }
  // Runs after the lock is released, so handling a long message does not hold up other chunks.
  handle_stdout_line(engine, *whole, out);
}

// An unknown id gives a null pointer, which the caller has to check for.
std::unique_ptr<EngineAdapter> new_pi_family_adapter(std::string_view id) {
  if (id == "pi") return std::make_unique<PiFamilyAdapter>(pi_profile());
  if (id == "omp") return std::make_unique<PiFamilyAdapter>(omp_profile());
  return nullptr;
}

}  // namespace engine::pi_family

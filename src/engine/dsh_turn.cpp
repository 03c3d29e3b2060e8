/*
 * Prepares one turn against the DSH host by a chain of RPC calls, each relying on what the earlier
 * ones returned. The base URL leads to a started host, the workspace id is needed to create the
 * session, and the session id is needed for the plan check and the model selection. Most failures
 * end the chain with an error, but a failed model selection only feeds a warning. A separate guard
 * takes a run's sessions out of the registry.
 */
#include "engine/dsh_turn.hpp"

#include <fmt/format.h>

#include "dsh_host/credentials.hpp"
#include "dsh_host/endpoint.hpp"
#include "dsh_host/manager.hpp"
#include "dsh_host/rpc.hpp"
#include "util/utf8.hpp"

namespace engine::dsh_session {

// Resetting registry_ makes a second call do nothing, so the entries are removed once however
// often release is called.
void RunSessionGuard::release() {
  if (!registry_) return;
  registry::remove_run_sessions(*registry_, run_id_, pid_);
  registry_.reset();
}

std::string workspace_text(const LaunchRequest& request) { return util::lossy_utf8(request.workspace.string()); }

util::Result<TurnSetup> set_up_turn(const FrameTarget& target, const LaunchRequest& request,
                                    dsh_host::DshHostState& host, const settings::AppSettings& settings) {
  TurnSetup out;
  out.base_url = dsh_host::base_url(settings);
  if (auto started = dsh_host::start_host(host, settings); !started) return util::fail(started.error());
  out.cookie = dsh_host::cookie_for(out.base_url);

  RecordJson ws_args = {{"request", {{"path", workspace_text(request)}}}};
  auto ws = dsh_host::rpc(out.base_url, "workspace/create", ws_args);
  if (!ws) return util::fail(ws.error());
  // A missing path yields null here, which the string check below turns into an error instead of
  // an exception.
  auto ws_id = ws->value(RecordJson::json_pointer("/workspace/workspaceId"), RecordJson());
  if (!ws_id.is_string()) return util::fail("workspace/create 未返回 workspaceId");
  out.workspace_id = ws_id.get<std::string>();

  RecordJson session_request = {{"workspaceId", out.workspace_id}};
  // Sent only when the request names a conversation to continue; otherwise the id comes from the
  // host's reply alone.
  if (request.session_id) session_request["sessionId"] = *request.session_id;
  auto session = dsh_host::rpc(out.base_url, "session/create", RecordJson{{"request", session_request}});
  if (!session) return util::fail(session.error());
  auto session_id = session->value(RecordJson::json_pointer("/sessionId"), RecordJson());
  if (!session_id.is_string()) return util::fail("session/create 未返回 sessionId");
  out.session_id = session_id.get<std::string>();
  // Fed before the plan and model steps, so the session is already known downstream even if one of
  // those fails the turn.
  target.feed(record::Session{out.session_id});

  // Plan mode never falls back to "auto": a host without the command refuses the turn.
  if (request.permission_mode == "plan") {
    out.plan_mode = true;
    auto commands = dsh_host::rpc(out.base_url, "commands/list", RecordJson{{"agentId", out.session_id}});
    // A failed query is treated like a missing command: the turn stops, because plan mode could
    // not be confirmed.
    if (!commands) return util::fail(fmt::format("无法确认 host 的 plan 命令（commands/list 失败）：{}", commands.error()));
    if (!has_plan_command(*commands))
      return util::fail(
          "当前 dsh host 未组合 plan-mode 插件（commands/list 无 plan 命令），无法进入计划审批模式；不会降级为 auto 执行");
  }

  if (request.model) {
    auto slash = request.model->find('/');
    // Both sides of the first slash must be non-empty. "a/b/c" selects provider "a" and model
    // "b/c"; "b", "/b" and "a/" select nothing and leave the session's model in place without a
    // warning.
    if (slash != std::string::npos && slash > 0 && slash + 1 < request.model->size()) {
      out.provider = request.model->substr(0, slash);
      out.model = request.model->substr(slash + 1);
      RecordJson select = {{"sessionId", out.session_id}, {"provider", *out.provider}, {"model", *out.model}};
      if (request.effort)
        if (auto effort = util::trim_unicode_space(*request.effort); !effort.empty()) {
          select["effort"] = effort;
          select["reasoningEffort"] = effort;
        }
      // The turn goes on with the session's current model, yet out.provider and out.model keep the
      // requested pair.
      if (!dsh_host::rpc(out.base_url, "session/selectModel", RecordJson{{"request", select}}))
        target.feed(record::Warn{fmt::format("模型切换未生效，继续使用会话当前模型：{}", *out.model)});
    }
  }

  // Images are declared to the host by a later step; until then a turn that
  // carries one fails rather than dropping it silently.
  for (auto& image : request.images)
    if (!util::trim_unicode_space(image).empty()) return util::fail("DSH image attachments are not available yet");
  return out;
}

}  // namespace engine::dsh_session

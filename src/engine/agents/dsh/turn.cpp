/*
 * Prepares the host for a turn and returns what the stream phase needs. The steps run in a fixed
 * order because each uses an earlier result: the host starts, a workspace gives its id to the
 * session, and the session id is used for the plan command check and the model choice. Images come
 * last, since declaring image input needs the provider and model. Most failures end the set-up
 * with an error text, but a refused model switch only warns and the turn goes on.
 */
#include "engine/agents/dsh/turn.hpp"

#include <fmt/format.h>

#include "dsh_host/credentials.hpp"
#include "dsh_host/endpoint.hpp"
#include "dsh_host/manager.hpp"
#include "dsh_host/rpc.hpp"
#include "util/json_member.hpp"
#include "util/utf8.hpp"

namespace engine::dsh_session {

namespace {

// The value at the pointer, null when the reply holds none there (of any shape).
RecordJson at_pointer_or_null(const RecordJson& reply, const char* pointer) {
  // A missing path is answered by `contains` without an exception; the handler covers a pointer
  // that does not parse and access errors.
  try {
    auto p = RecordJson::json_pointer(pointer);
    return reply.contains(p) ? reply.at(p) : RecordJson();
  } catch (const std::exception&) {
    return RecordJson();
  }
}

}  // namespace

// Dropping the registry makes a second call do nothing, so the run's sessions are removed at most
// once through this guard.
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
  // A successful call does not prove the reply's shape, so the id is checked before it is read as
  // a string.
  auto ws_id = at_pointer_or_null(*ws, "/workspace/workspaceId");
  if (!ws_id.is_string()) return util::fail("workspace/create 未返回 workspaceId");
  out.workspace_id = ws_id.get<std::string>();

  RecordJson session_request = {{"workspaceId", out.workspace_id}};
  util::set_if_present(session_request, "sessionId", request.session_id);
  auto session = dsh_host::rpc(out.base_url, "session/create", RecordJson{{"request", session_request}});
  if (!session) return util::fail(session.error());
  auto session_id = at_pointer_or_null(*session, "/sessionId");
  if (!session_id.is_string()) return util::fail("session/create 未返回 sessionId");
  out.session_id = session_id.get<std::string>();
  // Fed before the plan and image checks, so the session is on record even when one of them then
  // refuses the turn.
  target.feed(record::Session{out.session_id});

  // Plan mode never falls back to "auto": a host without the command refuses the turn.
  if (request.permission_mode == "plan") {
    out.plan_mode = true;
    auto commands = dsh_host::rpc(out.base_url, "commands/list", RecordJson{{"agentId", out.session_id}});
    if (!commands) return util::fail(fmt::format("无法确认 host 的 plan 命令（commands/list 失败）：{}", commands.error()));
    if (!has_plan_command(*commands))
      return util::fail(
          "当前 dsh host 未组合 plan-mode 插件（commands/list 无 plan 命令），无法进入计划审批模式；不会降级为 auto 执行");
  }

  if (request.model) {
    auto slash = request.model->find('/');
    // Splits at the first slash, and both sides must be non-empty: "a/b/c" gives provider "a" and
    // model "b/c", while "a/", "/b" and "b" select nothing and leave the session's model in place.
    if (slash != std::string::npos && slash > 0 && slash + 1 < request.model->size()) {
      out.provider = request.model->substr(0, slash);
      out.model = request.model->substr(slash + 1);
      RecordJson select = {{"sessionId", out.session_id}, {"provider", *out.provider}, {"model", *out.model}};
      if (request.effort)
        if (auto effort = util::trim_unicode_space(*request.effort); !effort.empty()) {
          // The same effort goes out under both keys; a blank one is left out entirely.
          select["effort"] = effort;
          select["reasoningEffort"] = effort;
        }
      if (!dsh_host::rpc(out.base_url, "session/selectModel", RecordJson{{"request", select}}))
        target.feed(record::Warn{fmt::format("模型切换未生效，继续使用会话当前模型：{}", *out.model)});
    }
  }

  out.images = TRY(dsh_images::load_images(request.images, request.workspace));
  if (!out.images.empty()) TRY(declare_image_input(out));
  return out;
}

// Makes the host's settings accept images for the model in use. The provider and model come from
// the turn's own choice or, without one, from the catalog's default. Image input cannot be
// declared without both names, so a blank one fails the turn.
util::Status declare_image_input(const TurnSetup& setup) {
  const auto& base = setup.base_url;
  std::string provider, model;
  if (setup.provider && setup.model) {
    provider = *setup.provider;
    model = *setup.model;
  } else if (auto catalog = dsh_host::rpc(base, "session/modelCatalog", RecordJson::object())) {
    auto text = [&](const char* pointer) {
      auto v = at_pointer_or_null(*catalog, pointer);
      return v.is_string() ? util::trim_unicode_space(v.get<std::string>()) : std::string();
    };
    provider = text("/default/provider");
    model = text("/default/model");
  }
  if (provider.empty() || model.empty())
    return util::fail("DSH 需要先选定模型才能发送图片：host 未报告当前 provider/model");
  for (int pass = 0;; ++pass) {
    auto describe = dsh_host::rpc(base, "settings/describe", RecordJson::object());
    if (!describe)
      return util::fail(fmt::format("无法读取 DSH 设置为 {}/{} 声明图片输入：{}", provider, model, describe.error()));
    auto providers = dsh_host::rpc(base, "llm/listConfigurableProviders", RecordJson::object());
    // The provider list is optional: if that call fails, the plan is worked out from a null value
    // and the settings alone.
    auto plan = dsh_images::plan_image_input(providers ? *providers : RecordJson(), *describe, provider, model);
    using K = dsh_images::ImageInputPlan::Kind;
    if (plan.kind == K::Nothing) return {};
    if (plan.kind == K::Message) return util::fail(plan.message);
    RecordJson args = {{"ns", "llm-pi-ai"}, {"ops", plan.ops}, {"expectedRevision", plan.revision}};
    // The revision read in this pass is sent along, so the host can refuse the change if the
    // settings moved on meanwhile. This call variant is used because its error carries a code as
    // well as a message.
    auto mutated = dsh_host::rpc_call(base, "settings/mutate", args);
    if (mutated) return {};
    // On the first conflict the loop reads the settings again and plans afresh, since the old
    // operations belong to an outdated revision. A second conflict is returned as a failure, so at
    // most two changes are attempted.
    if (mutated.error().code == "settings/conflict" && pass == 0) continue;
    return util::fail(fmt::format("无法为 {}/{} 在 DSH llm-pi-ai 路由上声明图片输入：{}", provider, model,
                                  mutated.error().message));
  }
}

}  // namespace engine::dsh_session

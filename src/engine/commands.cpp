// The engine core's commands, bound by name in the dispatcher.
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "core/shared_args.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "engine/adapters.hpp"
#include "engine/run/adapter.hpp"
#include "engine/run/images.hpp"
#include "engine/run/registry.hpp"
#include "engine/start_run.hpp"
#include "files/guard.hpp"
#include "util/arg_record.hpp"
#include "util/strict_json.hpp"

namespace {

dispatch::Reply engines_reply() {
  auto engines = engine::detect_engines();
  if (!engines) return dispatch::error(engines.error());
  dispatch::json list = dispatch::json::array();
  for (auto& info : *engines) {
    dispatch::json entry;
    engine::to_json(entry, info);
    list.push_back(std::move(entry));
  }
  return list;
}

dispatch::Reply list_engines(dispatch::Context&, const dispatch::Args&) { return engines_reply(); }

dispatch::Reply interrupt_session(dispatch::Context& ctx, const dispatch::Args& args) {
  auto id = args.str("sessionId");
  if (!ctx.state.runs) return nullptr;  // no registry: nothing can be running
  if (auto st = engine::interrupt_session(ctx.state.runs, id); !st) return dispatch::error(st.error());
  return nullptr;
}

dispatch::Reply save_pasted_image(dispatch::Context&, const dispatch::Args& args) {
  auto path = engine::images::save_pasted_image(args.str("dataBase64"), args.str("extension"));
  if (!path) return dispatch::error(path.error());
  return *path;
}

// A sync command: each file is opened so that nothing can make it wait, and
// read no further than an image's cap.
dispatch::Reply import_attachments(dispatch::Context& ctx, const dispatch::Args& args) {
  if (!ctx.state.db) return dispatch::error("database is not open");
  return engine::images::import_attachments(args.strings("paths"), files::allowed_roots(*ctx.state.db));
}

dispatch::Reply send_message(dispatch::Context& ctx, const dispatch::Args& args) {
  namespace sj = util::strict_json;
  engine::SendMessageArgs a;
  a.engine = args.str("engine");
  a.workspace_path = args.str("workspacePath");
  a.session_id = args.opt_str("sessionId");
  a.prompt = args.str("prompt");
  auto contributions = sj::read_list(sj::from_json(args.value("promptContributions")), engine::read_prompt_contribution);
  if (!contributions)
    return dispatch::error(fmt::format("invalid args `promptContributions` for command `send_message`: {}",
                                       contributions.error().render()));
  a.prompt_contributions = std::move(*contributions);
  a.native_compact = args.opt_boolean("nativeCompact");
  a.image_paths = args.opt_strings("imagePaths");
  a.model = args.opt_str("model");
  a.effort = args.opt_str("effort");
  a.permission = args.opt_str("permission");
  a.provider_id = args.opt_str("providerId");
  a.run_id = args.opt_str("runId");
  a.computer_use = args.opt_boolean("computerUse");
  a.memory_bot = args.opt_str("memoryBot");
  // The state outlives every command; the pointer does not own it.
  std::shared_ptr<app::AppState> state(std::shared_ptr<void>(), &ctx.state);
  auto sent = engine::send_message(std::move(a), std::move(state));
  if (!sent) return dispatch::error(sent.error());
  dispatch::json out;
  engine::to_json(out, *sent);
  return out;
}

// ---- the remote rows: the same services, records read from the request ----

using RemoteArgs = util::strict_json::Value;

dispatch::Reply remote_send_message(app::AppState& s, const dispatch::Caller&, const RemoteArgs& v) {
  auto a = engine::read_send_message_args(v);
  if (!a) return dispatch::error("invalid args: " + a.error());
  std::shared_ptr<app::AppState> state(std::shared_ptr<void>(), &s);
  auto sent = engine::send_message(std::move(*a), std::move(state));
  if (!sent) return dispatch::error(sent.error());
  dispatch::json out;
  engine::to_json(out, *sent);
  return out;
}

struct SessionIdArgs {
  std::string session_id;
};
util::strict_json::Read<SessionIdArgs> read_session_id_args(const RemoteArgs& v) {
  namespace ar = util::arg_record;
  SessionIdArgs a;
  return ar::finished(ar::read_record(v, "SessionIdArgs", {ar::text("sessionId", a.session_id)}), std::move(a));
}

// Whether a run was there to stop.
dispatch::Reply remote_interrupt_session(app::AppState& s, const dispatch::Caller&, const RemoteArgs& v) {
  return dispatch::with_args(read_session_id_args(v), [&](SessionIdArgs& a) -> dispatch::Reply {
    if (!s.runs) return false;
    if (auto st = engine::interrupt_session(s.runs, a.session_id); !st) return dispatch::error(st.error());
    return true;
  });
}

}  // namespace

ORVANE_REMOTE_BIND("send_message", remote_send_message);
ORVANE_REMOTE_BIND("interrupt_session", remote_interrupt_session);
ORVANE_REMOTE_BIND("list_engines",
                   [](app::AppState&, const dispatch::Caller&, const RemoteArgs&) { return engines_reply(); });
ORVANE_REMOTE_BIND("save_pasted_image", [](app::AppState&, const dispatch::Caller&, const RemoteArgs& v) -> dispatch::Reply {
  return dispatch::with_args(shared_args::read_save_pasted_image_args(v), [](shared_args::SavePastedImageArgs& a) -> dispatch::Reply {
    auto path = engine::images::save_pasted_image(a.data_base64, a.extension);
    if (!path) return dispatch::error(path.error());
    return *path;
  });
});
ORVANE_REMOTE_BIND("import_attachments", [](app::AppState& s, const dispatch::Caller&, const RemoteArgs& v) -> dispatch::Reply {
  return dispatch::with_args(shared_args::read_paths_args(v), [&](shared_args::PathsArgs& a) -> dispatch::Reply {
    if (!s.db) return dispatch::error("database is not open");
    return engine::images::import_attachments(a.paths, files::allowed_roots(*s.db));
  });
});

ORVANE_BIND("send_message", send_message);
ORVANE_BIND("save_pasted_image", save_pasted_image);
ORVANE_BIND("import_attachments", import_attachments);
ORVANE_BIND("list_engines", list_engines);
ORVANE_BIND("interrupt_session", interrupt_session);

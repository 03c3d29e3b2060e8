// The engine core's commands, bound by name in the dispatcher.
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "engine/adapter.hpp"
#include "engine/images.hpp"
#include "engine/registry.hpp"

namespace {

dispatch::Reply list_engines(dispatch::Context&, const dispatch::Args&) {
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

dispatch::Reply import_attachments(dispatch::Context&, const dispatch::Args& args) {
  return engine::images::import_attachments(args.strings("paths"));
}

}  // namespace

ORVANE_BIND("save_pasted_image", save_pasted_image);
ORVANE_BIND("import_attachments", import_attachments);
ORVANE_BIND("list_engines", list_engines);
ORVANE_BIND("interrupt_session", interrupt_session);

// The engine core's commands, bound by name in the dispatcher.
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "engine/adapter.hpp"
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

}  // namespace

ORVANE_BIND("list_engines", list_engines);
ORVANE_BIND("interrupt_session", interrupt_session);

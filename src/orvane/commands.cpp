// The maker-service commands. The three that speak to the service wait on the
// network, so they answer from the blocking pool.
#include "core/dispatch.hpp"
#include "orvane/orvane.hpp"

namespace {

using dispatch::Reply;

template <class T>
Reply answer(util::Result<T> r) {
  if (!r) return dispatch::error(r.error());
  return dispatch::json(orvane::to_json(*r));
}

ORVANE_BIND("orvane_state", [](dispatch::Context&, const dispatch::Args&) -> Reply {
  return orvane::to_json(orvane::current_state(orvane::Locations::current()));
});

ORVANE_BIND("orvane_restore_config", [](dispatch::Context&, const dispatch::Args&) -> Reply {
  auto restored = orvane::restore_config(orvane::Locations::current());
  if (!restored) return dispatch::error(restored.error());
  return dispatch::json(*restored);
});

ORVANE_BIND_DEFERRED("orvane_models", [](dispatch::Context&, const dispatch::Args&, dispatch::Deferred d) {
  dispatch::answer_blocking(d, [] { return answer(orvane::list_models(orvane::Locations::current())); });
});

ORVANE_BIND_DEFERRED("orvane_usage", [](dispatch::Context&, const dispatch::Args&, dispatch::Deferred d) {
  dispatch::answer_blocking(d, []() -> Reply {
    auto usage = orvane::fetch_usage(orvane::Locations::current());
    if (!usage) return dispatch::error(usage.error());
    return *usage;
  });
});

ORVANE_BIND_DEFERRED("orvane_save", [](dispatch::Context&, const dispatch::Args& a, dispatch::Deferred d) {
  orvane::SaveArgs args{a.opt_str("key"), a.opt_str("model"), a.opt_str("baseUrl")};
  dispatch::answer_blocking(d, [args = std::move(args)] {
    return answer(orvane::save(orvane::Locations::current(), args));
  });
});

}  // namespace

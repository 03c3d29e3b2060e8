// The pet overlay's commands.
#include <fmt/format.h>

#include "core/dispatch.hpp"
#include "pet_overlay/overlay.hpp"
#include "util/arg_record.hpp"

namespace {

dispatch::Reply pet_invalid_arg(const dispatch::Context& ctx, std::string_view key, const util::strict_json::Error& e) {
  return dispatch::error(
      fmt::format("invalid args `{}` for command `{}`: {}", key, ctx.command, util::arg_record::message(e)));
}

ORVANE_BIND("pet_set_visible", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  if (auto set = pet_overlay::set_pet_visible(a.boolean("visible")); !set) return dispatch::error(set.error());
  return nullptr;
});

ORVANE_BIND("pet_set_scale", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  auto scale = pet_overlay::set_pet_scale(a.number("scale"));
  if (!scale) return dispatch::error(scale.error());
  return *scale;
});

ORVANE_BIND("pet_set_state", [](dispatch::Context& ctx, const dispatch::Args& a) -> dispatch::Reply {
  auto next = pet_overlay::read_state_update(util::strict_json::from_json(a.value("next")));
  if (!next) return pet_invalid_arg(ctx, "next", next.error());
  if (auto set = pet_overlay::set_pet_state(*next); !set) return dispatch::error(set.error());
  return nullptr;
});

ORVANE_BIND("pet_save_position", [](dispatch::Context& ctx, const dispatch::Args& a) -> dispatch::Reply {
  auto position = pet_overlay::read_position(util::strict_json::from_json(a.value("position")));
  if (!position) return pet_invalid_arg(ctx, "position", position.error());
  if (auto saved = pet_overlay::save_pet_position(*position); !saved) return dispatch::error(saved.error());
  return nullptr;
});

}  // namespace

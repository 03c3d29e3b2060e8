// The pet overlay's commands.
#include "core/bind_command.hpp"
#include "pet_overlay/overlay.hpp"
#include "util/arg_record.hpp"

namespace {

namespace ar = util::arg_record;
namespace sj = util::strict_json;

// Registers four pet overlay commands with the dispatcher, pairing each with a reader that checks
// the JSON arguments and a handler that forwards them to pet_overlay. Each args struct mirrors the
// argument record of one command, and its reader returns either the filled struct or a reading
// error.
struct PetVisibleArgs {
  bool visible = false;
};
struct PetScaleArgs {
  double scale = 0;
};
struct PetStateArgs {
  pet_overlay::PetStateUpdate next;
};
// The position is nested under its own member, as next is in PetStateArgs, so the overlay's own
// reader parses the inner value.
struct PetPositionArgs {
  pet_overlay::PetPositionArg position;
};

sj::Read<PetVisibleArgs> read_pet_visible_args(const sj::Value& v) {
  PetVisibleArgs a;
  return ar::finished(ar::read_record(v, "PetVisibleArgs", {ar::flag("visible", a.visible)}), std::move(a));
}
sj::Read<PetScaleArgs> read_pet_scale_args(const sj::Value& v) {
  PetScaleArgs a;
  // Only the type is checked at this point; no range is applied to the scale before it goes to the
  // overlay.
  return ar::finished(ar::read_record(v, "PetScaleArgs", {ar::required("scale", a.scale, sj::read_double)}),
                      std::move(a));
}
sj::Read<PetStateArgs> read_pet_state_args(const sj::Value& v) {
  PetStateArgs a;
  return ar::finished(
      ar::read_record(v, "PetStateArgs", {ar::required("next", a.next, pet_overlay::read_state_update)}),
      std::move(a));
}
sj::Read<PetPositionArgs> read_pet_position_args(const sj::Value& v) {
  PetPositionArgs a;
  return ar::finished(
      ar::read_record(v, "PetPositionArgs", {ar::required("position", a.position, pet_overlay::read_position)}),
      std::move(a));
}

// The variable exists for its initializer, which runs the bindings during static initialization,
// so bind_command must already work before main starts.
[[maybe_unused]] const bool pet_overlay_commands_bound = [] {
  using dispatch::bind_command;
  bind_command("pet_set_visible", read_pet_visible_args,
               [](const PetVisibleArgs& a) { return pet_overlay::set_pet_visible(a.visible); });
  bind_command("pet_set_scale", read_pet_scale_args,
               [](const PetScaleArgs& a) { return dispatch::reply_of(pet_overlay::set_pet_scale(a.scale)); });
  bind_command("pet_set_state", read_pet_state_args,
               [](const PetStateArgs& a) { return pet_overlay::set_pet_state(a.next); });
  bind_command("pet_save_position", read_pet_position_args,
               [](const PetPositionArgs& a) { return pet_overlay::save_pet_position(a.position); });
  return true;
}();

}  // namespace

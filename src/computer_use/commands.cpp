// The computer-use commands of the desktop window.
#include "computer_use/escape.hpp"
#include "core/bind_command.hpp"
#include "util/arg_record.hpp"

namespace computer_use {
namespace {

namespace ar = util::arg_record;
using util::strict_json::Read;
using util::strict_json::Value;

struct SetActiveArgs {
  bool active = false;  // required
};
// A missing `active` is meant to be refused by the record reader, so the false default in the
// struct does not stand in for an answer.
Read<SetActiveArgs> read_set_active_args(const Value& v) {
  SetActiveArgs a;
  return ar::finished(ar::read_record(v, "SetActiveArgs", {ar::flag("active", a.active)}), std::move(a));
}

struct PermissionKindArgs {
  std::string kind;
};
Read<PermissionKindArgs> read_permission_kind_args(const Value& v) {
  PermissionKindArgs a;
  return ar::finished(ar::read_record(v, "PermissionKindArgs", {ar::text("kind", a.kind)}), std::move(a));
}

// Initialising this constant is what binds both commands. Nothing reads its value, hence
// maybe_unused.
[[maybe_unused]] const bool computer_use_commands_bound = [] {
  // set_active fails only when the shortcut text cannot be parsed, so a successful reply means the
  // flag was stored, not that Escape was really grabbed.
  dispatch::bind_command("computer_use_set_active", read_set_active_args,
                         [](const SetActiveArgs& a) { return dispatch::reply_of(set_active(a.active)); });
  // Kind is not looked at: no grant is needed on this system.
  dispatch::bind_command("computer_use_open_permission_settings", read_permission_kind_args,
                         [](const PermissionKindArgs&) -> dispatch::Reply {
                           return dispatch::error("OS permission grants are only needed on macOS");
                         });
  return true;
}();

}  // namespace
}  // namespace computer_use

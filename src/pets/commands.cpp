// The pet package commands.
#include "core/bind_command.hpp"
#include "core/shared_args.hpp"
#include "pets/pets.hpp"

namespace {

// Initializing this constant runs the lambda, so the commands are bound during static
// initialization with no call from elsewhere. The lambda returns a value only to give the constant
// something to hold.
[[maybe_unused]] const bool pet_commands_bound = [] {
  using dispatch::bind_command;
  bind_command("pet_list", dispatch::read_no_args, [](const dispatch::NoArgs&) -> dispatch::Reply {
    // Starts as an array so that having no pets replies with [] and not null.
    auto out = dispatch::json::array();
    for (const auto& pet : pets::list_pets(pets::pets_dir())) out.push_back(pets::to_json(pet));
    return out;
  });
  // The path goes on as typed; import_pet trims it.
  bind_command("pet_import", shared_args::read_only_path_args, [](const shared_args::PathArgs& a) {
    return dispatch::reply_of(pets::import_pet(pets::pets_dir(), a.path));
  });
  bind_command("pet_remove", shared_args::read_id_args,
               [](const shared_args::IdArgs& a) { return pets::remove_pet(pets::pets_dir(), a.id); });
  bind_command("pet_get_package", shared_args::read_id_args, [](const shared_args::IdArgs& a) {
    return dispatch::reply_of(pets::get_pet_package(pets::pets_dir(), a.id));
  });
  return true;
}();

}  // namespace

// The pet package commands.
#include "core/dispatch.hpp"
#include "pets/pets.hpp"

namespace {

ORVANE_BIND("pet_list", [](dispatch::Context&, const dispatch::Args&) -> dispatch::Reply {
  auto out = dispatch::json::array();
  for (const auto& pet : pets::list_pets(pets::pets_dir())) out.push_back(pets::to_json(pet));
  return out;
});

ORVANE_BIND("pet_import", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  return dispatch::reply_of(pets::import_pet(pets::pets_dir(), a.str("path")));
});

ORVANE_BIND("pet_remove", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  if (auto removed = pets::remove_pet(pets::pets_dir(), a.str("id")); !removed) return dispatch::error(removed.error());
  return nullptr;
});

ORVANE_BIND("pet_get_package", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  return dispatch::reply_of(pets::get_pet_package(pets::pets_dir(), a.str("id")));
});

}  // namespace

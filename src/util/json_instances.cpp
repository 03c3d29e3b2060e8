// The one instantiation of the JSON value types that the precompiled header
// declares extern for every other file.
#include <nlohmann/json.hpp>

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;

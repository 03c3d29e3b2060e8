#pragma once
// The type of a YAML scalar as the YAML 1.2 core schema resolves it: yaml-cpp
// hands every scalar over as text, so a plain 1 or true would otherwise pass
// for a string.
#include <nlohmann/json.hpp>

namespace YAML {
class Node;
}

namespace util {

// A scalar node's value: plain scalars typed by the core schema (null, bool,
// integer, float, else text); quoted or `!!str` scalars stay text.
nlohmann::ordered_json yaml_scalar_value(const YAML::Node& node);

// Whether the node is a scalar whose value is text.
bool yaml_is_text(const YAML::Node& node);

}  // namespace util

// The segments of a plugin asset request's path.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace plugins::assets {

// Every segment of the relative path (split at "/"), strictly percent-decoded;
// fails on a bad escape, bytes that are not UTF-8, a decoded "/" or "\", and
// "." or "..". Empty segments pass.
util::Result<std::vector<std::string>> decode_asset_path_segments(std::string_view relative_path);

}  // namespace plugins::assets

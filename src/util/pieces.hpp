// Pieces of a separated text, each trimmed of Unicode white space, empty ones
// skipped (key chords, PATH-like lists).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace util {

std::vector<std::string> trimmed_pieces(std::string_view text, std::string_view separator);
std::vector<std::string> trimmed_pieces(const std::vector<std::string>& pieces);

}  // namespace util

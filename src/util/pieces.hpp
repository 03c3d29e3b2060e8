// Pieces of a separated text: as they stand, or each trimmed of Unicode white
// space with empty ones skipped (key chords, PATH-like lists).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace util {

std::vector<std::string> trimmed_pieces(std::string_view text, std::string_view separator);
std::vector<std::string> trimmed_pieces(const std::vector<std::string>& pieces);
// Every piece between separators, empty ones included ("a//" gives a, "", "").
std::vector<std::string_view> split_pieces(std::string_view text, char separator);

}  // namespace util

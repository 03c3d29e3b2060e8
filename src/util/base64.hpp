// Standard base64 (RFC 4648 alphabet with "+" and "/"), strict on decoding.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace util {

// Encodes bytes with "=" padding.
std::string base64_encode(std::string_view bytes);
// The URL-safe alphabet ("-" and "_") without padding.
std::string base64url_encode(std::string_view bytes);

// Decodes canonical standard base64 only: the length is a multiple of four,
// padding is present and only at the end, and the bits the padding leaves
// unused are zero, so every byte string has exactly one accepted spelling.
// No white space is skipped. The empty text decodes to no bytes. None on any
// departure.
std::optional<std::string> base64_decode(std::string_view text);

// The URL-safe alphabet without padding, as strict as the above: "+", "/" and
// "=" are refused and the unused bits must be zero.
std::optional<std::string> base64url_decode(std::string_view text);

// The same test without keeping the bytes.
bool base64_valid(std::string_view text);

}  // namespace util

// Standard base64 (RFC 4648 alphabet with "+" and "/"), strict on decoding.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// Encodes bytes with "=" padding.
std::string base64_encode(std::string_view bytes);
// Appends the same to `out`; pieces of whole groups of three bytes append to
// the encoding of the bytes they make together.
void base64_encode_append(std::string& out, std::string_view bytes);
// Encodes `size` bytes at `in` to `out`. The two may overlap when the
// encoding ends where the bytes end (out + base64_encoded_size(size) ==
// in + size): each group is read before its four characters are written.
void base64_encode_to(char* out, const char* in, std::size_t size);
// The length of the encoding of `size` bytes.
constexpr std::size_t base64_encoded_size(std::size_t size) { return (size + 2) / 3 * 4; }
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

// base64_decode of a text that arrives in pieces cut anywhere (a quantum split
// across two pieces included). Decoded bytes are handed on as soon as they
// are certain to belong to the text; they stand only if finish() answers no
// fault, and nothing is handed on after the first departure is seen.
class Base64StreamDecoder {
 public:
  // Why the whole text is refused: the first byte outside the alphabet and
  // "=", else a length that is no multiple of four, else the padding.
  struct Fault {
    enum class Kind { Byte, Length, Padding };
    Kind kind = Kind::Padding;
    unsigned char byte = 0;
    std::uint64_t offset = 0;  // of the byte
    std::uint64_t length = 0;  // of the whole text
  };
  explicit Base64StreamDecoder(std::function<void(std::string_view)> out) : out_(std::move(out)) {}
  void feed(std::string_view text);
  std::optional<Fault> finish();

 private:
  void decode(std::string_view quanta);
  std::function<void(std::string_view)> out_;
  std::string held_;  // an unfinished quantum, or the last whole one (it may carry the padding)
  std::string decoded_;
  std::uint64_t length_ = 0;
  std::optional<Fault> bad_byte_;
  bool bad_padding_ = false;
};

}  // namespace util

/*
 * Converts bytes to and from base64 text, refusing non-canonical text on decoding. Encoding goes
 * through base64_encode_to, which writes into room its caller has already sized; the URL-safe form
 * is made from the standard one by swapping characters. Decoding goes through decode_into, which
 * also serves the validity test and the stream decoder. The stream decoder keeps back the last
 * quantum it has seen, because only finish() can tell that nothing follows and that padding is
 * allowed there.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>

namespace util {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet at compile time. Every byte outside it maps to -1, "=" included, so padding in
// the middle of a text fails the ordinary digit test.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

// Walks the text once; `out` may be null when only validity is asked.
bool decode_into(std::string_view text, std::string* out) {
  const std::size_t n = text.size();
  if (n == 0) return true;
  if (n % 4 != 0) return false;
  std::size_t pad = 0;
  // n is at least 4 here, so n - 2 is in range. Eight characters ending in one "=" give 8 / 4 * 3
  // - 1 = 5 bytes.
  if (text[n - 1] == '=') pad = text[n - 2] == '=' ? 2 : 1;
  if (out) out->resize(n / 4 * 3 - pad);
  char* dst = out ? out->data() : nullptr;
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t full = pad ? n - 4 : n;
  for (std::size_t i = 0; i < full; i += 4) {
    const int a = kTable[src[i]], b = kTable[src[i + 1]], c = kTable[src[i + 2]], d = kTable[src[i + 3]];
    // A -1 from the table sets the sign bit of the OR, so one test covers all four characters.
    if ((a | b | c | d) < 0) return false;
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
    if (dst) {
      *dst++ = static_cast<char>(v >> 16);
      *dst++ = static_cast<char>(v >> 8);
      *dst++ = static_cast<char>(v);
    }
  }
  if (pad == 0) return true;
  const unsigned char* q = src + n - 4;
  const int a = kTable[q[0]], b = kTable[q[1]];
  if ((a | b) < 0) return false;
  if (pad == 2) {
    // "TQ==" gives a = 19, b = 16 and the byte 19 * 4 + 1 = 77, "M". "TR==" would give the same
    // byte, but its b = 17 leaves a low bit set and is refused.
    if ((b & 0x0f) != 0) return false;  // unused bits must be zero
    if (dst) *dst++ = static_cast<char>((a << 2) | (b >> 4));
    return true;
  }
  const int c = kTable[q[2]];
  if (c < 0 || (c & 0x03) != 0) return false;
  if (dst) {
    *dst++ = static_cast<char>((a << 2) | (b >> 4));
    *dst++ = static_cast<char>(((b & 0x0f) << 4) | (c >> 2));
  }
  return true;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(out, bytes);
  return out;
}

void base64_encode_append(std::string& out, std::string_view bytes) {
  // The old length is kept as an offset because resize may move the buffer. For the same reason
  // `bytes` must not view `out`.
  const std::size_t at = out.size();
  out.resize(at + base64_encoded_size(bytes.size()));
  base64_encode_to(out.data() + at, bytes.data(), bytes.size());
}

void base64_encode_to(char* out, const char* in, std::size_t size) {
  const auto* src = reinterpret_cast<const unsigned char*>(in);
  char* dst = out;
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t(src[i]) << 16) | (std::uint32_t(src[i + 1]) << 8) | src[i + 2];
    *dst++ = kAlphabet[(v >> 18) & 63];
    *dst++ = kAlphabet[(v >> 12) & 63];
    *dst++ = kAlphabet[(v >> 6) & 63];
    *dst++ = kAlphabet[v & 63];
  }
  const std::size_t rest = size - i;
  if (rest == 1) {
    // "M" is 77: its top six bits are 19, "T", and its last two, shifted up by four, are 16, "Q",
    // giving "TQ==".
    const std::uint32_t v = std::uint32_t(src[i]) << 16;
    *dst++ = kAlphabet[(v >> 18) & 63];
    *dst++ = kAlphabet[(v >> 12) & 63];
    *dst++ = '=';
    *dst++ = '=';
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t(src[i]) << 16) | (std::uint32_t(src[i + 1]) << 8);
    *dst++ = kAlphabet[(v >> 18) & 63];
    *dst++ = kAlphabet[(v >> 12) & 63];
    *dst++ = kAlphabet[(v >> 6) & 63];
    *dst++ = '=';
  }
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  if (!decode_into(text, &out)) return std::nullopt;
  return out;
}

bool base64_valid(std::string_view text) { return decode_into(text, nullptr); }

// The whole piece is scanned before any of it is decoded, so a bad byte also keeps back the good
// quanta ahead of it in that piece. After bad padding the scan and the length count go on, since
// finish() reports those faults first.
void Base64StreamDecoder::feed(std::string_view text) {
  if (bad_byte_) return;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (kTable[static_cast<unsigned char>(text[i])] < 0 && text[i] != '=') {
      bad_byte_ = Fault{Fault::Kind::Byte, static_cast<unsigned char>(text[i]), length_ + i, 0};
      return;
    }
  length_ += text.size();
  if (bad_padding_ || text.empty()) return;
  if (held_.size() < 4) {
    const std::size_t take = std::min(4 - held_.size(), text.size());
    held_.append(text.substr(0, take));
    text.remove_prefix(take);
  }
  // The held quantum is the last one only while nothing follows it.
  if (text.empty()) return;
  decode(held_);
  held_.clear();
  const std::size_t whole = text.size() / 4 * 4;
  // At least one character and at most four stay held. Ten characters left over decode eight and
  // hold two; eight decode four and hold four, as those may be the last quantum.
  const std::size_t keep = whole == text.size() ? 4 : text.size() - whole;
  decode(text.substr(0, text.size() - keep));
  held_.assign(text.substr(text.size() - keep));
}

void Base64StreamDecoder::decode(std::string_view quanta) {
  // Padding here is never at the end of the text.
  if (bad_padding_ || quanta.empty()) return;
  // Checked separately because decode_into would accept padding at the end of `quanta`, though
  // more text is known to follow.
  if (quanta.back() == '=' || !decode_into(quanta, &decoded_)) {
    bad_padding_ = true;
    return;
  }
  out_(decoded_);
}

std::optional<Base64StreamDecoder::Fault> Base64StreamDecoder::finish() {
  if (bad_byte_) return bad_byte_;
  if (length_ % 4 != 0) return Fault{Fault::Kind::Length, 0, 0, length_};
  // The length test has passed, so held_ is empty or one whole quantum, the one place where
  // padding may stand.
  if (bad_padding_ || !decode_into(held_, &decoded_)) return Fault{Fault::Kind::Padding, 0, 0, length_};
  // The empty text leaves nothing held and nothing to hand on.
  if (!held_.empty() && !decoded_.empty()) out_(decoded_);
  held_.clear();
  return std::nullopt;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A single leftover character carries six bits, too few for a byte. The other remainders need
  // one or two "=", which are added back below.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard;
  standard.reserve(text.size() + 3);
  for (char c : text) {
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  return base64_decode(standard);
}

}  // namespace util

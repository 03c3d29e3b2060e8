/*
 * Parses JSON text into a tree of values that know their line and column, converts between that
 * tree and nlohmann's JSON, and reads typed values out of it. Failures travel up as values: the
 * place of the fault is set where it is found, and the field path grows as the error passes each
 * enclosing reader. Objects keep their members in order, repeats included, so each consumer
 * settles what a repeat means. Parsing and conversion both store integers of zero or more as UInt
 * and negative ones as Int, which comparison and the integer readers build on.
 */
#include "util/strict_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/utf8.hpp"

namespace util::strict_json {

Value Value::of_string(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

// Searches from the back, so the last of several equal keys wins, in line with to_ordered_json and
// collapse_repeats.
const Value* Value::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

// The position of a value takes no part. Kinds must agree first, so UInt 1 differs from Float 1.0,
// and members are compared pairwise, so their order counts.
bool operator==(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.boolean == b.boolean;
    case Value::Kind::Int: return a.int_value == b.int_value;
    case Value::Kind::UInt: return a.uint_value == b.uint_value;
    case Value::Kind::Float: return a.float_value == b.float_value;
    case Value::Kind::String: return a.text == b.text;
    case Value::Kind::Array: return a.items == b.items;
    case Value::Kind::Object: return a.members == b.members;
  }
  return false;
}

std::string Error::render() const {
  std::string out;
  if (!path.empty()) out = path + ": ";
  out += message;
  if (pos.known()) out += fmt::format(" at line {} column {}", pos.line, pos.column);
  return out;
}

Error error_at(Pos pos, std::string message) { return Error{std::move(message), pos, {}}; }
Error error_at(const Value& at, std::string message) { return error_at(at.pos, std::move(message)); }

// Called from the inside out, each call putting one segment in front. An error at "b" inside item
// 2 of "a" becomes "[2].b", then "a[2].b"; a path that starts with a bracket takes no dot.
Error within(Error e, std::string_view field) {
  if (e.path.empty())
    e.path = std::string(field);
  else if (e.path.front() == '[')
    e.path = std::string(field) + e.path;
  else
    e.path = std::string(field) + "." + e.path;
  return e;
}

// Index 0 gives "[0][1]" before "[1]", and "[0].name" before "name".
Error within(Error e, std::size_t index) {
  auto seg = fmt::format("[{}]", index);
  if (e.path.empty())
    e.path = seg;
  else if (e.path.front() == '[')
    e.path = seg + e.path;
  else
    e.path = seg + "." + e.path;
  return e;
}

// ---------------------------------------------------------------------------
// Parser

namespace {

// Length of the valid UTF-8 sequence starting at `at`, or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  // Does no bounds check of its own: a byte past the first may be read only once cont has accepted
  // that index.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  std::size_t left = text.size() - at;
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // A second byte below 0x90 would be an overlong form of a code point under U+10000.
    if (c == 0xF0 && b(1) < 0x90) return 0;
    // A second byte of 0x90 or more would lie beyond U+10FFFF, the last code point.
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Recursive descent over a borrowed text. The value routines start with i_ on the first character
// of their construct and on success leave it just past the last one; white space between
// constructs is skipped by the containers and by run. A parser serves one run, since its position
// is not reset.
class Parser {
 public:
  Parser(std::string_view text, ParseOptions options) : text_(text), options_(options) {}

  Read<Value> run() {
    skip_ws();
    Value v;
    if (auto r = value(v, 0); !r) return std::unexpected(std::move(r).error());
    skip_ws();
    if (i_ < text_.size()) return std::unexpected(fail("trailing characters after the JSON value"));
    return v;
  }

 private:
  std::string_view text_;
  ParseOptions options_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  // Byte offset of the current line's first character. Columns count bytes from 1: with a line
  // start of 10 and i_ at 14 the column is 5, and a two-byte character takes up two columns.
  std::size_t line_start_ = 0;

  Pos here() const { return Pos{line_, static_cast<std::uint32_t>(i_ - line_start_ + 1)}; }
  Error fail(std::string message) const { return error_at(here(), std::move(message)); }
  bool at_end() const { return i_ >= text_.size(); }
  char peek() const { return text_[i_]; }

  // The one place where the line count moves. That is enough, because a raw line feed inside a
  // string is refused as a control character. A lone carriage return does not start a new line.
  void skip_ws() {
    while (i_ < text_.size()) {
      char c = text_[i_];
      if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }

  // Does not look at what follows the word: "nullx" reads as null, and the caller then stops at
  // the "x".
  bool literal(std::string_view word) {
    if (text_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Depth is the number of containers around the value, 0 at the top. The target must be fresh,
  // since strings, items and members are appended to it.
  Read<void> value(Value& out, std::size_t depth) {
    if (at_end()) return std::unexpected(fail("unexpected end of input while parsing a value"));
    // Set before anything is consumed, so later type errors point at the value's first character.
    out.pos = here();
    char c = peek();
    switch (c) {
      case 'n':
        if (!literal("null")) return std::unexpected(fail("expected value"));
        out.kind = Value::Kind::Null;
        return {};
      case 't':
        if (!literal("true")) return std::unexpected(fail("expected value"));
        out.kind = Value::Kind::Bool;
        out.boolean = true;
        return {};
      case 'f':
        if (!literal("false")) return std::unexpected(fail("expected value"));
        out.kind = Value::Kind::Bool;
        out.boolean = false;
        return {};
      case '"':
        out.kind = Value::Kind::String;
        return string(out.text);
      case '[':
        return array(out, depth + 1);
      case '{':
        return object(out, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return std::unexpected(fail("expected value"));
    }
  }

  // Bounds the recursion, since each container passes through here before it reads its contents.
  // With a limit of 1, [1] is accepted and [[1]] refused. The bracket is not yet consumed, so the
  // error points at it.
  Read<void> check_depth(std::size_t depth) {
    if (depth > options_.max_depth)
      return std::unexpected(fail(fmt::format("nesting deeper than {} levels", options_.max_depth)));
    return {};
  }

  Read<void> array(Value& out, std::size_t depth) {
    if (auto r = check_depth(depth); !r) return r;
    out.kind = Value::Kind::Array;
    ++i_;
    skip_ws();
    // An empty list must end here, because the loop below demands a value on each turn.
    if (!at_end() && peek() == ']') {
      ++i_;
      return {};
    }
    for (;;) {
      skip_ws();
      out.items.emplace_back();
      // Parsed in place. The reference stays valid because nested calls grow the child's own
      // lists, not this one.
      if (auto r = value(out.items.back(), depth); !r) return r;
      skip_ws();
      if (at_end()) return std::unexpected(fail("unexpected end of input while parsing a list"));
      char c = peek();
      ++i_;
      if (c == ']') return {};
      if (c != ',') {
        // Steps back so that the error points at the unexpected character, not past it.
        --i_;
        return std::unexpected(fail("expected `,` or `]`"));
      }
      skip_ws();
      // Without this check, the next turn would report the bracket as "expected value". Input that
      // ends after the comma is reported by value on that turn.
      if (!at_end() && peek() == ']') return std::unexpected(fail("trailing comma"));
    }
  }

  Read<void> object(Value& out, std::size_t depth) {
    if (auto r = check_depth(depth); !r) return r;
    out.kind = Value::Kind::Object;
    ++i_;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++i_;
      return {};
    }
    for (;;) {
      skip_ws();
      if (at_end()) return std::unexpected(fail("unexpected end of input while parsing an object"));
      if (peek() != '"') return std::unexpected(fail("key must be a string"));
      Member m;
      // Kept apart from the value's position so that a duplicate can be reported at its key.
      m.key_pos = here();
      if (auto r = string(m.key); !r) return r;
      skip_ws();
      if (at_end() || peek() != ':') return std::unexpected(fail("expected `:`"));
      ++i_;
      skip_ws();
      if (auto r = value(m.value, depth); !r) return r;
      // Repeated keys are kept here; read_fields refuses them for the names it knows, and
      // collapse_repeats merges them.
      out.members.push_back(std::move(m));
      skip_ws();
      if (at_end()) return std::unexpected(fail("unexpected end of input while parsing an object"));
      char c = peek();
      ++i_;
      if (c == '}') return {};
      if (c != ',') {
        --i_;
        return std::unexpected(fail("expected `,` or `}`"));
      }
      skip_ws();
      if (!at_end() && peek() == '}') return std::unexpected(fail("trailing comma"));
    }
  }

  // Walks the JSON grammar first, then converts exactly the characters it accepted. "5" gives
  // UInt, "-5" Int, "5.0" and "5e0" Float, and 18446744073709551616, one above the 64-bit range,
  // also Float.
  Read<void> number(Value& out) {
    std::size_t start = i_;
    if (peek() == '-') ++i_;
    if (at_end()) return std::unexpected(fail("invalid number"));
    // A leading zero ends the integer part, so "01" reads as 0 and the "1" is left for the caller
    // to refuse.
    if (peek() == '0') {
      ++i_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    } else {
      return std::unexpected(fail("invalid number"));
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++i_;
      if (at_end() || !(peek() >= '0' && peek() <= '9')) return std::unexpected(fail("invalid number"));
      while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end() || !(peek() >= '0' && peek() <= '9')) return std::unexpected(fail("invalid number"));
      while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + i_;
    if (!is_float) {
      if (*first == '-') {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && p == last) {
          // "-0" is stored as UInt 0, which keeps Int for negative numbers. "-0.0" goes the other
          // way and stays a Float.
          if (v == 0) {
            out.kind = Value::Kind::UInt;
            out.uint_value = 0;
          } else {
            out.kind = Value::Kind::Int;
            out.int_value = v;
          }
          return {};
        }
      } else {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && p == last) {
          out.kind = Value::Kind::UInt;
          out.uint_value = v;
          return {};
        }
      }
      // An integer beyond 64 bits reads as a floating-point number.
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    // 1e400, for one, is too large for a double and is refused rather than turned into infinity.
    if (ec != std::errc() || p != last || !std::isfinite(d)) {
      // Back to the first character, so that the error names where the number begins.
      i_ = start;
      return std::unexpected(fail("number out of range"));
    }
    out.kind = Value::Kind::Float;
    out.float_value = d;
    return {};
  }

  // Expects i_ just past the "u" and moves it only when all four digits are good, so an error
  // points at the first digit. The subtraction cannot wrap, as i_ does not pass the end of the
  // text.
  Read<std::uint32_t> hex4() {
    if (text_.size() - i_ < 4) return std::unexpected(fail("unexpected end of input in a \\u escape"));
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text_[i_ + k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= std::uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') v |= std::uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= std::uint32_t(c - 'A' + 10);
      else return std::unexpected(fail("invalid \\u escape"));
    }
    i_ += 4;
    return v;
  }

  std::size_t utf8_length() const { return utf8_sequence_length(text_, i_); }

  // Expects i_ on the opening quote. Plain ASCII is copied in runs; a quote, escape, control
  // character or non-ASCII byte ends the run and is handled on its own.
  Read<void> string(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      std::size_t run = i_;
      while (i_ < text_.size()) {
        unsigned char c = static_cast<unsigned char>(text_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(text_.data() + run, i_ - run);
      if (at_end()) return std::unexpected(fail("unexpected end of input while parsing a string"));
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20) return std::unexpected(fail("control character in a string"));
      if (c >= 0x80) {
        // Checked before it is copied, so a malformed or cut-off sequence does not reach the
        // output.
        std::size_t n = utf8_length();
        if (n == 0) return std::unexpected(fail("invalid UTF-8 in a string"));
        out.append(text_.data() + i_, n);
        i_ += n;
        continue;
      }
      // escape
      ++i_;
      if (at_end()) return std::unexpected(fail("unexpected end of input while parsing a string"));
      char e = peek();
      ++i_;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return std::unexpected(std::move(hi).error());
          std::uint32_t cp = *hi;
          // A trailing surrogate counts only as the second half of a pair, which the branch below
          // consumes together with its first half.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(fail("lone trailing surrogate in a \\u escape"));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(i_, 2) != "\\u") return std::unexpected(fail("lone leading surrogate in a \\u escape"));
            i_ += 2;
            auto lo = hex4();
            if (!lo) return std::unexpected(std::move(lo).error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return std::unexpected(fail("lone leading surrogate in a \\u escape"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          util::append_utf8(out, cp);
          break;
        }
        default:
          // Steps back onto the character after the backslash, for the error's position.
          --i_;
          return std::unexpected(fail("invalid escape"));
      }
    }
  }
};

// `children(node, visit)` calls visit on each child of a container and
// answers whether the node is one.
template <class Node, class Children>
std::size_t depth_of(const Node& root, Children children) {
  // Uses its own stack instead of recursion, so a very deep tree cannot exhaust the call stack. A
  // scalar root gives 0, an empty list 1 and [[1], 2] gives 2.
  std::size_t deepest = 0;
  std::vector<std::pair<const Node*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    // Copied out, since the pop and the pushes below would invalidate a reference into the stack.
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (children(*node, [&, depth = depth](const Node& child) { todo.emplace_back(&child, depth + 1); }))
      deepest = std::max(deepest, depth + 1);
  }
  return deepest;
}

template <class J>
std::size_t json_depth(const J& root) {
  return depth_of(root, [](const J& j, auto visit) {
    if (!j.is_structured()) return false;  // a scalar iterates as itself
    for (const auto& child : j) visit(child);
    return true;
  });
}

template <class J>
Value convert(const J& j) {
  // Positions keep their default, because the source tree carries none.
  Value v;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
    case nlohmann::json::value_t::boolean:
      v.kind = Value::Kind::Bool;
      v.boolean = j.template get<bool>();
      break;
    case nlohmann::json::value_t::number_integer: {
      auto n = j.template get<std::int64_t>();
      // The parser's rule again, so that a converted 5 equals a parsed 5 even when the library
      // held it as a signed number.
      if (n >= 0) {
        v.kind = Value::Kind::UInt;
        v.uint_value = static_cast<std::uint64_t>(n);
      } else {
        v.kind = Value::Kind::Int;
        v.int_value = n;
      }
      break;
    }
    case nlohmann::json::value_t::number_unsigned:
      v.kind = Value::Kind::UInt;
      v.uint_value = j.template get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      v.kind = Value::Kind::Float;
      v.float_value = j.template get<double>();
      break;
    case nlohmann::json::value_t::string:
      v.kind = Value::Kind::String;
      v.text = j.template get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
      v.kind = Value::Kind::Array;
      v.items.reserve(j.size());
      for (const auto& e : j) v.items.push_back(convert(e));
      break;
    case nlohmann::json::value_t::object:
      v.kind = Value::Kind::Object;
      v.members.reserve(j.size());
      // Follows the source's iteration order: sorted by key for json, insertion order for
      // ordered_json.
      for (auto it = j.begin(); it != j.end(); ++it) v.members.push_back(Member{it.key(), {}, convert(it.value())});
      break;
    case nlohmann::json::value_t::binary:
      // JSON has no binary kind, so the bytes 1 and 255 become the list [1, 255].
      v.kind = Value::Kind::Array;
      for (auto b : j.get_binary()) {
        Value e;
        e.kind = Value::Kind::UInt;
        e.uint_value = b;
        v.items.push_back(e);
      }
      break;
  }
  return v;
}

}  // namespace

// ASCII takes the short way round the sequence check. Either way the index moves by at least one,
// so the loop ends; empty text is valid.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    auto n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) { return util::lossy_utf8(text); }

// The tree holds its own copies of strings and keys, so the text need not outlive the call.
Read<Value> parse(std::string_view text, ParseOptions options) { return Parser(text, options).run(); }

std::size_t nesting_depth(const Value& root) {
  return depth_of(root, [](const Value& v, auto visit) {
    for (const auto& item : v.items) visit(item);
    for (const auto& m : v.members) visit(m.value);
    return v.is_array() || v.is_object();
  });
}
std::size_t nesting_depth(const nlohmann::json& value) { return json_depth(value); }
std::size_t nesting_depth(const nlohmann::ordered_json& value) { return json_depth(value); }

// None means the depth is acceptable, and a depth equal to the limit still is.
std::optional<std::string> kept_depth_error(std::size_t depth, std::string_view what) {
  if (depth <= kMaxKeptDepth) return std::nullopt;
  return fmt::format("{} nests deeper than {} levels", what, kMaxKeptDepth);
}

Value from_json(const nlohmann::json& value) { return convert(value); }
Value from_json(const nlohmann::ordered_json& value) { return convert(value); }

// A repeated key keeps its first place and takes its last value: members a:1, b:2, a:3 become a:3,
// b:2.
nlohmann::ordered_json to_ordered_json(const Value& v) {
  using J = nlohmann::ordered_json;
  switch (v.kind) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.boolean;
    case Value::Kind::Int: return v.int_value;
    case Value::Kind::UInt: return v.uint_value;
    case Value::Kind::Float: return v.float_value;
    case Value::Kind::String: return v.text;
    case Value::Kind::Array: {
      J out = J::array();
      for (const auto& e : v.items) out.push_back(to_ordered_json(e));
      return out;
    }
    case Value::Kind::Object: {
      // Appended in place: a lookup by name for every member (what the map's
      // own insert does) makes an object of many names take quadratic time.
      J out = J::object();
      // Writing to the underlying vector bypasses the map's own check for unique keys, so the
      // index below has to keep them unique.
      auto& slots = static_cast<J::object_t::Container&>(out.get_ref<J::object_t&>());
      slots.reserve(v.members.size());
      // The keys are views into v.members, which does not change during the loop.
      std::unordered_map<std::string_view, std::size_t> at;
      at.reserve(v.members.size());
      for (const auto& m : v.members) {
        // For a new key, the current size is the slot it is about to get. For a repeat, the stored
        // slot stays and its value is replaced.
        auto [it, fresh] = at.try_emplace(m.key, slots.size());
        if (fresh) slots.emplace_back(m.key, to_ordered_json(m.value));
        else slots[it->second].second = to_ordered_json(m.value);
      }
      return out;
    }
  }
  return nullptr;
}

// Changes the tree in place, children before parents, with the same outcome for repeats as
// to_ordered_json.
void collapse_repeats(Value& v) {
  for (auto& e : v.items) collapse_repeats(e);
  if (v.kind != Value::Kind::Object) return;
  std::vector<Member> kept;
  kept.reserve(v.members.size());
  // Owns copies of the keys: the members are moved into the new list, so views of their old
  // strings could be left dangling.
  std::unordered_map<std::string, std::size_t> at;
  for (auto& m : v.members) {
    collapse_repeats(m.value);
    auto [it, fresh] = at.try_emplace(m.key, kept.size());
    if (fresh)
      kept.push_back(std::move(m));
    else
      kept[it->second].value = std::move(m.value);
  }
  v.members = std::move(kept);
}

// ---------------------------------------------------------------------------
// Typed reading

namespace {
// Keeps a whole float distinct from an integer in messages: 1 becomes "1.0". The "n" in the set
// catches "nan" and "inf", and "1e+20" is left alone for its "e".
std::string format_float(double d) {
  auto s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.boolean);
    case Value::Kind::Int: return fmt::format("integer `{}`", v.int_value);
    case Value::Kind::UInt: return fmt::format("integer `{}`", v.uint_value);
    case Value::Kind::Float: return fmt::format("floating-point number `{}`", format_float(v.float_value));
    // dump supplies the quotes and escapes. The replace handler matters because the default one
    // throws on text that is not UTF-8.
    case Value::Kind::String: return fmt::format("string {}", nlohmann::json(v.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case Value::Kind::Array: return "a sequence";
    case Value::Kind::Object: return "a map";
  }
  return "a value";
}

// For a value of the wrong kind; an integer of the right kind but out of range is reported as
// "invalid value" by the integer readers.
Error invalid_type(const Value& v, std::string_view expected) {
  return error_at(v, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

Read<std::string> read_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.text;
}

Read<bool> read_bool(const Value& v) {
  if (v.kind != Value::Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  return v.boolean;
}

// Integers are accepted too, but beyond 2^53 they may be rounded: 9007199254740993 reads as
// 9007199254740992.
Read<double> read_double(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Float: return v.float_value;
    case Value::Kind::Int: return static_cast<double>(v.int_value);
    case Value::Kind::UInt: return static_cast<double>(v.uint_value);
    default: return std::unexpected(invalid_type(v, "a number"));
  }
}

// Both limits are inclusive. Both integer kinds must be handled, since numbers of zero or more
// arrive as UInt even when a signed result is wanted.
Read<std::int64_t> read_int(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected) {
  if (v.kind == Value::Kind::Int) {
    if (v.int_value < min || v.int_value > max)
      return std::unexpected(error_at(v, fmt::format("invalid value: {}, expected {}", describe(v), expected)));
    return v.int_value;
  }
  if (v.kind == Value::Kind::UInt) {
    // The order matters. A negative max cast to unsigned would be huge and let everything through,
    // so it is ruled out first; the second test then proves that the value fits a signed 64-bit
    // integer before it is cast and compared with min.
    if (max < 0 || v.uint_value > static_cast<std::uint64_t>(max) ||
        static_cast<std::int64_t>(v.uint_value) < min)
      return std::unexpected(error_at(v, fmt::format("invalid value: {}, expected {}", describe(v), expected)));
    return static_cast<std::int64_t>(v.uint_value);
  }
  return std::unexpected(invalid_type(v, expected));
}

Read<std::uint64_t> read_uint(const Value& v, std::uint64_t max, std::string_view expected) {
  if (v.kind == Value::Kind::UInt) {
    if (v.uint_value > max)
      return std::unexpected(error_at(v, fmt::format("invalid value: {}, expected {}", describe(v), expected)));
    return v.uint_value;
  }
  // Int holds negative numbers, which are integers outside the range, hence "invalid value" rather
  // than "invalid type".
  if (v.kind == Value::Kind::Int)
    return std::unexpected(error_at(v, fmt::format("invalid value: {}, expected {}", describe(v), expected)));
  return std::unexpected(invalid_type(v, expected));
}

Read<std::uint32_t> read_u32(const Value& v) {
  auto r = read_uint(v, std::numeric_limits<std::uint32_t>::max(), "an unsigned 32-bit integer");
  if (!r) return std::unexpected(std::move(r).error());
  // The limit passed above makes this narrowing lossless.
  return static_cast<std::uint32_t>(*r);
}

Read<std::uint16_t> read_u16(const Value& v) {
  auto r = read_uint(v, std::numeric_limits<std::uint16_t>::max(), "an unsigned 16-bit integer");
  if (!r) return std::unexpected(std::move(r).error());
  return static_cast<std::uint16_t>(*r);
}

Read<std::uint64_t> read_u64(const Value& v) {
  return read_uint(v, std::numeric_limits<std::uint64_t>::max(), "an unsigned 64-bit integer");
}

Read<std::int64_t> read_i64(const Value& v) {
  return read_int(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                  "a signed 64-bit integer");
}

FieldTable::FieldTable(std::initializer_list<std::string_view> names)
    : FieldTable(std::vector<std::string_view>(names)) {}

// The names are views, so the text behind them must outlive the table. A name's index is its place
// in the list given.
FieldTable::FieldTable(std::vector<std::string_view> names) : names_(std::move(names)) {
  index_.reserve(names_.size());
  for (std::size_t i = 0; i < names_.size(); ++i) index_.emplace(names_[i], i);
}

std::optional<std::size_t> FieldTable::index(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// Calls on_field in the order of the object's members, not of the table, and stops at the first
// failure, so fields before it have already been handed over. The answer has one flag per table
// name, from which the caller finds what is missing.
Read<std::vector<bool>> read_fields(const Value& object, const FieldTable& table, std::string_view expected,
                                    const FieldFn& on_field, const OtherFn& on_other) {
  if (!object.is_object()) return std::unexpected(invalid_type(object, expected));
  std::vector<bool> seen(table.size(), false);
  for (const auto& m : object.members) {
    auto index = table.index(m.key);
    if (!index) {
      // Without on_other, unknown keys are skipped, and they may repeat. Its error is passed on
      // without the key in the path.
      if (on_other)
        if (auto r = on_other(m); !r) return std::unexpected(std::move(r).error());
      continue;
    }
    // Tested before on_field, so a second value does not overwrite the first.
    if (seen[*index]) return std::unexpected(error_at(m.key_pos, fmt::format("duplicate field `{}`", m.key)));
    seen[*index] = true;
    // The key goes in front of the path here, which is how nested readers build up a path such as
    // "a.b".
    if (auto r = on_field(*index, m.value); !r) return std::unexpected(within(std::move(r).error(), m.key));
  }
  return seen;
}

// An absent key has no position of its own, so the error points at the start of the object.
Error missing_field(const Value& object, std::string_view name) {
  return error_at(object, fmt::format("missing field `{}`", name));
}

}  // namespace util::strict_json

// The dispatcher's table: every own command's name, mode and parameters in
// dispatch order. Handlers live with their subsystems; this only says how a
// call is read.
#pragma once
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace dispatch {

enum class Mode { Sync, Async };

enum class ArgType {
  String, Boolean, Number, U16, I32, U32, I64, U64,
  Strings,      // array of strings
  StringMap,    // object whose values are all strings
  Any,          // any value, null included
  Record,       // an object read by the owner into its record
  RecordArray,  // an array of such objects
  Enum,         // one of a fixed set of texts
};

// Values the shell supplies; never read from the argument object.
enum class ShellValue { AppState, Db, ConfigStore, Metrics, Analytics, App, Window, Webview };

// The table is constant data made while compiling. A parameter's texts lie
// in the table's own text, found by their offsets: with no pointers in it,
// the loader has nothing to relocate in the parameters, and their pages stay
// shared, read-only, instead of copied into each process at start.
struct Param {
  bool from_shell = false;
  bool optional = false;
  ShellValue shell = ShellValue::AppState;
  ArgType type = ArgType::String;
  std::uint16_t key_at = 0, record_at = 0, variants_at = 0;
  std::uint8_t key_size = 0, record_size = 0, variants_count = 0;

  std::string_view key() const;
  std::string_view record() const;                // Record, RecordArray
  std::span<const std::string_view> variants() const;  // Enum
};

struct CommandSpec {
  std::string_view name;
  Mode mode = Mode::Sync;
  std::span<const Param> params;
  // The name a remote browser calls it by; empty when only the desktop may.
  std::string_view remote_name;
};

// Whether two command names are the same, compared a word at a time, the
// last word overlapping the end: a call's look-ups compare its name several
// times, and a library compare costs more than the few words of a name.
inline bool same_command_name(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char *p = a.data(), *q = b.data();
  auto word = [](const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
  };
  auto half = [](const char* at) {
    std::uint32_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (word(p + i) != word(q + i)) return false;
    return word(p + n - 8) == word(q + n - 8);
  }
  if (n >= 4) return half(p) == half(q) && half(p + n - 4) == half(q + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

// All commands in dispatch order.
std::span<const CommandSpec> command_table();
// Exact, case-sensitive match; nullptr for any other name.
const CommandSpec* find_command(std::string_view name);
// The row a remote browser calls by `name`; nullptr when it may not call it.
const CommandSpec* find_remote_command(std::string_view name);

}  // namespace dispatch

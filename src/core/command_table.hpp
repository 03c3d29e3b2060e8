// The dispatcher's table: every own command's name, mode and parameters in
// dispatch order. Handlers live with their subsystems; this only says how a
// call is read.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

struct Param {
  bool from_shell = false;
  ShellValue shell = ShellValue::AppState;
  std::string key;
  ArgType type = ArgType::String;
  bool optional = false;
  std::string record;                 // Record, RecordArray
  std::vector<std::string> variants;  // Enum
};

struct CommandSpec {
  std::string_view name;
  Mode mode;
  std::vector<Param> params;
  // The name a remote browser calls it by; empty when only the desktop may.
  std::string_view remote_name;
};

// All commands in dispatch order.
std::span<const CommandSpec> command_table();
// Exact, case-sensitive match; nullptr for any other name.
const CommandSpec* find_command(std::string_view name);
// The row a remote browser calls by `name`; nullptr when it may not call it.
const CommandSpec* find_remote_command(std::string_view name);

}  // namespace dispatch

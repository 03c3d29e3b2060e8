// The argument records that the commands of several subsystems (files, git,
// prompts, workspaces, terminal, memory, bots, engine) share on the wire, with
// the readers a dispatcher calls on a command's JSON value (object or array
// form; see util/arg_record.hpp for the rules).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "util/arg_record.hpp"

namespace shared_args {

using util::strict_json::Read;
using util::strict_json::Value;

struct PathArgs {
  std::string path;
  std::optional<Value> meta;  // any JSON value
  std::optional<std::string> kind;
  std::optional<std::string> parent_id;  // "parentId"
};

struct IdArgs {
  std::string id;
};

struct SavePastedImageArgs {
  std::string data_base64;  // "dataBase64"
  std::string extension;
};

struct PathsArgs {
  std::vector<std::string> paths;
};

Read<PathArgs> read_path_args(const Value& args);
// The same record for the commands that take a path and nothing else.
Read<PathArgs> read_only_path_args(const Value& args);
Read<IdArgs> read_id_args(const Value& args);
Read<SavePastedImageArgs> read_save_pasted_image_args(const Value& args);
Read<PathsArgs> read_paths_args(const Value& args);

}  // namespace shared_args

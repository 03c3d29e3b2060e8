// The argument records that file, git, prompt, workspace and terminal commands
// share on the wire, with the readers a dispatcher calls on a command's JSON
// value (object or array form; see util/arg_record.hpp for the rules).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "util/arg_record.hpp"

namespace files {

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

// The record of a command that takes no arguments: whatever a caller sends is
// ignored, as those commands always have.
struct NoArgs {};

struct SavePastedImageArgs {
  std::string data_base64;  // "dataBase64"
  std::string extension;
};

struct PathsArgs {
  std::vector<std::string> paths;
};

struct WriteFileArgs {
  std::string path;
  std::string content;
};

struct RenameItemArgs {
  std::string from;
  std::string to;
};

struct PasteItemArgs {
  std::string source;
  std::string target_dir;  // "targetDir"
};

struct FileIndexArgs {
  std::string path;
  bool include_ignored = false;  // "includeIgnored"; absent or null is false
};

struct SearchTextArgs {
  std::string path;
  std::string query;
};

Read<PathArgs> read_path_args(const Value& args);
// The same record for the commands that take a path and nothing else.
Read<PathArgs> read_only_path_args(const Value& args);
Read<IdArgs> read_id_args(const Value& args);
Read<NoArgs> read_no_args(const Value& args);
Read<SavePastedImageArgs> read_save_pasted_image_args(const Value& args);
Read<PathsArgs> read_paths_args(const Value& args);
Read<WriteFileArgs> read_write_file_args(const Value& args);
Read<RenameItemArgs> read_rename_item_args(const Value& args);
Read<PasteItemArgs> read_paste_item_args(const Value& args);
Read<FileIndexArgs> read_file_index_args(const Value& args);
Read<SearchTextArgs> read_search_text_args(const Value& args);

}  // namespace files

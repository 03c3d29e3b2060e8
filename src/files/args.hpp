// The argument records of the file commands, with the readers a dispatcher
// calls on a command's JSON value (object or array form; see
// util/arg_record.hpp for the rules). The records other subsystems share with
// them live in core/shared_args.hpp and keep their names here.
#pragma once
#include <string>

#include "core/shared_args.hpp"

namespace files {

using util::strict_json::Read;
using util::strict_json::Value;

using shared_args::IdArgs;
using shared_args::PathArgs;
using shared_args::PathsArgs;
using shared_args::SavePastedImageArgs;
using shared_args::read_id_args;
using shared_args::read_only_path_args;
using shared_args::read_path_args;
using shared_args::read_paths_args;
using shared_args::read_save_pasted_image_args;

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

Read<WriteFileArgs> read_write_file_args(const Value& args);
Read<RenameItemArgs> read_rename_item_args(const Value& args);
Read<PasteItemArgs> read_paste_item_args(const Value& args);
Read<FileIndexArgs> read_file_index_args(const Value& args);
Read<SearchTextArgs> read_search_text_args(const Value& args);

}  // namespace files

#include "files/args.hpp"

namespace files {

namespace ar = util::arg_record;

Read<WriteFileArgs> read_write_file_args(const Value& args) {
  WriteFileArgs a;
  return ar::finished(
      ar::read_record(args, "WriteFileArgs", {ar::text("path", a.path), ar::text("content", a.content)}), std::move(a));
}

Read<RenameItemArgs> read_rename_item_args(const Value& args) {
  RenameItemArgs a;
  return ar::finished(ar::read_record(args, "RenameItemArgs", {ar::text("from", a.from), ar::text("to", a.to)}),
                      std::move(a));
}

Read<PasteItemArgs> read_paste_item_args(const Value& args) {
  PasteItemArgs a;
  return ar::finished(
      ar::read_record(args, "PasteItemArgs", {ar::text("source", a.source), ar::text("targetDir", a.target_dir)}),
      std::move(a));
}

Read<FileIndexArgs> read_file_index_args(const Value& args) {
  FileIndexArgs a;
  return ar::finished(ar::read_record(args, "FileIndexArgs",
                                      {ar::text("path", a.path), ar::opt_flag("includeIgnored", a.include_ignored)}),
                      std::move(a));
}

Read<SearchTextArgs> read_search_text_args(const Value& args) {
  SearchTextArgs a;
  return ar::finished(ar::read_record(args, "SearchTextArgs", {ar::text("path", a.path), ar::text("query", a.query)}),
                      std::move(a));
}

}  // namespace files

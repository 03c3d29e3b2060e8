/*
 * Turns a command's JSON value into a typed argument record, or into the error that reading it
 * gave. A reader default-builds its record, has read_record fill the members bound to the named
 * JSON fields, and hands both to finish, which picks the outcome. The readers keep no state
 * between calls, so they may run in any order.
 */
#include "files/args.hpp"

namespace files {

namespace ar = util::arg_record;

namespace {
// The record comes in by reference and is moved out only in the last return, once r exists. The
// order in which a caller's two arguments are evaluated therefore does not matter; with T taken by
// value, the record could be emptied before it is filled.
template <class T>
Read<T> finish(Read<void> r, T&& out) {
  if (!r) return std::unexpected(std::move(r).error());
  return std::move(out);
}
}  // namespace

Read<PathArgs> read_path_args(const Value& args) {
  PathArgs a;
  auto r = ar::read_record(args, "PathArgs",
                           {ar::text("path", a.path), ar::opt_any("meta", a.meta), ar::opt_text("kind", a.kind),
                            ar::opt_text("parentId", a.parent_id)});
  return finish(std::move(r), std::move(a));
}

// Binds only "path", so meta, kind and parent_id stay empty in the result.
Read<PathArgs> read_only_path_args(const Value& args) {
  PathArgs a;
  return finish(ar::read_record(args, "PathArgs", {ar::text("path", a.path)}), std::move(a));
}

Read<IdArgs> read_id_args(const Value& args) {
  IdArgs a;
  return finish(ar::read_record(args, "IdArgs", {ar::text("id", a.id)}), std::move(a));
}

Read<NoArgs> read_no_args(const Value& args) {
  // An object is read as the empty record, so a check of what the reader reads
  // sees it; any other value is ignored too.
  if (args.is_object()) return finish(ar::read_record(args, "NoArgs", {}), NoArgs{});
  // A value that is not an object, such as null or an array, skips read_record, so this path
  // cannot fail.
  return NoArgs{};
}

Read<SavePastedImageArgs> read_save_pasted_image_args(const Value& args) {
  SavePastedImageArgs a;
  return finish(ar::read_record(args, "SavePastedImageArgs",
                                {ar::text("dataBase64", a.data_base64), ar::text("extension", a.extension)}),
                std::move(a));
}

Read<PathsArgs> read_paths_args(const Value& args) {
  PathsArgs a;
  return finish(ar::read_record(args, "PathsArgs", {ar::texts("paths", a.paths)}), std::move(a));
}

Read<WriteFileArgs> read_write_file_args(const Value& args) {
  WriteFileArgs a;
  return finish(ar::read_record(args, "WriteFileArgs", {ar::text("path", a.path), ar::text("content", a.content)}),
                std::move(a));
}

Read<RenameItemArgs> read_rename_item_args(const Value& args) {
  RenameItemArgs a;
  return finish(ar::read_record(args, "RenameItemArgs", {ar::text("from", a.from), ar::text("to", a.to)}),
                std::move(a));
}

Read<PasteItemArgs> read_paste_item_args(const Value& args) {
  PasteItemArgs a;
  return finish(
      ar::read_record(args, "PasteItemArgs", {ar::text("source", a.source), ar::text("targetDir", a.target_dir)}),
      std::move(a));
}

Read<FileIndexArgs> read_file_index_args(const Value& args) {
  FileIndexArgs a;
  return finish(ar::read_record(args, "FileIndexArgs",
                                {ar::text("path", a.path), ar::opt_flag("includeIgnored", a.include_ignored)}),
                std::move(a));
}

Read<SearchTextArgs> read_search_text_args(const Value& args) {
  SearchTextArgs a;
  return finish(ar::read_record(args, "SearchTextArgs", {ar::text("path", a.path), ar::text("query", a.query)}),
                std::move(a));
}

}  // namespace files

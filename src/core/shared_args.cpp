/*
 * Turns a command's JSON arguments into typed records: each reader ties wire names such as
 * "parentId" to the fields of a local record, has read_record go through the value with that list,
 * and lets finished join the outcome with the record.
 */
#include "core/shared_args.hpp"

namespace shared_args {

namespace ar = util::arg_record;

Read<PathArgs> read_path_args(const Value& args) {
  PathArgs a;
  auto r = ar::read_record(args, "PathArgs",
                           {ar::text("path", a.path), ar::opt_any("meta", a.meta), ar::opt_text("kind", a.kind),
                            ar::opt_text("parentId", a.parent_id)});
  return ar::finished(std::move(r), std::move(a));
}

// Lists the path alone under the same record name, so on success meta, kind and parent_id are left
// empty.
Read<PathArgs> read_only_path_args(const Value& args) {
  PathArgs a;
  return ar::finished(ar::read_record(args, "PathArgs", {ar::text("path", a.path)}), std::move(a));
}

Read<IdArgs> read_id_args(const Value& args) {
  IdArgs a;
  return ar::finished(ar::read_record(args, "IdArgs", {ar::text("id", a.id)}), std::move(a));
}

Read<SavePastedImageArgs> read_save_pasted_image_args(const Value& args) {
  SavePastedImageArgs a;
  return ar::finished(ar::read_record(args, "SavePastedImageArgs",
                                      {ar::text("dataBase64", a.data_base64), ar::text("extension", a.extension)}),
                      std::move(a));
}

Read<PathsArgs> read_paths_args(const Value& args) {
  PathsArgs a;
  return ar::finished(ar::read_record(args, "PathsArgs", {ar::texts("paths", a.paths)}), std::move(a));
}

}  // namespace shared_args

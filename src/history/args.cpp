/*
 * Turns a command's JSON arguments into typed records. Each public reader makes an empty record,
 * lists its keys with the members they fill, and passes both to the local `read`. That helper
 * first turns away an array that is too long, then lets the shared reader fill the members, and
 * last moves the record into the result. The order of a reader's list matters, since an array is
 * matched to it by position.
 */
#include "history/args.hpp"

#include <fmt/format.h>

#include <limits>

namespace history {

namespace ar = util::arg_record;

namespace {

// The shared reader, with one addition: an array holding more values than the
// record has fields names the record too, as a short one does.
template <class T>
Read<T> read(const Value& args, std::string_view record, std::initializer_list<ar::Field> fields, T&& out) {
  // A shorter array is left to the shared reader. Two values for ArchiveSessionArgs give "invalid
  // length 2, expected struct ArchiveSessionArgs with 1 element".
  if (args.is_array() && args.items.size() > fields.size())
    return std::unexpected(util::strict_json::error_at(
        args, fmt::format("invalid length {}, expected struct {} with {} element{}", args.items.size(), record,
                          fields.size(), fields.size() == 1 ? "" : "s")));
  if (auto r = ar::read_record(args, record, fields); !r) return std::unexpected(std::move(r).error());
  // `out` is an rvalue reference to the caller's record, so nothing has moved until here; by now
  // the values have been written into it through `fields`.
  return std::move(out);
}

}  // namespace

// For example, ["e", "s", true] fills the same members as the three keys do.
Read<PinSessionArgs> read_pin_session_args(const Value& args) {
  PinSessionArgs a;
  return read(args, "PinSessionArgs",
              {ar::text("engine", a.engine), ar::text("sessionId", a.session_id), ar::flag("pinned", a.pinned)},
              std::move(a));
}

Read<RenameSessionArgs> read_rename_session_args(const Value& args) {
  RenameSessionArgs a;
  return read(args, "RenameSessionArgs",
              {ar::text("engine", a.engine), ar::text("sessionId", a.session_id), ar::text("title", a.title)},
              std::move(a));
}

Read<RememberModelArgs> read_remember_model_args(const Value& args) {
  RememberModelArgs a;
  return read(args, "RememberModelArgs",
              {ar::text("engine", a.engine), ar::text("sessionId", a.session_id), ar::text("model", a.model)},
              std::move(a));
}

Read<RememberEffortArgs> read_remember_effort_args(const Value& args) {
  RememberEffortArgs a;
  return read(args, "RememberEffortArgs",
              {ar::text("engine", a.engine), ar::text("sessionId", a.session_id), ar::text("effort", a.effort)},
              std::move(a));
}

Read<RememberProviderArgs> read_remember_provider_args(const Value& args) {
  RememberProviderArgs a;
  return read(args, "RememberProviderArgs",
              {ar::text("engine", a.engine), ar::text("sessionId", a.session_id),
               ar::text("providerId", a.provider_id)},
              std::move(a));
}

Read<EngineSessionArgs> read_engine_session_args(const Value& args) {
  EngineSessionArgs a;
  return read(args, "EngineSessionArgs", {ar::text("engine", a.engine), ar::text("sessionId", a.session_id)},
              std::move(a));
}

// The one field is itself a record, read by `read_session_meta`, so the array form wraps it:
// [session].
Read<ArchiveSessionArgs> read_archive_session_args(const Value& args) {
  ArchiveSessionArgs a;
  return read(args, "ArchiveSessionArgs", {ar::required("session", a.session, read_session_meta)}, std::move(a));
}

Read<SearchMessagesArgs> read_search_messages_args(const Value& args) {
  SearchMessagesArgs a;
  return read(args, "SearchMessagesArgs",
              {ar::text("query", a.query), ar::opt_u32("limit", a.limit), ar::opt_u32("offset", a.offset)},
              std::move(a));
}

namespace {
// The bound is the full range of the type, up to 18446744073709551615, so no smaller page limit is
// imposed here.
Read<std::uint64_t> u64(const Value& v) {
  return util::strict_json::read_uint(v, std::numeric_limits<std::uint64_t>::max(), "an unsigned 64-bit integer");
}
}  // namespace

Read<LoadSessionPageArgs> read_load_session_page_args(const Value& args) {
  LoadSessionPageArgs a;
  return read(args, "LoadSessionPageArgs",
              {ar::text("engine", a.engine), ar::text("sessionId", a.session_id), ar::optional("limit", a.limit, u64),
               ar::opt_i64("beforeSeq", a.before_seq)},
              std::move(a));
}

// In array form the workspace path comes first and the engine second, unlike in
// LoadSessionPageArgs, where the engine leads.
Read<LoadRemoteSessionPageArgs> read_load_remote_session_page_args(const Value& args) {
  LoadRemoteSessionPageArgs a;
  return read(args, "LoadRemoteSessionPageArgs",
              {ar::text("workspacePath", a.workspace_path), ar::text("engine", a.engine),
               ar::text("sessionId", a.session_id), ar::text("remotePath", a.remote_path),
               ar::optional("limit", a.limit, u64), ar::opt_i64("beforeSeq", a.before_seq)},
              std::move(a));
}

// The four fields stand in the same order as the first four of LoadRemoteSessionPageArgs, but that
// reader's six-value array is refused here as too long.
Read<DeleteRemoteSessionArgs> read_delete_remote_session_args(const Value& args) {
  DeleteRemoteSessionArgs a;
  return read(args, "DeleteRemoteSessionArgs",
              {ar::text("workspacePath", a.workspace_path), ar::text("engine", a.engine),
               ar::text("sessionId", a.session_id), ar::text("remotePath", a.remote_path)},
              std::move(a));
}

}  // namespace history

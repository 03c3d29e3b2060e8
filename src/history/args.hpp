// The argument records of the session metadata and archive commands, with the
// readers a dispatcher calls on a command's JSON value: by key, or as an array
// of the values in field order (see util/arg_record.hpp for the shared rules).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "history/session_meta.hpp"
#include "util/arg_record.hpp"

namespace history {

using util::strict_json::Read;
using util::strict_json::Value;

struct PinSessionArgs {
  std::string engine;
  std::string session_id;  // "sessionId"
  bool pinned = false;
};

struct RenameSessionArgs {
  std::string engine;
  std::string session_id;
  std::string title;
};

struct RememberModelArgs {
  std::string engine;
  std::string session_id;
  std::string model;
};

struct RememberEffortArgs {
  std::string engine;
  std::string session_id;
  std::string effort;
};

struct RememberProviderArgs {
  std::string engine;
  std::string session_id;
  std::string provider_id;  // "providerId"
};

// Names one session by engine and id, with nothing more to set; `restore_session` is bound with
// it.
struct EngineSessionArgs {
  std::string engine;
  std::string session_id;
};

// Carries the session's whole metadata, where restoring takes only the engine and id.
struct ArchiveSessionArgs {
  SessionMeta session;
};

struct SearchMessagesArgs {
  std::string query;
  // No value means the caller gave none, which stays distinct from an explicit 0.
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> offset;
};

struct LoadSessionPageArgs {
  std::string engine;
  std::string session_id;
  // 64 bits wide, where the limit of a message search has 32, so the two differ in the largest
  // number accepted.
  std::optional<std::uint64_t> limit;
  std::optional<std::int64_t> before_seq;  // "beforeSeq"
};

// The members stand in the order of the array form, though it is the reader's list, not this
// declaration, that decides that order; a change to one should be made in both.
struct LoadRemoteSessionPageArgs {
  std::string workspace_path;  // "workspacePath"
  std::string engine;
  std::string session_id;
  std::string remote_path;  // "remotePath"
  std::optional<std::uint64_t> limit;
  std::optional<std::int64_t> before_seq;
};

// Holds the same four strings that begin LoadRemoteSessionPageArgs, without the paging members.
struct DeleteRemoteSessionArgs {
  std::string workspace_path;
  std::string engine;
  std::string session_id;
  std::string remote_path;
};

// Each reader returns either the filled record or the error, so a partly filled record never
// reaches the caller.
Read<PinSessionArgs> read_pin_session_args(const Value& args);
Read<RenameSessionArgs> read_rename_session_args(const Value& args);
Read<RememberModelArgs> read_remember_model_args(const Value& args);
Read<RememberEffortArgs> read_remember_effort_args(const Value& args);
Read<RememberProviderArgs> read_remember_provider_args(const Value& args);
Read<EngineSessionArgs> read_engine_session_args(const Value& args);
Read<ArchiveSessionArgs> read_archive_session_args(const Value& args);
Read<SearchMessagesArgs> read_search_messages_args(const Value& args);
Read<LoadSessionPageArgs> read_load_session_page_args(const Value& args);
Read<LoadRemoteSessionPageArgs> read_load_remote_session_page_args(const Value& args);
Read<DeleteRemoteSessionArgs> read_delete_remote_session_args(const Value& args);

}  // namespace history

// Bindings of the MCP configuration commands. Both hand their whole work, the
// write lock included, to the blocking pool; their failure value is the
// McpError object, so the front end can branch on its code.
#include "core/bind_command.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "mcp/inventory.hpp"
#include "mcp/probe.hpp"
#include "mcp/probe_target.hpp"
#include "mcp/writer.hpp"
#include "util/arg_record.hpp"
#include "util/utf8.hpp"

namespace mcp {
namespace {

using dispatch::Reply;
using dispatch::Scope;

// Puts the error's JSON form on the failure side of Reply, so handlers can return it directly.
Reply failure(const McpError& error) { return std::unexpected<dispatch::json>(to_json(error)); }

// Settles the workspace before a handler goes on to its own work. With no database, an absent or
// blank workspace still gives none, while "/a" fails with the internal code.
Result<std::optional<std::string>> checked_workspace(const std::shared_ptr<db::Db>& db,
                                                     const std::optional<std::string>& workspace) {
  if (db) return workspace_root(workspace, *db);
  // No database, no registered workspaces: only "no workspace" can be answered.
  if (!workspace || util::trim_unicode_space(*workspace).empty()) return std::optional<std::string>{};
  return fail(McpError::internal(app::kDatabaseNotOpen));
}

struct McpSetEnabledRequest {
  std::string entry_id;
  bool enabled = false;
  std::string version;
  std::optional<std::string> workspace;
};

// The field readers write straight into r, so r must exist before read_record runs. A failure
// returns the reader's own error and drops whatever r had received.
util::arg_record::Read<McpSetEnabledRequest> read_request(const util::arg_record::Value& value) {
  namespace ar = util::arg_record;
  McpSetEnabledRequest r;
  auto read = ar::read_record(value, "McpSetEnabledRequest",
                              {ar::text("entryId", r.entry_id), ar::flag("enabled", r.enabled),
                               ar::text("version", r.version), ar::opt_text("workspace", r.workspace)});
  if (!read) return std::unexpected(std::move(read).error());
  return r;
}

struct McpProbeRequest {
  std::optional<std::string> workspace;
  std::string entry_id;
};

util::arg_record::Read<McpProbeRequest> read_probe_request(const util::arg_record::Value& value) {
  namespace ar = util::arg_record;
  McpProbeRequest r;
  auto read = ar::read_record(value, "McpProbeRequest", {ar::opt_text("workspace", r.workspace), ar::text("entryId", r.entry_id)});
  if (!read) return std::unexpected(std::move(read).error());
  return r;
}

struct McpInventoryArgs {
  std::optional<std::string> workspace;
};

util::arg_record::Read<McpInventoryArgs> read_inventory_args(const util::arg_record::Value& value) {
  namespace ar = util::arg_record;
  McpInventoryArgs a;
  return ar::finished(ar::read_record(value, "McpInventoryArgs", {ar::opt_text("workspace", a.workspace)}),
                      std::move(a));
}

// The commands that take a request expect it one level down, as in {"request": {"entryId": "x"}};
// this is that outer record.
template <class Request>
struct McpRequestArgs {
  Request request;
};

// Builds the reader of the outer record from the reader of the inner one. The inner reader is
// captured by value because the returned lambda is used after this function has ended.
template <class Request, class ReadRequest>
auto request_reader(ReadRequest read) {
  return [read](const util::arg_record::Value& value) -> util::arg_record::Read<McpRequestArgs<Request>> {
    namespace ar = util::arg_record;
    McpRequestArgs<Request> a;
    return ar::finished(ar::read_record(value, "McpRequestArgs", {ar::required("request", a.request, read)}),
                        std::move(a));
  };
}

// A step that fails returns its own error at once, so mcp_inventory runs only after the workspace
// check has passed.
Reply inventory(const Scope& s, const McpInventoryArgs& a) {
  auto ws = checked_workspace(s.state.db, a.workspace);
  if (!ws) return failure(ws.error());
  auto inventory = mcp_inventory(*ws);
  if (!inventory) return failure(inventory.error());
  return Reply(std::move(*inventory));
}

// The request's version goes to set_enabled unchanged, and the reply is the entry that call hands
// back.
Reply set_enabled_entry(const Scope& s, const McpRequestArgs<McpSetEnabledRequest>& a) {
  const auto& r = a.request;
  auto ws = checked_workspace(s.state.db, r.workspace);
  if (!ws) return failure(ws.error());
  auto entry = set_enabled(r.entry_id, r.enabled, r.version, *ws);
  if (!entry) return failure(entry.error());
  return Reply(to_json(*entry));
}

Reply probe_entry(const Scope& s, const McpRequestArgs<McpProbeRequest>& a) {
  const auto& r = a.request;
  auto ws = checked_workspace(s.state.db, r.workspace);
  if (!ws) return failure(ws.error());
  // Resolving comes first: an entry id that yields no target is answered as an McpError and
  // nothing is probed.
  auto target = resolve_probe_target(r.entry_id, *ws);
  if (!target) return failure(target.error());
  probe::ProbeLimits limits;
  // The limits keep their defaults except for workspace_file, which comes from the resolved
  // target.
  limits.workspace_file = target->workspace_file;
  // The probe's result, whatever it reports, goes out as a successful reply; only the workspace
  // check and the lookup use the failure side.
  return Reply(probe::to_json(probe::probe_entry(target->spec, limits)));
}

// Initializing this constant registers the commands; its value is not read, hence maybe_unused.
// Each name is bound to an argument reader and a handler, and the reader must produce the type its
// handler takes.
[[maybe_unused]] const bool mcp_commands_bound = [] {
  dispatch::bind_command_blocking("mcp_inventory", read_inventory_args, inventory);
  dispatch::bind_command_blocking("mcp_set_enabled", request_reader<McpSetEnabledRequest>(read_request),
                                  set_enabled_entry);
  // A probe may take 28 s (the handshake limit and the stop of the server), so
  // the lookup and the probe run on the blocking pool.
  dispatch::bind_command_blocking("mcp_probe", request_reader<McpProbeRequest>(read_probe_request), probe_entry);
  return true;
}();

}  // namespace
}  // namespace mcp

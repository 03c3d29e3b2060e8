/*
 * Runs a server on standard input and output that offers one tool for changing a bot's memory. A
 * call enters at handle_memory_tool, which reads the arguments; call_memory_tool then checks the
 * binding, the target and the action, submits the write and collects a ToolResult, which goes back
 * as JSON text. Whether a write is applied or queued is decided in pending::submit_write from the
 * approval flag. The calls share one MemoryMcpServer, filled before serving starts: the bot id
 * comes first because the approval flag is looked up with it.
 */
#include "memory/mcp_server.hpp"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "bots/store.hpp"
#include "db/db.hpp"
#include "memory/pending.hpp"
#include "platform/env.hpp"
#include "platform/sysinfo.hpp"
#include "util/json_member.hpp"
#include "util/result.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace memory::mcp {
namespace {

namespace rpc = ::mcp_server;

constexpr const char* kInstructions =
    "Persistent memory for this bot. Write with the memory tool as soon as something durable appears in the "
    "conversation \u2014 a stated preference, a correction, a solved pitfall, an environment fact. Never store "
    "credentials.";

constexpr const char* kDescription =
    "Read and write persistent memory across sessions. Call this proactively, without waiting to be asked: when "
    "the user states a preference or habit (target=user); when the user corrects you, or you hit an error and "
    "found the fix, or a durable project/environment fact emerged (target=memory). Do not save trivia, public "
    "knowledge, large code or logs, session-only details, anything already in the personality/working-rules, or "
    "any credential. Entries have a character budget: a write that would exceed it is refused with the current "
    "entries \u2014 merge or remove first, then retry. Saying \"I'll remember that\" saves nothing; only this tool "
    "writes memory. When the reply carries pending=true, the write is waiting for the user's approval: report it "
    "as queued and do not retry it.";

constexpr const char* kActionText = "One of: \"add\" | \"replace\" | \"remove\".";
constexpr const char* kTargetText =
    "\"memory\" = this bot's own notes; \"user\" = the global user profile\n"
    "shared by every bot. Preferences and habits go to \"user\"; project\n"
    "facts, corrections and pitfalls go to \"memory\".";
constexpr const char* kContentText =
    "The full new entry text. Required for add and replace (replace swaps\n"
    "the whole entry, so this must be the complete new wording).";
constexpr const char* kOldTextText =
    "A substring that uniquely identifies one existing entry. Required for\n"
    "replace and remove; if it matches several entries, make it longer.";

constexpr const char* kUnbound = "this session is not bound to a bot; the memory tool is unavailable";

// User entries belong to no single bot, so their scope carries no bot id; a memory target is
// always narrowed to the bound bot.
std::optional<std::string> scope_bot(const MemoryMcpServer& server, MemoryTarget target) {
  if (target == MemoryTarget::User) return std::nullopt;
  return server.bot_id;
}

// The library keeps signed, unsigned and floating numbers as separate types; the default branch
// gives them one name for the messages.
const char* kind_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "a number";
  }
}

// Only an absent key counts as missing. An explicit null is a type error instead: {"action": null}
// answers "invalid type for `action`: null, expected a string".
util::Result<std::string> required_text(const json& arguments, const char* key) {
  auto it = arguments.find(key);
  if (it == arguments.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string())
    return std::unexpected(fmt::format("invalid type for `{}`: {}, expected a string", key, kind_name(*it)));
  return it->get<std::string>();
}

// An absent key and an explicit null both give an empty optional, in line with the null default in
// the schema. An empty string is kept as a value, so write_op treats it as present.
util::Result<std::optional<std::string>> optional_text(const json& arguments, const char* key) {
  auto it = arguments.find(key);
  if (it == arguments.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return std::unexpected(
        fmt::format("invalid type for `{}`: {}, expected a string or null", key, kind_name(*it)));
  return std::optional<std::string>(it->get<std::string>());
}

// What a refusal needs to build its answer. The Memory default for usage_target serves the
// failures that come before the target has been parsed.
struct Failure {
  std::string message;
  MemoryTarget usage_target = MemoryTarget::Memory;
  bool with_entries = false;
};

// Builds the answer from the message plus whatever can still be read. Trouble while reading the
// extras never replaces the original error: a failed listing leaves current_entries out, and a
// failed count turns the usage into "unknown (...)".
ToolResult failure_result(const MemoryMcpServer& server, const Failure& failure) {
  ToolResult out;
  out.error = failure.message;
  if (failure.with_entries) {
    if (auto entries = store::list_entries(*server.db, failure.usage_target, scope_bot(server, failure.usage_target))) {
      out.current_entries.emplace();
      for (const auto& entry : *entries) out.current_entries->push_back(entry.content);
    }
  }
  auto usage = usage_text(server, failure.usage_target);
  out.usage = usage ? *usage : fmt::format("unknown ({})", usage.error());
  return out;
}

// Checks only that the fields an action needs are present; a field it doesn't need is ignored,
// such as content on a remove. For a replace lacking both fields, old_text is the one reported.
util::Result<WriteOp> write_op(const MemoryParams& params) {
  if (params.action == "add") {
    if (!params.content) return std::unexpected("add requires content");
    return WriteOp::add(*params.content);
  }
  if (params.action == "replace") {
    if (!params.old_text) return std::unexpected("replace requires old_text");
    if (!params.content) return std::unexpected("replace requires content (the full new entry)");
    return WriteOp::replace(*params.old_text, *params.content);
  }
  if (params.action == "remove") {
    if (!params.old_text) return std::unexpected("remove requires old_text");
    return WriteOp::remove(*params.old_text);
  }
  return std::unexpected(fmt::format("unknown action \"{}\" (expected add|replace|remove)", params.action));
}

// The checks run from the cheapest to the write itself, and from the third one on a refusal
// carries the parsed target, so its usage figure describes the list the caller meant.
ToolResult call_memory_tool(const MemoryMcpServer& server, const MemoryParams& params) {
  // Without a bound bot each call is refused here, target "user" included, before the target is
  // even parsed.
  if (server.bot_id.empty()) return failure_result(server, {kUnbound});
  auto target = store::parse_memory_target(params.target);
  if (!target) return failure_result(server, {target.error().message});
  auto op = write_op(params);
  if (!op) return failure_result(server, {op.error(), *target});
  auto outcome = pending::submit_write(*server.db, *target, server.bot_id, server.write_approval, *op, "agent");
  // Only a "limit" refusal lists the current entries: the model needs their text to choose what to
  // merge or remove before it tries again.
  if (!outcome) return failure_result(server, {outcome.error().message, *target, outcome.error().code == "limit"});
  // An add already counted its scope; the other writes leave it to be counted.
  auto usage = usage_text(server, *target, outcome->used);
  if (!usage) return failure_result(server, {usage.error(), *target});
  ToolResult out;
  out.success = true;
  out.usage = *usage;
  out.pending = outcome->staged;
  return out;
}

}  // namespace

rpc::ServerInfo server_info() { return {"pallix-memory", "0.2.0", kInstructions}; }

// The schema is built on the first call and lives until the process ends, so the returned
// reference stays valid for callers that keep it.
const json& memory_input_schema() {
  static const json schema = [] {
    auto optional_property = [](const char* description) {
      // The string-or-null type and the null default must agree with optional_text, which accepts
      // exactly these two kinds.
      return json{{"type", json::array({"string", "null"})}, {"description", description}, {"default", nullptr}};
    };
    json properties = json::object();
    properties["action"] = {{"type", "string"}, {"description", kActionText}};
    properties["target"] = {{"type", "string"}, {"description", kTargetText}};
    properties["content"] = optional_property(kContentText);
    properties["old_text"] = optional_property(kOldTextText);
    return json{{"type", "object"}, {"properties", properties}, {"required", json::array({"action", "target"})}};
  }();
  return schema;
}

json memory_tool() {
  return {{"name", "memory"}, {"description", kDescription}, {"inputSchema", memory_input_schema()}};
}

// Stops at the first bad field, in the order action, target, content, old_text, so one message
// names one problem even when several fields are wrong.
util::Result<MemoryParams> read_memory_params(const json& arguments) {
  if (!arguments.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected an object", kind_name(arguments)));
  MemoryParams params;
  auto action = required_text(arguments, "action");
  if (!action) return std::unexpected(action.error());
  auto target = required_text(arguments, "target");
  if (!target) return std::unexpected(target.error());
  auto content = optional_text(arguments, "content");
  if (!content) return std::unexpected(content.error());
  auto old_text = optional_text(arguments, "old_text");
  if (!old_text) return std::unexpected(old_text.error());
  return MemoryParams{std::move(*action), std::move(*target), std::move(*content), std::move(*old_text)};
}

std::string tool_result_text(const ToolResult& result) {
  json out = {{"success", result.success}, {"usage", result.usage}};
  if (result.pending) out["pending"] = true;
  util::set_if_present(out, "error", result.error);
  util::set_if_present(out, "current_entries", result.current_entries);
  // dump throws when a string is not valid UTF-8, which entry text or an error message could bring
  // in; the caller then still gets a failure text instead of an exception.
  try {
    return out.dump();
  } catch (const std::exception& e) {
    return fmt::format("{{\"success\":false,\"error\":\"serialize: {}\"}}", e.what());
  }
}

// Wrapping the known count in a MemoryResult lets both sources share the error check below. With
// 120 characters used and a limit of 2000 the text is "120/2000".
util::Result<std::string> usage_text(const MemoryMcpServer& server, MemoryTarget target,
                                 std::optional<std::uint64_t> known_used) {
  auto used = known_used ? MemoryResult<std::uint64_t>(*known_used)
                         : store::used_chars(*server.db, target, scope_bot(server, target));
  if (!used) return std::unexpected(used.error().message);
  return fmt::format("{}/{}", *used, store::char_limit(target, server.bot_id));
}

// Two kinds of failure leave here. Arguments that cannot be read become a protocol error, while a
// refused write is an ordinary tool result with the error flag set, so its message, usage and
// entries still reach the model.
rpc::ToolAnswer handle_memory_tool(const MemoryMcpServer& server, const json& arguments) {
  auto params = read_memory_params(arguments);
  if (!params)
    return std::unexpected(rpc::RpcError{-32602, "failed to deserialize parameters: " + params.error(), std::nullopt});
  auto result = call_memory_tool(server, *params);
  return rpc::text_tool_result(tool_result_text(result), !result.success);
}

// For {"prog", "--bot-id", " ", "--bot-id", "b1"} the blank at index 2 is skipped, the search goes
// on at index 3 and the answer is "b1".
std::string bound_bot_id(const std::vector<std::string>& args, const std::optional<std::string>& env_value) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--bot-id") continue;
    // A flag at the very end has no value to read, so the search ends and the environment value
    // decides.
    if (i + 1 >= args.size()) break;
    auto bot = util::trim_unicode_space(args[i + 1]);
    if (!bot.empty()) return bot;
    ++i;  // a blank value: a later --bot-id may still name the bot
  }
  if (env_value && util::valid_utf8(*env_value)) return util::trim_unicode_space(*env_value);
  return {};
}

// Takes the arguments from the process's own command line. If that cannot be read the list is
// empty, and the bot can then come only from the environment variable.
util::Status run_memory_mcp_server() {
  platform::sysinfo::ProcFs proc;
  auto args = proc.cmdline(static_cast<std::uint32_t>(::getpid()));
  return run_memory_mcp_server(args.value_or(std::vector<std::string>{}));
}

util::Status run_memory_mcp_server(const std::vector<std::string>& args) {
  MemoryMcpServer state;
  state.bot_id = bound_bot_id(args, platform::env::get("PALLIX_MEMORY_BOT"));
  // A missing bot doesn't stop the start: the server still answers listings, and the refusal
  // reaches the model through the tool result.
  if (state.bot_id.empty())
    diag::warn(diag::Component::memory, "no bot bound (--bot-id / PALLIX_MEMORY_BOT); target=memory will be refused");
  auto db = db::Db::open_app_db();
  if (!db) return util::fail("open app db: " + db.error());
  state.db = std::move(*db);
  state.write_approval = bots::memory_writes_need_approval(state.bot_id);

  rpc::Server server;
  server.info = server_info();
  server.tools = [] { return json::array({memory_tool()}); };
  // The handler holds a reference to the local state, which works because serve_stdio runs within
  // this function's frame; a server that outlived the call would need to own the state. The tool
  // name is not looked at, since tools lists just one.
  server.call_tool = [&state](const std::string&, const json& arguments) {
    return handle_memory_tool(state, arguments);
  };
  return rpc::serve_stdio(server);
}

}  // namespace memory::mcp

/*
 * Answers JSON-RPC messages for a tool server over a pair of descriptors. The serving loop takes a
 * line from the reader, screens it while the session is not yet established, and passes it to the
 * session, which parses it, checks the message's shape, dispatches on the method and wraps the
 * outcome as a response. The session keeps the agreed revision and whether it is established; the
 * loop relies on that flag to screen messages, to announce the session once and to decide whether
 * an ending counts as success. Requests that carry their own revision are judged by it and leave
 * the agreed one alone.
 */
#include "mcp_server/server.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <variant>

#include "mcp_server/line_reader.hpp"
#include "util/json_member.hpp"
#include "util/result.hpp"
#include "util/utf8.hpp"

namespace mcp_server {

// This is a bare byte comparison that checks neither form nor support: "abc" passes as well. Where
// a known revision is needed, is_supported has to be asked too.
bool protocol_version(std::string_view revision) { return revision >= kPerRequestVersion; }

namespace {

RpcError method_not_found(std::string_view method) { return {-32601, std::string(method), std::nullopt}; }

json error_object(const RpcError& error) {
  json out = {{"code", error.code}, {"message", error.message}};
  util::set_if_present(out, "data", error.data);
  return out;
}

// Writes either "result" or "error", never both, as JSON-RPC requires. The id is echoed as given,
// so callers pass null when the request's own id could not be read or is not valid.
json response(const json& id, util::Expected<json, RpcError> answer) {
  json out = {{"jsonrpc", "2.0"}, {"id", id}};
  if (answer)
    out["result"] = std::move(*answer);
  else
    out["error"] = error_object(answer.error());
  return out;
}

std::string dump_line(const json& message) {
  // Every text in a message came from valid UTF-8 or from our own constants;
  // replacing keeps a stray byte from ending the connection.
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Gives null both for a missing key and for a value that is not an object, so lookups can be
// chained without type checks. The pointer borrows from `object` and must not outlive it.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool is_supported(std::string_view version) {
  const auto& all = supported_versions();
  return std::find(all.begin(), all.end(), version) != all.end();
}

// The tool result with `resultType` first under the per-request revisions and
// without it otherwise.
json shape_tool_result(const json& result, bool per_request_revision) {
  // There is nowhere to put a member in a value that is not an object, so it goes out as the
  // handler gave it.
  if (!result.is_object()) return result;
  json out = json::object();
  if (per_request_revision) out["resultType"] = "complete";
  for (auto it = result.begin(); it != result.end(); ++it) {
    // The handler's own "complete" is skipped: it is either written already or not wanted in this
    // revision. Any other resultType is copied, and under a per-request revision it replaces the
    // value set above while keeping the first place.
    if (it.key() == "resultType" && it.value() == "complete") continue;
    out[it.key()] = it.value();
  }
  return out;
}

// Listing and calling both go through here, so they see the same view of the tools. A missing
// callback or an answer that is not an array counts as no tools. Sorting by name makes the listing
// independent of the callback's order; tools without a text name compare as empty and come first,
// in their given order.
json sorted_tools(const Server& server) {
  json tools = server.tools ? server.tools() : json::array();
  if (!tools.is_array()) return json::array();
  std::stable_sort(tools.begin(), tools.end(), [](const json& a, const json& b) {
    return text_member(a, "name").value_or("") < text_member(b, "name").value_or("");
  });
  return tools;
}

json parse_error() {
  return response(nullptr, std::unexpected(RpcError{-32700, "Parse error", std::nullopt}));
}

json invalid_request(const json& id) {
  return response(id, std::unexpected(RpcError{-32600, "Invalid Request", std::nullopt}));
}

// Null, fractional and structured ids fail: 7 and "7" are accepted, 7.5 is not. A failed id is
// answered with null in its place.
bool valid_id(const json& id) { return id.is_string() || id.is_number_integer(); }

// Writes the whole line, waiting while the pipe is full; false when the
// reader has gone.
bool write_line(int fd, std::string line) {
  line.push_back('\n');
  // A write may take just part of the line, so `done` marks where the next one resumes.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    // The caller puts errno into its message, so nothing that may change errno belongs between the
    // failed write and this return.
    return false;
  }
  return true;
}

// Why `line` cannot come before the session is established, or nothing when
// it may: an initialize, a ping (the protocol lets a client ping while the
// handshake is under way) or a request in the per-request form, which opens
// the session itself. Anything else ends the handshake unanswered.
std::optional<std::string> handshake_refusal(std::string_view line) {
  auto text = util::trim_ascii_space(line);
  // Invalid UTF-8 becomes a discarded value, the same as a syntax error, so both fail the method
  // lookup below and get the same refusal.
  json message = util::valid_utf8(text) ? json::parse(text, nullptr, false) : json(json::value_t::discarded);
  const json* method = member(message, "method");
  if (!method || !method->is_string()) return "the first message is not a JSON-RPC request";
  const std::string name = method->get<std::string>();
  if (!member(message, "id")) return "expected an initialize request, got the notification " + name;
  if (name == "initialize" || name == "ping" || name == "server/discover") return std::nullopt;
  const json* params = member(message, "params");
  const json* meta = params ? member(*params, "_meta") : nullptr;
  auto version = meta ? text_member(*meta, kMetaVersionKey) : std::nullopt;
  // Support is not checked here. An unknown later revision passes, so that dispatch can answer it
  // with the list of supported ones instead of the connection ending without an answer.
  if (version && protocol_version(*version)) return std::nullopt;
  return "expected an initialize request, got " + name;
}

}  // namespace

const std::vector<std::string>& supported_versions() {
  static const std::vector<std::string> versions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                    std::string(kPerRequestVersion)};
  return versions;
}

// Example: "2025-06-18" is agreed as asked, while "2020-01-01", an empty text and "2026-07-28" all
// give "2025-11-25". The last is supported but has no handshake, so it must not be the outcome of
// one.
std::string negotiate_version(std::string_view requested) {
  if (!protocol_version(requested) && is_supported(requested)) return std::string(requested);
  return std::string(kDefaultVersion);
}

json initialize_result(const ServerInfo& info, std::string_view version) {
  return {{"protocolVersion", version},
          {"capabilities", {{"tools", json::object()}}},
          {"serverInfo", {{"name", info.name}, {"version", info.version}}},
          {"instructions", info.instructions}};
}

json text_tool_result(std::string text, bool is_error) {
  return {{"content", json::array({{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", is_error}};
}

// Any method other than the two named falls to "prompts", so a new list method needs its own
// branch here as well as in dispatch.
json completion_unsupported(std::string_view method) {
  std::string key = method == "resources/list"             ? "resources"
                    : method == "resources/templates/list" ? "resourceTemplates"
                                                           : "prompts";
  return {{key, json::array()}};
}
RpcError default_handler_a(std::string_view method) { return method_not_found(method); }
json default_handler_b() { return {{"completion", {{"values", json::array()}}}}; }
RpcError logging_set_level_unsupported() { return method_not_found("logging/setLevel"); }
RpcError prompts_get_unsupported() { return method_not_found("prompts/get"); }
RpcError resources_read_unsupported() { return method_not_found("resources/read"); }
RpcError resources_subscribe_unsupported() { return method_not_found("resources/subscribe"); }
RpcError resources_unsubscribe_unsupported() { return method_not_found("resources/unsubscribe"); }

std::optional<std::string> Session::handle_line(std::string_view line) {
  auto text = util::trim_ascii_space(line);
  if (text.empty()) return std::nullopt;
  if (!util::valid_utf8(text)) return dump_line(parse_error());
  // With exceptions turned off, a syntax error comes back as a discarded value, which has to be
  // tested before the message is used.
  json message = json::parse(text, nullptr, false);
  if (message.is_discarded()) return dump_line(parse_error());
  auto answer = handle_message(message);
  if (!answer) return std::nullopt;
  return dump_line(*answer);
}

std::optional<json> Session::handle_message(const json& message) {
  // Arrays end here too, so a JSON-RPC batch gets one Invalid Request with a null id.
  if (!message.is_object()) return invalid_request(nullptr);
  const json* method = member(message, "method");
  const json* id = member(message, "id");
  if (!method) {
    // A response to a request of ours; this server sends none.
    if (id && (member(message, "result") || member(message, "error"))) return std::nullopt;
    return invalid_request(id && valid_id(*id) ? *id : json(nullptr));
  }
  // This comes before the type checks because a message without an id must not be answered, even
  // when its method is not a text.
  if (!id) return std::nullopt;  // a notification: nothing to answer
  if (!valid_id(*id) || !method->is_string()) return invalid_request(valid_id(*id) ? *id : json(nullptr));
  const json* params = member(message, "params");
  if (params && !params->is_object() && !params->is_null())
    return response(*id, std::unexpected(RpcError{-32602, "params must be an object", std::nullopt}));
  // A null params is treated as an absent one; dispatch then receives an empty object and can look
  // up members freely.
  return response(*id, dispatch(method->get<std::string>(), params && params->is_object() ? *params : json::object()));
}

// The order of the steps matters: initialize is settled before any _meta is read, then the
// request's revision is checked, then the required _meta fields, and the method is looked at last.
// A request refused in the checks therefore neither establishes the session nor reaches a tool.
util::Expected<json, RpcError> Session::dispatch(const std::string& method, const json& params) {
  if (method == "initialize") {
    // A repeated initialize starts from an empty object, so nothing from the earlier one remains.
    client_info_ = json::object();
    if (const json* info = member(params, "clientInfo")) client_info_["clientInfo"] = *info;
    if (const json* caps = member(params, "capabilities")) client_info_["capabilities"] = *caps;
    agreed_version_ = negotiate_version(text_member(params, "protocolVersion").value_or(""));
    established_ = true;
    return initialize_result(server_.info, agreed_version_);
  }

  const json* meta = member(params, "_meta");
  std::optional<std::string> meta_version = meta ? text_member(*meta, kMetaVersionKey) : std::nullopt;
  if (meta_version && !is_supported(*meta_version))
    return std::unexpected(RpcError{-32022, "Unsupported protocol version",
                                    json{{"requested", *meta_version}, {"supported", supported_versions()}}});
  // server/discover counts as per-request whatever its _meta says. For other methods a _meta
  // naming an older supported revision, such as "2025-06-18", leaves this false and demands no
  // capabilities.
  bool per_request = method == "server/discover" || (meta_version && protocol_version(*meta_version));
  if (per_request) {
    // Both fields are checked before answering, so the client learns of all that is missing at
    // once: a server/discover without _meta gets both names, joined by a comma.
    std::vector<std::string> missing;
    if (!meta_version) missing.emplace_back(kMetaVersionKey);
    const json* caps = meta ? member(*meta, kMetaCapabilitiesKey) : nullptr;
    if (!caps || !caps->is_object()) missing.emplace_back(kMetaCapabilitiesKey);
    if (!missing.empty()) {
      std::string names;
      for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
      return std::unexpected(
          RpcError{-32602, "request _meta is missing or has malformed required fields: " + names, std::nullopt});
    }
    // These clients never send initialize: their first well-formed request opens the session.
    established_ = true;
  }
  // The request's own revision shapes this one answer; agreed_version_ stays as initialize left
  // it. The reference points into one of two objects that both live until the method returns.
  const std::string& version = meta_version ? *meta_version : agreed_version_;
  bool per_request_revision = protocol_version(version);

  if (method == "ping") {
    // The per-request form has no ping. By now the session is established all the same, since its
    // _meta was well formed.
    if (per_request) return std::unexpected(method_not_found(method));
    return json::object();
  }
  if (method == "server/discover") {
    // Built just to borrow three of its members; the protocolVersion in it is not sent, so the
    // revision passed does not matter.
    json init = initialize_result(server_.info, kDefaultVersion);
    return json{{"supportedVersions", supported_versions()},
                {"capabilities", init["capabilities"]},
                {"serverInfo", init["serverInfo"]},
                {"instructions", init["instructions"]}};
  }
  if (method == "tools/list") {
    json out = {{"tools", sorted_tools(server_)}};
    if (per_request_revision) {
      out["ttlMs"] = 0;
      out["cacheScope"] = "public";
    }
    return out;
  }
  if (method == "tools/call") {
    auto name = text_member(params, "name");
    if (!name) return std::unexpected(RpcError{-32602, "tools/call requires a tool name", std::nullopt});
    // The tools are fetched again for each call, so a tool that has left the list since the client
    // last saw it is refused before the handler runs.
    json tools = sorted_tools(server_);
    bool listed = std::any_of(tools.begin(), tools.end(),
                              [&](const json& tool) { return text_member(tool, "name") == *name; });
    if (!listed || !server_.call_tool) return std::unexpected(RpcError{-32602, "tool not found", std::nullopt});
    const json* arguments = member(params, "arguments");
    // A null argument object is as absent as a missing one.
    auto answer = server_.call_tool(*name, arguments && !arguments->is_null() ? *arguments : json::object());
    if (!answer) return std::unexpected(std::move(answer).error());
    return shape_tool_result(*answer, per_request_revision);
  }
  if (method == "prompts/list" || method == "resources/list" || method == "resources/templates/list")
    return completion_unsupported(method);
  if (method == "completion/complete") return default_handler_b();
  if (method == "logging/setLevel") return std::unexpected(logging_set_level_unsupported());
  if (method == "prompts/get") return std::unexpected(prompts_get_unsupported());
  if (method == "resources/read") return std::unexpected(resources_read_unsupported());
  if (method == "resources/subscribe") return std::unexpected(resources_subscribe_unsupported());
  if (method == "resources/unsubscribe") return std::unexpected(resources_unsubscribe_unsupported());
  // subscriptions/listen and tasks/*: no subscriptions and no task capability.
  return std::unexpected(default_handler_a(method));
}

util::Status serve_stdio(const Server& server, int in_fd, int out_fd) {
  // A client that goes away while an answer is written must end the session,
  // not the process.
  ::signal(SIGPIPE, SIG_IGN);
  Session session(server);
  LineReader reader(in_fd);
  bool announced = false;
  // Once the session is established, every ending counts as success, read and write failures
  // included; the reason is reported only before that.
  auto ended = [&](std::string reason) -> util::Status {
    if (session.established()) return {};
    return util::fail("MCP initialize: " + reason);
  };
  for (;;) {
    // Taken before the read, because an over-long line arrives as an empty one and just the change
    // in this count tells it from a blank line.
    auto dropped = reader.dropped();
    auto next = reader.next_line(std::chrono::steady_clock::time_point::max());
    if (std::holds_alternative<LineReader::End>(next))
      return ended("the input ended before an initialize request");
    if (auto* failed = std::get_if<LineReader::ReadError>(&next)) return ended("read: " + failed->text);
    auto* line = std::get_if<LineReader::Line>(&next);
    // What is left is a timeout. The wait is capped at the largest int in milliseconds, about 24.8
    // days, so a client silent for that long is simply waited for again.
    if (!line) continue;
    std::optional<std::string> answer;
    if (reader.dropped() != dropped) {
      if (!session.established()) return ended("the first message is longer than a line may be");
      answer = dump_line(parse_error());  // longer than the reader keeps
    } else {
      // Blank lines before the handshake are let through, and handle_line gives them no answer.
      // Testing anything else here, before handle_line, is what ends a refused handshake without a
      // reply.
      if (!session.established() && !util::trim_ascii_space(line->bytes).empty())
        if (auto refused = handshake_refusal(line->bytes)) return ended(std::move(*refused));
      answer = session.handle_line(line->bytes);
    }
    // Before the answer goes out, so that whoever learns of the session from
    // this server hears of it no later than the client.
    if (!announced && session.established()) {
      announced = true;
      if (server.on_established) server.on_established();
    }
    if (answer && !write_line(out_fd, std::move(*answer))) return ended(std::string("write: ") + std::strerror(errno));
  }
}

}  // namespace mcp_server

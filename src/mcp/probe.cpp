/*
 * Probes one configured MCP server and supplies the message builders and parsers that the HTTP
 * side uses too. probe_entry chooses the transport, runs the probe and stamps the elapsed time on
 * whatever comes back. The stdio path starts the server as a child, sends initialize, the
 * initialized notification and tools/list in that order under one deadline, and stops the child
 * before it looks at the outcome. Failures travel as text and end in probe_failed; two good
 * answers end in connected_result.
 */
#include "mcp/probe.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "util/json_member.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace mcp::probe {

namespace proc = platform::process;
using Clock = std::chrono::steady_clock;

namespace {

// Caps the names copied into a result, not the reported count of tools.
constexpr std::size_t kMaxTools = 40;
// How many lines read_response takes in while it waits for one answer; a server that keeps
// printing other output fails here before the deadline.
constexpr int kLinesPerResponse = 200;

// Strict about type: a number or null under the key counts as absent, and so does a value that is
// not an object. Callers can therefore pass unchecked server output.
std::optional<std::string> text_member(const ojson& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The JSON library keeps signed and unsigned integers apart, and a parsed 1 is unsigned, so both
// kinds are handled. The string "1" and the float 1.0 do not match.
bool id_matches(const ojson& value, std::int64_t id) {
  if (!value.is_object()) return false;
  auto it = value.find("id");
  if (it == value.end()) return false;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>() == id;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    // The range is checked before the cast, since 18446744073709551615 would otherwise become -1
    // and could match a negative id.
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
           static_cast<std::int64_t>(u) == id;
  }
  return false;
}

// Parses without exceptions and gives nullopt for malformed text. Any valid JSON value passes, an
// array or a number too; id_matches is what turns away values that are not objects, so call it
// before using members.
std::optional<ojson> parse_object(std::string_view text) {
  auto value = ojson::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::uint64_t elapsed_since(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The first byte of an IPv4 host in any form the URL parser accepts (dotted
// parts in decimal, 0x hexadecimal or 0 octal, the last part filling the rest:
// "127.1" is 127.0.0.1); none for a name.
std::optional<unsigned> ipv4_first_byte(std::string_view host) {
  std::vector<std::uint64_t> parts;
  std::size_t pos = 0;
  for (;;) {
    auto dot = host.find('.', pos);
    auto part = host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (part.empty()) {
      // An empty part is accepted just at the very end, as in "127.0.0.1."; an empty host or
      // "127..1" gives none.
      if (dot == std::string_view::npos && !parts.empty()) break;  // one trailing dot
      return std::nullopt;
    }
    int base = 10;
    // A lone "0" is one character long and stays decimal; the prefixes need at least one more
    // character.
    if (part.size() > 1 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
      base = 16;
      part.remove_prefix(2);
    } else if (part.size() > 1 && part[0] == '0') {
      base = 8;
      part.remove_prefix(1);
    }
    std::uint64_t n = 0;
    for (char c : part) {
      // 99 is above every base, so one comparison turns away letters of a host name as well as
      // digits too large for the base, such as the 8 in "018".
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
      if (d >= base) return std::nullopt;
      n = n * base + d;
      // Checked after each digit, so n is at most 0xffffffff before the next multiplication and
      // the 64-bit value cannot overflow, however long the part is.
      if (n > 0xffffffffu) return std::nullopt;
    }
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (parts.size() > 4) return std::nullopt;
  // A single number is the whole 32-bit address, so its first byte is the top one: 2130706433 is
  // 0x7f000001 and gives 127.
  if (parts.size() == 1) return static_cast<unsigned>(parts[0] >> 24);
  return parts[0] > 255 ? std::nullopt : std::optional<unsigned>(static_cast<unsigned>(parts[0]));
}

}  // namespace

ojson to_json(const McpProbeResult& r) {
  ojson out = ojson::object();
  out["status"] = r.status;
  out["message"] = util::json_or_null<ojson>(r.message);
  out["tools"] = r.tools;
  out["toolCount"] = r.tool_count;
  out["serverName"] = util::json_or_null<ojson>(r.server_name);
  out["protocolVersion"] = util::json_or_null<ojson>(r.protocol_version);
  out["elapsedMs"] = r.elapsed_ms;
  return out;
}

// The defaults of McpProbeResult already describe a failure: status "failed", no tools, zero
// counts.
McpProbeResult failed_probe_result() { return McpProbeResult{}; }

McpProbeResult probe_failed(std::string message) {
  auto r = failed_probe_result();
  r.message = std::move(message);
  return r;
}

std::string expand_env_refs(std::string_view text) {
  return expand_env_refs(text, [](const std::string& name) { return platform::env::get(name); });
}

// Copies the text and replaces each reference on the way. With A unset and B set to "b",
// "${A:-x}-${B}" becomes "x-b". The scan goes on in the original text after the closing brace, so
// a "${" inside a looked-up value is copied as it is and never expanded again.
std::string expand_env_refs(std::string_view text,
                            const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  if (text.find("${") == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto open = text.find("${", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    auto close = text.find('}', open + 2);
    // A reference that is never closed is kept literally, up to the end of the text.
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    // The first closing brace ends the reference, so a default cannot contain one.
    auto inner = text.substr(open + 2, close - open - 2);
    std::string_view name = inner;
    std::optional<std::string_view> fallback;
    // Split at the first ":-"; a later one belongs to the default, so "${A:-b:-c}" falls back to
    // "b:-c".
    if (auto sep = inner.find(":-"); sep != std::string_view::npos) {
      name = inner.substr(0, sep);
      fallback = inner.substr(sep + 2);
    }
    auto value = lookup(std::string(name));
    // A variable set to the empty string is treated like an unset one and gives way to the
    // default. Without a default the reference simply disappears.
    if (value && !value->empty())
      out.append(*value);
    else if (fallback)
      out.append(*fallback);
    pos = close + 1;
  }
  return out;
}

// post_message uses this to decide whether proxy settings apply. Text that does not parse or has
// no host is not loopback.
bool is_loopback_url(std::string_view text) {
  auto url = util::url::parse(text);
  if (!url || url->host.empty()) return false;
  std::string_view host = url->host;
  // ".localhost" is 10 characters, so the size test asks for at least one character in front of
  // it.
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  // Among bracketed IPv6 hosts just the exact text "[::1]" counts; an IPv4-mapped form does not.
  if (host.front() == '[' && host.back() == ']') return host == "[::1]";
  return ipv4_first_byte(host) == 127;
}

// The id 1 is what the stdio and HTTP paths look for in the answer; change them together.
ojson initialize_request() {
  ojson client = ojson::object();
  client["name"] = "pallix";
  client["version"] = ORVANE_VERSION;
  ojson params = ojson::object();
  params["protocolVersion"] = "2025-06-18";
  params["capabilities"] = ojson::object();
  params["clientInfo"] = std::move(client);
  ojson m = ojson::object();
  m["jsonrpc"] = "2.0";
  m["id"] = 1;
  m["method"] = "initialize";
  m["params"] = std::move(params);
  return m;
}

// Uses id 2, so a late or repeated answer to initialize cannot be taken for the tool list.
ojson tools_list_request() {
  ojson m = ojson::object();
  m["jsonrpc"] = "2.0";
  m["id"] = 2;
  m["method"] = "tools/list";
  m["params"] = ojson::object();
  return m;
}

// It carries no id, which in JSON-RPC means that no answer is to be expected; callers must not
// wait for one.
ojson notification_message(std::string_view method) {
  ojson m = ojson::object();
  m["jsonrpc"] = "2.0";
  m["method"] = std::string(method);
  return m;
}


std::string oversize_note(const mcp_server::LineReader& reader) {
  if (reader.dropped() == 0) return {};
  return fmt::format("（有 {} 行输出超过 {} MiB 上限，已被丢弃）", reader.dropped(), reader.limit() / (1024 * 1024));
}

// Accepts any JSON value, since the error comes from the server. With an integer code the text
// reads like "message（code -32601）"; a code beyond the signed 64-bit range is left out, because
// reading it as int64 would change its value.
std::string rpc_error_text(const ojson& error) {
  std::string message = text_member(error, "message").value_or("服务返回了错误");
  if (error.is_object()) {
    auto it = error.find("code");
    if (it != error.end() && it->is_number_integer() &&
        (!it->is_number_unsigned() ||
         it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
      return fmt::format("{}（code {}）", message, it->get<std::int64_t>());
  }
  return message;
}

namespace {
// A response: its result (null when absent), or the text of its error.
std::variant<ojson, std::string> parse_rpc_result(const ojson& response) {
  // The error is looked at first, so a response that carries both members is reported as an error.
  if (auto it = response.find("error"); it != response.end()) return rpc_error_text(*it);
  if (auto it = response.find("result"); it != response.end()) return *it;
  return ojson(nullptr);
}
}  // namespace

// Tries the body as one JSON object, then line by line as an event stream. A JSON object with
// another id does not end the search; it falls through to the second pass.
std::optional<ojson> find_response_in_body(std::string_view body, std::int64_t id) {
  auto trimmed = util::trim_unicode_space_view(body);
  if (trimmed.starts_with('{')) {
    if (auto value = parse_object(trimmed); value && id_matches(*value, id)) return value;
  }
  std::size_t pos = 0;
  // The last line may lack a line feed: pos is then set one past the size, which ends the loop. An
  // empty body makes a single pass over an empty line.
  while (pos <= body.size()) {
    auto lf = body.find('\n', pos);
    auto line = body.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? body.size() + 1 : lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = util::trim_unicode_space_view(line);
    // Other stream fields, such as "event:" or "id:", are skipped. Each data line is parsed alone
    // and has to hold a complete message.
    if (!line.starts_with("data:")) continue;
    auto data = util::trim_unicode_space_view(line.substr(5));
    if (auto value = parse_object(data); value && id_matches(*value, id)) return value;
  }
  return std::nullopt;
}

// Takes the two result values, not the whole responses. Members that are missing or of the wrong
// type leave their fields empty, yet the status stays "connected", because the server did answer.
McpProbeResult connected_result(const ojson& initialize, const ojson& tools_list) {
  McpProbeResult r;
  r.status = "connected";
  r.protocol_version = text_member(initialize, "protocolVersion");
  if (initialize.is_object()) {
    if (auto info = initialize.find("serverInfo"); info != initialize.end())
      r.server_name = text_member(*info, "name");
  }
  if (tools_list.is_object()) {
    auto tools = tools_list.find("tools");
    if (tools != tools_list.end() && tools->is_array()) {
      // Taken before the cap: 60 tools give a count of 60 and at most 40 names. A tool without a
      // text name is counted but not listed.
      r.tool_count = tools->size();
      for (const auto& tool : *tools) {
        if (r.tools.size() == kMaxTools) break;
        if (auto name = text_member(tool, "name")) r.tools.push_back(std::move(*name));
      }
    }
  }
  return r;
}

// ---- stdio ---------------------------------------------------------------

namespace {

// The outcome of a handshake step: the answer, the text of a failure, or a timeout. The timeout is
// a type of its own because probe_stdio words it with the configured number of seconds.
struct HandshakeTimeout {};
using Step = std::variant<ojson, std::string, HandshakeTimeout>;

// One message, compact, with its line feed; the wait for room in the pipe is
// bounded by the deadline like every read.
std::optional<Step> write_message(int fd, const ojson& message, Clock::time_point deadline) {
  // Compact output escapes line feeds inside strings, so the one added here is the sole raw one
  // and marks the end of the message.
  std::string bytes = message.dump() + "\n";
  std::size_t off = 0;
  // A pipe may take part of the bytes; off remembers how far the writing got. An interrupted or
  // refused write goes back to the wait, where the deadline still applies.
  while (off < bytes.size()) {
    if (!mcp_server::wait_ready(fd, POLLOUT, deadline)) return Step{HandshakeTimeout{}};
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Step{fmt::format("写入服务失败：{}", std::strerror(errno))};
    }
    off += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// Reads on until a line carries the wanted id. Log output, notifications and answers to other ids
// are skipped, as are lines that are not valid UTF-8, but each still counts toward the line limit.
Step read_response(mcp_server::LineReader& reader, std::int64_t id, Clock::time_point deadline) {
  for (int lines = 0;; ++lines) {
    if (lines == kLinesPerResponse) return fmt::format("服务没有返回可识别的响应{}", oversize_note(reader));
    auto next = reader.next_line(deadline);
    if (std::holds_alternative<mcp_server::LineReader::TimedOut>(next)) return HandshakeTimeout{};
    if (auto* e = std::get_if<mcp_server::LineReader::ReadError>(&next)) return fmt::format("读取服务输出失败：{}", e->text);
    if (std::holds_alternative<mcp_server::LineReader::End>(next))
      return fmt::format("服务在握手完成前结束了{}", oversize_note(reader));
    const auto& bytes = std::get<mcp_server::LineReader::Line>(next).bytes;
    if (!util::valid_utf8(bytes)) continue;
    auto value = parse_object(util::trim_unicode_space_view(bytes));
    if (!value || !id_matches(*value, id)) continue;
    auto result = parse_rpc_result(*value);
    if (auto* text = std::get_if<std::string>(&result)) return *text;
    return std::get<ojson>(std::move(result));
  }
}

// One deadline covers all five steps, so a slow initialize leaves less time for the tool list. The
// notification has to follow the initialize answer and come before the first ordinary request. On
// success the value is an array of two: the initialize result, then the tools/list result.
Step stdio_handshake(int stdin_fd, mcp_server::LineReader& reader, Clock::time_point deadline) {
  if (auto failed = write_message(stdin_fd, initialize_request(), deadline)) return *failed;
  auto initialize = read_response(reader, 1, deadline);
  if (!std::holds_alternative<ojson>(initialize)) return initialize;
  if (auto failed = write_message(stdin_fd, notification_message("notifications/initialized"), deadline))
    return *failed;
  if (auto failed = write_message(stdin_fd, tools_list_request(), deadline)) return *failed;
  auto tools = read_response(reader, 2, deadline);
  if (!std::holds_alternative<ojson>(tools)) return tools;
  ojson both = ojson::array({std::get<ojson>(std::move(initialize)), std::get<ojson>(std::move(tools))});
  return both;
}

// The whole tree (its group and the descendants that left it, at most 3 s),
// then the child itself through its pidfd, and its exit is awaited.
void stop_child(proc::Child& child) {
  (void)proc::kill_tree(child, std::chrono::seconds(3));
  (void)child.signal(SIGKILL);
  (void)child.wait();
}

}  // namespace

McpProbeResult probe_stdio(const McpServerSpec& spec, const ProbeLimits& limits) {
  if (!spec.command) return probe_failed("配置里没有可执行的命令");
  proc::SpawnOptions options;
  auto env = platform::env::child_environment();
  // Values from the entry replace those of the same name in the child's base environment. They are
  // expanded through the application's environment, not through one another.
  for (const auto& [name, value] : spec.env) env[name] = expand_env_refs(value);
  auto program = proc::find_program(*spec.command);
  if (!program) return probe_failed(fmt::format("启动失败：{}", std::strerror(ENOENT)));
  options.program = *program;
  options.args = spec.args;
  options.env = std::move(env);
  if (spec.cwd) options.cwd = *spec.cwd;
  options.stdin_mode = proc::Stdio::Pipe;
  options.stdout_mode = proc::Stdio::Pipe;
  // Discarded rather than piped: nothing here would read it, and a server that logs a lot would
  // block on a full pipe.
  options.stderr_mode = proc::Stdio::Null;
  auto group = proc::KillGroup::create();
  if (!group) return probe_failed(fmt::format("启动失败：{}", group.error()));
  options.group = *group;
  auto child = proc::spawn(options);
  if (!child) return probe_failed(fmt::format("启动失败：{}", child.error()));
  // The child is already running at this point, so it has to be stopped before the early return.
  if (child->stdin_fd() < 0 || child->stdout_fd() < 0) {
    stop_child(*child);
    return probe_failed("无法建立 stdio 通道");
  }
  mcp_server::LineReader reader(child->stdout_fd());
  auto deadline = Clock::now() + limits.stdio_handshake;
  auto step = stdio_handshake(child->stdin_fd(), reader, deadline);
  // Runs for success, failure and timeout alike, ahead of the returns below, so none of them
  // leaves the server running.
  stop_child(*child);
  if (std::holds_alternative<HandshakeTimeout>(step)) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.stdio_handshake).count();
    // The cast drops fractions: a limit of 1500 ms is shown as 1s.
    return probe_failed(fmt::format("连接超时（{}s 内没完成握手）{}", seconds, oversize_note(reader)));
  }
  if (auto* text = std::get_if<std::string>(&step)) return probe_failed(std::move(*text));
  const auto& both = std::get<ojson>(step);
  return connected_result(both[0], both[1]);
}

McpProbeResult probe_entry(const McpServerSpec& spec, const ProbeLimits& limits) {
  auto start = Clock::now();
  McpProbeResult result;
  switch (server_transport_kind(spec)) {
    case ServerTransportKind::Stdio: result = probe_stdio(spec, limits); break;
    case ServerTransportKind::Http: result = probe_http(spec, limits); break;
    case ServerTransportKind::Unknown: result = probe_failed("配置里既没有命令也没有地址，无法连接"); break;
  }
  // Set here for every transport, failures included. For stdio it also covers stopping the child,
  // so it can exceed the handshake limit.
  result.elapsed_ms = elapsed_since(start);
  return result;
}

}  // namespace mcp::probe

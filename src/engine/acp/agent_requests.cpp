/*
 * Answers the requests an ACP agent sends and turns its session updates into records.
 * qoder_message_handler passes updates to a callback and requests to handle_agent_request, which
 * grants permissions and reads or writes files. File paths go through resolve_workspace_path,
 * which resolves links first and then refuses what lies outside the root. In a plan turn a write
 * takes two steps: write_question puts it to the user and stores the request inside the question,
 * and answer_write checks it again and carries it out. Updates are classified without side
 * effects, then emitted with the help of the names kept in AcpTurnState.
 */
#include "engine/acp/agent_requests.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "engine/run/json_access.hpp"
#include "engine/run/rpc.hpp"
#include "engine/run/tool_records.hpp"
#include "platform/write_target.hpp"
#include "util/ascii.hpp"
#include "util/path_inside.hpp"
#include "util/utf8.hpp"

namespace engine::acp {

namespace fs = std::filesystem;

namespace {

using json_access::member;

constexpr std::int64_t kInvalidParams = -32602;
constexpr std::string_view kAllow = "允许";
constexpr std::string_view kDeny = "拒绝";
constexpr std::string_view kDeclined = "fs/write_text_file declined by the user";

const Json* first_present(const Json& v, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (auto* m = member(v, k)) return m;
  return nullptr;
}

std::optional<std::string> string_of(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

Json error_reply(const Json& id, std::string_view message) { return build_jsonrpc_error(id, kInvalidParams, message); }

Json result_reply(const Json& id, Json result) { return build_jsonrpc_response(id, std::move(result)); }

fs::path canonical_or(const fs::path& p, const fs::path& fallback) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? fallback : c;
}

bool lexists(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Other failures of stat count as dangling too, such as a loop of links; resolve_for_write then
// follows the link by hand, and its depth limit ends the loop.
bool is_dangling_link(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  return ::stat(p.c_str(), &st) != 0;
}

util::Result<fs::path> resolve_for_write(const fs::path& candidate, int depth = 0);

// A path that does not exist yet: its deepest existing ancestor, canonical,
// with the missing names after it. A dangling link on the way counts as
// existing and stands for its target.
util::Result<fs::path> resolve_missing(const fs::path& candidate, int depth) {
  std::vector<fs::path> names;
  fs::path level = candidate;
  for (;;) {
    if (!level.has_relative_path() || level.parent_path() == level) return candidate;
    auto parent = level.parent_path();
    auto name = level.filename();
    // Nothing on disk tells where ".." leads from a missing directory, and if collected it would
    // end up in the path that is confined later.
    if (name == "..") return util::fail("invalid path");
    if (!name.empty() && name != ".") names.push_back(name);
    if (lexists(parent)) {
      // A dangling link has to be replaced by its target here: with /w/out pointing to a missing
      // /x/y, /w/out/f resolves to /x/y/f and is then refused as outside /w.
      auto out = is_dangling_link(parent) ? TRY(resolve_for_write(parent, depth + 1)) : canonical_or(parent, parent);
      for (auto it = names.rbegin(); it != names.rend(); ++it) out /= *it;
      return out;
    }
    level = parent;
  }
}

// The resolved form of a write target; a dangling link's target is resolved
// (and later confined) like any other path.
util::Result<fs::path> resolve_for_write(const fs::path& candidate, int depth) {
  // Two links pointing at each other would recurse without end; the limit turns that into the
  // system's own error text for link loops.
  if (depth > 40) return util::fail(std::strerror(ELOOP));
  if (!lexists(candidate)) return resolve_missing(candidate, depth);
  if (is_dangling_link(candidate)) {
    std::error_code ec;
    auto target = fs::read_symlink(candidate, ec);
    if (ec) return util::fail(ec.message());
    // A relative link target counts from the link's directory, not from the working directory of
    // the process.
    if (target.is_relative()) target = candidate.parent_path() / target;
    return resolve_for_write(target, depth + 1);
  }
  return canonical_or(candidate, candidate);
}

std::string os_error(int err) { return std::strerror(err); }

// The selected lines of a file, at most kMaxReadBytes of them.
util::Result<std::string> read_text(const fs::path& path, std::string_view shown, std::optional<std::uint64_t> line,
                                    std::optional<std::uint64_t> limit) {
  // The caller has resolved the path, so a link still found at its end is refused by O_NOFOLLOW.
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, so that the type check
  // below gets to reject it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return util::fail(os_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return util::fail(os_error(errno));
  if (S_ISDIR(st.st_mode)) return util::fail(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return util::fail("not a regular file");
  const auto too_big = [&] { return util::fail(fmt::format("file exceeds 16 MiB: {}", shown)); };
  const bool whole = !line && !limit;
  // Only a request for the whole file can be refused by its size up front. A line range may take
  // little from a large file, so its text is measured as it grows.
  if (whole && static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes) return too_big();

  const std::uint64_t first = line && *line > 0 ? *line : 1;  // 1-based
  std::uint64_t current = 1, taken = 0;
  std::string out;
  char buffer[65536];
  for (;;) {
    auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::fail(os_error(errno));
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      if (limit && taken >= *limit) break;
      auto nl = chunk.find('\n');
      auto piece = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
      if (current >= first) {
        if (out.size() + piece.size() > kMaxReadBytes) return too_big();
        out.append(piece);
      }
      chunk.remove_prefix(piece.size());
      if (nl != std::string_view::npos) {
        if (current >= first) ++taken;
        ++current;
      }
    }
    if (limit && taken >= *limit) break;
  }
  // Checked on the joined text, as a character may be split between two reads. Lines outside the
  // range are not checked.
  if (!util::valid_utf8(out)) return util::fail("stream did not contain valid UTF-8");
  return out;
}

std::optional<std::uint64_t> positive_count(const Json& params, std::string_view key) {
  auto* v = member(params, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  auto i = v->get<std::int64_t>();
  return i < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(i));
}

util::Status write_text(const fs::path& path, std::string_view content) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return util::fail(ec.message());
  }
  // Only a regular file is written, or a new one made: a FIFO, socket or
  // device at the path is refused untouched. Non-blocking, so a FIFO nobody
  // reads cannot hold the open.
  const auto refused = [&](std::string otherwise) -> util::Status {
    // The check runs again because the path may have changed since the first one. Its message is
    // preferred, and the caller's is used when it finds nothing to object to.
    if (auto checked = platform::check_replaceable(path); !checked) return checked;
    return util::fail(std::move(otherwise));
  };
  TRY(platform::check_replaceable(path));
  // There is no O_TRUNC here: an existing file keeps its content until fstat has shown that the
  // descriptor is a regular file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) return refused(os_error(errno));
  struct ::stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return refused("not a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (::ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    return util::fail(os_error(err));
  }
  auto st = reader::write_all(fd, content);
  // A close error is reported only if the writing succeeded, so the first error is the one
  // returned. The descriptor is closed either way.
  if (::close(fd) != 0 && st) return util::fail(os_error(errno));
  return st;
}

// The checks of a write request: its path and content, the path confined.
struct WriteTarget {
  std::string path;     // as the agent gave it, trimmed
  fs::path resolved;
  std::string content;
};
// Takes the params of a request or the context stored by write_question, which uses the same keys.
// It changes nothing on disk, so it can run before the user is asked.
util::Result<WriteTarget> write_target(const std::string& root, const Json& params) {
  auto path = string_of(member(params, "path"));
  if (!path) return util::fail("fs/write_text_file missing path");
  auto content = string_of(member(params, "content"));
  if (!content) return util::fail("fs/write_text_file missing content");
  auto resolved = TRY(resolve_workspace_path(root, *path, true));
  return WriteTarget{util::trim_unicode_space(*path), std::move(resolved), std::move(*content)};
}

// Grants without asking anyone: the first option whose kind starts with "allow", in upper or lower
// case, is selected by its id. With "allow_once" listed before "allow_always", the former is
// chosen.
Json permission_reply(const Json& id, const Json& params) {
  auto* options = member(params, "options");
  if (!options || !options->is_array()) return error_reply(id, "session/request_permission missing options");
  for (const auto& option : *options) {
    auto kind = string_of(member(option, "kind"));
    if (!kind) continue;
    if (!util::ascii_lower(*kind).starts_with("allow")) continue;
    auto chosen = string_of(first_present(option, {"optionId", "option_id", "id"}));
    if (!chosen) break;
    Json outcome = Json::object();
    outcome["outcome"] = "selected";
    outcome["optionId"] = *chosen;
    Json result = Json::object();
    result["outcome"] = std::move(outcome);
    return result_reply(id, std::move(result));
  }
  return error_reply(id, "session/request_permission has no allow* option");
}

}  // namespace

std::string request_id_text(const Json& id) {
  if (auto text = json_rpc_id_string(id)) return *text;
  return id.dump();
}

// Relative paths are taken from the root; absolute ones are accepted too if they end up inside it.
// Links are resolved before the comparison, so a link in the workspace that leads out of it is
// refused.
util::Result<fs::path> resolve_workspace_path(const std::string& root_text, std::string_view path, bool for_write) {
  auto trimmed = util::trim_unicode_space(path);
  if (trimmed.empty()) return util::fail("empty path");
  fs::path root(root_text);
  fs::path candidate = fs::path(trimmed).is_absolute() ? fs::path(trimmed) : root / trimmed;
  fs::path resolved_root;
  {
    std::error_code ec;
    resolved_root = fs::canonical(root, ec);
    if (ec) {
      if (root.is_absolute()) {
        resolved_root = root;
      } else {
        auto cwd = fs::current_path(ec);
        resolved_root = (ec ? fs::path(".") : cwd) / root;
      }
    }
  }
  fs::path resolved;
  if (for_write) {
    resolved = TRY(resolve_for_write(candidate, 0));
  } else {
    // A missing file falls back to its normalised text, so ".." is folded away before the check:
    // with root /w, a/../../etc/x becomes /etc/x and is refused.
    resolved = canonical_or(candidate, candidate.lexically_normal());
  }
  if (!util::path_inside(resolved, resolved_root))
    return util::fail(
        fmt::format("path '{}' escapes workspace root '{}'", trimmed, resolved_root.string()));
  return resolved;
}

Json handle_agent_request(const std::string& root, const Json& id, std::string_view method, const Json& params) {
  if (method == "session/request_permission") return permission_reply(id, params);
  if (method == "fs/read_text_file") {
    auto path = string_of(member(params, "path"));
    if (!path) return error_reply(id, "fs/read_text_file missing path");
    auto resolved = resolve_workspace_path(root, *path, false);
    if (!resolved) return error_reply(id, resolved.error());
    auto text = read_text(*resolved, util::trim_unicode_space(*path), positive_count(params, "line"),
                          positive_count(params, "limit"));
    if (!text) return error_reply(id, text.error());
    Json result = Json::object();
    result["content"] = std::move(*text);
    return result_reply(id, std::move(result));
  }
  if (method == "fs/write_text_file") {
    auto target = write_target(root, params);
    if (!target) return error_reply(id, target.error());
    if (auto st = write_text(target->resolved, target->content); !st) return error_reply(id, st.error());
    return result_reply(id, Json::object());
  }
  return build_jsonrpc_error(id, -32601, "Method not found");
}

// ---------------------------------------------------------------- updates

std::string content_text(const Json* v) {
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_object()) {
    if (auto t = string_of(member(*v, "text"))) return *t;
    if (auto t = string_of(member(*v, "thinking"))) return *t;
    return {};
  }
  if (!v->is_array()) return {};
  std::string out;
  // Parts are joined with no separator: ["a", {"text":"b"}, {"content":{"text":"c"}}] gives "abc".
  // An array part without text or thinking is opened through its content; a lone object is not.
  for (const auto& e : *v) {
    if (e.is_string()) {
      out += e.get_ref<const std::string&>();
    } else if (auto t = string_of(member(e, "text"))) {
      out += *t;
    } else if (auto t = string_of(member(e, "thinking"))) {
      out += *t;
    } else if (auto* inner = member(e, "content")) {
      out += content_text(inner);
    }
  }
  return out;
}

std::optional<std::string> tool_call_id(const Json& u) {
  auto id = string_of(first_present(u, {"toolCallId", "toolCallID", "tool_call_id"}));
  if (!id) return std::nullopt;
  auto t = util::trim_unicode_space(*id);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> tool_name(const Json& u) {
  std::optional<std::string> picked;
  if (auto* meta = member(u, "_meta"))
    if (auto* q = member(*meta, "qoder")) picked = string_of(member(*q, "toolName"));
  for (auto key : {"title", "kind", "name"}) {
    if (picked) break;
    picked = string_of(member(u, key));
  }
  if (!picked) return std::nullopt;
  auto t = util::trim_unicode_space(*picked);
  if (t.empty()) return std::nullopt;
  return t;
}

AcpUpdate classify_session_update(const Json& params) {
  const Json* up = member(params, "update");
  const Json& u = up ? *up : params;
  auto kind = string_of(member(u, "sessionUpdate")).value_or("");
  AcpUpdate out;
  const auto output = [&] {
    auto* o = first_present(u, {"rawOutput", "output", "content"});
    return o ? std::optional<Json>(*o) : std::nullopt;
  };
  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    out.kind = kind == "agent_message_chunk" ? AcpUpdate::Kind::Text : AcpUpdate::Kind::Thought;
    out.text = content_text(member(u, "content"));
    return out;
  }
  if (kind == "tool_call") {
    auto status = string_of(member(u, "status")).value_or("pending");
    auto id = tool_call_id(u);
    if (!id) return out;
    out.call_id = *id;
    // The fallback makes sure a name is set, which emit_session_update relies on when it
    // dereferences the name of a started tool.
    out.name = tool_name(u).value_or("tool");
    if (status == "completed" || status == "failed") {
      out.kind = AcpUpdate::Kind::ToolFinished;
      out.payload = output();
    } else if (status == "pending" || status == "in_progress") {
      out.kind = AcpUpdate::Kind::ToolStarted;
      auto* in = first_present(u, {"rawInput", "input"});
      if (in) out.payload = *in;
    }
    return out;
  }
  if (kind == "tool_call_update") {
    auto status = string_of(member(u, "status")).value_or("");
    if (status != "completed" && status != "failed") return out;
    auto id = tool_call_id(u);
    if (!id) return out;
    out.kind = AcpUpdate::Kind::ToolFinished;
    out.call_id = *id;
    out.name = tool_name(u);
    out.payload = output();
    return out;
  }
  return out;
}

void emit_session_update(const RecordSink& emit, AcpTurnState& state, const Json& params, bool withhold_errors) {
  auto u = classify_session_update(params);
  switch (u.kind) {
    case AcpUpdate::Kind::Text:
      if (withhold_errors && util::trim_start_unicode_space(u.text).starts_with("[Error]")) {
        // A withheld text is kept in the state, in order of arrival, and no record is emitted for
        // it.
        state.withheld_errors.push_back(std::move(u.text));
        return;
      }
      emit(record::Delta{std::move(u.text)});
      return;
    case AcpUpdate::Kind::Thought: emit(record::Thinking{std::move(u.text)}); return;
    case AcpUpdate::Kind::ToolStarted:
      state.tool_names[u.call_id] = *u.name;
      emit(record::ChatMessage{tool_message_without_id(*u.name, u.payload)});
      return;
    case AcpUpdate::Kind::ToolFinished: {
      // The update's own name wins, then the one remembered from the start. A call c1 started as
      // "Read" and finished without a name is shown as "Read"; one whose start was not seen is
      // shown as "tool".
      std::string name;
      if (u.name) {
        name = *u.name;
      } else if (auto it = state.tool_names.find(u.call_id); it != state.tool_names.end()) {
        name = it->second;
      } else {
        name = "tool";
      }
      emit(record::ChatMessage{tool_plan_message_without_id(name, u.payload ? *u.payload : Json(nullptr))});
      return;
    }
    case AcpUpdate::Kind::Ignored: return;
  }
}

std::vector<acp::AcpSessionModel> parse_session_models(const Json& value) {
  const Json* mp = member(value, "models");
  const Json& m = mp ? *mp : value;
  auto current = string_of(first_present(m, {"currentModelId", "current_model_id"}));
  auto* list = first_present(m, {"availableModels", "available_models"});
  std::vector<acp::AcpSessionModel> out;
  if (!list || !list->is_array()) return out;
  for (const auto& entry : *list)
    if (auto model = acp::session_model_from_json(nlohmann::json(entry), current)) out.push_back(std::move(*model));
  // Without a current id in the reply the first model is marked. An id that matches no entry does
  // not lead to this default.
  if (!current && !out.empty()) out.front().current = true;
  return out;
}

AcpMessageHandler qoder_message_handler(std::function<void(const Json&)> on_update, std::string root) {
  // The handler owns the callback and the root. A returned value is the reply to send;
  // notifications give none, as JSON-RPC has no response to them.
  return [on_update = std::move(on_update), root = std::move(root)](const AcpMessage& m) -> std::optional<Json> {
    if (m.kind == AcpMessage::Kind::Notification) {
      if (m.method == "session/update" && on_update) on_update(m.params);
      return std::nullopt;
    }
    if (m.kind == AcpMessage::Kind::Request) return handle_agent_request(root, m.id, m.method, m.params);
    return std::nullopt;
  };
}

// ---------------------------------------------------------------- plan-turn writes

std::optional<Json> write_question(std::string_view label, const std::string& root, const Json& id,
                                   const Json& params, const RecordSink& emit) {
  // Checked before asking, so the user is not troubled with a write that would be refused. An
  // error is answered at once; returning none means the reply is still owed and will come from
  // answer_write.
  auto target = write_target(root, params);
  if (!target) return error_reply(id, target.error());
  Json options = Json::array();
  for (auto text : {kAllow, kDeny}) {
    Json o = Json::object();
    o["label"] = text;
    o["description"] = "";
    options.push_back(std::move(o));
  }
  Json question = Json::object();
  question["question"] = fmt::format("{} 计划模式下请求写入 {}", label, target->path);
  question["header"] = label;
  question["multiSelect"] = false;
  question["options"] = std::move(options);
  // Holds what answer_write needs to finish the request without other state. The id is kept as the
  // JSON value it arrived as, since the reply must carry the same one: a numeric 7 has to stay a
  // number.
  Json context = Json::object();
  context["rpcId"] = id;
  context["root"] = root;
  context["path"] = target->path;
  context["content"] = std::move(target->content);
  Json input = Json::object();
  input["questions"] = Json::array({std::move(question)});
  input["acpWrite"] = std::move(context);
  emit(record::Question{request_id_text(id), std::nullopt, std::move(input)});
  return std::nullopt;
}

// Two kinds of failure are kept apart. A missing request id or an answer of the wrong form is
// returned as an error, with no reply for the agent. A refusal, a path outside the root or a
// failed write becomes a JSON-RPC error reply.
util::Result<Json> answer_write(const Json& context, const std::optional<Json>& answers) {
  auto* id = member(context, "rpcId");
  if (!id || id->is_null()) return util::fail("fs/write_text_file context is missing the request id");
  std::optional<std::string> choice;
  if (answers && answers->is_object())
    for (const auto& [key, value] : answers->items())
      if (value.is_string()) {
        choice = value.get<std::string>();
        break;
      }
  // No answers or an empty object count as a refusal, as does 拒绝. A non-object, or an object
  // without a string value such as {"q":5}, is an error instead.
  if (!answers || !choice || *choice == kDeny) {
    if (answers && !answers->is_object())
      return util::fail("fs/write_text_file answers must be an object keyed by the question text");
    if (answers && !choice && !answers->empty())
      return util::fail("fs/write_text_file answer must be 允许 or 拒绝");
    return error_reply(*id, kDeclined);
  }
  if (*choice != kAllow) return util::fail(fmt::format("fs/write_text_file answer must be 允许 or 拒绝 (got `{}`)", *choice));
  auto root = string_of(member(context, "root")).value_or("");
  // The tree may have changed while the user decided: confined again.
  auto target = write_target(root, context);
  if (!target) return error_reply(*id, target.error());
  if (auto st = write_text(target->resolved, target->content); !st) return error_reply(*id, st.error());
  return result_reply(*id, Json::object());
}

}  // namespace engine::acp

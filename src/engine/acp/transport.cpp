/*
 * Speaks line-based JSON-RPC with an agent process over its standard streams. spawn_acp_child
 * builds the connection, and acp_request writes a request and then reads lines itself until the
 * matching response arrives, passing the agent's own requests and notifications to a handler on
 * the same thread. Failures travel as text, with JSON-RPC errors in the form `rpc:code:method:
 * message` that rpc_error_code and failure_text take apart. Standard input is shared through a
 * locked slot, while standard output has a single reader.
 */
#include "engine/acp/transport.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "engine/run/child.hpp"
#include "engine/run/line_reader.hpp"
#include "engine/run/resolve.hpp"
#include "engine/run/rpc.hpp"
#include "engine/run/spawn.hpp"
#include "util/utf8.hpp"

namespace engine::acp {

namespace proc = platform::process;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The longest single wait for a line before the response has come, and so the usual delay until an
// interrupt is noticed.
constexpr milliseconds kCycle{150};
constexpr milliseconds kDrainQuiet{400};
constexpr milliseconds kDrainTotal{2000};
constexpr milliseconds kCancelGrace{2000};
// This text does not reach the user through AcpTurn::finish, which emits no error for an
// interrupted turn.
constexpr std::string_view kCancelled = "qoder turn cancelled";

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  // Each step takes a lead byte and then its continuation bytes (10xxxxxx), so a two-byte "é"
  // counts as one and the cut does not split a character.
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}

// Folds an error object into one code and one line of text. Message "Internal error" with details
// "Login needed\n..." becomes "Internal error: Login needed". A missing or non-string message
// falls back to a fixed text, and a code that does not fit a signed 64-bit integer is not stored.
AcpRpcError rpc_error_of(const Json& e) {
  AcpRpcError out;
  if (e.is_object()) {
    if (auto it = e.find("code"); it != e.end() && it->is_number_integer()) {
      if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) out.code = static_cast<std::int64_t>(u);
      } else {
        out.code = it->get<std::int64_t>();
      }
    }
  }
  out.message = "JSON-RPC error";
  if (e.is_object())
    if (auto it = e.find("message"); it != e.end() && it->is_string()) out.message = it->get<std::string>();
  if (e.is_object()) {
    auto d = e.find("data");
    if (d != e.end() && d->is_object()) {
      auto pick = d->find("details");
      // `details` is preferred; `message` inside `data` counts only when `details` is absent.
      if (pick == d->end()) pick = d->find("message");
      if (pick != d->end() && pick->is_string()) {
        auto text = pick->get<std::string>();
        auto nl = text.find('\n');
        std::string first = nl == std::string::npos ? text : text.substr(0, nl);
        if (!first.empty() && first.back() == '\r') first.pop_back();
        first = util::trim_unicode_space(first);
        // Skipped when the message already contains the detail, so the same sentence is not shown
        // twice.
        if (!first.empty() && out.message.find(first) == std::string::npos)
          out.message += ": " + first_chars(first, 512);
      }
    }
  }
  // Masked after joining, so text taken from `data` is covered too.
  out.message = reader::redact_secrets(out.message);
  return out;
}

}  // namespace

std::optional<Json> ignore_agent_messages(const AcpMessage&) { return std::nullopt; }

AcpConnection::~AcpConnection() {
  // The group's end kills the tree; without a group the child goes directly.
  if (!job && child.pid() > 0) {
    // Signals only a child that is known to be still running; once it has been reaped, its pid
    // could belong to another process.
    if (auto st = child.try_wait(); st && !*st) (void)child.signal(SIGKILL);
  }
  job.reset();
  // The descriptor was released from the child at spawn, so closing it falls to the connection.
  if (stdout_fd >= 0) ::close(stdout_fd);
}

Json build_jsonrpc_notification(std::string_view method, Json params) {
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["method"] = method;
  r["params"] = std::move(params);
  return r;
}

Json build_jsonrpc_error(const Json& id, std::int64_t code, std::string_view message) {
  Json err = Json::object();
  err["code"] = code;
  err["message"] = message;
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["error"] = std::move(err);
  return r;
}

Json initialize_params() {
  Json client = Json::object();
  client["name"] = "pallix";
  client["version"] = "0.2.0";
  Json fs_caps = Json::object();
  fs_caps["readTextFile"] = true;
  fs_caps["writeTextFile"] = true;
  Json caps = Json::object();
  caps["fs"] = std::move(fs_caps);
  Json p = Json::object();
  p["protocolVersion"] = 1;
  p["clientInfo"] = std::move(client);
  p["clientCapabilities"] = std::move(caps);
  return p;
}

util::Result<std::unique_ptr<AcpConnection>> spawn_acp_child(const ProcessCommand& command, std::string_view label,
                                                             const std::filesystem::path& working_folder) {
  proc::SpawnOptions options;
  options.program = command.program;
  options.args = command.args;
  options.cwd = working_folder;
  options.stdin_mode = proc::Stdio::Pipe;
  options.stdout_mode = proc::Stdio::Pipe;
  options.stderr_mode = proc::Stdio::Pipe;
  options.env = command_environment(command);
  // The group exists before the spawn and is passed in with the options, rather than being
  // attached to a child that already runs.
  std::shared_ptr<proc::KillGroup> job = new_kill_on_close_job();
  options.group = job;
  auto spawned = proc::spawn(options);
  // Drops the share held by the options, leaving the local pointer, which then moves into the
  // connection.
  options.group.reset();
  if (!spawned) return util::fail(fmt::format("failed to spawn {}: {}", label, spawned.error()));

  auto c = std::make_unique<AcpConnection>();
  c->child = std::move(*spawned);
  c->job = std::move(job);
  c->working_folder = working_folder;
  // The slot is shared so that other holders can write to the agent too; they have to go through
  // its lock.
  c->stdin_slot = std::make_shared<reader::StdinSlot>(c->child.release_stdin());
  c->stdout_fd = c->child.release_stdout();
  c->reader = std::make_unique<reader::LineReader>(c->stdout_fd);
  c->stderr_tail = reader::spawn_stderr_tail(c->child.release_stderr());
  return c;
}

util::Status write_acp_request(const std::shared_ptr<reader::StdinSlot>& stdin_slot, const Json& message) {
  auto line = TRY(encode_rpc_line(message));
  if (!stdin_slot) return util::fail("the ACP session's stdin is already closed");
  // Held for the whole write, so lines from different threads cannot mix. The descriptor is
  // checked under the lock because a slot that still exists may already be closed.
  auto lock = stdin_slot->acquire();
  if (stdin_slot->fd < 0) return util::fail("the ACP session's stdin is already closed");
  if (auto st = reader::write_all(stdin_slot->fd, line); !st)
    return util::fail("failed to write ACP request: " + st.error());
  return {};
}

// The method is looked at first: with an id the message is a request, without one (or with a null
// id) a notification. Only a message with no method and a non-null id is a response.
AcpMessage decode_acp_message(const Json& v) {
  AcpMessage m;
  if (!v.is_object()) return m;
  bool has_method = false, has_id = false;
  if (auto it = v.find("method"); it != v.end() && it->is_string()) {
    m.method = it->get<std::string>();
    has_method = true;
  }
  if (auto it = v.find("id"); it != v.end() && !it->is_null()) {
    m.id = *it;
    has_id = true;
  }
  if (has_method) {
    auto it = v.find("params");
    m.params = it == v.end() ? Json(nullptr) : *it;
    m.kind = has_id ? AcpMessage::Kind::Request : AcpMessage::Kind::Notification;
    return m;
  }
  if (!has_id) return m;
  m.kind = AcpMessage::Kind::Response;
  if (auto it = v.find("result"); it != v.end()) m.result = *it;
  if (auto it = v.find("error"); it != v.end()) m.error = rpc_error_of(*it);
  return m;
}

// Sends one request and pumps the agent's output until its response. Anything else that arrives
// meanwhile goes to the handler, whose reply is written before the next line is read, so a slow
// handler delays the response too. For `session/prompt` the result is held while late updates
// drain; other methods return at once.
util::Result<Json> acp_request(AcpConnection& c, std::string_view method, Json params,
                               std::chrono::milliseconds timeout, const std::atomic<bool>* interrupt,
                               const std::optional<std::string>& session_id, const AcpMessageHandler& handler) {
  const auto id = c.next_id++;
  const auto expected = std::to_string(id);
  TRY(write_acp_request(c.stdin_slot, build_jsonrpc_request(id, method, std::move(params))));
  // Counted from after the write; messages from the agent do not extend it.
  const auto deadline = Clock::now() + timeout;
  const bool drains = method == "session/prompt";
  std::optional<Json> held;
  Clock::time_point drain_end{};
  std::optional<Clock::time_point> cancel_sent;

  for (;;) {
    if (interrupt && interrupt->load()) {
      // The cancel is sent once. The loop then keeps reading, so the agent has 2 seconds to finish
      // the prompt itself before the request fails as cancelled.
      if (!cancel_sent) {
        if (!session_id) return util::fail(std::string(kCancelled));
        Json p = Json::object();
        p["sessionId"] = *session_id;
        (void)write_acp_request(c.stdin_slot, build_jsonrpc_notification("session/cancel", std::move(p)));
        cancel_sent = Clock::now();
      } else if (Clock::now() - *cancel_sent > kCancelGrace) {
        return util::fail(std::string(kCancelled));
      }
    }
    const auto now = Clock::now();
    Clock::time_point until;
    if (!held) {
      if (now >= deadline) return util::fail(fmt::format("{} timed out", method));
      until = std::min(deadline, now + kCycle);
    } else {
      // Bounds the drain even when the agent keeps sending lines and is never quiet.
      if (now >= drain_end) return std::move(*held);
      until = std::min(drain_end, now + kDrainQuiet);
    }
    // An interrupt is seen within one cycle even while draining.
    if (cancel_sent) until = std::min(until, *cancel_sent + kCancelGrace + milliseconds(1));

    auto slice = std::chrono::duration_cast<milliseconds>(until - now);
    // A bound that has already passed would give a negative wait, so it is raised to zero.
    auto read = reader::read_bounded_line(*c.reader, std::max(slice, milliseconds(0)));
    using Kind = reader::BoundedLine::Kind;
    switch (read.kind) {
      case Kind::Timeout:
        if (held) {
          // 400 ms without a line ends the drain; a shorter bound (cancel) does not.
          if (Clock::now() >= drain_end || until - now >= kDrainQuiet) return std::move(*held);
          continue;
        }
        if (Clock::now() >= deadline) return util::fail(fmt::format("{} timed out", method));
        continue;
      case Kind::Error:
        // The answer is already in hand, so a read error or the end of output during the drain
        // does not turn it into a failure.
        if (held) return std::move(*held);
        return util::fail(fmt::format("{} stdout error: {}", method, read.error));
      case Kind::End:
        if (held) return std::move(*held);
        return util::fail(fmt::format("{} ended: ACP stdout closed", method));
      case Kind::TooLong:
        return util::fail(fmt::format("{} emitted a line over {} MiB without a newline; run terminated", method,
                                      reader::kMaxLineBytes / (1024 * 1024)));
      case Kind::Line: break;
    }

    auto text = util::trim_unicode_space(util::lossy_utf8(read.line));
    if (text.empty()) continue;
    auto value = Json::parse(text, nullptr, false);
    // Output that is not JSON, such as a stray log line, is skipped instead of failing the
    // request.
    if (value.is_discarded()) continue;
    auto message = decode_acp_message(value);
    if (message.kind != AcpMessage::Kind::Response) {
      // A failed write of the reply ends the request, even when a result is already held.
      if (auto reply = handler ? handler(message) : std::nullopt) TRY(write_acp_request(c.stdin_slot, *reply));
      continue;
    }
    auto got = json_rpc_id_string(message.id);
    // A response to some other id is dropped, for example one that arrives after its own request
    // timed out.
    if (!got || *got != expected) continue;
    if (message.error)
      return util::fail(fmt::format("rpc:{}:{}: {}", message.error->code, method, message.error->message));
    Json result = message.result ? std::move(*message.result) : Json(nullptr);
    if (!drains) return result;
    held = std::move(result);
    // Set once, when the result arrives: at most 2 seconds in total, or less after 400 ms of
    // silence.
    drain_end = Clock::now() + kDrainTotal;
  }
}

// Does the kill on the blocking pool and waits for it, so the references it captures stay valid.
// The tree is killed only if the child still runs; the short wait afterwards gives it up to 250 ms
// to exit.
void terminate_child(AcpConnection& c) {
  auto work = [&c] {
    if (c.child.pid() <= 0) return;
    auto st = c.child.try_wait();
    if (st && !*st) {
      registry::kill_process_tree(c.child);
      (void)c.child.signal(SIGKILL);
    }
    (void)c.child.wait_for(milliseconds(250));
  };
  std::promise<void> done;
  auto finished = done.get_future();
  runtime::spawn_blocking([&] {
    work();
    done.set_value();
  });
  finished.wait();
}

// Chooses the text in a fixed order: the withheld lines joined by newlines, the failure without
// its `rpc:code:` prefix, the masked standard-error tail, and last the raw failure. Unlike
// turn_error_text, it prefers a plain failure to the tail.
std::string failure_text(std::string_view failure, const std::vector<std::string>& withheld,
                         const std::shared_ptr<reader::StderrTail>& tail) {
  if (!withheld.empty()) {
    std::string out;
    for (std::size_t i = 0; i < withheld.size(); ++i) out += (i ? "\n" : "") + withheld[i];
    return out;
  }
  std::string_view candidate = failure;
  if (failure.starts_with("rpc:")) {
    auto rest = failure.substr(4);
    if (auto colon = rest.find(':'); colon != std::string_view::npos) candidate = rest.substr(colon + 1);
  }
  if (!util::trim_unicode_space(candidate).empty()) return std::string(candidate);
  if (tail) {
    // The agent's own output may carry keys: masked like the reader's.
    auto trimmed = util::trim_unicode_space(reader::redact_secrets(tail->snapshot()));
    if (!trimmed.empty()) return trimmed;
  }
  return std::string(failure);
}

// Reads the code back out of a failure text: "rpc:-32601:initialize: ..." gives -32601. A missing
// prefix, an empty code, a lone minus or a character that is not a digit gives nothing.
std::optional<std::int64_t> rpc_error_code(std::string_view failure) {
  if (!failure.starts_with("rpc:")) return std::nullopt;
  auto rest = failure.substr(4);
  auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto digits = rest.substr(0, colon);
  std::int64_t value = 0;
  bool negative = digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + (ch - '0');
  }
  return negative ? -value : value;
}

}  // namespace engine::acp

/*
 * Speaks line-based JSON-RPC with a running Codex app-server over its stdin and stdout.
 * send_request numbers a request and writes it through write_line, then await_response reads lines
 * until the matching reply, the end of the turn or a failure. Messages that Codex sends on its own
 * in the meantime go to the caller's handler, whose outcome decides whether to reply, go on or
 * stop. Writers share stdin under the slot's lock.
 */
#include "engine/agents/codex/app_channel.hpp"

#include <unistd.h>

#include <limits>

#include "engine/run/rpc.hpp"
#include "util/utf8.hpp"

namespace engine::codex_app {

// The channel takes ownership of stdout_fd and closes it in the destructor. The stdin slot is
// shared, so its descriptor is not closed here.
CodexRpcChannel::CodexRpcChannel(std::shared_ptr<reader::StdinSlot> slot, int stdout_fd)
    : stdin_slot(std::move(slot)), stdout_reader(stdout_fd) {}

CodexRpcChannel::~CodexRpcChannel() {
  if (stdout_reader.fd() >= 0) ::close(stdout_reader.fd());
}

util::Result<std::string> send_request(CodexRpcChannel& channel, std::string_view method, Json params) {
  // The id is used up before the write, so a failed write never reuses it.
  const auto id = channel.next_id++;
  TRY(write_line(channel, build_jsonrpc_request(id, method, std::move(params))));
  // The id is returned as text because await_response compares ids in that form.
  return std::to_string(id);
}

util::Status write_line(CodexRpcChannel& channel, const Json& message) {
  auto line = TRY(encode_rpc_line(message));
  if (!channel.stdin_slot) return util::fail("codex stdin is already closed");
  // The lock is held until the whole line is written, so lines from different threads cannot mix.
  // The descriptor is tested only under the lock, since another holder of the slot may have closed
  // it.
  auto lock = channel.stdin_slot->acquire();
  if (channel.stdin_slot->fd < 0) return util::fail("codex stdin is already closed");
  if (auto written = reader::write_all(channel.stdin_slot->fd, line); !written)
    return util::fail("codex stdin write failed: " + written.error());
  // A pipe holds no user-space buffer: once written, the line is with Codex.
  return {};
}

namespace {

// The error code as a signed 64-bit integer; 0 when missing, fractional or out of range.
std::int64_t error_code(const Json& error) {
  if (!error.is_object()) return 0;
  auto it = error.find("code");
  if (it == error.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::int64_t(v) : 0;
  }
  return 0;
}

std::string error_message(const Json& error) {
  if (error.is_object())
    if (auto it = error.find("message"); it != error.end() && it->is_string()) return it->get<std::string>();
  return "codex reported an error";
}

WaitResult failure(std::string text) {
  WaitResult r;
  r.kind = WaitResult::Kind::Failure;
  r.error = std::move(text);
  return r;
}

}  // namespace

// Each round checks for cancellation, then the deadline, then reads for at most one slice and
// handles one line. wait is a copy, so the shortened deadline after a cancel does not reach the
// caller.
WaitResult await_response(CodexRpcChannel& channel, CallWait wait) {
  bool interrupt_sent = false;
  for (;;) {
    if (wait.cancel && wait.cancel->load()) {
      // Without a turn to interrupt there is nothing to wait for, so the call ends at once.
      if (!wait.interrupt) return failure("codex turn cancelled");
      if (!interrupt_sent) {
        interrupt_sent = true;
        // Gives Codex up to two seconds to end the turn itself. With ten minutes left the wait
        // shrinks to two seconds; with one second left it stays at one. Reading goes on, so the
        // turn's last messages still reach the handler.
        wait.deadline = std::min(wait.deadline, Clock::now() + std::chrono::seconds(2));
        Json params = Json::object();
        params["threadId"] = wait.interrupt->thread_id;
        params["turnId"] = wait.interrupt->turn_id;
        if (auto sent = send_request(channel, "turn/interrupt", std::move(params)); !sent)
          return failure(sent.error());
      }
    }
    const auto now = Clock::now();
    if (now >= wait.deadline) return failure(interrupt_sent ? "codex turn cancelled" : wait.label + " timed out");
    // The cast rounds down, so 0.4 ms left would become a wait of zero and the loop would spin;
    // the extra millisecond prevents that.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wait.deadline - now) +
                std::chrono::milliseconds(1);
    // The slice limits how long a quiet Codex can delay the next look at the cancel flag.
    auto read = reader::read_bounded_line(channel.stdout_reader, std::min(left, channel.slice));
    using K = reader::BoundedLine::Kind;
    switch (read.kind) {
      case K::Timeout: continue;
      case K::Error: return failure(wait.label + ": reading codex stdout: " + read.error);
      case K::End: return failure(wait.label + ": the codex app-server closed stdout");
      case K::TooLong: return failure("codex emitted a line over 16 MiB without a newline; run terminated");
      case K::Line: break;
    }
    auto text = util::trim_unicode_space(util::lossy_utf8(read.line));
    if (text.empty()) continue;
    auto message = Json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) continue;

    // Must come before the id comparison: Codex numbers its own requests, and one with id 3 would
    // otherwise pass for the reply to our request 3.
    if (message.contains("method")) {
      auto outcome = wait.handler ? wait.handler(message) : IncomingOutcome::continue_();
      switch (outcome.kind) {
        case IncomingOutcome::Kind::Reply:
          // A notification has no id, so a reply to it is dropped.
          if (auto id = message.find("id"); id != message.end() && !id->is_null())
            if (auto written = write_line(channel, outcome.reply); !written) return failure(written.error());
          continue;
        case IncomingOutcome::Kind::Continue:
        // A parked question gets no reply now; answer_parked_question builds it once the user has
        // answered.
        case IncomingOutcome::Kind::QuestionParked: continue;
        case IncomingOutcome::Kind::TurnEnded: {
          WaitResult r;
          r.kind = WaitResult::Kind::TurnEnded;
          return r;
        }
      }
      continue;
    }
    auto id = message.find("id");
    auto id_text = id == message.end() ? std::nullopt : json_rpc_id_string(*id);
    // With no awaited id this never matches, and the wait ends only through the handler's
    // TurnEnded or a failure.
    if (wait.awaited_id && id_text == wait.awaited_id) {
      // The code is kept in the text: code -32600 with message "bad" gives "rpc:-32600:bad".
      if (auto error = message.find("error"); error != message.end())
        return failure("rpc:" + std::to_string(error_code(*error)) + ":" + error_message(*error));
      WaitResult r;
      r.kind = WaitResult::Kind::Answer;
      if (auto result = message.find("result"); result != message.end()) r.answer = *result;
      return r;
    }
    // Replies to other requests are shown to the handler, but its outcome is ignored, so they
    // cannot end this wait.
    if (wait.handler) (void)wait.handler(message);
  }
}

}  // namespace engine::codex_app

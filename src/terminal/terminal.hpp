// Interactive terminals: a shell in a pseudo-terminal per open terminal, kept in
// one table of AppState, its output streamed to the `terminal://output` sink.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "util/arg_record.hpp"
#include "util/result.hpp"

namespace event_sink { class EventSink; }

namespace terminal {

inline constexpr std::size_t kSessionLimit = 32;

// One open terminal. Each part has its own lock, so a long write, a resize and
// a close never wait for one another. The reader's descriptor of the
// controlling side is not here: it belongs to the output reader alone.
struct TerminalSession {
  TerminalSession();
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Raised by the first close: the reader and any writer leave their poll on
  // the wake-up descriptor. True for the call that raised it.
  bool begin_close();
  bool closing() const { return closing_.load(std::memory_order_acquire); }
  int wake_fd() const { return wake_fd_; }

  std::mutex pty_mutex;  // the controlling side: resizes; closing it hangs up
  int controlling = -1;
  std::mutex writer_mutex;  // the input writer: what the shell reads as keys
  int writer = -1;
  std::mutex process_mutex;  // the shell
  platform::process::Child shell;

 private:
  int wake_fd_ = -1;
  std::atomic<bool> closing_{false};
};

using SessionPtr = std::shared_ptr<TerminalSession>;

// Terminal id to session. The lock is held for a lookup, an insertion or a
// removal only; never while a pty is opened, a shell started or input written.
struct TerminalTable {
  std::mutex mutex;
  std::map<std::string, SessionPtr> sessions;
  std::size_t size() {
    std::lock_guard lock(mutex);
    return sessions.size();
  }
};

// ---- argument records -------------------------------------------------------

struct TerminalOpenArgs {
  std::string id;
  std::string cwd;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
struct TerminalWriteArgs {
  std::string id;
  std::string data;
};
struct TerminalResizeArgs {
  std::string id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
util::arg_record::Read<TerminalOpenArgs> read_open_args(const util::arg_record::Value& args);
util::arg_record::Read<TerminalWriteArgs> read_write_args(const util::arg_record::Value& args);
util::arg_record::Read<TerminalResizeArgs> read_resize_args(const util::arg_record::Value& args);

// ---- shell choice -------------------------------------------------------------

// $SHELL when absolute and executable, else the account's shell, else /bin/sh.
std::string default_shell();
// The `terminalShellPath` setting when it passes settings::validate_program_path,
// else the default shell. The settings are read anew on each call.
std::string resolve_shell();
// LC_ALL when set (else LANG) if it names UTF-8, else "en_US.UTF-8". The lookup is
// given so tests can supply their own environment.
std::string terminal_locale(const std::optional<std::string>& lc_all, const std::optional<std::string>& lang);
std::string terminal_locale();
// The child environment with TERM, COLORTERM and the three locale variables.
platform::env::Environment shell_environment();

// ---- commands -------------------------------------------------------------------

struct Context {
  std::shared_ptr<TerminalTable> table;
  std::shared_ptr<event_sink::EventSink> sink;
};

util::Status terminal_open(const Context& ctx, const TerminalOpenArgs& args);
// Blocks while the pty is full, until the bytes are in or the terminal closes.
util::Status terminal_write(const Context& ctx, const TerminalWriteArgs& args);
util::Status terminal_resize(const Context& ctx, const TerminalResizeArgs& args);
// Removes and hangs up the terminal; answers at once.
void terminal_close(const Context& ctx, std::string_view id);
// Hangs up every terminal, waits up to 1 s for all shells together, then kills
// the process groups of those still running. Blocks until then.
void close_all_terminals(TerminalTable& table);

// Closes a terminal as an emulator closes its window: wakes the reader and any
// writer, closes the controlling side (the kernel hangs up the session, a shell
// passes SIGHUP to its jobs), SIGHUPs the shell's group and the foreground group,
// and 1 s later SIGKILLs the shell's group if the shell still runs.
void kill_session(const SessionPtr& session);
// The same without the later kill: for a session whose shell has already ended.
void hang_up_session(const SessionPtr& session);

// ---- output -------------------------------------------------------------------

// Cuts pending output bytes into texts: whole UTF-8 characters only, invalid
// bytes dropped, an incomplete character at the end left pending.
void cut_output(std::string& pending, const std::function<void(std::string_view)>& emit);

// Starts the detached reader thread; it owns `read_fd` and `pidfd` (a copy of
// the shell's) and closes them when it ends.
void spawn_output_reader(std::shared_ptr<event_sink::EventSink> sink, std::shared_ptr<TerminalTable> table,
                         std::string id, SessionPtr session, int read_fd, int pidfd);
// The end-of-output step: the entry leaves the table if it is still this session.
void finish_session(const std::string& id, const SessionPtr& session, TerminalTable& table, bool read_failed);

}  // namespace terminal

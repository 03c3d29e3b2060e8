#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "platform/pty.hpp"
#include "settings/path_checks.hpp"
#include "settings/store.hpp"
#include "terminal/terminal.hpp"
#include "util/utf8.hpp"

namespace terminal {

namespace ar = util::arg_record;
namespace fs = std::filesystem;
using util::arg_record::Read;
using util::arg_record::Value;

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ar::Field u16(std::string_view name, std::uint16_t& out) {
  return ar::required(name, out, [](const Value& v) { return util::strict_json::read_u16(v); });
}

bool executable_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// ---- session -----------------------------------------------------------------

TerminalSession::TerminalSession() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TerminalSession::~TerminalSession() {
  close_fd(controlling);
  close_fd(writer);
  close_fd(wake_fd_);
}

bool TerminalSession::begin_close() {
  if (closing_.exchange(true, std::memory_order_acq_rel)) return false;
  std::uint64_t one = 1;
  // The counter is never read back, so the descriptor stays readable for good.
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  return true;
}

// ---- argument records ----------------------------------------------------------

Read<TerminalOpenArgs> read_open_args(const Value& args) {
  TerminalOpenArgs a;
  return ar::finished(ar::read_record(args, "TerminalOpenArgs",
                                {ar::text("id", a.id), ar::text("cwd", a.cwd), u16("cols", a.cols), u16("rows", a.rows)}),
                std::move(a));
}

Read<TerminalWriteArgs> read_write_args(const Value& args) {
  TerminalWriteArgs a;
  return ar::finished(ar::read_record(args, "TerminalWriteArgs", {ar::text("id", a.id), ar::text("data", a.data)}),
                std::move(a));
}

Read<TerminalResizeArgs> read_resize_args(const Value& args) {
  TerminalResizeArgs a;
  return ar::finished(ar::read_record(args, "TerminalResizeArgs", {ar::text("id", a.id), u16("cols", a.cols), u16("rows", a.rows)}),
                std::move(a));
}

// ---- shell choice -----------------------------------------------------------------

std::string default_shell() {
  if (auto shell = platform::env::get("SHELL"); shell && fs::path(*shell).is_absolute() && executable_file(*shell))
    return *shell;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_shell) {
    std::string shell = found->pw_shell;
    if (fs::path(shell).is_absolute() && executable_file(shell)) return shell;
  }
  return "/bin/sh";
}

std::string resolve_shell() {
  auto loaded = settings::load_app_settings();
  if (!loaded || !loaded->terminal_shell_path) return default_shell();
  auto trimmed = util::trim_ascii_space(*loaded->terminal_shell_path);
  if (trimmed.empty()) return default_shell();
  auto checked = settings::validate_program_path(trimmed);
  if (!checked) return default_shell();
  return checked->string();
}

std::string terminal_locale(const std::optional<std::string>& lc_all, const std::optional<std::string>& lang) {
  auto usable = [](const std::optional<std::string>& v) { return v && util::valid_utf8(*v); };
  std::string chosen = usable(lc_all) ? *lc_all : usable(lang) ? *lang : std::string("en_US.UTF-8");
  std::string lower = chosen;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos) return chosen;
  return "en_US.UTF-8";
}

std::string terminal_locale() {
  auto lc_all = platform::env::get("LC_ALL");
  // LANG is consulted only when LC_ALL is unset.
  return lc_all ? terminal_locale(lc_all, std::nullopt) : terminal_locale(std::nullopt, platform::env::get("LANG"));
}

platform::env::Environment shell_environment() {
  auto env = platform::env::child_environment();
  auto locale = terminal_locale();
  env["TERM"] = "xterm-256color";
  env["COLORTERM"] = "truecolor";
  env["LANG"] = locale;
  env["LC_ALL"] = locale;
  env["LC_CTYPE"] = locale;
  return env;
}

// ---- closing -----------------------------------------------------------------------

namespace {

// Steps 1 to 3 of a close; false when the session was already closing.
bool hang_up(const SessionPtr& s) {
  if (!s->begin_close()) return false;
  pid_t foreground = -1;
  {
    std::lock_guard lock(s->pty_mutex);
    if (s->controlling >= 0) foreground = ::tcgetpgrp(s->controlling);
    close_fd(s->controlling);
  }
  {
    // A writer blocked on a full pty has been woken and lets go of the lock.
    std::lock_guard lock(s->writer_mutex);
    close_fd(s->writer);
  }
  std::lock_guard lock(s->process_mutex);
  if (s->shell.pid() > 0) {
    (void)s->shell.signal_group(SIGHUP);
    // The foreground job leads a group of its own under a job-control shell.
    if (foreground > 0 && foreground != s->shell.pid()) {
      auto still = s->shell.try_wait();
      if (still && !*still) ::kill(-foreground, SIGHUP);
    }
    // A shell that sees its terminal end before the signal exits as on end of
    // input, without passing the hang-up on to its jobs: every group still in
    // the shell's session gets it here. Jobs made immune (nohup) or moved to a
    // session of their own (setsid) live on, as they do in any terminal.
    platform::process::signal_session(s->shell.pid(), SIGHUP);
  }
  return true;
}

// The shell's group, killed only while the shell runs: try_wait reaps an ended
// shell first, and a reaped leader's group id may belong to someone else.
void kill_if_running(TerminalSession& s) {
  std::lock_guard lock(s.process_mutex);
  if (s.shell.pid() <= 0) return;
  auto st = s.shell.try_wait();
  if (st && !*st) (void)s.shell.signal_group(SIGKILL);
}

// A job the shell was still starting when the terminal closed was not there for
// the hang-up: after the grace, what is left of the session gets it again (a
// job made immune still lives on). The session's id stays taken while it has
// members, so it names no one else's.
void hang_up_stragglers(TerminalSession& s) {
  pid_t sid = -1;
  {
    std::lock_guard lock(s.process_mutex);
    sid = s.shell.pid();
  }
  if (sid > 0) platform::process::signal_session(sid, SIGHUP);
}

}  // namespace

void kill_session(const SessionPtr& session) {
  if (!session || !hang_up(session)) return;
  runtime::spawn_after(std::chrono::seconds(1), [session] {
    kill_if_running(*session);
    hang_up_stragglers(*session);
  });
}

void hang_up_session(const SessionPtr& session) {
  if (session) hang_up(session);
}

void close_all_terminals(TerminalTable& table) {
  std::map<std::string, SessionPtr> taken;
  {
    std::lock_guard lock(table.mutex);
    taken.swap(table.sessions);
  }
  for (auto& [id, s] : taken) hang_up(s);
  // One grace for all of them together, then the kills.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (auto& [id, s] : taken) {
    std::lock_guard lock(s->process_mutex);
    if (s->shell.pid() <= 0) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    (void)s->shell.wait_for(std::max(left, std::chrono::milliseconds(0)));
  }
  for (auto& [id, s] : taken) {
    kill_if_running(*s);
    hang_up_stragglers(*s);
  }
}

// ---- commands ----------------------------------------------------------------------

namespace {

SessionPtr lookup(TerminalTable& table, const std::string& id) {
  std::lock_guard lock(table.mutex);
  auto it = table.sessions.find(id);
  return it == table.sessions.end() ? nullptr : it->second;
}

}  // namespace

util::Status terminal_open(const Context& ctx, const TerminalOpenArgs& args) {
  if (args.id.empty()) return util::fail("terminal id is required");
  {
    std::lock_guard lock(ctx.table->mutex);
    if (ctx.table->sessions.contains(args.id)) return {};
    if (ctx.table->sessions.size() >= kSessionLimit)
      return util::fail(fmt::format("terminal session limit ({}) reached; close one first", kSessionLimit));
  }
  std::error_code ec;
  if (!fs::is_directory(args.cwd, ec)) return util::fail("terminal cwd does not exist: " + args.cwd);

  auto pty = platform::pty::Pty::open({args.rows, args.cols});
  if (!pty) return util::fail("failed to open pty: " + pty.error());

  platform::process::SpawnOptions o;
  o.program = resolve_shell();
  o.env = shell_environment();
  o.cwd = args.cwd;
  o.controlling_terminal = pty->child_fd();
  auto child = platform::process::spawn(o);
  if (!child) return util::fail("failed to spawn shell: " + child.error());
  pty->close_child();

  auto session = std::make_shared<TerminalSession>();
  session->controlling = pty->release_controlling();
  {
    std::lock_guard lock(session->process_mutex);
    session->shell = std::move(*child);
  }
  auto reader = platform::pty::duplicate(session->controlling);
  if (!reader) {
    kill_session(session);
    return util::fail("failed to open pty reader: " + reader.error());
  }
  int pidfd = -1;
  {
    std::lock_guard lock(session->process_mutex);
    pidfd = ::fcntl(session->shell.pidfd(), F_DUPFD_CLOEXEC, 3);
  }
  auto writer = platform::pty::duplicate(session->controlling);
  if (pidfd < 0 || !writer || session->wake_fd() < 0) {
    std::string cause = !writer ? writer.error() : std::strerror(errno);
    ::close(*reader);
    if (pidfd >= 0) ::close(pidfd);
    if (writer) ::close(*writer);
    kill_session(session);
    return util::fail((pidfd < 0 ? "failed to open pty reader: " : "failed to open pty writer: ") + cause);
  }
  session->writer = *writer;

  {
    std::unique_lock lock(ctx.table->mutex);
    if (ctx.table->sessions.contains(args.id)) {
      // Another open of this id won meanwhile; its session stays.
      lock.unlock();
      ::close(*reader);
      ::close(pidfd);
      kill_session(session);
      return {};
    }
    ctx.table->sessions.emplace(args.id, session);
  }
  spawn_output_reader(ctx.sink, ctx.table, args.id, session, *reader, pidfd);
  return {};
}

util::Status terminal_write(const Context& ctx, const TerminalWriteArgs& args) {
  auto session = lookup(*ctx.table, args.id);
  if (!session) return util::fail("Terminal session not found");
  std::lock_guard lock(session->writer_mutex);
  std::string_view rest = args.data;
  while (!rest.empty()) {
    if (session->writer < 0 || session->closing()) return util::fail(std::string("failed to write to pty: ") + std::strerror(EIO));
    ssize_t n = ::write(session->writer, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return util::fail(std::string("failed to write to pty: ") + std::strerror(errno));
    // Full: wait for room or for the terminal to close.
    pollfd p[2] = {{session->writer, POLLOUT, 0}, {session->wake_fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR)
      return util::fail(std::string("failed to write to pty: ") + std::strerror(errno));
  }
  // A pty has nothing to flush: the bytes are in the line discipline once written.
  return {};
}

util::Status terminal_resize(const Context& ctx, const TerminalResizeArgs& args) {
  auto session = lookup(*ctx.table, args.id);
  if (!session) return util::fail("Terminal session not found");
  std::lock_guard lock(session->pty_mutex);
  if (session->controlling < 0) return util::fail(std::string("failed to resize pty: ") + std::strerror(EBADF));
  if (auto r = platform::pty::resize(session->controlling, {args.rows, args.cols}); !r)
    return util::fail("failed to resize pty: " + r.error());
  return {};
}

void terminal_close(const Context& ctx, std::string_view id) {
  SessionPtr removed;
  {
    std::lock_guard lock(ctx.table->mutex);
    auto it = ctx.table->sessions.find(std::string(id));
    if (it == ctx.table->sessions.end()) return;
    removed = std::move(it->second);
    ctx.table->sessions.erase(it);
  }
  kill_session(removed);
}

}  // namespace terminal

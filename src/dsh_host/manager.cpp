/*
 * Adopts a DSH host that already answers, or starts `dsh web` as a child process, and ends such
 * processes again. start_host probes the origin first; if it has to spawn, watcher threads read
 * the child's output for the launch token while the start loop polls until the host answers. Until
 * then the child belongs to a PendingChild that ends it on every early return; after that it moves
 * into the slot of DshHostState. Stopping drops the slot first and then frees the port of hosts
 * this process does not own. start_lock serialises starts, and slot_mutex guards the slot.
 */
#include "dsh_host/manager.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dsh_host/endpoint.hpp"
#include "dsh_host/output.hpp"
#include "dsh_host/rpc.hpp"
#include "platform/env.hpp"
#include "platform/sysinfo.hpp"
#include "settings/app_settings.hpp"
#include "settings/path_checks.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace dsh_host {

namespace fs = std::filesystem;
namespace proc = platform::process;
using Clock = std::chrono::steady_clock;

// There is no lock around the members, so they have to be wired before another thread can start a
// host.
Services& services() {
  static Services s;
  return s;
}

namespace {

// Without a wired resolver "dsh" stays a bare name, which start_host then refuses to spawn.
std::string resolve(std::string_view program) {
  auto& svc = services();
  return svc.resolve_program ? svc.resolve_program(program) : util::trim_unicode_space(program);
}

// PATH is the program's own folder, then the default search path: an npm-installed
// dsh is a `#!/usr/bin/env node` script whose node must be found.
platform::env::Environment child_environment(const std::string& program) {
  auto env = platform::env::child_environment();
  auto own = fs::path(program).parent_path().string();
  auto& svc = services();
  auto rest = svc.default_path_value ? svc.default_path_value() : std::string();
  // An empty PATH element would mean the working folder, so the colon is added only between two
  // non-empty parts: "/opt/n/bin" and "/usr/bin" give "/opt/n/bin:/usr/bin".
  env["PATH"] = own.empty() ? rest : rest.empty() ? own : own + ":" + rest;
  return env;
}

// The child while a start waits for it. Leaving the start without handing it
// over terminates it (a SIGKILL to that one process) and releases its group,
// which ends whatever it started.
struct PendingChild {
  proc::Child child;
  std::shared_ptr<proc::KillGroup> group;
  ~PendingChild() {
    if (child.pid() > 0) {
      // The signal is sent only while try_wait reports the child as running, because the pid of a
      // reaped child may already belong to another process.
      if (auto running = child.try_wait(); running && !*running) (void)child.signal(SIGKILL);
    }
  }
};

// Rounds to the nearest second: 45000 ms gives 45, 1500 ms gives 2 and 499 ms gives 0.
std::string seconds_text(std::chrono::milliseconds d) { return std::to_string((d.count() + 500) / 1000); }

// A sink can exist without an open file, so both are tested. The lock is needed because
// write_log_line changes fd.
bool log_open(const std::shared_ptr<HostLogSink>& log) {
  if (!log) return false;
  std::lock_guard lock(log->mutex);
  return log->fd >= 0;
}

}  // namespace

// ------------------------------------------------------------ managed host

ManagedHost::ManagedHost(proc::Child child, std::string origin, std::shared_ptr<proc::KillGroup> group)
    : child_(std::move(child)), origin_(std::move(origin)), group_(std::move(group)) {}

ManagedHost& ManagedHost::operator=(ManagedHost&& other) noexcept {
  // Assigning an object to itself must not reach end(), which would kill the process being kept.
  // Otherwise the process held so far is ended before its handle is overwritten.
  if (this != &other) {
    end();
    child_ = std::move(other.child_);
    origin_ = std::move(other.origin_);
    group_ = std::move(other.group_);
  }
  return *this;
}

ManagedHost::~ManagedHost() { end(); }

// Called by the destructor and by move assignment, so it must cope with an object that has no
// child: the pid test skips the kills, and resetting an empty group_ does nothing.
void ManagedHost::end() {
  if (child_.pid() > 0) {
    (void)proc::kill_tree(child_);
    if (auto running = child_.try_wait(); running && !*running) (void)child_.signal(SIGKILL);
  }
  group_.reset();
}

// ---------------------------------------------------------------- program

std::string dsh_bin(const settings::AppSettings& settings) {
  auto override_text = settings::extra_string(settings, settings::engine_bin_key("dsh"));
  // A blank override counts as unset and is passed over silently; an invalid one is logged, and
  // both fall back to "dsh".
  if (override_text && !util::trim_unicode_space(*override_text).empty()) {
    auto checked = settings::validate_program_path(*override_text);
    if (checked) return resolve(checked->string());
    diag::warn(diag::Component::dsh, "ignoring invalid dsh bin override: {}", checked.error().c_str());
  }
  return resolve("dsh");
}

// ------------------------------------------------------------------- port

namespace {

// Walks up the parent links, and the root counts as its own descendant. With root 500, a listener
// 510 whose parent 505 is a child of 500 gives true on the third pass. The entries are read one by
// one while processes come and go, so the bound of 128 ends the walk even if reused pids form a
// loop.
bool descends_from(const platform::sysinfo::ProcFs& procfs, std::uint32_t pid, std::optional<pid_t> root) {
  if (!root || *root <= 0) return false;
  for (int depth = 0; depth < 128; ++depth) {
    if (pid == std::uint32_t(*root)) return true;
    auto entry = procfs.process(pid);
    if (!entry || !entry->ppid) return false;
    pid = *entry->ppid;
  }
  return false;
}

bool is_dsh_web(const platform::sysinfo::ProcFs& procfs, std::uint32_t pid, const std::string& program) {
  if (procfs.owner_uid(pid) != std::uint32_t(::getuid())) return false;
  auto words = procfs.cmdline(pid);
  if (!words) return false;
  // Looks for a dsh word directly followed by "web": `node /usr/bin/dsh web --port 3080` matches
  // at i = 1, while `dsh --port 3080 web` does not. Writing the test as i + 1 keeps an empty
  // command line from wrapping the unsigned size.
  for (std::size_t i = 0; i + 1 < words->size(); ++i) {
    const auto& w = (*words)[i];
    bool dsh = (!program.empty() && w == program) || fs::path(w).filename() == "dsh";
    if (dsh && (*words)[i + 1] == "web") return true;
  }
  return false;
}

// Used for the refusal message alone. An empty or unreadable command line falls back to the
// process entry's name, then to "?".
std::string program_name(const platform::sysinfo::ProcFs& procfs, std::uint32_t pid) {
  if (auto words = procfs.cmdline(pid); words && !words->empty() && !words->front().empty())
    return fs::path(words->front()).filename().string();
  if (auto entry = procfs.process(pid)) return entry->name;
  return "?";
}

}  // namespace

util::Status free_port(DshHostState& state, std::uint16_t port, const std::string& program) {
  platform::sysinfo::ProcFs procfs;
  std::optional<pid_t> managed;
  {
    // The pid is copied out so that slot_mutex is not held while processes are inspected and
    // killed.
    std::lock_guard lock(state.slot_mutex);
    if (state.slot) managed = state.slot->pid();
  }
  struct Target {
    std::uint32_t pid;
    std::uint64_t start;
  };
  std::vector<Target> targets;
  // Every listener is judged before any is ended: a refusal ends nothing.
  for (const auto& listener : procfs.tcp_listeners(port)) {
    if (!listener.pid) continue;  // held by nobody we can see, so nothing we could end
    std::uint32_t pid = *listener.pid;
    bool known = false;
    // One process can hold several listeners on the port, for example on IPv4 and IPv6, and needs
    // to be judged and ended once.
    for (auto& t : targets) known = known || t.pid == pid;
    if (known) continue;
    // The start time is taken before the judgement and handed to the kill along with the pid,
    // since a pid alone may have passed to another process by then.
    auto start = procfs.start_ticks(pid);
    if (!start) continue;  // ended meanwhile
    if (descends_from(procfs, pid, managed) || is_dsh_web(procfs, pid, program)) {
      targets.push_back({pid, *start});
      continue;
    }
    return util::fail(fmt::format("端口 {} 被其他程序占用（pid {}：{}），未将其结束。", port, pid,
                                  program_name(procfs, pid)));
  }
  // The results of the kills are dropped, so success means that no foreign listener was found, not
  // that the port is already free.
  for (auto& t : targets) (void)proc::kill_tree_pid(pid_t(t.pid), t.start);
  return {};
}

// ------------------------------------------------------------------ start

util::Status start_host(DshHostState& state, const settings::AppSettings& settings, const std::atomic<bool>* abort) {
  // A second caller waits here until the first start is over, and its own probe below then
  // normally finds that host.
  std::lock_guard start_guard(state.start_lock);
  const Timing timing = state.timing;
  const auto ep = endpoint_from_settings(settings);

  // A port of this machine that nothing listens on has no host to describe.
  // Asking anyway would load the HTTP client and the long chain of libraries
  // behind it (some 4 MB resident for good) into every desktop started
  // without a host, which is most of them.
  const bool nobody_there = is_loopback_host(ep.host) && platform::sysinfo::ProcFs().nothing_listens_on(ep.port);
  bool unauthorized = false;
  if (!nobody_there) {
    // A host that answers is adopted as it is: the slot stays unchanged, so a host started by
    // someone else does not become ours to kill.
    if (describe_host(ep.origin)) return {};
    auto second = describe_host(ep.origin);
    unauthorized = !second && second.error().kind == DescribeError::Kind::Unauthorized;
  }
  const auto program = dsh_bin(settings);
  // A 401 means that a host is running but the stored sign-in does not open it. A local one is
  // replaced by a child whose output, and so whose launch token, can be read; a remote one cannot
  // be replaced from here.
  if (unauthorized) {
    if (!is_loopback_host(ep.host))
      return util::fail(fmt::format(
          "DSH host 已在 {} 运行但缺少凭据（401）。远程 host 无法自动接管，请在设置里改用本机地址。", ep.origin));
    // A port held by another program ends the start here, before anything is spawned.
    TRY(free_port(state, ep.port, program));
    std::this_thread::sleep_for(timing.after_free_port);
  }

  auto spawn_failed = [&](const std::string& why) {
    return util::fail(fmt::format("无法启动 dsh web（{}）：{}。请确认已安装 @deepseek-ai/dsh，或检查自定义路径。",
                                  program, why));
  };
  // A bare name that no search found is not looked up in the working folder.
  if (program.find('/') == std::string::npos) return spawn_failed("No such file or directory");

  // Declared ahead of the spawn so that each failing return below, the abort included, ends the
  // child through the destructor.
  PendingChild pending;
  auto group = proc::KillGroup::create();
  if (group)
    pending.group = *group;
  else
    diag::warn(diag::Component::dsh, "kill group unavailable; orphan sweep disabled for this host");
  {
    proc::SpawnOptions o;
    o.program = program;
    o.args = {"web", "--host", ep.host, "--port", std::to_string(ep.port), "--no-open"};
    o.env = child_environment(program);
    o.stdin_mode = proc::Stdio::Null;
    // Both streams are piped because the token may be printed on either one; the two watchers
    // share one token state.
    o.stdout_mode = proc::Stdio::Pipe;
    o.stderr_mode = proc::Stdio::Pipe;
    o.group = pending.group;
    auto child = proc::spawn(o);
    if (!child) return spawn_failed(child.error());
    pending.child = std::move(*child);
  }

  // Shared ownership is needed because the watcher threads go on reading for as long as the host
  // runs, long after this call has returned.
  auto tail = std::make_shared<OutputTail>();
  auto token_state = std::make_shared<LaunchTokenState>(ep.origin);
  auto log = open_log_sink();
  const bool logging = log_open(log);
  if (logging)
    write_log_line(*log, fmt::format("=== dsh web spawn: origin={} bin={} pid={} ===\n", ep.origin, program,
                                     std::max(0, int(pending.child.pid()))));
  // Each descriptor passes to its watcher, which closes it. A sink without an open file is passed
  // as null, which spares the watchers the log calls.
  watch_host_output(pending.child.release_stdout(), tail, token_state, logging ? log : nullptr);
  watch_host_output(pending.child.release_stderr(), tail, token_state, logging ? log : nullptr);

  const auto deadline = Clock::now() + timing.deadline;
  bool saw_401 = false;
  // Set to now, so the first 401 may trigger an exchange without waiting for the gap.
  auto next_exchange = Clock::now();
  auto output_text = [&](std::string_view when_empty) {
    auto text = output_tail_text(*tail);
    return text.empty() ? std::string(when_empty) : "输出：" + text;
  };

  for (;;) {
    if (abort && abort->load()) return util::fail("DSH host 启动已中止。");
    auto probe = describe_host(ep.origin);
    if (probe) {
      ManagedHost host(std::move(pending.child), ep.origin, std::move(pending.group));
      std::lock_guard lock(state.slot_mutex);
      state.slot.reset();  // a host started earlier is killed here
      state.slot.emplace(std::move(host));
      return {};
    }
    if (probe.error().kind == DescribeError::Kind::Unauthorized) {
      saw_401 = true;
      if (Clock::now() >= next_exchange) {
        next_exchange = Clock::now() + timing.exchange_gap;
        // If the flag was already set, a watcher is exchanging and this pass leaves it alone.
        // Otherwise this loop has claimed it and must see it cleared: exchange_launch_token does
        // that itself, and the branch without a token does it here.
        if (!token_state->exchanging.exchange(true)) {
          bool have_token;
          {
            std::lock_guard lock(token_state->token_mutex);
            have_token = token_state->token.has_value();
          }
          if (have_token)
            exchange_launch_token(*token_state);
          else
            token_state->exchanging = false;
        }
      }
    }

    auto finished = pending.child.try_wait();
    if (!finished) return util::fail(fmt::format("dsh web 状态检查失败：{}", finished.error()));
    if (*finished) {
      // The child may have quit because another host took the port first. If that one answers, the
      // start succeeds and the slot stays as it was.
      if (describe_host(ep.origin)) return {};
      // Descendants may hold the pipes open; the tail then shows what was read by now.
      wait_for_watchers(*tail, std::chrono::milliseconds(500));
      std::string note = logging ? fmt::format("（完整输出见 {}）", log->path.string()) : std::string();
      return util::fail(fmt::format("dsh web 启动后立即退出（{}）。{}{}", proc::exit_status_text(*finished),
                                    output_text("无输出。"), note));
    }
    // Tested after the probe, so at least one probe is made however short the deadline; a slow
    // probe or exchange can carry the call past it.
    if (Clock::now() < deadline) {
      std::this_thread::sleep_for(timing.poll);
      continue;
    }
    if (describe_host(ep.origin)) return {};  // someone else answers; ours is terminated
    // Remembers a 401 from any pass, so the message can tell a host that refused the sign-in from
    // one that did not answer usefully.
    if (saw_401)
      return util::fail(fmt::format("dsh host 已在 {} 应答但凭据未被接受（401），等待 {} 秒未就绪。{}", ep.origin,
                                    seconds_text(timing.deadline), output_text("输出里未见 launch token。")));
    return util::fail(fmt::format("等待 dsh host 就绪超时（{} 秒，{}）。{}", seconds_text(timing.deadline), ep.origin,
                                  output_text("")));
  }
}

// ---------------------------------------------------------------- managed

void take_and_drop_host_child(DshHostState& state) {
  // The process tree is ended while the lock is held, so managed_origin and free_port wait until
  // that is done.
  std::lock_guard lock(state.slot_mutex);
  state.slot.reset();
}

std::optional<std::string> managed_origin(DshHostState& state) {
  std::lock_guard lock(state.slot_mutex);
  if (!state.slot) return std::nullopt;
  // Returns a copy, since the slot may be emptied once the lock is released.
  return state.slot->origin();
}

dispatch::Reply dsh_host_stop(DshHostState& state, const settings::AppSettings& settings) {
  const auto ep = endpoint_from_settings(settings);
  // Our own child goes first, even when the settings now name a remote host, because it may have
  // been started under earlier settings. With the slot empty, free_port accepts only `dsh web`
  // processes of this user.
  take_and_drop_host_child(state);
  if (!is_loopback_host(ep.host)) return dispatch::error("只能停止本机的 DSH host，远程地址不会被关闭。");
  if (auto freed = free_port(state, ep.port, dsh_bin(settings)); !freed) return dispatch::error(freed.error());
  return json{{"ok", true}};
}

}  // namespace dsh_host

// The output reader of a per-turn agent process: one thread per run that
// waits fairly on the next line, the exit notice, the Codex tick and the drain
// after exit, and then ends the run.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/reader.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"
#include "core/runtime.hpp"

namespace engine::reader {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ojson = nlohmann::ordered_json;

RunReaderContext::~RunReaderContext() {
  // The command's own clean-up: staging paths removed, injection released.
  EngineCommand done;
  done.staging_paths = std::move(staging_paths);
  done.computer_use = std::move(computer_use);
  discard_prepared_command(done);
  if (registry) registry::remove_run_entry_if_current(*registry, run_id, pid);
  job.reset();  // the last holder closes the group: whatever the run left behind ends
}

// ---------------------------------------------------------------- the task

namespace {

struct WakeFd {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
  void wake() const {
    std::uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  }
};

std::string exit_text(const std::optional<platform::process::ExitStatus>& status) {
  if (!status) return "unknown";
  if (status->code) return fmt::format("exit code: {}", *status->code);
  if (status->signal) return fmt::format("signal: {}", *status->signal);
  return "unknown";
}

// What the reader keeps from one line for the next.
constexpr std::size_t kKeptLineBytes = 64 * 1024;
constexpr std::size_t kKeptRecords = 64;

struct Reader {
  RunReaderContext& run;
  RunEventContext ctx;
  std::shared_ptr<TaskHandle> task;
  std::unique_ptr<UsageFollower> usage;  // engines that write their usage beside the output
  bool usage_found = false;
  bool search = false;
  int searches = 0;
  std::vector<EngineRecord> records;  // of the line at hand

  Reader(RunReaderContext& r, std::shared_ptr<TaskHandle> t)
      : run(r), ctx(r.session_id), task(std::move(t)), usage(r.adapter ? r.adapter->usage_follower() : nullptr) {}

  bool ended() const { return ctx.done_emitted || ctx.error_emitted; }

  void normalize(EngineRecord rec) { normalize_engine_record(run, ctx, std::move(rec)); }

  void drain_usage() {
    if (!usage_found) return;
    for (auto& value : usage->read()) normalize(record::Usage{std::move(value)});
  }

  void tick() {
    if (usage_found) {
      drain_usage();
    } else if (search && searches < 20) {
      ++searches;
      if (ctx.session_id) usage_found = usage->find(*ctx.session_id);
    }
  }

  // The line's buffer is the reader's, and the records' vector is kept: a
  // short line then costs no allocation of its own.
  void handle_line(std::string& bytes) {
    // Lines are large at times (up to 16 MiB): copy only what must change.
    if (!util::valid_utf8(bytes)) bytes = util::strict_json::lossy_utf8(bytes);
    handle_text(util::trim_unicode_space_view(bytes));
    bytes.clear();
    if (bytes.capacity() > kKeptLineBytes) bytes.shrink_to_fit();
  }

  void handle_text(std::string_view text) {
    if (text.empty()) return;
    ctx.output_seen = true;
    records.clear();
    std::optional<bool> json_line;
    if (run.adapter) json_line = run.adapter->parse_output_json_line(text, records);
    if (!json_line) json_line = nlohmann::json::accept(text);
    if (!*json_line) {
      // The tail keeps the last 4,096 bytes: a longer text gives the same tail
      // from its last bytes alone.
      std::string_view view(text);
      if (view.size() > kStderrTailBytes + 4) view.remove_prefix(view.size() - kStderrTailBytes - 4);
      std::string piece(view);
      piece.push_back('\n');
      append_stderr_tail(*run.stdout_tail, piece);
    }
    for (auto& r : records)
      if (r.is<record::Session>()) search = true;
    for (auto& r : records) {
      if ((r.is<record::Done>() || r.is<record::Error>()) && !ended() && usage_found) {
        drain_usage();
        if (auto* done = r.get<record::Done>(); done && done->usage)
          done->usage = usage->with_context_window(std::move(*done->usage));
      }
      normalize(std::move(r));
    }
    if (records.capacity() > kKeptRecords) records = {};
  }

  std::optional<platform::process::ExitStatus> wait_exit() {
    if (!run.child) return std::nullopt;
    std::unique_lock lock(run.child->mutex);
    if (!run.child->child) return std::nullopt;
    for (;;) {
      auto st = run.child->child->wait_for(std::chrono::milliseconds(100));
      if (!st) return std::nullopt;
      if (st->has_value()) return **st;
      if (task && task->aborted()) return std::nullopt;
    }
  }

  void end_run(const std::optional<platform::process::ExitStatus>& status) {
    for (auto& p : run.staging_paths) {
      std::error_code ec;
      if (!fs::is_directory(fs::symlink_status(p, ec))) fs::remove(p, ec);
    }
    if (run.registry) {
      registry::forget_kept_alive_run(*run.registry, run.run_id);
      if (ctx.turn_resume_pending) registry::mark_session_runtime_ended(*run.registry, run.run_id);
    }
    std::vector<std::string> keys;
    if (ctx.session_id) keys.push_back(*ctx.session_id);
    keys.push_back(run.run_id);
    for (auto& key : keys) key = registry_key(run, ctx, key);
    if (run.registry)
      for (auto& key : keys) {
        for (auto& id : registry::take_pending_requests(*run.registry, key)) normalize(record::QuestionSettled{id});
        expire_open_plan_reviews(run, ctx, key);
      }
    if (run.registry) {
      for (auto& key : keys) registry::remove_live_session_if_current(*run.registry, key, run.pid);
      if (run.session_id)
        registry::remove_live_session_if_current(*run.registry, registry_key(run, ctx, *run.session_id), run.pid);
    }
    // The agent has exited, but its last error output may still be in the
    // pipe: give the standard-error task a moment to read it (a descendant
    // holding the pipe open cannot keep the run longer than that).
    run.stderr_tail->wait_ended(std::chrono::milliseconds(200));
    auto tail = redact_secrets(util::trim_unicode_space(run.stderr_tail->snapshot()));
    bool success = status && status->success();
    if (!success && !ctx.error_emitted && !tail.empty()) emit("warn", ojson(fmt::format("engine stderr: {}", tail)));
    if (!ended() && !ctx.turn_resume_pending) {
      ojson done = ojson::object();
      done["usage"] = nullptr;
      if (run.cancel && run.cancel->load()) {
        ctx.done_emitted = true;
        emit("done", std::move(done));
      } else if (success && ctx.output_seen && !ctx.pending_failure) {
        ctx.done_emitted = true;
        emit("done", std::move(done));
      } else {
        std::string text = ctx.pending_failure ? *std::exchange(ctx.pending_failure, std::nullopt)
                                               : fmt::format("{} exited with status {}", run.engine, exit_text(status));
        if (!tail.empty()) {
          text += ": " + tail;
        } else {
          auto out_tail = redact_secrets(util::trim_unicode_space(run.stdout_tail->snapshot()));
          if (!out_tail.empty()) text += ": " + out_tail;
        }
        ctx.error_emitted = true;
        emit("error", ojson(std::move(text)));
      }
    }
    if (status && run.sink) ctx.finish(*run.sink, run.run_id, run.engine);
    if (run.sink) run.sink->flush();
  }

  void emit(std::string_view kind, ojson data) {
    if (run.sink) ctx.emit(*run.sink, run.run_id, run.engine, kind, std::move(data));
  }
};

}  // namespace

void run_reader_task(std::unique_ptr<RunReaderContext> run_owned, int stdout_fd, std::shared_ptr<TaskHandle> task,
                     int wake_fd) {
  RunReaderContext& run = *run_owned;
  {
    Reader r(run, task);
    if (run.model || run.effort) r.normalize(record::Launch{run.model, run.effort, run.comparison_model});
    int flags = ::fcntl(stdout_fd, F_GETFL);
    if (flags >= 0) ::fcntl(stdout_fd, F_SETFL, flags | O_NONBLOCK);
    LineReader lines(stdout_fd);
    // The exit notice: the child's pidfd turns readable when it ends.
    int exit_fd = -1;
    if (run.child) {
      std::lock_guard lock(run.child->mutex);
      if (run.child->child && run.child->child->pidfd() >= 0)
        exit_fd = ::fcntl(run.child->child->pidfd(), F_DUPFD_CLOEXEC, 0);
    }
    bool exited = false;  // without a child (a test feeding a pipe) only the end of output ends the loop
    auto next_tick = Clock::now();  // the interval's first tick is immediate
    std::minstd_rand rng(std::random_device{}());
    bool aborted = false;
    std::string line;
    for (;;) {
      if (task && task->aborted()) {
        aborted = true;
        break;
      }
      const auto now = Clock::now();
      const bool tick_on = r.usage && !r.ended();
      const auto drain_deadline = now + std::chrono::milliseconds(200);
      std::array<bool, 4> ready{};  // A line, B exit, C tick, D drain over
      ready[0] = lines.line_buffered();
      ready[2] = tick_on && now >= next_tick;
      if (!ready[0] && !ready[2]) {
        int timeout = -1;
        auto until = [&](Clock::time_point t) {
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
          int v = static_cast<int>(std::max<std::int64_t>(0, ms));
          timeout = timeout < 0 ? v : std::min(timeout, v);
        };
        if (tick_on) until(next_tick);
        if (exited) until(drain_deadline);
        pollfd fds[3] = {{stdout_fd, POLLIN, 0}, {exited ? -1 : exit_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int rc = ::poll(fds, 3, timeout);
        if (rc < 0 && errno != EINTR) break;
        if (task && task->aborted()) {
          aborted = true;
          break;
        }
        if (rc > 0) {
          ready[0] = fds[0].revents != 0;
          ready[1] = fds[1].revents != 0;
        }
        auto after = Clock::now();
        ready[2] = tick_on && after >= next_tick;
        ready[3] = exited && after >= drain_deadline;
      }
      // Fair choice: the polling order starts at a random source on each pass.
      int pick = -1;
      int first = static_cast<int>(rng() % 4);
      for (int k = 0; k < 4; ++k)
        if (ready[(first + k) % 4]) {
          pick = (first + k) % 4;
          break;
        }
      if (pick < 0) continue;
      if (pick == 1) {
        exited = true;
        continue;
      }
      if (pick == 2) {
        next_tick = Clock::now() + std::chrono::milliseconds(500);
        r.tick();
        continue;
      }
      if (pick == 3) break;
      auto outcome = lines.next(line);
      if (outcome == LineReader::Outcome::Pending) continue;
      if (outcome == LineReader::Outcome::End || outcome == LineReader::Outcome::Error) break;
      if (outcome == LineReader::Outcome::TooLong) {
        r.normalize(record::Error{fmt::format("{} emitted a line over {} MiB without a newline; run terminated",
                                              run.engine, kMaxLineBytes / (1024 * 1024))});
        break;
      }
      r.handle_line(line);
    }
    if (exit_fd >= 0) ::close(exit_fd);
    ::close(stdout_fd);
    if (!aborted) {
      r.drain_usage();
      auto status = r.wait_exit();
      if (!(task && task->aborted())) r.end_run(status);
    }
  }
  // The clean-up (staged files removed, the run's entry and group let go)
  // comes before the task says it has finished, so whoever sees it finished
  // finds nothing of the run left.
  run_owned.reset();
  if (task) task->mark_finished();
}

std::shared_ptr<TaskHandle> spawn_reader_task(std::unique_ptr<RunReaderContext> run, int stdout_fd) {
  auto wake = std::make_shared<WakeFd>();
  auto task = std::make_shared<TaskHandle>([wake] { wake->wake(); });
  // A thread of its own: the agent may run for hours and the wait blocks.
  runtime::spawn_thread("run-reader", [run = std::move(run), stdout_fd, task, wake]() mutable {
    run_reader_task(std::move(run), stdout_fd, task, wake->fd);
  });
  return task;
}

}  // namespace engine::reader

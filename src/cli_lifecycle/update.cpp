// The update run: the npm global install or the vendor's install script, its
// output streamed line by line as progress events, and the outcome rules.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "cli_lifecycle/cli_lifecycle.hpp"
#include "core/event_sink.hpp"
#include "core/runtime.hpp"
#include "engine/run/child.hpp"
#include "engine/run/resolve.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "util/ascii.hpp"
#include "util/sha256.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"

namespace cli_lifecycle {

namespace fs = std::filesystem;
namespace proc = platform::process;

namespace {

// Carries out an install or update from choosing the method to probing the resulting version.
// cli_update asks detect_update_kind for the method; a vendor script is first downloaded, compared
// with its pinned hash if there is one, and stored in a temporary folder. Both methods then meet
// in run_streamed, where two pool tasks read the child's pipes while the caller waits for its
// exit. The tasks report through copies of one ProgressReporter that share a sink, and the text
// they collect supplies the detail of a failure message.
constexpr std::string_view kEventName = "cli://update-progress";
// 1,000 characters take at most 4,000 bytes, even where invalid bytes each become one U+FFFD.
constexpr std::size_t kEventHeadBytes = kEventLineChars * 4;
constexpr std::size_t kReadPiece = 64 * 1024;
// How long the readers may go on after the installer ended before what it left
// running (and holding the pipes) is ended with the group.
constexpr milliseconds kLinger{1000};

// At most `chars` Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string text, std::size_t chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The cut falls where the
    // character after the last allowed one begins: "aéb" limited to 2 stops at the "b", byte 3,
    // and leaves "aé" whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count++ == chars) {
      text.resize(i);
      break;
    }
  }
  return text;
}

// An exception from the work is stored and thrown again by get(). Unlike a future from std::async,
// this one does not wait when destroyed, so a caller that must not outrun the work has to wait
// itself.
template <class T>
std::future<T> on_blocking_pool(std::function<T()> work) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  runtime::spawn_blocking([promise, work = std::move(work)] {
    try {
      promise->set_value(work());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future;
}

}  // namespace

// dump() adds the quotes and escapes, so a run id containing quotes cannot break the hand-built
// JSON. A prefix looks like {"runId":"r1","engine":"codex","phase": and emit completes it.
ProgressReporter::ProgressReporter(std::shared_ptr<event_sink::EmitTarget> emitter, std::string run_id,
                                   std::string engine)
    : sink_(event_sink::EventSink::create_slow(std::move(emitter), std::string(kEventName))),
      prefix_("{\"runId\":" + ordered_json(run_id).dump() + ",\"engine\":" + ordered_json(engine).dump() +
              ",\"phase\":") {}

// A full payload reads
// {"runId":"r1","engine":"codex","phase":"stdout","line":"done","exitOk":null}. The line must be
// valid UTF-8, or dump() throws; stream_lines converts its text first. Both readers and the
// waiting thread call this on copies that share the sink.
void ProgressReporter::emit(std::string_view phase, const std::optional<std::string>& line,
                            std::optional<bool> exit_ok) const {
  // The payload's members in their fixed order, the run's part written once: an
  // installer may print hundreds of thousands of lines.
  std::string payload = prefix_;
  payload += ordered_json(phase).dump();
  payload += ",\"line\":";
  payload += line ? ordered_json(*line).dump() : std::string("null");
  payload += ",\"exitOk\":";
  payload += exit_ok ? (*exit_ok ? "true" : "false") : "null";
  payload += '}';
  sink_->push_serialized(std::move(payload));
}

void ProgressReporter::flush_now() const { sink_->flush_now(); }

// Takes over the descriptor and closes it at the end. A line is reported even when it no longer
// fits into the collected text, so the events can hold lines that the answer lacks.
std::string stream_lines(int fd, std::string_view stream, const ProgressReporter& reporter) {
  std::string collected;
  // The current line while it can still be collected whole; past the collection
  // cap only its head is kept (for the event) and the rest dropped up to its feed.
  std::string line;
  std::string head;
  bool oversized = false;
  std::string phase(stream);

  auto finish_line = [&] {
    std::string text;
    if (oversized) {
      text = util::strict_json::lossy_utf8(head);
    } else {
      // Drops the carriage return of a CRLF ending, which would otherwise show up in the event and
      // the collected text.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      text = util::strict_json::lossy_utf8(line);
      // The line feed is not counted here, so the result can reach kCollectCap + 1 bytes. A line
      // that does not fit is left out whole, and a shorter one after it may still be added.
      if (collected.size() + text.size() <= kCollectCap) {
        collected += text;
        collected += '\n';
      }
    }
    reporter.emit(phase, first_chars(std::move(text), kEventLineChars), std::nullopt);
    line.clear();
    head.clear();
    oversized = false;
  };

  std::string buffer(kReadPiece, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal can interrupt the read without the pipe having ended. Other errors are treated like
    // the end, and what was read so far is kept.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto feed = chunk.find('\n');
      auto piece = chunk.substr(0, feed);
      // A line of 1,048,576 bytes plus its carriage return makes 1,048,577 and is still held
      // whole; one byte more switches to keeping the head. This bounds the memory that output
      // without line feeds can take.
      if (!oversized && line.size() + piece.size() > kCollectCap + 1) {  // + 1: a carriage return
        oversized = true;
        head = line.substr(0, kEventHeadBytes);
        // Swapping with an empty string gives the buffer back, whereas clear() would normally keep
        // its capacity of about 1 MiB.
        std::string().swap(line);
      }
      if (oversized) {
        if (head.size() < kEventHeadBytes) head.append(piece.substr(0, kEventHeadBytes - head.size()));
      } else {
        line.append(piece);
      }
      // No line feed left: the piece stays in line or head and the next read continues it.
      if (feed == std::string_view::npos) break;
      finish_line();
      chunk.remove_prefix(feed + 1);
    }
  }
  // Output may end without a line feed; the last partial line is still reported.
  if (oversized || !line.empty()) finish_line();
  ::close(fd);
  return collected;
}

util::Result<CapturedOutput> run_streamed(const engine::ProcessCommand& command, milliseconds limit,
                                          const ProgressReporter& reporter) {
  proc::SpawnOptions options;
  options.program = command.program;
  options.args = command.args;
  options.env = command.env;
  options.stdin_mode = proc::Stdio::Null;
  options.stdout_mode = proc::Stdio::Pipe;
  options.stderr_mode = proc::Stdio::Pipe;
  auto child = TRY(proc::spawn(options));
  auto group = engine::attach_kill_on_close_job(child);
  // Pushed before the readers start, so it precedes the output events of the run.
  reporter.emit("started", std::nullopt, std::nullopt);

  // The readers close these descriptors themselves, so the child object has to give them up first.
  int out_fd = child.release_stdout();
  int err_fd = child.release_stderr();
  // Both pipes are drained at the same time. Read one after the other, the second could fill up
  // and block the installer while the first waits for its end.
  auto out_reader =
      on_blocking_pool<std::string>([out_fd, reporter] { return stream_lines(out_fd, "stdout", reporter); });
  auto err_reader =
      on_blocking_pool<std::string>([err_fd, reporter] { return stream_lines(err_fd, "stderr", reporter); });

  // A background process that inherited a pipe keeps it open after the installer has exited, so
  // the reader sees no end. Each reader gets up to 1,000 ms, about two seconds in total if the
  // first finishes late, before the group is killed.
  auto end_readers = [&] {
    if (out_reader.wait_for(kLinger) != std::future_status::ready ||
        err_reader.wait_for(kLinger) != std::future_status::ready) {
      if (group) group->kill();
    }
  };

  CapturedOutput captured;
  auto waited = child.wait_for(limit);
  if (!waited) {
    engine::registry::kill_process_tree(child);
    if (group) group->kill();
    // Waiting here ensures that no output event is pushed after the error has been returned.
    out_reader.wait();
    err_reader.wait();
    return util::fail(waited.error());
  }
  // An empty optional inside a successful result means that the time limit passed. The exit code
  // then stays empty. The kill is followed by a wait, which reaps the child so that no zombie
  // remains.
  if (!waited->has_value()) {
    captured.timed_out = true;
    engine::registry::kill_process_tree(child);
    (void)child.signal(SIGKILL);
    (void)child.wait();
  } else {
    captured.exit_code = (*waited)->code;
  }
  // Has to come before the get() calls, which block for as long as something holds a pipe open.
  end_readers();
  captured.stdout_text = out_reader.get();
  captured.stderr_text = err_reader.get();
  std::optional<bool> exit_ok;
  // Zero gives true and another code false; an ended child without a code also gives false, as an
  // empty optional does not equal 0. After a timeout the value stays null.
  if (!captured.timed_out) exit_ok = captured.exit_code == 0;
  // Both readers have ended by now, so this is the last event of the run.
  reporter.emit("finished", std::nullopt, exit_ok);
  reporter.flush_now();
  return captured;
}

// The start moves forward past continuation bytes, so the result may be shorter than the limit but
// not longer. With a limit of 3, the five bytes of "aéé" would start inside the first "é";
// skipping to the next character leaves one "é".
std::string output_tail(std::string_view text, std::size_t limit) {
  if (text.size() > limit) {
    std::size_t start = text.size() - limit;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    text.remove_prefix(start);
  }
  return util::trim_unicode_space(text);
}

namespace {

std::string output_detail(const CapturedOutput& out) {
  // Standard error comes last, so when the text is cut to 2,048 bytes it is standard output that
  // goes first.
  auto tail = output_tail(out.stdout_text + "\n" + out.stderr_text, kTailBytes);
  return tail.empty() ? std::string("无输出。") : "输出末尾：" + tail;
}

// The script over HTTPS only (redirects included), certificate checked, at most 1 MiB.
util::Result<std::string> fetch_install_script(const std::string& location, const Services& svc) {
  http::Request request;
  request.url = location;
  request.https_only = true;
  request.ca_file = svc.ca_file;
  request.total_timeout = std::chrono::seconds(120);
  std::string body;
  auto outcome = http::perform(
      request,
      [](long status, const http::Headers&) -> std::optional<std::string> {
        // A returned text aborts the transfer, so the body of an error page is not taken for a
        // script.
        if (status < 200 || status > 299) return fmt::format("HTTP {} {}", status, http::reason_phrase(status));
        return std::nullopt;
      },
      [&](std::string_view chunk) -> std::optional<std::string> {
        // Checked before appending, so the body stays within the cap; exactly 1,048,576 bytes are
        // accepted.
        if (body.size() + chunk.size() > kInstallScriptCap) return std::string("安装脚本超过 1 MiB");
        body.append(chunk);
        return std::nullopt;
      });
  // Looked at first, so that a refusal by the callbacks above is reported in their own words.
  if (outcome.aborted) return util::fail(*outcome.aborted);
  if (outcome.failure) return util::fail(outcome.failure->message);
  if (!outcome.response) return util::fail("no response");
  return body;
}

// A fresh owner-only folder holding the script, removed with everything in it.
class ScriptFolder {
 public:
  // The error_code overload keeps a failed removal from throwing out of the destructor. An empty
  // path means that no folder was made.
  ~ScriptFolder() {
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  util::Result<fs::path> store(std::string_view script, const std::optional<fs::path>& parent) {
    std::error_code ec;
    auto base = parent ? *parent : fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and creates
    // the folder with mode 0700.
    std::string pattern = (base / "orvane-installer-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return util::fail(fmt::format("mkdtemp: {}", std::strerror(errno)));
    // Recorded right after creation, so the destructor also removes the folder when a later step
    // fails.
    dir_ = pattern;
    auto file = dir_ / "install.sh";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return util::fail(fmt::format("create {}: {}", file.string(), std::strerror(errno)));
    auto written = engine::reader::write_all(fd, script);
    ::close(fd);
    // Checked after the close, so the descriptor is released on failure too.
    if (!written) return util::fail(written.error());
    return file;
  }

 private:
  fs::path dir_;
};

util::Result<CapturedOutput> run_native_installer(std::string_view engine, const ProgressReporter& reporter,
                                                  const Services& svc) {
  auto installer = svc.native_installer ? svc.native_installer(engine) : NativeInstaller{};
  auto script = TRY(fetch_install_script(installer.location, svc));
  auto pinned = util::ascii_lower(util::trim_unicode_space(installer.sha256));
  if (!pinned.empty()) {
    // Hashes the same in-memory bytes that are stored below, so what was compared is what gets
    // written.
    auto actual = util::sha256_hex(script);
    if (actual != pinned)
      return util::fail(fmt::format("安装脚本的 SHA-256 不符（应为 {}，实为 {}）", pinned, actual));
  }
  // Must stay in scope until run_streamed returns, because bash reads the script while running it
  // and the destructor deletes it.
  ScriptFolder folder;
  auto file = TRY(folder.store(script, svc.scratch_parent));
  auto bash = proc::find_program("bash");
  engine::ProcessCommand command{bash ? bash->string() : std::string("/bin/bash"), {file.string()}, std::nullopt, {}};
  return run_streamed(child_command(std::move(command), svc), svc.install_limit, reporter);
}

}  // namespace

util::Result<UpdateResult> cli_update(std::string_view engine_arg, const std::string& run_id,
                                      std::shared_ptr<event_sink::EmitTarget> emitter, const Services& svc) {
  auto engine = TRY(validate_engine(engine_arg));
  auto executable = svc.engine_binary(engine);
  ProgressReporter reporter(std::move(emitter), run_id, engine);
  auto kind = detect_update_kind(engine, executable, svc);
  if (!kind) return util::fail(engine + " 不支持一键安装/更新。");

  if (*kind == "npm") {
    auto install = npm_install_command(*npm_package_for_engine(engine), svc);
    auto command = engine::resolve::command_for_executable(install.program);
    command.args.insert(command.args.end(), install.args.begin(), install.args.end());
    auto run = run_streamed(child_command(std::move(command), svc), svc.install_limit, reporter);
    if (!run) return util::fail(fmt::format("无法运行 npm（{}）：{}", install.program, run.error()));
    // Tested before the exit code: a timeout leaves that empty, and an empty optional compares
    // unequal to 0, so it would be reported as a failed install.
    if (run->timed_out) return util::fail("npm 安装超时（420 秒），请检查网络后重试。");
    if (run->exit_code != 0) return util::fail("npm 安装失败。" + output_detail(*run));
  } else {
    auto run = run_native_installer(engine, reporter, svc);
    if (!run) return util::fail("无法运行官方安装脚本：" + run.error());
    if (run->timed_out) return util::fail("安装脚本超时（420 秒），请检查网络后重试。");
    if (run->exit_code != 0) return util::fail("官方安装脚本执行失败。" + output_detail(*run));
  }
  // Success rests on the exit code alone; if the probe finds no version, the result is still ok,
  // with a null version.
  return UpdateResult{true, probe_local_version(executable, svc).version};
}

}  // namespace cli_lifecycle

// The output reader of one terminal: a thread of its own that reads the
// controlling side and pushes whole UTF-8 texts into the `terminal://output` sink.
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "core/runtime.hpp"
#include "platform/exit_signal.hpp"
#include "terminal/terminal.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"

namespace terminal {

namespace {

constexpr std::size_t kReadSize = 8192;
// A pty hands over a few KiB per read: what is already waiting is gathered up
// to about one sink flush before it is cut, so a burst becomes a few large
// payloads rather than many small ones.
constexpr std::size_t kGatherBytes = 64u << 10;
// After the shell has ended on its own, what is still readable is taken, but a
// job left writing into the pty must not keep the reader going for ever.
constexpr int kDrainReads = 128;
// While the channels that hear the output are all behind, the reader looks
// again this often whether one has caught up.
constexpr int kPaceCheckMs = 5;
// A terminal that printed this much has had its payloads made and freed by
// the thousand: when it ends, the allocator is asked to hand the memory back.
constexpr std::size_t kGiveBackAfter = 16u << 20;

// Everything before the text of one payload: {"id":<id>,"data":
std::string payload_prefix(const std::string& id) {
  return "{\"id\":" + nlohmann::ordered_json(id).dump() + ",\"data\":";
}

enum class Step { More, End, Failed };

// The kernel's sched_attr, which glibc does not declare.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime, deadline, period;
  std::uint32_t util_min, util_max;
};

// The slice asked for the reader: the least the kernel grants.
constexpr std::uint64_t kReaderSliceNs = 100'000;

// A pty gives its reader a few KiB a wake-up, and the program writing into it
// runs at the rate that reader drains it. The reader shares its core with the
// socket's writer and the page, and woken behind one of them it used to wait
// out that one's slice while the pty filled. A short slice lets the scheduler
// run it at once when it wakes (it runs for microseconds a wake-up, far within
// the slice); its weight, and so its share of the core, stay as they were.
// Only the slice changes: policy and niceness are read first and kept. A
// kernel without custom slices, or one that refuses, leaves the thread as it
// was.
void ask_for_short_slice() {
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return;
  if (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH) return;
  attr.size = sizeof attr;
  attr.flags = 0;
  attr.runtime = kReaderSliceNs;
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

}  // namespace

void cut_output(std::string& pending, const std::function<void(std::string_view)>& emit) {
  std::size_t start = 0;
  std::string_view all = pending;
  while (start < all.size()) {
    std::string_view rest = all.substr(start);
    std::size_t valid = util::valid_utf8_prefix(rest);
    if (valid > 0) emit(rest.substr(0, valid));
    start += valid;
    if (start == all.size()) break;
    // A sequence cut by the end of the buffer waits for its remaining bytes;
    // one that no byte can complete any more is dropped.
    std::size_t bad = util::invalid_utf8_length(all, start);
    auto lead = static_cast<unsigned char>(all[start]);
    std::size_t need = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (need && start + bad == all.size() && bad < need) break;
    start += std::min(bad, all.size() - start);
  }
  pending.erase(0, start);
}

namespace {

struct Reader {
  std::shared_ptr<event_sink::EventSink> sink;
  std::shared_ptr<TerminalTable> table;
  std::string id;
  SessionPtr session;
  int fd;
  int pidfd;
  std::string prefix;
  std::string pending;
  std::size_t read_total = 0;

  // The payload is escaped straight into the sink's batch: no payload of its
  // own is made and copied for each text.
  void emit(std::string_view text) {
    if (text.empty()) return;
    sink->push_written(prefix.size() + text.size() + text.size() / 16 + 8, [&](std::string& out) {
      out += prefix;
      util::append_json_string(out, text);
      out += '}';
    });
  }

  void cut() {
    cut_output(pending, [this](std::string_view t) { emit(t); });
  }

  // One read onto the end of the pending buffer, whose new room is never
  // cleared first. It asks for all the room up to the gathering limit and a
  // read beyond it, so that what a pty has waiting comes in one call, while
  // what is gathered before a cut stays as bounded as reads of kReadSize
  // would leave it.
  ssize_t read_more() {
    ssize_t n = 0;
    std::size_t had = pending.size();
    std::size_t room = kGatherBytes + kReadSize - std::min(had, kGatherBytes);
    pending.resize_and_overwrite(had + room, [&](char* p, std::size_t) {
      n = ::read(fd, p + had, room);
      return had + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n > 0) read_total += static_cast<std::size_t>(n);
    return n;
  }

  // Reads straight into the pending buffer. One call: more to come, the end of
  // output (0 bytes, EIO: no holder of the child side is left), or a failure;
  // what was gathered before an end or a failure is still cut.
  Step read_once() {
    for (;;) {
      ssize_t n = read_more();
      if (n > 0) {
        if (pending.size() < kGatherBytes) continue;
        cut();
        return Step::More;
      }
      int err = errno;
      cut();
      if (n == 0 || err == EIO) return Step::End;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return Step::More;
      return Step::Failed;
    }
  }

  // Every channel that hears the output has half its bound or more waiting:
  // what is read now would only be dropped for them. The pty is left unread
  // meanwhile, so the program writing into it waits, as it does for a
  // terminal whose screen cannot keep up.
  bool paced() const {
    const auto& emitter = sink->emitter();
    return emitter && emitter->uptake() == event_sink::Uptake::Behind;
  }

  bool run() {
    pending.reserve(kGatherBytes + kReadSize);
    pollfd p[4] = {{fd, POLLIN, 0}, {session->wake_fd(), POLLIN, 0}, {pidfd, POLLIN, 0},
                   {platform::exit_signal::fd(), POLLIN, 0}};
    for (;;) {
      const bool hold = paced();
      // Held, the pty still reports its end (a hang-up needs no asking).
      p[0].events = hold ? 0 : POLLIN;
      int rc = ::poll(p, 4, hold ? kPaceCheckMs : -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return true;
      }
      if (rc == 0) continue;
      if (p[1].revents || p[3].revents) return false;  // closed, or the exit: nothing more is delivered
      if (p[0].revents) {
        Step s = read_once();
        if (s == Step::End) return false;
        if (s == Step::Failed) return true;
        continue;
      }
      if (p[2].revents) {
        // The shell has ended while something else may still hold the child side.
        for (int i = 0; i < kDrainReads; ++i) {
          if (read_more() <= 0) break;
          if (pending.size() >= kGatherBytes) cut();
        }
        cut();
        return false;
      }
    }
  }
};

}  // namespace

void spawn_output_reader(std::shared_ptr<event_sink::EventSink> sink, std::shared_ptr<TerminalTable> table,
                         std::string id, SessionPtr session, int read_fd, int pidfd) {
  auto reader = std::make_unique<Reader>(
      Reader{std::move(sink), std::move(table), std::move(id), std::move(session), read_fd, pidfd, {}, {}});
  reader->prefix = payload_prefix(reader->id);
  runtime::spawn_thread("terminal-out", [r = std::move(reader)]() mutable {
    ask_for_short_slice();
    bool failed = r->run();
    ::close(r->fd);
    ::close(r->pidfd);
    finish_session(r->id, r->session, *r->table, failed);
    if (r->read_total >= kGiveBackAfter) runtime::give_back_free_memory();
  });
}

void finish_session(const std::string& id, const SessionPtr& session, TerminalTable& table, bool read_failed) {
  // A failed read terminates the shell; after an end of output the shell has
  // ended (or let go of its terminal), and the controlling side is closed as a
  // close does, so jobs still holding the child side are hung up too.
  if (read_failed)
    kill_session(session);
  else
    hang_up_session(session);
  std::lock_guard lock(table.mutex);
  auto it = table.sessions.find(id);
  if (it != table.sessions.end() && it->second == session) table.sessions.erase(it);
}

}  // namespace terminal

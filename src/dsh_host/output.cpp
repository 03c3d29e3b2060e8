/*
 * Reads a started host's output, keeps a short tail of it for error messages and a log on disk,
 * and turns the launch token found in it into a stored sign-in. A watcher thread per stream cuts
 * the bytes into lines and sends them through process_line, which writes the redacted text to log
 * and tail before the raw line is searched for a token. The watchers of one host share the tail,
 * the sink and the token state, each with its own mutex. The exchanging flag admits one exchange
 * at a time, and whoever sets it is responsible for having it cleared.
 */
#include "dsh_host/output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dsh_host/credentials.hpp"
#include "dsh_host/rpc.hpp"
#include "core/runtime.hpp"
#include "platform/exit_signal.hpp"
#include "platform/http_client.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace dsh_host {

namespace {

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// In UTF-8 the later bytes of a character have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80, while the
// first byte 0xC3 gives 0xC0.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first character boundary at or after `at`.
std::size_t boundary_from(std::string_view text, std::size_t at) {
  while (at < text.size() && continuation_byte(text[at])) ++at;
  return at;
}

int open_log_file(const fs::path& path) {
  // O_APPEND keeps what an existing file holds, and O_CLOEXEC keeps the descriptor out of programs
  // started later. The mode 0600 takes effect only when the file is created.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// A write may take only part of the bytes, so the loop goes on with the rest and repeats calls
// broken off by a signal. On false, some bytes may already be in the file.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

// "dsh-host-1700000000.log" gives 1700000000. A name without digits, with other characters between
// prefix and suffix, or with a number beyond 64 bits gives none, and so does a rotated
// "dsh-host-5.log.1".
std::optional<std::uint64_t> log_number(const std::string& name) {
  static constexpr std::string_view kPrefix = "dsh-host-", kSuffix = ".log";
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return std::nullopt;
  std::string_view digits(name.data() + kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

void prune_logs(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::pair<std::uint64_t, fs::path>> logs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto n = log_number(it->path().filename().string())) logs.emplace_back(*n, it->path());
  }
  // Sorted by the number in the name, newest first, because text order would put 9 after 10.
  std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kKeptLogs; i < logs.size(); ++i) {
    // The rotated file has to go together with its log: log_number does not accept its name, so no
    // later pass would find it.
    fs::remove(rotated_log_path(logs[i].second), ec);
    fs::remove(logs[i].second, ec);
  }
}

// One exchange attempt: the cookie on a 303 with a readable Set-Cookie.
std::optional<std::string> try_exchange(const std::string& origin, const std::string& token) {
  const HostClient& client = exchange_client_for(origin);
  http::Request req;
  req.url = fmt::format("{}/?token={}", origin, token);
  req.connect_timeout = client.connect_timeout;
  req.total_timeout = client.total_timeout;
  req.follow_redirects = client.follow_redirects;
  req.use_proxy_env = client.use_proxy;
  req.pool = client.pool;
  long status = 0;
  http::Headers headers;
  // Returning a text from the head callback aborts the transfer, so an abort with exactly this
  // text is the expected outcome and any other abort is a failure.
  static const std::string kStop = "head read";
  auto outcome = http::perform(req, [&](long s, const http::Headers& h) -> std::optional<std::string> {
    status = s;
    headers = h;
    return kStop;  // the body is not read
  });
  if (outcome.failure || (outcome.aborted && *outcome.aborted != kStop)) return std::nullopt;
  if (status != 303) return std::nullopt;
  const std::string* set_cookie = nullptr;
  for (auto& [name, value] : headers) {
    // Header names ignore case, so the received name is lowered before comparing. The first match
    // is used.
    if (name.size() == 10 && std::equal(name.begin(), name.end(), "set-cookie", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      set_cookie = &value;
      break;
    }
  }
  if (!set_cookie) return std::nullopt;
  // Accepts tab and 0x20 to 0x7e. A value with other control characters or non-ASCII bytes is
  // refused whole, as the cookie is later sent back as a header value.
  bool visible = std::all_of(set_cookie->begin(), set_cookie->end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c < 0x7f);
  });
  if (!visible) return std::nullopt;
  // "sid=abc; Path=/; HttpOnly" gives "sid=abc". Without a semicolon find returns npos and substr
  // takes the whole value.
  std::string pair = util::trim_unicode_space(std::string_view(*set_cookie).substr(0, set_cookie->find(';')));
  if (pair.empty()) return std::nullopt;
  return pair;
}

void process_line(std::string_view line, OutputTail& tail, LaunchTokenState& state, HostLogSink* log) {
  // Not UTF-8: skipped whole (not logged, not in the tail, no token check);
  // the next line is read as usual.
  if (!util::valid_utf8(line)) return;
  std::string shown = redact_launch_token(line);
  if (log) write_log_line(*log, shown);
  append_to_tail(tail, shown);
  // Comes last because it can block this reader for a whole exchange; by then the line is already
  // in the log and the tail.
  handle_token_line(line, state);
}

}  // namespace

std::optional<std::string> find_launch_token(std::string_view line) {
  static constexpr std::string_view kKey = "token=";
  std::size_t from = 0;
  while (true) {
    auto at = line.find(kKey, from);
    if (at == std::string_view::npos) return std::nullopt;
    from = at + kKey.size();
    if (at != 0 && line[at - 1] != '?' && line[at - 1] != '&') continue;
    std::size_t end = from;
    while (end < line.size() && token_char(line[end])) ++end;
    if (end > from) return std::string(line.substr(from, end - from));
  }
}

std::string redact_launch_token(std::string_view line) {
  // Uses the same search as the exchange, so a line that yields a token is replaced as a whole.
  if (find_launch_token(line)) return std::string(kRedactedLine);
  return std::string(line);
}

void append_to_tail(OutputTail& tail, std::string_view text) {
  std::lock_guard lock(tail.mutex);
  if (text.size() >= kTailBytes) {
    // the cut falls inside the new text: what is before it would be dropped
    tail.text.assign(text.substr(boundary_from(text, text.size() - kTailBytes)));
    return;
  }
  tail.text.append(text);
  // The cut moves forward to a character boundary, so the tail may be a few bytes shorter than
  // kTailBytes but not longer.
  if (tail.text.size() > kTailBytes) tail.text.erase(0, boundary_from(tail.text, tail.text.size() - kTailBytes));
}

std::string output_tail_text(OutputTail& tail) {
  std::lock_guard lock(tail.mutex);
  // Output of nothing but white space becomes empty, which lets start_host show its own wording
  // instead.
  return util::trim_unicode_space(tail.text);
}

// Runs when the last holder lets go, which is normally the later of the two watchers.
HostLogSink::~HostLogSink() {
  if (fd >= 0) ::close(fd);
}

fs::path rotated_log_path(const fs::path& path) {
  // "dsh-host-5.log" becomes "dsh-host-5.log.1", and a name without extension such as "x" becomes
  // "x.log.1".
  fs::path out = path;
  if (path.has_extension())
    out += ".1";
  else
    out.replace_extension("log.1");
  return out;
}

std::shared_ptr<HostLogSink> open_log_sink() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives no usable file number, so there is no sink; log_open treats null
  // as no logging.
  if (now.count() < 0) return nullptr;
  return open_log_sink_at(log_dir(), std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
}

// Does not return null: if the file cannot be opened, the sink comes back with a negative fd and
// log_open reports it as closed. Two starts within the same second append to one file.
std::shared_ptr<HostLogSink> open_log_sink_at(const fs::path& dir, std::uint64_t seconds) {
  auto sink = std::make_shared<HostLogSink>();
  sink->path = dir / fmt::format("dsh-host-{}.log", seconds);
  prune_logs(dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) {
    // the host's output may carry secrets: owner only, like the rest of the home
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    ec.clear();
    sink->fd = open_log_file(sink->path);
  }
  if (sink->fd < 0) {
    diag::warn(diag::Component::dsh, "host log disabled (cannot open {})", sink->path.c_str());
    return sink;
  }
  struct ::stat st;
  // Bytes already in the file count towards the rotation limit.
  if (::fstat(sink->fd, &st) == 0) sink->written = std::uint64_t(st.st_size);
  return sink;
}

void write_log_line(HostLogSink& sink, std::string_view text) {
  std::lock_guard lock(sink.mutex);
  // The size is tested before writing, so a file may pass the limit by its last line. The rename
  // replaces an earlier rotated file. If it fails, the same file is opened again and the count
  // restarts at 0, which puts off the next try until another kLogRotateBytes are written.
  if (sink.written.load() > kLogRotateBytes) {
    if (sink.fd >= 0) ::close(sink.fd);
    std::error_code ec;
    fs::rename(sink.path, rotated_log_path(sink.path), ec);
    sink.fd = open_log_file(sink.path);
    sink.written = 0;
  }
  if (sink.fd < 0) return;
  if (!write_all(sink.fd, text)) {
    diag::warn(diag::Component::dsh, "host log write failed; sink disabled");
    ::close(sink.fd);
    // Later calls stop at the fd test above, so one failed write ends logging for this host.
    sink.fd = -1;
    return;
  }
  sink.written += text.size();
}

void handle_token_line(std::string_view line, LaunchTokenState& state) {
  // The flag is claimed before the line is searched. While another thread is exchanging, the line
  // is passed over, even if it holds a token.
  if (state.exchanging.exchange(true)) return;
  auto token = find_launch_token(line);
  if (!token) {
    state.exchanging = false;
    return;
  }
  {
    std::lock_guard lock(state.token_mutex);
    // Kept after the exchange too, so that start_host can try the same token again when a probe
    // still meets a 401.
    state.token = std::move(token);
  }
  exchange_launch_token(state);
}

// The caller must have set exchanging; every return path here clears it.
void exchange_launch_token(LaunchTokenState& state) {
  std::optional<std::string> token;
  {
    std::lock_guard lock(state.token_mutex);
    // Copied so that token_mutex is not held during the requests and pauses.
    token = state.token;
  }
  if (!token) {
    state.exchanging = false;
    return;
  }
  for (int attempt = 0; attempt < state.timing.attempts; ++attempt) {
    if (auto cookie = try_exchange(state.origin, *token)) {
      // Stored before the flag is cleared, so whoever finds the flag free afterwards also finds
      // the attempt to save finished.
      persist_credentials(state.origin, HostCredentials{std::move(*cookie), *token});
      state.exchanging = false;
      return;
    }
    std::this_thread::sleep_for(state.timing.pause);
  }
  diag::warn(diag::Component::dsh, "launch token exchange failed; keeping probe-driven fallback");
  state.exchanging = false;
}

void read_host_output(int fd, std::shared_ptr<OutputTail> tail, std::shared_ptr<LaunchTokenState> state,
                      std::shared_ptr<HostLogSink> log) {
  std::string pending;
  std::vector<char> buf(64 * 1024);
  bool ended = false;
  std::size_t searched = 0;  // no line feed before this offset of `pending`
  while (true) {
    std::size_t start = 0;
    // Only the new bytes are searched at first: with "ab" pending and "c\nd" just read, the search
    // starts at 2, passes on "abc\n" and leaves "d".
    for (auto nl = pending.find('\n', searched); nl != std::string::npos; nl = pending.find('\n', start)) {
      process_line(std::string_view(pending).substr(start, nl + 1 - start), *tail, *state, log.get());
      start = nl + 1;
    }
    // a line that has grown to the limit without a line feed is cut there,
    // at a character boundary when one is near
    while (pending.size() - start > kMaxLineBytes) {
      std::string_view rest = std::string_view(pending).substr(start);
      std::size_t cut = kMaxLineBytes;
      // A UTF-8 character has at most four bytes, so its start lies no more than three back.
      // rest[cut] exists because rest is longer than the limit.
      for (std::size_t back = 0; back < 4 && cut - back > 0; ++back)
        if (!continuation_byte(rest[cut - back])) {
          cut -= back;
          break;
        }
      process_line(rest.substr(0, cut), *tail, *state, log.get());
      start += cut;
    }
    pending.erase(0, start);
    searched = pending.size();
    // Tested after the splitting, so a last line without a line feed is still processed before the
    // loop ends.
    if (ended) {
      if (!pending.empty()) process_line(pending, *tail, *state, log.get());
      break;
    }
    // The exit ends the watch even when something the host left behind still
    // holds its output open.
    pollfd p[2] = {{fd, POLLIN, 0}, {platform::exit_signal::fd(), POLLIN, 0}};
    // After an interrupted poll both revents are still 0, so the loop simply polls again.
    if (::poll(p, 2, -1) < 0 && errno != EINTR) {
      ended = true;
      continue;
    }
    // The exit takes precedence over waiting data, so output not yet read is dropped.
    if (p[1].revents) {
      ended = true;
      continue;
    }
    if (!p[0].revents) continue;
    // A closed pipe also gets here, as poll reports a hang-up without being asked; read then
    // returns what is left and after that 0.
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ended = true;  // the end of the stream, or a read failure
    else
      pending.append(buf.data(), std::size_t(n));
  }
  ::close(fd);
}

void watch_host_output(int fd, std::shared_ptr<OutputTail> tail, std::shared_ptr<LaunchTokenState> state,
                       std::shared_ptr<HostLogSink> log) {
  if (tail) {
    std::lock_guard lock(tail->mutex);
    // Counted before the thread exists, so a wait that begins right after this call cannot take a
    // watcher that has not started for a finished one.
    ++tail->open_watchers;
  }
  runtime::spawn_thread("dsh-host-out", [fd, tail = std::move(tail), state = std::move(state), log = std::move(log)]() mutable {
    // tail is copied, not moved, because the count below still needs it.
    read_host_output(fd, tail, std::move(state), std::move(log));
    if (tail) {
      std::lock_guard lock(tail->mutex);
      --tail->open_watchers;
      tail->drained.notify_all();
    }
  });
}

bool wait_for_watchers(OutputTail& tail, std::chrono::milliseconds limit) {
  std::unique_lock lock(tail.mutex);
  // Returns at once when no watcher is open, and false when the limit passes first.
  return tail.drained.wait_for(lock, limit, [&] { return tail.open_watchers == 0; });
}

}  // namespace dsh_host

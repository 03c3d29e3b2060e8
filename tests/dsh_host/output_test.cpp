// The host's output: token lines, the tail, the log files and the watchers
// reading real pipes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "dsh_host/credentials.hpp"
#include "dsh_host/output.hpp"
#include "fake_host.hpp"
#include "support/loopback_port.hpp"
#include "util/utf8.hpp"
#include "support/sanitizer_allowance.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;

// Each row goes through both functions, so they must agree on what counts as a token. Where the
// finder returns one, the whole line is replaced; otherwise the line comes back byte for byte. The
// second row has no line feed, yet its replacement ends in one.
TEST(DshOutput, TokenFinderAndRedaction) {
  struct Row {
    const char* line;
    std::optional<std::string> token;
  };
  Row rows[] = {
      {"  ready: http://127.0.0.1:3080/?token=aB3-_x9\n", "aB3-_x9"},
      {"token=first rest", "first"},
      {"mytoken=abc\n", std::nullopt},                      // ends a longer word
      {"see ?token= abc\n", std::nullopt},                  // followed by a space
      {"x?token=&y\n", std::nullopt},                       // empty value
      {"atoken=no&token=yes!\n", "yes"},                    // the later one after '&' counts
      {"?token=a.b", "a"},                                  // the run stops at other characters
      {"http://h/?q=1&token=\xE4\xB8\xAD", std::nullopt},   // not ASCII
      {"no token here\n", std::nullopt},
  };
  for (auto& row : rows) {
    EXPECT_EQ(dsh_host::find_launch_token(row.line), row.token) << row.line;
    auto redacted = dsh_host::redact_launch_token(row.line);
    if (row.token)
      EXPECT_EQ(redacted, "=== [redacted] launch token line ===\n");
    else
      EXPECT_EQ(redacted, row.line);
  }
  // The replacement checked above is 36 characters plus a line feed.
  EXPECT_EQ(dsh_host::kRedactedLine.size(), 37u);
}

TEST(DshOutput, TailKeepsTheLast8KiBAtACharacterBoundary) {
  dsh_host::OutputTail tail;
  std::string all;
  // These lines add up to 22,890 bytes, so the tail has to drop old text again and again, not just
  // once.
  for (int i = 0; i < 3000; ++i) {
    std::string line = "行" + std::to_string(i) + "\n";  // three-byte characters among ASCII
    dsh_host::append_to_tail(tail, line);
    all += line;
  }
  ASSERT_GT(all.size(), 2 * 8192u);
  ASSERT_LE(tail.text.size(), 8192u);
  // A cut at 8192 bytes can land inside a three-byte character. Dropping the rest of that
  // character costs at most two bytes, hence 8190.
  EXPECT_GE(tail.text.size(), 8190u);
  EXPECT_TRUE(util::valid_utf8(tail.text));
  EXPECT_TRUE(all.ends_with(tail.text));
  // one piece larger than the tail
  std::string big(3, 'a');
  // This makes 3 + 5000 * 2 = 10,003 bytes, so nothing of the earlier lines may survive. With
  // two-byte characters a cut loses at most one byte, which gives the bound of 8191.
  for (int i = 0; i < 5000; ++i) big += "é";
  dsh_host::append_to_tail(tail, big);
  EXPECT_TRUE(util::valid_utf8(tail.text));
  EXPECT_TRUE(big.ends_with(tail.text));
  EXPECT_GE(tail.text.size(), 8191u);
  // Set directly, without append_to_tail, to show that the text is trimmed at both ends, line
  // feeds included.
  tail.text = "  \n last words \n";
  EXPECT_EQ(dsh_host::output_tail_text(tail), "last words");
}

// The suffix goes after .log, and a name without an extension gets .log first.
TEST(DshOutput, RotatedPath) {
  EXPECT_EQ(dsh_host::rotated_log_path("/a/dsh-host-5.log"), fs::path("/a/dsh-host-5.log.1"));
  EXPECT_EQ(dsh_host::rotated_log_path("/a/noext"), fs::path("/a/noext.log.1"));
}

// A pipe whose read end a watcher reads on a thread of the test.
struct Pipe {
  // -1 marks an end that this object no longer holds, or never got.
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    // A constructor cannot use a fatal ASSERT, which returns from the function. O_CLOEXEC keeps
    // the ends out of executed programs, where an inherited write end would hold back end of file.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  // The system call may take fewer bytes than offered, so the rest is sent in a loop. It blocks
  // while the pipe is full, so long text needs a running watcher. A failed ASSERT leaves only this
  // function, not the test.
  void write(std::string_view s) {
    while (!s.empty()) {
      auto n = ::write(w, s.data(), s.size());
      ASSERT_GT(n, 0);
      s.remove_prefix(std::size_t(n));
    }
  }
  // Closing the write end is what gives the watcher its end of file. The reset to -1 turns the
  // destructor's later call into a no-op.
  void close() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  ~Pipe() { close(); }
};

// Holds what the watchers of one host share: tail, token state and log. Calling start twice gives
// two watchers over the same three objects. home must stay the first member, because log is opened
// below its folder during construction.
struct Watched {
  dsh_test::ScratchHome home;
  std::shared_ptr<dsh_host::OutputTail> tail = std::make_shared<dsh_host::OutputTail>();
  // nothing answers this origin: a token line's exchange fails fast
  std::shared_ptr<dsh_host::LaunchTokenState> state = std::make_shared<dsh_host::LaunchTokenState>(
      "http://127.0.0.1:" + std::to_string(testing_support::closed_port()),
      dsh_host::ExchangeTiming{1, std::chrono::milliseconds(1)});
  std::shared_ptr<dsh_host::HostLogSink> log = dsh_host::open_log_sink_at(home.dir.path() / "logs", 100);
  // Hands the read end over to the thread and clears it in the pipe, so the descriptor has one
  // owner. The thread keeps its own copies of the shared pointers.
  std::thread start(Pipe& p) {
    int fd = p.r;
    p.r = -1;
    return std::thread(dsh_host::read_host_output, fd, tail, state, log);
  }
};

TEST(DshWatcher, LogsRedactedLinesAndTail) {
  Watched w;
  Pipe out;
  auto t = w.start(out);
  // The last piece has no line feed, so it can only be recognized as finished at end of file.
  out.write("starting\nlistening http://127.0.0.1:9/?token=abc-DEF_1\nno newline at the end");
  // The close must come before the join: the watcher reads until end of file, and the join would
  // otherwise wait forever.
  out.close();
  t.join();
  std::string expected = "starting\n=== [redacted] launch token line ===\nno newline at the end";
  EXPECT_EQ(read_file(w.log->path), expected);
  EXPECT_EQ(w.tail->text, expected);
  // The state gets the real token, while log and tail hold only the replacement line.
  EXPECT_EQ(w.state->token, "abc-DEF_1");
  // The exchange with the closed port must be over, here by failing, once the watcher has
  // returned.
  EXPECT_FALSE(w.state->exchanging);
  struct ::stat st;
  ASSERT_EQ(::stat(w.log->path.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: owner only, for the file and
  // below for its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(w.log->path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DshWatcher, StdoutAndStderrShareOneLog) {
  Watched w;
  Pipe out, err;
  auto a = w.start(out);
  auto b = w.start(err);
  // One stream is written here and the other on the test's own thread, so both watchers write to
  // the sink at the same time. Together they send under 200 KB, far below the 4 MiB rotation
  // limit, so one file holds everything.
  std::thread wa([&] {
    for (int i = 0; i < 2000; ++i) out.write("out " + std::to_string(i) + " " + std::string(40, 'o') + "\n");
    out.close();
  });
  for (int i = 0; i < 2000; ++i) err.write("err " + std::to_string(i) + " " + std::string(40, 'e') + "\n");
  err.close();
  wa.join();
  a.join();
  b.join();
  std::ifstream in(w.log->path);
  int outs = 0, errs = 0, next_out = 0, next_err = 0;
  for (std::string line; std::getline(in, line);) {
    // whole lines, each stream in its own order
    if (line.starts_with("out ")) {
      // The counter makes a lost, repeated or swapped line fail. A torn line fails too, since
      // whatever does not start with "out " must be the next err line.
      EXPECT_EQ(line, "out " + std::to_string(next_out++) + " " + std::string(40, 'o'));
      ++outs;
    } else {
      EXPECT_EQ(line, "err " + std::to_string(next_err++) + " " + std::string(40, 'e'));
      ++errs;
    }
  }
  EXPECT_EQ(outs, 2000);
  EXPECT_EQ(errs, 2000);
}

TEST(DshWatcher, SkipsALineThatIsNotUtf8AndKeepsReading) {
  Watched w;
  Pipe out;
  auto t = w.start(out);
  // The bytes ff and fe occur nowhere in valid UTF-8. The line also carries a token, to show that
  // it is dropped before the token check.
  out.write("before\n\xff\xfe broken ?token=zzz\n");
  // far more than a pipe holds: the writer only finishes if the watcher reads on
  std::string later;
  for (int i = 0; i < 5000; ++i) later += "later line " + std::to_string(i) + "\n";
  out.write(later);
  out.close();
  t.join();
  // An exact match: no placeholder stands in for the dropped line.
  EXPECT_EQ(read_file(w.log->path), "before\n" + later);
  EXPECT_EQ(w.tail->text.find("broken"), std::string::npos);
  EXPECT_FALSE(w.state->token);  // the broken line was not checked for a token
}

// VmHWM is the peak resident memory of the process, so a short spike between two calls still shows
// in their difference. stol skips the blanks after the label and stops at the unit.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

TEST(DshWatcher, OutputWithoutLineFeedsStaysBounded) {
  Watched w;
  Pipe out;
  auto t = w.start(out);
  std::string chunk(64 * 1024, 'x');
  // warm up allocations, then measure the peak over 10 MB
  out.write(chunk);
  auto before = peak_rss_kib();
  // 160 chunks of 64 KiB are 10 MiB without a single line feed.
  for (int i = 0; i < 160; ++i) out.write(chunk);
  out.close();
  t.join();
  auto grown = peak_rss_kib() - before;
  // Holding the whole input would grow the peak by about 10 MiB, well past the 6 MiB allowed. The
  // shift turns the allowance from bytes into KiB.
  EXPECT_LT(grown, 6 * 1024 + long(testing_support::sanitizer::resident_allowance() >> 10))
      << "peak memory grew by " << grown << " KiB";
  // logged in 1 MiB pieces, rotated past 4 MiB
  auto logged = fs::file_size(w.log->path) + fs::file_size(dsh_host::rotated_log_path(w.log->path));
  // The file_size call above throws for a missing file, so this also demands that a rotation took
  // place.
  EXPECT_GT(logged, 4u * 1024 * 1024);
  // A file at exactly 4 MiB still takes one more piece of 1 MiB, hence 5 MiB.
  EXPECT_LE(fs::file_size(w.log->path), 5u * 1024 * 1024);
  EXPECT_EQ(w.tail->text, std::string(8192, 'x'));
}

// Pieces of a long line are cut between characters, so none is lost as "not UTF-8".
TEST(DshWatcher, LongLinePiecesKeepWholeCharacters) {
  Watched w;
  Pipe out;
  auto t = w.start(out);
  // Each two-byte character starts at an odd offset, so byte 1,048,576 is the second half of one.
  std::string text = "a";  // puts the 1 MiB marks inside two-byte characters
  while (text.size() < 3 * 1024 * 1024) text += "é";
  std::thread writer([&] {
    out.write(text);
    out.close();
  });
  // The watcher can be joined first because the writer thread closes the pipe itself.
  t.join();
  writer.join();
  std::string logged = read_file(w.log->path);
  // The rotated file holds the older part, so it goes in front.
  if (fs::exists(dsh_host::rotated_log_path(w.log->path)))
    logged = read_file(dsh_host::rotated_log_path(w.log->path)) + logged;
  EXPECT_EQ(logged.size(), text.size());
  // Comparing outside EXPECT_EQ keeps a mismatch from printing 3 MiB of text.
  EXPECT_TRUE(logged == text);
}

TEST(DshLog, PrunesToTheEightNewest) {
  dsh_test::ScratchHome home;
  auto dir = home.dir.path() / "logs";
  fs::create_directories(dir);
  // Ten logs, 100 to 1000, each with a rotated partner. Sorted as text, 1000 would follow 100 and
  // be pruned with it.
  for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) {
    testing_support::write_file(dir / ("dsh-host-" + std::to_string(n * 100) + ".log"), "x");
    testing_support::write_file(dir / ("dsh-host-" + std::to_string(n * 100) + ".log.1"), "y");
  }
  for (auto* other : {"notes.txt", "dsh-host-abc.log", "dsh-host-.log", "dsh-host-5.txt"})
    testing_support::write_file(dir / other, "keep");
  // The new file does not count among the eight: 300 to 1000 stay, and 2000 is added.
  auto sink = dsh_host::open_log_sink_at(dir, 2000);
  ASSERT_TRUE(sink);
  for (int n : {100, 200}) {
    EXPECT_FALSE(fs::exists(dir / ("dsh-host-" + std::to_string(n) + ".log")));
    EXPECT_FALSE(fs::exists(dir / ("dsh-host-" + std::to_string(n) + ".log.1")));
  }
  for (int n = 3; n <= 10; ++n) {
    EXPECT_TRUE(fs::exists(dir / ("dsh-host-" + std::to_string(n * 100) + ".log")));
    EXPECT_TRUE(fs::exists(dir / ("dsh-host-" + std::to_string(n * 100) + ".log.1")));
  }
  for (auto* other : {"notes.txt", "dsh-host-abc.log", "dsh-host-.log", "dsh-host-5.txt"})
    EXPECT_TRUE(fs::exists(dir / other)) << other;
  EXPECT_TRUE(fs::exists(dir / "dsh-host-2000.log"));
  // the same second again appends to the file
  dsh_host::write_log_line(*sink, "one\n");
  auto again = dsh_host::open_log_sink_at(dir, 2000);
  // The count starts from the size found on disk, the 4 bytes of "one\n", so the rotation limit
  // also covers text from an earlier opening.
  EXPECT_EQ(again->written, 4u);
}

TEST(DshLog, RotatesPast4MiBBeforeTheNextLine) {
  dsh_test::ScratchHome home;
  auto sink = dsh_host::open_log_sink_at(home.dir.path() / "logs", 7);
  // A rotated file is already there; the size check below shows that the next rotation replaces
  // it.
  testing_support::write_file(dsh_host::rotated_log_path(sink->path), "older rotation");
  std::string line(1024 * 1024, 'a');
  // Overwriting the last byte keeps the line at exactly 1 MiB, so four of them land exactly on the
  // limit.
  line.back() = '\n';
  for (int i = 0; i < 4; ++i) dsh_host::write_log_line(*sink, line);
  EXPECT_EQ(sink->written, 4u * 1024 * 1024);  // not above the limit yet
  dsh_host::write_log_line(*sink, "x\n");      // may pass it by one line
  EXPECT_EQ(fs::file_size(sink->path), 4u * 1024 * 1024 + 2);
  // The file now stands two bytes above 4 MiB, so it is moved away before this line is written.
  dsh_host::write_log_line(*sink, "next\n");
  EXPECT_EQ(fs::file_size(dsh_host::rotated_log_path(sink->path)), 4u * 1024 * 1024 + 2);
  EXPECT_EQ(read_file(sink->path), "next\n");
  EXPECT_EQ(sink->written, 5u);
}

TEST(DshLog, UncreatableFolderGivesOneLineAndWatchingGoesOn) {
  dsh_test::ScratchHome home;
  // A regular file in the place of a parent folder makes the creation fail for root as well, which
  // permissions would not.
  auto blocker = home.dir.path() / "file";
  testing_support::write_file(blocker, "not a folder");
  ::testing::internal::CaptureStderr();
  auto sink = dsh_host::open_log_sink_at(blocker / "dsh-host-logs", 42);
  auto tail = std::make_shared<dsh_host::OutputTail>();
  auto state = std::make_shared<dsh_host::LaunchTokenState>("http://127.0.0.1:1");
  Pipe out;
  // The same handover as in Watched::start; Watched itself would open a working log.
  int fd = out.r;
  out.r = -1;
  std::thread t(dsh_host::read_host_output, fd, tail, state, sink);
  out.write("still watched\n");
  out.close();
  t.join();
  // Fetched after the join, so a second message from the watcher would show up here too.
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[dsh] host log disabled (cannot open " + (blocker / "dsh-host-logs" / "dsh-host-42.log").string() +
                     ")\n");
  EXPECT_EQ(tail->text, "still watched\n");
  // The sink object exists even without a file, and -1 marks it. The watcher above ran with it and
  // still filled the tail.
  EXPECT_EQ(sink->fd, -1);
}

}  // namespace

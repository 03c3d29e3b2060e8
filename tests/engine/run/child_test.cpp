/*
 * Checks the handling around a child process: the kept end of its stderr, the hand-over of its
 * stdin and the removal of its staging folders. No process is started: the pipe tests hold the end
 * a child would have and close only that end themselves, so an end of input seen there shows that
 * the engine closed its own. The staging tests build real folders with links leading out of them,
 * and check that the links go while their targets stay.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "engine/run/child.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::write_file;

namespace {

// Reads what arrives within `wait`; `eof` tells whether the writer closed.
std::string read_for(int fd, std::chrono::milliseconds wait, bool* eof) {
  std::string out;
  *eof = false;
  // The deadline is fixed once and each poll gets only the time left, so a writer that sends
  // little by little cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    // A timeout returns what has arrived with `eof` still false. A closed writer also wakes the
    // poll, and the read then returns 0.
    if (::poll(&p, 1, int(left.count())) <= 0) return out;
    char buf[256];
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      *eof = true;
      return out;
    }
    out.append(buf, std::size_t(n));
  }
}

}  // namespace

TEST(StderrTail, KeepsTheLastBytesAndWholeCharacters) {
  engine::reader::StderrTail ascii;
  std::string ten_k(10000, 'a');
  // Digits at the very end show which part was kept: the result must be bytes 5904 to 9999.
  for (int i = 0; i < 10; ++i) ten_k[std::size_t(9990 + i)] = char('0' + i);
  engine::reader::append_stderr_tail(ascii, ten_k);
  EXPECT_EQ(ascii.bytes, ten_k.substr(10000 - 4096));

  // "€" is three bytes; place one so the 4,096th byte from the end is its second byte.
  for (int offset : {1, 2}) {
    engine::reader::StderrTail tail;
    // With offset 1 there are 4094 bytes after the sign, so a cut at 4096 would keep its last two
    // bytes; with offset 2 it would keep one. Both partial signs must go, leaving 4094 and 4095
    // bytes.
    std::string text = std::string(100, 'x') + "€" + std::string(4096 - 3 + std::size_t(offset), 'y');
    engine::reader::append_stderr_tail(tail, text);
    EXPECT_EQ(tail.bytes.size(), std::size_t(4096 - 3 + offset));
    EXPECT_EQ(tail.bytes.front(), 'y');
    EXPECT_TRUE(engine::reader::valid_utf8(tail.bytes));
  }
}

TEST(StderrTail, ReaderTaskSkipsInvalidLinesAndKeepsDraining) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto tail = engine::reader::spawn_stderr_tail(fds[0]);
  std::string text = "first line\nsecond ünïcode\nbad \xff line\nstill kept\n";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), ssize_t(text.size()));
  ::close(fds[1]);
  // The reader task holds its own reference to the tail, so a count of one means it has finished.
  // The loop gives it about a second.
  for (int i = 0; i < 200 && tail.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(tail->snapshot(), "first line\nsecond ünïcode\nstill kept\n");
}

TEST(StdinHandOff, OneShotEndsInputAndKeepOpenDoesNot) {
  int a[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  // One-shot input leaves nothing to write to later, hence the null slot. The payload gets a
  // newline and the pipe is closed after it.
  EXPECT_EQ(engine::reader::hand_off_stdin_fd(a[1], std::string("hi"), false), nullptr);
  bool eof = false;
  EXPECT_EQ(read_for(a[0], std::chrono::seconds(2), &eof), "hi\n");
  EXPECT_TRUE(eof);
  ::close(a[0]);

  int b[2];
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  auto slot = engine::reader::hand_off_stdin_fd(b[1], std::string("hi"), true);
  ASSERT_NE(slot, nullptr);
  {
    auto lock = slot->acquire();  // waits for the payload to be out
    ASSERT_EQ(engine::reader::write_all(slot->fd, "next\n").has_value(), true);
  }
  // The writer stays open, so this read runs its full 200 ms; that is why the wait is short.
  EXPECT_EQ(read_for(b[0], std::chrono::milliseconds(200), &eof), "hi\nnext\n");
  EXPECT_FALSE(eof);
  slot->close();
  // The text is ignored here; only the end of input after closing the slot matters.
  read_for(b[0], std::chrono::seconds(2), &eof);
  EXPECT_TRUE(eof);
  ::close(b[0]);
}

TEST(Staging, SweepAndRemovalNeverFollowLinks) {
  ScratchDir dir("staging");
  auto home = dir / "home";
  auto outside = dir / "real-session";
  write_file(outside / "transcript.jsonl", "keep me");
  write_file(home / "claude-staging" / "run-1" / "settings.json", "{}");
  fs::create_directory_symlink(outside, home / "claude-staging" / "run-1" / "linked-home");
  fs::create_directory_symlink(outside, home / "grok-staging");  // the folder itself is a link
  write_file(home / "codex-plan-staging" / "x" / "y" / "z.toml", "a");
  write_file(home / "other" / "keep.txt", "k");

  testing::internal::CaptureStderr();
  engine::sweep_staging_dirs(home);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // symlink_status looks at the entry itself. A check that follows links would report on the
  // target and not on a link left behind.
  for (auto name : {"claude-staging", "grok-staging", "codex-plan-staging"})
    EXPECT_EQ(fs::symlink_status(home / name).type(), fs::file_type::not_found) << name;
  EXPECT_EQ(testing_support::read_file(outside / "transcript.jsonl"), "keep me");
  EXPECT_TRUE(fs::exists(home / "other" / "keep.txt"));

  // No staging folders at all: nothing printed.
  testing::internal::CaptureStderr();
  engine::sweep_staging_dirs(home);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // A run may leave a folder or a single file, so one call gets both kinds, the folder again with
  // a link leading out.
  auto run_dir = home / "claude-staging" / "run-2";
  write_file(run_dir / "a.json", "{}");
  fs::create_directory_symlink(outside, run_dir / "link");
  auto run_file = home / "grok-staging" / "run-2.toml";
  write_file(run_file, "x");
  testing::internal::CaptureStderr();
  engine::remove_staging_path({run_dir, run_file});
  engine::remove_staging_path({run_dir, run_file});  // twice is harmless and silent
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(run_dir));
  EXPECT_FALSE(fs::exists(run_file));
  EXPECT_TRUE(fs::exists(outside / "transcript.jsonl"));
}

TEST(Staging, RemovalFailureIsReported) {
  ScratchDir dir("staging-fail");
  write_file(dir / "plain-file", "x");
  // A path through a plain file is an error and not merely absent, so unlike the repeated removal
  // above it must be reported.
  auto impossible = dir / "plain-file" / "run";  // its parent is not a folder
  testing::internal::CaptureStderr();
  engine::remove_staging_path({impossible});
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[engine] failed to remove staging path " + impossible.string() + ": ")) << err;
}

#include "computer_use/input.hpp"
#include "support/temp_home.hpp"
#include "x_peers.hpp"

#include <csignal>

// last: its macros rename the types of headers after it
#include <X11/Xlib.h>

namespace {

// The whole keyboard map as the server has it.
std::vector<unsigned long> keyboard_map(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return {};
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(dpy, &min, &max);
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<unsigned long> out(syms, syms + std::size_t(max - min + 1) * per);
  out.push_back(static_cast<unsigned long>(per));
  XFree(syms);
  XCloseDisplay(dpy);
  return out;
}

// Waits until the file holds `want` (or at least as many bytes); its content.
std::string wait_for_content(const std::filesystem::path& p, const std::string& want,
                             std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string got;
  while (std::chrono::steady_clock::now() < deadline) {
    got = testing_support::read_file(p);
    if (got.size() >= want.size()) {
      // a little longer, so that anything typed beyond it shows too
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return testing_support::read_file(p);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return got;
}

// Waits until a mapped client window lies under the pointer (with no window
// manager, the only one is xterm's), where the server sends the typed keys.
bool wait_for_window_under_pointer(const std::string& display,
                                   std::chrono::seconds limit = std::chrono::seconds(20)) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool under = false;
  while (!under && std::chrono::steady_clock::now() < deadline) {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    under = XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask) && child != None;
    if (!under) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  XCloseDisplay(dpy);
  return under;
}

// xterm running `cat > file` in a terminal that hands each byte on at once.
class XtermCat {
 public:
  XtermCat(const std::string& display, const std::filesystem::path& file) {
    platform::process::SpawnOptions o;
    o.program = platform::process::find_program("xterm").value();
    o.args = {"-u8", "-geometry", "80x24+0+0", "-e", "/bin/sh", "-c",
              "stty -icanon -echo && exec cat > \"$0\"", file.string()};
    auto env = platform::env::child_environment();
    env["DISPLAY"] = display;
    env["LC_ALL"] = "C.UTF-8";
    o.env = env;
    group_ = platform::process::KillGroup::create().value();
    o.group = group_;
    auto child = platform::process::spawn(o);
    if (child) {
      child_ = std::make_unique<platform::process::Child>(std::move(*child));
      (void)group_->add(*child_);
    }
  }
  ~XtermCat() { group_->kill(); }
  // Holds xterm off its queue, as busy processors would, and lets it go on.
  void hold(bool held) {
    if (child_) (void)child_->signal(held ? SIGSTOP : SIGCONT);
  }

 private:
  std::shared_ptr<platform::process::KillGroup> group_;
  std::unique_ptr<platform::process::Child> child_;
};

class TypingIntoXterm : public ::testing::Test {
 protected:
  void SetUp() override {
    CU_REQUIRE_PROGRAMS("Xvfb", "xterm");
    xvfb_ = std::make_unique<testing_support::Xvfb>("1280x800x24");
    if (xvfb_->display().empty()) ORVANE_SKIP_WITHOUT_PEER() << "Xvfb did not start";
    display_ = std::make_unique<cu_test::DisplayVariable>(xvfb_->display());
    file_ = scratch_ / "typed.txt";
    xterm_ = std::make_unique<XtermCat>(xvfb_->display(), file_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(file_) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::filesystem::exists(file_)) << "xterm did not start cat";
    // No window manager: the keyboard focus follows the pointer, so the keys
    // reach xterm once its window is mapped under it. cat may run before that.
    auto device = platform::input::open_xtest().value();
    ASSERT_TRUE(device->move_to(100, 100));
    ASSERT_TRUE(wait_for_window_under_pointer(xvfb_->display())) << "xterm's window never showed under the pointer";
    map_ = keyboard_map(xvfb_->display());
    ASSERT_FALSE(map_.empty());
  }
  testing_support::ScratchDir scratch_{"typing"};
  std::unique_ptr<testing_support::Xvfb> xvfb_;
  std::unique_ptr<cu_test::DisplayVariable> display_;
  std::unique_ptr<XtermCat> xterm_;
  std::filesystem::path file_;
  std::vector<unsigned long> map_;
};

TEST_F(TypingIntoXterm, TextArrivesByteForByte) {
  computer_use::DisplayLink link;
  struct Row {
    std::string text, bytes;
    std::size_t chars;
  };
  const Row rows[] = {
      {"Hello, World! ~#{}|<>? 123\n", "Hello, World! ~#{}|<>? 123\n", 27},
      {"h\u00e9llo\n", "h\u00e9llo\n", 6},
      {"\u4f60\u597d\uff0c\u4e16\u754c\tok\n", "\u4f60\u597d\uff0c\u4e16\u754c\tok\n", 9},
      {"a\r\nb\n", "a\nb\n", 5},
  };
  std::string want;
  for (auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto done = computer_use::type_unicode_text(link, r.text);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, fmt::format("Typed {} chars.", r.chars));
    want += r.bytes;
    EXPECT_EQ(wait_for_content(file_, want), want);
    EXPECT_EQ(keyboard_map(xvfb_->display()), map_);
  }
}

// Distinct characters from U+4E00 on, three bytes each in UTF-8.
std::string cjk_run(std::size_t count) {
  std::string out;
  for (char32_t c = U'\u4e00'; c < U'\u4e00' + count; ++c) {
    out += char(0xe0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3f));
    out += char(0x80 | (c & 0x3f));
  }
  return out;
}

// Where two runs of such characters differ, as "index:character offset".
std::string cjk_differences(const std::string& got, const std::string& want) {
  std::string where;
  for (std::size_t i = 0; i + 3 <= std::min(got.size(), want.size()); i += 3)
    if (got.compare(i, 3, want, i, 3) != 0)
      where += fmt::format("{}:{} ", i / 3,
                           (((got[i] & 0x0f) << 12) | ((got[i + 1] & 0x3f) << 6) | (got[i + 2] & 0x3f)) - 0x4e00);
  return where.substr(0, 400);
}

TEST_F(TypingIntoXterm, LongestTextAndOneCharacterMore) {
  computer_use::DisplayLink link;
  auto refused = computer_use::type_unicode_text(link, cjk_run(4097));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "text too long (max 4096 chars); split it into multiple type calls");
  std::string text = cjk_run(4096);
  ASSERT_GT(text.size(), 4096u);
  auto done = computer_use::type_unicode_text(link, text);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "Typed 4096 chars.");
  auto got = wait_for_content(file_, text, std::chrono::seconds(60));
  EXPECT_EQ(got.size(), text.size());
  if (got != text) ADD_FAILURE() << "the typed text differs at characters " << cjk_differences(got, text);
  EXPECT_EQ(keyboard_map(xvfb_->display()), map_);
}

// A receiver kept from its queue for longer than it takes to type a few runs
// of spare keycodes: the keys waiting for it must not change meaning.
TEST_F(TypingIntoXterm, AReceiverHeldUpMidwayGetsTheTextTyped) {
  std::string text = cjk_run(600);
  util::Result<std::string> done = util::fail("not typed");
  std::thread typist([&] {
    computer_use::DisplayLink link;
    done = computer_use::type_unicode_text(link, text);
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (testing_support::read_file(file_).size() < 3 * 100 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  xterm_->hold(true);
  // the hold itself, as long as a loaded machine was seen to keep xterm waiting
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  xterm_->hold(false);
  typist.join();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "Typed 600 chars.");
  auto got = wait_for_content(file_, text, std::chrono::seconds(60));
  EXPECT_EQ(got.size(), text.size());
  if (got != text) ADD_FAILURE() << "the typed text differs at characters " << cjk_differences(got, text);
  EXPECT_EQ(keyboard_map(xvfb_->display()), map_);
}

}  // namespace

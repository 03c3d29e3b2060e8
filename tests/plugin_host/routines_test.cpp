/*
 * Checks small helper routines by calling them directly with literal inputs and comparing the
 * whole result: list de-duplication, splitting of marked snippet text, project folder naming for
 * two agents, idle pet JSON and the filtering of window probes. The last test goes further: it
 * starts a virtual X server, creates windows on it and lists them through the public call. The
 * tests share no fixture or state, so their order does not matter.
 */
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "history/agents/claude/rules.hpp"
#include "history/agents/qoder/rules.hpp"
#include "history/snippet.hpp"
#include "memory/review_urls.hpp"
#include "pet_overlay/idle_state.hpp"
#include "plugin_host/visible_windows.hpp"
#include "support/xvfb.hpp"

// Xlib after our headers: its Status and Bool macros would rename their types.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

TEST(Routines, PushUniqueKeepsFirstOccurrence) {
  std::vector<std::string> list;
  // Comparison is exact: case and a trailing space make a new entry, so only the fourth string is
  // dropped.
  for (const char* s : {"abc", "ABC", "abc ", "abc"}) memory::review::push_unique(list, s);
  EXPECT_EQ(list, (std::vector<std::string>{"abc", "ABC", "abc "}));
}

TEST(Routines, SnippetParts) {
  using history::search::snippet_parts;
  // The literal is split after \x01 because a hex escape takes in all following hex digits, and
  // "abc" would become part of it.
  auto parts = snippet_parts("\x01" "abc\x02 tail");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].text, "abc");
  EXPECT_TRUE(parts[0].marked);
  EXPECT_EQ(parts[1].text, " tail");
  EXPECT_FALSE(parts[1].marked);
  EXPECT_EQ(snippet_parts("plain").size(), 1u);
  EXPECT_TRUE(snippet_parts("").empty());
  // Runs with no text between the marks yield no part, marked or not.
  EXPECT_TRUE(snippet_parts("\x01\x02\x01\x02").empty());
}

TEST(Routines, ProjectFolderNames) {
  struct Case {
    std::vector<std::string> inputs;
    std::vector<std::string> qoder;
    std::vector<std::string> claude;
  };
  // The qoder names come from trimmed paths without trailing separators, while claude turns each
  // separator, space, dot or underscore into a dash. The two Chinese characters give two dashes,
  // not six, so claude counts characters rather than bytes.
  std::vector<Case> cases = {
      {{"C:\\work\\app\\"}, {"C--work-app"}, {"C--work-app-"}},
      {{"  C:\\work\\app\\\\ ", "C:\\work\\app"}, {"C--work-app"}, {"--C--work-app---", "C--work-app"}},
      {{"/"}, {"-"}, {"-"}},
      {{"//"}, {"-"}, {"--"}},
      {{"   "}, {}, {"---"}},
      {{"C:\\a", "C:/a"}, {"C--a"}, {"C--a", "C--a"}},
      {{"C:\\\xe4\xb8\xad\xe6\x96\x87"}, {"C--\xe4\xb8\xad\xe6\x96\x87"}, {"C----"}},
      {{"C:\\work\\my_app"}, {"C--work-my_app"}, {"C--work-my-app"}},
      {{"a.b c", "a.b c"}, {"a.b c"}, {"a-b-c"}},
      {{""}, {}, {}},
  };
  for (auto& c : cases) {
    std::vector<std::filesystem::path> q, cl;
    // The sets live for one case, so duplicates are dropped between its inputs. "C:\a" and "C:/a"
    // collapse for qoder but stay as two equal claude names, so claude does not de-duplicate by
    // final name.
    std::set<std::string> qs, cs;
    for (auto& in : c.inputs) {
      history::qoder::push_project_dir(q, qs, "/base", in);
      history::claude::push_project_dir(cl, cs, "/base", in);
    }
    std::vector<std::string> qn, cn;
    for (auto& p : q) qn.push_back(p.filename().string());
    for (auto& p : cl) cn.push_back(p.filename().string());
    EXPECT_EQ(qn, c.qoder) << c.inputs[0];
    EXPECT_EQ(cn, c.claude) << c.inputs[0];
  }
}

TEST(Routines, IdlePetStateKeyOrder) {
  // Comparing the dumped text also fixes the key order, which a default nlohmann::json would sort
  // alphabetically.
  EXPECT_EQ(pet_overlay::to_json(pet_overlay::idle_state()).dump(),
            R"({"sessionKey":null,"sessionName":null,"status":"idle","lookDirection":0,"activity":"idle",)"
            R"("cursorNearby":false,"cursorOver":false,"changedAt":0})");
}

TEST(Routines, CollectSkipsWhatCannotBeShown) {
  std::vector<plugin_host::VisibleWindow> out;
  plugin_host::WindowProbe hidden{false, std::uint32_t(::getpid()), 0, 0, 10, 10, true};
  plugin_host::WindowProbe no_pid{true, 0, 0, 0, 10, 10, true};
  // This pid is above the largest one Linux hands out, so no process can own it.
  plugin_host::WindowProbe gone{true, 0x7ffffff0u, 0, 0, 10, 10, true};
  plugin_host::WindowProbe empty{true, std::uint32_t(::getpid()), 5, 5, 5, 20, true};
  // The numbers are edges, not sizes: width is 97 - (-3) = 100 and height is 54 - 4 = 50. The
  // probe before it has equal left and right edges, hence no width.
  plugin_host::WindowProbe good{true, std::uint32_t(::getpid()), -3, 4, 97, 54, true};
  // A skipped window also returns true, so the result does not tell whether anything was added.
  for (auto& p : {hidden, no_pid, gone, empty, good}) EXPECT_TRUE(plugin_host::collect_visible_window(p, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].x, -3);
  EXPECT_EQ(out[0].width, 100);
  EXPECT_EQ(out[0].height, 50);
  EXPECT_EQ(out[0].image_path, std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST(Routines, VisibleWindowsUnderXvfb) {
  auto none = plugin_host::visible_windows(std::string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "DISPLAY is not set");
  testing_support::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  Display* dpy = XOpenDisplay(x.display().c_str());
  ASSERT_NE(dpy, nullptr);
  auto make = [&](int w, int h, bool map) {
    Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 10, 20, w, h, 0, 0, 0);
    // Xlib reads format 32 property data as an array of C longs, so this must be a long even where
    // that is 64 bits wide.
    unsigned long pid = ::getpid();
    XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    if (map) XMapWindow(dpy, win);
    return win;
  };
  make(300, 200, true);
  make(50, 50, false);  // never mapped: not visible
  // Requests are buffered on this connection; without the sync the listing could run before the
  // server has created and mapped the window.
  XSync(dpy, False);
  auto listed = plugin_host::visible_windows(x.display());
  ASSERT_TRUE(listed) << listed.error();
  auto& windows = *listed;
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].width, 300);
  EXPECT_EQ(windows[0].height, 200);
  EXPECT_EQ(windows[0].x, 10);
  EXPECT_EQ(windows[0].image_path, std::filesystem::read_symlink("/proc/self/exe").string());
  XCloseDisplay(dpy);
}

}  // namespace

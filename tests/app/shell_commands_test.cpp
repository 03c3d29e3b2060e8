/*
 * Checks the preview document store, a few commands with constant answers, and the reading of
 * copied file paths from the clipboard. The store's limits are tested on local instances, while
 * the commands work on the shared store that document_store() returns. Clipboard reading is tested
 * in two layers: the URI list parser gets literal text, and the whole path runs against an Xvfb
 * server where a small X client owns the selection and answers from its own thread.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/peers.hpp"
#include "support/xvfb.hpp"
#include <nlohmann/json.hpp>

#include "core/dispatch_support.hpp"
#include "platform/clipboard.hpp"
#include "preview_protocol/document_store.hpp"

// Last: Xlib defines macros (Status, None, ...) that clash with our headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using dispatch_test::TestApp;
using json = nlohmann::json;

namespace {

// Accepts only lower-case hex. The length check comes first so that the fixed indexes stay in
// range. In "123e4567-e89b-42d3-a456-426614174000", index 14 is the version digit 4 and index 19
// is the variant digit a, one of 8, 9, a and b.
bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison rejects both a missing dash and a stray one.
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

}  // namespace

TEST(ArtifactStore, CountLimitFreesUpOnRelease) {
  preview_protocol::DocumentStore store;
  std::vector<std::string> tokens;
  for (int i = 0; i < 64; ++i) tokens.push_back(store.create("<p>same</p>").value());
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), 64u) << "same HTML, distinct tokens";
  for (auto& t : tokens) EXPECT_TRUE(is_uuid_v4(t)) << t;
  // An empty document adds no bytes, so this refusal can only come from the count of 64.
  auto refused = store.create("");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "preview document capacity exceeded");
  EXPECT_EQ(store.size(), 64u);
  store.release(tokens[10]);
  EXPECT_TRUE(store.create(""));
}

TEST(ArtifactStore, ByteLimitCountsEveryDocumentExactly) {
  preview_protocol::DocumentStore store;
  std::string full(preview_protocol::kMaxDocumentBytes, 'x');
  // The refused document must not use up any of the budget, or the next create, at exactly the
  // limit, would fail in the same store.
  EXPECT_FALSE(store.create(full + "x")) << "one byte over the limit";
  auto token = store.create(full);
  ASSERT_TRUE(token) << "exactly the limit";
  EXPECT_FALSE(store.create("y"));
  store.release(*token);
  // Two halves fill the store again, which shows that the release gave back the full size and that
  // the limit applies to the sum. The refusal of "z" needs an even kMaxDocumentBytes: an odd limit
  // of 7 would hold 3 + 3 and leave a byte free.
  auto a = store.create(std::string(preview_protocol::kMaxDocumentBytes / 2, 'a'));
  auto b = store.create(std::string(preview_protocol::kMaxDocumentBytes / 2, 'b'));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(store.create("z").error(), "preview document capacity exceeded");
}

TEST(ArtifactStore, CommandsStoreReadAndRelease) {
  TestApp app;
  auto created = app.call("artifact_document_create", {{"html", "<h1>é</h1>"}});
  ASSERT_TRUE(created && created->reply);
  const std::string token = created->reply->get<std::string>();
  EXPECT_TRUE(is_uuid_v4(token));
  auto& store = preview_protocol::document_store();
  EXPECT_EQ(store.read(token), "<h1>é</h1>");
  EXPECT_EQ(store.read(token), "<h1>é</h1>") << "reading does not consume";

  // Empty HTML is a valid document, unlike the missing key tested further down.
  auto empty = app.call("artifact_document_create", {{"html", ""}});
  ASSERT_TRUE(empty && empty->reply);
  // The second round releases a token that is already gone and must answer null just like the
  // first.
  for (int i = 0; i < 2; ++i) {
    auto released = app.call("artifact_document_release", {{"token", token}});
    ASSERT_TRUE(released && released->reply);
    EXPECT_TRUE(released->reply->is_null());
  }
  EXPECT_FALSE(store.read(token));
  auto unknown = app.call("artifact_document_release", {{"token", "not-a-token"}});
  EXPECT_TRUE(unknown && unknown->reply && unknown->reply->is_null());
  // The store outlives this test, so a document left behind would count against the limits for
  // later users in the same process.
  app.call("artifact_document_release", {{"token", empty->reply->get<std::string>()}});

  auto missing = app.call("artifact_document_create", json::object());
  ASSERT_TRUE(missing && !missing->reply);
  EXPECT_EQ(missing->reply.error(),
            "invalid args `html` for command `artifact_document_create`: command artifact_document_create missing "
            "required key html");
}

TEST(ShellCommands, ConstantAnswers) {
  TestApp app;
  // Ordered: the status's members leave in this order.
  const std::pair<const char*, nlohmann::ordered_json> cases[] = {
      {"host_app_version", "0.2.0"},
      {"computer_use_permission_status",
       {{"accessibility", true}, {"screenRecording", true}, {"osPermissionsRequired", false}}},
      {"remote_control_active", false},
  };
  for (auto& [cmd, expected] : cases) {
    // The command takes no such argument; an unknown one must be ignored rather than refused.
    auto answer = app.call(cmd, {{"whatever", 1}});
    ASSERT_TRUE(answer && answer->reply) << cmd;
    EXPECT_EQ(*answer->reply, expected) << cmd;
  }
}

TEST(Clipboard, UriListParsing) {
  // Lines may end in CRLF or LF. Comments, other schemes and foreign hosts are dropped, while
  // localhost counts as local. Escapes are decoded to bytes before UTF-8 is checked: %FF and the
  // %C3 before "n" are each invalid, so each becomes U+FFFD (EF BF BD). A "%" without two hex
  // digits stays as it is.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"file:///home/u/a.txt\r\nfile:///home/u/b%20c.txt\r\n", {"/home/u/a.txt", "/home/u/b c.txt"}},
      {"# comment\r\nhttps://x.invalid/a\r\nfile://otherhost/x\r\nfile://localhost/tmp/y\n", {"/tmp/y"}},
      {"file:///tmp/%F0%9F%98%80.png", {"/tmp/\xF0\x9F\x98\x80.png"}},          // outside the basic plane
      {"file:///tmp/bad%FF%C3name\r\n", {"/tmp/bad\xEF\xBF\xBD\xEF\xBF\xBDname"}},  // not UTF-8
      {"file:///tmp/100%", {"/tmp/100%"}},
      {"plain text, not files", {}},
      {"", {}},
  };
  for (auto& [text, paths] : cases) EXPECT_EQ(platform::clipboard::parse_uri_list(text), paths) << text;
}

TEST(Clipboard, NoDisplayGivesAnEmptyList) {
  EXPECT_TRUE(platform::clipboard::file_paths(std::nullopt).empty());
  // A display number where no server is expected: a failed connection must give an empty list, not
  // an error.
  EXPECT_TRUE(platform::clipboard::file_paths(std::string(":9876")).empty());
}

namespace {

// Owns CLIPBOARD and answers requests the way a file manager does.
class ClipboardOwner {
 public:
  // Files delivers the URI list, TextOnly refuses each request with a proper reply, and NoAnswer
  // drops requests so that the reader has to time out.
  enum class Offer { Files, TextOnly, NoAnswer };
  // When the display cannot be opened, no thread starts and ok() stays false. The thread starts
  // last, so the connection is used by one thread at a time: this one first, then serve() until
  // the join.
  ClipboardOwner(const std::string& display, std::string uri_list, Offer offer)
      : uri_list_(std::move(uri_list)), offer_(offer) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    uri_atom_ = XInternAtom(dpy_, "text/uri-list", False);
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    // Waits until the server has handled the ownership change, so a reader on another connection
    // sees the owner as soon as the constructor returns.
    XSync(dpy_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClipboardOwner() {
    stop_ = true;
    // serve() uses the connection, so it must have ended before the display is closed. It notices
    // the flag after at most about one 20 ms poll.
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

 private:
  void serve() {
    while (!stop_) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type != SelectionRequest || offer_ == Offer::NoAnswer) continue;
        auto& req = ev.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = req.requestor;
        reply.xselection.selection = req.selection;
        reply.xselection.target = req.target;
        reply.xselection.time = req.time;
        // None tells the requestor that the conversion was refused. It is replaced only once the
        // data has been written.
        reply.xselection.property = None;
        if (offer_ == Offer::Files && req.target == uri_atom_) {
          // The data must be on the requestor's window before the notification goes out, because
          // the reader fetches it on that signal. Format 8 makes the length a count of bytes.
          XChangeProperty(dpy_, req.requestor, req.property, uri_atom_, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(uri_list_.data()), int(uri_list_.size()));
          reply.xselection.property = req.property;
        }
        XSendEvent(dpy_, req.requestor, False, 0, &reply);
        XFlush(dpy_);
      }
      // Polled only after the queue is drained: events Xlib has already read would not make the
      // socket readable again. The 20 ms limit lets the loop recheck stop_.
      pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&pfd, 1, 20);
    }
  }

  std::string uri_list_;
  Offer offer_;
  Display* dpy_ = nullptr;
  Window win_ = 0;
  Atom clipboard_ = 0, uri_atom_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

TEST(Clipboard, ReadsTheFileListOfARealXServer) {
  testing_support::Xvfb x("320x240x24");
  if (x.display().empty()) ORVANE_SKIP_WITHOUT_PEER() << "Xvfb did not start";
  EXPECT_TRUE(platform::clipboard::file_paths(x.display()).empty()) << "nobody owns the clipboard";
  {
    // Each owner lives in its own block, so closing its connection gives up the selection before
    // the next owner claims it.
    ClipboardOwner owner(x.display(), "file:///home/u/r%C3%A9sum%C3%A9.pdf\r\nfile:///tmp/%F0%9F%93%81\r\n",
                         ClipboardOwner::Offer::Files);
    ASSERT_TRUE(owner.ok());
    EXPECT_EQ(platform::clipboard::file_paths(x.display()),
              (std::vector<std::string>{"/home/u/r\xC3\xA9sum\xC3\xA9.pdf", "/tmp/\xF0\x9F\x93\x81"}));
  }
  {
    ClipboardOwner text_only(x.display(), "", ClipboardOwner::Offer::TextOnly);
    ASSERT_TRUE(text_only.ok());
    EXPECT_TRUE(platform::clipboard::file_paths(x.display()).empty()) << "text, not files";
  }
  {
    ClipboardOwner stuck(x.display(), "file:///tmp/x\r\n", ClipboardOwner::Offer::NoAnswer);
    ASSERT_TRUE(stuck.ok());
    // The explicit 200 ms limit keeps the wait short; running out of time counts as an empty list.
    EXPECT_TRUE(platform::clipboard::file_paths(x.display(), std::chrono::milliseconds(200)).empty())
        << "an owner that never answers";
  }
}

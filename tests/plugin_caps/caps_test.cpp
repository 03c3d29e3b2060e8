// The plugin capability and host routines on their own: the grant checks, the
// limits of programs, URLs as the HTTP command reads them, the window rules
// over a recording registry with a frame, the chat-window probe and the model
// catalog's records.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/dispatch_support.hpp"
#include "engine/start_run.hpp"
#include "platform/env.hpp"
#include "plugin_caps/checks.hpp"
#include "plugin_caps/exec.hpp"
#include "plugin_host/models.hpp"
#include "plugin_host/window_api.hpp"
#include "plugins/args.hpp"
#include "support/temp_home.hpp"
#include "util/arg_record.hpp"
#include "util/url.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Folds a result into one string, so a table can state success and the exact error text in the
// same column.
std::string outcome_of(const util::Status& s) { return s ? "ok" : s.error(); }
// Drops the value on success; tests that need it dereference the result themselves.
template <class T>
std::string outcome_of(const util::Result<T>& r) {
  return r ? "ok" : r.error();
}

// plugins.json in a private application home, records by id.
struct CapsHome : ::testing::Test {
  // HOME is overridden through platform::env so that the plugin records are read from the scratch
  // folder. The subfolder is made here because records() writes its file straight into it.
  void SetUp() override {
    platform::env::set("HOME", home.path().string());
    fs::create_directories(home.path() / ".orvane-desk");
  }
  void TearDown() override { platform::env::reset("HOME"); }
  // Replaces the whole plugins.json. A record must have "permissions", which is read without a
  // default; "enabled" falls back to true and "quarantined" to false.
  void records(const nlohmann::json& by_id) {
    nlohmann::json plugins = nlohmann::json::object();
    for (auto& [id, r] : by_id.items())
      plugins[id] = {{"version", "1.0.0"},        {"enabled", r.value("enabled", true)},
                     {"source", "local"},         {"permissions", r["permissions"]},
                     {"quarantined", r.value("quarantined", false)}, {"lastError", nullptr},
                     {"installedAt", 1}};
    testing_support::write_file(home.path() / ".orvane-desk" / "plugins.json", nlohmann::json{{"plugins", plugins}}.dump());
  }
  // GoogleTest builds a new fixture object for each test, so records written by one test are not
  // seen by another.
  testing_support::ScratchDir home{"plugin-caps"};
};

// Follows a plugin call through its gates: first that the plugin is installed and enabled, then
// the grant for programs, agents, workspaces or network. The permission list returned by the first
// gate is the input of the later ones.
TEST_F(CapsHome, GrantChecks) {
  records({{"demo.on", {{"permissions", {"exec:git", "exec:", "agent", "host:workspace"}}}},
           {"demo.off", {{"enabled", false}, {"permissions", {"exec:git"}}}},
           {"demo.q", {{"quarantined", true}, {"permissions", {"exec:git"}}}},
           {"demo.remote", {{"permissions", {"host:workspace", "host:workspace:remote"}}}}});
  using plugin_caps::require_enabled_plugin;
  EXPECT_EQ(outcome_of(require_enabled_plugin("demo.none")), "demo.none: plugin is not installed");
  EXPECT_EQ(outcome_of(require_enabled_plugin("demo.off")), "demo.off: plugin is disabled");
  EXPECT_EQ(outcome_of(require_enabled_plugin("demo.q")), "ok");  // quarantine is not this gate's concern
  auto grants = *require_enabled_plugin("demo.on");

  struct Exec {
    std::string bin, want;
  };
  // A grant covers one exact name, case included: exec:git gives neither "git-lfs" nor "Git".
  // demo.on also holds a bare "exec:", yet the empty name is refused as invalid, so the name check
  // has to come before the grant lookup.
  const Exec exec[] = {
      {"git", "ok"},
      {"git-lfs", "demo.on: missing exec grant exec:git-lfs"},
      {"Git", "demo.on: missing exec grant exec:Git"},
      {"/usr/bin/git", "demo.on: invalid binary name \"/usr/bin/git\""},
      {"a b", "demo.on: invalid binary name \"a b\""},
      {"", "demo.on: invalid binary name \"\""},
  };
  for (auto& e : exec) EXPECT_EQ(outcome_of(plugin_caps::require_exec_grant("demo.on", grants, e.bin)), e.want) << e.bin;
  // On success the result is the program's full path as found on PATH, not the short name that was
  // asked for.
  auto git = plugin_caps::require_exec_grant("demo.on", grants, "git");
  ASSERT_TRUE(git);
  EXPECT_TRUE(fs::path(*git).is_absolute()) << *git;
  // The grant is present here, so the failure can come only from the PATH lookup.
  EXPECT_EQ(outcome_of(plugin_caps::require_exec_grant("demo.on", {"exec:no-such-program-x"}, "no-such-program-x")),
            "demo.on: binary not found on PATH: no-such-program-x");

  const std::pair<std::string, std::string> methods[] = {
      {" get ", "GET"}, {"Head", "HEAD"}, {"post", "POST"}, {"PUT", "PUT"}, {"patch", "PATCH"}, {"delete", "DELETE"},
      {"options", "method not allowed: OPTIONS"}, {"\u3000trace\n", "method not allowed: TRACE"}, {"", "method not allowed: "}};
  for (auto& [text, want] : methods) {
    auto m = plugin_caps::parse_http_method(text);
    EXPECT_EQ(m ? std::string(plugin_caps::method_name(*m)) : m.error(), want) << text;
  }

  EXPECT_EQ(outcome_of(plugin_caps::require_agent_grant(grants, "demo.on")), "ok");
  // Neither a longer word nor another case stands in for the exact grant "agent".
  EXPECT_EQ(outcome_of(plugin_caps::require_agent_grant({"agents", "Agent"}, "demo.x")), "demo.x: missing agent grant");

  // 16 + 6 + 10 = 32 digits in both cases. The run id keeps them as given, without lowering the
  // capitals.
  const std::string hex32 = "0123456789abcdefABCDEF0123456789";
  EXPECT_EQ(*plugin_caps::plugin_agent_run_id("demo.on", hex32), "pa-demo.on-" + hex32);
  // One digit short, one too many, and the right length with a character that is not hexadecimal.
  for (std::string bad : {hex32.substr(1), hex32 + "0", "g" + hex32.substr(1)})
    EXPECT_EQ(outcome_of(plugin_caps::plugin_agent_run_id("demo.on", bad)),
              "requestId must contain exactly 32 ASCII hexadecimal characters");
  // Without a request id the digits are generated. The prefix "pa-demo.on-" has 3 + 7 + 1 = 11
  // characters, so the digits start at index 11, and generated ones are lower case.
  auto fresh = *plugin_caps::plugin_agent_run_id("demo.on", std::nullopt);
  ASSERT_EQ(fresh.size(), 11u + 32u);
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef", 11), std::string::npos) << fresh;
  EXPECT_TRUE(plugin_caps::owns_run("demo.on", fresh));
  EXPECT_TRUE(plugin_caps::owns_run("demo.on", "pa-demo.on-" + hex32));
  EXPECT_FALSE(plugin_caps::owns_run("demo", "pa-demo-on-" + hex32));  // a longer id's run
  // The right prefix is not enough: 31 digits, a last character outside the hexadecimal range, and
  // an underscore in place of the final dash each mean the run is not the plugin's.
  EXPECT_FALSE(plugin_caps::owns_run("demo.on", "pa-demo.on-" + hex32.substr(1)));
  EXPECT_FALSE(plugin_caps::owns_run("demo.on", "pa-demo.on-" + hex32.substr(1) + "z"));
  EXPECT_FALSE(plugin_caps::owns_run("demo.on", "pa-demo.on_" + hex32));
  // The engine core takes a dotted plugin's run ids, and dots nowhere else.
  EXPECT_TRUE(engine::valid_run_id(fresh));
  EXPECT_FALSE(engine::valid_run_id("chat.1"));
  // 3 + 126 = 129 characters, refused although it contains nothing but letters and a dash.
  EXPECT_FALSE(engine::valid_run_id("pa-" + std::string(126, 'a')));

  // The mere presence of the "wsl" key asks for the remote permission, even when its value is
  // false. Other keys, or metadata that is not an object, ask for nothing more. The table below
  // keeps pointers to these values, so they must outlive the loop.
  const ordered_json wsl_false{{"wsl", false}}, other{{"x", 1}}, text = "x";
  struct Ws {
    std::string id;
    const ordered_json* meta;
    std::string want;
  };
  auto remote = *require_enabled_plugin("demo.remote");
  for (auto& w : std::vector<Ws>{{"demo.on", nullptr, "ok"},
                                 {"demo.on", &other, "ok"},
                                 {"demo.on", &text, "ok"},
                                 {"demo.on", &wsl_false, "demo.on: meta.wsl requires permission host:workspace:remote"},
                                 {"demo.remote", &wsl_false, "ok"}})
    EXPECT_EQ(outcome_of(plugin_caps::require_workspace_permission(w.id == "demo.on" ? grants : remote, w.id, w.meta)),
              w.want);
  // The remote permission adds to the plain one and does not replace it: alone it fails on the
  // missing host:workspace.
  EXPECT_EQ(outcome_of(plugin_caps::require_workspace_permission({"host:workspace:remote"}, "demo.x", nullptr)),
            "demo.x: missing permission host:workspace");

  // Without a port the message shows "*" in its place; with one it names the port.
  EXPECT_EQ(outcome_of(plugin_caps::require_network_grant({"network:h"}, "demo.x", "other", std::nullopt)),
            "demo.x: missing network grant for other:*");
  EXPECT_EQ(outcome_of(plugin_caps::require_network_grant({"network:h"}, "demo.x", "other", 443)),
            "demo.x: missing network grant for other:443");
}

TEST(PluginExecLimits, TimeoutsTextAndLifecycles) {
  using plugin_caps::effective_timeout;
  // Timeouts are clamped to 1 through 300,000 ms, and 30,000 applies when none is given. Zero
  // therefore becomes the shortest wait, not an unlimited one.
  EXPECT_EQ(effective_timeout(0).count(), 1);
  EXPECT_EQ(effective_timeout(999'999).count(), 300'000);
  EXPECT_EQ(effective_timeout(std::nullopt).count(), 30'000);
  // The clamp has to act on the unsigned value. Turned into a signed 64-bit count first, this
  // would be -1 and end up at the lower bound.
  EXPECT_EQ(effective_timeout(UINT64_MAX).count(), 300'000);
  EXPECT_EQ(effective_timeout(1234).count(), 1234);

  // The text is 65,537 bytes and the cut falls at 65,536, leaving half of a two-byte character.
  // That half becomes U+FFFD, which takes three bytes, so the result is 65,538 bytes: the limit
  // applies before the repair, not to the final text.
  std::string bytes(65'535, 'a');
  bytes += "\xc3\xa9";  // cut after its first byte at the limit
  EXPECT_EQ(plugin_caps::capped_text(bytes), std::string(65'535, 'a') + "\xEF\xBF\xBD");
  EXPECT_EQ(plugin_caps::capped_text("ok\xff"), "ok\xEF\xBF\xBD");

  // Variable names are case-sensitive here, so "Path" does not count as PATH.
  EXPECT_EQ(plugin_caps::env_path(plugin_caps::EnvMap{{"Path", "/a"}}), std::nullopt);
  EXPECT_EQ(plugin_caps::env_path(plugin_caps::EnvMap{{"PATH", "/b"}}), "/b");
  // Leaving the lifecycle out means detached; a given value must match exactly, case included.
  EXPECT_EQ(*plugin_caps::parse_lifecycle("p.x", std::nullopt), plugin_caps::ProcessLifecycle::Detached);
  EXPECT_EQ(*plugin_caps::parse_lifecycle("p.x", "plugin"), plugin_caps::ProcessLifecycle::Plugin);
  EXPECT_EQ(plugin_caps::parse_lifecycle("p.x", "Plugin").error(),
            "p.x: invalid lifecycle \"Plugin\" (expected \"detached\" or \"plugin\")");

  // A program ended by a signal has no exit code. The field is still written, as null, so readers
  // find the same three keys either way.
  plugin_caps::PluginExecRunResult signalled{std::nullopt, "o", "e"};
  ordered_json out;
  to_json(out, signalled);
  EXPECT_EQ(out.dump(), R"({"code":null,"stdout":"o","stderr":"e"})");
}

// The host is reduced to dotted decimal whatever its spelling. In "0x7f.1" the last part fills the
// remaining three bytes; 2130706433 is 127 * 2^24 + 1; a leading zero means octal, so 0177 is 127.
// 0x100000000 is 2^32, one more than an address can hold.
TEST(PluginUrls, CanonicalIpv4Hosts) {
  const std::pair<std::string, std::string> hosts[] = {
      {"http://0x7f.1/", "127.0.0.1"},        {"http://2130706433/", "127.0.0.1"}, {"http://127.1:8080/", "127.0.0.1"},
      {"http://0177.0.0.01/", "127.0.0.1"},   {"https://1.2.3.4./", "1.2.3.4"},    {"http://EXAMPLE.com/", "example.com"},
      {"http://1.2.3.256/", "invalid IPv4 address"}, {"http://0x100000000/", "invalid IPv4 address"},
  };
  for (auto& [text, want] : hosts) {
    auto u = util::url::parse(text);
    EXPECT_EQ(u ? u->host : u.error(), want) << text;
  }
}

TEST(PluginUrls, RelativeReferencesAndOrigins) {
  // A relative path replaces the last segment, "d;p", so "g" lands in /b/c/. Extra ".." steps stop
  // at the root, "%2e%2E" works like "..", backslashes act as slashes for http, and surrounding
  // blanks are dropped. An empty reference or a bare fragment keeps the query.
  auto base = *util::url::parse("http://a/b/c/d;p?q");
  const std::pair<std::string, std::string> refs[] = {
      {"g:h", "g:h"},          {"g", "http://a/b/c/g"},       {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},        {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"}, {";x", "http://a/b/c/;x"},  {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},   {"./", "http://a/b/c/"},       {"..", "http://a/b/"},
      {"../g", "http://a/b/g"}, {"../..", "http://a/"},        {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"}, {"/./g", "http://a/g"},    {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."}, {"..g", "http://a/b/c/..g"},  {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"}, {"g/../h", "http://a/b/c/h"}, {"%2e%2E/g", "http://a/b/g"},
      {"https://X.org:443/p/../q", "https://x.org/q"}, {"  \tg\n", "http://a/b/c/g"},
      {"\\\\h\\p", "http://h/p"},
  };
  for (auto& [ref, want] : refs) {
    auto u = util::url::resolve(base, ref);
    EXPECT_EQ(u ? u->serialize() : u.error(), want) << ref;
  }
  // A mailto URL has no path to resolve against, so a relative reference to it fails just as it
  // does without a base.
  EXPECT_EQ(util::url::resolve(*util::url::parse("mailto:x@y"), "z").error(), "relative URL without a base");

  // The scheme's default port is dropped, other ports stay, and the host appears in canonical
  // form. File URLs and the custom scheme have no usable origin and answer "null".
  const std::pair<std::string, std::string> origins[] = {
      {"http://Example.COM:80/x?y", "http://example.com"}, {"https://h:8443/", "https://h:8443"},
      {"ws://0x7f.1:9/", "ws://127.0.0.1:9"},              {"file:///etc/x", "null"},
      {"pluginasset://demo/x", "null"},                     {"http://[::1]:81/", "http://[::1]:81"},
  };
  for (auto& [text, want] : origins) EXPECT_EQ(util::url::origin(*util::url::parse(text)), want) << text;
}

// A window registry that records every change and gives its windows a
// 16-pixel frame, over two monitors, one left of the origin.
class FramedWindows : public dispatch_test::MemoryWindows {
 public:
  // Holds size and position changes in the order they arrive, which lets the test check the
  // sequence as well as the final state.
  std::vector<std::string> calls;
  // Together they cover x from -1920 to 2560. The left one makes negative coordinates valid, and
  // the list can be emptied to act out a desktop without monitors.
  std::vector<platform::Monitor> screens{{1, "left", -1920, 0, 1920, 1080, 1.0f, false},
                                         {2, "main", 0, 0, 2560, 1440, 1.0f, true}};
  // Records the call and then passes it on, so the stored window changes too and a later snapshot
  // reflects it.
  util::Status set_size(std::string_view label, std::uint32_t w, std::uint32_t h) override {
    calls.push_back(fmt::format("size {}x{}", w, h));
    return MemoryWindows::set_size(label, w, h);
  }
  util::Status set_position(std::string_view label, std::int32_t x, std::int32_t y) override {
    calls.push_back(fmt::format("position {},{}", x, y));
    return MemoryWindows::set_position(label, x, y);
  }
  std::vector<platform::Monitor> monitors() const override { return screens; }

 protected:
  // Added to width and height alike: an 800x600 window reports outer bounds of 816x616.
  std::uint32_t frame_extent() const override { return 16; }
};

// Covers the window calls from plain bounds checking to the permission gates and the argument
// reader. The steps share one registry and build on each other: the size set in the middle and the
// state flags raised later are still in force in the checks after them.
TEST_F(CapsHome, WindowBoundsOverAFramedRegistry) {
  records({{"demo.win", {{"permissions", {"host:window"}}}}, {"demo.nowin", {{"permissions", {"host:models"}}}}});
  FramedWindows windows;
  platform::WindowSpec main;
  main.label = "main";
  main.width = 800;
  main.height = 600;
  ASSERT_TRUE(windows.create(main));

  struct Case {
    plugin_host::PluginWindowBounds bounds;
    std::string want;
  };
  const std::string min = "invalid bounds: minimum window size is 640x480";
  const std::string max = "invalid bounds: window dimensions may not exceed 32768";
  const std::string off = "invalid bounds: at least 64x64 physical pixels must remain visible on a connected monitor";
  // The minimum is tested before the maximum, so 639x40000 reports the minimum. At x = 2560 - 63
  // just 63 pixels stay on screen, one too few; from -2497 a 640-wide window ends at -1857, again
  // 63 pixels into the left monitor. The INT32_MAX row needs sums wider than 32 bits, since x +
  // width does not fit.
  const Case cases[] = {
      {{0, 0, 640, 480}, "ok"},
      {{0, 0, 639, 480}, min},
      {{0, 0, 640, 479}, min},
      {{0, 0, 639, 40000}, min},
      {{0, 0, 32768, 480}, "ok"},
      {{0, 0, 32769, 480}, max},
      {{2560 - 64, 1440 - 64, 640, 480}, "ok"},  // 64 on both axes
      {{2560 - 63, 0, 640, 480}, off},
      {{0, 1440 - 63, 640, 480}, off},
      {{-1900, -100, 700, 500}, "ok"},  // on the monitor left of the origin
      {{-1920 - 640 + 63, 0, 640, 480}, off},
      {{INT32_MAX, INT32_MAX, 32768, 32768}, off},
  };
  for (auto& c : cases)
    EXPECT_EQ(outcome_of(plugin_host::validate_normal_bounds(c.bounds, windows.screens)), c.want)
        << c.bounds.x << "," << c.bounds.y << " " << c.bounds.width << "x" << c.bounds.height;
  // With no monitors nothing can be visible, so this check gives the visibility message.
  // set_normal_bounds() has its own message for that situation, tested further down.
  EXPECT_EQ(outcome_of(plugin_host::validate_normal_bounds({0, 0, 640, 480}, {})), off);

  auto snap = plugin_host::window_snapshot(&windows, "demo.win");
  ASSERT_TRUE(snap) << snap.error();
  ordered_json out;
  to_json(out, *snap);
  EXPECT_EQ(out.dump(), R"({"bounds":{"x":0,"y":0,"width":816,"height":616},"state":"normal","scaleFactor":1.0})");

  // Plugins give outer bounds while the registry sets the inner size. The first call applies
  // 1000x700 as it stands, and after the move a second one takes off the 16-pixel frame: 984x684.
  // The snapshot returned then reads 1000x700 again.
  auto set = plugin_host::set_normal_bounds(&windows, "demo.win", {-1800, 10, 1000, 700});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(windows.calls, (std::vector<std::string>{"size 1000x700", "position -1800,10", "size 984x684"}));
  EXPECT_EQ(windows.get("main")->spec.width, 984);
  to_json(out, *set);
  EXPECT_EQ(out.dump(), R"({"bounds":{"x":-1800,"y":10,"width":1000,"height":700},"state":"normal","scaleFactor":1.0})");

  // The flags are not cleared between rounds, so after the loop all three are set. The state
  // checks below rely on that to show which one wins.
  for (auto flag : {&platform::WindowState::maximized, &platform::WindowState::minimized, &platform::WindowState::fullscreen}) {
    windows.calls.clear();
    windows.update("main", [&](platform::WindowState& w) { w.*flag = true; });
    EXPECT_EQ(outcome_of(plugin_host::set_normal_bounds(&windows, "demo.win", {0, 0, 800, 600})),
              "main window must be in normal state before changing bounds");
    // The refusal has to come before the registry is touched; a size change followed by an error
    // would leave the window half altered.
    EXPECT_TRUE(windows.calls.empty());
    EXPECT_EQ(windows.get("main")->spec.width, 984);
  }
  // Fullscreen wins over minimized, and minimized over maximized, which is still set at the second
  // check.
  EXPECT_EQ(plugin_host::window_snapshot(&windows, "demo.win")->state, "fullscreen");
  windows.update("main", [](platform::WindowState& w) { w.fullscreen = false; });
  EXPECT_EQ(plugin_host::window_snapshot(&windows, "demo.win")->state, "minimized");

  // Back to the normal state, so that the next refusal comes from the missing monitors and not
  // from the state check.
  windows.update("main", [](platform::WindowState& w) { w.minimized = w.maximized = false; });
  windows.screens.clear();
  EXPECT_EQ(outcome_of(plugin_host::set_normal_bounds(&windows, "demo.win", {0, 0, 800, 600})),
            "no connected monitor is available");
  // The plugin gate answers first in the three calls. That is why the probe can be called here
  // without a display: its error is about the plugin, not the desktop.
  for (auto* gate : {"demo.nowin", "demo.none"}) {
    // The name is wrapped in std::string to compare the text; comparing two char pointers would
    // compare addresses.
    std::string want = gate == std::string("demo.nowin") ? "demo.nowin: missing permission host:window"
                                                         : "demo.none: plugin is not installed";
    EXPECT_EQ(outcome_of(plugin_host::window_snapshot(&windows, gate)), want);
    EXPECT_EQ(outcome_of(plugin_host::set_normal_bounds(&windows, gate, {0, 0, 800, 600})), want);
    EXPECT_EQ(outcome_of(plugin_host::sample_wechat(gate)), want);
  }
  // A missing registry and, at the end, a destroyed main window give the same message.
  EXPECT_EQ(outcome_of(plugin_host::window_snapshot(nullptr, "demo.win")), "main window is unavailable");
  // Without a display the windows cannot be enumerated: that is no answer about the chat window.
  platform::env::unset("DISPLAY");
  EXPECT_EQ(outcome_of(plugin_host::sample_wechat("demo.win")),
            "failed to enumerate desktop windows: DISPLAY is not set");
  // TearDown() restores HOME alone, so DISPLAY must be put back here or later tests in this
  // process would run without it.
  platform::env::reset("DISPLAY");
  ASSERT_TRUE(windows.destroy("main"));
  EXPECT_EQ(outcome_of(plugin_host::window_snapshot(&windows, "demo.win")), "main window is unavailable");

  // The argument: four keys or four values, width and height unsigned.
  namespace sj = util::strict_json;
  // The parse result is dereferenced unchecked, so the texts must be well-formed JSON. The
  // repeated "x" below gets past the parser and is refused by the bounds reader.
  auto read = [](const std::string& text) {
    auto r = plugin_host::read_window_bounds(*sj::parse(text));
    return r ? std::to_string(r->x) + "," + std::to_string(r->width) : util::arg_record::message(r.error());
  };
  EXPECT_EQ(read(R"({"x":-5,"y":1,"width":700,"height":500,"extra":1})"), "-5,700");
  EXPECT_EQ(read(R"([1,2,640,480])"), "1,640");
  // A negative width is an error that quotes the value; it must not wrap round to a huge unsigned
  // number.
  EXPECT_NE(read(R"({"x":0,"y":0,"width":-1,"height":500})").find("-1"), std::string::npos);
  EXPECT_NE(read(R"({"x":0,"y":0,"width":700})").find("`height`"), std::string::npos);
  EXPECT_NE(read(R"({"x":0,"x":0,"y":0,"width":700,"height":500})").find("duplicate"), std::string::npos);
}

TEST(PluginWechatProbe, CandidatesAndTheLargest) {
  using plugin_host::VisibleWindow;
  auto pick = [](const std::vector<VisibleWindow>& list) {
    auto r = plugin_host::find_wechat_window(list);
    if (!r) return r.error();
    return fmt::format("{} {},{} {}x{}", r->executable, r->bounds.x, r->bounds.y, r->bounds.width, r->bounds.height);
  };
  const std::string none = "NotFound: no visible Weixin.exe or WeChat.exe main window was found";
  EXPECT_EQ(pick({}), none);
  // The file name is matched without regard to case, and the answer carries the fixed spelling
  // "Weixin.exe", not the one found in the path.
  EXPECT_EQ(pick({{"/opt/w/WEIXIN.EXE", 1, 2, 800, 600}}), "Weixin.exe 1,2 800x600");
  // 480x360 is the smallest size accepted. The next check has one window a pixel too narrow and
  // one a pixel too low, so each dimension is tested separately.
  EXPECT_EQ(pick({{"/opt/w/wechat.exe", -5, 2, 480, 360}}), "WeChat.exe -5,2 480x360");
  EXPECT_EQ(pick({{"/opt/w/Weixin.exe", 0, 0, 479, 800}, {"/opt/w/WeChat.exe", 0, 0, 800, 359}}), none);
  // The last path component must match as a whole: neither a longer file name nor a folder of that
  // name counts.
  EXPECT_EQ(pick({{"/opt/w/Weixin.exe.bak", 0, 0, 800, 600}, {"/opt/Weixin.exe/other", 0, 0, 800, 600}}), none);
  // Both windows cover 480,000 pixels, and on such a tie the later one in the list is taken; the
  // next check swaps them and gets the other. In the last check the first window has 800,000
  // pixels and wins despite its place.
  EXPECT_EQ(pick({{"/a/Weixin.exe", 0, 0, 600, 800}, {"/b/WeChat.exe", 9, 9, 800, 600}}), "WeChat.exe 9,9 800x600");
  EXPECT_EQ(pick({{"/b/WeChat.exe", 9, 9, 800, 600}, {"/a/Weixin.exe", 0, 0, 600, 800}}), "Weixin.exe 0,0 600x800");
  EXPECT_EQ(pick({{"/a/Weixin.exe", 0, 0, 1000, 800}, {"/b/WeChat.exe", 9, 9, 800, 600}}), "Weixin.exe 0,0 1000x800");
}

TEST(PluginModelRecords, SourcesErrorsAndArguments) {
  using engine::models::EngineModel;
  // Blank ids are dropped, and of the two "a" entries the first stays, even though their providers
  // differ. " a" is kept as an id of its own, so ids are not trimmed before they are compared or
  // written.
  std::vector<EngineModel> models{{"a", {}, {}, "", {}}, {" ", {}, {}, "", {}}, {"a", {}, {}, "p", {}},
                                  {" a", {}, {}, "", {}}, {"", {}, {}, "", {}}};
  auto source = plugin_host::make_model_source("codex:custom", "Custom models", "custom", models, false, false, 7,
                                               std::nullopt);
  ordered_json out;
  to_json(out, source);
  EXPECT_EQ(out.dump(),
            R"({"id":"codex:custom","name":"Custom models","kind":"custom","authoritative":false,"remote":false,)"
            R"("models":[{"id":"a","name":null,"provider":"","contextWindow":null},)"
            R"({"id":" a","name":null,"provider":"","contextWindow":null}],"refreshedAt":7})");
  // An absent detail leaves its key out, unlike a model's name, which is written as null. Once
  // set, it comes last, after refreshedAt.
  source.detail = "why";
  to_json(out, source);
  EXPECT_TRUE(out.dump().ends_with(R"("refreshedAt":7,"detail":"why"})")) << out.dump();

  plugin_host::PluginModelCatalogResult result;
  // The first error belongs to the engine as a whole and has no source, so its JSON lacks
  // "sourceId" instead of holding null.
  result.errors = {{"claude", std::nullopt, "model catalog unavailable"}, {"codex", "p1", "provider model refresh failed"}};
  result.refreshed_at = 9;
  to_json(out, result);
  EXPECT_EQ(out.dump(), R"({"engines":[],"errors":[{"engine":"claude","message":"model catalog unavailable"},)"
                        R"({"engine":"codex","sourceId":"p1","message":"provider model refresh failed"}],"refreshedAt":9})");

  namespace sj = util::strict_json;
  auto engine_args = [](const std::string& text) {
    auto r = plugins::args::read_plugin_engine_args(*sj::parse(text));
    return r ? r->plugin_id + "|" + r->engine + "|" + r->workspace.value_or("<none>") : util::arg_record::message(r.error());
  };
  EXPECT_EQ(engine_args(R"({"pluginId":"p","engine":"codex"})"), "p|codex|<none>");
  // An explicit null means the same as leaving the workspace out. The array form below takes its
  // values by position: plugin, engine, workspace.
  EXPECT_EQ(engine_args(R"({"pluginId":"p","engine":"codex","workspace":null})"), "p|codex|<none>");
  EXPECT_EQ(engine_args(R"(["p","codex","/w"])"), "p|codex|/w");
  EXPECT_NE(engine_args(R"({"pluginId":"p"})").find("`engine`"), std::string::npos);
  // The optional workspace is left out here, so the flag must be read correctly without it.
  auto catalog = plugins::args::read_plugin_catalog_args(*sj::parse(R"({"pluginId":"p","refreshProviders":true})"));
  ASSERT_TRUE(catalog);
  EXPECT_TRUE(catalog->refresh_providers);
  EXPECT_FALSE(catalog->workspace);
  EXPECT_FALSE(plugins::args::read_plugin_catalog_args(*sj::parse(R"(["p",null])")));
}

}  // namespace

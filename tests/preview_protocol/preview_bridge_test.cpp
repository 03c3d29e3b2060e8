// The preview scheme and the browser tab's script where they really run: the
// real orvane-desk answering loopback HTTP, and headless chromium on pages.
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/preview_scheme.hpp"
#include "browser/browser.hpp"
#include "core/context/config.hpp"
#include "db/db.hpp"
#include "preview_protocol/respond.hpp"
#include "shell/shell.hpp"
#include "support/bridge_page.hpp"
#include "support/chromium.hpp"
#include "support/desk_process.hpp"
#include "support/http_server.hpp"
#include "support/raw_channel.hpp"
#include "support/temp_home.hpp"
#include "support/peers.hpp"
#include "util/ascii.hpp"
#include "util/url.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::write_file;

// Waits for `done`, for a browser that runs on its own time.
template <class F>
bool wait_for(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // The steady clock does not jump when the system time is changed, so the limit holds.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The limit is looked at after done() has failed, so a condition that comes true during the
    // last sleep still counts, even slightly past the deadline.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// One HTTP answer taken apart. head still includes the status line, so each header in it is
// preceded by a line break, which header() relies on.
struct Reply {
  unsigned status = 0;
  std::string head, body;
  // The name must be given in lower case, since preview_get lowers the head, and values come back
  // in lower case too. The leading line break keeps "range" from matching inside "content-range".
  // The 4 covers that break and ": ", so for "content-type", 12 characters long, the value starts
  // 16 after the match. The last header has no break after it, and substr then runs to the end of
  // the head.
  std::string header(const std::string& name) const {
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    auto start = at + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// Sends the request as raw text, so the target and the Range header reach the desk exactly as
// written. The connection goes to the desk's own port, and it is the Host header that names the
// preview's host.
Reply preview_get(std::uint16_t port, const std::string& target, const std::string& range) {
  testing_support::RawChannel c(port);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: pallix-preview.localhost:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  // An empty range sends no Range header, which is not the same request as a header with an empty
  // value.
  if (!range.empty()) req += "Range: " + range + "\r\n";
  c.send_raw(req + "\r\n");
  Reply r;
  std::string all;
  r.status = c.read_http_status(&all);
  // The first blank line ends the head. The body is cut from the untouched text, because lowering
  // it would change the file's bytes.
  auto split = all.find("\r\n\r\n");
  r.head = util::ascii_lower(all.substr(0, split));  // names as the server spelled them, compared in lower case
  r.body = split == std::string::npos ? "" : all.substr(split + 4);
  return r;
}

TEST(DeskPreview, RangesThroughTheRealDesk) {
  testing_support::ScratchDir home("desk-preview");
  testing_support::DeskProcess desk(home.path());
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());
  // Links in the temporary folder's path are resolved once here, so the request, the scope and the
  // expected messages spell the paths alike.
  auto root = fs::canonical(home.path());
  auto ws = root / "work";
  fs::create_directories(ws);
  // Registers the folder with the running desk, to match the {ws} handed to the scope built in
  // this process below.
  ASSERT_TRUE(page->call("add_workspace", {{"path", ws.string()}})["ok"]);
  std::string data;
  // The byte at offset n is the digit n % 10, so a range that starts one byte off gives a
  // different body.
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>('0' + i % 10));
  write_file(ws / "clip.mp4", data);
  write_file(root / "loose.txt", "x");

  // The expected answers come from calling respond here with an equal scope, so the test checks
  // that the desk carries them over HTTP unchanged; preview_test.cpp pins the answers themselves.
  auto scope = lib::preview_scope(root, root / ".orvane-desk", {ws});
  // The empty entry asks for the whole file, and "bytes=5-2" runs backwards and is answered as if
  // no range had been asked.
  for (std::string range : {"bytes=900-", "bytes=-100", "bytes=0-99", "", "bytes=5-2"}) {
    auto expected = preview_protocol::respond((ws / "clip.mp4").string(), range.empty() ? std::nullopt : std::optional<std::string_view>(range), scope);
    auto got = preview_get(info->port, (ws / "clip.mp4").string() + "?token=" + info->token, range);
    EXPECT_EQ(got.status, expected.status) << range;
    EXPECT_EQ(got.header("content-range"), expected.header("content-range").value_or("<none>")) << range;
    EXPECT_EQ(got.header("content-length"), *expected.header("content-length")) << range;
    EXPECT_EQ(got.header("content-type"), *expected.header("content-type")) << range;
    EXPECT_EQ(got.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(got.body, data.substr(expected.file->offset, expected.file->length)) << range;
  }
  // Bodies longer than one streamed chunk arrive whole and in order.
  std::string large(700'000, '\0');
  // Neighbouring bytes differ, beginning 0, 30, 61 (7919 >> 8 is 30, 15838 >> 8 is 61), so a body
  // shifted by one byte does not compare equal.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 8);
  write_file(ws / "large.bin", large);
  auto whole = preview_get(info->port, (ws / "large.bin").string() + "?token=" + info->token, "");
  EXPECT_EQ(whole.status, 200u);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 700,000 bytes.
  EXPECT_TRUE(whole.body == large) << whole.body.size();
  auto part = preview_get(info->port, (ws / "large.bin").string() + "?token=" + info->token, "bytes=1000-600000");
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.header("content-range"), "bytes 1000-600000/700000");
  // Both ends of a range are included: 600000 - 1000 + 1 = 599001 bytes.
  EXPECT_TRUE(part.body == large.substr(1000, 599'001)) << part.body.size();

  // The file exists and the token is valid, so the refusal comes from the scope alone: loose.txt
  // lies beside the workspace and not in it.
  auto refused = preview_get(info->port, (root / "loose.txt").string() + "?token=" + info->token, "");
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, "preview path not in scope: " + (root / "loose.txt").string());
}

// The application's page frames a workspace page of the preview scheme, which
// must load its module scripts and files and nothing outside the roots.
TEST(ChromiumPreview, FramedWorkspacePageLoadsItsOwnFiles) {
  if (!testing_support::HeadlessChromium::available()) ORVANE_SKIP_WITHOUT_PEER() << "chromium is not installed";
  testing_support::ScratchDir dir("chromium-preview");
  auto root = fs::canonical(dir.path());
  auto ws = root / "proj";
  fs::create_directories(ws);
  fs::create_directories(root / ".orvane-desk");
  write_file(ws / "index.html", "<html><head><script type=\"module\" src=\"main.js\"></script></head><body></body></html>");
  write_file(ws / "dep.js", "export const answer = 42;\n");
  write_file(ws / "data.json", R"({"value":"beside"})");
  write_file(root / "secret.txt", "secret");
  // The module reports once, after its import and both fetches have settled. A fetch that fails
  // outright gives -1, so the 403 expected at the end must be a real answer to the request for the
  // outside file.
  write_file(ws / "main.js", "import { answer } from './dep.js';\n"
                             "const data = await fetch('data.json').then(r => r.json());\n"
                             "const outside = await fetch('" + (root / "secret.txt").string() +
                             "').then(r => r.status, () => -1);\n"
                             "parent.postMessage({module: answer, data: data.value, outside}, '*');\n");
  // The workspace is written straight into the database, which is then handed to
  // register_preview_scheme, so no add_workspace command is needed.
  auto db = *db::Db::open_with_schema(root / "app.db");
  db->lock().conn().exec("INSERT INTO workspaces(id, path, name) VALUES('w', '" + ws.string() + "', 'proj')");

  auto assets = std::make_shared<context::Assets>();
  (*assets)["/index.html"] = {"<html><head></head><body><script src=\"/app.js\"></script></body></html>",
                              "text/html; charset=utf-8"};
  // The page of the application. It sets its socket and message handlers before it adds the frame,
  // so an early message is not lost, and it waits for the socket's "hello" before passing the
  // framed page's message on as the command "report".
  const std::string app_js = "const ws = new WebSocket(`ws://${location.host}/ipc?label=main`);\n"
                             "const open = new Promise(r => ws.onmessage = (e) => { if (JSON.parse(e.data).type === 'hello') r(); });\n"
                             "window.addEventListener('message', async (e) => {\n"
                             "  await open;\n"
                             "  ws.send(JSON.stringify({type: 'invoke', id: 1, cmd: 'report', args: e.data}));\n"
                             "});\n"
                             "const frame = document.createElement('iframe');\n"
                             "frame.src = '/__page/pallix-preview.localhost" + ws.string() + "/index.html';\n"
                             "document.body.appendChild(frame);\n";
  (*assets)["/app.js"] = {app_js, "text/javascript"};
  shell::Options o;
  o.home = root;
  o.app_home = root / ".orvane-desk";
  o.print_url = false;
  o.write_runtime_file = false;
  o.context = std::make_shared<const context::AppContext>(context::build_context(assets));
  auto bridge = *shell::Bridge::start(o);
  platform::WindowSpec main;
  // The same label that the page's socket gives in its address, label=main.
  main.label = "main";
  ASSERT_TRUE(bridge->create(main));
  lib::register_preview_scheme(*bridge, root, root / ".orvane-desk", db);
  // Guards report, which the command handler writes while the test's thread polls it.
  std::mutex mu;
  std::optional<json> report;
  // Answers each command with null and claims it as handled, but keeps the arguments of "report"
  // alone.
  bridge->set_command_handler([&](dispatch::Invocation inv, dispatch::Responder respond) {
    std::lock_guard lock(mu);
    if (inv.cmd == "report") report = inv.args.get();
    respond(json(nullptr));
    return true;
  });
  // run() holds its thread until quit is called, so it gets one of its own while the test drives
  // the browser.
  std::thread loop([&] { bridge->run(); });
  {
    testing_support::HeadlessChromium browser(bridge->main_url(), root / "profile");
    // The result is not asserted here: returning early would destroy the still joinable thread and
    // end the process. A timeout shows instead as an empty report, after the bridge has been shut
    // down.
    wait_for([&] {
      std::lock_guard lock(mu);
      return report.has_value();
    });
  }
  bridge->quit(0);
  loop.join();
  bridge->stop();
  std::lock_guard lock(mu);
  ASSERT_TRUE(report) << "the framed page never reported";
  // json sorts its keys, so "data" comes first although the page posted "module" first.
  EXPECT_EQ(report->dump(), R"({"data":"beside","module":42,"outside":403})");
}

// The tab's initialisation script on pages of a loopback server: new windows
// asked by links, forms and window.open load in the tab itself.
TEST(ChromiumTab, InitScriptKeepsNewWindowsInTheTab) {
  if (!testing_support::HeadlessChromium::available()) ORVANE_SKIP_WITHOUT_PEER() << "chromium is not installed";
  // Placed in the head, so it has run before the script in the page's body starts.
  const std::string init = "<script>" + std::string(browser::kTabInitScript) + "</script>";
  // Tries the script from four sides: a form with the target "_new", a window.open with a name, a
  // link with a named target, and a "_BLANK" link clicked through a span inside it, so the anchor
  // has to be found from its child. The last click leaves for /page2, which is why the report is
  // sent with keepalive: the request must outlive the page.
  const std::string page1 = R"JS(
const results = {};
window.name = 'the-tab';  // kept by loads in this window, empty in a new one
const form = document.createElement('form');
form.setAttribute('target', '_new');
document.body.appendChild(form);
form.addEventListener('submit', (e) => e.preventDefault());
form.dispatchEvent(new Event('submit', {cancelable: true, bubbles: true}));
results.form = form.getAttribute('target');
const named = window.open('about:blank', 'named');
results.named = named !== null;
if (named) named.close();
const other = document.createElement('a');
other.href = '/report?step=other';
other.target = 'elsewhere';
document.body.appendChild(other);
other.addEventListener('click', (e) => { results.other = !e.defaultPrevented; e.preventDefault(); });
other.click();
const blank = document.createElement('a');
blank.href = '/page2';
blank.target = '_BLANK';
const inner = document.createElement('span');
blank.appendChild(inner);
document.body.appendChild(blank);
results.blankReached = false;
blank.addEventListener('click', () => { results.blankReached = true; });
inner.click();
fetch('/report?step=1&r=' + encodeURIComponent(JSON.stringify(results)), {keepalive: true});
)JS";
  // window.open without a name should load /page3 in this same tab and return null. As this page
  // is being left too, its report also uses keepalive.
  const std::string page2 = R"JS(
const r = window.open('/page3');
fetch('/report?step=2&name=' + window.name + '&null=' + (r === null), {keepalive: true});
)JS";
  const std::string page3 = "fetch('/report?step=3&name=' + window.name);";
  auto html = [&](const std::string& script) {
    return "<html><head>" + init + "</head><body><script>" + script + "</script></body></html>";
  };
  // Reports and whatever else the browser asks for get an empty 204, which would also leave a tab
  // on its present page if it were navigated there.
  testing_support::HttpServer server([&](const testing_support::HttpRequest& req) {
    const std::vector<std::pair<std::string, std::string>> type = {{"Content-Type", "text/html"}};
    if (req.target == "/page1") return testing_support::http_response(200, "OK", html(page1), type);
    if (req.target == "/page2") return testing_support::http_response(200, "OK", html(page2), type);
    if (req.target == "/page3") return testing_support::http_response(200, "OK", html(page3), type);
    return testing_support::http_response(204, "No Content", "");
  });
  // Collects the reports by their step, read from what the server has recorded so far. A later
  // report with the same step replaces the earlier one.
  auto reports = [&] {
    std::map<std::string, std::map<std::string, std::string>> out;
    for (auto& r : server.requests()) {
      if (!r.target.starts_with("/report?")) continue;
      std::map<std::string, std::string> q;
      // 8 is the length of "/report?", so the pairs start right after the question mark.
      for (auto& [k, v] : util::url::form_pairs(r.target.substr(8))) q[k] = v;
      out[q["step"]] = q;
    }
    return out;
  };
  testing_support::ScratchDir dir("chromium-tab");
  {
    // The page's window.open calls come from no user's click. With popup blocking on, the browser
    // could refuse the named one and return null whatever the script does.
    testing_support::HeadlessChromium browser(server.base_url() + "/page1", dir / "profile",
                                              {"--disable-popup-blocking"});
    // Step 3 is the end of the chain from page1 over page2 to page3.
    wait_for([&] { return reports().contains("3"); });
  }
  auto seen = reports();
  // Checked before the lookups below, because seen[...] adds an empty entry for a missing step and
  // json::parse throws on an empty string.
  ASSERT_TRUE(seen.contains("1") && seen.contains("2") && seen.contains("3")) << seen.size();
  auto first = json::parse(seen["1"]["r"]);
  // The form's submit event was cancelled by the page, so the trace left by the script is the
  // rewritten target attribute.
  EXPECT_EQ(first["form"], "_self");
  EXPECT_EQ(first["named"], true);         // a named target reaches the page's own window.open
  EXPECT_EQ(first["other"], true);         // another link target is left alone
  EXPECT_EQ(first["blankReached"], false);  // propagation stopped before the anchor
  EXPECT_EQ(seen["2"]["name"], "the-tab");  // the _BLANK link loaded in this window
  EXPECT_EQ(seen["2"]["null"], "true");
  EXPECT_EQ(seen["3"]["name"], "the-tab");  // and so did window.open(url)
  // The page cancelled the click on this link itself, so its address must not have been loaded.
  EXPECT_FALSE(seen.contains("other"));
}

}  // namespace

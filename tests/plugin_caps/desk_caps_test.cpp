// The capability commands as a plugin reaches them: the real orvane-desk with a
// private HOME, records written into plugins.json, granted scripts in the
// HOME's ~/.local/bin, loopback HTTP servers, rows read with sqlite3.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/http_server.hpp"
#include "support/peers.hpp"
#include "support/xvfb.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::error_of;
using testing_support::read_file;
using testing_support::write_file;

// The desk starts with no plugin records at all. A test calls records() afterwards, and the
// commands go by the file as it then stands, so grants can be changed or a plugin disabled in the
// middle of a test without a restart.
struct DeskCaps : ::testing::Test {
  void SetUp() override {
    // Symbolic links in the scratch path are resolved, so the HOME given to the desk is the real
    // path.
    home = fs::canonical(scratch.path());
    fs::create_directories(bin);
    fs::create_directories(home / ".orvane-desk");
    desk = std::make_unique<testing_support::DeskProcess>(home);
    info = desk->wait_ready();
    ASSERT_TRUE(info) << desk->stderr_text();
    main = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(main->open());
    ASSERT_EQ(testing_support::wait_for_app_db(*main), "<ok>");  // sql() reads it from outside
  }
  void TearDown() override {
    // A test that has already stopped the desk resets the pointer, and then there is nothing left
    // to do here.
    if (desk) desk->stop(SIGTERM);
  }
  // Records by id: {"permissions": [...], "enabled": bool}.
  void records(const json& by_id) {
    // The whole file is replaced, so a plugin that is not named in the call is no longer
    // installed. "enabled" is true unless the caller says otherwise.
    json plugins = json::object();
    for (auto& [id, r] : by_id.items())
      plugins[id] = {{"version", "1.0.0"}, {"enabled", r.value("enabled", true)}, {"source", "local"},
                     {"permissions", r["permissions"]}, {"quarantined", false}, {"lastError", nullptr},
                     {"installedAt", 1}};
    write_file(desk->app_home() / "plugins.json", json{{"plugins", plugins}}.dump());
  }
  // Writes a shell script that can be started directly: the #! line names the interpreter and
  // owner_all sets the execute bit. Without a directory it goes to the HOME's ~/.local/bin.
  void script(const std::string& name, const std::string& body, const fs::path& dir = {}) {
    auto path = (dir.empty() ? bin : dir) / name;
    fs::create_directories(path.parent_path());
    write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  json call(const std::string& cmd, json args) { return main->call(cmd, std::move(args)); }
  // The payload's dump, or the failure text.
  std::string result(const json& reply) { return reply.value("ok", false) ? reply["payload"].dump() : error_of(reply); }
  long pid_in(const fs::path& file) {
    // Waits for at most 200 x 20 ms = 4 s until the file exists and has content, because a script
    // creates it some time after the spawn call has returned. A file that never appears gives -1,
    // which the callers' ASSERT_GT turns into a failure.
    for (int i = 0; i < 200 && (!fs::exists(file) || read_file(file).empty()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fs::exists(file) ? std::stol(read_file(file)) : -1;
  }
  // Opens the database file from outside while the desk is running, which is why SetUp waits for
  // the database first.
  std::string sql(const std::string& statements) {
    return testing_support::sqlite_script(desk->app_home() / "app.db", statements, scratch.path());
  }

  // Declared first because bin is computed from it, and so removed last, after the desk.
  testing_support::ScratchDir scratch{"desk-caps"};
  fs::path home;
  fs::path bin = scratch / ".local/bin";
  std::unique_ptr<testing_support::DeskProcess> desk;
  std::optional<testing_support::BridgeInfo> info;
  std::unique_ptr<testing_support::BridgePage> main;
};

// A record as the bridge's reader prints it (its keys sorted; the key order on
// the wire is the records' own tests' business).
std::string same(const std::string& text) { return json::parse(text).dump(); }

// Extra keys sit beside "args" at the top level of the request, e.g. {"timeoutMs": 300}, and would
// replace a default of the same name.
json run_args(const std::string& bin, json args = json::array(), json extra = json::object()) {
  json a{{"pluginId", "demo.exec"}, {"bin", bin}, {"args", std::move(args)}};
  for (auto& [k, v] : extra.items()) a[k] = v;
  return a;
}

TEST_F(DeskCaps, ProgramsRunToCompletion) {
  // The grants name programs by their plain name. "onlythere" is granted although its script lies
  // outside the searched directories, so its failure further down is about the search and not
  // about the grant.
  records({{"demo.exec", {{"permissions", {"exec:big", "exec:bad8", "exec:code", "exec:selfkill", "exec:slow",
                                           "exec:env", "exec:args", "exec:onlythere", "exec:missing"}}}},
           {"demo.none", {{"permissions", json::array()}}}});
  // Writes 100000 bytes to stdout, more than is kept, and then one byte to stderr.
  script("big", "head -c 100000 /dev/zero | tr '\\000' a; printf 'e' >&2");
  // The octal byte 377 cannot occur in UTF-8, so it must come back as the replacement character
  // U+FFFD.
  script("bad8", "printf 'ok\\377\\n'");
  script("code", "exit 3");
  // Ended by a signal, the shell has no exit code, and the answer carries null in its place.
  script("selfkill", "kill -9 $$");
  // Starts a second process and records that one's pid, so the test can tell whether a kill
  // reached the child as well as the shell.
  script("slow", "sleep 30 & echo $! > \"$1\"; wait");
  // Two variables that differ only in case, printed on a line each, to show that they are kept
  // apart.
  script("env", "printf '%s\\n%s\\n' \"$PATH\" \"$Path\"");
  // The brackets make the limits of each argument visible in the output.
  script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  script("onlythere", "echo there", home / "elsewhere");

  auto big = call("plugin_exec_run", run_args("big"));
  ASSERT_EQ(error_of(big), "<ok>") << big.dump();
  EXPECT_EQ(big["payload"]["code"], 0);
  // The output is cut to 64 KiB, 65536 of the 100000 bytes. That is no error: the script ran on to
  // its write to stderr, and the code is 0.
  EXPECT_EQ(big["payload"]["stdout"], std::string(65'536, 'a'));
  EXPECT_EQ(big["payload"]["stderr"], "e");
  EXPECT_EQ(result(call("plugin_exec_run", run_args("bad8"))), same(R"({"code":0,"stdout":"ok\ufffd\n","stderr":""})"));
  EXPECT_EQ(result(call("plugin_exec_run", run_args("code"))), same(R"({"code":3,"stdout":"","stderr":""})"));
  EXPECT_EQ(result(call("plugin_exec_run", run_args("selfkill"))), same(R"({"code":null,"stdout":"","stderr":""})"));
  // No shell reads the arguments on the way: "a b" stays one argument, and $HOME, ; | and & arrive
  // as plain characters.
  EXPECT_EQ(result(call("plugin_exec_run", run_args("args", {"a b", "$HOME", "x;y|z", "&"}))),
            same(R"({"code":0,"stdout":"[a b][$HOME][x;y|z][&]","stderr":""})"));

  // The limit kills the program and what it started.
  for (auto [ms, text] : {std::pair<int, std::string>{0, "1ms"}, {300, "300ms"}}) {
    auto pidfile = scratch / ("sleep-" + std::to_string(ms));
    // A timeoutMs of 0 does not mean "no limit": it is answered as a limit of 1ms.
    EXPECT_EQ(result(call("plugin_exec_run", run_args("slow", {pidfile.string()}, {{"timeoutMs", ms}}))),
              "demo.exec: slow timed out after " + text);
    // With 300 ms the script has time to write the pid, so the file is required. With 1 ms it may
    // be killed before that, and the pid is checked only if it was written.
    if (ms > 0) {
      long pid = pid_in(pidfile);
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(testing_support::wait_gone(pid, std::chrono::seconds(5))) << pid;
    } else if (fs::exists(pidfile) && !read_file(pidfile).empty()) {
      EXPECT_TRUE(testing_support::wait_gone(std::stol(read_file(pidfile)), std::chrono::seconds(5)));
    }
  }

  // The PATH of the request is put in front and does not replace the rest: the output must begin
  // with its two entries and still contain the HOME's ~/.local/bin.
  auto env = call("plugin_exec_run", run_args("env", json::array(),
                                              {{"env", {{"PATH", "/first/a:/first/b"}, {"Path", "kept"}}}}));
  ASSERT_EQ(error_of(env), "<ok>") << env.dump();
  std::string out = env["payload"]["stdout"];
  EXPECT_TRUE(out.starts_with("/first/a:/first/b:")) << out;
  EXPECT_TRUE(out.ends_with("\nkept\n")) << out;
  EXPECT_NE(out.find(bin.string()), std::string::npos) << out;

  // The PATH of a request is for the program started, not for finding it. The script lies in the
  // directory given here and the grant exists, yet the program is not found.
  EXPECT_EQ(result(call("plugin_exec_run", run_args("onlythere", json::array(),
                                                    {{"env", {{"PATH", (home / "elsewhere").string()}}}}))),
            "demo.exec: binary not found on PATH: onlythere");
  EXPECT_EQ(result(call("plugin_exec_run", run_args("git-lfs"))), "demo.exec: missing exec grant exec:git-lfs");
  // The name itself is refused before any grant is looked up; compare the answer for git-lfs, a
  // proper name without a grant.
  EXPECT_EQ(result(call("plugin_exec_run", run_args("../big"))), "demo.exec: invalid binary name \"../big\"");
  // The same request from a plugin without grants, then from one that has no record: each has its
  // own refusal.
  auto other = run_args("big");
  other["pluginId"] = "demo.none";
  EXPECT_EQ(result(call("plugin_exec_run", other)), "demo.none: missing exec grant exec:big");
  other["pluginId"] = "demo.absent";
  EXPECT_EQ(result(call("plugin_exec_run", other)), "demo.absent: plugin is not installed");
  // The lifecycle is compared with its case, so "Plugin" is not "plugin". The program is granted
  // and exists, which leaves the lifecycle as the only ground for refusal.
  EXPECT_EQ(result(call("plugin_exec_spawn", run_args("big", json::array(), {{"lifecycle", "Plugin"}}))),
            "demo.exec: invalid lifecycle \"Plugin\" (expected \"detached\" or \"plugin\")");
}

// Follows plugin-bound programs through the ways they can end: on their own, by plugin_exec_kill,
// by the same command from a disabled plugin, and by the desk's own end. A program started without
// a lifecycle serves as the contrast.
TEST_F(DeskCaps, BackgroundProgramsAndTheirEnd) {
  records({{"demo.exec", {{"permissions", {"exec:quick", "exec:sleeper"}}}}});
  script("quick", "exit 0");
  // Two processes, each with its pid in a file: the sleeping child in $1 and the shell in $1.sh.
  // The wait keeps the shell alive, so both have to be ended.
  script("sleeper", "sleep 60 & echo $! > \"$1\"; echo $$ > \"$1.sh\"; wait");
  // A null lifecycle leaves the key out of the request. The last part of the test shows that such
  // a program outlives the desk.
  auto spawn = [&](const std::string& bin, json args, const char* lifecycle) {
    json extra = json::object();
    if (lifecycle) extra["lifecycle"] = lifecycle;
    return result(call("plugin_exec_spawn", run_args(bin, std::move(args), extra)));
  };
  const json kill{{"pluginId", "demo.exec"}};

  // An exited entry is dropped at the next spawn, so only one is counted.
  EXPECT_EQ(spawn("quick", json::array(), "plugin"), "null");
  // Gives "quick" time to exit, so that the next spawn finds its entry finished.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto first = scratch / "first";
  EXPECT_EQ(spawn("sleeper", {first.string()}, "plugin"), "null");
  // Reading the pids also waits until the script is running, so the kill cannot come before there
  // is something to look for.
  long child = pid_in(first), parent = pid_in(scratch / "first.sh");
  ASSERT_GT(child, 0);
  // Programs are counted, not processes: the shell and its sleeping child make one, and both must
  // be gone.
  EXPECT_EQ(result(call("plugin_exec_kill", kill)), same(R"({"killed":1})"));
  EXPECT_TRUE(testing_support::wait_gone(parent, std::chrono::seconds(5)));
  EXPECT_TRUE(testing_support::wait_gone(child, std::chrono::seconds(5)));
  EXPECT_EQ(result(call("plugin_exec_kill", kill)), same(R"({"killed":0})"));

  // Disabled: it may stop what it started, not start more.
  auto second = scratch / "second";
  EXPECT_EQ(spawn("sleeper", {second.string()}, "plugin"), "null");
  long owned = pid_in(second);
  ASSERT_GT(owned, 0);
  // Only the "enabled" flag changes. The permissions stay, so the refusals below are due to the
  // flag alone.
  records({{"demo.exec", {{"enabled", false}, {"permissions", {"exec:quick", "exec:sleeper"}}}}});
  EXPECT_EQ(spawn("quick", json::array(), nullptr), "demo.exec: plugin is disabled");
  EXPECT_EQ(result(call("plugin_exec_run", run_args("quick"))), "demo.exec: plugin is disabled");
  EXPECT_EQ(result(call("plugin_exec_kill", kill)), same(R"({"killed":1})"));
  EXPECT_TRUE(testing_support::wait_gone(owned, std::chrono::seconds(5)));
  // An unknown plugin gets an error and not a count of 0.
  EXPECT_EQ(result(call("plugin_exec_kill", {{"pluginId", "demo.absent"}})), "demo.absent: plugin is not installed");

  // The application's end takes the plugin's processes, never a detached one.
  records({{"demo.exec", {{"permissions", {"exec:quick", "exec:sleeper"}}}}});
  auto mine = scratch / "mine", loose = scratch / "loose";
  EXPECT_EQ(spawn("sleeper", {mine.string()}, "plugin"), "null");
  EXPECT_EQ(spawn("sleeper", {loose.string()}, nullptr), "null");
  long mine_pid = pid_in(mine), loose_pid = pid_in(loose), loose_sh = pid_in(scratch / "loose.sh");
  ASSERT_GT(mine_pid, 0);
  ASSERT_GT(loose_pid, 0);
  // Zero shows that the desk ended in an orderly way on SIGTERM.
  EXPECT_EQ(desk->stop(SIGTERM), 0) << desk->stderr_text();
  // Keeps TearDown from stopping the desk a second time.
  desk.reset();
  EXPECT_TRUE(testing_support::wait_gone(mine_pid, std::chrono::seconds(5)));
  // Leaves time for a kill that arrives late, so the check on the detached program does not pass
  // just because it came early. The test then kills that program's shell and its child itself;
  // otherwise the child would sleep on for up to a minute.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(testing_support::process_gone(loose_pid));
  ::kill(static_cast<pid_t>(loose_sh), SIGKILL);
  ::kill(static_cast<pid_t>(loose_pid), SIGKILL);
}

// One server answers every route, and the tests read from its replies what the desk really sent.
// The permissions are rewritten before the last part, which needs a second server on another
// origin.
TEST_F(DeskCaps, HttpRequestsToGrantedHosts) {
  testing_support::HttpServer server([&](const testing_support::HttpRequest& r) -> std::string {
    const auto& t = r.target;
    // Repeats the method, the body and three headers, with "-" for a header that did not arrive,
    // so a dropped or added header can be read from the answer.
    if (t == "/echo")
      return testing_support::http_response(200, "OK", r.method + " " + r.body + " good=" + r.header("X-Good").value_or("-") +
                                                           " bad=" + r.header("X-Bad").value_or("-") +
                                                           " injected=" + r.header("Injected").value_or("-"));
    if (t == "/missing") return testing_support::http_response(404, "Not Found", "no such page");
    // 8388608 bytes, exactly the limit and still allowed; the next route sends one byte more.
    if (t == "/exact") return testing_support::http_response(200, "OK", std::string(8 * 1024 * 1024, 'x'));
    if (t == "/over") return testing_support::http_response(200, "OK", std::string(8 * 1024 * 1024 + 1, 'x'));
    // The same two sizes without a length announced in advance: the limit can be noticed only by
    // counting while the body arrives.
    if (t == "/chunked-over" || t == "/chunked-exact") {
      std::size_t n = 8 * 1024 * 1024 + (t == "/chunked-over" ? 1 : 0);
      std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      for (std::size_t sent = 0; sent < n;) {
        // Chunks of up to 1 MiB, each with its size in hexadecimal, 100000 for a full one. The
        // exact body takes eight chunks, the larger one a ninth of a single byte.
        std::size_t part = std::min<std::size_t>(1 << 20, n - sent);
        out += fmt::format("{:x}\r\n", part) + std::string(part, 'y') + "\r\n";
        sent += part;
      }
      // The chunk of size zero ends the body.
      return out + "0\r\n\r\n";
    }
    // The literal is split because a hexadecimal escape takes in all hexadecimal digits after it:
    // "\xffb" would be one escape.
    if (t == "/bad-utf8") return testing_support::http_response(200, "OK", "a\xff" "b");
    if (t == "/hop") return testing_support::http_response(302, "Found", "", {{"Location", "/echo"}});
    if (t == "/away") return testing_support::http_response(302, "Found", "", {{"Location", "http://elsewhere.invalid:81/x"}});
    if (t == "/auth") {
      return testing_support::http_response(
          200, "OK", "auth=" + r.header("Authorization").value_or("-") + " cookie=" + r.header("Cookie").value_or("-"));
    }
    if (t == "/see-other") return testing_support::http_response(303, "See Other", "", {{"Location", "/echo"}});
    if (t == "/loop") return testing_support::http_response(302, "Found", "", {{"Location", "/loop"}});
    // An unexpected path is named in the body and comes back as a 500, so it shows in the failing
    // comparison.
    return testing_support::http_response(500, "Error", "unexpected " + t);
  });
  const std::string port = std::to_string(server.port());
  const std::string ip = "http://127.0.0.1:" + port;
  // A grant names a host and a port. Both names lead to the same server, but each needs its own
  // grant.
  records({{"demo.net", {{"permissions", {"network:127.0.0.1:" + port, "network:localhost:" + port}}}}});
  auto request = [&](const std::string& method, const std::string& url, json extra = json::object()) {
    json a{{"pluginId", "demo.net"}, {"method", method}, {"url", url}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return result(call("plugin_http_request", a));
  };

  // Blanks around the method and the URL are removed and the method is put in upper case. The two
  // spaces after GET enclose the empty body.
  EXPECT_EQ(request(" get ", "  " + ip + "/echo "), same(R"({"status":200,"body":"GET  good=- bad=- injected=-"})"));
  // Both the method and the URL are wrong here; the answer shows that the method is checked first.
  EXPECT_EQ(request("options", "not a url"), "method not allowed: OPTIONS");
  EXPECT_EQ(request("GET", "not a url"), "demo.net: invalid url: relative URL without a base");
  EXPECT_EQ(request("GET", "ftp://127.0.0.1:" + port + "/"), "demo.net: url scheme not allowed: ftp");
  // The host is compared in lower case, so LOCALHOST matches the grant for localhost. A 404 is an
  // ordinary answer with status and body, not a failure of the command.
  EXPECT_EQ(request("GET", "http://LOCALHOST:" + port + "/missing"), same(R"({"status":404,"body":"no such page"})"));
  // The refusal names the host in lower case, the form in which it was compared.
  EXPECT_EQ(request("GET", "http://ELSEWHERE.Invalid:" + port + "/"),
            "demo.net: missing network grant for elsewhere.invalid:" + port);
  EXPECT_EQ(request("GET", "http://0x7f.1:" + port + "/missing"), same(R"({"status":404,"body":"no such page"})"));
  // Without a port in the URL the scheme's default counts, 443 for https, and the grant is for
  // another port.
  EXPECT_EQ(request("GET", "https://127.0.0.1/"), "demo.net: missing network grant for 127.0.0.1:443");
  // A header value with a line break is left out and the request goes on without it: the good
  // header arrives, the bad one does not, and no third header comes of it.
  EXPECT_EQ(request("POST", ip + "/echo", {{"body", "payload"}, {"headers", {{"X-Good", "1"}, {"X-Bad", "a\r\nInjected: 1"}}}}),
            same(R"({"status":200,"body":"POST payload good=1 bad=- injected=-"})"));
  EXPECT_EQ(request("HEAD", ip + "/missing"), same(R"({"status":404,"body":""})"));
  EXPECT_EQ(request("GET", ip + "/bad-utf8"), same(R"({"status":200,"body":"a\ufffdb"})"));

  for (auto path : {"/exact", "/chunked-exact"}) {
    auto r = call("plugin_http_request", {{"pluginId", "demo.net"}, {"method", "GET"}, {"url", ip + path}});
    ASSERT_EQ(error_of(r), "<ok>") << path;
    // Compares the size only, so a failure does not print eight megabytes.
    EXPECT_EQ(r["payload"]["body"].get<std::string>().size(), 8u * 1024 * 1024) << path;
  }
  // Unlike the output of a program, a body past the limit is not cut: the whole request fails.
  EXPECT_EQ(request("GET", ip + "/over"), "response body exceeds the 8MB limit");
  EXPECT_EQ(request("GET", ip + "/chunked-over"), "response body exceeds the 8MB limit");

  // Redirects: followed between granted places, refused towards others.
  EXPECT_EQ(request("GET", ip + "/hop"), same(R"({"status":200,"body":"GET  good=- bad=- injected=-"})"));
  // The grant is checked again for the target of each redirect. The names under .invalid are
  // reserved and never resolve, and the answer is about the grant, not about a failed lookup.
  EXPECT_EQ(request("GET", ip + "/away"), "demo.net: missing network grant for elsewhere.invalid:81");
  // A 303 turns the POST into a GET, and the body "gone" is not sent on.
  EXPECT_EQ(request("POST", ip + "/see-other", {{"body", "gone"}, {"headers", {{"Content-Type", "text/plain"}}}}),
            same(R"({"status":200,"body":"GET  good=- bad=- injected=-"})"));
  // Each hop stays on a granted host, so it is the number of redirects that ends this one. Only
  // the end of the message is compared.
  EXPECT_TRUE(request("GET", ip + "/loop").ends_with(": request failed: too many redirects"));

  // Credentials stay with their origin: localhost and 127.0.0.1 are two.
  testing_support::HttpServer hop([&](const testing_support::HttpRequest&) {
    return testing_support::http_response(302, "Found", "", {{"Location", ip + "/auth"}});
  });
  records({{"demo.net", {{"permissions", {"network:127.0.0.1:" + port, "network:localhost:" + std::to_string(hop.port())}}}}});
  const json secrets{{"Authorization", "Bearer s3cret"}, {"Cookie", "a=b"}};
  EXPECT_EQ(request("GET", "http://localhost:" + std::to_string(hop.port()) + "/", {{"headers", secrets}}),
            same(R"({"status":200,"body":"auth=- cookie=-"})"));
  // The counterpart: asked directly, the same route does receive both headers, so the dashes above
  // come from the redirect.
  EXPECT_EQ(request("GET", ip + "/auth", {{"headers", secrets}}), same(R"({"status":200,"body":"auth=Bearer s3cret cookie=a=b"})"));
}

TEST_F(DeskCaps, WorkspaceRegistration) {
  // The second plugin holds the remote permission on top of the first one's, and the third holds
  // neither.
  records({{"demo.ws", {{"permissions", {"host:workspace"}}}},
           {"demo.wsl", {{"permissions", {"host:workspace", "host:workspace:remote"}}}},
           {"demo.nows", {{"permissions", json::array()}}}});
  auto folder = scratch / "proj";
  fs::create_directories(folder);
  // Without a meta argument the key is left out altogether, which is allowed; an empty object is a
  // value and is refused.
  auto add = [&](const std::string& id, const std::string& path, std::optional<json> meta) {
    json a{{"pluginId", id}, {"path", path}};
    if (meta) a["meta"] = *meta;
    return call("plugin_add_workspace", a);
  };
  // The key alone calls for the remote permission, even when its value is false.
  EXPECT_EQ(error_of(add("demo.ws", folder.string(), json{{"wsl", false}})),
            "demo.ws: meta.wsl requires permission host:workspace:remote");
  EXPECT_EQ(error_of(add("demo.ws", folder.string(), json("x"))), "meta must be a non-empty object when provided");
  EXPECT_EQ(error_of(add("demo.ws", folder.string(), json::object())), "meta must be a non-empty object when provided");
  // The text alone is 16384 bytes, and the {"note":""} around it adds 11, so the compact JSON has
  // 16395 and is over the limit.
  EXPECT_EQ(error_of(add("demo.ws", folder.string(), json{{"note", std::string(16 * 1024, 'x')}})),
            "meta must be at most 16384 bytes as compact JSON");
  EXPECT_EQ(error_of(add("demo.nows", folder.string(), std::nullopt)), "demo.nows: missing permission host:workspace");
  EXPECT_EQ(error_of(add("demo.ws", (scratch / "gone").string(), std::nullopt)),
            "not a directory: " + (scratch / "gone").string());
  // None of the refused calls above has left a row behind.
  EXPECT_EQ(sql("SELECT count(*) FROM workspaces;"), "0\n");

  auto first = add("demo.ws", folder.string(), std::nullopt);
  ASSERT_EQ(error_of(first), "<ok>") << first.dump();
  EXPECT_EQ(first["payload"]["name"], "proj");
  // The test makes no folder for this path. With "wsl" true it is accepted all the same, while a
  // local path that does not exist was refused above.
  auto remote = add("demo.wsl", "/home/u/only-in-wsl", json{{"wsl", true}, {"distro", "Debian"}});
  ASSERT_EQ(error_of(remote), "<ok>") << remote.dump();
  // The later time has to be strictly greater, so the two calls must not fall into the same clock
  // step.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto again = add("demo.ws", folder.string(), std::nullopt);
  ASSERT_EQ(error_of(again), "<ok>");
  // Adding a known path opens the existing workspace again: the id stays and only the time moves
  // on. The query below shows two rows after three calls.
  EXPECT_EQ(again["payload"]["id"], first["payload"]["id"]);
  EXPECT_GT(again["payload"]["lastOpenedAt"].get<std::int64_t>(), first["payload"]["lastOpenedAt"].get<std::int64_t>());
  // Ordered by the WSL flag, not by path: the scratch folder can sort either side of /home.
  EXPECT_EQ(sql("SELECT path, meta FROM workspaces ORDER BY coalesce(meta, '') = '', path;"),
            "/home/u/only-in-wsl|{\"distro\":\"Debian\",\"wsl\":true}\n" + folder.string() + "|\n");
  // The time in the reply is the one that was stored.
  EXPECT_EQ(sql("SELECT last_opened_at FROM workspaces WHERE path='" + folder.string() + "';"),
            std::to_string(again["payload"]["lastOpenedAt"].get<std::int64_t>()) + "\n");
}

// Builds one engine with each kind of model source, then asks for the catalog twice, first from
// the configuration alone and then with the providers contacted.
TEST_F(DeskCaps, EnginesAndTheirModelSources) {
  // Lists "fetched-1" twice, so the result also shows whether repeated ids are dropped. Any path
  // without "models" in it gets a 404.
  testing_support::HttpServer models([](const testing_support::HttpRequest& r) {
    if (r.target.find("models") == std::string::npos) return testing_support::http_response(404, "Not Found", "");
    return testing_support::http_response(200, "OK", R"({"data":[{"id":"fetched-1"},{"id":"fetched-2"},{"id":"fetched-1"}]})",
                                          {{"Content-Type", "application/json"}});
  });
  records({{"demo.models", {{"permissions", {"host:models"}}}}, {"demo.none", {{"permissions", {"host:window"}}}}});
  // The custom list holds a blank and a repeated entry, of which only "c-1" and "c-2" may remain.
  // The codex default carries a vendor before the slash.
  write_file(desk->app_home() / "settings.json",
             json{{"defaultModels", {{"codex", "vendor/model-x"}, {"claude", "plain"}}},
                  {"customModels", {{"codex", {"c-1", " ", "c-1", "c-2"}}}}}
                 .dump());
  // Written in this order, which the catalog keeps.
  nlohmann::ordered_json providers = {{"p-fetch", {{"name", "Fetched"}, {"model", "m-1"}, {"baseUrl", models.base_url()}}},
                    {"p-plain", {{"name", "Plain"}, {"model", "m-2"}}},
                    {"__disabled__", {{"name", "Off"}, {"model", "x"}}},
                    {"__local_settings_json__", {{"name", "Local"}, {"model", "y"}}},
                    {"p-down", {{"name", "Down"}, {"model", "m-3"}, {"baseUrl", "http://127.0.0.1:1"}}}};
  // The two entries whose names are set in double underscores must not turn up as sources.
  // "p-down" points at a local port where no server of this test listens, for the failed refresh.
  write_file(desk->app_home() / "config.json", nlohmann::ordered_json{{"codex", {{"providers", providers}}}}.dump());

  EXPECT_EQ(error_of(call("plugin_list_engines", {{"pluginId", "demo.none"}})), "demo.none: missing permission host:models");
  // This desktop has no display: the chat-window probe cannot enumerate, and says so.
  EXPECT_EQ(error_of(call("plugin_window_sample_wechat", {{"pluginId", "demo.none"}})),
            "failed to enumerate desktop windows: DISPLAY is not set");
  auto engines = call("plugin_list_engines", {{"pluginId", "demo.models"}});
  ASSERT_EQ(error_of(engines), "<ok>") << engines.dump();
  std::vector<std::string> ids;
  for (auto& e : engines["payload"]) ids.push_back(e["id"]);
  ASSERT_EQ(ids, std::vector<std::string>{"codex"}) << engines.dump();
  // Engine ids are compared with their case. "claude" is just as unknown here, although the
  // settings hold a default model for it: only listed engines count.
  EXPECT_EQ(error_of(call("plugin_list_engine_models", {{"pluginId", "demo.models"}, {"engine", "Codex"}})),
            "unknown engine: Codex");
  EXPECT_EQ(error_of(call("plugin_list_engine_models", {{"pluginId", "demo.models"}, {"engine", "claude"}})),
            "unknown engine: claude");
  // Whether this succeeds depends on the machine, so it is not asserted here. The loop below
  // compares the catalog with whichever answer came.
  auto own = call("plugin_list_engine_models", {{"pluginId", "demo.models"}, {"engine", "codex"}});

  // An engine that is not in the catalog gives an empty array, which then fails the comparison of
  // the source ids.
  auto sources_of = [&](const json& catalog, const std::string& engine) {
    for (auto& e : catalog["engines"])
      if (e["engine"]["id"] == engine) return e["sources"];
    return json::array();
  };
  auto model_ids = [](const json& source) {
    std::vector<std::string> out;
    for (auto& m : source["models"]) out.push_back(m["id"]);
    return out;
  };
  // The pass without a refresh comes first, so what the second one fetched cannot have slipped
  // into its result.
  for (bool refresh : {false, true}) {
    auto answer = call("plugin_model_catalog", {{"pluginId", "demo.models"}, {"refreshProviders", refresh}});
    ASSERT_EQ(error_of(answer), "<ok>") << answer.dump();
    const json& catalog = answer["payload"];
    ASSERT_EQ(catalog["engines"].size(), ids.size());
    auto sources = sources_of(catalog, "codex");
    std::vector<std::string> source_ids;
    for (auto& s : sources) {
      source_ids.push_back(s["id"]);
      // All sources carry the time of the catalog itself, not one of their own.
      EXPECT_EQ(s["refreshedAt"], catalog["refreshedAt"]);
    }
    // The fixed sources come first, then the providers in the order of the configuration file. The
    // checks below go by position, with p-fetch at 3, p-plain at 4 and p-down at 5, so this has to
    // be an ASSERT.
    ASSERT_EQ(source_ids, (std::vector<std::string>{"codex:cli", "codex:configured", "codex:custom", "p-fetch",
                                                     "p-plain", "p-down"}))
        << sources.dump();
    // The catalog's first source must agree with the direct query. When that one failed, the
    // source stays in the list without models and the failure is reported among the errors.
    if (error_of(own) == "<ok>") {
      EXPECT_EQ(sources[0]["models"], own["payload"]["models"]);
      EXPECT_EQ(sources[0]["authoritative"], own["payload"]["authoritative"]);
    } else {
      EXPECT_EQ(error_of(own), "model catalog unavailable");
      EXPECT_TRUE(sources[0]["models"].empty());
      EXPECT_EQ(catalog["errors"][0].dump(), same(R"({"engine":"codex","message":"model catalog unavailable"})"));
    }
    // The part before the slash of "vendor/model-x" is taken as the provider.
    EXPECT_EQ(sources[1]["models"][0]["provider"], "vendor");
    EXPECT_EQ(model_ids(sources[2]), (std::vector<std::string>{"c-1", "c-2"}));
    EXPECT_EQ(sources[4]["name"], "Plain");
    EXPECT_EQ(model_ids(sources[4]), std::vector<std::string>{"m-2"});
    // "m-2" has no vendor before a slash, so the id of the configured provider stands in.
    EXPECT_EQ(sources[4]["models"][0]["provider"], "p-plain");
    std::vector<json> provider_errors;
    // Only errors with a sourceId concern a provider. The one for the engine's own list has none
    // and may be present or not, depending on the machine.
    for (auto& e : catalog["errors"])
      if (e.contains("sourceId")) provider_errors.push_back(e);
    // Without a refresh the configured "m-1" is returned, although the server would offer other
    // models, and no source has anything to explain.
    if (!refresh) {
      for (auto& s : sources) EXPECT_FALSE(s.contains("detail")) << s.dump();
      EXPECT_EQ(model_ids(sources[3]), std::vector<std::string>{"m-1"});
      EXPECT_TRUE(provider_errors.empty()) << catalog["errors"].dump();
    } else {
      // A successful refresh replaces the configured model by the fetched ones, each id once.
      EXPECT_EQ(model_ids(sources[3]), (std::vector<std::string>{"fetched-1", "fetched-2"}));
      EXPECT_FALSE(sources[3].contains("detail"));
      EXPECT_EQ(sources[4]["detail"], "no refresh endpoint configured; returning configured models");
      // A failed refresh falls back to the configured model. It is told twice, as the detail of
      // the source and as an entry among the errors, but the command itself succeeds.
      EXPECT_EQ(model_ids(sources[5]), std::vector<std::string>{"m-3"});
      EXPECT_EQ(sources[5]["detail"], "provider refresh failed; returning configured models");
      EXPECT_EQ(json(provider_errors).dump(),
                same(R"([{"engine":"codex","sourceId":"p-down","message":"provider model refresh failed"}])"));
    }
  }
}

// The main window and the chat-window probe against a real X display: the
// bridge's monitor queries and the window API read the same enumeration.
TEST(DeskWindowOnX, BoundsMonitorsAndTheChatWindowProbe) {
  // Declared first, so the display is still there until the desk has ended.
  testing_support::Xvfb x;
  if (x.display().empty()) ORVANE_SKIP_WITHOUT_PEER() << "Xvfb could not start";
  testing_support::ScratchDir scratch{"desk-window-x"};
  const auto home = fs::canonical(scratch.path());
  fs::create_directories(home / ".orvane-desk");
  json plugins{{"demo.win", {{"version", "1.0.0"}, {"enabled", true}, {"source", "local"}, {"permissions", {"host:window"}},
                             {"quarantined", false}, {"lastError", nullptr}, {"installedAt", 1}}}};
  // Written before the desk starts, with the one grant that the window commands need.
  write_file(home / ".orvane-desk" / "plugins.json", json{{"plugins", plugins}}.dump());
  testing_support::DeskProcess desk(home, {{"DISPLAY", x.display()}});
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto main = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(main->open());
  // Gives the payload as text, or the failure text, so answers and refusals can be compared in the
  // same way.
  auto payload = [&](const std::string& cmd, const json& args) {
    auto r = main->call(cmd, args);
    return r.value("ok", false) ? r["payload"].dump() : error_of(r);
  };

  EXPECT_EQ(payload("plugin:window|available_monitors", json::object()),
            same(R"([{"name":"screen","size":{"width":1280,"height":800},"position":{"x":0,"y":0},)"
            R"("workArea":{"position":{"x":0,"y":0},"size":{"width":1280,"height":800}},"scaleFactor":1.0}])"));
  EXPECT_EQ(payload("plugin:window|primary_monitor", json::object()),
            payload("plugin:window|current_monitor", json::object()));
  // The main window is created without a position: its 1400x900 content is
  // centred on the monitor, so it overhangs each edge equally.
  EXPECT_EQ(payload("plugin:window|outer_position", json::object()), same(R"({"x":-60,"y":-50})"));
  // The last column is 1279, and a fraction below 800 is still on the monitor.
  EXPECT_EQ(payload("plugin:window|monitor_from_point", {{"x", 1279}, {"y", 799.5}}),
            payload("plugin:window|primary_monitor", json::object()));
  // The right edge itself, 1280, no longer belongs to the monitor, nor does a negative position. A
  // point without its y is answered with null too, not with an error.
  for (const json& outside : {json{{"x", 1280}, {"y", 0}}, json{{"x", -1}, {"y", 5}}, json{{"x", 5}}})
    EXPECT_EQ(payload("plugin:window|monitor_from_point", outside), "null") << outside.dump();
  const json win{{"pluginId", "demo.win"}};
  auto set = [&](int x0, int y0, int w, int h) {
    return payload("plugin_window_set_normal_bounds",
                   {{"pluginId", "demo.win"}, {"bounds", {{"x", x0}, {"y", y0}, {"width", w}, {"height", h}}}});
  };
  EXPECT_EQ(set(100, 50, 1000, 700),
            same(R"({"bounds":{"x":100,"y":50,"width":1000,"height":700},"state":"normal","scaleFactor":1.0})"));
  // The window API has to see the size that the plugin command has just set.
  EXPECT_EQ(payload("plugin:window|outer_size", json::object()), same(R"({"height":700,"width":1000})"));
  // At x = 1217 only 1280 - 1217 = 63 columns would stay visible, one short of the 64 required.
  EXPECT_EQ(set(1280 - 63, 0, 800, 600),
            "invalid bounds: at least 64x64 physical pixels must remain visible on a connected monitor");
  // The refused bounds have changed nothing: the earlier ones are still in force.
  EXPECT_EQ(payload("plugin_window_state", win),
            same(R"({"bounds":{"x":100,"y":50,"width":1000,"height":700},"state":"normal","scaleFactor":1.0})"));
  EXPECT_EQ(payload("plugin:window|toggle_maximize", json::object()), "null");
  // These bounds would fit on the monitor; it is the maximized state that forbids the change.
  EXPECT_EQ(set(0, 0, 800, 600), "main window must be in normal state before changing bounds");
  EXPECT_EQ(json::parse(payload("plugin_window_state", win))["state"], "maximized");

  const std::string none = "NotFound: no visible Weixin.exe or WeChat.exe main window was found";
  EXPECT_EQ(payload("plugin_window_sample_wechat", win), none);
  // Copies of one small X client under the chat application's image names,
  // each started on top of the last, so the enumeration meets them in order.
  auto group = platform::process::KillGroup::create();
  ASSERT_TRUE(group);
  std::vector<platform::process::Child> clients;
  // Starts one more client with the given image name and size, and returns once it has reported on
  // its output. The child is kept in clients so that its pipe stays open.
  auto start = [&](const std::string& name, int w, int h) {
    // Each copy has a numbered directory of its own, because the same name is used twice and
    // copy_file fails on a file that exists.
    auto copy = home / "apps" / std::to_string(clients.size()) / name;
    fs::create_directories(copy.parent_path());
    fs::copy_file(testing_support::peer_program("x_window"), copy);
    platform::process::SpawnOptions o;
    o.program = copy;
    o.args = {std::to_string(w), std::to_string(h)};
    auto env = platform::env::child_environment();
    // The client has to open its window on the test's own display, whatever DISPLAY the test
    // itself was started with.
    env["DISPLAY"] = x.display();
    o.env = env;
    o.stdout_mode = platform::process::Stdio::Pipe;
    o.group = *group;
    auto child = platform::process::spawn(o);
    ASSERT_TRUE(child) << child.error();
    char buf[6] = {};
    // The read blocks until the client has written something, so the probe after it does not run
    // ahead of the client's start.
    ASSERT_EQ(::read(child->stdout_fd(), buf, 6), 6);
    clients.push_back(std::move(*child));
  };
  // At 479 x 800 its area, 383200, is larger than the 300000 of the window accepted next, so it is
  // the narrow width that rules it out.
  start("WEIXIN.EXE", 479, 800);
  EXPECT_EQ(payload("plugin_window_sample_wechat", win), none);
  // The narrow window is still open and still larger in area, but it is passed over.
  start("WeChat.exe", 600, 500);
  EXPECT_EQ(payload("plugin_window_sample_wechat", win),
            same(R"({"bounds":{"x":10,"y":20,"width":600,"height":500},"executable":"WeChat.exe"})"));
  // 500 x 600 and 600 x 500 both give 300000, and of two equal areas the one enumerated later is
  // taken. The image name is matched without regard to case and reported in its usual spelling,
  // "Weixin.exe".
  start("WEIXIN.EXE", 500, 600);  // the same area, enumerated later
  EXPECT_EQ(payload("plugin_window_sample_wechat", win),
            same(R"({"bounds":{"x":10,"y":20,"width":500,"height":600},"executable":"Weixin.exe"})"));
  // Ends the clients together, since each was started in this group.
  group->reset();
}

}  // namespace

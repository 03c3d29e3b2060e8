/*
 * Checks proxy settings as text and then as child processes see them. Validation cases call the
 * settings code directly in the test process. Cases that apply settings go through scenario(),
 * which starts this same binary again with a chosen environment and a list of steps. A static
 * object in that copy finds the steps, runs them before the tests would start, prints a JSON
 * record and exits. The parent then compares the record step by step, so the captured proxy
 * environment of one case cannot affect the next.
 */
#include "platform/proxy.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

// Read directly rather than through platform::env, so the comparison in run_scenario() covers the
// real process environment and not the overlay handed to children.
extern char** environ;

namespace proc = platform::process;
using nlohmann::json;

namespace {

// Acts as the filter for probe_proxy_env(): a variable missing from this list would not show up in
// a record, even if a child received it.
const char* const kEight[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                              "http_proxy", "https_proxy", "all_proxy", "no_proxy"};

// Copies the strings, not the pointers, so a later comparison also notices a value that was
// changed in place. The order of the entries counts in that comparison too.
std::vector<std::string> environ_now() {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
  return out;
}

// What a child started now sees of the eight variables.
json probe_proxy_env() {
  // opts.env stays unset, so the child gets the default child environment, which is what
  // apply_proxy_env() is expected to change.
  proc::SpawnOptions opts;
  opts.program = testing_support::peer_program("proc_probe");
  auto out = proc::run_with_timeout(opts, std::chrono::seconds(10));
  // A failed start becomes a JSON string in the step's "child" entry. It then differs from the
  // expected object, and the test output shows the reason.
  if (!out) return out.error();
  json seen = json::object();
  auto env = json::parse(out->stdout_text)["env"];
  // An absent variable is left out instead of being stored as null or "", so a child with none of
  // the eight gives an empty object and a variable set to empty text stays distinguishable.
  for (auto* name : kEight)
    if (env.contains(name)) seen[name] = env[name];
  return seen;
}

// The inherited proxy environment is captured once per process, so every
// scenario runs in a fresh copy of this test program that really inherits the
// variables. That copy finds ORVANE_PROXY_STEPS (one "on|URL", "off" or
// "off|URL" per line), applies each step, records what a child started after
// it sees, prints the record and ends before the tests would start.
int run_scenario(const std::string& steps) {
  // Taken before the first step; the comparison at the end covers the whole sequence, including
  // the children started by the probes.
  auto before = environ_now();
  json record = json::array();
  std::istringstream in(steps);
  std::string line;
  while (std::getline(in, line)) {
    auto bar = line.find('|');
    std::optional<std::string> url;
    if (bar != std::string::npos) url = line.substr(bar + 1);
    auto applied = settings::apply_proxy_env(line.rfind("on", 0) == 0, url);
    // The child is probed after a refused step as well, so the record shows which state the
    // refusal left behind.
    record.push_back({{"result", applied ? "ok" : applied.error()}, {"child", probe_proxy_env()}});
  }
  json out{{"steps", record}, {"environUnchanged", environ_now() == before}};
  // Written straight to descriptor 1 because the caller ends with _exit(), which does not flush
  // stdio buffers. A short write gives exit code 1, which scenario() reports as a failure.
  std::string text = out.dump() + "\n";
  return ::write(1, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
}

// The constructor of the static object below runs during static initialization, ahead of main()
// and GoogleTest. In an ordinary run the variable is absent and nothing happens; in a scenario
// copy _exit() ends the process without running static destructors.
struct ScenarioHook {
  ScenarioHook() {
    if (const char* steps = std::getenv("ORVANE_PROXY_STEPS")) ::_exit(run_scenario(steps));
  }
} scenario_hook;

// Runs the steps in a new copy of this binary and returns its "steps" array. The given environment
// replaces the inherited one entirely, so proxy variables of the machine running the tests cannot
// leak in, and PATH has to be supplied here.
json scenario(const platform::env::Environment& inherited, const std::string& steps) {
  platform::env::Environment env = inherited;
  env["PATH"] = "/usr/bin:/bin";
  env["ORVANE_PROXY_STEPS"] = steps;
  proc::SpawnOptions opts;
  opts.program = "/proc/self/exe";
  opts.env = env;
  auto out = proc::run_with_timeout(opts, std::chrono::seconds(30));
  EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error());
  if (!out) return {};
  // With exceptions turned off, unreadable output yields a discarded value, and the expectation
  // below can print the raw text.
  auto parsed = json::parse(out->stdout_text, nullptr, false);
  EXPECT_TRUE(parsed.is_object()) << out->stdout_text;
  EXPECT_EQ(parsed["environUnchanged"], true);
  return parsed["steps"];
}

// Expected environment while the proxy is on: the URL in six variables and the no-proxy list in
// the other two, the same in both spellings.
json proxy_on(const std::string& url, const std::string& no_proxy) {
  return {{"HTTP_PROXY", url}, {"HTTPS_PROXY", url}, {"ALL_PROXY", url}, {"NO_PROXY", no_proxy},
          {"http_proxy", url}, {"https_proxy", url}, {"all_proxy", url}, {"no_proxy", no_proxy}};
}

}  // namespace

TEST(Proxy, ValidationFaults) {
  const std::string required = "Proxy URL is required when network proxy is enabled.";
  auto invalid = [](const std::string& what) { return "Invalid proxy URL: " + what; };
  auto scheme = [](const std::string& s) {
    return "Invalid proxy URL: unsupported scheme \"" + s + "\" (expected http, https or socks5).";
  };
  const std::string missing = "Invalid proxy URL: missing host.";
  struct Case {
    bool enabled;
    std::optional<std::string> url;
    std::string expect;  // empty: valid
  } cases[] = {
      // the switch off: the URL is not examined
      {false, std::nullopt, ""},
      {false, "::not a url::", ""},
      {true, std::nullopt, required},
      {true, " \t\u3000 ", required},
      // accepted forms
      {true, "socks5h://127.0.0.1:1080", ""},
      {true, " \t http://proxy.corp:3128/ \n", ""},
      {true, "HTTPS://Proxy.Corp", ""},
      {true, "socks5://user:p@ss@proxy:1080", ""},
      {true, "http:proxy:8080", ""},
      {true, "http://[::1]:8080", ""},
      {true, "http://[2001:db8::ffff:1.2.3.4]", ""},
      {true, "http://0x7f.1:80", ""},
      {true, "http://b\u00fccher.example:8080", ""},
      {true, "http://xn--bcher-kva.example", ""},
      {true, "http://proxy:", ""},
      // no scheme
      {true, "127.0.0.1:8080", invalid("relative URL without a base")},
      {true, "//proxy:8080", invalid("relative URL without a base")},
      {true, "proxy.corp:8080", scheme("proxy.corp")},
      {true, "localhost:8080", scheme("localhost")},
      {true, "FTP://proxy", scheme("ftp")},
      {true, "socks4://proxy:1080", scheme("socks4")},
      // hosts
      {true, "http://", invalid("empty host")},
      {true, "http://:8080", invalid("empty host")},
      {true, "http://user@/", invalid("empty host")},
      {true, "socks5://:1080", invalid("empty host")},
      {true, "socks5://", missing},
      {true, "socks5:///path", missing},
      {true, "socks5:proxy:1080", missing},
      {true, "http://proxy:65536", invalid("invalid port number")},
      {true, "http://proxy:80a", invalid("invalid port number")},
      {true, "http://256.1.1.1", invalid("invalid IPv4 address")},
      {true, "http://1.2.3.4.5", invalid("invalid IPv4 address")},
      {true, "http://proxy.09", invalid("invalid IPv4 address")},
      {true, "http://[::1", invalid("invalid IPv6 address")},
      {true, "http://[1:2:3]:80", invalid("invalid IPv6 address")},
      {true, "socks5://[::1::2]", invalid("invalid IPv6 address")},
      {true, "http://prox y", invalid("invalid domain character")},
      {true, "http://a%25b", invalid("invalid domain character")},
      {true, "http://a<b", invalid("invalid domain character")},
      {true, "socks5://a^b:1080", invalid("invalid domain character")},
      {true, "http://a%C2%80b", invalid("invalid international domain name")},
      {true, "http://%FF", invalid("invalid international domain name")},
      {true, "http://xn--a.example", invalid("invalid international domain name")},
  };
  for (auto& c : cases) {
    auto got = settings::validate_proxy_settings(c.enabled, c.url);
    EXPECT_EQ(got ? "" : got.error(), c.expect) << (c.url ? *c.url : "<none>");
  }
}

// Can run in the test process itself: both calls are refused, so the child environment must stay
// equal and later tests are not affected.
TEST(Proxy, ValidationFailureChangesNothing) {
  auto before = platform::env::child_environment();
  EXPECT_FALSE(settings::apply_proxy_env(true, "ftp://proxy"));
  EXPECT_FALSE(settings::apply_proxy_env(true, std::nullopt));
  EXPECT_EQ(platform::env::child_environment(), before);
}

TEST(Proxy, ChildrenSeeWhatTheSettingsSay) {
  const std::string defaults = "localhost,127.0.0.1,::1";
  struct Case {
    const char* name;
    platform::env::Environment inherited;
    std::string steps;
    std::vector<std::pair<std::string, json>> expect;  // per step: result and what a child sees
  } cases[] = {
      {"socks5h on, nothing inherited",
       {},
       "on|socks5h://127.0.0.1:1080",
       {{"ok", proxy_on("socks5h://127.0.0.1:1080", defaults)}}},
      {"the URL as written, without the surrounding spaces",
       {},
       "on|  HTTP://Proxy.Corp:3128  ",
       {{"ok", proxy_on("HTTP://Proxy.Corp:3128", defaults)}}},
      {"inherited no-proxy lists merged without duplicates",
       {{"NO_PROXY", "corp.local, LOCALHOST,,10.0.0.1"}},
       "on|http://p:1",
       {{"ok", proxy_on("http://p:1", "corp.local,LOCALHOST,10.0.0.1,127.0.0.1,::1")}}},
      {"both no-proxy spellings inherited",
       {{"NO_PROXY", "a.example"}, {"no_proxy", "A.EXAMPLE, b.example"}},
       "on|http://p:1",
       {{"ok", proxy_on("http://p:1", "a.example,b.example,localhost,127.0.0.1,::1")}}},
      {"on then off with nothing inherited leaves none of the eight",
       {},
       "on|http://p:1\noff",
       {{"ok", proxy_on("http://p:1", defaults)}, {"ok", json::object()}}},
      {"off restores the user's own proxy; URL changes do not accumulate",
       {{"HTTP_PROXY", "http://mine:8080"}, {"no_proxy", "internal"}},
       "on|http://a:1\non|http://b:2\noff",
       {{"ok", proxy_on("http://a:1", "internal,localhost,127.0.0.1,::1")},
        {"ok", proxy_on("http://b:2", "internal,localhost,127.0.0.1,::1")},
        {"ok", {{"HTTP_PROXY", "http://mine:8080"}, {"no_proxy", "internal"}}}}},
      {"off with a malformed URL stored is valid",
       {{"ALL_PROXY", "socks5://mine:1080"}},
       "off|::garbage::",
       {{"ok", {{"ALL_PROXY", "socks5://mine:1080"}}}}},
      {"a refused URL leaves the previous state",
       {},
       "on|http://p:1\non|ftp://p",
       {{"ok", proxy_on("http://p:1", defaults)},
        {"Invalid proxy URL: unsupported scheme \"ftp\" (expected http, https or socks5).",
         proxy_on("http://p:1", defaults)}}},
      {"an inherited value that is not text counts as none",
       {{"HTTP_PROXY", "\xff\xfe"}},
       "on|http://p:1\noff",
       {{"ok", proxy_on("http://p:1", defaults)}, {"ok", json::object()}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json steps = scenario(c.inherited, c.steps);
    // Fatal on a mismatch, because the loop below indexes both sequences with the same i.
    ASSERT_EQ(steps.size(), c.expect.size()) << steps.dump();
    for (std::size_t i = 0; i < c.expect.size(); ++i) {
      EXPECT_EQ(steps[i]["result"], c.expect[i].first) << "step " << i;
      EXPECT_EQ(steps[i]["child"], c.expect[i].second) << "step " << i;
    }
  }
}

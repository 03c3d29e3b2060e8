// The real Codex CLI reads the configuration a save generates and reaches the
// service with the saved key. Uses the pinned CLI that scripts/install-deps.sh
// installs under the build tree; skipped with a message when it is missing.
#include <gtest/gtest.h>

#include "orvane/orvane.hpp"
#include "orvane_fixture.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/http_server.hpp"
#include "support/npm_pins.hpp"
#include "support/peers.hpp"

namespace fs = std::filesystem;

namespace {

// The path is resolved at each call and may not exist, so the test checks it before doing anything
// else.
fs::path codex_cli() { return testing_support::npm_pins("npm-cli") / "node_modules" / ".bin" / "codex"; }

// The least of the responses stream that ends a turn with one message.
std::string sse_turn() {
  // In an event stream the blank line ends an event. Without the second line break the reader
  // would keep waiting for more fields.
  auto event = [](const std::string& type, const std::string& data) {
    return "event: " + type + "\ndata: " + data + "\n\n";
  };
  // The message arrives as one finished item with no partial text before it. The token counts
  // agree with each other: 1 in and 1 out make 2.
  std::string body =
      event("response.created", R"({"type":"response.created","response":{"id":"resp_1"}})") +
      event("response.output_item.done",
            R"({"type":"response.output_item.done","item":{"type":"message","role":"assistant","id":"msg_1",)"
            R"("content":[{"type":"output_text","text":"pong"}]}})") +
      event("response.completed",
            R"({"type":"response.completed","response":{"id":"resp_1","usage":{"input_tokens":1,)"
            R"("input_tokens_details":null,"output_tokens":1,"output_tokens_details":null,"total_tokens":2}}})");
  // The response is built by hand for its content type. Content-Length is taken from the finished
  // body, so the body has to be complete before this line.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

TEST(OrvaneRealCodex, ATurnReadsTheGeneratedConfigAndSendsTheSavedKey) {
  if (!fs::exists(codex_cli())) ORVANE_SKIP_WITHOUT_PEER() << "the Codex CLI is not installed at " << codex_cli();
  OrvaneDir d;
  // The /models reply has both an empty data and an empty models array, so a reader of either name
  // finds a list. Its 200 is also what lets the save count as verified.
  testing_support::HttpServer service([](const testing_support::HttpRequest& r) {
    if (r.method == "POST" && r.target.find("/responses") != std::string::npos) return sse_turn();
    if (r.target.ends_with("/models")) return testing_support::http_response(200, "OK", R"({"data":[],"models":[]})");
    return testing_support::http_response(404, "Not Found", "");
  });
  // The save does three things the run relies on: it checks the key against the service, writes
  // config.toml into the private home and publishes ORVANE_API_KEY for children.
  auto saved = orvane::save(d.where, {"ov-REALCODEXKEY", "gpt-6.1-sol", service.base_url() + "/v1"});
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(saved->verified);

  // An empty home and work folder keep the developer's own Codex files and project out of the run.
  fs::create_directories(d.dir / "home");
  fs::create_directories(d.dir / "work");
  // This must come before child_environment() below, which takes its copy of the variables at that
  // moment. The save does not set CODEX_HOME.
  platform::env::set("CODEX_HOME", d.where.codex_home.string());
  platform::process::SpawnOptions opts;
  opts.program = codex_cli().string();
  opts.args = {"exec", "--skip-git-repo-check", "--cd", (d.dir / "work").string(), "say pong"};
  auto env = platform::env::child_environment();
  env["HOME"] = (d.dir / "home").string();
  // A key inherited from the developer's shell must not stand in for the saved one, or the header
  // check would test the wrong thing.
  env.erase("OPENAI_API_KEY");
  opts.env = env;
  auto out = platform::process::run_with_timeout(opts, std::chrono::seconds(90));
  // The overrides belong to the whole process, so they are dropped before the assertion below,
  // which would otherwise return with them still set.
  platform::env::reset("CODEX_HOME");
  platform::env::reset("ORVANE_API_KEY");
  ASSERT_TRUE(out) << out.error();

  bool reached = false;
  // Other requests, such as the save's own check, are in the list too, so it is searched instead
  // of looking at the last entry. Each turn request found must carry the saved key.
  for (const auto& r : service.requests())
    if (r.method == "POST" && r.target == "/v1/responses") {
      reached = true;
      EXPECT_EQ(r.header("Authorization"), "Bearer ov-REALCODEXKEY");
    }
  EXPECT_TRUE(reached) << "stdout: " << out->stdout_text << "\nstderr: " << out->stderr_text;
  EXPECT_NE(out->stdout_text.find("pong"), std::string::npos) << out->stdout_text << out->stderr_text;
}

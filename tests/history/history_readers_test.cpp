// Reading the sessions of pi, oh-my-pi, MiniMax, Qoder, OpenCode and
// Antigravity: golden reads and summaries, the Qoder call pairing, the
// OpenCode limits and the Antigravity conversation rules; and sessions that
// the real CLIs (pi, OpenCode, Codex) write against the loopback fake of their
// model service, read back (Claude Code's, written through the desktop's own
// turn, is read back in the end-to-end tests).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history/agents/agy/conversation.hpp"
#include "history/frames.hpp"
#include "history/agents/opencode/store.hpp"
#include "history/session_read.hpp"
#include "read_support.hpp"
#include "platform/env.hpp"
#include "support/fake_model_api.hpp"
#include "support/temp_home.hpp"
#include "support/peers.hpp"
#include "util/ascii.hpp"

namespace {

namespace fs = std::filesystem;
namespace agy = history::agy;
namespace oc = history::opencode;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

using history_test::fixtures;
using history_test::run;
// Inside single quotes the shell treats nothing as special, so only the quote itself needs care:
// it closes the string, adds an escaped quote and opens it again. The name a'b comes out as
// 'a'\''b'.
std::string shell_quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A database made by the real sqlite3 program from SQL text.
using history_test::sqlite;
using history_test::read_ok;
using history_test::summary_json;

// A failed summary is recorded with its error text but does not end the test; the caller goes on
// with a default summary, so its own comparisons fail as well.
history::SessionSummary summary_ok(std::string_view engine, const fs::path& path) {
  auto got = history::summarize_session(engine, path, {});
  EXPECT_TRUE(got) << (got ? "" : got.error());
  return got ? *got : history::SessionSummary{};
}

using history_test::texts;
// The comparison is byte for byte on two-space indented JSON plus a final newline, so an expected
// file must end in exactly one newline. The messages and the summary come from two separate reads
// of the same path.
void expect_golden(std::string_view engine, const fs::path& path, const fs::path& expected, const fs::path& summary) {
  dispatch::json messages = read_ok(engine, path);
  EXPECT_EQ(messages.dump(2) + "\n", read_file(expected));
  EXPECT_EQ(summary_json(summary_ok(engine, path)).dump(2) + "\n", read_file(summary));
}

// Minimal protobuf wire writer for Antigravity step payloads.
struct Proto {
  std::string bytes;
  // Seven bits go out at a time, lowest first, with the high bit set while more follow: 300
  // becomes AC 02. The loop tests at its end, so zero still writes its one byte.
  Proto& varint(std::uint64_t v) {
    do {
      unsigned char b = v & 0x7f;
      v >>= 7;
      bytes += static_cast<char>(v ? b | 0x80 : b);
    } while (v);
    return *this;
  }
  // The tag is the field number shifted by three with wire type 2, then the length in bytes, then
  // the raw bytes; field 1 gives the tag byte 0x0a. The string may hold zero bytes or invalid
  // UTF-8.
  Proto& str(std::uint64_t field, std::string_view s) {
    varint(field << 3 | 2).varint(s.size());
    bytes += s;
    return *this;
  }
  // On the wire a nested message looks just like a string. The inner one must be complete before
  // this call, because its length is written ahead of it.
  Proto& msg(std::uint64_t field, const Proto& inner) { return str(field, inner.bytes); }
  Proto& num(std::uint64_t field, std::uint64_t v) { return varint(field << 3).varint(v); }
  // Wire type 5 carries four bytes and no length, so a scan has to know the type to step over
  // them. The value itself is filler.
  Proto& fixed32(std::uint64_t field) {
    varint(field << 3 | 5);
    bytes += std::string(4, '\x01');
    return *this;
  }
};

// A response step whose reply strings sit at depth 1, field 1.
std::string reply_payload(std::initializer_list<std::string_view> strings) {
  Proto inner;
  // A varint field ahead of the strings makes the scan pass something that is not text before it
  // reaches them.
  inner.num(2, 7);
  for (auto s : strings) inner.str(1, s);
  Proto outer;
  // The strings are fields of the inner message, which is field 3 here; that is what puts them at
  // depth 1, with this outer message at depth 0. The fixed32 after it has to be skipped too.
  outer.num(1, 15).msg(3, inner).fixed32(4);
  return outer.bytes;
}

// One row of the steps table. In these tests type 15 carries a reply payload, and type 14 marks
// the place where a prompt from history.jsonl goes.
struct Step {
  int type;
  std::string payload;
};

// The fixture SQL runs first, then one insert for each step, numbered from 0 by its place in the
// vector. Payloads travel as hex blob literals, so they may hold any bytes; an empty one becomes
// X''.
void write_conversation(const fs::path& db, const std::vector<Step>& steps) {
  std::string sql = read_file(fixtures / "agy" / "steps.sql");
  for (std::size_t i = 0; i < steps.size(); ++i)
    sql += "INSERT INTO steps VALUES(" + std::to_string(i) + ", " + std::to_string(steps[i].type) + ", X'" +
           util::hex_lower(steps[i].payload) + "');\n";
  sqlite(db, sql);
}

// ANTIGRAVITY_HOME (and PI_CODING_AGENT_DIR) for one test.
struct EnvFor {
  // Kept for the destructor, which needs the same name to undo the setting. Where the value is a
  // scratch folder, declare this after the ScratchDir, so that the variable is reset before the
  // folder's object is destroyed.
  std::string name;
  // The parameter has been moved from by the time the body runs, so the body must use the member.
  EnvFor(std::string n, const fs::path& value) : name(std::move(n)) { platform::env::set(name, value.string()); }
  ~EnvFor() { platform::env::reset(name); }
};

// At 67 bytes this is over the forty-byte limit for English replies, and it starts with a letter,
// so it counts as a reply wherever a payload carries it.
const std::string english_reply = "I looked at the failing test and fixed the assertion in the parser.";

TEST(HistoryReaders, GoldenReadsAndSummaries) {
  // Set until the end of the test, so that a read which looks in the pi agent folder finds the
  // fixture's and not that of the user running the tests.
  EnvFor agent("PI_CODING_AGENT_DIR", fixtures / "pi" / "agent");
  for (std::string engine : {"claude", "codex"}) {
    SCOPED_TRACE(engine + " session written by its CLI");
    fs::path dir = fixtures / engine;
    expect_golden(engine, dir / "cli-session.jsonl", dir / "cli-session.expected.json", dir / "cli-session.summary.json");
  }
  {
    SCOPED_TRACE("pi session written by the pi CLI");
    expect_golden("pi", fixtures / "pi" / "session.jsonl", fixtures / "pi" / "expected.json",
                  fixtures / "pi" / "summary.json");
  }
  for (std::string engine : {"pi", "omp", "minimax", "qoder", "qoder-cn"}) {
    SCOPED_TRACE(engine);
    fs::path dir = fixtures / engine;
    expect_golden(engine, dir / "edges.jsonl", dir / "edges.expected.json", dir / "edges.summary.json");
  }
  ScratchDir scratch("golden-oc");
  {
    // A copy: SQLite may add its journal files beside a database it opens.
    SCOPED_TRACE("opencode database written by the OpenCode CLI");
    fs::create_directories(scratch / "cli");
    fs::copy_file(fixtures / "opencode" / "opencode.db", scratch / "cli" / "opencode.db");
    // A session in a database is addressed by the file's path, the byte 0x1f and the session id,
    // since one file can hold many sessions. The storage layout further down needs only the path
    // of the session's own JSON file.
    expect_golden("opencode", (scratch / "cli" / "opencode.db").string() + "\x1f" + "ses_d83437398ffeNktXnsR6D0u79G",
                  fixtures / "opencode" / "expected.json", fixtures / "opencode" / "summary.json");
  }
  fs::path db = scratch / "opencode.db";
  sqlite(db, read_file(fixtures / "opencode" / "db.sql"));
  {
    SCOPED_TRACE("opencode database");
    expect_golden("opencode", db.string() + "\x1f" + "ses_1", fixtures / "opencode" / "db.expected.json",
                  fixtures / "opencode" / "db.summary.json");
  }
  {
    SCOPED_TRACE("opencode storage");
    expect_golden("opencode", fixtures / "opencode" / "storage" / "session" / "proj1" / "ses_2.json",
                  fixtures / "opencode" / "storage.expected.json", fixtures / "opencode" / "storage.summary.json");
  }
}

TEST(HistoryReaders, AntigravityGoldenRead) {
  ScratchDir home("agy-home");
  EnvFor env("ANTIGRAVITY_HOME", home.path());
  // The prompts come from this log in the home folder, not from the step payloads, so it has to be
  // in place before the read, with ANTIGRAVITY_HOME already pointing here.
  write_file(home / "history.jsonl", read_file(fixtures / "agy" / "history.jsonl"));
  fs::path conv = home / "conversations" / "c1.db";
  fs::create_directories(conv.parent_path());
  // The first response step puts a tool string and a waiting notice ahead of the real reply; a
  // later one mixes Chinese text, font tags and mentions, both well and badly formed. Both strings
  // of the last step are under the length a reply needs.
  write_conversation(conv, {
                               {14, Proto().str(1, "Fix the parser").bytes},
                               {15, reply_payload({"toolAction: run the tests now please", "Waiting for the command to finish",
                                                   english_reply})},
                               {13, reply_payload({english_reply})},
                               {14, ""},
                               {15, reply_payload({"The build passed on the second try, see the log above.",
                                                   "构建通过了 <font color=\"green\">全部</font> 请 <@alice.b-1> 查看，<@bo b> "
                                                   "与 <@> 不变"})},
                               {15, reply_payload({"short", "{\"a\": 1}"})},
                           });
  expect_golden("agy", conv, fixtures / "agy" / "expected.json", fixtures / "agy" / "summary.json");
}

TEST(HistoryReaders, QoderResultsLandOnTheirOwnCalls) {
  // Three tool_use blocks, the second without an id: the k-th message keeps
  // the k-th block's id, so the results by id and the one without go home.
  auto got = read_ok("qoder", fixtures / "qoder" / "edges.jsonl");
  // Kept in message order, so a changed order fails as surely as a swapped result. A call that got
  // no result shows up as "none" in the failure output.
  std::vector<std::pair<std::string, std::string>> calls;
  for (auto& m : got)
    if (m.role == "tool") calls.emplace_back(m.args->at("command"), m.result ? m.result->dump() : "none");
  // Results are compared as dumped JSON, so a plain string keeps its quotes and cannot be mistaken
  // for structured content such as the third call's array.
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::string>>{
                       {"t1", "\"pass 1\""}, {"t2", "\"pass 2\""}, {"t3", R"([{"type":"text","text":"pass 3"}])"}}));
}

// --- Sessions written by the real CLIs ----------------------------------------

// The fake's replies for one turn with thinking, text and a read of hello.txt,
// then a closing text; `tool_input` is the input of the CLI's read tool `tool`.
nlohmann::json read_file_scenario(const nlohmann::json& tool_input, const std::string& tool = "read") {
  // The two replies are the two model calls of one turn: the first ends in the tool call, the
  // second follows once the CLI has sent back the tool's result. The default is there for requests
  // outside that script.
  return {{"replies",
           {{{"needs_tools", true},
             {"blocks",
              {{{"thinking", "The user wants the file read."}},
               {{"text", "Reading the file."}},
               {{"tool_use", {{"name", tool}, {"input", tool_input}, {"id", "toolu_fresh"}}}}}},
             {"usage", {{"input_tokens", 120}, {"output_tokens", 30}}}},
            {{"needs_tools", true},
             {"blocks", {{{"text", "The file says hello."}}}},
             {"usage", {{"input_tokens", 160}, {"output_tokens", 12}}}}}},
          {"default", {{"blocks", {{{"text", "Reading hello.txt"}}}}, {"usage", {{"input_tokens", 10}, {"output_tokens", 3}}}}}};
}

// The prompt, the fake's reply, and (unless the engine's rules drop tool
// calls) the read with the file's text in its result.
void expect_fresh_turn(const std::vector<history::Message>& got, const std::string& prompt, bool with_tool = true) {
  // Three independent flags: neither the order nor the number of messages is checked, so extra
  // messages from a CLI do no harm.
  bool user = false, reply = false, tool = false;
  for (auto& m : got) {
    // The prompt is searched for rather than compared, which leaves room for text that a CLI puts
    // around it. The reply below has to match exactly.
    if (m.role == "user" && m.text.find(prompt) != std::string::npos) user = true;
    if (m.role == "assistant" && m.text == "The file says hello.") reply = true;
    // A tool message carries the tool's name as its text. Its result is searched in dumped form,
    // so the file's line is found whatever JSON shape surrounds it.
    if (m.role == "tool" && m.text == "read" && m.result && m.result->dump().find("hello from the file") != std::string::npos)
      tool = true;
  }
  // With with_tool false the tool flag is ignored, whether or not a tool message was found. A
  // failure prints the whole conversation.
  EXPECT_TRUE(user && reply && (tool || !with_tool)) << dispatch::json(got).dump(2);
}

// The one transcript a CLI wrote under `root`.
fs::path only_transcript(const fs::path& root, const fs::path& log) {
  std::vector<fs::path> found;
  // With an error code a missing root gives an empty walk instead of an exception, so the count
  // check below can report the failure together with the CLI's log.
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(root, ec))
    if (e.path().extension() == ".jsonl") found.push_back(e.path());
  // This check does not end the test, so the function must still return something: an empty path
  // if there was no transcript, or the first one found if there were several.
  EXPECT_EQ(found.size(), 1u) << read_file(log);
  return found.empty() ? fs::path() : found[0];
}

TEST(HistoryReaders, FreshCodexSessionReadsBack) {
  auto codex = testing_support::pinned_cli("codex");
  // The command below dereferences codex, so the test has to end here when the CLI is not
  // installed.
  if (!codex) ORVANE_SKIP_WITHOUT_PEER() << testing_support::pinned_cli_missing("codex");
  ScratchDir dir("codex-fresh");
  // This turn reads the file through a shell command, so the scripted call names exec_command with
  // a cmd argument instead of the default read tool with a path.
  testing_support::FakeModelApi api(read_file_scenario({{"cmd", "cat hello.txt"}}, "exec_command"));
  write_file(dir / "work" / "hello.txt", "hello from the file\n");
  // The base URL sends the CLI to the loopback fake, so no real account is used. env_key names the
  // variable from which the key is taken; the command below sets it.
  write_file(dir / "home" / ".codex" / "config.toml",
             "model = \"gpt-fake\"\nmodel_provider = \"fake\"\n[model_providers.fake]\nname = \"fake\"\nbase_url = \"" +
                 api.base_url() + "/v1\"\nwire_api = \"responses\"\nenv_key = \"FAKE_API_KEY\"\n");
  // HOME and CODEX_HOME both lie in the scratch folder, which keeps the user's own settings and
  // sessions out of the run. The timeout ends a CLI that hangs after 120 seconds, and both output
  // streams go to out.txt for the failure message.
  run("cd " + shell_quoted(dir / "work") + " && HOME=" + shell_quoted(dir / "home") + " CODEX_HOME=" +
      shell_quoted(dir / "home" / ".codex") + " FAKE_API_KEY=sk-fake timeout 120 " + shell_quoted(*codex) +
      " exec --skip-git-repo-check 'Read hello.txt please' > " + shell_quoted(dir / "out.txt") + " 2>&1");
  fs::path transcript = only_transcript(dir / "home" / ".codex" / "sessions", dir / "out.txt");
  // The Codex rules keep no message for function calls and their outputs.
  auto got = read_ok("codex", transcript);
  // The missing tool message is expected here, so only the prompt and the closing reply are
  // required.
  expect_fresh_turn(got, "Read hello.txt please", false);
}

TEST(HistoryReaders, FreshPiSessionReadsBack) {
  auto pi = testing_support::pinned_cli("pi");
  if (!pi) ORVANE_SKIP_WITHOUT_PEER() << testing_support::pinned_cli_missing("pi");
  // The relative path works because the command changes into the work folder before it starts the
  // CLI.
  testing_support::FakeModelApi api(read_file_scenario({{"path", "hello.txt"}}));
  ScratchDir dir("pi-fresh");
  fs::create_directories(dir / "work");
  fs::create_directories(dir / "agent");
  write_file(dir / "work" / "hello.txt", "hello from the file\n");
  // Declares one provider and one model at the fake's address; the names must match the --provider
  // and --model options given below.
  write_file(dir / "agent" / "models.json",
             nlohmann::json{{"providers",
                             {{"fake",
                               {{"baseUrl", api.base_url()},
                                {"api", "anthropic-messages"},
                                {"apiKey", "sk-fake"},
                                {"models", {{{"id", "fake-model"}, {"reasoning", true}, {"input", {"text", "image"}}}}}}}}}}
                 .dump());
  // The agent folder is set within the command, so only the child process sees it and this
  // process's environment stays as it was.
  run("cd " + shell_quoted(dir / "work") + " && HOME=" + shell_quoted(dir.path()) + " PI_CODING_AGENT_DIR=" +
      shell_quoted(dir / "agent") + " PI_OFFLINE=1 timeout 120 " + shell_quoted(*pi) +
      " --provider fake --model fake-model --session-dir " + shell_quoted(dir / "sessions") +
      " -p 'Read hello.txt please' > " + shell_quoted(dir / "out.txt") + " 2>&1");
  std::vector<fs::path> sessions;
  for (auto& e : fs::directory_iterator(dir / "sessions")) sessions.push_back(e.path());
  // This must be fatal, because the next line takes the first element.
  ASSERT_EQ(sessions.size(), 1u) << read_file(dir / "out.txt");
  expect_fresh_turn(read_ok("pi", sessions[0]), "Read hello.txt please");
}

TEST(HistoryReaders, FreshOpencodeSessionReadsBack) {
  auto opencode = testing_support::pinned_cli("opencode");
  if (!opencode) ORVANE_SKIP_WITHOUT_PEER() << testing_support::pinned_cli_missing("opencode");
  // The folder comes before the fake this time, since the scripted tool input holds the absolute
  // path of a file inside it.
  ScratchDir dir("oc-fresh");
  fs::path home = dir / "home";
  testing_support::FakeModelApi api(read_file_scenario({{"filePath", (dir / "work" / "hello.txt").string()}}));
  fs::create_directories(dir / "work");
  write_file(dir / "work" / "hello.txt", "hello from the file\n");
  // small_model names the fake as well as model does; otherwise requests meant for a smaller model
  // could go to some other provider.
  write_file(home / ".config" / "opencode" / "opencode.json",
             nlohmann::json{{"autoupdate", false},
                            {"share", "disabled"},
                            {"provider",
                             {{"fake",
                               {{"npm", "@ai-sdk/anthropic"},
                                {"name", "Fake"},
                                {"options", {{"baseURL", api.base_url() + "/v1"}, {"apiKey", "sk-fake"}}},
                                {"models", {{"fake-model", {{"name", "Fake model"}, {"reasoning", true}, {"tool_call", true}}}}}}}}},
                            {"model", "fake/fake-model"},
                            {"small_model", "fake/fake-model"}}
                 .dump());
  // Its background package install points at a closed loopback port, so the
  // run stays on this machine.
  std::string env = "HOME=" + shell_quoted(home) + " XDG_CONFIG_HOME=" + shell_quoted(home / ".config") +
                    " XDG_DATA_HOME=" + shell_quoted(home / ".local/share") + " XDG_CACHE_HOME=" +
                    shell_quoted(home / ".cache") + " XDG_STATE_HOME=" + shell_quoted(home / ".local/state") +
                    " OPENCODE_DISABLE_MODELS_FETCH=1 OPENCODE_DISABLE_AUTOUPDATE=1"
                    " npm_config_registry=http://127.0.0.1:9/ npm_config_offline=true";
  run("cd " + shell_quoted(dir / "work") + " && " + env + " timeout 120 " + shell_quoted(*opencode) +
      " run 'Read hello.txt please' > " + shell_quoted(dir / "out.txt") + " 2>&1");
  fs::path db = home / ".local/share/opencode/opencode.db";
  // Checked before the query, so that a run which wrote nothing reports the CLI's own output and
  // not an sqlite3 error.
  ASSERT_TRUE(fs::exists(db)) << read_file(dir / "out.txt");
  // The CLI picks the session id itself, so it has to be asked of the database before the location
  // can be built.
  FILE* q = ::popen(("sqlite3 " + shell_quoted(db) + " 'SELECT id FROM session'").c_str(), "r");
  ASSERT_NE(q, nullptr);
  char id[128] = {};
  ASSERT_NE(std::fgets(id, sizeof id, q), nullptr);
  ::pclose(q);
  // fgets keeps the line end. Left on, it would become part of the id in the location and no
  // session would match.
  std::string session(id);
  while (!session.empty() && (session.back() == '\n' || session.back() == '\r')) session.pop_back();
  expect_fresh_turn(read_ok("opencode", db.string() + "\x1f" + session), "Read hello.txt please");
}

// --- OpenCode limits --------------------------------------------------------

std::string message_row(const std::string& id, std::int64_t t, const std::string& role) {
  // Every row belongs to session 's', and the same time goes into both columns and the JSON.
  // Nothing is escaped, so id and role must not contain quotes.
  return "INSERT INTO message VALUES('" + id + "','s'," + std::to_string(t) + "," + std::to_string(t) +
         ",'{\"role\":\"" + role + "\",\"time\":{\"created\":" + std::to_string(t) + "}}');\n";
}

// Only these two tables are made, with no session table, so the reads below have to manage with
// messages and parts alone.
const char* opencode_schema =
    "CREATE TABLE message(id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER, time_updated INTEGER, "
    "data TEXT);\n"
    "CREATE TABLE part(id TEXT PRIMARY KEY, message_id TEXT NOT NULL, session_id TEXT NOT NULL, time_created INTEGER, "
    "time_updated INTEGER, data TEXT);\n";

TEST(HistoryReaders, OpencodeMessageAndPartLimits) {
  ScratchDir dir("oc-limits");
  // One transaction around some ten thousand inserts; without it SQLite would commit each of them
  // separately, which is far slower.
  std::string sql = std::string(opencode_schema) + "BEGIN;\n";
  // 5,000 messages, inserted newest first: the 4,096 earliest are read.
  for (int i = 4999; i >= 0; --i) {
    // These ids do not sort as numbers (m10 comes before m2), so neither id order nor insertion
    // order gives the expected result; only the times, 1000 + i, do.
    std::string id = "m" + std::to_string(i);
    sql += message_row(id, 1000 + i, "user");
    sql += "INSERT INTO part VALUES('p" + std::to_string(i) + "','" + id + "','s',0,0,'{\"type\":\"text\",\"text\":\"u" +
           std::to_string(i) + "\"}');\n";
  }
  // One assistant message of 513 parts, after all of them.
  sql += message_row("big", 9000, "assistant");
  sql += "COMMIT;\n";
  fs::path db = dir / "opencode.db";
  sqlite(db, sql);
  auto got = oc::read_messages(db.string() + "\x1f" + "s", false, false, {});
  // Messages m0 to m4095, at times 1000 to 5095, are kept; the 904 later user messages and the
  // assistant's are cut. The check is fatal because front and back need a list that is not empty.
  ASSERT_EQ(got.size(), 4096u);
  EXPECT_EQ(got.front().text, "u0");
  EXPECT_EQ(got.back().text, "u4095");

  std::string parts = std::string(opencode_schema) + message_row("a", 1, "assistant") + "BEGIN;\n";
  // Numbering from 1000 keeps the ids at four digits, so here id order and time order agree, and
  // the test is about the count alone.
  for (int i = 0; i < 513; ++i)
    parts += "INSERT INTO part VALUES('q" + std::to_string(1000 + i) + "','a','s'," + std::to_string(i) +
             ",0,'{\"type\":\"tool\",\"tool\":\"t" + std::to_string(i) + "\"}');\n";
  parts += "COMMIT;\n";
  fs::path db2 = dir / "parts.db";
  sqlite(db2, parts);
  auto tools = oc::read_messages(db2.string() + "\x1f" + "s", false, false, {});
  // Each tool part becomes a message of its own with the tool's name as its text. Of t0 to t512
  // the first 512 survive, so the last is t511.
  ASSERT_EQ(tools.size(), 512u);
  EXPECT_EQ(tools.back().text, "t511");
}

TEST(HistoryReaders, OpencodePartSizeCapAndUnreadableParts) {
  ScratchDir dir("oc-cap");
  // {"type":"text","text":"xxx…"} of exactly n bytes.
  auto text_part = [](std::size_t n, char fill) {
    // The JSON around the text takes 25 bytes, so n = 30 gives five fill characters. n must be at
    // least 25, or the unsigned subtraction wraps round.
    std::string head = R"({"type":"text","text":")", tail = R"("})";
    return head + std::string(n - head.size() - tail.size(), fill) + tail;
  };
  // Four parts of one message: exactly at the cap, one byte over it, NULL data, and a small one at
  // the end that shows whether reading goes on after the bad ones.
  std::string sql = std::string(opencode_schema) + message_row("a", 1, "user") +
                    "INSERT INTO part VALUES('p1','a','s',1,0,'" + text_part(oc::part_size_cap, 'a') + "');\n" +
                    "INSERT INTO part VALUES('p2','a','s',2,0,'" + text_part(oc::part_size_cap + 1, 'b') + "');\n" +
                    "INSERT INTO part VALUES('p3','a','s',3,0,NULL);\n" +
                    "INSERT INTO part VALUES('p4','a','s',4,0,'{\"type\":\"text\",\"text\":\"c\"}');\n";
  fs::path db = dir / "opencode.db";
  sqlite(db, sql);
  // The parts of one message are joined into a single text. Any other number of records comes back
  // as a phrase with the count, so a mismatch reads clearly and nothing is indexed out of range.
  auto text_of = [](const std::vector<history::extract::ExtractedMessage>& r) {
    return r.size() == 1 ? r[0].text : std::string("records: ") + std::to_string(r.size());
  };
  std::string loc = db.string() + "\x1f" + "s";
  const std::size_t frame = std::string(R"({"type":"text","text":""})").size();  // a text part around its text
  std::string a(oc::part_size_cap - frame, 'a'), b(oc::part_size_cap + 1 - frame, 'b');
  // With both flags set the part one byte over the cap is dropped whole, not shortened. Without
  // them it is read too; the NULL part adds nothing either way.
  EXPECT_EQ(text_of(oc::read_messages(loc, true, true, {})), a + "c");
  EXPECT_EQ(text_of(oc::read_messages(loc, false, false, {})), a + b + "c");

  // Storage: a part file cut at the cap that still parses, one that does
  // not, and one that is not UTF-8.
  fs::path storage = dir / "storage";
  // The session file's content does not matter here. Its name leads to message/ses, and each
  // message's id leads to its folder under part.
  write_file(storage / "session/p/ses.json", "{}");
  write_file(storage / "message/ses/m.json", R"({"id":"m","role":"user","time":{"created":5}})");
  // Cut at the cap, this file is valid JSON followed by spaces and still parses. Read in full, it
  // ends in an exclamation mark and does not, so "kept" appears only in the capped read.
  write_file(storage / "part/m/1.json", R"({"type":"text","text":"kept"})" + std::string(oc::part_size_cap, ' ') + "!");
  // The reverse case: the cut removes just the closing brace, so the capped read loses this part
  // and the full read keeps it.
  write_file(storage / "part/m/2.json", text_part(oc::part_size_cap + 1, 'z'));
  // 0xC3 begins a two-byte UTF-8 sequence, but 0x28 cannot continue one, so both reads leave this
  // part out.
  write_file(storage / "part/m/3.json", "{\"type\":\"text\",\"text\":\"\xc3\x28\"}");
  write_file(storage / "part/m/4.json", R"({"type":"text","text":" end"})");
  fs::path session = storage / "session/p/ses.json";
  EXPECT_EQ(text_of(oc::read_messages(session, true, true, {})), "kept end");
  EXPECT_EQ(text_of(oc::read_messages(session, false, false, {})), std::string(oc::part_size_cap + 1 - frame, 'z') + " end");
  // Paths whose folders are not laid out as the storage's give nothing.
  write_file(dir / "elsewhere/p/ses.json", "{}");
  EXPECT_TRUE(oc::read_messages(dir / "elsewhere/p/ses.json", false, false, {}).empty());
  EXPECT_TRUE(oc::read_messages("ses.json", false, false, {}).empty());
}

TEST(HistoryReaders, OpencodeDatabaseHeldExclusivelyGivesNothing) {
  ScratchDir dir("oc-locked");
  fs::path db = dir / "opencode.db";
  sqlite(db, std::string(opencode_schema) + message_row("a", 1, "user") +
                 "INSERT INTO part VALUES('p','a','s',1,0,'{\"type\":\"text\",\"text\":\"hi\"}');\n");
  std::string loc = db.string() + "\x1f" + "s";
  // A read before the lock shows that the database is readable, so the empty result further down
  // can only come from the lock.
  ASSERT_EQ(oc::read_messages(loc, false, false, {}).size(), 1u);
  fs::path fifo = dir / "release";
  // cat blocks on this fifo until a writer has opened and closed it, which keeps sqlite3's input
  // open and its transaction alive.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // sqlite3 answers the SELECT only once it holds the exclusive lock, and
  // keeps it until the fifo closes.
  FILE* holder = ::popen(("(printf 'BEGIN EXCLUSIVE;\\nSELECT 42;\\n'; cat " + shell_quoted(fifo) + ") | sqlite3 " +
                          shell_quoted(db))
                             .c_str(),
                         "r");
  ASSERT_NE(holder, nullptr);
  char line[16] = {};
  // Blocks until sqlite3 has answered. Reading any earlier would race with the taking of the lock.
  ASSERT_NE(std::fgets(line, sizeof line, holder), nullptr);
  EXPECT_STREQ(line, "42\n");
  EXPECT_TRUE(oc::read_messages(loc, false, false, {}).empty());
  auto summary = history::summarize_session("opencode", loc, {});
  // A locked database is not an error for the summary: it succeeds and counts no messages.
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->message_count, 0);
  // Opening for writing waits until cat has the other end open. The close gives cat its end of
  // file, sqlite3 then runs out of input and exits, and pclose waits for that, so the last read
  // finds the lock gone.
  std::FILE* release = std::fopen(fifo.c_str(), "w");
  ASSERT_NE(release, nullptr);
  std::fclose(release);
  ::pclose(holder);
  EXPECT_EQ(oc::read_messages(loc, false, false, {}).size(), 1u);
}

// --- Antigravity ------------------------------------------------------------

TEST(HistoryReaders, AntigravityHistoryLines) {
  // When ok is false the line must be refused, and the three optionals are not looked at.
  struct Case {
    const char* line;
    bool ok;
    std::optional<std::string> display;
    std::optional<std::int64_t> ts;
    std::optional<std::string> id;
  };
  // Unknown keys are ignored, and null counts as absent. The array form needs exactly three
  // elements: display, timestamp and id. Repeated keys, wrong types, fractional timestamps and
  // text after the value refuse the whole line.
  Case cases[] = {
      {R"({"display":"a","timestamp":5,"conversationId":"c","extra":[1]})", true, "a", 5, "c"},
      {R"({})", true, std::nullopt, std::nullopt, std::nullopt},
      {R"({"display":null,"timestamp":null})", true, std::nullopt, std::nullopt, std::nullopt},
      {R"(["a",5,"c"])", true, "a", 5, "c"},
      {R"([null,null,"c"])", true, std::nullopt, std::nullopt, "c"},
      {R"(["a",5])", false, {}, {}, {}},
      {R"(["a",5,"c",1])", false, {}, {}, {}},
      {R"({"display":"a","display":"b"})", false, {}, {}, {}},
      {R"({"timestamp":"5"})", false, {}, {}, {}},
      {R"({"timestamp":5.5})", false, {}, {}, {}},
      {R"({"display":7})", false, {}, {}, {}},
      {R"("text")", false, {}, {}, {}},
      {R"({"display":"a"} {})", false, {}, {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = agy::parse_history_line(c.line);
    // Fatal, because the comparisons below dereference the result.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->display, c.display);
    EXPECT_EQ(got->timestamp, c.ts);
    EXPECT_EQ(got->conversation_id, c.id);
  }
}

TEST(HistoryReaders, AntigravityReplyCandidates) {
  // The limit lies just above this: forty bytes are refused and forty-one accepted. The size check
  // guards the example against a later edit of the sentence.
  std::string forty = "An English reply of exactly forty bytes.";
  ASSERT_EQ(forty.size(), 40u);
  struct Case {
    std::string text;
    bool want;
  };
  // Many cases come in pairs that differ in one point: the same Chinese sentence is refused with a
  // closing ellipsis and accepted with a full stop, a tab is printable and a bell is not, and a
  // heading mark may open a reply while a tag may not. Short Chinese text passes where English of
  // that length would not.
  Case cases[] = {
      {forty, false},
      {forty + "!", true},
      {"  " + forty + "!  ", true},
      {"中文回复也可以很短就被接受", true},
      {"正在运行测试，请稍候片刻吧好吗", false},
      {"正在运行测试，马上就好了好吗...", false},
      {"正在运行测试，马上就好了好吗\u2026", false},
      {"正在运行测试，马上就好了好吗。", true},
      {"123e4567-e89b-12d3-a456-426614174000", false},
      {"Waiting for the build to complete before going on", false},
      {"I will wait until the tests have finished running", false},
      {"WAITING FOR the build to complete before going on", false},
      {"{\"reply\": \"something long enough to pass the test\"}", false},
      {"bot-1234567890 with some more words after it here", false},
      {"file:///tmp/some/path/with words in it and more", false},
      {"The toolAction field carries what the model chose to do", false},
      {"a | b | c | d is a table row and not a reply at all", false},
      {"The key \":\" separates, which marks JSON-ish metadata", false},
      {"<b>Markup first</b> is not how replies begin in this log", false},
      {"# A heading starts the reply and it goes on for a while", true},
      {"`code` first, then prose that goes on for a good while", true},
      {"「引号开头的回复」", true},
      {"Ünïcödé letters begin this reply which is long enough", true},
      {"Tab\there is printable and the reply is long enough ok", true},
      {"Bell\x07 is not printable in a reply that is long enough", false},
      {"short", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(agy::is_reply_candidate(c.text), c.want);
  }
}

TEST(HistoryReaders, AntigravityReplyChoiceAndCleanup) {
  std::string sixty = "This sentence of sixty bytes is the reply we want to see ok.";
  ASSERT_EQ(sixty.size(), 60u);
  // Neither of the first two strings is a candidate, so the third is chosen although it comes
  // last.
  EXPECT_EQ(agy::reply_of(reply_payload({"toolAction: some metadata string here", "waiting for the shell to end",
                                         sixty}), {}),
            sixty);
  // Chinese text wins over English whatever the length: 24 bytes beat sixty here, even from second
  // place.
  EXPECT_EQ(agy::reply_of(reply_payload({sixty, "短一些的中文回复"}), {}), "短一些的中文回复");
  // A tie keeps the earlier; a longer one of the same kind replaces it.
  std::string a = "First candidate that is long enough to be taken.";
  std::string b = "Second candidate, the same length: ";
  // Pads the second text with thirteen letters to the 48 bytes of the first, so that the tie is
  // exact.
  b += std::string(a.size() - b.size(), 'y');
  EXPECT_EQ(agy::reply_of(reply_payload({a, b}), {}), a);
  EXPECT_EQ(agy::reply_of(reply_payload({a, a + " More."}), {}), a + " More.");
  // Only depth 1, field 1 counts.
  EXPECT_EQ(agy::reply_of(Proto().str(1, sixty).bytes, {}), std::nullopt);
  struct Clean {
    std::string raw, want;
  };
  // An unclosed font tag takes the rest of the text with it. "Done " is still returned although it
  // is only five bytes, so the length is judged before this markup is removed. Mentions lose their
  // brackets only around an unbroken name; empty, spaced or unclosed ones stay as they are.
  Clean cleanups[] = {
      {"Done <font color=\"red\" size=2>now</font> with the fix applied", "Done now with the fix applied"},
      {"Done <font color=red and the tag never closes in this reply", "Done "},
      {"Thanks <@jane.doe-2> and <@x_y> for looking at this one", "Thanks @jane.doe-2 and @x_y for looking at this one"},
      {"Thanks <@> and <@jane doe> and <@ unclosed mention here ok", "Thanks <@> and <@jane doe> and <@ unclosed mention here ok"},
  };
  for (auto& c : cleanups) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(agy::reply_of(reply_payload({c.raw}), {}), c.want);
  }
  // Accepted frames leave the candidate before it is judged.
  std::string frame = R"(<PALLIX_INTERNAL_plan>{"steps":[1]}</PALLIX_INTERNAL_plan>)";
  auto hash = history::extract::accepted_frame_hash(frame);
  ASSERT_TRUE(hash);
  // With no accepted hashes the frame stays in the text, which then starts with a tag and is no
  // candidate. With its hash listed, the next check sees only the sentence before it.
  EXPECT_EQ(agy::reply_of(reply_payload({frame}), {}), std::nullopt);
  EXPECT_EQ(agy::reply_of(reply_payload({sixty + frame}), {*hash}), sixty);
}

TEST(HistoryReaders, AntigravityStepOrderAndStoredSummaries) {
  ScratchDir home("agy-order");
  EnvFor env("ANTIGRAVITY_HOME", home.path());
  // The two lines end differently, CRLF and LF, and both must parse. The second has no timestamp,
  // which must not cost the prompt its place.
  write_file(home / "history.jsonl", "{\"display\":\"A\",\"timestamp\":1767950000000,\"conversationId\":\"c3\"}\r\n"
                                     "{\"display\":\"B\",\"conversationId\":\"c3\"}\n");
  // There is one prompt step for two logged prompts: A takes that step's place after the reply,
  // and B, left over, follows at the end.
  write_conversation(home / "c3.db", {{15, reply_payload({english_reply})}, {14, ""}});
  auto got = read_ok("agy", home / "c3.db");
  EXPECT_EQ(texts(got), (std::vector<std::string>{english_reply, "A", "B"}));
  ASSERT_EQ(got.size(), 3u);
  // Sequence numbers start at 1, so the third message has 3.
  EXPECT_EQ(got[2].seq, 3);
  EXPECT_EQ(got[1].ts, "1767950000000");
  EXPECT_EQ(got[2].ts, std::nullopt);
  // Prompts still show when the conversation database cannot be read.
  EXPECT_EQ(texts(read_ok("agy", home / "c3.missing")), (std::vector<std::string>{"A", "B"}));
  write_file(home / "c3.txt", "not a database");
  EXPECT_EQ(texts(read_ok("agy", home / "c3.txt")), (std::vector<std::string>{"A", "B"}));

  // No user message: the title comes from the summaries database, else it
  // is "Antigravity"; the preview stays the conversation's own.
  std::string long_reply = english_reply + " " + std::string(200, 'z');
  write_conversation(home / "c4.db", {{15, reply_payload({long_reply})}});
  // Taken before the summaries database exists, so the same conversation can be summarised again
  // with it below. There is no prompt and so no timestamp, which leaves created_at empty.
  auto bare = summary_ok("agy", home / "c4.db");
  EXPECT_EQ(bare.title, "Antigravity");
  // The reply is 268 bytes long, and the preview is its first 160.
  EXPECT_EQ(bare.preview, long_reply.substr(0, 160));
  EXPECT_EQ(bare.message_count, 1);
  EXPECT_EQ(bare.created_at, std::nullopt);
  sqlite(home / "conversation_summaries.db", read_file(fixtures / "agy" / "summaries.sql"));
  auto stored = summary_ok("agy", home / "c4.db");
  EXPECT_EQ(stored.title, "Stored title");
  EXPECT_EQ(stored.preview, long_reply.substr(0, 160));
  // These bytes yield no reply, so there is no message to preview. The summaries database exists
  // by now but gives nothing for c5, so the title falls back as well.
  write_conversation(home / "c5.db", {{15, "no reply here"}});
  auto none = summary_ok("agy", home / "c5.db");
  EXPECT_EQ(none.title, "Antigravity");
  EXPECT_EQ(none.preview, "");
  // The stored preview fills in only when the messages gave none.
  fs::remove(home / "c4.db");
  // The old file is removed first, so that the new conversation holds this one step and nothing of
  // the earlier reply. The step yields no message, which is what lets the stored preview through.
  write_conversation(home / "c4.db", {{3, ""}});
  EXPECT_EQ(summary_ok("agy", home / "c4.db").preview, "Stored preview");
}

TEST(HistoryReaders, AntigravityPromptLogReadAgainWhenItMoves) {
  ScratchDir home("agy-log");
  EnvFor env("ANTIGRAVITY_HOME", home.path());
  // Two prompt steps, but one logged prompt at first: the second step then adds no message, as the
  // first read shows.
  write_conversation(home / "c6.db", {{14, ""}, {15, reply_payload({english_reply})}, {14, ""}});
  write_file(home / "history.jsonl", "{\"display\":\"first\",\"conversationId\":\"c6\"}\n");
  EXPECT_EQ(texts(read_ok("agy", home / "c6.db")), (std::vector<std::string>{"first", english_reply}));
  {
    // Appends in the same process that has just read the log, so a reader that kept its first copy
    // would miss the line. Closing the file flushes it before the next read.
    std::FILE* f = std::fopen((home / "history.jsonl").c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs("{\"display\":\"second\",\"conversationId\":\"c6\"}\n", f);
    std::fclose(f);
  }
  // The new prompt lands at the second prompt step, after the reply, and the earlier messages keep
  // their places.
  EXPECT_EQ(texts(read_ok("agy", home / "c6.db")), (std::vector<std::string>{"first", english_reply, "second"}));
}

TEST(HistoryReaders, AntigravityPayloadScanAlwaysEnds) {
  // Truncations of a real-shaped payload and random bytes: the scan ends and
  // finds only strings inside the bytes.
  std::string good = reply_payload({english_reply, "toolAction: x"});
  // Runs from the empty input up to the whole payload, so the cut falls once at every byte,
  // including inside tags, lengths and text.
  for (std::size_t n = 0; n <= good.size(); ++n) {
    auto found = agy::scan_payload_strings(std::string_view(good).substr(0, n), 0);
    for (auto& s : found) ASSERT_LE(s.text.size(), n);
  }
  // The seed is fixed and the standard defines this generator's output, so a failing round can be
  // repeated.
  std::mt19937_64 rng(20260101);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes(rng() % 512, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    if (round % 3 == 0 && !bytes.empty()) bytes[0] = '\x0a';  // field 1, length-delimited
    // Every fifth round starts with a cut piece of a valid payload, which leads the scan into
    // nested data before it meets the random bytes.
    if (round % 5 == 0) bytes = good.substr(0, rng() % good.size()) + bytes;
    auto found = agy::scan_payload_strings(bytes, 0);
    for (auto& s : found) {
      // Nesting is bounded, so hostile or chance nesting cannot recurse without end.
      ASSERT_LE(s.depth, 9u);
      ASSERT_TRUE(agy::is_printable_text(s.text));
    }
    (void)agy::reply_of(bytes, {});
  }
  // Ten-byte varints end; an eleventh continuation byte stops the scan.
  EXPECT_EQ(agy::varint_at(std::string(10, '\xff'), 0), std::nullopt);
  // Nine 0xff bytes give 63 set bits and the tenth adds the last one, so the value is 2^64 - 1.
  // The second number is the offset just after the varint.
  EXPECT_EQ(agy::varint_at(std::string(9, '\xff') + '\x01', 0), std::pair(~std::uint64_t(0), std::size_t(10)));
  // A length far past the end resynchronises rather than wrapping.
  // (The eight filler bytes are what a resynchronised fixed64 then skips.)
  std::string huge = "\x0a" + std::string(9, '\xff') + "\x01" + std::string(8, '\x07') + Proto().str(1, english_reply).bytes;
  // The claimed length is 2^64 - 1, which would overflow if added to an offset. The 0x01 that ends
  // it, read as a tag, has wire type 1, whose value takes eight bytes; hence the filler before the
  // real string.
  auto found = agy::scan_payload_strings(huge, 0);
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](auto& s) { return s.text == english_reply && s.depth == 0; }));
  // The second argument is the depth at which the scan starts, and at nine it gives back nothing,
  // even for a payload with good strings.
  EXPECT_TRUE(agy::scan_payload_strings(good, 9).empty());
}

TEST(HistoryReaders, AntigravityConversationIds) {
  // Spaces around the name are trimmed once the extension is gone. A name of spaces alone, or one
  // that is not UTF-8, gives no id.
  EXPECT_EQ(agy::conversation_id("/a/b/ c1 .db"), "c1");
  EXPECT_EQ(agy::conversation_id("/a/b/c1"), "c1");
  EXPECT_EQ(agy::conversation_id("/a/b/  .db"), std::nullopt);
  EXPECT_EQ(agy::conversation_id("/a/b/\xff.db"), std::nullopt);
}

}  // namespace

// Qoder and MiniMax as a new user meets them: the real application with the
// scripted agent behind qoderBin and minimaxBin, send_message and
// answer_question over the bridge's command channel.

#include <fstream>
#include <thread>

#include "engine/acp/acp_support.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/scripted_agent.hpp"

namespace {

using namespace acp_test;
namespace fs = std::filesystem;
using testing_support::install_peer;
using testing_support::peer_records;

// Keeps the order of the peer's record but drops every entry without a stdin_line, so an index
// here counts messages the desktop wrote, not records. In the Qoder test lines[1] is the
// session/new request, while recs[1] of the full record is the grandchild's entry.
std::vector<std::string> stdin_lines(const fs::path& program) {
  std::vector<std::string> out;
  for (auto& r : peer_records(program))
    if (r.contains("stdin_line")) out.push_back(r["stdin_line"]);
  return out;
}

bool gone(long pid) { return testing_support::process_gone(pid); }

// A desktop with its own home and workspace, started with the given settings. The constructor
// reports failures with EXPECT and leaves page null when the desktop never gets ready, so a test
// must check page before it calls send or events_until.
class AcpDesk {
 public:
  explicit AcpDesk(const json& settings) {
    fs::create_directories(ws);
    fs::create_directories(home.path() / ".orvane-desk");
    // Written before the process is launched, so the agent's path is already in place when the
    // desktop starts.
    testing_support::write_file(home / ".orvane-desk/settings.json", settings.dump());
    desk = std::make_unique<testing_support::DeskProcess>(home.path());
    auto info = desk->wait_ready();
    EXPECT_TRUE(info) << desk->stderr_text();
    if (!info) return;
    page = testing_support::main_window_page(info->port, info->token);
    EXPECT_TRUE(page->open());
  }
  // Keys in extra are copied last and replace the defaults of the same name; an extra prompt, for
  // instance, wins over "hi".
  json send(const std::string& engine, const std::string& run_id, json extra = json::object()) {
    json args = {{"engine", engine}, {"workspacePath", ws.string()}, {"prompt", "hi"}, {"runId", run_id},
                 {"promptContributions", json::array()}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return page->call("send_message", args);
  }
  // Run events until `until` says stop (or the run's done or error).
  std::vector<json> events_until(const std::string& run_id, const std::function<bool(const json&)>& until = {}) {
    // Frames the page has already set aside are gone through first, then new ones are read.
    // Without that first pass, events that came in before this call would be missed, and the wait
    // could go on for a done that had already arrived.
    std::vector<json> got;
    // Goes through the whole frame even after a stopping event, so what follows it in the same
    // batch is returned too. The last element is therefore the stopping event only when that event
    // closes its frame.
    auto take = [&](const json& frame) {
      if (frame["type"] != "event" || frame["name"] != "engine://event") return false;
      bool stop = false;
      for (auto& e : frame["payload"]) {
        if (e["runId"] != run_id) continue;
        got.push_back(e);
        if (e["kind"] == "done" || e["kind"] == "error" || (until && until(e))) stop = true;
      }
      return stop;
    };
    for (auto& f : page->events)
      if (take(f)) {
        // Clearing inside the loop is sound only because the return follows at once and the
        // iterators are not used again. Set-aside frames after the stopping one go as well, so a
        // later call does not see them.
        page->events.clear();
        return got;
      }
    page->events.clear();
    // No count or deadline of its own: the loop ends when take meets a stopping event for this run
    // id. A wrong run id is never matched.
    for (;;)
      if (take(page->read(30))) return got;
  }

  // The order of these members matters. ws is built from home, and destruction runs backwards: the
  // page goes first, then the desktop, and the home directory last, after the process that uses
  // it.
  testing_support::ScratchDir home{"acp-desk"};
  fs::path ws = home / "ws";
  std::unique_ptr<testing_support::DeskProcess> desk;
  std::unique_ptr<testing_support::BridgePage> page;
};

// Each kind is followed by a space, the last one too, which is why the expected strings end in a
// space. No events give an empty string.
std::string kinds(const std::vector<json>& events) {
  std::string out;
  for (auto& e : events) out += e["kind"].get<std::string>() + " ";
  return out;
}

TEST(AcpDesk, AQoderChatThroughTheBridge) {
  testing_support::ScratchDir tools("acp-desk-tools");
  // Each await step holds the script until the desktop has sent that method, and the reply after
  // it carries a fixed id. The ids 1 to 4 thus require the desktop to number its requests from 1
  // in just this order: initialize, session/new, session/set_mode, session/prompt.
  auto qoder = install_peer(tools.path(), "qodercli",
                            {{{"grandchild", 30000}}, await_method("initialize"), out(result_line(1, {})),
                             await_method("session/new"), out(result_line(2, {{"sessionId", "qd-1"}})),
                             await_method("session/set_mode"), out(result_line(3, {})), await_method("session/prompt"),
                             {{"err", "noise on stderr\n"}},
                             out(update_line({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", "Hello"}}}})),
                             out(result_line(4, {{"stopReason", "end_turn"}, {"usage", {{"model_context_window", 9}}}})),
                             rest()});
  AcpDesk d(json{{"qoderBin", qoder.string()}});
  ASSERT_TRUE(d.page);
  auto answer = d.send("qoder", "qd-run");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  auto events = d.events_until("qd-run");
  // The last reply alone accounts for two of these: its usage gives the usage event and its
  // stopReason the done. The noise on stderr must add no event.
  EXPECT_EQ(kinds(events), "session delta usage done ");
  EXPECT_EQ(events[0]["data"], "qd-1");
  EXPECT_EQ(events[1]["data"], "Hello");
  auto lines = stdin_lines(qoder);
  // One line for each awaited method, so an extra or repeated request from the desktop fails here.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(json::parse(lines[1])["params"], (json{{"cwd", d.ws.string()}, {"mcpServers", json::array()}}));
  auto recs = peer_records(qoder);
  EXPECT_EQ(recs[0]["args"], json::array({"--acp"}));
  // The first record describes the agent's own start, with its arguments and pid; the grandchild's
  // comes second because starting it is the first step of the script.
  long pid = recs[0]["pid"], grandchild = recs[1]["grandchild"];
  // The done event may arrive before the processes have ended, so they get 300 waits of 10 ms,
  // about three seconds, to disappear.
  for (int i = 0; i < 300 && !(gone(pid) && gone(grandchild)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(gone(grandchild));
}

TEST(AcpDesk, AMiniMaxPermissionAnsweredThroughTheBridge) {
  testing_support::ScratchDir tools("acp-desk-tools");
  // The title and the option's name are what the answer below uses, "Edit a.txt" and "Allow"; the
  // agent must get back the matching optionId, "yes".
  Json ask = {{"sessionId", "mx-1"},
              {"toolCall", {{"toolCallId", "tc"}, {"title", "Edit a.txt"}}},
              {"options", Json::parse(R"([{"optionId":"yes","name":"Allow","kind":"allow_once"},{"optionId":"no","name":"Reject","kind":"reject_once"}])")}};
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  // The agent's own request id, apart from the ids the desktop gives its requests. It reaches the
  // page as the string "77" and has to return to the agent as the number 77.
  request["id"] = 77;
  request["method"] = "session/request_permission";
  request["params"] = ask;
  // The await on id 77 keeps back the final reply until the permission is answered, so the run
  // cannot reach done without the answer.
  auto mcode = install_peer(tools.path(), "mcode",
                            {await_method("initialize"), out(result_line(1, {})), await_method("session/new"),
                             out(result_line(2, {{"sessionId", "mx-1"}})), await_method("session/set_config_option"),
                             out(result_line(3, {})), await_method("session/prompt"), out(request.dump()),
                             json{{"await", {{"id", 77}}}}, out(result_line(4, {{"stopReason", "end_turn"}})), rest()});
  AcpDesk d(json{{"minimaxBin", mcode.string()}});
  ASSERT_TRUE(d.page);
  auto answer = d.send("minimax", "mx-run");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // Has to stop at the question: the agent is waiting for the answer, so waiting for done here
  // would block the test.
  auto before = d.events_until("mx-run", [](const json& e) { return e["kind"] == "question"; });
  ASSERT_EQ(before.back()["kind"], "question") << kinds(before);
  EXPECT_EQ(before.back()["data"]["requestId"], "77");
  auto answered = d.page->call("answer_question",
                               {{"sessionId", "mx-1"}, {"requestId", "77"}, {"answers", {{"Edit a.txt", "Allow"}}}});
  ASSERT_EQ(answered["ok"], true) << answered.dump();
  auto after = d.events_until("mx-run");
  EXPECT_EQ(after.back()["kind"], "done") << kinds(after);
  auto lines = stdin_lines(mcode);
  ASSERT_GE(lines.size(), 5u);
  // The fifth line, after the four requests of the script. It is compared as text, so the order of
  // the keys and the unquoted id count as well.
  EXPECT_EQ(lines[4], R"({"jsonrpc":"2.0","id":77,"result":{"outcome":{"outcome":"selected","optionId":"yes"}}})");
  EXPECT_EQ(peer_records(mcode)[0]["args"], json::array({"acp"}));
}

}  // namespace

// ---------------------------------------------------------------- remote print mode

#include "support/peers.hpp"
#include "support/remote_workspace.hpp"

namespace {

TEST(AcpDesk, AMiniMaxPrintTurnInARemoteWorkspace) {
  testing_support::LoopbackSshd sshd;
  if (!sshd.running()) ORVANE_SKIP_WITHOUT_PEER() << "no sshd here: " << sshd.error();
  testing_support::ScratchDir home{"mm-remote"};
  testing_support::RemoteWorkspace workspace(sshd, home.path());
  ASSERT_EQ(workspace.error, "");
  // References into workspace, valid only while it lives.
  const fs::path &ws = workspace.ws, &remote_ws = workspace.remote_ws;
  const fs::path mcode = sshd.peer_dir() / "mcode";
  // The link carries the name the desktop runs, and the script and record files are named after
  // the link's path, so each engine has its own pair.
  fs::create_symlink(testing_support::peer_program("agent_peer"), mcode);
  {
    // The inner block closes the stream, so the whole script is on disk before the desktop can
    // start the agent.
    std::ofstream f(mcode.string() + ".convo");
    for (auto& line : {R"({"type":"session.started","sessionId":"mp-1"})",
                       R"({"type":"item.completed","item":{"type":"agent_message","content":"remote hi"}})",
                       R"({"type":"turn.completed","usage":{"total":5,"input":2}})"})
      f << out(line).dump() << "\n";
  }
  testing_support::DeskProcess desk(home.path(), workspace.desk_env());
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());
  // The refusal comes as the answer to the call itself, not as an event. The record read below
  // checks it too: its first line must hold the bypass run's arguments, so a plan turn that had
  // started the agent would show up there.
  auto refused = page->call("send_message", {{"engine", "minimax"}, {"workspacePath", ws.string()}, {"prompt", "hi"},
                                            {"promptContributions", json::array()}, {"permission", "plan"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"],
            "MiniMax manual/plan modes require the local ACP transport; remote workspaces only support auto/bypass");
  auto answer = page->call("send_message", {{"engine", "minimax"}, {"workspacePath", ws.string()}, {"prompt", "hi"},
                                           {"promptContributions", json::array()}, {"runId", "mm-remote"},
                                           {"permission", "bypass"}, {"model", "minimax/M2"}, {"effort", "low"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  std::vector<json> events;
  for (bool done = false; !done;) {
    auto frame = page->read(30);
    if (frame["type"] != "event" || frame["name"] != "engine://event") continue;
    for (auto& e : frame["payload"]) {
      if (e["runId"] != "mm-remote") continue;
      events.push_back(e);
      if (e["kind"] == "done" || e["kind"] == "error") done = true;
    }
  }
  // The three scripted lines become four events after launch, since turn.completed yields both
  // usage and done.
  EXPECT_EQ(kinds(events), "launch session message usage done ") << json(events).dump();
  std::ifstream rec(mcode.string() + ".record");
  std::string line;
  ASSERT_TRUE(std::getline(rec, line));
  auto record = json::parse(line);
  // The bypass permission is passed as "full", model and effort go through unchanged, and the
  // prompt comes last.
  EXPECT_EQ(record["args"], json::array({"exec", "--output-format", "stream-json", "--permission", "full", "--model",
                                         "minimax/M2", "--effort", "low", "hi"}));
  // A process reports its folder with symlinks resolved, so the expected path is resolved as well.
  // It is the remote folder, not the ws path given in the call.
  EXPECT_EQ(record["cwd"], fs::canonical(remote_ws).string());
}

}  // namespace

namespace {

TEST(AcpDesk, GrokAndKimiPrintTurnsInARemoteWorkspace) {
  testing_support::LoopbackSshd sshd;
  if (!sshd.running()) ORVANE_SKIP_WITHOUT_PEER() << "no sshd here: " << sshd.error();
  testing_support::ScratchDir home{"gk-remote"};
  testing_support::RemoteWorkspace workspace(sshd, home.path());
  ASSERT_EQ(workspace.error, "");
  const fs::path& ws = workspace.ws;
  testing_support::write_file(ws / "pic.png", "\x89PNG");
  struct Remote {
    std::string engine;
    std::vector<std::string> lines;
    std::string kinds;
  };
  // The two engines report differently. Grok's end line gives only done, with the usage inside its
  // data and no session event. Kimi's first line gives message and usage, its resume hint gives
  // session, and done follows without a line of its own.
  const std::vector<Remote> remotes = {
      {"grok",
       {R"({"type":"thought","data":"hm"})", R"({"type":"text","data":"remote grok"})",
        R"({"type":"end","sessionId":"gr-1","usage":{"contextWindow":"200k"}})"},
       "launch thinking delta done "},
      {"kimi",
       {R"({"role":"assistant","content":"remote kimi","usage":{"contextWindow":100}})",
        R"({"role":"meta","type":"session.resume_hint","session_id":"km-1"})"},
       "launch message usage session done "},
  };
  // Both agents are set up before the one desktop they share is started; each stream closes at the
  // end of its pass, which completes the script.
  for (auto& r : remotes) {
    auto program = sshd.peer_dir() / r.engine;
    fs::create_symlink(testing_support::peer_program("agent_peer"), program);
    std::ofstream f(program.string() + ".convo");
    for (auto& line : r.lines) f << out(line).dump() << "\n";
  }
  testing_support::DeskProcess desk(home.path(), workspace.desk_env());
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());
  for (auto& r : remotes) {
    SCOPED_TRACE(r.engine);
    auto run_id = r.engine + "-remote";
    auto answer = page->call("send_message", {{"engine", r.engine}, {"workspacePath", ws.string()}, {"prompt", "hi"},
                                             {"promptContributions", json::array()}, {"runId", run_id}, {"effort", "low"}});
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    std::vector<json> events;
    for (bool done = false; !done;) {
      auto frame = page->read(30);
      if (frame["type"] != "event" || frame["name"] != "engine://event") continue;
      for (auto& e : frame["payload"]) {
        if (e["runId"] != run_id) continue;
        events.push_back(e);
        if (e["kind"] == "done" || e["kind"] == "error") done = true;
      }
    }
    EXPECT_EQ(kinds(events), r.kinds) << json(events).dump();
    std::ifstream rec((sshd.peer_dir() / r.engine).string() + ".record");
    std::string line;
    ASSERT_TRUE(std::getline(rec, line));
    auto args = json::parse(line)["args"];
    if (r.engine == "grok") {
      EXPECT_EQ(args[0], "--output-format");
      EXPECT_EQ(args[1], "streaming-json");
      EXPECT_EQ(json::parse(line)["env"]["GROK_DISABLE_AUTOUPDATER"], "1");
      // The script says "200k", read as 200 times 1000, not 1024, and found in the done event's
      // data.
      EXPECT_EQ(events.back()["data"]["usage"]["model_context_window"], 200000);
    } else {
      EXPECT_EQ(args[0], "--output-format");
      EXPECT_EQ(args[1], "stream-json");
    }
  }
  // An image needs a prompt file on this machine: refused there, the file gone.
  auto image = page->call("send_message", {{"engine", "grok"}, {"workspacePath", ws.string()}, {"prompt", "look"},
                                          {"promptContributions", json::array()}, {"imagePaths", json::array({(ws / "pic.png").string()})}});
  EXPECT_EQ(image["ok"], false);
  EXPECT_EQ(image["error"], "引擎 grok 不支持远程工作区(WSL):依赖本机临时文件") << image.dump();
  auto staging = home / ".orvane-desk" / "grok-staging";
  // A missing folder and an empty one both pass. The existence test must come first, because
  // is_empty throws on a path that is not there.
  EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
}

}  // namespace

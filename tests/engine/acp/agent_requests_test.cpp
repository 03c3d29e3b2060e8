// The shared answers to the agent's requests on a real tree, and the
// classification of session updates into records.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "engine/acp/acp_support.hpp"
#include "engine/acp/agent_requests.hpp"
#include "support/socket_dir.hpp"

namespace {

using namespace acp_test;
namespace fs = std::filesystem;
namespace qs = engine::acp;

// A workspace with a sibling folder outside it, and links that cross or stay within the border.
// Three of the links dangle, so the code under test has to decide from where a link points, not
// from whether its target exists. Member order matters: root and outside are built from dir.
struct Tree {
  testing_support::ScratchDir dir{"acp-tree"};
  fs::path root = dir / "ws";
  fs::path outside = dir / "outside";
  Tree() {
    fs::create_directories(root / "src");
    fs::create_directories(root / "out");
    fs::create_directories(outside);
    testing_support::write_file(root / "src" / "main.rs", "fn main() {}\n");
    testing_support::write_file(outside / "secret.txt", "secret\n");
    testing_support::write_file(root / "lines.txt", "l1\nl2\nl3\nl4\n");
    fs::create_symlink(outside / "secret.txt", root / "link-out");
    fs::create_symlink(outside / "not-there.txt", root / "dangling-out");
    fs::create_symlink(root / "target-in.txt", root / "dangling-in");
    fs::create_symlink(outside / "missing-dir", root / "dangling-dir");
  }
  std::string r() const { return root.string(); }
  // Error texts name the resolved root while requests are made with the plain one, so expectations
  // use this form. The two differ when the temporary folder is itself reached through a link.
  std::string canon() const { return fs::canonical(root).string(); }
};

// The request id is fixed at 7, and error_of, content_of and kEmptyResult carry the same id, so
// whole response lines can be compared as text.
std::string answer(const Tree& t, const std::string& method, const Json& params) {
  return qs::handle_agent_request(t.r(), 7, method, params).dump();
}

std::string error_of(const std::string& message, int code = -32602) {
  return qs::build_jsonrpc_error(7, code, message).dump();
}

std::string content_of(const std::string& text) {
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = 7;
  r["result"] = {{"content", text}};
  return r.dump();
}

const std::string kEmptyResult = R"({"jsonrpc":"2.0","id":7,"result":{}})";

TEST(AcpAgentRequests, PermissionOptions) {
  Tree t;
  struct Case {
    const char* options;
    std::string expected;
  };
  // The first allow option in list order wins: aa is chosen over ao because it comes earlier. The
  // kind is matched without regard to case, and option_id is accepted as a spelling of the id.
  // Once an allow option is found, an unusable id ends the search: with optionId 5 neither
  // option_id "s" nor the later allow_always is tried, and the request fails.
  const std::vector<Case> cases = {
      {R"([{"kind":"reject_once","optionId":"r"},{"kind":"allow_always","optionId":"aa"},{"kind":"allow_once","optionId":"ao"}])",
       R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"selected","optionId":"aa"}}})"},
      {R"([{"kind":"Allow_Once","option_id":"x"}])",
       R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"selected","optionId":"x"}}})"},
      {R"([{"kind":"allow_once","optionId":5,"option_id":"s"},{"kind":"allow_always","optionId":"later"}])",
       error_of("session/request_permission has no allow* option")},
      {R"([{"kind":"reject_once","optionId":"r"},{"optionId":"nokind"}])",
       error_of("session/request_permission has no allow* option")},
      {R"({"not":"an array"})", error_of("session/request_permission missing options")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.options);
    EXPECT_EQ(answer(t, "session/request_permission", {{"options", Json::parse(k.options)}}), k.expected);
  }
  // A missing options member gets the same text as one that is not an array.
  EXPECT_EQ(answer(t, "session/request_permission", Json::object()), error_of("session/request_permission missing options"));
}

TEST(AcpAgentRequests, PathsOnARealTree) {
  Tree t;
  // The message quotes the path as the agent sent it, but the root in its canonical form.
  const auto escapes = [&](const std::string& path) {
    return error_of("path '" + path + "' escapes workspace root '" + t.canon() + "'");
  };
  struct Case {
    const char* name;
    std::string method;
    Json params;
    std::string expected;
  };
  // The cases share one tree and run in order, and the checks after the loop read what the writes
  // left behind. Surrounding blanks are trimmed from a path, so "  spaced name.txt  " becomes
  // "spaced name.txt" and a path of blanks only counts as empty. Missing parent folders are
  // created for a write inside the root, while a dangling link on the way out is refused as an
  // escape.
  const std::vector<Case> cases = {
      {"relative read", "fs/read_text_file", {{"path", "src/main.rs"}}, content_of("fn main() {}\n")},
      {"absolute read inside", "fs/read_text_file", {{"path", (t.root / "src/main.rs").string()}},
       content_of("fn main() {}\n")},
      {"dot-dot out", "fs/read_text_file", {{"path", "../outside/secret.txt"}}, escapes("../outside/secret.txt")},
      {"the root itself", "fs/read_text_file", {{"path", t.r()}}, error_of("Is a directory")},
      {"a link out", "fs/read_text_file", {{"path", "link-out"}}, escapes("link-out")},
      {"a link out, written", "fs/write_text_file", {{"path", "link-out"}, {"content", "x"}}, escapes("link-out")},
      {"a dangling last component pointing out", "fs/write_text_file",
       {{"path", "dangling-out"}, {"content", "x"}}, escapes("dangling-out")},
      {"a dangling middle component", "fs/write_text_file", {{"path", "dangling-dir/f.txt"}, {"content", "x"}},
       escapes("dangling-dir/f.txt")},
      {"deep new folders", "fs/write_text_file", {{"path", "out/new/deep/file.txt"}, {"content", "deep"}},
       kEmptyResult},
      {"spaces around the path", "fs/write_text_file", {{"path", "  spaced name.txt  "}, {"content", "s"}},
       kEmptyResult},
      {"a dangling link inside: its target", "fs/write_text_file", {{"path", "dangling-in"}, {"content", "in"}},
       kEmptyResult},
      {"a name that goes up at the end", "fs/write_text_file", {{"path", "nothing/.."}, {"content", "x"}},
       error_of("invalid path")},
      {"a blank path", "fs/read_text_file", {{"path", " \t "}}, error_of("empty path")},
      {"no path", "fs/read_text_file", Json::object(), error_of("fs/read_text_file missing path")},
      {"no content", "fs/write_text_file", {{"path", "a.txt"}}, error_of("fs/write_text_file missing content")},
      {"a terminal request", "terminal/create", Json::object(), error_of("Method not found", -32601)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(answer(t, k.method, k.params), k.expected);
  }
  // An empty result only says that the write was accepted, so the contents are read back.
  // target-in.txt did not exist before: it was created through the dangling link inside the root.
  EXPECT_EQ(testing_support::read_file(t.root / "out/new/deep/file.txt"), "deep");
  EXPECT_EQ(testing_support::read_file(t.root / "spaced name.txt"), "s");
  EXPECT_EQ(testing_support::read_file(t.root / "target-in.txt"), "in");
  // The refused requests must leave nothing outside the root: the old file keeps its text and
  // neither dangling target has come into being.
  EXPECT_EQ(testing_support::read_file(t.outside / "secret.txt"), "secret\n");
  EXPECT_FALSE(fs::exists(t.outside / "not-there.txt"));
  EXPECT_FALSE(fs::exists(t.outside / "missing-dir"));
}

// A FIFO and a socket where the agent asks to write: refused with the path
// and what stands there, and still there afterwards; a file is written.
TEST(AcpAgentRequests, WritesRefuseWhatIsNotARegularFile) {
  Tree t;
  // Opening a FIFO for writing with no reader blocks, so the refusal has to come before an
  // ordinary open or this test would hang.
  ASSERT_EQ(::mkfifo((t.root / "pipe").c_str(), 0600), 0);
  int sock = testing_support::bind_unix_socket_in(t.root, "sock");
  for (auto [name, kind] : {std::pair{"pipe", "FIFO"}, std::pair{"sock", "socket"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(answer(t, "fs/write_text_file", {{"path", name}, {"content", "x"}}),
              error_of(t.canon() + "/" + name + " is a " + kind + ", not a regular file"));
    // lstat looks at the entry itself, which shows that the refused write did not replace the FIFO
    // or socket with a regular file.
    struct stat st {};
    ASSERT_EQ(::lstat((t.root / name).c_str(), &st), 0);
    EXPECT_EQ(std::string(S_ISFIFO(st.st_mode) ? "FIFO" : S_ISSOCK(st.st_mode) ? "socket" : "other"), kind);
  }
  ::close(sock);
  // The old text is longer than the new one on purpose: a write that did not truncate would leave
  // "new, longer".
  testing_support::write_file(t.root / "plain.txt", "old, longer");
  EXPECT_EQ(answer(t, "fs/write_text_file", {{"path", "plain.txt"}, {"content", "new"}}), kEmptyResult);
  EXPECT_EQ(testing_support::read_file(t.root / "plain.txt"), "new");
}

TEST(AcpAgentRequests, ReadsAreCappedAndHonourLineAndLimit) {
  Tree t;
  {
    // The second line alone is 17 MiB, one over the 16 MiB cap, while the first is six bytes. The
    // inner scope frees the string before the reads.
    std::string big = "first\n" + std::string(17 * 1024 * 1024, 'b') + "\n";
    testing_support::write_file(t.root / "big.txt", big);
  }
  struct Case {
    Json params;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"path", "big.txt"}}, error_of("file exceeds 16 MiB: big.txt")},
      {{{"path", "big.txt"}, {"line", 2}}, error_of("file exceeds 16 MiB: big.txt")},
      {{{"path", "big.txt"}, {"line", 1}, {"limit", 1}}, content_of("first\n")},
      {{{"path", "lines.txt"}, {"line", 2}, {"limit", 2}}, content_of("l2\nl3\n")},
      {{{"path", "lines.txt"}, {"line", 3}}, content_of("l3\nl4\n")},
      {{{"path", "lines.txt"}, {"limit", 1}}, content_of("l1\n")},
      {{{"path", "lines.txt"}, {"line", 9}}, content_of("")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.params.dump());
    EXPECT_EQ(answer(t, "fs/read_text_file", k.params), k.expected);
  }
}

TEST(AcpSessionUpdates, FixturesBecomeRecords) {
  struct Case {
    const char* name;
    std::vector<const char*> updates;
    bool withhold;
    std::vector<std::string> records;  // a short text per record
    // The number of [Error] chunks kept back in the turn state instead of being sent to the sink;
    // cases that leave it out expect none.
    size_t withheld = 0;
  };
  // An update may come bare or wrapped in an "update" member. In the started case the id " t2 " is
  // trimmed, so the later "t2" finds the remembered name; the blank title gives the name "tool",
  // in_progress adds no record, and the unknown t9 falls back to "tool" with a null result. In the
  // array case the texts a, b and c are joined and the number 5 is skipped.
  const std::vector<Case> cases = {
      {"text and thought",
       {R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}})",
        R"({"sessionUpdate":"agent_thought_chunk","content":{"thinking":"hm"}})"},
       false,
       {"delta:hi", "thinking:hm"}},
      {"content text of an array",
       {R"({"update":{"sessionUpdate":"agent_message_chunk","content":["a",{"text":"b"},{"content":{"text":"c"}},5]}})"},
       false,
       {"delta:abc"}},
      {"a tool call without an id", {R"({"update":{"sessionUpdate":"tool_call","title":"Read"}})"}, false, {}},
      {"a completed tool call gives only its result",
       {R"({"update":{"sessionUpdate":"tool_call","toolCallId":"t1","status":"completed","title":"Read","rawOutput":{"ok":1}}})"},
       false,
       {R"(tool:Read result={"ok":1} patch)"}},
      {"started, then the update reuses its name",
       {R"({"update":{"sessionUpdate":"tool_call","toolCallId":" t2 ","title":"  ","kind":"edit","rawInput":{"path":"a"}}})",
        R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"t2","status":"in_progress"}})",
        R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"t2","status":"failed","content":"boom"}})",
        R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"t9","status":"completed"}})"},
       false,
       {R"(tool:tool args={"path":"a"})", R"(tool:tool result="boom" patch)", "tool:tool result=null patch"}},
      {"a qoder tool name", {R"({"update":{"sessionUpdate":"tool_call","toolCallId":"q","title":"T","_meta":{"qoder":{"toolName":"Bash"}}}})"},
       false,
       {"tool:Bash"}},
      {"an [Error] chunk is withheld in Qoder",
       {R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"  [Error] quota"}}})"},
       true,
       {},
       1},
      {"and shown elsewhere",
       {R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"  [Error] quota"}}})"},
       false,
       {"delta:  [Error] quota"}},
      {"plans and usage are ignored",
       {R"({"update":{"sessionUpdate":"plan","entries":[]}})", R"({"update":{"sessionUpdate":"usage_update","used":1,"size":2}})"},
       false,
       {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // One state serves all updates of a case, because a tool_call_update finds its name through
    // the earlier tool_call. It is new for each case so that names do not leak.
    qs::AcpTurnState state;
    std::vector<std::string> got;
    // Flattens each record to one text. Args, result, patch and tool_call_id leave a mark only
    // when set, so the expected strings also pin down which fields stay empty.
    qs::RecordSink sink = [&](engine::EngineRecord r) {
      if (auto* d = r.get<engine::record::Delta>()) got.push_back("delta:" + d->text);
      if (auto* d = r.get<engine::record::Thinking>()) got.push_back("thinking:" + d->text);
      if (auto* m = r.get<engine::record::ChatMessage>()) {
        std::string s = m->message.role + ":" + m->message.text;
        if (m->message.args) s += " args=" + m->message.args->dump();
        if (m->message.result) s += " result=" + m->message.result->dump();
        if (m->message.patch) s += " patch";
        if (m->message.tool_call_id) s += " id";
        got.push_back(s);
      }
    };
    for (auto* u : k.updates) qs::emit_session_update(sink, state, Json::parse(u), k.withhold);
    EXPECT_EQ(got, k.records);
    EXPECT_EQ(state.withheld_errors.size(), k.withheld);
  }
}

TEST(AcpSessionUpdates, ModelState) {
  // Ids are trimmed and an entry with a blank id is dropped, which leaves two of the three. A name
  // equal to the id is treated as no name. With no current model given, the first entry counts as
  // current.
  auto models = qs::parse_session_models(Json::parse(
      R"({"models":{"availableModels":[{"modelId":" m1 ","name":"m1"},{"id":"m2","displayName":"Model 2"},{"modelId":"  "}]}})"));
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].id, "m1");
  EXPECT_FALSE(models[0].name);
  EXPECT_TRUE(models[0].current);
  EXPECT_EQ(models[1].id, "m2");
  EXPECT_EQ(models[1].name, std::optional<std::string>("Model 2"));
  EXPECT_FALSE(models[1].current);
  // The snake_case spelling is read too, here without the outer "models" member, and the given
  // current id moves the mark from the first entry to b.
  auto with_current = qs::parse_session_models(
      Json::parse(R"({"current_model_id":"b","available_models":[{"id":"a"},{"id":"b"}]})"));
  ASSERT_EQ(with_current.size(), 2u);
  EXPECT_FALSE(with_current[0].current);
  EXPECT_TRUE(with_current[1].current);
  // An availableModels that is not an array gives an empty list rather than an error.
  EXPECT_TRUE(qs::parse_session_models(Json::parse(R"({"models":{"availableModels":{}}})")).empty());
}

}  // namespace

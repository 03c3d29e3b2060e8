// Discovery over a HOME holding every agent's layout: which sessions each
// layout yields for the registered workspaces, and the path rules beneath.
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history/agents/agy/sessions.hpp"
#include "history/agents/dsh/rules.hpp"
#include "history/agents/minimax/sessions.hpp"
#include "history/agents/opencode/sessions.hpp"
#include "history/discovery.hpp"
#include "history/discovery_sources.hpp"
#include "support/history_home.hpp"
#include "support/temp_home.hpp"
#include "util/url.hpp"

namespace {

namespace fs = std::filesystem;
namespace hd = history::discovery;
using testing_support::HistoryHome;
using testing_support::ScopedHistoryEnvironment;
using testing_support::ScratchDir;

// Each row is checked by two routes, path_within on the raw text and key_within on the two
// path_key values, so a change to one route that the other does not follow fails here. Containment
// goes by whole components: C:\work\app2 shares its first letters with C:\work\app but is not
// inside it.
TEST(DiscoveryPaths, PathWithinReadsWindowsAndPosixFormsAsText) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  } cases[] = {
      {"C:\\work\\app", "C:\\work\\app", true},
      {"C:\\work\\app\\src", "C:\\work\\app\\", true},
      {"C:\\work\\app\\", "C:\\work\\app", true},
      {"C:/work/app/src", "C:\\work\\app", true},
      {"C:\\work\\app2", "C:\\work\\app", false},
      {"C:\\work", "C:\\work\\app", false},
      {"c:\\work\\app", "C:\\work\\app", false},  // letter case counts
      {"C:\\Work\\app", "C:\\work\\app", false},
      {"D:\\work\\app", "C:\\work\\app", false},
      {"\\\\?\\C:\\work\\app", "C:\\work\\app", false},  // a verbatim prefix is a prefix of its own
      {"\\\\?\\C:\\work\\app\\x", "\\\\?\\C:\\work\\app", true},
      {"\\\\srv\\share\\a", "\\\\srv\\share", true},
      {"\\\\srv\\other\\a", "\\\\srv\\share", false},
      {"C:work", "C:\\work", false},  // drive-relative against rooted
      {"/home/me/p/./src//x", "/home/me/p", true},
      {"/home/me/p/../q", "/home/me/p", true},  // ".." stays a component
      {"/home/me/q", "/home/me/p/..", false},
      {"home/me/p", "/home/me/p", false},
      {"//home/me/p", "/home/me/p", true},  // on this system "//" starts no share
      {"/", "/", true},
      {"/anything", "/", true},
      {"", "", true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(hd::path_within(c.path, c.root), c.within) << c.path << " in " << c.root;
    // The key route must give the same answer as the text route for the same row, because a caller
    // may compute keys once and compare them many times.
    EXPECT_EQ(hd::key_within(hd::path_key(c.path), hd::path_key(c.root)), c.within) << c.path << " in " << c.root;
  }
  // The optional form differs from path_within on empty input: the table above has "" within "" as
  // true, while here two empty strings do not match.
  EXPECT_FALSE(hd::opt_path_within("", ""));
  EXPECT_TRUE(hd::opt_path_within("/a/b", "/a"));
  EXPECT_EQ(hd::strip_verbatim_prefix("\\\\?\\C:\\x"), "C:\\x");
  EXPECT_EQ(hd::strip_verbatim_prefix("\\\\.\\C:\\x"), "\\\\.\\C:\\x");
  EXPECT_EQ(hd::strip_verbatim_prefix("/a/b"), "/a/b");
  // Doubled slashes, "." components and a trailing slash leave no trace in a key, while the
  // leading slash does: "a/b" and "/a/b" must stay apart.
  EXPECT_EQ(hd::path_key("/a//b/./c/"), hd::path_key("/a/b/c"));
  EXPECT_NE(hd::path_key("/a/b"), hd::path_key("a/b"));
}

TEST(DiscoveryPaths, DshVersionsPercentDecodingAndConversationIds) {
  struct Version {
    const char* name;
    // Empty means the name is not a session file at all. A name without a version counts as 0, yet
    // a written v0 is refused, as are leading zeros and signs. 4294967295 is the largest value 32
    // bits hold; one more must give empty and not wrap round to 0.
    std::optional<std::uint32_t> version;
  } versions[] = {
      {"session.jsonl.zstd", 0u},       {"session.v2.jsonl.zstd", 2u},  {"session.v10.jsonl.zstd", 10u},
      {"session.v4294967295.jsonl.zstd", 4294967295u},                  {"session.v4294967296.jsonl.zstd", {}},
      {"session.v01.jsonl.zstd", {}},   {"session.v.jsonl.zstd", {}},   {"session.v0.jsonl.zstd", {}},
      {"session.v2x.jsonl.zstd", {}},   {"session.jsonl", {}},          {"other.jsonl.zstd", {}},
      {"session.v+2.jsonl.zstd", {}},
  };
  for (auto& v : versions) EXPECT_EQ(history::dsh::session_file_version(v.name), v.version) << v.name;

  // The folder-name decoding: "+" and one digit decode too (as the agent reads
  // them back); everything else as the plain decoder.
  struct Decode {
    // In "a%+9b" the two characters after the percent sign are "+9", which read as 9, a tab, and
    // the b follows untouched. In "a%++1" the pair is "++", which has no digit, so the text stays.
    // The expected "a\x0f" "b" is written as two literals because a hex escape would otherwise
    // take the b as a further digit.
    const char* in;
    const char* out;
  } decodes[] = {
      {"C%3A%5Cwork%5Capp", "C:\\work\\app"}, {"a%4", "a%4"},   {"a%41", "aA"},      {"a%+9b", "a\tb"},
      {"a%+Fb", "a\x0f" "b"},                 {"a%++1", "a%++1"}, {"a%-1", "a%-1"}, {"a%4g", "a%4g"},
      {"%", "%"},                             {"a+b", "a+b"},   {"%e4%b8%ad", "\xe4\xb8\xad"},
  };
  for (auto& d : decodes) EXPECT_EQ(util::url::percent_decode_signed(d.in), d.out) << d.in;
  // The plain decoder wants two hex digits, so the same input passes through it unchanged. The two
  // functions are not interchangeable.
  EXPECT_EQ(util::url::percent_decode("a%+9b"), "a%+9b");

  // Spaces and dots are allowed inside an id: "..x" passes because only the exact names "." and
  // ".." are special.
  for (const char* id : {"c1", " spaced ", "x.y", "..x"}) EXPECT_TRUE(history::agy::plain_file_name(id)) << id;
  // The explicit length 3 keeps the NUL inside the last string. Built from the bare literal it
  // would end at the NUL and become "a", a valid name, and the case would test nothing.
  for (std::string id : std::vector<std::string>{"", ".", "..", "../x", "a/b", "/abs/x", "a\\b", std::string("a\0b", 3)})
    EXPECT_FALSE(history::agy::plain_file_name(id)) << id;
}

// One layout case: what to write into the HOME, the workspaces, and the
// records expected ("engine|path relative to HOME|session id|workspace").
struct LayoutCase {
  std::string name;
  // Gets the scratch root as well as the HOME, which lies in root/home, so a case can also create
  // folders outside the HOME.
  std::function<void(HistoryHome&, const fs::path& root)> write;
  // A function and not a plain list, since the scratch root is known only while the case runs and
  // some workspaces lie beneath it.
  std::function<std::vector<std::string>(const fs::path& root)> workspaces;
  // A set, so a case says nothing about order; the test after this one covers that.
  std::function<std::set<std::string>(const fs::path& root)> expected;
};

// Flattens one session into a line that can be compared, with "-" for an absent id or workspace.
std::string record(const hd::DiscoveredSession& s, const fs::path& home) {
  std::string path = s.file_path.string();
  // The slash at the end makes the prefix match whole components only. A file outside the HOME
  // does not match and keeps its full path, which the workspace database test at the end relies
  // on.
  std::string prefix = home.string() + "/";
  if (path.rfind(prefix, 0) == 0) path = path.substr(prefix.size());
  return s.engine + "|" + path + "|" + s.session_id.value_or("-") + "|" + s.workspace_path.value_or("-");
}

// Runs discovery and keeps its order, so callers can compare either the sequence or a set made
// from it.
std::vector<std::string> records(const std::vector<std::string>& workspaces, const fs::path& home) {
  std::vector<std::string> out;
  for (auto& s : hd::discover_sessions(workspaces)) {
    // Id and workspace come together or not at all. Engines found through a workspace carry both,
    // the global ones neither.
    EXPECT_EQ(s.session_id.has_value(), s.workspace_path.has_value());
    out.push_back(record(s, home));
  }
  return out;
}

// Gives a braced list a type. The lambdas that call it have deduced return types, and a bare
// braced list cannot be returned from those.
std::vector<std::string> fixed(std::vector<std::string> w) { return w; }

TEST(Discovery, LayoutsYieldTheirSessions) {
  std::vector<LayoutCase> cases = {
      {"claude: trailing separator, history.jsonl, one id from two folders",
       [](HistoryHome& h, const fs::path&) {
         h.claude("C:\\work\\app\\", "a");
         h.claude("C:\\work\\app\\", "dup");
         // For claude, history.jsonl is not a session and must not show up; the qoder file of the
         // same name further down must.
         h.claude("C:\\work\\app\\", "history");
         h.claude("C:\\work\\app", "b");
         // The id exists in both folders and is reported once, from the folder of the spelling
         // that was registered.
         h.claude("C:\\work\\app", "dup");
         h.file(".claude/projects/C--work-app/notes.txt", "x");
         // The last argument picks the home: false writes below .qoder, true below .qoder-cn.
         // Unlike claude, the trailing separator adds no dash to the qoder folder name.
         h.qoder("C:\\work\\app\\", "history", false);
         h.qoder("C:\\work\\app", "q1", true);
       },
       [](const fs::path&) { return fixed({"C:\\work\\app\\"}); },
       [](const fs::path&) {
         // The workspace is reported exactly as registered, trailing backslash included, even for
         // files found in the folder without the final dash.
         return std::set<std::string>{
             "claude|.claude/projects/C--work-app-/a.jsonl|a|C:\\work\\app\\",
             "claude|.claude/projects/C--work-app-/dup.jsonl|dup|C:\\work\\app\\",
             "claude|.claude/projects/C--work-app/b.jsonl|b|C:\\work\\app\\",
             "qoder|.qoder/projects/C--work-app/history.jsonl|history|C:\\work\\app\\",
             "qoder-cn|.qoder-cn/projects/C--work-app/q1.jsonl|q1|C:\\work\\app\\",
         };
       }},
      {"ids longer than a short string keep every byte (the name they come from is a temporary)",
       [](HistoryHome& h, const fs::path&) {
         // At 36 characters these ids exceed what common string implementations store inside the
         // object, so their text lives on the heap, and a reference kept to a destroyed string is
         // likely to show as damaged bytes.
         for (auto id : {"0f8e1c2a-4b6d-4e1f-9a3c-7d5e2b1a9c40", "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d",
                         "9d8c7b6a-5f4e-4d3c-2b1a-0f9e8d7c6b5a"})
           h.claude("/w/long", id);
         h.qoder("/w/long", "7e6d5c4b-3a29-4817-b6a5-948372615041", false);
       },
       [](const fs::path&) { return fixed({"/w/long"}); },
       [](const fs::path&) {
         std::set<std::string> want;
         for (std::string id : {"0f8e1c2a-4b6d-4e1f-9a3c-7d5e2b1a9c40", "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d",
                                "9d8c7b6a-5f4e-4d3c-2b1a-0f9e8d7c6b5a"})
           want.insert("claude|.claude/projects/-w-long/" + id + ".jsonl|" + id + "|/w/long");
         want.insert("qoder|.qoder/projects/-w-long/7e6d5c4b-3a29-4817-b6a5-948372615041.jsonl|"
                     "7e6d5c4b-3a29-4817-b6a5-948372615041|/w/long");
         return want;
       }},
      {"claude: the folder of the workspace's resolved form",
       [](HistoryHome& h, const fs::path& root) {
         fs::create_directories(root / "real" / "proj");
         // The session is filed under the real folder while only the link is registered, so it can
         // be found only by resolving the workspace.
         fs::create_directory_symlink(root / "real" / "proj", root / "link");
         h.claude((root / "real" / "proj").string(), "r1");
       },
       [](const fs::path& root) { return fixed({(root / "link").string()}); },
       [](const fs::path& root) {
         std::string name;
         // Builds the expected folder name by the same dash rule from the canonical path, as the
         // scratch root may itself sit behind a link. The cast matters because isalnum is
         // undefined for negative char values.
         for (char c : fs::canonical(root / "real" / "proj").string()) name += std::isalnum((unsigned char)c) ? c : '-';
         return std::set<std::string>{"claude|.claude/projects/" + name + "/r1.jsonl|r1|" + (root / "link").string()};
       }},
      {"nested workspaces, outer first: index and folder-name layouts go to the outer one",
       [](HistoryHome& h, const fs::path&) {
         h.kimi_session(".kimi-code/sessions/k1");
         // The raw string stops inside the open sessionDir value; the real path and the closing
         // quote and brace are added after it. The doubled backslashes are JSON escapes, so
         // workDir reads as C:\a\b.
         h.kimi_index(".kimi-code", {R"({"workDir":"C:\\a\\b","sessionId":"k1","sessionDir":")" +
                                     (h.home() / ".kimi-code/sessions/k1").string() + "\"}"});
         h.grok("C%3A%5Ca%5Cb", "g1");
         // Claude is looked up by the folder name of each workspace, not by containment, so this
         // session belongs to C:\a\b whatever the order of the workspaces.
         h.claude("C:\\a\\b", "c1");
       },
       [](const fs::path&) { return fixed({"C:\\a", "C:\\a\\b"}); },
       [](const fs::path&) {
         return std::set<std::string>{
             "kimi|.kimi-code/sessions/k1/agents/main/wire.jsonl|k1|C:\\a",
             "grok|.grok/sessions/C%3A%5Ca%5Cb/g1/chat_history.jsonl|g1|C:\\a",
             "claude|.claude/projects/C--a-b/c1.jsonl|c1|C:\\a\\b",
         };
       }},
      {"nested workspaces, inner first",
       [](HistoryHome& h, const fs::path&) {
         h.kimi_session(".kimi-code/sessions/k1");
         h.kimi_index(".kimi-code", {R"({"workDir":"C:\\a\\b","sessionId":"k1","sessionDir":")" +
                                     (h.home() / ".kimi-code/sessions/k1").string() + "\"}"});
         h.grok("C%3A%5Ca%5Cb", "g1");
       },
       [](const fs::path&) { return fixed({"C:\\a\\b", "C:\\a"}); },
       [](const fs::path&) {
         // With the same files and the list reversed, both sessions move to the inner workspace:
         // the first registered workspace that contains the path claims it, not the closest one.
         return std::set<std::string>{
             "kimi|.kimi-code/sessions/k1/agents/main/wire.jsonl|k1|C:\\a\\b",
             "grok|.grok/sessions/C%3A%5Ca%5Cb/g1/chat_history.jsonl|g1|C:\\a\\b",
         };
       }},
      {"grok: encoded folders, a lone %, provider homes, folders without a history",
       [](HistoryHome& h, const fs::path&) {
         // Decodes to C:\work\app, the workspace itself.
         h.grok("C%3A%5Cwork%5Capp", "g1");
         h.grok("C%3A%5Cwork%5Capp%5Cx%4", "g2");  // "%4" stays: ...\x%4
         h.grok("C%3A%5Cwork%5Capp", "g3", ".pallix/grok-provider-homes/p1/sessions");
         h.grok("C%3A%5Cwork%5Cother", "g4");
         // A session folder without chat_history.jsonl yields nothing.
         h.file(".grok/sessions/C%3A%5Cwork%5Capp/empty/notes.txt", "x");
         // A plain file where a project folder is expected. Its name decodes to a path inside the
         // workspace, so only its not being a folder keeps it out.
         h.file(".grok/sessions/C%3A%5Cwork%5Capp%5Cfile", "not a folder");
       },
       [](const fs::path&) { return fixed({"C:\\work\\app"}); },
       [](const fs::path&) {
         return std::set<std::string>{
             "grok|.grok/sessions/C%3A%5Cwork%5Capp/g1/chat_history.jsonl|g1|C:\\work\\app",
             "grok|.grok/sessions/C%3A%5Cwork%5Capp%5Cx%4/g2/chat_history.jsonl|g2|C:\\work\\app",
             "grok|.pallix/grok-provider-homes/p1/sessions/C%3A%5Cwork%5Capp/g3/chat_history.jsonl|g3|C:\\work\\app",
         };
       }},
      {"grok: a workspace containing the encoded one",
       [](HistoryHome& h, const fs::path&) { h.grok("C%3A%5Cwork%5Capp", "g1"); },
       [](const fs::path&) { return fixed({"C:\\work"}); },
       [](const fs::path&) {
         return std::set<std::string>{"grok|.grok/sessions/C%3A%5Cwork%5Capp/g1/chat_history.jsonl|g1|C:\\work"};
       }},
      {"kimi: both spellings, numeric workDir, missing transcript, provider home repeating .kimi",
       [](HistoryHome& h, const fs::path&) {
         std::string home = h.home().string();
         // Only k1 to k3 get a transcript on disk, so k4 below is a well-formed index line that
         // still yields no session.
         h.kimi_session(".kimi/s/k1");
         h.kimi_session(".kimi/s/k2");
         h.kimi_session(".kimi/s/k3");
         // Of these lines only the first two count. k2 uses the underscore spelling and has its id
         // and folder trimmed. For k3 the numeric workDir is not made good by the valid work_dir
         // beside it, so the line is dropped. An empty id, a numeric folder or text that does not
         // parse costs only its own line.
         std::vector<std::string> lines = {
             R"({"workDir":"C:\\work\\app","sessionId":"k1","sessionDir":")" + home + "/.kimi/s/k1\"}",
             R"({"work_dir":"C:\\work\\app\\deep\\er","session_id":" k2 ","session_dir":")" + home + "/.kimi/s/k2 \"}",
             R"({"workDir":7,"work_dir":"C:\\work\\app","sessionId":"k3","sessionDir":")" + home + "/.kimi/s/k3\"}",
             R"({"workDir":"C:\\work\\app","sessionId":"k4","sessionDir":")" + home + "/.kimi/s/k4\"}",
             R"({"workDir":"C:\\work\\other","sessionId":"k5","sessionDir":")" + home + "/.kimi/s/k1\"}",
             R"({"workDir":"C:\\work\\app","sessionId":"","sessionDir":")" + home + "/.kimi/s/k1\"}",
             R"({"workDir":"C:\\work\\app","sessionId":"k6","sessionDir":7})",
             "not json",
             R"({"workDir":"C:\\work\\app","sessionId":"k1","sessionDir":")",  // being written
         };
         h.kimi_index(".kimi", lines);
         // The same index in a second home points at the same sessions, which must still be
         // reported once.
         h.kimi_index(".pallix/kimi-provider-homes/p1", lines);
       },
       [](const fs::path&) { return fixed({"C:\\work\\app"}); },
       [](const fs::path&) {
         return std::set<std::string>{
             "kimi|.kimi/s/k1/agents/main/wire.jsonl|k1|C:\\work\\app",
             "kimi|.kimi/s/k2/agents/main/wire.jsonl|k2|C:\\work\\app",
         };
       }},
      {"codex, pi, omp and dsh files",
       [](HistoryHome& h, const fs::path&) {
         h.file(".orvane-desk/codex-home/sessions/2026/01/02/rollout-a.jsonl", "{}");
         // Rollout files are found at any of the depths used here, from directly in sessions to
         // five folders down.
         h.file(".orvane-desk/codex-home/archived_sessions/a/b/c/d/e/rollout-x.jsonl", "{}");
         // This and the next two each break one condition: the extension, the rollout- prefix, and
         // the folder.
         h.file(".orvane-desk/codex-home/sessions/rollout-x.json", "{}");
         h.file(".orvane-desk/codex-home/sessions/x.jsonl", "{}");
         h.file(".orvane-desk/codex-home/other/rollout-o.jsonl", "{}");
         h.file(".pallix/codex-provider-homes/p1/sessions/rollout-p.jsonl", "{}");
         // A .codex folder directly in the HOME is not among the places read, so this one must not
         // appear.
         h.file(".codex/sessions/rollout-own.jsonl", "{}");
         // Pi files count exactly one folder below sessions: the one directly in it and the one
         // two folders down are both left out.
         h.file(".pi/agent/sessions/--w--/a.jsonl", "{}");
         h.file(".pi/agent/sessions/direct.jsonl", "{}");
         h.file(".pi/agent/sessions/--w--/deeper/c.jsonl", "{}");
         h.file(".pi/agent/sessions/--w--/c.json", "{}");
         h.file(".omp/agent/sessions/--w--/b.jsonl", "{}");
         // One dsh folder yields one session, its highest version. Versions compare as numbers, so
         // v10 beats v2, where text order would choose v2.
         h.zstd_file(".dsh/sessions/g/s1/session.jsonl.zstd", "{}\n");
         h.zstd_file(".dsh/sessions/g/s1/session.v2.jsonl.zstd", "{}\n");
         h.zstd_file(".dsh/sessions/g/s1/session.v10.jsonl.zstd", "{}\n");
         // s2 and s3 hold only names that session_file_version refuses, so those folders give
         // nothing.
         h.zstd_file(".dsh/sessions/g/s2/session.v01.jsonl.zstd", "{}\n");
         h.zstd_file(".dsh/sessions/g/s3/session.v.jsonl.zstd", "{}\n");
         h.zstd_file(".dsh/sessions/g/s4/session.jsonl.zstd", "{}\n");
         fs::create_directories(h.home() / ".dsh/sessions/g/s5/session.v3.jsonl.zstd");  // a folder
       },
       [](const fs::path&) { return fixed({"/nowhere"}); },
       [](const fs::path&) {
         // The registered /nowhere matches none of these files, yet they are listed: these engines
         // are read regardless of workspaces and leave id and workspace empty.
         return std::set<std::string>{
             "codex|.orvane-desk/codex-home/sessions/2026/01/02/rollout-a.jsonl|-|-",
             "codex|.orvane-desk/codex-home/archived_sessions/a/b/c/d/e/rollout-x.jsonl|-|-",
             "codex|.pallix/codex-provider-homes/p1/sessions/rollout-p.jsonl|-|-",
             "pi|.pi/agent/sessions/--w--/a.jsonl|-|-",
             "omp|.omp/agent/sessions/--w--/b.jsonl|-|-",
             "dsh|.dsh/sessions/g/s1/session.v10.jsonl.zstd|-|-",
             "dsh|.dsh/sessions/g/s4/session.jsonl.zstd|-|-",
         };
       }},
      {"no workspace: only the global engines' files",
       [](HistoryHome& h, const fs::path&) {
         h.claude("/w", "c1");
         h.grok("%2Fw", "g1");
         h.file(".orvane-desk/codex-home/sessions/rollout-a.jsonl", "{}");
       },
       [](const fs::path&) { return fixed({}); },
       [](const fs::path&) {
         return std::set<std::string>{"codex|.orvane-desk/codex-home/sessions/rollout-a.jsonl|-|-"};
       }},
      {"every home missing", [](HistoryHome&, const fs::path&) {},
       [](const fs::path&) { return fixed({"/w"}); }, [](const fs::path&) { return std::set<std::string>{}; }},
      {"antigravity: both sources, encoded sub-folder, other schemes, ids that are paths",
       [](HistoryHome& h, const fs::path&) {
         const std::string agy = ".gemini/antigravity-cli";
         // Builds a JSON array and quotes it as an SQL value. The text starts as "[", so its size
         // exceeds 1 only once an entry is in, which puts commas between entries and none before
         // the first.
         auto uris = [](std::vector<std::string> list) {
           std::string out = "[";
           for (auto& u : list) out += (out.size() > 1 ? "," : "") + std::string("\"") + u + "\"";
           return HistoryHome::quote(out + "]");
         };
         std::string rows;
         // The id is quoted here but the value goes in as SQL text, so a caller can pass NULL as
         // well as a quoted string.
         auto row = [&](const std::string& id, const std::string& value) {
           rows += "INSERT INTO conversation_summaries(conversation_id, workspace_uris) VALUES (" +
                   HistoryHome::quote(id) + ", " + value + ");\n";
         };
         // One matching file URI is enough. The http entry is passed over, and the second decodes
         // to /ws/My Project/sub, inside the workspace.
         row("c1", uris({"http://x/ws", "file:///ws/My%20Project/sub"}));
         row("c2", uris({"vscode://file/ws/My Project"}));
         // Valid JSON of the wrong shape: an object gives no folders.
         row("c3", HistoryHome::quote("{\"not\":\"an array\"}"));
         row("c4", uris({"file:///ws/My%20Project"}));
         row("c7", uris({"file:///ws/My%20Project"}));  // no conversation file
         row("c8", uris({"file:///ws/My%20Project", "file:///elsewhere"}));
         // A number among the strings spoils the whole array, so c9 is not found although its
         // first entry matches.
         row("c9", HistoryHome::quote("[\"file:///ws/My%20Project\", 7]"));
         row("n1", "NULL");
         // This id and the two after it would lead out of the conversations folder or deeper into
         // it. Databases exist at each of the places they would resolve to, so it is the check on
         // the id that keeps them out, not a missing file.
         row("../x", uris({"file:///ws/My%20Project"}));
         row("a/b", uris({"file:///ws/My%20Project"}));
         row((h.home() / agy / "abs").string(), uris({"file:///ws/My%20Project"}));
         // An id given as a number must not stop the other rows from being read.
         rows += "INSERT INTO conversation_summaries(conversation_id, workspace_uris) VALUES (42, '[]');\n";
         h.database(agy + "/conversation_summaries.db", "agy_summaries", rows);
         // c5 and c6 have a file but no summary row, so only the cache below can place them; c7 is
         // the reverse.
         for (std::string id : {"c1", "c2", "c3", "c4", "c5", "c6", "c8", "c9", "n1"})
           h.database(agy + "/conversations/" + id + ".db", "agy_conversation", "");
         h.database(agy + "/x.db", "agy_conversation", "");
         h.database(agy + "/conversations/a/b.db", "agy_conversation", "");
         h.database(agy + "/abs.db", "agy_conversation", "");
         // Maps a folder to its last conversation. The id is trimmed, which gives c5. c4 is named
         // here and in the summaries but reported once, "../x" is refused here too, and the number
         // is skipped.
         h.file(agy + "/cache/last_conversations.json",
                R"({"/ws/My Project/sub": "  c5  ", "/elsewhere": "c6", "/ws/My Project": "c4", "/ws/My Project/": "../x", "/ws/My Project/a": 7})");
       },
       [](const fs::path&) { return fixed({"/ws/My Project"}); },
       [](const fs::path&) {
         const std::string c = ".gemini/antigravity-cli/conversations/";
         return std::set<std::string>{
             "agy|" + c + "c1.db|c1|/ws/My Project", "agy|" + c + "c4.db|c4|/ws/My Project",
             "agy|" + c + "c5.db|c5|/ws/My Project", "agy|" + c + "c8.db|c8|/ws/My Project",
         };
       }},
      {"minimax: archived, hidden and other kinds, a relative folder of only /, the project folder",
       [](HistoryHome& h, const fs::path&) {
         std::string rows;
         // The two folder values are passed as SQL text so that a row can hold NULL, an empty
         // string or a blank; the other strings are quoted here.
         auto row = [&](const std::string& id, const std::string& kind, const std::string& vis, int archived,
                        const std::string& wd, const std::string& pwd, const std::string& rel) {
           rows += "INSERT INTO local_runtime_sessions(session_id, session_kind, visibility, archived, workspace_dir, "
                   "project_workspace_dir, history_relative_dir) VALUES (" +
                   HistoryHome::quote(id) + "," + HistoryHome::quote(kind) + "," + HistoryHome::quote(vis) + "," +
                   std::to_string(archived) + "," + wd + "," + pwd + "," + HistoryHome::quote(rel) + ");\n";
           // Strips spaces and slashes at both ends to find where the file goes: " /2026/m1/ "
           // becomes 2026/m1. A value of "/" becomes empty and no file is written.
           std::string folder = rel;
           while (!folder.empty() && (folder.front() == ' ' || folder.front() == '/')) folder.erase(0, 1);
           while (!folder.empty() && (folder.back() == ' ' || folder.back() == '/')) folder.pop_back();
           // Rows that discovery must reject get their transcript too, so m2 to m4 are missing
           // from the result because of their columns and not for want of a file.
           if (!folder.empty()) h.file(".minimax/v2/sessions/" + folder + "/messages.jsonl", "{}\n");
         };
         row("m1", "conversation", "visible", 0, "'/w/sub'", "NULL", " /2026/m1/ ");
         row("m2", "conversation", "visible", 1, "'/w'", "NULL", "m2");
         row("m3", "conversation", "hidden", 0, "'/w'", "NULL", "m3");
         row("m4", "task", "visible", 0, "'/w'", "NULL", "m4");
         row("m5", "conversation", "visible", 0, "'/w'", "NULL", "/");
         row("m6", "conversation", "visible", 0, "''", "'/w'", "m6");
         // A blank workspace_dir counts as none, and the project folder decides.
         row("m7", "conversation", "visible", 0, "' '", "'/w/x'", "m7");
         // Either folder may match: a workspace_dir elsewhere does not rule out the project
         // folder.
         row("m8", "conversation", "visible", 0, "'/other'", "'/w'", "m8");
         // Names a folder that holds no messages.jsonl, so the row yields nothing.
         rows += "INSERT INTO local_runtime_sessions(session_id, workspace_dir, history_relative_dir) VALUES "
                 "('m9', '/w', 'missing');\n";
         h.database(".minimax/v2/sqlite/runtime-state.sqlite", "minimax_runtime", rows);
       },
       [](const fs::path&) { return fixed({"/w"}); },
       [](const fs::path&) {
         return std::set<std::string>{
             "minimax|.minimax/v2/sessions/2026/m1/messages.jsonl|m1|/w",
             "minimax|.minimax/v2/sessions/m6/messages.jsonl|m6|/w",
             "minimax|.minimax/v2/sessions/m7/messages.jsonl|m7|/w",
             "minimax|.minimax/v2/sessions/m8/messages.jsonl|m8|/w",
         };
       }},
  };

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own scratch folder and environment, so files of one cannot turn up in the
    // next. The environment has to be in place before discovery runs.
    ScratchDir dir("discovery");
    HistoryHome home(dir / "home");
    ScopedHistoryEnvironment env(home);
    c.write(home, dir.path());
    auto got = records(c.workspaces(dir.path()), home.home());
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.expected(dir.path()));
    // The set comparison hides repeats, so the count is checked as well: a session reported twice
    // makes the list longer than its set.
    EXPECT_EQ(got.size(), std::set<std::string>(got.begin(), got.end()).size());
  }
}

TEST(Discovery, OrderIsWorkspaceByWorkspaceThenTheGlobalEngines) {
  ScratchDir dir("discovery");
  HistoryHome h(dir / "home");
  ScopedHistoryEnvironment env(h);
  h.claude("/w1", "c1");
  h.qoder("/w1", "q1", false);
  // The files are written in another order than the one expected below, with qoder before grok, so
  // the result cannot just echo the order of writing.
  h.claude("/w2", "c2");
  h.grok("%2Fw1", "g1");
  h.file(".orvane-desk/codex-home/sessions/rollout-a.jsonl", "{}");
  h.file(".pi/agent/sessions/f/p.jsonl", "{}");
  h.file(".omp/agent/sessions/f/o.jsonl", "{}");
  h.zstd_file(".dsh/sessions/g/s/session.jsonl.zstd", "{}\n");
  auto got = records({"/w1", "/w2"}, h.home());
  std::vector<std::string> engines;
  // Keeps the text before the first bar and after the last: "claude|...|c1|/w1" becomes
  // "claude@/w1", and a global engine ends in "@-".
  for (auto& r : got) engines.push_back(r.substr(0, r.find('|')) + "@" + r.substr(r.rfind('|') + 1));
  EXPECT_EQ(engines, (std::vector<std::string>{"claude@/w1", "grok@/w1", "qoder@/w1", "claude@/w2", "codex@-", "pi@-",
                                                "omp@-", "dsh@-"}));
}

// An agent's database of another shape than the one read: the query's failure
// is answered, naming the file, where it once read as no rows, and discovery
// still answers every other engine's sessions.
TEST(Discovery, AFailingAgentQueryIsReportedNotReadAsNoRows) {
  ScratchDir dir("discovery");
  HistoryHome h(dir / "home");
  ScopedHistoryEnvironment env(h);
  h.claude("/w", "c1");
  fs::create_directories(h.home() / ".minimax/v2/sqlite");
  // The table exists but has only session_id, so the query fails on a column. An absent file,
  // tested further down, takes another path.
  h.run_sql(h.home() / ".minimax/v2/sqlite/runtime-state.sqlite", "CREATE TABLE local_runtime_sessions(session_id TEXT);");
  history::minimax::Source minimax;
  auto read = history::minimax::read_source(minimax);
  // Must be an ASSERT, since the lines below read the error, which exists only on failure.
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("runtime-state.sqlite"), std::string::npos) << read.error();
  EXPECT_NE(read.error().find("no such column"), std::string::npos) << read.error();
  // A failed read leaves no partial rows behind.
  EXPECT_TRUE(minimax.rows.empty());
  // A database that is missing holds no sessions and is no failure.
  fs::remove(h.home() / ".minimax/v2/sqlite/runtime-state.sqlite");
  EXPECT_TRUE(history::minimax::read_source(minimax));
  // This time the table itself is missing. Discovery runs as a whole and must still return the
  // claude session.
  h.run_sql(h.home() / ".minimax/v2/sqlite/runtime-state.sqlite", "CREATE TABLE other(x);");
  auto got = records({"/w"}, h.home());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].substr(0, got[0].find('|')), "claude");
}

// OpenCode: one storage folder per project under storage/session, and opencode.db.
struct OpencodeFixture : ::testing::Test {
  // The order of these members matters: they are built from top to bottom, h from dir and env from
  // h, and torn down in reverse.
  ScratchDir dir{"opencode"};
  HistoryHome h{dir / "home"};
  ScopedHistoryEnvironment env{h};
  std::string data = ".local/share/opencode";

  void json_session(const std::string& root, const std::string& project, const std::string& file,
                    const std::string& body) {
    h.file(root + "/storage/session/" + project + "/" + file, body);
  }
  // Nothing is escaped, so ids and directories passed in must be free of quotes and backslashes.
  static std::string session_json(const std::string& id, const std::string& directory) {
    return "{\"id\":\"" + id + "\",\"directory\":\"" + directory + "\",\"title\":\"t\"}";
  }
  // parent and archived go in as SQL text: NULL by default, a parent with its own quotes such as
  // 's1' in single quotes, or a bare number for the archive time.
  static std::string session_row(const std::string& id, const std::string& directory, long updated,
                                 const std::string& parent = "NULL", const std::string& archived = "NULL") {
    return "INSERT INTO session(id, parent_id, directory, time_updated, time_archived) VALUES ('" + id + "', " + parent +
           ", '" + directory + "', " + std::to_string(updated) + ", " + archived + ");\n";
  }
  static std::string message_row(const std::string& session) {
    return "INSERT INTO message(id, session_id) VALUES ('msg_" + session + "', '" + session + "');\n";
  }
  std::vector<std::string> found(const std::vector<std::string>& workspaces) { return records(workspaces, h.home()); }
};

TEST_F(OpencodeFixture, FiltersLayoutsAndRoots) {
  // The newer database: root sessions that have a message, not archived.
  std::string rows = session_row("s1", "/w", 5) + message_row("s1") + session_row("s2", "/w", 5, "'s1'") +
                     message_row("s2") + session_row("s3", "/w", 5) + session_row("s4", "/w", 5, "NULL", "9") +
                     message_row("s4") + session_row("both", "/w/sub", 5) + message_row("both") +
                     session_row("s5", "/other", 5) + message_row("s5");
  h.database(data + "/opencode.db", "opencode", rows);
  // The same id as in the database. The storage file is the one reported.
  json_session(data, "p1", "both.json", session_json("both", "/w/sub"));
  // Without an id the file name minus its extension serves as one. The numeric id in num-id.json
  // is treated the same way and does not become "5".
  json_session(data, "p1", "stem-id.json", "{\"directory\":\"/w\"}");
  json_session(data, "p1", "stem-id-longer-than-a-short-string.json", "{\"directory\":\"/w\"}");
  json_session(data, "p1", "num-id.json", "{\"id\":5,\"directory\":\"/w\"}");
  // A session with no directory, or an empty one, belongs to no workspace and is left out.
  json_session(data, "p1", "no-dir.json", "{\"id\":\"nd\"}");
  json_session(data, "p1", "empty-dir.json", "{\"id\":\"ed\",\"directory\":\"\"}");
  json_session(data, "p1", "notes.txt", session_json("txt", "/w"));
  json_session(data, "p1", "broken.json", "{\"id\":");
  // A JSON file of 65,537 bytes: its cut text does not parse.
  std::string big = "{\"id\":\"big\",\"directory\":\"/w\",\"pad\":\"";
  // The 2 makes room for the closing quote and brace, so the total comes to exactly 65537.
  big += std::string(65537 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 65537u);
  json_session(data, "p1", "big.json", big);
  std::string fits = "{\"id\":\"fits\",\"directory\":\"/w\",\"pad\":\"";
  // One byte less, 65536, is still read whole and parses. The pair of files pins the limit from
  // both sides.
  fits += std::string(65536 - fits.size() - 2, 'x') + "\"}";
  json_session(data, "p1", "fits.json", fits);
  // OPENCODE_HOME: an older database without parent_id or message.
  h.database("oc-home/opencode.db", "opencode_old",
             "INSERT INTO session(id, directory, time_updated) VALUES ('old1', '/w', 1);"
             "INSERT INTO session(id, directory, time_updated, time_archived) VALUES ('old2', '/w', 1, 3);"
             "INSERT INTO session(id, directory, time_updated) VALUES ('s1', '/w', 1);");
  env.set("OPENCODE_HOME", (h.home() / "oc-home").string());

  std::string db = data + "/opencode.db", old_db = "oc-home/opencode.db";
  auto got = found({"/w"});
  // A session from a database has no file of its own, so its path is the database path, the byte
  // 0x1f and the id. The ids used in these literals start with letters beyond f, as a hex digit
  // there would be read as part of the escape.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
            (std::set<std::string>{
                "opencode|" + old_db + "\x1fold1|old1|/w",
                "opencode|" + old_db + "\x1fs1|s1|/w",
                "opencode|" + data + "/storage/session/p1/both.json|both|/w",
                "opencode|" + data + "/storage/session/p1/stem-id.json|stem-id|/w",
                "opencode|" + data +
                    "/storage/session/p1/stem-id-longer-than-a-short-string.json|stem-id-longer-than-a-short-string|/w",
                "opencode|" + data + "/storage/session/p1/num-id.json|num-id|/w",
                "opencode|" + data + "/storage/session/p1/fits.json|fits|/w",
            }));
  EXPECT_EQ(got.size(), 7u);
  // OPENCODE_HOME comes first: its s1 wins over the newer database's.
  EXPECT_TRUE(std::find(got.begin(), got.end(), "opencode|" + db + "\x1fs1|s1|/w") == got.end());
}

TEST_F(OpencodeFixture, NewestFiveHundredTwelveAndListingBounds) {
  // One transaction for all 1200 inserts; otherwise SQLite would commit each one separately, which
  // is slow.
  std::string rows = "BEGIN;\n";
  for (int i = 0; i < 600; ++i) {
    std::string id = "s" + std::to_string(i);
    // Update times run from 1000 to 1599, so the 88 sessions in /old are the oldest and the 512 in
    // /new the newest.
    rows += session_row(id, i < 88 ? "/old" : "/new", 1000 + i) + message_row(id);
  }
  h.database(data + "/opencode.db", "opencode", rows + "COMMIT;\n");
  auto old_ws = found({"/old"});
  // The bound is applied before the workspace filter. The newest 512 all lie in /new, so /old gets
  // nothing although 88 of its sessions are in the database.
  EXPECT_TRUE(old_ws.empty());
  EXPECT_EQ(found({"/new"}).size(), 512u);

  // 65 project folders of one session each, and one folder of 513 sessions.
  for (int i = 0; i < 65; ++i) json_session(data, "p" + std::to_string(i), "a.json", session_json("a" + std::to_string(i), "/json"));
  EXPECT_EQ(found({"/json"}).size(), 64u);
  // Clears the 65 folders so that the next count measures the bound within a single folder alone.
  fs::remove_all(h.home() / data / "storage");
  for (int i = 0; i < 513; ++i) json_session(data, "p", "f" + std::to_string(i) + ".json", session_json("f" + std::to_string(i), "/json"));
  EXPECT_EQ(found({"/json"}).size(), 512u);
}

TEST_F(OpencodeFixture, RootsRepeatNothingAndAWorkspaceReadsItsOwnDatabase) {
  // Names the default data folder again, with a slash at the end, so the two spellings must be
  // recognised as one root.
  env.set("OPENCODE_HOME", (h.home() / data).string() + "/");
  // Compares roots by path_key, so spelling differences such as the trailing slash do not matter.
  auto keys = [](const std::vector<fs::path>& roots) {
    std::vector<std::string> out;
    for (auto& r : roots) out.push_back(hd::path_key(r.string()));
    return out;
  };
  EXPECT_EQ(keys(history::opencode::shared_roots()), keys({h.home() / data}));
  env.set("XDG_DATA_HOME", (h.home() / "xdg").string());
  // OPENCODE_HOME keeps its place in front, and the XDG folder follows it with opencode appended.
  EXPECT_EQ(keys(history::opencode::shared_roots()), keys({h.home() / data, h.home() / "xdg/opencode"}));

  fs::path w1 = dir / "w1", w2 = dir / "w2";
  fs::create_directories(w2);
  // The path is relative to the HOME, so it climbs to the scratch root and lands in w1. The
  // database holds one session for each workspace.
  h.database("../w1/.opencode/opencode.db", "opencode",
             session_row("own", w1.string(), 1) + message_row("own") + session_row("theirs", w2.string(), 1) +
                 message_row("theirs"));
  std::string db = (w1 / ".opencode" / "opencode.db").string();
  auto got = found({w1.string(), w2.string()});
  // w2 is registered too, but its session sits in the database of w1, which is read for w1 alone,
  // so only "own" is found. The database lies outside the HOME and therefore appears with its full
  // path.
  EXPECT_EQ(got, (std::vector<std::string>{"opencode|" + db + "\x1fown|own|" + w1.string()}));
}

}  // namespace

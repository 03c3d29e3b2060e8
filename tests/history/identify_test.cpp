// Identification: a discovered session becomes its `sessions` row, or nothing
// when the stored row is current or the session is not to be listed; and the
// head reader beneath it.
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "history/agent_rules.hpp"
#include "history/helpers.hpp"
#include "history/identify.hpp"
#include "support/history_home.hpp"
#include "support/temp_home.hpp"
#include "read_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace hd = history::discovery;
using testing_support::HistoryHome;
using testing_support::ScopedHistoryEnvironment;
using testing_support::ScratchDir;

using history_test::fixtures;
// The prefix goes in after the number, inside the object, so it has to begin with a comma:
// lines(1, ",\"m\":0") gives {"type":"line","n":1,"m":0} and a line feed.
std::string lines(int count, const std::string& prefix = "") {
  std::string out;
  for (int i = 1; i <= count; ++i) out += "{\"type\":\"line\",\"n\":" + std::to_string(i) + prefix + "}\n";
  return out;
}

// A record without "n" counts as 0. value() throws on anything but an object, so heads that hold
// scalars or arrays are checked by size instead.
std::vector<int> numbers(const std::vector<nlohmann::json>& head) {
  std::vector<int> out;
  for (auto& v : head) out.push_back(v.value("n", 0));
  return out;
}

TEST(TranscriptHead, ReadsEightLinesAtMostAndDropsACutLine) {
  std::vector<std::string_view> ten = {"{\"n\":1}", "{\"n\":2}", "{\"n\":3}", "{\"n\":4}", "{\"n\":5}",
                                       "{\"n\":6}", "{\"n\":7}", "{\"n\":8}", "{\"n\":9}", "{\"n\":10}"};
  EXPECT_EQ(numbers(hd::parse_head_records(ten)), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  ten[2] = "";
  ten[4] = "{\"n\":";
  ten[5] = "  {\"n\":6}\r";
  EXPECT_EQ(numbers(hd::parse_head_records(ten)), (std::vector<int>{1, 2, 4, 6, 7, 8}));
  // Any valid JSON value is a record here, null included, so code that takes a head must check for
  // an object before it looks up a key.
  std::vector<std::string_view> scalars = {"7", "\"text\"", "null", "[1]"};
  EXPECT_EQ(hd::parse_head_records(scalars).size(), 4u);

  ScratchDir dir("head");
  struct Case {
    std::string name, content;
    // Chooses both how the file is written and which flag the reader gets, so the two agree in
    // this table. The mismatch is tried after the loop.
    bool compressed;
    // The "n" of each record in file order. The padded line of 1,040,000 x's and the two lines
    // behind it fit in 1 MiB (1,048,576 bytes), and the count in lines() starts again at 1, hence
    // {1, 1, 2}. With 1,100,000 x's the first line alone passes the limit, and the short lines
    // after it are not returned either.
    std::vector<int> expected;
  } cases[] = {
      {"ten lines", lines(10), false, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"three lines, the last without a line feed", "{\"n\":1}\n{\"n\":2}\r\n{\"n\":3}", false, {1, 2, 3}},
      {"empty", "", false, {}},
      {"a first line over 1 MiB", "{\"n\":1,\"pad\":\"" + std::string(1100000, 'x') + "\"}\n" + lines(2), false, {}},
      {"a long first line under the limit", "{\"n\":1,\"pad\":\"" + std::string(1040000, 'x') + "\"}\n" + lines(2, ",\"m\":0"),
       false, {1, 1, 2}},
      {"invalid UTF-8 inside a string", "{\"n\":1,\"t\":\"\xff\"}\n", false, {1}},
      {"compressed", lines(9), true, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryHome home(dir.path());
    fs::path path = c.compressed ? home.zstd_file("t.jsonl.zstd", c.content) : home.file("t.jsonl", c.content);
    auto head = hd::read_transcript_head(path, c.compressed);
    EXPECT_EQ(numbers(head), c.expected);
  }
  HistoryHome home(dir.path());
  // Plain text read as compressed gives an empty head, the same answer as a missing file, so a
  // caller cannot tell these from an empty transcript.
  EXPECT_TRUE(hd::read_transcript_head(home.file("plain.jsonl.zstd", lines(3)), true).empty());
  EXPECT_TRUE(hd::read_transcript_head(dir / "missing.jsonl", false).empty());
}

// Holds the inputs of build_session_row as plain members, which the tests change between calls to
// play out successive scans. Members are constructed in the order written: the home lies inside
// the scratch directory and the environment is made from the home, so these three must keep their
// order.
struct IdentifyFixture : ::testing::Test {
  ScratchDir dir{"identify"};
  HistoryHome h{dir / "home"};
  ScopedHistoryEnvironment env{h};
  std::vector<std::string> workspaces{"/w", "/x"};
  hd::StatMap stats;
  hd::ForcedSet forced;
  db::AcceptedFrameIndex accepted;

  // Takes a new stamp from the disk on each call, so a change to the file is seen by the next
  // build. A file that cannot be stamped fails the test here, which keeps that nullopt apart from
  // a session turned down by build_session_row.
  std::optional<hd::SessionRow> build(const hd::DiscoveredSession& candidate) {
    auto stamp = history::file_stamp(candidate.file_path);
    EXPECT_TRUE(stamp) << candidate.file_path;
    if (!stamp) return std::nullopt;
    return hd::build_session_row(candidate, *stamp, stats, forced, workspaces, accepted);
  }
  // Gives neither id nor workspace, so both must come out of the transcript itself.
  std::optional<hd::SessionRow> global(const std::string& engine, const fs::path& path) {
    return build({engine, path, std::nullopt, std::nullopt});
  }
  // Plays the part of a finished scan: what was built becomes the stored stat for the next call.
  // The key is the file path, not the session id, which is why a later step can put another engine
  // under the same key.
  void store(const hd::SessionRow& row) {
    stats[row.file_path] = {row.engine, row.session_id, row.accepted_frames_signature, row.file_size, row.file_mtime_ms};
  }
};

TEST_F(IdentifyFixture, APerWorkspaceSessionGetsItsSummaryAndStaysUnreadWhileUnchanged) {
  fs::path path = h.claude("/w", "c1");
  auto row = build({"claude", path, "c1", "/w"});
  ASSERT_TRUE(row);
  // The expected title, preview, times and message count come from the fixture's summary, while
  // size and modification time come from the file as it was just written.
  auto summary = nlohmann::json::parse(testing_support::read_file(fixtures / "claude" / "summary.json"));
  auto stamp = *history::file_stamp(path);
  EXPECT_EQ(*row, (hd::SessionRow{{"claude", "c1", "/w", path.string(), static_cast<std::int64_t>(stamp.size),
                                   stamp.mtime_ms, summary["title"], summary["preview"],
                                   summary["created_at"].get<std::int64_t>(), summary["updated_at"].get<std::int64_t>(),
                                   summary["message_count"]},
                                  ""}));

  store(*row);
  EXPECT_FALSE(build({"claude", path, "c1", "/w"}));
  // Overwritten at the same size with its time restored: still unchanged, not read.
  struct stat before {};
  // The times are saved before the rewrite and put back with their nanoseconds. A restored time
  // that differed in the stamp would make the file look changed and defeat the check that follows.
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::string text = testing_support::read_file(path);
  // Swapping one character for another keeps the size. The title must contain an F, or the
  // comparison of titles after the forced rebuild could not show that the file was read again.
  std::replace(text.begin(), text.end(), 'F', 'G');
  testing_support::write_file(path, text);
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // Size, time and signature all match the stored stat, so the new content goes unnoticed. This is
  // the price of not opening unchanged files, and the forced set is the way round it.
  EXPECT_FALSE(build({"claude", path, "c1", "/w"}));
  // Forced, it is rebuilt.
  forced.insert(path.string());
  auto again = build({"claude", path, "c1", "/w"});
  ASSERT_TRUE(again);
  EXPECT_NE(again->title, row->title);
  // Left in place, the forced path would make the next build succeed whatever the signature did.
  forced.clear();
  // A frame accepted since: the signature moved, so the row is rebuilt and carries it.
  accepted.by_engine["claude"]["c1"] = {{"abc"}, db::accepted_frames_signature({"abc"})};
  auto with_frame = build({"claude", path, "c1", "/w"});
  ASSERT_TRUE(with_frame);
  EXPECT_EQ(with_frame->accepted_frames_signature, db::accepted_frames_signature({"abc"}));
  // Storing the new signature quiets the session again, which shows that the signature alone had
  // caused the rebuild.
  store(*with_frame);
  EXPECT_FALSE(build({"claude", path, "c1", "/w"}));
  // A stat of another engine's session under the same path compares that session's frames.
  stats[path.string()].engine = "kimi";
  // The index has no frames for kimi/c1, while the stored signature is that of {"abc"}. The two
  // differ, so the row is built although file size and time still match.
  EXPECT_TRUE(build({"claude", path, "c1", "/w"}));
}

// Each case writes one transcript and expects either an id with its workspace path or no row. The
// known workspaces are /w and /x, so a cwd of /x/deep/er is accepted as lying under /x, yet the
// row keeps the deeper path.
TEST_F(IdentifyFixture, GlobalEnginesAreIdentifiedByTheirHeads) {
  struct Case {
    std::string name, engine, content;
    std::optional<std::pair<std::string, std::string>> identity;  // (id, workspace path)
  };
  // Eight filler lines use up the head, so the marker on the ninth is never seen and the session
  // stays unidentified.
  std::string ninth = lines(8) + "{\"type\":\"session_meta\",\"payload\":{\"id\":\"late\",\"cwd\":\"/w\"}}\n";
  std::vector<Case> cases = {
      {"codex", "codex", HistoryHome::codex_transcript("cx", "/w"), std::pair{"cx", "/w"}},
      {"codex in a sub-folder keeps the sub-folder", "codex", HistoryHome::codex_transcript("cx", "/x/deep/er"),
       std::pair{"cx", "/x/deep/er"}},
      {"codex with padded id and cwd", "codex", HistoryHome::codex_transcript("  cx ", " /w "), std::pair{"cx", "/w"}},
      {"codex in no workspace", "codex", HistoryHome::codex_transcript("cx", "/elsewhere"), std::nullopt},
      {"codex source object subagent", "codex", HistoryHome::codex_transcript("cx", "/w", R"({"subagent":{}})"),
       std::nullopt},
      {"codex source subagent true", "codex", HistoryHome::codex_transcript("cx", "/w", R"({"subagent":true})"),
       std::nullopt},
      {"codex source subagent false", "codex", HistoryHome::codex_transcript("cx", "/w", R"({"subagent":false})"),
       std::pair{"cx", "/w"}},
      {"codex source a string", "codex", HistoryHome::codex_transcript("cx", "/w", R"("exec")"), std::pair{"cx", "/w"}},
      {"codex session_meta on the ninth line", "codex", ninth, std::nullopt},
      {"codex without payload", "codex", "{\"type\":\"session_meta\"}\n", std::nullopt},
      {"codex blank id", "codex", HistoryHome::codex_transcript("  ", "/w"), std::nullopt},
      {"codex blank cwd", "codex", HistoryHome::codex_transcript("cx", " "), std::nullopt},
      {"codex id not a string", "codex", "{\"type\":\"session_meta\",\"payload\":{\"id\":5,\"cwd\":\"/w\"}}\n",
       std::nullopt},
      {"codex: only the first session_meta counts", "codex",
       "{\"type\":\"session_meta\",\"payload\":{\"id\":\"a\",\"cwd\":\"/w\"}}\n"
       "{\"type\":\"session_meta\",\"payload\":{\"id\":\"b\",\"cwd\":\"/w\",\"source\":{\"subagent\":true}}}\n",
       std::pair{"a", "/w"}},
      {"empty file", "codex", "", std::nullopt},
      {"dsh depth 0", "dsh", HistoryHome::dsh_transcript("d1", "/w", "\"delegationDepth\":0"), std::pair{"d1", "/w"}},
      {"dsh depth 1", "dsh", HistoryHome::dsh_transcript("d1", "/w", "\"delegationDepth\":1"), std::nullopt},
      {"dsh origin subagent", "dsh", HistoryHome::dsh_transcript("d1", "/w", "\"origin\":\"subagent\",\"delegationDepth\":0"),
       std::nullopt},
      {"dsh depth beyond 64 bits", "dsh", HistoryHome::dsh_transcript("d1", "/w", "\"delegationDepth\":18446744073709551615"),
       std::pair{"d1", "/w"}},
      {"dsh depth 1.0", "dsh", HistoryHome::dsh_transcript("d1", "/w", "\"delegationDepth\":1.0"), std::pair{"d1", "/w"}},
      {"pi session on line 3", "pi", HistoryHome::pi_transcript("p1", "/w", 3), std::pair{"p1", "/w"}},
      {"omp", "omp", HistoryHome::pi_transcript("o1", "/x", 1), std::pair{"o1", "/x"}},
      {"an engine that names no marker", "grok", HistoryHome::pi_transcript("p1", "/w", 1), std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The dsh cases are written compressed and the others as plain text, matching how each
    // engine's transcript is read. A plain file under a dsh name is tried after the loop.
    fs::path path = c.engine == "dsh" ? h.zstd_file("t/session.jsonl.zstd", c.content) : h.file("t/t.jsonl", c.content);
    auto row = global(c.engine, path);
    // ASSERT leaves the whole test, so the cases after a mismatch do not run. It also guards the
    // dereference of c.identity below.
    ASSERT_EQ(row.has_value(), c.identity.has_value());
    if (!row) continue;
    EXPECT_EQ(row->session_id, c.identity->first);
    EXPECT_EQ(row->workspace_path, c.identity->second);
    EXPECT_EQ(row->file_path, path.string());
  }
  // A dsh file that does not decompress.
  EXPECT_FALSE(global("dsh", h.file("t/bad.jsonl.zstd", HistoryHome::dsh_transcript("d1", "/w"))));
}

TEST_F(IdentifyFixture, SubagentTranscriptTestsLookAtEveryMarker) {
  // The first record is an ordinary session and the second marks a subagent. Identification goes
  // by the first session_meta, whereas the subagent test also looks at later ones, so the two give
  // different answers for this file.
  fs::path codex = h.file("c.jsonl",
                          "{\"type\":\"session_meta\",\"payload\":{\"id\":\"a\",\"cwd\":\"/w\"}}\n"
                          "{\"type\":\"session_meta\",\"payload\":{\"id\":\"a\",\"source\":{\"subagent\":{\"x\":1}}}}\n");
  EXPECT_TRUE(hd::is_subagent_transcript("codex", codex));
  EXPECT_TRUE(global("codex", codex));  // identified by the first record
  EXPECT_FALSE(hd::is_subagent_transcript("codex", h.file("d.jsonl", HistoryHome::codex_transcript("a", "/w", "\"cli\""))));
  // A transcript that cannot be read is not called a subagent's, so false does not prove that the
  // file was there.
  EXPECT_FALSE(hd::is_subagent_transcript("codex", dir / "missing.jsonl"));
  EXPECT_TRUE(hd::is_subagent_transcript("dsh", 
      h.zstd_file("s.jsonl.zstd", "{\"type\":\"session\",\"id\":\"a\"}\n{\"type\":\"session\",\"delegationDepth\":2}\n")));
  EXPECT_FALSE(hd::is_subagent_transcript("dsh", h.zstd_file("t.jsonl.zstd", HistoryHome::dsh_transcript("a", "/w"))));

  // The header rules the agents registered, on their own.
  auto codex_subagent = history::agent_rules("codex")->header->subagent;
  // The codex rule is handed the payload, not the whole record, so "source" stands at the top. An
  // empty object under "subagent" is enough to count; a source that is the string "subagent" is
  // not.
  EXPECT_TRUE(codex_subagent({{"source", {{"subagent", nlohmann::json::object()}}}}));
  EXPECT_FALSE(codex_subagent(nlohmann::json::object()));
  EXPECT_FALSE(codex_subagent({{"source", "subagent"}}));
  auto dsh_subagent = history::agent_rules("dsh")->header->subagent;
  // The largest signed 64-bit depth still counts as a subagent, while 18446744073709551615 in the
  // table above did not. A negative depth does not count, and the origin is matched with its case.
  EXPECT_TRUE(dsh_subagent({{"delegationDepth", 9223372036854775807LL}}));
  EXPECT_FALSE(dsh_subagent({{"delegationDepth", -1}}));
  EXPECT_FALSE(dsh_subagent({{"origin", "Subagent"}}));
}

TEST(PathWithinResolved, FollowsLinksOnBothSides) {
  ScratchDir dir("resolved");
  fs::create_directories(dir / "real" / "codex-home" / "sessions");
  // From here the same directory has two names. The paths through "link" and "real" share no
  // textual prefix below the scratch directory, so a comparison of text alone would fail the first
  // two checks.
  fs::create_directory_symlink(dir / "real", dir / "link");
  fs::path file = dir / "link" / "codex-home" / "sessions" / "rollout-a.jsonl";
  testing_support::write_file(file, "{}");
  // Here the link is on the side of the file; in the next check it is on the side of the
  // containing directory.
  EXPECT_TRUE(hd::path_within_resolved(file, dir / "real" / "codex-home"));
  EXPECT_TRUE(hd::path_within_resolved(dir / "real" / "codex-home" / "sessions", dir / "link" / "codex-home"));
  EXPECT_TRUE(hd::path_within_resolved(dir / "gone" / "x", dir / "gone"));  // textually within
  // Neither path exists, and the text does not nest either, so there is nothing left to make the
  // answer true.
  EXPECT_FALSE(hd::path_within_resolved(dir / "real" / "x", dir / "gone"));
  EXPECT_FALSE(hd::path_within_resolved(file, dir / "real" / "other"));
}

}  // namespace

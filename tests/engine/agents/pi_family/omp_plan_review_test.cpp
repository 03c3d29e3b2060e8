// oh-my-pi's plan review: the agent's folder names, where the plan is looked
// for, how it is checked against the elicitation's preview, and the revision
// with its two parked replies.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/agents/pi_family/omp_plan_review.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace omp = engine::omp_acp;
using Json = omp::Json;
using testing_support::ScratchDir;
using testing_support::write_file;

namespace {

std::string lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);
  return out;
}

// The smallest form taken for a plan approval: mode "form" and one string field "value" with
// exactly these two choices. Tests start from it and spoil one part at a time.
Json elicitation(const std::string& message) {
  return Json{{"mode", "form"},
              {"message", message},
              {"requestedSchema", {{"type", "object"}, {"properties", {{"value", {{"type", "string"}, {"enum", {"Refine plan", "Approve and execute"}}}}}}}}};
}

// A workspace under HOME with one agent session folder holding `local`.
struct PlanHome {
  // The order of the members matters, as home is built from dir and ws from home.
  ScratchDir dir{"omp-plan"};
  fs::path home = dir / "home";
  fs::path ws = home / "work" / "app";
  omp::PlanLookup lookup;
  fs::path local;
  PlanHome() {
    fs::create_directories(ws);
    fs::create_directories(dir / "tmp");
    lookup.home = home.string();
    lookup.temp_dir = dir / "tmp";
    // The path has to agree with the lookup's rules: "-work-app" is the folder name for
    // home/work/app, and the ending "_S1" ties the session folder to the id that review() passes.
    local = home / ".omp" / "agent" / "sessions" / "-work-app" / "2026-01-01_S1" / "local";
    fs::create_directories(local);
  }
  // Run, workspace and session stay fixed, so a test varies only the message and the request id,
  // which may be a number or a string.
  util::Result<omp::PlanElicitationReview> review(const std::string& message, const Json& id = Json(7)) {
    return omp::review_plan_elicitation("run-1", ws, "S1", id, elicitation(message), lookup);
  }
};

}  // namespace

TEST(OmpPlanReview, RecognisesThePlanElicitation) {
  EXPECT_TRUE(omp::is_plan_elicitation(elicitation("x")));
  auto other = elicitation("x");
  // A third choice, with the order changed as well, makes it some other question, even though both
  // plan answers are among the choices.
  other["requestedSchema"]["properties"]["value"]["enum"] = {"Approve and execute", "Refine plan", "Other"};
  EXPECT_FALSE(omp::is_plan_elicitation(other));
  other = elicitation("x");
  other["mode"] = "url";
  EXPECT_FALSE(omp::is_plan_elicitation(other));
  // Here the schema is the right one again and only the mode is absent, which is refused just like
  // a wrong mode.
  other.erase("mode");
  EXPECT_FALSE(omp::is_plan_elicitation(other));
}

TEST(OmpPlanReview, FolderNames) {
  ScratchDir dir("omp-names");
  fs::create_directories(dir / "home" / "work" / "app");
  fs::create_directories(dir / "tmp" / "x");
  omp::PlanLookup lookup;
  lookup.home = (dir / "home").string();
  lookup.temp_dir = dir / "tmp";
  struct Case {
    fs::path workspace;
    std::string name;
  };
  // Three forms: under home a leading dash, under the temp folder "-tmp-", anywhere else a double
  // dash at both ends. Slashes and colons turn into dashes, and "." and ".." are resolved first,
  // so both spellings of home/work/app give "-work-app".
  const Case cases[] = {
      {dir / "home" / "work" / "app", "-work-app"},
      {dir / "home", "-"},
      {dir / "home" / "work" / ".." / "work" / "app" / ".", "-work-app"},
      {dir / "tmp" / "x", "-tmp-x"},
      {"/srv/app", "--srv-app--"},
      {"/srv/x/../app", "--srv-app--"},
      {"/srv/a:b", "--srv-a-b--"},
  };
  for (const auto& c : cases) EXPECT_EQ(omp::session_folder_name(c.workspace, lookup), c.name) << c.workspace;
  omp::PlanLookup no_home;
  no_home.temp_dir = dir / "tmp";
  // Without HOME a folder under it is just a folder elsewhere.
  auto spelled = (dir / "home" / "work").string().substr(1);
  std::replace(spelled.begin(), spelled.end(), '/', '-');
  EXPECT_EQ(omp::session_folder_name(dir / "home" / "work", no_home), "--" + spelled + "--");
  // An empty rest leaves the prefix alone, which is how the home folder itself comes to be "-".
  EXPECT_EQ(omp::session_dir_name("-", ""), "-");
  EXPECT_EQ(omp::session_dir_name("-tmp", "a/b:c"), "-tmp-a-b-c");
  EXPECT_EQ(omp::session_dir_name("x", "a"), "x-a");
  // Climbing above the root stays at the root: a and b are both undone, the third ".." has no
  // effect, and c remains.
  EXPECT_EQ(omp::absolute_clean_path("/a/./b/../../../c"), fs::path("/c"));
}

TEST(OmpPlanReview, SessionsRootsAndArtifactsFolders) {
  ScratchDir dir("omp-roots");
  omp::PlanLookup l;
  l.home = (dir / "home").string();
  l.temp_dir = dir / "tmp";
  EXPECT_EQ(omp::sessions_roots(l), (std::vector<fs::path>{dir / "home" / ".omp" / "agent" / "sessions"}));
  l.pi_config_dir = ".cfg";
  // The data folder is set but has no "omp" folder yet, so the list still holds only the root
  // under home. Once that folder exists, its root comes first and the one under home stays as
  // second.
  l.xdg_data_home = (dir / "data").string();
  EXPECT_EQ(omp::sessions_roots(l), (std::vector<fs::path>{dir / "home" / ".cfg" / "agent" / "sessions"}));
  fs::create_directories(dir / "data" / "omp");
  EXPECT_EQ(omp::sessions_roots(l), (std::vector<fs::path>{dir / "data" / "omp" / "sessions", dir / "home" / ".cfg" / "agent" / "sessions"}));
  // A blank value counts as not set, so both roots remain. A real one, as set next, replaces them
  // both.
  l.pi_coding_agent_dir = "  ";
  EXPECT_EQ(omp::sessions_roots(l).size(), 2u);
  l.pi_coding_agent_dir = (dir / "agent").string();
  EXPECT_EQ(omp::sessions_roots(l), (std::vector<fs::path>{dir / "agent" / "sessions"}));

  // Two roots holding the same session id: the first root's entry first.
  l.pi_coding_agent_dir.reset();
  fs::create_directories(dir / "home" / "ws");
  auto ws = dir / "home" / "ws";
  for (auto root : {dir / "data" / "omp" / "sessions", dir / "home" / ".cfg" / "agent" / "sessions"}) {
    fs::create_directories(root / "-ws" / "2026_S9" / "local");
    fs::create_directories(root / "-ws" / "2026_S99" / "local");  // another session
  }
  // A file whose name also contains the session id; only folders may be returned.
  write_file(dir / "home" / ".cfg" / "agent" / "sessions" / "-ws" / "x_S9.jsonl", "{}");
  EXPECT_EQ(omp::artifacts_folders(ws, "S9", l),
            (std::vector<fs::path>{dir / "data" / "omp" / "sessions" / "-ws" / "2026_S9" / "local",
                                   dir / "home" / ".cfg" / "agent" / "sessions" / "-ws" / "2026_S9" / "local"}));
}

TEST(OmpPlanReview, CandidatesPreviewsAndTitles) {
  ScratchDir dir("omp-cands");
  auto f = dir / "local";
  // Creates the parent folder too. The name fits the pattern, yet a folder, like the link below,
  // must not turn up among the candidates.
  fs::create_directories(f / "d-plan.md");  // a folder
  write_file(f / "old-plan.md", "x");
  write_file(f / "new-PLAN.md", "x");
  write_file(f / "notes.md", "x");
  fs::create_symlink(f / "old-plan.md", f / "link-plan.md");
  auto now = fs::file_time_type::clock::now();
  // Sets the ages explicitly, since files written moments apart give no dependable order.
  fs::last_write_time(f / "old-plan.md", now - std::chrono::hours(2));
  fs::last_write_time(f / "new-PLAN.md", now - std::chrono::hours(1));
  // The named file leads, PLAN.md comes next although it does not exist yet, and the others follow
  // from newest to oldest. The named file is not listed a second time.
  EXPECT_EQ(omp::candidate_names(f, std::string("old-plan.md")),
            (std::vector<std::string>{"old-plan.md", "PLAN.md", "new-PLAN.md"}));
  write_file(f / "PLAN.md", "x");
  fs::last_write_time(f / "PLAN.md", now - std::chrono::hours(3));
  // Without a named file PLAN.md gets no special place: at three hours old it sorts last.
  EXPECT_EQ(omp::candidate_names(f, std::nullopt), (std::vector<std::string>{"new-PLAN.md", "old-plan.md", "PLAN.md"}));
  EXPECT_EQ(omp::candidate_names(dir / "missing", std::string("a-plan.md")), (std::vector<std::string>{"a-plan.md", "PLAN.md"}));

  // The ".md" and the closing word "Plan" are taken off, each run of spaces becomes one dash, and
  // "-plan.md" is added. In the next example the ë and the apostrophe are dropped, leaving "Zos".
  EXPECT_EQ(omp::plan_slug_name("Refactor  the Parser Plan.md"), "Refactor-the-Parser-plan.md");
  EXPECT_EQ(omp::plan_slug_name(" Zoë's plan "), "Zos-plan.md");
  // With nothing left in front of "plan", or with no "plan" at the end as in "Roadmap", there is
  // no file name to derive.
  EXPECT_EQ(omp::plan_slug_name("plan"), std::nullopt);
  EXPECT_EQ(omp::plan_slug_name("-plan"), std::nullopt);
  EXPECT_EQ(omp::plan_slug_name("Roadmap"), std::nullopt);

  EXPECT_TRUE(omp::matches_preview(lines(12), lines(12)));
  EXPECT_FALSE(omp::matches_preview(lines(13), lines(12)));
  // The closing ellipsis says that text was cut off, so the file must go on after the shown lines:
  // 13 lines match a cut preview of 12, exactly 12 do not. Without an ellipsis the whole text has
  // to be equal.
  EXPECT_TRUE(omp::matches_preview(lines(13), lines(12) + "\n…"));
  EXPECT_FALSE(omp::matches_preview(lines(12), lines(12) + "\n…"));
  EXPECT_TRUE(omp::matches_preview(lines(11) + "\n", lines(11) + "\n"));
  EXPECT_FALSE(omp::matches_preview(lines(12), lines(11)));

  // Only a heading with a single # followed by blank space and some text counts. Leading spaces,
  // the tab and the carriage return are trimmed away.
  EXPECT_EQ(omp::plan_title("## Context\n  #\tThe Plan  \r\nbody"), "The Plan");
  EXPECT_EQ(omp::plan_title("#NoSpace\n## Sub\n#  \nbody"), std::nullopt);
}

TEST(OmpPlanReview, TheRevisionAndItsParkedReplies) {
  PlanHome h;
  const std::string plan = "## Context\n# Parser plan\n" + lines(20);
  write_file(h.local / "Parser-plan.md", plan);
  auto preview = plan.substr(0, plan.find("line 11") - 1) + "\n…";
  auto got = h.review("Approve plan \" Parser Plan \" and start implementation?\n\n" + preview, Json("req-7"));
  ASSERT_TRUE(got) << got.error();
  const auto& r = got->review;
  EXPECT_EQ(r.plan_id, "omp-acp-plan/S1");
  EXPECT_EQ(r.engine, "omp");
  EXPECT_EQ(r.session_id, "S1");
  EXPECT_EQ(r.run_id, "run-1");
  EXPECT_EQ(r.workspace_path, h.ws.string());
  // The small p shows that the title comes from the heading in the file; the message spells it
  // "Parser Plan".
  EXPECT_EQ(r.title, "Parser plan");
  EXPECT_EQ(r.content, plan);
  EXPECT_EQ(r.content_hash, engine::plan_review::content_hash(plan));
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.native_plan_id, "req-7");
  EXPECT_EQ(r.exec_permission, "auto");
  EXPECT_GT(r.created_at, 0);
  // Compared as text, so the order of the keys is fixed too. Both replies accept the form and
  // differ only in the chosen value; asking for changes is not a refusal at protocol level. The id
  // has to return with its own JSON type.
  EXPECT_EQ(got->native_context.dump(),
            R"({"route":"stdin","contentHash":")" + r.content_hash +
                R"(","frames":{"approve":{"jsonrpc":"2.0","id":"req-7","result":{"action":"accept","content":{"value":"Approve and execute"}}},)"
                R"("changes":{"jsonrpc":"2.0","id":"req-7","result":{"action":"accept","content":{"value":"Refine plan"}}}}})");
  // A numeric id is kept as its JSON text; the title falls back to the message's.
  write_file(h.local / "Parser-plan.md", "short");
  auto numeric = h.review("Approve plan \"Parser Plan\" and start implementation?\n\nshort", Json(12));
  ASSERT_TRUE(numeric) << numeric.error();
  EXPECT_EQ(numeric->review.native_plan_id, "12");
  EXPECT_EQ(numeric->review.title, "Parser Plan");
}

TEST(OmpPlanReview, FailuresCloseTheReview) {
  const std::string ok_message = "Approve plan \"Parser Plan\" and start implementation?\n\nbody";
  struct Case {
    std::string label;
    std::function<void(PlanHome&)> prepare;
    std::optional<std::string> message;  // none: no message member
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no message", [](auto&) {}, std::nullopt, "OMP 计划 elicitation 缺少 message，无法核验正文"},
      {"another form", [](auto&) {}, "Approve this?", "OMP 计划 elicitation 的 message 不是计划审批格式，拒绝凭摘要批准"},
      {"a blank title", [](auto&) {}, "Approve plan \" \" and start implementation?", "OMP 计划 elicitation 的 message 不是计划审批格式，拒绝凭摘要批准"},
      {"no artifacts folder", [](PlanHome& h) { fs::remove_all(h.local); }, ok_message,
       "在本机 OMP 会话目录中找不到该会话的 artifacts 目录（自定义 session-dir/profile 布局未覆盖），按失败关闭拒绝批准"},
      {"no plan file", [](auto&) {}, ok_message, "OMP 会话 artifacts 目录中没有计划文件（local://*plan.md），按失败关闭拒绝批准"},
      {"a preview that does not match", [](PlanHome& h) { write_file(h.local / "PLAN.md", "changed"); }, ok_message,
       "计划文件与 elicitation 预览不一致（提案后正文被改动？），按失败关闭拒绝批准；请让引擎重新提案"},
      {"a link leading out before a match",
       [](PlanHome& h) {
         // The linked file is the first candidate, and its text would even match the preview, as
         // would PLAN.md after it. The review has to stop at the link and not move on to the next
         // file.
         write_file(h.dir / "outside.md", "body");
         fs::create_symlink(h.dir / "outside.md", h.local / "Parser-plan.md");
         write_file(h.local / "PLAN.md", "body");
       },
       ok_message, "计划文件 `Parser-plan.md` 经符号链接逃逸出 OMP 会话 artifacts 目录，拒绝读取"},
      {"1 MiB and one byte", [](PlanHome& h) { write_file(h.local / "PLAN.md", std::string(1'048'577, 'a')); }, ok_message,
       "计划文件 `PLAN.md` 超过 1 MiB 上限，拒绝读取"},
      {"invalid UTF-8", [](PlanHome& h) { write_file(h.local / "PLAN.md", "bo\xffy"); }, ok_message,
       "计划文件 `PLAN.md` 不是合法 UTF-8，拒绝当作计划正文"},
  };
  for (const auto& c : cases) {
    // A new home for each case, so that files planted by one do not become candidates in the next.
    PlanHome h;
    c.prepare(h);
    auto params = elicitation(c.message.value_or(""));
    // An absent member differs from an empty text, so the form is built with a placeholder that is
    // then removed.
    if (!c.message) params.erase("message");
    auto got = omp::review_plan_elicitation("run-1", h.ws, "S1", Json(1), params, h.lookup);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error(), c.error) << c.label;
  }
  // Exactly 1 MiB is accepted.
  PlanHome h;
  // 1024 × 1024 bytes, one fewer than in the refused case. The title "X" does not end in "plan"
  // and so yields no file name; the review finds the text through PLAN.md.
  const std::string big(1'048'576, 'a');
  write_file(h.local / "PLAN.md", big);
  EXPECT_TRUE(h.review("Approve plan \"X\" and start implementation?\n\n" + big));
}

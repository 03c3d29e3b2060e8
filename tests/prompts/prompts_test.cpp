// The prompt library through the loopback bridge and the real dispatcher, with
// a real app.db naming the workspace, in a temporary HOME; files compared byte
// for byte, answers with their keys in wire order.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "prompts/args.hpp"
#include "prompts/store.hpp"
#include "support/workspace_desk.hpp"
#include "util/arg_record.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::write_file;

// ordered_json keeps keys in insertion order, so comparing dump() texts also checks the order of
// the keys in an answer. The description and hint are json rather than strings so that a test can
// pass nullptr and expect a literal null.
ojson entry(const std::string& name, const fs::path& path, const json& description, const json& hint,
            const std::string& content, const std::string& scope) {
  return ojson{{"name", name},       {"path", path.string()}, {"description", description},
               {"argumentHint", hint}, {"content", content},    {"scope", scope}};
}

// gtest builds a new fixture object for each TEST_F, so each test starts with its own desk. The
// helpers fill in the arguments that a prompts command needs and hand the call to d.
class Prompts : public ::testing::Test {
 protected:
  fs::path ws_dir() const { return d.ws / ".pallix" / "prompts"; }
  fs::path global_dir() const { return d.app_home / "prompts"; }
  // Takes args by value, so a caller's object stays as it was. An argument of {} arrives as a json
  // null, which the keyed access turns into an object. A "path" already present is replaced by the
  // registered workspace.
  json with_path(json args) const {
    args["path"] = d.ws.string();
    return args;
  }
  // The three fixed arguments are set after extra is copied in, so they win over keys of the same
  // name there. A refused call does not stop the helper: the payload then is a string that starts
  // with "error: ".
  ojson create(const std::string& scope, const std::string& name, const std::string& content, json extra = {}) {
    auto args = with_path(std::move(extra));
    args["scope"] = scope;
    args["name"] = name;
    args["content"] = content;
    return d.payload("prompts_create", args);
  }
  // Sends updates even when it is an empty object. A test of the missing key therefore has to call
  // d.error directly. Refusals come back as "error: ..." text, while d.error gives the same
  // message without that prefix.
  ojson update(const fs::path& prompt, const json& updates) {
    return d.payload("prompts_update", with_path({{"promptPath", prompt.string()}, {"updates", updates}}));
  }
  // Reduces the listing to name@scope in the order answered, so a comparison checks both
  // membership and sorting, for example "A@workspace" before "g@global".
  std::vector<std::string> listed_names() {
    std::vector<std::string> names;
    for (auto& e : d.payload("prompts_list", with_path({}))) names.push_back(e["name"].get<std::string>() + "@" + e["scope"].get<std::string>());
    return names;
  }

  testing_support::WorkspaceDesk d{"prompts"};
};

// The first listing runs while the workspace has no prompts folder, and the second runs after
// files of several kinds were put there.
TEST_F(Prompts, ListCreatesTheWorkspaceFolderAndOrdersEachScopeByBytes) {
  write_file(global_dir() / "g.md", "global body");
  // The prompt has no front matter, so description and hint must be null and the whole file text
  // is the content.
  EXPECT_EQ(d.payload("prompts_list", with_path({})).dump(),
            ojson::array({entry("g", global_dir() / "g.md", nullptr, nullptr, "global body", "global")}).dump());
  // Nothing in the test has written to this folder yet, so its presence shows that the listing
  // itself made it.
  EXPECT_TRUE(fs::is_directory(ws_dir()));

  // Byte order puts 'A' (0x41) before 'a' (0x61) before 'b' (0x62). The extension is matched in
  // any case, so a.MD is listed as "a". Each file holds its own file name as text.
  for (auto name : {"b.md", "A.md", "a.MD"}) write_file(ws_dir() / name, name);
  write_file(ws_dir() / "notes.txt", "not a prompt");
  // A folder with a prompt-like name must be passed over, since the extension alone does not make
  // an entry a prompt.
  fs::create_directories(ws_dir() / "x.md");
  // Opening a FIFO for reading blocks until a writer appears, so a listing that read it before
  // checking the file type would hang here rather than fail.
  ASSERT_EQ(::mkfifo((ws_dir() / "fifo.md").c_str(), 0600), 0);
  // The workspace entries come before the global one. Sorting applies within a scope and not
  // across the two.
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"A@workspace", "a@workspace", "b@workspace", "g@global"}));

  EXPECT_EQ(d.payload("prompts_dirs", with_path({})).dump(),
            ojson({{"workspace", ws_dir().string()}, {"global", global_dir().string()}}).dump());
}

// The folder cannot be made because one of its parent names is taken by a regular file, which the
// system reports as "not a directory".
TEST_F(Prompts, AFolderThatCannotBeMadeFailsTheFoldersButNotTheList) {
  write_file(d.ws / ".pallix", "a file where the folder would go");
  write_file(global_dir() / "g.md", "g");
  // The expected text is taken from the error code, because the wording of system messages belongs
  // to the C++ library and not to the prompt code.
  EXPECT_EQ(d.error("prompts_dirs", with_path({})), std::make_error_code(std::errc::not_a_directory).message());
  // The listing drops the scope it cannot open and still answers the other, so one broken folder
  // does not hide the global prompts.
  EXPECT_EQ(listed_names(), std::vector<std::string>{"g@global"});
  // Creating has no fallback: the scope was named by the caller, so the failure is answered
  // instead of writing somewhere else.
  EXPECT_EQ(d.error("prompts_create", with_path({{"scope", "workspace"}, {"name", "n"}, {"content", ""}})),
            std::make_error_code(std::errc::not_a_directory).message());
}

// One prompt is created and then taken through a chain of updates, with both the answer and the
// bytes on disk checked after each step.
TEST_F(Prompts, CreateWritesTheFrontMatterAndUpdatesKeepWhatTheyAreNotGiven) {
  auto created = create("workspace", "review", "Body\n", {{"description", "say \"hi\""}, {"argumentHint", "<file>"}});
  const auto file = ws_dir() / "review.md";
  EXPECT_EQ(created.dump(), entry("review", file, "say \"hi\"", "<file>", "Body\n", "workspace").dump());
  // Values are written in double quotes with inner quotes escaped by a backslash, and description
  // comes before argument-hint. The body follows the closing fence unchanged.
  EXPECT_EQ(read_file(file), "---\ndescription: \"say \\\"hi\\\"\"\nargument-hint: \"<file>\"\n---\nBody\n");
  // The listing has to read back from disk exactly what creation answered, including the unescaped
  // quotes.
  EXPECT_EQ(d.payload("prompts_list", with_path({})).dump(), ojson::array({created}).dump());

  // file_text is the expected file after the step, while description and hint are the expected
  // answer, where nullptr stands for a field that is gone.
  struct Step {
    json updates;
    std::string file_text;
    json description, hint;
  };
  // The steps build on each other, so their order matters. A null field keeps the old value and a
  // blank one removes it: the fourth step sends description null and hint "", which leaves "d2"
  // and drops the hint. In the fifth, "\r\n" counts as one break, giving "a b c d" without a
  // double blank. When the last field goes, both fences go too and the file is just "New\n".
  const std::vector<Step> steps = {
      {{{"content", "New\n"}}, "---\ndescription: \"say \\\"hi\\\"\"\nargument-hint: \"<file>\"\n---\nNew\n", "say \"hi\"", "<file>"},
      {{{"description", "  "}}, "---\nargument-hint: \"<file>\"\n---\nNew\n", nullptr, "<file>"},
      {{{"description", "d2"}}, "---\ndescription: \"d2\"\nargument-hint: \"<file>\"\n---\nNew\n", "d2", "<file>"},
      {{{"description", nullptr}, {"argumentHint", ""}}, "---\ndescription: \"d2\"\n---\nNew\n", "d2", nullptr},
      {{{"description", "a\r\nb\nc\rd"}}, "---\ndescription: \"a b c d\"\n---\nNew\n", "a b c d", nullptr},
      {{{"description", "\t"}}, "New\n", nullptr, nullptr},
      {json::object(), "New\n", nullptr, nullptr},
  };
  // The content is sent only in the first step, so "New\n" is expected throughout and shows that
  // later updates leave the body alone.
  for (const auto& s : steps) {
    auto updated = update(file, s.updates);
    EXPECT_EQ(updated.dump(), entry("review", file, s.description, s.hint, "New\n", "workspace").dump()) << s.updates;
    EXPECT_EQ(read_file(file), s.file_text) << s.updates;
  }

  // Line breaks fold to blanks at creation too, and read back as they were answered.
  auto multi = create("global", "multi", "M", {{"description", "a\r\nb"}, {"argumentHint", "x\ny"}});
  // The answer must carry the folded values, not the ones sent, or it would disagree with the next
  // listing.
  EXPECT_EQ(multi.dump(), entry("multi", global_dir() / "multi.md", "a b", "x y", "M", "global").dump());
  EXPECT_EQ(read_file(global_dir() / "multi.md"), "---\ndescription: \"a b\"\nargument-hint: \"x y\"\n---\nM");
  // Index 1 is right because the workspace prompt "review" made above is listed first.
  EXPECT_EQ(d.payload("prompts_list", with_path({}))[1].dump(), multi.dump());
}

// Refusals and successes share one table, and the expected text "<ok>" is what d.error gives for a
// call that succeeded.
TEST_F(Prompts, CreateChecksNameScopeAndArguments) {
  struct Case {
    json args;
    std::string expected;
  };
  // The name is trimmed before it is checked, so " \t " is missing rather than containing white
  // space, and " review " is accepted. That accepted case creates the file that makes the
  // following "review" a duplicate, so the two must stay in this order. U+3000 shows that white
  // space is not limited to ASCII.
  const std::vector<Case> cases = {
      {{{"name", "two words"}}, "Prompt name cannot include whitespace."},
      {{{"name", "ideo\u3000space"}}, "Prompt name cannot include whitespace."},
      {{{"name", " \t "}}, "Prompt name is required."},
      {{{"name", "a/b"}}, "Prompt name cannot include path separators."},
      {{{"name", "a\\b"}}, "Prompt name cannot include path separators."},
      {{{"name", "x"}, {"scope", "team"}}, "Invalid scope."},
      {{{"name", " review "}, {"description", "   "}}, "<ok>"},
      {{{"name", "review"}}, "Prompt already exists."},
      {{{"name", "n"}, {"content", nullptr}},
       "invalid args `content` for command `prompts_create`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    json args = with_path({{"scope", "workspace"}, {"content", "Only the body\n"}});
    // The case's keys are laid over valid defaults, so a case states just what differs. A null
    // content replaces the default string rather than removing the key.
    args.update(c.args);
    EXPECT_EQ(d.error("prompts_create", args), c.expected) << c.args;
  }
  json missing = with_path({{"scope", "workspace"}, {"name", "m"}});
  // An absent key has its own wording, different from the null of the last table case, so it is
  // tested apart with a request that never had content.
  EXPECT_EQ(d.error("prompts_create", missing),
            "invalid args `content` for command `prompts_create`: command prompts_create missing required key content");
  EXPECT_EQ(read_file(ws_dir() / "review.md"), "Only the body\n");
  // The tree holds just the one accepted prompt, so none of the refused calls left a file behind.
  EXPECT_EQ(testing_support::tree_text(ws_dir()), "review.md = Only the body\n\n");
  // Without description and hint keys, or with them null, both come back null.
  auto plain = create("global", "plain", "", {{"description", nullptr}});
  EXPECT_EQ(plain.dump(), entry("plain", global_dir() / "plain.md", nullptr, nullptr, "", "global").dump());
}

// The refusals come first and are checked together against one snapshot. The renames that succeed
// follow.
TEST_F(Prompts, UpdateRenamesOnlyToAFreeName) {
  create("workspace", "a", "A body");
  create("workspace", "b", "B body", {{"description", "bee"}});
  // The refused updates up to the next comparison must leave this text as it is, the second
  // prompt's front matter included.
  const auto before = testing_support::tree_text(ws_dir());
  EXPECT_EQ(update(ws_dir() / "a.md", {{"name", "b"}}), "error: Prompt with that name already exists.");
  EXPECT_EQ(update(ws_dir() / "a.md", {{"name", "b c"}}), "error: Prompt name cannot include whitespace.");
  EXPECT_EQ(update(ws_dir() / "gone.md", {{"name", "z"}}), "error: Prompt not found.");
  // The wrong type sits in the nested name field, but the message names the top-level argument
  // `updates` that contains it.
  EXPECT_EQ(update(ws_dir() / "a.md", {{"name", 5}}),
            "error: invalid args `updates` for command `prompts_update`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(d.error("prompts_update", with_path({{"promptPath", (ws_dir() / "a.md").string()}})),
            "invalid args `updates` for command `prompts_update`: command prompts_update missing required key updates");
  EXPECT_EQ(testing_support::tree_text(ws_dir()), before);

  // Name and content change in one call. The new name is trimmed, so " c " becomes c.md, and the
  // answer already carries the new path.
  auto renamed = update(ws_dir() / "a.md", {{"name", " c "}, {"content", "C body"}});
  EXPECT_EQ(renamed.dump(), entry("c", ws_dir() / "c.md", nullptr, nullptr, "C body", "workspace").dump());
  EXPECT_FALSE(fs::exists(ws_dir() / "a.md"));

  // An upper-case extension is a rename to ".md"; keys other than the two are not kept.
  write_file(ws_dir() / "X.MD", "---\nDescription: ' Fix it '\ntitle: kept?\n---\nx body");
  // Even an empty update rewrites the file, which is what renames it and drops the title line.
  auto lowered = update(ws_dir() / "X.MD", json::object());
  EXPECT_EQ(lowered.dump(), entry("X", ws_dir() / "X.md", "Fix it", nullptr, "x body", "workspace").dump());
  // X.MD and X.md are two names only on a case-sensitive file system, and this check depends on
  // that.
  EXPECT_FALSE(fs::exists(ws_dir() / "X.MD"));
  EXPECT_EQ(read_file(ws_dir() / "X.md"), "---\ndescription: \"Fix it\"\n---\nx body");
}

// The state carries through the test: the move that is refused because of the workspace prompt
// succeeds later, once that prompt is deleted.
TEST_F(Prompts, MoveAndDelete) {
  create("global", "p", "global p");
  // Moving a prompt to its own scope gets its own message, not the one for a name already taken,
  // although the target name does exist there.
  EXPECT_EQ(d.error("prompts_move", with_path({{"promptPath", (global_dir() / "p.md").string()}, {"scope", "global"}})),
            "Prompt is already in that scope.");
  // Takes the name in the target folder, so the following move must be refused rather than
  // overwrite this prompt.
  create("workspace", "p", "workspace p");
  EXPECT_EQ(d.error("prompts_move", with_path({{"promptPath", (global_dir() / "p.md").string()}, {"scope", "workspace"}})),
            "Prompt with that name already exists.");
  EXPECT_EQ(d.error("prompts_move", with_path({{"promptPath", (global_dir() / "p.md").string()}, {"scope", "team"}})),
            "Invalid scope.");
  EXPECT_EQ(d.error("prompts_move", with_path({{"promptPath", (global_dir() / "q.md").string()}, {"scope", "workspace"}})),
            "Prompt not found.");

  // Uses payload rather than error because deletion answers a boolean, and the same helper then
  // also shows a refusal as "error: ..." text.
  auto del = [&](const fs::path& p) { return d.payload("prompts_delete", with_path({{"promptPath", p.string()}})); };
  EXPECT_EQ(del(ws_dir() / "p.md"), true);
  // Deleting again is not an error. The answer false tells the caller that there was nothing to
  // remove.
  EXPECT_EQ(del(ws_dir() / "p.md"), false);
  // The content is "global p", which shows that the file itself moved and that nothing of the
  // deleted workspace prompt returned.
  auto moved = d.payload("prompts_move", with_path({{"promptPath", (global_dir() / "p.md").string()}, {"scope", "workspace"}}));
  EXPECT_EQ(moved.dump(), entry("p", ws_dir() / "p.md", nullptr, nullptr, "global p", "workspace").dump());
  EXPECT_FALSE(fs::exists(global_dir() / "p.md"));

  // A missing path answers false wherever it lies; an existing one outside both folders is refused.
  EXPECT_EQ(del(d.root / "nowhere" / "x.md"), false);
  write_file(d.root / "out.md", "outside");
  EXPECT_EQ(del(d.root / "out.md"), "error: Prompt path is not within allowed directories.");
  EXPECT_EQ(read_file(d.root / "out.md"), "outside");
}

// The other arguments are well formed, so a refusal can come only from the workspace path.
TEST_F(Prompts, EveryCommandAnswersTheGuardsMessageForAnUnregisteredPath) {
  const auto other = d.root / "other";
  fs::create_directories(other);
  const std::string refused = "path is outside the registered workspaces: " + other.string();
  // This prompt path lies in the registered workspace, so a command that judged promptPath instead
  // of path would give a different answer.
  const std::string prompt = (ws_dir() / "a.md").string();
  const std::vector<std::pair<std::string, json>> calls = {
      {"prompts_dirs", json::object()},
      {"prompts_list", json::object()},
      {"prompts_create", {{"scope", "global"}, {"name", "n"}, {"content", "c"}}},
      {"prompts_update", {{"promptPath", prompt}, {"updates", json::object()}}},
      {"prompts_delete", {{"promptPath", prompt}}},
      {"prompts_move", {{"promptPath", prompt}, {"scope", "global"}}},
  };
  // The binding copies each pair, which lets the loop add "path" without changing the const table.
  for (auto [cmd, args] : calls) {
    args["path"] = other.string();
    EXPECT_EQ(d.error(cmd, args), refused) << cmd;
  }
  // The create and move calls name the global scope. A missing folder shows that they were refused
  // before any folder was made.
  EXPECT_FALSE(fs::exists(global_dir()));
}

// What the library's path check admits: only a *.md regular file directly in a
// scope folder, acted on as the listing names it.
TEST_F(Prompts, PromptPathsOutsideTheScopeFilesAreRefusedAndNothingChanges) {
  create("workspace", "keep", "kept");
  create("global", "g", "global");
  write_file(ws_dir() / "sub" / "s.md", "nested");
  write_file(ws_dir() / "notes.txt", "notes");
  fs::create_directories(ws_dir() / "x.md");
  const std::string not_within = "Prompt path is not within allowed directories.";
  const std::string invalid = "Invalid prompt path.";
  // The two messages separate place from kind. A scope folder itself and a file one level deeper
  // do not sit directly in a scope folder, so they are "not within". A wrong extension or a
  // directory named x.md is in the right place but invalid, and so is a path ending in "..".
  const std::vector<std::pair<fs::path, std::string>> paths = {
      {global_dir(), not_within},
      {ws_dir(), not_within},
      {ws_dir() / "sub" / "s.md", not_within},
      {ws_dir() / "notes.txt", invalid},
      {ws_dir() / "x.md", invalid},
      {ws_dir() / "..", invalid},
  };
  // Covers the whole workspace and the global folder, so a file moved between the scopes would
  // show as well as an edited one.
  auto snapshot = [&] { return testing_support::tree_text(d.ws) + testing_support::tree_text(global_dir()); };
  const auto before = snapshot();
  for (const auto& [p, expected] : paths) {
    auto args = with_path({{"promptPath", p.string()}});
    EXPECT_EQ(d.error("prompts_delete", args), expected) << p;
    // The same args object serves all three commands. The updates key is taken out again below so
    // that the move request has only its own arguments.
    args["updates"] = {{"content", "overwritten"}};
    EXPECT_EQ(d.error("prompts_update", args), expected) << p;
    args.erase("updates");
    // With both scopes tried, the answer must be the path error even where the target is the
    // folder the path already points to.
    for (auto scope : {"workspace", "global"}) {
      args["scope"] = scope;
      EXPECT_EQ(d.error("prompts_move", args), expected) << p << " to " << scope;
    }
  }
  EXPECT_EQ(snapshot(), before);
}

// A link that stays in the prompt folder is the prompt it names; one that
// leads out of it (here to a file beside the workspace) is no prompt at all.
TEST_F(Prompts, ALinkInsideTheFolderIsAPromptAndOneLeadingOutIsNot) {
  const auto shared = d.root / "elsewhere" / "shared.md";
  write_file(shared, "---\ndescription: \"shared\"\n---\nS\n");
  write_file(ws_dir() / "real.md", "R\n");
  // One link has a relative target and the next an absolute one. Both resolve to real.md inside
  // the folder, so both count as prompts.
  fs::create_symlink("real.md", ws_dir() / "l.md");
  fs::create_symlink(ws_dir() / "real.md", ws_dir() / "abs.md");
  fs::create_symlink(shared, ws_dir() / "out.md");
  const auto link = ws_dir() / "l.md";
  // A link is listed under its own name and path with the content of its target, so real.md shows
  // up three times. The link out.md is left out altogether.
  EXPECT_EQ(d.payload("prompts_list", with_path({})).dump(),
            ojson::array({entry("abs", ws_dir() / "abs.md", nullptr, nullptr, "R\n", "workspace"),
                          entry("l", link, nullptr, nullptr, "R\n", "workspace"),
                          entry("real", ws_dir() / "real.md", nullptr, nullptr, "R\n", "workspace")})
                .dump());
  // The update is answered with the link's name and path, although the bytes end up in real.md.
  EXPECT_EQ(update(link, {{"content", "T\n"}}).dump(), entry("l", link, nullptr, nullptr, "T\n", "workspace").dump());
  // The link must still be a link with the same target. Replacing it by renaming a new file over
  // it would break this and leave real.md unchanged.
  EXPECT_EQ(fs::read_symlink(link), "real.md");
  EXPECT_EQ(read_file(ws_dir() / "real.md"), "T\n");
  EXPECT_EQ(d.payload("prompts_delete", with_path({{"promptPath", link.string()}})), true);
  // symlink_status does not follow links, so this asks about the link itself. The target must
  // outlive the deletion, as the next line checks.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(read_file(ws_dir() / "real.md"), "T\n");

  const auto out = ws_dir() / "out.md";
  const std::string not_within = "Prompt path is not within allowed directories.";
  // A direct request for the link must be refused as well, since a caller can name a path that the
  // listing does not show.
  EXPECT_EQ(update(out, {{"content", "overwritten"}}), "error: " + not_within);
  EXPECT_EQ(d.error("prompts_delete", with_path({{"promptPath", out.string()}})), not_within);
  EXPECT_EQ(d.error("prompts_move", with_path({{"promptPath", out.string()}, {"scope", "global"}})), not_within);
  EXPECT_EQ(read_file(shared), "---\ndescription: \"shared\"\n---\nS\n");
  EXPECT_TRUE(fs::is_symlink(out));
  // Looks for the entry itself, so even a dangling link moved to the global folder would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(global_dir() / "out.md")));
}

// Equal paths can be spelled in several ways, and the answers must use the one spelling that the
// listing gives, so that a client can match them.
TEST_F(Prompts, APathThroughALinkedFolderOrDotPiecesActsOnTheListedPath) {
  create("workspace", "a", "a0");
  fs::create_directory_symlink(ws_dir(), d.root / "plink");
  const auto listed = ws_dir() / "a.md";
  // The spellings go through a linked folder outside the workspace, through "." and through "..".
  // All three lead to the same file.
  const std::vector<std::string> ways = {
      (d.root / "plink" / "a.md").string(),
      ws_dir().string() + "/./a.md",
      (d.ws / ".pallix" / "prompts" / ".." / "prompts" / "a.md").string(),
  };
  int n = 0;
  for (const auto& way : ways) {
    // Each round writes a different text, a1 to a3, so an update that silently did nothing would
    // be caught by the content in the answer.
    auto content = "a" + std::to_string(++n);
    EXPECT_EQ(update(way, {{"content", content}}).dump(), entry("a", listed, nullptr, nullptr, content, "workspace").dump())
        << way;
  }
  EXPECT_EQ(read_file(listed), "a3");
  auto moved = d.payload("prompts_move", with_path({{"promptPath", ways[0]}, {"scope", "global"}}));
  EXPECT_EQ(moved.dump(), entry("a", global_dir() / "a.md", nullptr, nullptr, "a3", "global").dump());
  // Moving a prompt through the linked folder takes the file away and leaves the folder link
  // usable.
  EXPECT_TRUE(fs::is_directory(d.root / "plink"));
}

// Works on the text functions alone, with no files or dispatcher.
TEST(PromptFile, ParseReadsTheFrontMatterLines) {
  struct Case {
    std::string text;
    std::optional<std::string> description, hint;
    std::string body;
  };
  // The opening fence must be the first line, and without a closing one the whole text is body.
  // Keys match in any case, and the hint key may use a hyphen, an underscore or camel case.
  // Comments, blank lines and lines without a colon are skipped, and an empty second description
  // does not replace the first. In the last case the two backslashes stay two, because the reader
  // unescapes \" but does not join a doubled backslash.
  const std::vector<Case> cases = {
      {"---\r\nDescription: ' Fix it '\r\nargument_hint: <path>\r\n---\r\nBody line\r\n", "Fix it", "<path>", "Body line\r\n"},
      {"---\ndescription: x\nbody without a closing line\n", {}, {}, "---\ndescription: x\nbody without a closing line\n"},
      {"plain text\n---\n", {}, {}, "plain text\n---\n"},
      {"", {}, {}, ""},
      {"---\n# description: commented\n\ndescription: \"a\\\"b\"\nargumentHint: h\n---\n", "a\"b", "h", ""},
      {"---\ndescription: first\ndescription: ''\nno colon here\nother: x\n  ---  \nafter", "first", {}, "after"},
      {"---\nargument-hint: \"\\\\\"\n---", {}, "\\\\", ""},
  };
  for (const auto& c : cases) {
    auto parsed = prompts::parse_prompt_file(c.text);
    EXPECT_EQ(parsed.description, c.description) << c.text;
    EXPECT_EQ(parsed.argument_hint, c.hint) << c.text;
    EXPECT_EQ(parsed.body, c.body) << c.text;
  }
  // What the writer escapes, the reader gives back exactly.
  for (std::string value : {"say \"hi\"", "back\\slash", "\\\"", "'single'", "\"", "trail\\"}) {
    auto parsed = prompts::parse_prompt_file(prompts::render_prompt_file(value, value, "b"));
    EXPECT_EQ(parsed.description, value);
    EXPECT_EQ(parsed.argument_hint, value);
    EXPECT_EQ(parsed.body, "b");
  }
}

// Argument structs can be given as an object with named fields or as an array in field order, and
// the error messages carry the position in the JSON text.
TEST(PromptArgs, ReadersTakeObjectAndArrayForms) {
  namespace sj = util::strict_json;
  // Turns any reader's result into text, so one table can hold readers with different result
  // types. A JSON syntax error gets the prefix "parse: " to tell it from a reader's refusal.
  auto read = [](auto reader, const std::string& text) -> std::string {
    auto value = sj::parse(text);
    if (!value) return "parse: " + value.error().render();
    auto r = reader(*value);
    if (!r) return util::arg_record::message(r.error());
    return "ok";
  };
  // The parse result is used unchecked, so text must be valid JSON. If the reader refuses, the
  // failure is recorded and empty arguments are returned so that the test can go on.
  auto create = [](const std::string& text) {
    auto r = prompts::read_prompts_create_args(*sj::parse(text));
    EXPECT_TRUE(r) << text;
    return r ? *r : prompts::PromptsCreateArgs{};
  };
  // The array order is path, scope, name, description, hint, content. A null in an optional place
  // becomes nullopt.
  auto a = create(R"(["/w", "workspace", "n", null, "<h>", "c"])");
  EXPECT_EQ(std::tie(a.path, a.scope, a.name, a.content), std::tie("/w", "workspace", "n", "c"));
  EXPECT_EQ(a.description, std::nullopt);
  EXPECT_EQ(a.argument_hint, "<h>");
  // In the object form the order of keys is free and the unknown key "extra" is ignored.
  auto o = create(R"({"content": "c", "name": "n", "scope": "global", "path": "/w", "description": "d", "extra": 1})");
  EXPECT_EQ(std::tie(o.path, o.scope, o.name, o.content), std::tie("/w", "global", "n", "c"));
  EXPECT_EQ(o.description, "d");

  // The nested updates can be an array too, in the order name, description, hint, content, even
  // when the outer value is one.
  auto u = prompts::read_prompt_update_args(*sj::parse(R"(["/w", "/w/p.md", [null, "d", null, "c"]])"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->prompt_path, "/w/p.md");
  EXPECT_EQ(u->updates.name, std::nullopt);
  EXPECT_EQ(u->updates.description, "d");
  EXPECT_EQ(u->updates.content, "c");
  auto m = prompts::read_prompt_move_args(*sj::parse(R"({"path": "/w", "promptPath": "/w/p.md", "scope": "global"})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->scope, "global");

  struct Case {
    std::string got, expected;
  };
  // A missing field or a wrong length points to the start of the value, column 1. A wrong type
  // points to the offending value: in the second case the 5 is the 43rd character, and inside the
  // nested updates of a later case it is the 56th. An empty updates object is accepted because all
  // of its fields are optional.
  const std::vector<Case> cases = {
      {read(prompts::read_prompts_create_args, R"({"path": "/w", "scope": "global", "name": "n"})"),
       "missing field `content` at line 1 column 1"},
      {read(prompts::read_prompts_create_args, R"({"path": "/w", "scope": "global", "name": 5, "content": ""})"),
       "invalid type: integer `5`, expected a string at line 1 column 43"},
      {read(prompts::read_prompts_create_args, R"(["/w", "global"])"),
       "invalid length 2, expected struct PromptsCreateArgs with 6 elements at line 1 column 1"},
      {read(prompts::read_prompt_path_args, R"({"path": "/w"})"), "missing field `promptPath` at line 1 column 1"},
      {read(prompts::read_prompt_path_args, R"(["/w", "/w/p.md"])"), "ok"},
      {read(prompts::read_prompt_path_args, "42"), "invalid type: integer `42`, expected struct PromptPathArgs at line 1 column 1"},
      {read(prompts::read_prompt_update_args, R"({"path": "/w", "promptPath": "/p"})"), "missing field `updates` at line 1 column 1"},
      {read(prompts::read_prompt_update_args, R"({"path": "/w", "promptPath": "/p", "updates": {"name": 5}})"),
       "invalid type: integer `5`, expected a string at line 1 column 56"},
      {read(prompts::read_prompt_updates, R"({})"), "ok"},
      {read(prompts::read_prompt_move_args, R"(["/w", "/p"])"),
       "invalid length 2, expected struct PromptMoveArgs with 3 elements at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace

// The slash command listing through the loopback bridge and the real
// dispatcher, over one tree of command and skill folders laid out like the
// agents keep them, in a temporary HOME with a real app.db.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "slash_commands/front_matter.hpp"
#include "support/workspace_desk.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using testing_support::write_file;

// Key order matters here, because ordered_json keeps insertion order and the rows are compared as
// dumped text; a null description or hint stays in the row as null.
ojson entry(const std::string& name, const json& description, const json& hint, const std::string& source,
            const std::string& kind) {
  return ojson{{"name", name}, {"description", description}, {"argumentHint", hint}, {"source", source}, {"kind", kind}};
}

class SlashCommands : public ::testing::Test {
 protected:
  ojson list() { return d.payload("list_slash_commands", {{"path", d.ws.string()}}); }
  // One row to a line, so a failed comparison shows the differing entry, and a row out of order
  // fails as surely as a wrong one.
  std::string dump_rows(const ojson& list) {
    std::string out;
    for (const auto& e : list) out += e.dump() + "\n";
    return out;
  }

  // Must stay the first member: the three paths below are initialised from it in declaration
  // order.
  testing_support::WorkspaceDesk d{"slash"};
  const fs::path W = d.ws;
  const fs::path H = d.home;
  const fs::path C = d.app_home / "codex-home";
};

TEST_F(SlashCommands, OneTreeOfCommandsAndSkills) {
  // Commands: the first root that gives a name wins, ignoring case.
  write_file(W / ".claude/commands/review.md", "---\ndescription: from claude\n---\n");
  // Clashes with review.md above despite the capital R; the listing keeps the .claude row, "from
  // claude".
  write_file(W / ".agents/commands/Review.md", "---\ndescription: from agents\n---\n");
  write_file(W / ".claude/commands/Deploy.md", "deploy it");
  // The workspace's Deploy.md wins over this one, and the listed name keeps the winner's spelling,
  // "Deploy".
  write_file(H / ".claude/commands/deploy.md", "the user's deploy");
  write_file(H / ".claude/commands/global-only.md", "---\nargument-hint: <x>\n---\n");
  // Folders below a root become prefixes joined by a colon: git/commit.md is listed as git:commit.
  write_file(W / ".claude/commands/git/commit.md", "commit");
  // A name in the front matter replaces the whole derived name, folder prefix included, and loses
  // its leading slash: git:push becomes ship.
  write_file(W / "commands/git/push.md", "---\nname: \"/ship\"\n---\n");
  // A readme is no command at any depth or in any case of its extension, nor is a file without the
  // .md ending; none of these has an expected row.
  write_file(W / "commands/README.md", "readme");
  write_file(W / "commands/sub/readme.MD", "readme");
  write_file(W / "commands/notes.txt", "notes");
  // The byte 0xFF can't occur in UTF-8, and a file that fails to decode is left out without
  // spoiling the rest of the listing.
  write_file(W / "commands/bad.md", "not \xff UTF-8");
  // Without a closing line the front matter counts for nothing: the command is still listed under
  // its file name, with a null description.
  write_file(W / ".codex/commands/open.md", "---\ndescription: never closed\n");
  write_file(W / ".agent/commands/fold.md",
             "---\ndescription: >\n  first line\n\n  second line\nargument-hint: <n>\n---\nbody");
  // A link back up ends the descent; special files and a 2 GiB sparse file are never read.
  write_file(W / ".commands/inner/i.md", "i");
  // The link leads from inner back to .commands, so following it would find inner again without
  // end; inner:i must appear exactly once.
  fs::create_directory_symlink("..", W / ".commands/inner/x");
  fs::create_symlink("/dev/zero", W / "commands/zero.md");
  // Opening a FIFO for reading blocks until a writer comes, so a listing that tried it would hang
  // the test, just as reading /dev/zero would never finish.
  ASSERT_EQ(::mkfifo((W / "commands/fifo.md").c_str(), 0600), 0);
  write_file(W / "commands/sparse.md", "");
  fs::resize_file(W / "commands/sparse.md", std::uintmax_t{2} << 30);

  // Skills: four levels below a root at the most, hidden and build folders passed over.
  write_file(W / ".claude/skills/pdf/SKILL.md", "---\ndescription: PDF\nargument-hint: <file>\n---\n");
  // A SKILL.md lying directly in the root names no skill folder and gives no row, whatever its
  // front matter says.
  write_file(W / ".claude/skills/SKILL.md", "---\nname: not-a-skill\n---\n");
  // The pair marks the depth limit: a/b/c/deep4 is four levels below the root and listed,
  // a/b/c/d/deep5 is five and not.
  write_file(W / ".claude/skills/a/b/c/deep4/SKILL.md", "");
  write_file(W / ".claude/skills/a/b/c/d/deep5/SKILL.md", "");
  write_file(W / ".claude/skills/.hidden/h/SKILL.md", "");
  write_file(W / ".claude/skills/node_modules/n/SKILL.md", "");
  write_file(W / ".claude/skills/target/t/SKILL.md", "");
  // Names compete only within a kind, so this skill stands beside the command Deploy.
  write_file(W / ".claude/skills/deploy/SKILL.md", "");
  write_file(W / "skills/bare/skill.md", "");
  write_file(W / ".skills/named/SKILL.md", "---\nname: /renamed\n---\n");
  write_file(W / ".cursor/skills/fifo-skill/skill.md", "");
  // Writing and removing the file leaves just its folder behind, which mkfifo needs because it
  // creates no parents.
  fs::remove(W / ".cursor/skills/fifo-skill/skill.md");
  ASSERT_EQ(::mkfifo((W / ".cursor/skills/fifo-skill/SKILL.md").c_str(), 0600), 0);
  // Listed although .system is a dot folder, unlike .hidden above; skills from here count as
  // global, those under plugins/cache as plugin.
  write_file(C / "skills/.system/sys/SKILL.md", "");
  write_file(C / "plugins/cache/acme/tool/1.0/skills/lint/SKILL.md", "---\ndescription: lints\n---\n");
  write_file(H / ".agents/skills/mine/SKILL.md", "");

  // Commands come first, then skills, each in name order. The pdf row has a null hint although its
  // file sets one: hints are reported for commands only.
  const ojson expected = {
      entry("Deploy", nullptr, nullptr, "workspace", "command"),
      entry("fold", "first line second line", "<n>", "workspace", "command"),
      entry("git:commit", nullptr, nullptr, "workspace", "command"),
      entry("global-only", nullptr, "<x>", "global", "command"),
      entry("inner:i", nullptr, nullptr, "workspace", "command"),
      entry("open", nullptr, nullptr, "workspace", "command"),
      entry("review", "from claude", nullptr, "workspace", "command"),
      entry("ship", nullptr, nullptr, "workspace", "command"),
      entry("bare", nullptr, nullptr, "workspace", "skill"),
      entry("deep4", nullptr, nullptr, "workspace", "skill"),
      entry("deploy", nullptr, nullptr, "workspace", "skill"),
      entry("lint", "lints", nullptr, "plugin", "skill"),
      entry("mine", nullptr, nullptr, "global", "skill"),
      entry("pdf", "PDF", nullptr, "workspace", "skill"),
      entry("renamed", nullptr, nullptr, "workspace", "skill"),
      entry("sys", nullptr, nullptr, "global", "skill"),
  };
  EXPECT_EQ(dump_rows(list()), dump_rows(expected));
}

TEST_F(SlashCommands, ClaudeHomeInsideTheWorkspaceIsListedOnceAsWorkspace) {
  write_file(W / ".claude/commands/only.md", "---\ndescription: once\n---\n");
  write_file(W / ".claude/skills/sk/SKILL.md", "");
  // Now the workspace root and the Claude home are the same folder, reached two ways; the
  // workspace must claim both entries and no global copy may follow.
  platform::env::set("CLAUDE_CONFIG_DIR", (W / ".claude").string());
  EXPECT_EQ(dump_rows(list()), dump_rows(ojson{entry("only", "once", nullptr, "workspace", "command"),
                                               entry("sk", nullptr, nullptr, "workspace", "skill")}));
}

TEST_F(SlashCommands, NothingToListAndAnUnregisteredPath) {
  EXPECT_EQ(list(), ojson::array());
  const auto other = d.root / "other";
  fs::create_directories(other / ".claude/commands");
  // A real command lies in the unregistered folder, so the error can't be mistaken for an empty
  // listing.
  write_file(other / ".claude/commands/x.md", "x");
  EXPECT_EQ(d.error("list_slash_commands", {{"path", other.string()}}),
            "path is outside the registered workspaces: " + other.string());
  EXPECT_EQ(d.error("list_slash_commands", json::object()),
            "invalid args `path` for command `list_slash_commands`: command list_slash_commands missing required key path");
}

TEST(CommandMeta, FrontMatterOfCommandFiles) {
  struct Case {
    std::string text;
    std::optional<std::string> name, description, hint;
  };
  // An empty optional means the key was absent or came to nothing. The second case keeps "earlier"
  // because the later block has no lines; in the third an indented --- closes the front matter, so
  // the name after it is ignored. Keys match in any case, and argument_hint and argumenthint both
  // set the hint.
  const std::vector<Case> cases = {
      {"---\nname: ' x '\ndescription: |-\n\tone\n   two\n---\n", "x", "one two", {}},
      {"---\ndescription: earlier\ndescription: >\nargument_hint: h\n---\n", {}, "earlier", "h"},
      {"---\ndescription: >+\n  block\n  ---\nname: after-the-closing-line\n", {}, "block", {}},
      {"---\nName: n\nargumenthint: \"a \\\"q\\\"\"\n# name: commented\n---", "n", {}, "a \"q\""},
      {"---\nname: n\ndescription: no closing line\n", {}, {}, {}},
      {"no front matter\nname: n\n", {}, {}, {}},
      {"---\r\nname:   \r\ndescription: ''\r\n---\r\n", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto meta = slash_commands::parse_command_meta(c.text);
    EXPECT_EQ(meta.name, c.name) << c.text;
    EXPECT_EQ(meta.description, c.description) << c.text;
    EXPECT_EQ(meta.argument_hint, c.hint) << c.text;
  }
}

}  // namespace

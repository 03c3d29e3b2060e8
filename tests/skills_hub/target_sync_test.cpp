// Placing skills in the agents' folders and taking them out, called directly
// over real folders and links in a temporary HOME: links and the copy
// fallback, origin folders, the three Antigravity folders, refused paths, and
// a user's own folder of the same name never replaced nor deleted.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/dir_link.hpp"
#include "platform/env.hpp"
#include "skills_hub/fsutil.hpp"
#include "skills_hub/services.hpp"
#include "skills_hub/target_sync.hpp"
#include "skills_hub/hub_test_home.hpp"
#include "support/privileges.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = skills_hub::target_sync;
using ojson = nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::write_file;

// Turns a result into one string, so a single comparison pins both the error code and its message
// and a failed check prints them. A success gives "<ok>", a failure the form "code: message".
std::string status_text(const skills_hub::Status& s) {
  if (s) return "<ok>";
  auto e = skills_hub::error_code(s.error());
  return e.code + ": " + e.message;
}

// Uses lstat, so a link is examined itself and not what it points to. A path that cannot be
// examined gives 0.
ino_t inode_of(const fs::path& p) {
  // The word struct is needed here, because the function of the same name hides the type.
  struct ::stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Adds to the base home the paths and small helpers that the tests below share. The path members
// build on home, which the base class has already set up by the time they are initialised.
class SyncHome : public skills_hub_tests::HubHome {
 protected:
  SyncHome() : HubHome("hub-sync") {}
  // Writes only SKILL.md and returns the skill's folder, which tests then compare with link
  // targets. The name may be nested, as in "group/inner".
  fs::path managed(const std::string& dir, const std::string& body = "---\nname: pdf\n---\nhub copy\n") {
    write_file(hub / "managed" / dir / "SKILL.md", body);
    return hub / "managed" / dir;
  }
  // Writes the whole registry in one go, with no repos. Only the test about an imported skill's
  // origin calls it.
  void registry(const ojson& skills) { write_file(hub / "registry.json", ojson{{"repos", ojson::array()}, {"skills", skills}}.dump()); }
  static std::vector<std::string> ids(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }
  // Compares rows as text, so the order of keys counts too: ordered_json keeps them as they were
  // inserted.
  static std::string rows(const std::vector<ojson>& r) { return ojson(r).dump(); }

  // These paths are fixed when the fixture is built. Setting a folder variable later in a test
  // does not move them.
  const fs::path hub = home / ".orvane-desk" / "skills-hub";
  const fs::path claude = home / ".claude" / "skills";
  const fs::path kimi = home / ".kimi-code" / "skills";
};

TEST_F(SyncHome, LinksCopiesAndTheirReplacement) {
  const fs::path source = managed("pdf");
  ASSERT_EQ(status_text(ts::sync_skill_to_target("pdf", "claude")), "<ok>");
  ASSERT_TRUE(fs::is_symlink(claude / "pdf"));
  EXPECT_EQ(fs::read_symlink(claude / "pdf"), source);
  // A relative link target would be resolved from the folder that holds the link, so the stored
  // path has to be absolute.
  EXPECT_TRUE(source.is_absolute());
  // Again over its own link: still the link.
  EXPECT_EQ(status_text(ts::sync_skill_to_target("pdf", "claude")), "<ok>");
  EXPECT_TRUE(fs::is_symlink(claude / "pdf"));

  // Links cannot be made: a copy, which the next sync replaces.
  platform::fail_dir_links_for_tests(EPERM);
  // kimi has not been synced yet, so this copy goes to a free place and the link made for claude
  // plays no part.
  ASSERT_EQ(status_text(ts::sync_skill_to_target("pdf", "kimi")), "<ok>");
  ASSERT_FALSE(fs::is_symlink(kimi / "pdf"));
  EXPECT_EQ(read_file(kimi / "pdf" / "SKILL.md"), read_file(source / "SKILL.md"));
  // Held open, the first copy's file keeps its inode number from coming back.
  const ino_t first = inode_of(kimi / "pdf" / "SKILL.md");
  std::ifstream held(kimi / "pdf" / "SKILL.md");
  ASSERT_EQ(status_text(ts::sync_skill_to_target("pdf", "kimi")), "<ok>");
  // Both copies have the same content, so only a changed inode shows that the file was made anew
  // and not left in place.
  EXPECT_NE(inode_of(kimi / "pdf" / "SKILL.md"), first);
  EXPECT_EQ(read_file(kimi / "pdf" / "SKILL.md"), read_file(source / "SKILL.md"));

  // An update changed the managed copy: the older copy is the hub's by the hash
  // the caller names, and by nothing else.
  const std::string old_hash = skills_hub::fsutil::content_hash(source);
  write_file(source / "extra.md", "new in this version");
  EXPECT_EQ(status_text(ts::sync_skill_to_target("pdf", "kimi")),
            "conflict: Skill folder not placed by the hub is in the way: " + (kimi / "pdf").string());
  // The refusal must leave the older copy as it was, not half updated.
  EXPECT_FALSE(fs::exists(kimi / "pdf" / "extra.md"));
  // The first inner list holds the hashes of versions to accept as the hub's own. With the old
  // hash named there, the call that has just ended in a conflict goes through.
  ASSERT_EQ(status_text(ts::sync_skill_to_target("pdf", "kimi", {{old_hash}, {}})), "<ok>");
  EXPECT_EQ(read_file(kimi / "pdf" / "extra.md"), "new in this version");
  platform::fail_dir_links_for_tests(0);

  // A dangling link left behind is replaced by a live one.
  fs::create_directories(home / ".grok" / "skills");
  // The folder root / "gone" is never created, so the link exists while its target does not. A
  // check that follows links would call the place free.
  fs::create_directory_symlink(root / "gone", home / ".grok" / "skills" / "pdf");
  EXPECT_EQ(status_text(ts::sync_skill_to_target("pdf", "grok")), "<ok>");
  EXPECT_EQ(fs::read_symlink(home / ".grok" / "skills" / "pdf"), source);

  // All three Antigravity folders.
  ASSERT_EQ(status_text(ts::sync_skill_to_target("pdf", "agy")), "<ok>");
  for (auto* dir : {".gemini/antigravity-cli", ".gemini/antigravity", ".gemini/antigravity-ide"})
    EXPECT_EQ(fs::read_symlink(home / dir / "skills" / "pdf"), source) << dir;
}

// Each round sets one variable, places the skill, finds it, removes it and unsets the variable.
// The rounds depend on that clean-up, because pi and omp read the same variable and use the same
// folder.
TEST_F(SyncHome, FoldersMovedByTheEnvironment) {
  const fs::path source = managed("pdf");
  // The value is what the variable is set to, the folder where skills must then land. Three
  // targets add only "skills" to the value, while opencode adds its own name first: root/xdg
  // becomes root/xdg/opencode/skills.
  const struct {
    const char* target;
    const char* variable;
    fs::path value, folder;
  } moved[] = {
      {"claude", "CLAUDE_CONFIG_DIR", root / "cc", root / "cc" / "skills"},
      {"pi", "PI_CODING_AGENT_DIR", root / "pi-dir", root / "pi-dir" / "skills"},
      {"omp", "PI_CODING_AGENT_DIR", root / "pi-dir", root / "pi-dir" / "skills"},
      {"opencode", "XDG_CONFIG_HOME", root / "xdg", root / "xdg" / "opencode" / "skills"},
  };
  for (auto& [target, variable, value, folder] : moved) {
    platform::env::set(variable, value.string());
    ASSERT_EQ(status_text(ts::sync_skill_to_target("pdf", target)), "<ok>") << target;
    EXPECT_EQ(fs::read_symlink(folder / "pdf"), source) << target;
    EXPECT_TRUE(ts::is_present_in_target("pdf", target));
    EXPECT_EQ(rows(ts::remove_from_targets("pdf", std::vector<std::string>{target})),
              ojson::array({{{"target", target}, {"ok", true}, {"kept", false}, {"error", nullptr}}}).dump());
    EXPECT_FALSE(fs::exists(folder)) << "the emptied skill folder is pruned";
    // Pruning stops at the skill folder. The configured folder above it stays, although nothing
    // else was put there.
    EXPECT_TRUE(fs::exists(folder.parent_path()));
    platform::env::unset(variable);
  }
}

TEST_F(SyncHome, RefusalsAndRows) {
  managed("pdf");
  managed("group/inner");
  // The same wording comes back as internal here and as invalid_input from validate_targets
  // further down.
  EXPECT_EQ(status_text(ts::sync_skill_to_target("pdf", "nope")), "internal: Unsupported target: nope");
  EXPECT_EQ(status_text(ts::sync_skill_to_target("ghost", "claude")), "internal: Managed skill not found: ghost");
  // This name would climb out of the managed folder, so it is refused as a name, with another
  // message than a skill that is simply absent.
  EXPECT_EQ(status_text(ts::sync_skill_to_target("../pdf", "claude")), "internal: Invalid skill directory: ../pdf");
  // A nested directory whose first piece in the target is a link.
  fs::create_directories(claude);
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", claude / "group");
  EXPECT_EQ(status_text(ts::sync_skill_to_target("group/inner", "claude")),
            "internal: Invalid skill directory: group/inner");
  // Had the link been followed, inner would now lie in this outside folder.
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));

  // The unknown id stands in the middle on purpose: the target after it must still be served. A
  // row carries the bare message without the code, and all_ok turns false for one bad row.
  auto out = ts::sync_to_targets("pdf", ids({"codex", "nope", "claude"}));
  EXPECT_FALSE(out.all_ok);
  EXPECT_EQ(rows(out.rows), R"([{"target":"codex","ok":true,"error":null},)"
                            R"({"target":"nope","ok":false,"error":"Unsupported target: nope"},)"
                            R"({"target":"claude","ok":true,"error":null}])");
  // Target ids are compared by exact case: "claude" and "agents" pass, and "Claude" is the one
  // reported.
  EXPECT_EQ(status_text(ts::validate_targets(ids({"claude", "agents", "Claude"}))),
            "invalid_input: Unsupported target: Claude");
  EXPECT_EQ(status_text(ts::validate_targets(ids({"claude", "hermes"}))), "<ok>");

  // Removal where nothing was placed, for an unknown id, and of the last skill.
  EXPECT_EQ(rows(ts::remove_from_targets("pdf", ids({"kimi", "nope"}))),
            R"([{"target":"kimi","ok":true,"kept":false,"error":null},)"
            R"({"target":"nope","ok":true,"kept":false,"error":null}])");
  // Removes the link itself, not the folder it leads to. Left in place it would keep the skill
  // folder from becoming empty, and the pruning checked below could not happen.
  fs::remove(claude / "group");
  EXPECT_EQ(rows(ts::remove_from_targets("pdf", ids({"claude"}))),
            R"([{"target":"claude","ok":true,"kept":false,"error":null}])");
  EXPECT_FALSE(fs::exists(claude));
  EXPECT_TRUE(fs::exists(home / ".claude"));
  EXPECT_TRUE(fs::exists(hub / "managed" / "pdf" / "SKILL.md")) << "the managed copy is never touched";
}

TEST_F(SyncHome, AnImportedSkillsOriginStaysAsItIs) {
  write_file(claude / "mine" / "SKILL.md", "the user's original");
  managed("mine", "the hub's copy");
  registry(ojson::array({{{"id", "local:mine"}, {"directory", "Mine"}, {"sourcePath", (claude / "mine").string()}},
                         {{"id", "old"}, {"directory", "mine"}, {"sourcePath", "/elsewhere"}, {"trashedAt", 5}}}));
  // Asked for as MINE and found under Mine, so case does not matter. The trashed entry for the
  // same directory does not supply the answer, or it would be /elsewhere.
  EXPECT_EQ(ts::source_path_of("MINE"), claude / "mine");
  // The claude row is ok although nothing is placed there: that folder is where the skill came
  // from, so the original already serves. codex gets an ordinary link.
  EXPECT_EQ(rows(ts::sync_to_targets("mine", ids({"claude", "codex"})).rows),
            R"([{"target":"claude","ok":true,"error":null},{"target":"codex","ok":true,"error":null}])");
  EXPECT_FALSE(fs::is_symlink(claude / "mine"));
  EXPECT_EQ(read_file(claude / "mine" / "SKILL.md"), "the user's original");
  EXPECT_TRUE(fs::is_symlink(home / ".orvane-desk" / "codex-home" / "skills" / "mine"));
  // The origin outranks even Removal::Anything, and the row says so with kept set to true.
  EXPECT_EQ(rows(ts::remove_from_targets("mine", ids({"claude", "codex"}), ts::Removal::Anything)),
            R"([{"target":"claude","ok":true,"kept":true,"error":null},)"
            R"({"target":"codex","ok":true,"kept":false,"error":null}])");
  EXPECT_EQ(read_file(claude / "mine" / "SKILL.md"), "the user's original");
}

TEST_F(SyncHome, AUsersOwnFolderIsNeverTheHubs) {
  const fs::path source = managed("pdf");
  // Carries the same name in its front matter as the managed copy but another body, so neither the
  // folder name nor the skill name may pass as proof of ownership.
  write_file(kimi / "pdf" / "SKILL.md", "---\nname: pdf\n---\nthe user's own\n");
  write_file(kimi / "pdf" / "notes.txt", "precious");
  const std::string in_the_way = "Skill folder not placed by the hub is in the way: " + (kimi / "pdf").string();
  // Run after the sync and again after the removal, since either could destroy the folder. The
  // extra file would be lost in a replacement even if SKILL.md came back.
  auto intact = [&] {
    EXPECT_EQ(read_file(kimi / "pdf" / "notes.txt"), "precious");
    EXPECT_FALSE(fs::is_symlink(kimi / "pdf"));
  };
  auto out = ts::sync_to_targets("pdf", ids({"kimi", "claude"}));
  EXPECT_EQ(rows(out.rows), ojson::array({{{"target", "kimi"}, {"ok", false}, {"error", in_the_way}},
                                          {{"target", "claude"}, {"ok", true}, {"error", nullptr}}})
                                .dump());
  intact();
  // Leaving a foreign folder alone is no failure: ok stays true and kept tells the caller that
  // something remains.
  EXPECT_EQ(rows(ts::remove_from_targets("pdf", ids({"kimi", "claude"}))),
            R"([{"target":"kimi","ok":true,"kept":true,"error":null},)"
            R"({"target":"claude","ok":true,"kept":false,"error":null}])");
  intact();
  // A plain file of that name is not the hub's either.
  write_file(home / ".grok" / "skills" / "pdf", "a file");
  EXPECT_EQ(rows(ts::remove_from_targets("pdf", ids({"grok"}))),
            R"([{"target":"grok","ok":true,"kept":true,"error":null}])");
  EXPECT_EQ(read_file(home / ".grok" / "skills" / "pdf"), "a file");

  // The hub's own: a copy equal to the managed one, a copy of a named older
  // version, a dangling link. Each is removed.
  const std::string older = [&] {
    write_file(root / "older" / "SKILL.md", "version one");
    return skills_hub::fsutil::content_hash(root / "older");
  }();
  const fs::path qoder = home / ".qoder" / "skills", hermes = home / ".hermes" / "skills";
  // A recursive copy creates the last folder of its destination but not the ones above it, so the
  // parents are made first.
  fs::create_directories(qoder);
  fs::create_directories(hermes);
  fs::copy(source, qoder / "pdf", fs::copy_options::recursive);
  fs::copy(root / "older", hermes / "pdf", fs::copy_options::recursive);
  fs::create_directories(home / ".agents" / "skills");
  fs::create_directory_symlink(root / "gone", home / ".agents" / "skills" / "pdf");
  EXPECT_EQ(rows(ts::remove_from_targets("pdf", ids({"qoder", "hermes", "agents"}), ts::Removal::OwnOnly, {{older}, {}})),
            R"([{"target":"qoder","ok":true,"kept":false,"error":null},)"
            R"({"target":"hermes","ok":true,"kept":false,"error":null},)"
            R"({"target":"agents","ok":true,"kept":false,"error":null}])");
  // Each of these folders held nothing but the skill, so removing it prunes the folder as well.
  for (auto& dir : {qoder, hermes, home / ".agents" / "skills"}) EXPECT_FALSE(fs::exists(dir)) << dir;
  // Without the named hash the older copy stays; an empty named hash names nothing.
  fs::create_directories(hermes);
  fs::copy(root / "older", hermes / "pdf", fs::copy_options::recursive);
  EXPECT_EQ(rows(ts::remove_from_targets("pdf", ids({"hermes"}), ts::Removal::OwnOnly, {{""}, {}})),
            R"([{"target":"hermes","ok":true,"kept":true,"error":null}])");
  // The same older copy that removal has just kept is replaced once its hash is named, and by a
  // link, because links work in this test.
  EXPECT_EQ(status_text(ts::sync_skill_to_target("pdf", "hermes", {{older}, {}})), "<ok>");
  EXPECT_TRUE(fs::is_symlink(hermes / "pdf"));

  // Deleting the user's copies on purpose removes whatever is there.
  EXPECT_EQ(rows(ts::remove_from_targets("pdf", ids({"kimi"}), ts::Removal::Anything)),
            R"([{"target":"kimi","ok":true,"kept":false,"error":null}])");
  EXPECT_FALSE(fs::exists(kimi / "pdf"));
}

TEST_F(SyncHome, WhatCannotBeRemovedIsReported) {
  const fs::path source = managed("pdf");
  ASSERT_EQ(status_text(ts::sync_skill_to_target("pdf", "claude")), "<ok>");
  // A privileged process ignores permission bits, and the removal below would then succeed.
  testing_support::WithoutPermissionBypass plain_user;
  if (!plain_user.active()) GTEST_SKIP() << "file permissions cannot be made to bind here";
  // Without write permission the entries can still be listed and reached, but none can be deleted
  // or added.
  fs::permissions(claude, fs::perms::owner_read | fs::perms::owner_exec);
  // Here kept is false because the link was the hub's to remove. The failure shows in ok and error
  // instead.
  EXPECT_EQ(rows(ts::remove_from_targets("pdf", ids({"claude"}))),
            R"([{"target":"claude","ok":false,"kept":false,"error":"copy still present"}])");
  // Neither a link nor a copy can take the old link's place.
  platform::fail_dir_links_for_tests(EPERM);
  EXPECT_EQ(status_text(ts::sync_skill_to_target("pdf", "claude")),
            "internal: Could not clear symbolic link before copy: " + (claude / "pdf").string());
  // Write permission comes back, since nothing inside the folder could be deleted without it.
  fs::permissions(claude, fs::perms::owner_all);
}

}  // namespace

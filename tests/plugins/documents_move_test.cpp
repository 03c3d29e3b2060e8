// The sensitive-folder rule, and the undo of a document move whose renames or
// save fail part way (put in through the move's steps: as root, permission
// bits fail nothing).
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "plugins/assets.hpp"
#include "plugins/storage.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace st = plugins::storage;
using testing_support::folder_names;
using testing_support::read_file;
using testing_support::write_file;

// Checks which folders are too sensitive to use, and that moving a plugin's documents either
// completes or leaves everything as it was. This fixture points HOME and CODEX_HOME into a scratch
// tree, so the folder rule is judged against known paths. The DocumentMove fixture stores two
// documents through the real write call, then runs select_location with steps whose rename or save
// can be replaced by a failing one. A move hides the old folder, installs a staged copy at the
// target and saves the state, and the tests break it at each of these points.
struct SensitiveFolders : ::testing::Test {
  void SetUp() override {
    fs::create_directories(home / ".config");
    fs::create_directories(root / "keys");
    // The link makes root/keys a credential folder although its own name says nothing of the kind
    // and it lies outside the home.
    fs::create_directory_symlink(root / "keys", home / ".gnupg");
    platform::env::set("HOME", home.string());
    platform::env::set("CODEX_HOME", (root / "codex-elsewhere").string());
  }
  void TearDown() override {
    // Environment overrides outlast the fixture, so without the reset later tests in this program
    // would see a home that is gone.
    platform::env::reset("HOME");
    platform::env::reset("CODEX_HOME");
  }
  testing_support::ScratchDir scratch{"sensitive"};
  // Members are initialised in declaration order, so scratch must come before root, and root
  // before home. Resolving the root first keeps links in the temporary path from spoiling path
  // comparisons.
  const fs::path root = fs::canonical(scratch.path());
  const fs::path home = root / "home";
};

TEST_F(SensitiveFolders, CredentialsTheHomeAndWhatHoldsThemAreRefused) {
  // The rule works in both directions: a path below a protected folder is refused, and so is one
  // that contains it, as .local is because of the keyrings underneath. Names are compared whole,
  // so .configs passes although .config does not. Most of these folders do not exist, and .ssh is
  // refused all the same.
  const std::pair<fs::path, bool> cases[] = {
      {"/", true},
      {home, true},
      {root, true},  // the home's parent
      {home / ".ssh", true},
      {home / ".aws/x", true},
      {home / ".orvane-desk", true},
      {home / ".orvane-desk/plugin-data", true},
      {home / ".claude", true},
      {home / ".config/x", true},
      {home / ".netrc", true},
      {home / ".local/share/keyrings", true},
      {home / ".local", true},
      {root / "keys/sub", true},  // where a credential link leads
      {root / "codex-elsewhere", true},
      {root / "codex-elsewhere/sessions", true},
      {"/proc", true},
      {"/sys/kernel", true},
      {"/dev", true},
      {home / "Pictures", false},
      {home / "projects/app", false},
      {home / ".configs", false},
      {root / "elsewhere", false},
  };
  for (const auto& [path, sensitive] : cases)
    EXPECT_EQ(plugins::assets::is_sensitive_directory(path), sensitive) << path;
}

// One plugin with two documents in the data root, about to move to a custom root.
struct DocumentMove : ::testing::Test {
  void SetUp() override {
    write_file(state_path, R"({"plugins":{"demo.docs":{"version":"1.0.0","enabled":true,"source":"local",)"
                           R"("permissions":["plugin.storage"],"quarantined":false,"lastError":null,"installedAt":1}}})");
    ASSERT_TRUE(st::write_text_atomic(state_path, roots, "demo.docs", "a.md", "A", std::nullopt));
    ASSERT_TRUE(st::write_text_atomic(state_path, roots, "demo.docs", "n/b.md", "B", std::nullopt));
    // Taken after the writes, so it includes whatever they changed in the state file, and a failed
    // move must restore exactly this text.
    state_before = read_file(state_path);
  }
  // The default steps, but the rename out of a path whose name starts with
  // one of `failing` fails.
  st::MigrationSteps failing_renames(std::vector<std::string> failing, bool save_fails = false) {
    st::MigrationSteps steps = st::default_migration_steps();
    auto rename = steps.rename;
    // Both values are captured by copy because the returned steps outlive this function. The
    // prefix is tested on the source's file name: "demo.docs" matches the old folder but not
    // ".demo.docs.pallix-stage-", which begins with a dot, so the undo's own renames still work.
    steps.rename = [rename, failing](const fs::path& from, const fs::path& to) {
      for (const auto& f : failing)
        if (from.filename().string().starts_with(f)) return std::make_error_code(std::errc::io_error);
      return rename(from, to);
    };
    // The replacement fails without writing, as a full disk would, after the renames are already
    // done.
    if (save_fails)
      steps.save = [](const fs::path&, const plugins::PluginsState&) -> util::Status { return util::fail("disk full"); };
    return steps;
  }
  // The exact list of names matters as much as the contents: it shows that no hidden or staged
  // folder is left beside the original.
  void expect_unmoved(const std::string& label) {
    EXPECT_EQ(read_file(old_dir / "a.md"), "A") << label;
    EXPECT_EQ(read_file(old_dir / "n/b.md"), "B") << label;
    EXPECT_EQ(read_file(state_path), state_before) << label;
    EXPECT_EQ(folder_names(roots.data / "plugin-data"), (std::vector<std::string>{".demo.docs.documents.lock", "demo.docs"}))
        << label;
  }

  testing_support::ScratchDir scratch{"doc-move"};
  const fs::path root = fs::canonical(scratch.path());
  const fs::path state_path = root / "app" / "plugins.json";
  // The first root is the data root, the second the program root; old_dir and new_dir repeat the
  // layout plugin-data/id that is used below each root.
  const st::StorageRoots roots{root / "app", root / "program"};
  const fs::path custom = root / "custom";
  const fs::path old_dir = root / "app" / "plugin-data" / "demo.docs";
  const fs::path new_dir = custom / "plugin-data" / "demo.docs";
  std::string state_before;
};

TEST_F(DocumentMove, EachFailingStepIsUndone) {
  // Taken from the standard library, so the expected text matches the platform's wording.
  const std::string io = std::make_error_code(std::errc::io_error).message();
  struct Case {
    std::string label;
    std::vector<std::string> failing;
    bool save_fails;
    bool target_exists;
    std::string error;
  };
  // The hide case has no target folder because an existing one is also called demo.docs and would
  // match the same prefix. The other two start with an empty target, which has to be put back by
  // the undo.
  const Case cases[] = {
      {"hide", {"demo.docs"}, false, false, "hide " + old_dir.string() + ": " + io},
      {"install target", {".demo.docs.pallix-stage-"}, false, true, "install target " + new_dir.string() + ": " + io},
      {"save", {}, true, true, "disk full"},
  };
  for (const auto& c : cases) {
    if (c.target_exists) fs::create_directories(new_dir);
    auto moved = st::select_location(state_path, roots, "demo.docs", st::StorageLocationKind::Custom, custom.string(),
                                     failing_renames(c.failing, c.save_fails));
    ASSERT_FALSE(moved) << c.label;
    EXPECT_EQ(moved.error(), c.error) << c.label;
    expect_unmoved(c.label);
    // The lock file stays at the target after a failed move. The plugin's folder may be there only
    // if it was before, and then it must still be empty.
    std::vector<std::string> left{".demo.docs.documents.lock"};
    if (c.target_exists) left.push_back("demo.docs");
    EXPECT_EQ(folder_names(custom / "plugin-data"), left) << c.label;
    if (c.target_exists) {
      EXPECT_TRUE(folder_names(new_dir).empty()) << c.label;
    }
    // Clears the target and its lock so that the next case starts from nothing.
    fs::remove_all(custom);
  }

  // Setting the empty target aside fails: the old folder is back.
  fs::create_directories(new_dir);
  st::MigrationSteps steps = st::default_migration_steps();
  auto rename = steps.rename;
  steps.rename = [&](const fs::path& from, const fs::path& to) {
    // Compares the whole path, since old_dir and new_dir have the same file name and the hiding of
    // the old folder must succeed first.
    if (from == new_dir) return std::make_error_code(std::errc::io_error);
    return rename(from, to);
  };
  auto moved = st::select_location(state_path, roots, "demo.docs", st::StorageLocationKind::Custom, custom.string(), steps);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "stage existing target " + new_dir.string() + ": " + io);
  expect_unmoved("stage existing target");
  EXPECT_EQ(folder_names(custom / "plugin-data"), (std::vector<std::string>{".demo.docs.documents.lock", "demo.docs"}));
}

TEST_F(DocumentMove, AFailingUndoIsReportedWithItsCause) {
  const std::string io = std::make_error_code(std::errc::io_error).message();
  // Counts renames: the first hides the old folder and the second installs the staged copy, as no
  // target exists here. Then the save fails, and from the third rename on the undo fails too.
  int renames = 0;
  st::MigrationSteps steps = st::default_migration_steps();
  auto rename = steps.rename;
  steps.rename = [&](const fs::path& from, const fs::path& to) {
    // The three renames of the move go through; every undo fails.
    if (++renames > 2) return std::make_error_code(std::errc::io_error);
    return rename(from, to);
  };
  steps.save = [](const fs::path&, const plugins::PluginsState&) -> util::Status { return util::fail("disk full"); };
  auto moved =
      st::select_location(state_path, roots, "demo.docs", st::StorageLocationKind::Custom, custom.string(), steps);
  ASSERT_FALSE(moved);
  // The save's error comes first, as the cause. Both undo steps are listed after it, so the second
  // was tried although the first had failed.
  EXPECT_EQ(moved.error(), "disk full; rollback failed: remove installed target: " + io + "; restore old root: " + io);
  EXPECT_EQ(read_file(state_path), state_before);
  // The documents stay whole where the undo stopped: installed, and the old folder under its dotted name.
  EXPECT_EQ(read_file(new_dir / "a.md"), "A");
  // Index 1 relies on sorted names: the lock's ".demo.docs.d" comes before ".demo.docs.p".
  auto left = folder_names(roots.data / "plugin-data");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[1].starts_with(".demo.docs.pallix-old-")) << left[1];
  EXPECT_EQ(read_file(roots.data / "plugin-data" / left[1] / "n/b.md"), "B");
}

// The program root, given to the move as the commands compute it.
TEST_F(DocumentMove, ToTheProgramRootAndBack) {
  auto moved = st::select_location(state_path, roots, "demo.docs", st::StorageLocationKind::Program, std::nullopt);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->display_path, (roots.program / "plugin-data" / "demo.docs").string());
  EXPECT_EQ(read_file(roots.program / "plugin-data" / "demo.docs" / "n/b.md"), "B");
  EXPECT_FALSE(fs::exists(old_dir));
  EXPECT_EQ(nlohmann::json::parse(read_file(state_path))["documentStorage"],
            nlohmann::json::parse(R"({"demo.docs":{"kind":"program","customPath":null}})"));
  // The read finds the document through the location saved in the state file, not through a path
  // given by the caller.
  auto text = st::read_text(state_path, roots, "demo.docs", "a.md");
  // Two layers are checked: the outer one holds an error, the inner one is empty when there is no
  // document.
  ASSERT_TRUE(text && *text);
  EXPECT_EQ((*text)->content, "A");
  ASSERT_TRUE(st::select_location(state_path, roots, "demo.docs", st::StorageLocationKind::Data, std::nullopt));
  EXPECT_EQ(read_file(old_dir / "a.md"), "A");
  // A completed move leaves no copy behind at the place it came from.
  EXPECT_FALSE(fs::exists(roots.program / "plugin-data" / "demo.docs"));
}

}  // namespace

// A document is read back whole under a cap: one above it is never written,
// so what a plugin stored it can always read again.
TEST_F(DocumentMove, ADocumentAboveTheReadCapIsRefusedAndTheOldOneKept) {
  // 16 shifted left by 20 is 16777216 bytes, the number in the message. The limit is inclusive:
  // one byte more is refused, while exactly this size is written and read back.
  constexpr std::size_t kCap = std::size_t(16) << 20;
  auto over = st::write_text_atomic(state_path, roots, "demo.docs", "a.md", std::string(kCap + 1, 'x'), std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "a.md: larger than 16777216 bytes");
  EXPECT_EQ(read_file(old_dir / "a.md"), "A");
  auto at_cap = st::write_text_atomic(state_path, roots, "demo.docs", "c.md", std::string(kCap, 'x'), std::nullopt);
  ASSERT_TRUE(at_cap && at_cap->written);
  auto back = st::read_text(state_path, roots, "demo.docs", "c.md");
  // error() is read only on failure, because a successful result holds none.
  ASSERT_TRUE(back && *back) << (back ? "" : back.error());
  EXPECT_EQ((*back)->content.size(), kCap);
}

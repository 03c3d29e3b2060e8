// The private Codex home at start-up, with fixture profile folders.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvane/orvane.hpp"
#include "orvane_fixture.hpp"
#include "platform/env.hpp"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// This header is shorter than the one a save writes today. Both begin with the same words up to
// 自动生成, so a file with either wording has to be recognised as generated.
const std::string kGenerated = "# 此文件由 Orvane Desk 客户端自动生成，请勿手动修改。\nmodel = \"old\"\n";

// The profile folder plays the user's home, so the developer's real .codex is not touched. The
// base is built first, which lets the paths here start from dir, and it is destroyed last, after
// the overrides are gone.
struct Start : OrvaneDir {
  fs::path profile = dir / "profile";
  fs::path user_codex = profile / ".codex";
  Start() { fs::create_directories(user_codex); }
  // Runs the start-up work and answers what it wrote to standard error.
  std::string run() {
    testing::internal::CaptureStderr();
    // The resources folder is not created by the tests that use this fixture, so no shipped Codex
    // is found there.
    orvane::prepare_isolated_codex_home({where, profile, dir / "resources"});
    return testing::internal::GetCapturedStderr();
  }
  // Start-up publishes both variables for the whole process. Resetting them in the destructor also
  // covers a test that leaves early through a failed ASSERT.
  ~Start() {
    platform::env::reset("CODEX_HOME");
    platform::env::reset("ORVANE_API_KEY");
  }
};

// O_TRUNC makes a second call on the same path start from zero. The function returns void because
// the ASSERT macros need that, and a failure leaves this helper but not the test that called it.
void sparse_file(const fs::path& p, off_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

}  // namespace

// The number in each backup name runs against its age: bak-200 is two hours old and bak-100 one
// hour. Choosing by name would bring back "older", so the result shows that the file time decides.
TEST(OrvaneStartup, GeneratedUserConfigMovesAndTheNewestBackupComesBack) {
  Start s;
  write_file(s.user_codex / "config.toml", kGenerated);
  write_file(s.user_codex / "config.toml.bak-200", "mine = \"older\"\n");
  write_file(s.user_codex / "config.toml.bak-100", "mine = \"newer\"\n");
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(s.user_codex / "config.toml.bak-200", now - std::chrono::hours(2));
  fs::last_write_time(s.user_codex / "config.toml.bak-100", now - std::chrono::hours(1));

  // The whole output is compared, so the flags must be exact. sessions_copied is false simply
  // because the user's folder holds no sessions.
  auto err = s.run();
  EXPECT_EQ(err,
            "[orvane] isolated codex home: config_migrated=true user_config_restored=true sessions_copied=false "
            "sessions_skipped=false\n");
  EXPECT_EQ(read_file(s.where.codex_config()), kGenerated);
  // The chosen backup now stands as the user's config, while the older one is left where it was.
  EXPECT_EQ(read_file(s.user_codex / "config.toml"), "mine = \"newer\"\n");
  EXPECT_TRUE(fs::exists(s.user_codex / "config.toml.bak-200"));
  EXPECT_EQ(platform::env::get("CODEX_HOME"), s.where.codex_home.string());
  EXPECT_TRUE(fs::exists(s.where.codex_home / ".orvane-isolated-from-user-home"));

  // A second start: the marker is there and the private config exists.
  EXPECT_EQ(s.run(), "");
}

// Each case has its own block, so its fixture is destroyed and the overrides reset before the next
// one begins.
TEST(OrvaneStartup, UserConfigCases) {
  {  // generated, without backups: the user's file goes
    Start s;
    write_file(s.user_codex / "config.toml", kGenerated);
    s.run();
    EXPECT_FALSE(fs::exists(s.user_codex / "config.toml"));
    EXPECT_EQ(read_file(s.where.codex_config()), kGenerated);
  }
  {  // hand-written: untouched, and the private home gets none
    Start s;
    write_file(s.user_codex / "config.toml", "model = \"mine\"\n");
    // An empty log is part of the rule: a start that moved and copied nothing says nothing.
    EXPECT_EQ(s.run(), "");
    EXPECT_EQ(read_file(s.user_codex / "config.toml"), "model = \"mine\"\n");
    EXPECT_FALSE(fs::exists(s.where.codex_config()));
  }
  {  // a private config already present: the user's folder is left alone
    Start s;
    write_file(s.user_codex / "config.toml", kGenerated);
    // An existing private config blocks the move even though the user's file is a generated one;
    // otherwise the account's current settings would be overwritten by old ones.
    write_file(s.where.codex_config(), "ours = 1\n");
    s.run();
    EXPECT_EQ(read_file(s.user_codex / "config.toml"), kGenerated);
    EXPECT_EQ(read_file(s.where.codex_config()), "ours = 1\n");
  }
}

TEST(OrvaneStartup, SessionCopySkipsLinksAndHappensOnce) {
  Start s;
  write_file(s.user_codex / "sessions" / "2026" / "a.jsonl", "a\n");
  write_file(s.dir / "outside" / "secret.txt", "outside\n");
  // One link to a folder and one to a file, both leading out of sessions. Following them would
  // bring outside files into the private home.
  fs::create_directory_symlink(s.dir / "outside", s.user_codex / "sessions" / "linked");
  fs::create_symlink(s.dir / "outside" / "secret.txt", s.user_codex / "sessions" / "file-link");
  write_file(s.user_codex / "archived_sessions" / "b.jsonl", "b\n");
  write_file(s.user_codex / "history.jsonl", "h\n");
  write_file(s.user_codex / "session_index.jsonl", "i\n");
  // Two bytes are "a" and its line break. Had a link been followed, the 8 bytes of secret.txt
  // would have been added.
  EXPECT_EQ(orvane::dir_size(s.user_codex / "sessions"), 2u);

  auto err = s.run();
  EXPECT_NE(err.find("sessions_copied=true"), std::string::npos) << err;
  EXPECT_EQ(read_file(s.where.codex_home / "sessions" / "2026" / "a.jsonl"), "a\n");
  // symlink_status looks at the link itself, so this also fails if the link was copied as a link,
  // whatever it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.where.codex_home / "sessions" / "linked")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.where.codex_home / "sessions" / "file-link")));
  EXPECT_EQ(read_file(s.where.codex_home / "archived_sessions" / "b.jsonl"), "b\n");
  EXPECT_EQ(read_file(s.where.codex_home / "history.jsonl"), "h\n");
  EXPECT_EQ(read_file(s.where.codex_home / "session_index.jsonl"), "i\n");

  // The marker from the first run is what stops a second copy, so a session the user adds
  // afterwards stays out of the private home.
  write_file(s.user_codex / "sessions" / "later.jsonl", "l\n");
  EXPECT_EQ(s.run(), "");
  EXPECT_FALSE(fs::exists(s.where.codex_home / "sessions" / "later.jsonl"));
}

TEST(OrvaneStartup, SessionsOverTwoGibibytesAreSkipped) {
  Start s;
  fs::create_directories(s.user_codex / "sessions");
  // Sparse: the sizes count, the disk stays empty. Exactly the limit is still copied.
  sparse_file(s.user_codex / "sessions" / "big", 2147483648ll - 1);
  write_file(s.user_codex / "sessions" / "one", "x");
  EXPECT_EQ(orvane::dir_size(s.user_codex / "sessions"), 2147483648ull);
  // One byte more than before makes the sum 2147483649, the smallest size over the limit.
  sparse_file(s.user_codex / "sessions" / "big", 2147483648ll);
  write_file(s.user_codex / "archived_sessions" / "b.jsonl", "b\n");
  auto err = s.run();
  // The notice is the entire output: no summary line follows, although archived_sessions was
  // copied.
  EXPECT_EQ(err, "[orvane] legacy codex sessions exceed 2 GiB; skipped copying\n");
  EXPECT_FALSE(fs::exists(s.where.codex_home / "sessions"));
  // The limit stops the sessions folder alone; the archive beside it is still copied.
  EXPECT_EQ(read_file(s.where.codex_home / "archived_sessions" / "b.jsonl"), "b\n");
  // The marker is written after a skip too, so an oversized folder is not measured and reported
  // again at each start.
  EXPECT_TRUE(fs::exists(s.where.codex_home / ".orvane-isolated-from-user-home"));
}

TEST(OrvaneStartup, PlainKeyIsSealedAndPublished) {
  Start s;
  write_file(s.where.stored_key, R"({"apiKey":"  ov-PLAIN  ","model":"m","base_url":"http://h"})");
  s.run();
  auto stored = orvane::json::parse(read_file(s.where.stored_key));
  EXPECT_FALSE(stored.contains("apiKey"));
  EXPECT_EQ(stored["model"], "m");
  EXPECT_EQ(stored["base_url"], "http://h");
  EXPECT_EQ(orvane::resolve_api_key(s.where.key_file, orvane::load_stored_key(s.where.stored_key)), "ov-PLAIN");
  EXPECT_EQ(platform::env::get("ORVANE_API_KEY"), "ov-PLAIN");
  // perms::all masks the nine permission bits, so this demands exactly 0600: no access for group
  // or others and no execute bit.
  EXPECT_EQ(fs::status(s.where.stored_key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The variable wins when it names an existing file, then comes the Codex in the resources folder,
// and with neither there is no choice at all.
TEST(OrvaneStartup, CodexExecutableChoice) {
  OrvaneDir d;
  auto resources = d.dir / "resources";
  auto shipped = resources / "codex" / "codex";
  auto named = d.dir / "bin" / "my-codex";
  // An empty file is enough, as the choice looks at whether a file is there and not at what it
  // contains.
  write_file(named, "");
  fs::create_directories(d.dir / "a-folder");

  // This has to run before the shipped file is written below, as it checks the case where nothing
  // can be found.
  EXPECT_EQ(orvane::choose_codex_bin(resources), std::nullopt);
  write_file(shipped, "");
  // Blanks and a tab around a good path are trimmed away. A folder, a blank value and a missing
  // path each fall back to the shipped file instead of giving an error.
  const std::pair<std::optional<std::string>, std::string> rows[] = {
      {std::nullopt, shipped.string()},
      {"  " + named.string() + "\t", named.string()},
      {(d.dir / "a-folder").string(), shipped.string()},
      {"   ", shipped.string()},
      {(d.dir / "missing").string(), shipped.string()},
  };
  for (const auto& [value, chosen] : rows) {
    // An empty optional leaves the variable unset, which is a different case from the row that
    // sets it to blanks.
    if (value) platform::env::set("ORVANE_CODEX_BIN", *value);
    EXPECT_EQ(orvane::choose_codex_bin(resources), chosen) << value.value_or("<unset>");
    // Reset after each row, so that a row which sets nothing does not see the value of the one
    // before it.
    platform::env::reset("ORVANE_CODEX_BIN");
  }
}

// The account file, its sealed key, the state and the backups of the private
// Codex configuration, on real files in a scratch folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/context/config.hpp"
#include "orvane/orvane.hpp"
#include "orvane_fixture.hpp"
#include "platform/secret.hpp"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

TEST(OrvaneAccount, BaseUrlNormalisation) {
  const std::string def(context::kOrvaneDefaultBaseUrl);
  const std::pair<std::string, std::string> rows[] = {
      {"", def},
      {"   ", def},
      {"///", def},
      {"https://h.example/v1///", "https://h.example/v1"},
      {"https://h.example/V1", "https://h.example/V1/v1"},
      {"https://h.example/api", "https://h.example/api/v1"},
      {"  https://h.example  ", "https://h.example/v1"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(orvane::normalize_base_url(in), out) << "[" << in << "]";
  EXPECT_TRUE(def.ends_with("/v1"));
}

TEST(OrvaneAccount, StoredKeyReadingIsStrictAboutRepeatsAndTypes) {
  OrvaneDir d;
  EXPECT_EQ(orvane::load_stored_key(d.where.stored_key).model, "");  // no file
  const std::pair<std::string, std::string> rows[] = {
      {R"({"model":"m1","other":5})", "m1"},               // other keys ignored
      {R"({"model":"m1","model":"m2"})", ""},              // a repeated key empties the record
      {R"({"model":"m1","base_url":3})", ""},              // a non-string value too
      {"{\"model\":\"m1\"", ""},                           // does not parse
      {"{\"model\":\"\xff\"}", ""},                        // not UTF-8
  };
  for (const auto& [text, model] : rows) {
    write_file(d.where.stored_key, text);
    EXPECT_EQ(orvane::load_stored_key(d.where.stored_key).model, model) << text;
  }
}

TEST(OrvaneAccount, StateRows) {
  OrvaneDir d;
  auto s = orvane::current_state(d.where);
  EXPECT_EQ(orvane::to_json(s).dump(),
            orvane::json({{"has_key", false}, {"model", "gpt-6.1-sol"}, {"base_url", std::string(context::kOrvaneDefaultBaseUrl)},
                  {"key_encrypted", false}, {"backup", nullptr}})
                .dump());

  // A blank but non-empty model stays as stored.
  write_file(d.where.stored_key, R"({"model":"  ","base_url":"http://x/api"})");
  s = orvane::current_state(d.where);
  EXPECT_EQ(s.model, "  ");
  EXPECT_EQ(s.base_url, "http://x/api/v1");

  // A key sealed under another account's key file cannot be opened.
  auto other_key = d.dir / "other-seal.key";
  auto sealed = orvane::protect_key(other_key, "ov-secret");
  ASSERT_TRUE(sealed) << sealed.error();
  write_file(d.where.stored_key, orvane::json({{"apiKeyProtected", *sealed}}).dump());
  testing::internal::CaptureStderr();
  s = orvane::current_state(d.where);
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(s.has_key);
  EXPECT_TRUE(s.key_encrypted);
  EXPECT_EQ(err, "[orvane] failed to decrypt stored api key; asking for it again\n");

  // The same record under its own key file opens; a plain key is the fallback.
  auto own = orvane::protect_key(d.where.key_file, "ov-mine");
  ASSERT_TRUE(own);
  EXPECT_EQ(orvane::resolve_api_key(d.where.key_file, {"", *own, "", ""}), "ov-mine");
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvane::resolve_api_key(d.where.key_file, {"  ov-plain ", *sealed, "", ""}), "ov-plain");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[orvane] " + std::string(orvane::kDecryptFailedText) + "\n");
}

TEST(OrvaneAccount, NewestBackupByTimeAndRestore) {
  OrvaneDir d;
  fs::create_directories(d.where.codex_home);
  EXPECT_EQ(orvane::restore_config(d.where).error(), "还没有可恢复的备份");

  auto older = d.where.codex_home / "config.toml.bak-100";
  auto newer = d.where.codex_home / "config.toml.bak-99";
  write_file(older, "old = 1\n");
  write_file(newer, "new = 1\n");
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(older, now - std::chrono::hours(2));
  fs::last_write_time(newer, now - std::chrono::hours(1));
  write_file(d.where.codex_home / "unrelated", "");

  EXPECT_EQ(orvane::current_state(d.where).backup, "config.toml.bak-99");
  auto restored = orvane::restore_config(d.where);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, "config.toml.bak-99");
  EXPECT_EQ(read_file(d.where.codex_config()), "new = 1\n");
  EXPECT_TRUE(fs::exists(newer));  // restoring keeps the backup

  // A newer folder bearing the prefix is chosen, and cannot be copied.
  fs::create_directories(d.where.codex_home / "config.toml.bak-5");
  EXPECT_EQ(orvane::current_state(d.where).backup, "config.toml.bak-5");
  auto failed = orvane::restore_config(d.where);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("恢复失败：")) << failed.error();
  EXPECT_GT(failed.error().size(), std::string("恢复失败：").size());
}

TEST(OrvaneAccount, StoredKeyIsWrittenOwnerOnlyInThePrettyForm) {
  OrvaneDir d;
  ASSERT_TRUE(orvane::write_stored_key(d.where.stored_key, {"", "c2VhbGVk", "m", ""}));
  EXPECT_EQ(read_file(d.where.stored_key), "{\n  \"apiKeyProtected\": \"c2VhbGVk\",\n  \"model\": \"m\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat(d.where.stored_key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

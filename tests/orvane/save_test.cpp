// Saving the account against a loopback service: the checks before anything is
// written, the verification rules, and the files and environment a save leaves.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "orvane/orvane.hpp"
#include "orvane_fixture.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/http_server.hpp"
#include "util/toml_edit.hpp"

namespace fs = std::filesystem;
using testing_support::HttpServer;
using testing_support::http_response;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// The ov- prefix is needed to pass the save's first check. SAVEDSECRET is the part searched for in
// files and logs, where it must not appear.
const std::string kKey = "ov-SAVEDSECRET";

// A service with one status for the model list and one for everything else. The handler holds
// this, so an object must stay where it was built. The two statuses are declared before server so
// that they are set before it can answer.
struct Service {
  int models = 200, usage = 200;
  HttpServer server{[this](const testing_support::HttpRequest& r) {
    int status = r.target.ends_with("/models") ? models : usage;
    return http_response(status, "X", status == 200 ? R"({"data":[]})" : "");
  }};
  std::string base() const { return server.base_url() + "/v1"; }
};

// The exact text a first save writes, compared byte for byte. Both arguments go in without
// escaping, so it suits plain values and not a model with quotes or line breaks.
std::string generated(const std::string& model, const std::string& base) {
  return "# 此文件由 Orvane Desk 客户端自动生成，请勿手动修改（在客户端里「设置 → 账号与密钥」即可改）。\n"
         "# 换成自己的上游时，直接改这个文件或删掉它。\n"
         "\n"
         "model = \"" + model + "\"\n"
         "model_reasoning_effort = \"high\"\n"
         "model_provider = \"orvane\"\n"
         "approval_policy = \"never\"\n"
         "sandbox_mode = \"workspace-write\"\n"
         "\n"
         "[windows]\n"
         "sandbox = \"unelevated\"\n"
         "\n"
         "[model_providers.orvane]\n"
         "name = \"Orvane\"\n"
         "base_url = \"" + base + "\"\n"
         "env_key = \"ORVANE_API_KEY\"\n"
         "wire_api = \"responses\"\n";
}

// The folder must exist, since directory_iterator throws otherwise. The order is unspecified, so
// callers check that there is exactly one entry before they index it.
std::vector<std::string> backups(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("config.toml.bak-")) out.push_back(e.path().filename());
  return out;
}

}  // namespace

// The rows share one folder and one service. A refused save must leave both untouched, so a single
// check after the loop covers every row.
TEST(OrvaneSave, RefusalsWriteNothing) {
  OrvaneDir d;
  Service svc;
  struct Row {
    orvane::SaveArgs args;
    std::string message;
  };
  // The arguments are key, model and base URL. A blank key and an absent one both mean the stored
  // key, and nothing is stored here, so they give the same message.
  const Row rows[] = {
      {{"sk-abc", std::nullopt, svc.base()}, "密钥一般以 ov- 开头，检查一下是不是复制全了"},
      {{"  ", std::nullopt, svc.base()}, "还没有保存密钥"},
      {{std::nullopt, std::nullopt, svc.base()}, "还没有保存密钥"},
      {{kKey, std::nullopt, "ftp://host"}, "上游地址要以 https:// 或 http:// 开头"},
  };
  for (const auto& r : rows) {
    auto out = orvane::save(d.where, r.args);
    ASSERT_FALSE(out) << r.message;
    EXPECT_EQ(out.error(), r.message);
  }
  // No request was received, so these checks come before the key is sent anywhere.
  EXPECT_TRUE(svc.server.requests().empty());
  EXPECT_FALSE(fs::exists(d.where.codex_home));
  EXPECT_FALSE(fs::exists(d.where.stored_key));
}

// Verification asks /models first and turns to the usage address when that answers 404. Failures
// other than a rejected key are reported in the result, and the save still goes through.
TEST(OrvaneSave, VerificationRules) {
  Service svc;
  struct Row {
    int models, usage;
    bool verified;
    std::optional<std::string> error;
  };
  // Row one verifies through usage after a 404. In rows three and four the 500 and 429 decide the
  // result although usage would have answered 200. In the last row the usage status is the one
  // reported.
  const Row rows[] = {
      {404, 200, true, std::nullopt},
      {404, 404, false, "上游没有提供校验接口"},
      {500, 200, false, "上游返回 HTTP 500"},
      {429, 200, false, "查询太频繁，稍后再试"},
      {404, 503, false, "上游返回 HTTP 503"},
  };
  for (const auto& r : rows) {
    // A new folder for each row, so that the files found below were written by this row's save and
    // not left by an earlier one.
    OrvaneDir d;
    svc.models = r.models;
    svc.usage = r.usage;
    auto out = orvane::save(d.where, {kKey, "m", svc.base()});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->verified, r.verified) << r.models << "/" << r.usage;
    EXPECT_EQ(out->verify_error, r.error) << r.models << "/" << r.usage;
    EXPECT_TRUE(fs::exists(d.where.codex_config()));
    EXPECT_TRUE(out->state.has_key);
  }
  // An unreachable service does not stop the save.
  OrvaneDir d;
  // Nothing is expected to listen on loopback port 1, so the connection is refused at once. The
  // capture is there to check that the logged failure does not show the key.
  testing::internal::CaptureStderr();
  auto out = orvane::save(d.where, {kKey, "m", "http://127.0.0.1:1/v1"});
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->verified);
  EXPECT_EQ(out->verify_error, "连接不上服务器，检查网络后重试");
  EXPECT_EQ(err.find("SAVEDSECRET"), std::string::npos) << err;
}

// A 401 or 403 differs from the other statuses: the key is known to be bad, so the save returns an
// error and writes nothing.
TEST(OrvaneSave, RejectedKeyLeavesBothFilesAsTheyWere) {
  OrvaneDir d;
  Service svc;
  ASSERT_TRUE(orvane::save(d.where, {kKey, "first", svc.base()}));
  const auto config_bytes = read_file(d.where.codex_config());
  const auto key_bytes = read_file(d.where.stored_key);
  // Moving both times back an hour makes any rewrite visible, even one that puts the same bytes
  // back.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(d.where.codex_config(), old);
  fs::last_write_time(d.where.stored_key, old);
  for (int code : {401, 403}) {
    svc.models = code;
    auto out = orvane::save(d.where, {"ov-other", "second", svc.base()});
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("HTTP " + std::to_string(code) + " · ")) << out.error();
  }
  // With 404 from /models the usage address does the checking, and a 401 from there has to reject
  // the key in the same way.
  svc.models = 404;
  svc.usage = 401;
  EXPECT_EQ(orvane::save(d.where, {"ov-other", "second", svc.base()}).error(),
            "HTTP 401 · 密钥无效或已过期，请重新保存密钥");
  EXPECT_EQ(read_file(d.where.codex_config()), config_bytes);
  EXPECT_EQ(read_file(d.where.stored_key), key_bytes);
  EXPECT_EQ(fs::last_write_time(d.where.codex_config()), old);
  EXPECT_EQ(fs::last_write_time(d.where.stored_key), old);
}

// The steps build on each other: each save starts from the files the previous one left, so their
// order cannot be changed freely.
TEST(OrvaneSave, FilesAfterASave) {
  OrvaneDir d;
  Service svc;
  fs::create_directories(d.where.codex_home);
  // Without the generated header the file counts as the user's own, which is why the save has to
  // keep a copy before replacing it.
  write_file(d.where.codex_config(), "model = \"mine\"\n");

  // The blanks around the key must be gone in the header sent and in the stored record. With no
  // model given and none stored, the default gpt-6.1-sol is used.
  auto first = orvane::save(d.where, {"  " + kKey + "  ", std::nullopt, svc.base()});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(read_file(d.where.codex_config()), generated("gpt-6.1-sol", svc.base()));
  auto made = backups(d.where.codex_home);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(read_file(d.where.codex_home / made[0]), "model = \"mine\"\n");
  EXPECT_EQ(first->state.backup, made[0]);
  EXPECT_EQ(svc.server.requests().back().header("Authorization"), "Bearer " + kKey);  // trimmed

  // orvane.json: owner-only, sealed, no clear key; the state reads it back.
  struct stat st{};
  ASSERT_EQ(::stat(d.where.stored_key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto stored_text = read_file(d.where.stored_key);
  EXPECT_EQ(stored_text.find("SAVEDSECRET"), std::string::npos);
  auto stored = orvane::json::parse(stored_text);
  EXPECT_FALSE(stored.contains("apiKey"));
  EXPECT_EQ(stored["model"], "gpt-6.1-sol");
  EXPECT_EQ(stored["base_url"], svc.base());
  // This closes the circle: the sealed text in the file opens with the account's key file and
  // gives the trimmed key back.
  EXPECT_EQ(orvane::resolve_api_key(d.where.key_file, orvane::load_stored_key(d.where.stored_key)), kKey);
  EXPECT_EQ(orvane::to_json(first->state).dump(), orvane::to_json(orvane::current_state(d.where)).dump());
  EXPECT_TRUE(first->state.key_encrypted);

  // Entries others added between two saves survive; the generator's keys change.
  {
    // Appending leaves the generated header on the first line, so the file still counts as ours
    // and the next save edits it in place.
    std::ofstream out(d.where.codex_config(), std::ios::app);
    out << "\n[mcp_servers.x]\ncommand = \"x-server\"\n";
  }
  auto second = orvane::save(d.where, {std::nullopt, "m2", svc.base()});  // the stored key is reused
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(backups(d.where.codex_home).size(), 1u);  // ours: no second backup
  auto doc = toml_edit::Document::parse(read_file(d.where.codex_config()));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->get_string({"model"}), "m2");
  EXPECT_EQ(doc->get_string({"mcp_servers", "x", "command"}), "x-server");
  // Comparing the whole text shows more than the two values read above: comments, order and blank
  // lines are kept, and the added table stays at the end.
  EXPECT_EQ(read_file(d.where.codex_config()),
            generated("m2", svc.base()) + "\n[mcp_servers.x]\ncommand = \"x-server\"\n");

  // A hand-written file that is not UTF-8 is kept as a backup all the same.
  write_file(d.where.codex_config(), "model = \"\xff\"\n");
  // The first backup is removed so that the one counted below can only come from this save.
  fs::remove(d.where.codex_home / made[0]);
  ASSERT_TRUE(orvane::save(d.where, {std::nullopt, "m2", svc.base()}));
  ASSERT_EQ(backups(d.where.codex_home).size(), 1u);
  EXPECT_EQ(read_file(d.where.codex_home / backups(d.where.codex_home)[0]), "model = \"\xff\"\n");

  // A value with a quote and a line break stays one value; one of ours that no
  // longer parses is written afresh.
  auto third = orvane::save(d.where, {std::nullopt, "a\"b\nc = 1", svc.base()});
  ASSERT_TRUE(third);
  doc = toml_edit::Document::parse(read_file(d.where.codex_config()));
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->get_string({"model"}), "a\"b\nc = 1");
  EXPECT_FALSE(doc->contains({"c"}));
  // The header says the file is ours, but the rest cannot be parsed, so there is nothing to merge
  // into. The save writes the full text and makes no backup; the count stays at one.
  write_file(d.where.codex_config(), "# 此文件由 Orvane Desk 客户端自动生成\n[[[broken\n");
  ASSERT_TRUE(orvane::save(d.where, {std::nullopt, "m3", svc.base()}));
  EXPECT_EQ(read_file(d.where.codex_config()), generated("m3", svc.base()));
  EXPECT_EQ(backups(d.where.codex_home).size(), 1u);
}

// The key is handed to children through the overrides in platform::env, so a spawned program sees
// it while the bytes of this process's own environment stay equal.
TEST(OrvaneSave, ChildrenSeeTheKeyWhileTheProcessEnvironmentStays) {
  auto environ_bytes = [] { return read_file("/proc/self/environ"); };
  const auto before = environ_bytes();
  OrvaneDir d;
  Service svc;
  ASSERT_TRUE(orvane::save(d.where, {kKey, "m", svc.base()}));
  // CODEX_HOME is set at start-up; here the test sets it the way start-up does.
  platform::env::set("CODEX_HOME", d.where.codex_home.string());

  // opts.env is left unset on purpose: the child must receive both variables from the default way
  // of building its environment.
  platform::process::SpawnOptions opts;
  opts.program = testing_support::peer_program("print_env");
  auto out = platform::process::run_with_timeout(opts, std::chrono::seconds(10));
  // The first operand guards the second, since a spawn that failed has no status to look at.
  ASSERT_TRUE(out && out->status.success());
  auto env = orvane::json::parse(out->stdout_text);
  EXPECT_EQ(env["ORVANE_API_KEY"], kKey);
  EXPECT_EQ(env["CODEX_HOME"], d.where.codex_home.string());
  EXPECT_EQ(environ_bytes(), before);
  // The overrides outlive the test body, so they are dropped here to keep a deleted scratch folder
  // and this key away from later tests.
  platform::env::reset("ORVANE_API_KEY");
  platform::env::reset("CODEX_HOME");
}

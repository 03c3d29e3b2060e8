// The content routes: the embedded front end, files of the home and plugin
// assets, through curl on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/state.hpp"
#include "util/mime.hpp"
#include "web/web_fixture.hpp"

namespace web_content_tests {

using web_testing::Fixture;
namespace fs = std::filesystem;

TEST(WebContent, FrontEndPaths) {
  Fixture f;
  f.start();
  struct Case {
    std::string target;
    std::string body_part;
    std::string type;
  };
  for (auto& c : std::vector<Case>{{"/", "fixture page", "text/html; charset=utf-8"},
                                   {"/index.html", "fixture page", "text/html; charset=utf-8"},
                                   {"/settings/abc", "fixture page", "text/html; charset=utf-8"},
                                   {"//assets/app.js", "console.log", "text/javascript; charset=utf-8"},
                                   {"/assets/../assets/app.js", "fixture page", "text/html; charset=utf-8"},
                                   {"/assets/%61pp.js", "fixture page", "text/html; charset=utf-8"}}) {
    auto r = f.get(c.target, false, {"--path-as-is"});
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_NE(r.body.find(c.body_part), std::string::npos) << c.target << ": " << r.body;
    EXPECT_EQ(r.header("content-type"), c.type) << c.target;
  }
  Fixture none(false, "web-none");
  none.start();
  auto r = none.get("/");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "frontend not built \xE2\x80\x94 run `pnpm build` first");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
}

TEST(WebContent, MimeTable) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (auto& c : std::vector<Case>{{"/h/README", "application/octet-stream"},
                                   {"/h/notes.HTML", "text/html; charset=utf-8"},
                                   {"/h/x.htm", "application/octet-stream"},
                                   {"/h/my.folder/Makefile", "application/octet-stream"},
                                   {"/h/a.tar.", "application/octet-stream"},
                                   {"/h/a.svg.", "image/svg+xml"},
                                   {"/h/a.map", "application/json"},
                                   {"/h/a.md", "text/plain; charset=utf-8"},
                                   {"/h/a.WOFF2", "font/woff2"}})
    EXPECT_EQ(util::mime_for_path(c.path), c.type) << c.path;
}

struct FileHome : Fixture {
  FileHome() {
    fs::create_directories(home / ".ssh");
    testing_support::write_file(home / ".ssh" / "id_ed25519", "SECRET KEY");
    testing_support::write_file(home / ".netrc", "machine x password y");
    testing_support::write_file(app_home / "settings.json", "{}");
    testing_support::write_file(home / "notes.HTML", "<script>1</script>");
    testing_support::write_file(home / "pic.svg", "<svg/>");
    testing_support::write_file(home / "pic.png", "PNG");
    testing_support::write_file(home / "README", "readme");
    fs::create_directories(home / "x.y");
    testing_support::write_file(home / "x.y" / "Makefile", "all:");
    fs::create_symlink(home / "README", home / "link-to-readme");
    fs::create_symlink(home / ".ssh" / "id_ed25519", home / "link-to-key");
    fs::create_symlink(home / ".netrc", home / "link-to-netrc");
    ::mkfifo((home / "pipe").c_str(), 0600);
    fs::create_directories(dir / "outside");
    testing_support::write_file(dir / "outside" / "o.txt", "outside");
    start();
  }
  testing_support::CurlResult file(const fs::path& p, bool relay = false, std::string token = "") {
    if (token.empty() && !relay) token = this->token();
    return get("/file?path=" + p.string() + (token.empty() ? "" : "&token=" + token), relay,
               relay ? approved_relay_device() : std::vector<std::string>{});
  }
};

TEST(WebContent, FilesOfTheHome) {
  FileHome f;
  struct Case {
    fs::path path;
    int status;
    std::string type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {f.home / ".ssh" / "id_ed25519", 404, "", ""},
      {f.app_home / "settings.json", 404, "", ""},
      {f.home / ".netrc", 404, "", ""},
      {f.home / "link-to-readme", 200, "application/octet-stream", "readme"},
      {f.home / "link-to-key", 404, "", ""},
      {f.home / "link-to-netrc", 404, "", ""},
      {f.home / "pipe", 404, "", ""},
      {f.home, 404, "", ""},
      {f.dir / "outside" / "o.txt", 404, "", ""},
      {f.home / "missing", 404, "", ""},
      {f.home / "README", 200, "application/octet-stream", "readme"},
      {f.home / "notes.HTML", 200, "text/html; charset=utf-8", "<script>1</script>"},
      {f.home / "x.y" / "Makefile", 200, "application/octet-stream", "all:"},
  };
  for (auto& c : cases) {
    auto r = f.file(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    if (!c.type.empty()) {
      EXPECT_EQ(r.header("content-type"), c.type) << c.path;
    }
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.path;
  }
  // Headers by type: script-bearing types in a sandbox.
  EXPECT_EQ(f.file(f.home / "notes.HTML").header("content-security-policy"), "sandbox");
  EXPECT_EQ(f.file(f.home / "pic.svg").header("content-security-policy"), "sandbox");
  EXPECT_EQ(f.file(f.home / "pic.svg").header("content-type"), "image/svg+xml");
  EXPECT_FALSE(f.file(f.home / "pic.png").has("content-security-policy"));
  EXPECT_EQ(f.file(f.home / "pic.png").header("content-type"), "image/png");

  // Tokens: direct needs it, relay does not.
  EXPECT_EQ(f.file(f.home / "README", false, "wrong").status, 403);
  EXPECT_EQ(f.file(f.home / "README", false, "wrong").body, "");
  EXPECT_EQ(f.get("/file?path=" + (f.home / "README").string()).status, 403);
  EXPECT_EQ(f.file(f.home / "README", true).body, "readme");
  EXPECT_EQ(f.get("/file?token=" + f.token()).status, 400);
}

TEST(WebContent, TheSizeLimitIsSixtyFourMebibytes) {
  FileHome f;
  auto exact = f.home / "exact.bin";
  {
    std::ofstream o(exact, std::ios::binary);
    o.seekp((64 << 20) - 1);
    o.put('z');
  }
  auto r = f.file(exact);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), std::size_t(64) << 20);
  fs::resize_file(exact, (64 << 20) + 1);
  EXPECT_EQ(f.file(exact).status, 404);
}

TEST(WebContent, AFolderSwappedForALinkMidRequestNeverServesItsTarget) {
  FileHome f;
  fs::create_directories(f.home / "proj");
  testing_support::write_file(f.home / "proj" / "id_ed25519", "PUBLIC NOTES");
  fs::rename(f.home / "proj", f.home / "proj-real");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      std::error_code ec;
      fs::remove(f.home / "proj", ec);
      fs::create_directory_symlink(f.home / ".ssh", f.home / "proj", ec);
      fs::remove(f.home / "proj", ec);
      fs::create_directory_symlink(f.home / "proj-real", f.home / "proj", ec);
    }
  });
  for (int i = 0; i < 100; ++i) {
    auto r = f.file(f.home / "proj" / "id_ed25519");
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
  }
  stop = true;
  swapper.join();
  // Through the link to the ordinary folder, the same path serves.
  std::error_code ec;
  fs::remove(f.home / "proj", ec);
  fs::create_directory_symlink(f.home / "proj-real", f.home / "proj");
  EXPECT_EQ(f.file(f.home / "proj" / "id_ed25519").body, "PUBLIC NOTES");
}

TEST(WebContent, PluginAssets) {
  Fixture f;
  f.start();
  auto t = f.token();
  auto wrong = f.get("/plugin-asset/wrong/p/index.html");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body, "Forbidden");
  EXPECT_EQ(wrong.header("content-security-policy"), "sandbox allow-scripts allow-forms allow-popups");
  // Past the token: the plugin asset service (not built in this build) answers.
  EXPECT_EQ(f.get("/plugin-asset/wrong/p/index.html", true, f.approved_relay_device()).status, 404);
  EXPECT_EQ(f.get("/plugin-asset/wrong/p/index.html", true).status, 403) << "the gate comes first";
  EXPECT_EQ(f.get("/plugin-asset/" + t + "/p/index.html").status, 404);
  auto options = f.get("/plugin-asset/" + t + "/p/index.html", false, {"-X", "OPTIONS"});
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(options.header("content-security-policy"), "sandbox allow-scripts allow-forms allow-popups");
  EXPECT_EQ(f.get("/plugin-asset/" + t).status, 400);
  EXPECT_EQ(f.get("/plugin-asset/").status, 400);
}

TEST(WebContent, PluginAssetRequestsReachTheServiceAsRouted) {
  Fixture f;
  std::mutex mu;
  std::vector<web::AssetRequest> seen;
  f.plugin_service = [&](const web::AssetRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    return web::AssetResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, "<p>asset</p>"};
  };
  f.start();
  auto t = f.token();
  auto r = f.get("/plugin-asset/" + t + "/my-plugin/index.html?v=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>asset</p>");
  EXPECT_EQ(r.header("content-security-policy"), "sandbox allow-scripts allow-forms allow-popups");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].asset_path, "/my-plugin/index.html");
  EXPECT_EQ(seen[0].query, "v=1");
  EXPECT_EQ(seen[0].route_base, "/plugin-asset/" + t);
}

}  // namespace web_content_tests

// The asset host of the real desktop as another program on the machine meets
// it: the main page's Origin or Referer, which anyone can write, opens no file;
// only the host's cookie (which the application's page holds) or the token do,
// and even they reach no hidden file and nothing of the application home.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bridge_page.hpp"
#include "support/curl.hpp"
#include "support/desk_process.hpp"
#include "support/pictures.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::write_file;

// Runs the desk as a separate process over a scratch home and asks for the same files three ways.
// Forged headers have to fail on every file, the visible picture included. Then the host's cookie
// and the token each have to open that picture. Last, both are tried on the hidden files and have
// to fail there too. The refusal's body tells which check said no: "token required" for a missing
// credential, "asset path not in scope" for a path that no credential opens.
TEST(DeskAssetHost, OnlyTheHostsCookieOrTheTokenOpensItAndHiddenFilesStayOut) {
  testing_support::ScratchDir scratch("asset-host");
  // Resolves symbolic links in the scratch path first, so the paths put into the requests below
  // are the real ones.
  const fs::path root = fs::canonical(scratch.path());
  const fs::path home = root / "home";
  const fs::path project = home / "projects" / "demo";
  const fs::path app_home = home / ".orvane-desk";
  const std::string picture = testing_support::small_png();
  write_file(project / "logo.png", picture);
  write_file(project / ".env", "API_KEY=project-secret\n");
  write_file(home / ".npmrc", "//registry.example/:_authToken=npm-secret\n");
  write_file(home / ".pi/agent/auth.json", R"({"key":"pi-secret"})");
  write_file(home / ".local/share/opencode/auth.json", R"({"key":"opencode-secret"})");
  write_file(home / ".gemini/oauth_creds.json", R"({"refresh_token":"gemini-secret"})");
  write_file(home / ".bash_history", "export TOKEN=history-secret\n");
  write_file(app_home / "codex-home/auth.json", R"({"key":"codex-secret"})");
  write_file(app_home / "plugins.json", R"({"plugins":{}})");
  write_file(app_home / "prompts/p.md", "a prompt");

  testing_support::DeskProcess desk(home);
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto main = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(main->open());
  ASSERT_EQ(testing_support::wait_for_app_db(*main), "<ok>");
  ASSERT_EQ(testing_support::error_of(main->call("add_workspace", {{"path", project.string()}})), "<ok>");

  const std::string port = std::to_string(info->port);
  const std::string app = "http://localhost:" + port;
  auto get = [&](const fs::path& file, std::vector<std::string> headers, const std::string& query = "") {
    std::vector<std::string> args = {"-H", "Host: asset.localhost:" + port};
    for (auto& h : headers) args.insert(args.end(), {"-H", h});
    args.push_back("http://127.0.0.1:" + port + file.string() + query);
    return testing_support::curl(root / "curl", args);
  };

  // The lock file and shell-bridge.json are not written by this test. They appear once the desk
  // runs, so the list can only be checked after it is ready.
  const std::vector<fs::path> hidden = {
      project / ".env",
      home / ".npmrc",
      home / ".pi/agent/auth.json",
      home / ".local/share/opencode/auth.json",
      home / ".gemini/oauth_creds.json",
      home / ".bash_history",
      app_home / "codex-home/auth.json",
      app_home / "desktop.lock",
      app_home / "plugins.json",
      app_home / "prompts/p.md",
      app_home / "shell-bridge.json",  // it holds the token
  };
  // A refusal for a file that is not there would prove nothing, so each one has to exist before it
  // is asked for.
  for (auto& f : hidden) ASSERT_TRUE(fs::exists(f)) << f;
  struct Forgery {
    const char* what;
    std::vector<std::string> headers;
  };
  // No entry holds the token or the host's real secret. The made-up cookie is 64 characters long,
  // the size asserted for the real secret below, so its length cannot be what gets it refused.
  const std::vector<Forgery> forgeries = {
      {"the main page's Origin", {"Origin: " + app}},
      {"its Origin, as its fetch sends it", {"Origin: " + app, "Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: cors"}},
      {"its Referer, as its <img> sends it",
       {"Referer: " + app + "/", "Sec-Fetch-Site: cross-site", "Sec-Fetch-Dest: image", "Sec-Fetch-Mode: no-cors"}},
      {"its Referer alone", {"Referer: " + app + "/"}},
      {"a made-up cookie", {"Origin: " + app, "Cookie: orvane_page_" + port + "=" + std::string(64, '0')}},
      {"the main page's cookie name without its token", {"Origin: " + app, "Cookie: orvane_bridge_" + port + "="}},
  };
  // The picture joins the list because it is served later with a credential: its refusal here can
  // come only from the headers. That makes 12 files under 6 forgeries, 72 requests.
  std::vector<fs::path> every = hidden;
  every.push_back(project / "logo.png");
  for (auto& f : every)
    for (auto& forged : forgeries) {
      auto r = get(f, forged.headers);
      EXPECT_EQ(r.status, 403) << forged.what << ": " << f;
      // The same body for hidden and visible files: without a credential, the answer does not tell
      // them apart.
      EXPECT_EQ(r.body, "token required") << forged.what << ": " << f;
    }

  // The cookie the application's page is given, as its image loads carry it back.
  const auto secret = testing_support::page_secret_of(
      testing_support::page_address(info->port, info->token, "asset.localhost", "/__cookie"));
  ASSERT_EQ(secret.size(), 64u);
  const std::vector<std::string> image_load = {"Referer: " + app + "/", "Sec-Fetch-Site: cross-site",
                                               "Sec-Fetch-Dest: image",
                                               "Cookie: " + testing_support::page_cookie(info->port, secret)};
  auto shown = get(project / "logo.png", image_load);
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body, picture);
  EXPECT_EQ(shown.header("content-type"), "image/png");
  // No headers besides Host, as a plain program would ask: the token in the query is enough on its
  // own.
  auto with_token = get(project / "logo.png", {}, "?token=" + info->token);
  EXPECT_EQ(with_token.status, 200);
  EXPECT_EQ(with_token.body, picture);
  for (auto& f : hidden) {
    auto r = get(f, image_load);
    EXPECT_EQ(r.status, 403) << f;
    EXPECT_EQ(r.body, "asset path not in scope") << f;
    EXPECT_EQ(get(f, {}, "?token=" + info->token).body, "asset path not in scope") << f;
  }
}

}  // namespace

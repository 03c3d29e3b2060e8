// The content routes: the embedded front end, files of the home and plugin
// assets, through curl on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/state.hpp"
#include "util/ascii.hpp"
#include "util/mime.hpp"
#include "web/web_fixture.hpp"

namespace web_content_tests {

using web_testing::Fixture;
namespace fs = std::filesystem;

// Targets that match no embedded file get the index page with status 200, so a front-end route
// such as /settings/abc survives a reload. The last two rows pin that the target is matched as
// sent: neither ".." nor the escape %61 is resolved into the name of the script, while a doubled
// leading slash still finds it.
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
    // Without --path-as-is curl would fold "/assets/../assets/app.js" into "/assets/app.js" before
    // sending, and the row would get the script instead of the index page.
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

// Letter case does not matter, a dot in a folder name is no extension, and a trailing dot does not
// hide the one before it: "a.svg." is still SVG. "a.tar." falls back to the octet-stream type, as
// do names without an extension.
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

// Lays out the whole home before start(), so a test only has to ask for paths. Ordinary files sit
// beside ones that must be refused, with links to both kinds.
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
    // The three links differ only in what they point at, so their expected answers show that the
    // target decides, not the link's own name.
    fs::create_symlink(home / "README", home / "link-to-readme");
    fs::create_symlink(home / ".ssh" / "id_ed25519", home / "link-to-key");
    fs::create_symlink(home / ".netrc", home / "link-to-netrc");
    ::mkfifo((home / "pipe").c_str(), 0600);
    // This file exists and can be read, so its 404 comes from where it lies and not from its
    // absence.
    fs::create_directories(dir / "outside");
    testing_support::write_file(dir / "outside" / "o.txt", "outside");
    start();
  }
  // An empty token on a direct request is replaced by the fixture's own, so a request with no
  // token at all has to go through get(). A relay request sends no token unless given one and uses
  // the approved device's arguments instead. The path goes into the query unescaped, so it must
  // hold no "&", "%" or space.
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
    // Empty leaves the content type unchecked, as in the 404 rows.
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
    // Expected on refusals as well as on served files.
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.path;
  }
  // Headers by type: script-bearing types in a sandbox.
  EXPECT_EQ(f.file(f.home / "notes.HTML").header("content-security-policy"), "sandbox");
  // SVG can carry script just as HTML can, so it gets the same policy; PNG below gets none.
  EXPECT_EQ(f.file(f.home / "pic.svg").header("content-security-policy"), "sandbox");
  EXPECT_EQ(f.file(f.home / "pic.svg").header("content-type"), "image/svg+xml");
  EXPECT_FALSE(f.file(f.home / "pic.png").has("content-security-policy"));
  EXPECT_EQ(f.file(f.home / "pic.png").header("content-type"), "image/png");

  // Tokens: direct needs it, relay does not.
  EXPECT_EQ(f.file(f.home / "README", false, "wrong").status, 403);
  EXPECT_EQ(f.file(f.home / "README", false, "wrong").body, "");
  EXPECT_EQ(f.get("/file?path=" + (f.home / "README").string()).status, 403);
  EXPECT_EQ(f.file(f.home / "README", true).body, "readme");
  // With a good token but no path the request is malformed, hence 400 rather than 403 or 404.
  EXPECT_EQ(f.get("/file?token=" + f.token()).status, 400);
}

TEST(WebContent, TheSizeLimitIsSixtyFourMebibytes) {
  FileHome f;
  auto exact = f.home / "exact.bin";
  {
    // The inner block closes the stream, so the last byte is written out before the file is
    // requested.
    std::ofstream o(exact, std::ios::binary);
    // Writing one byte at offset 67108863 makes a file of exactly 67108864 bytes; the gap before
    // it reads as zeros. That size is still served, and one byte more is a 404.
    o.seekp((64 << 20) - 1);
    o.put('z');
  }
  auto r = f.file(exact);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), std::size_t(64) << 20);
  fs::resize_file(exact, (64 << 20) + 1);
  EXPECT_EQ(f.file(exact).status, 404);
}

// Three requests sent at once on one connection and read only afterwards: a
// file many times what the socket holds, a missing one and a small one. Each
// answer comes whole, in order, with its own length, and the connection
// serves the next request after a file.
TEST(WebContent, FilesOnOneConnectionArriveWholeAndInOrder) {
  FileHome f;
  std::string big(10u << 20, '\0');
  // The values depend on the offset (0, 247, 238 for the first three) and repeat every 8192 bytes,
  // so lost or shifted bytes show up in the comparison unless they amount to a multiple of that.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char((i * 7919) >> 5);
  testing_support::write_file(f.home / "big.bin", big);
  auto target = [&](const fs::path& p) { return "/file?path=" + p.string() + "&token=" + f.token(); };
  // A plain socket leaves the test in charge of when reading starts, which curl would not.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(f.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string requests;
  for (auto& p : {f.home / "big.bin", f.home / "missing", f.home / "README"})
    requests += "GET " + target(p) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the server into a failed check instead of a SIGPIPE
  // that ends the test process.
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), ssize_t(requests.size()));
  // Bytes received but not yet consumed. They carry over between calls of answer(), since one read
  // may hold the end of one answer and the start of the next.
  std::string in;
  auto fill = [&] {
    char buf[65536];
    // Blocks until something arrives; a closed connection (0) and an error (-1) both count as no
    // more data.
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) in.append(buf, std::size_t(n));
    return n > 0;
  };
  // One answer: its status line and its body of Content-Length bytes.
  auto answer = [&]() -> std::pair<std::string, std::string> {
    std::size_t end;
    // The blank line may be split across two reads, so the whole buffer is searched again after
    // each.
    while ((end = in.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return {};
    std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    // Lowering ASCII keeps every offset, so the position found also fits the original head. The
    // searched text is 16 characters long, and stoull stops at the line's end.
    auto at = util::ascii_lower(head).find("content-length: ");
    if (at == std::string::npos) return {head, "(no length)"};
    std::size_t length = std::stoull(head.substr(at + 16));
    while (in.size() < length)
      if (!fill()) return {head, "(cut short)"};
    std::string body = in.substr(0, length);
    // Only this body is removed; whatever follows belongs to the next answer.
    in.erase(0, length);
    return {head.substr(0, head.find("\r\n")), body};
  };
  auto [big_status, big_body] = answer();
  EXPECT_EQ(big_status, "HTTP/1.1 200 OK");
  // Compared inside EXPECT_TRUE so that a mismatch does not print ten mebibytes.
  EXPECT_TRUE(big_body == big) << "a body of " << big_body.size() << " bytes";
  auto [missing_status, missing_body] = answer();
  EXPECT_EQ(missing_status, "HTTP/1.1 404 Not Found");
  auto [readme_status, readme_body] = answer();
  EXPECT_EQ(readme_status, "HTTP/1.1 200 OK");
  EXPECT_EQ(readme_body, "readme");
  ::close(fd);
}

// Both folders hold a file of the same name, so checking the path through one link and opening it
// through the other would return the key's text.
TEST(WebContent, AFolderSwappedForALinkMidRequestNeverServesItsTarget) {
  FileHome f;
  fs::create_directories(f.home / "proj");
  testing_support::write_file(f.home / "proj" / "id_ed25519", "PUBLIC NOTES");
  fs::rename(f.home / "proj", f.home / "proj-real");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      // Errors are ignored through ec, because an exception leaving the thread would end the
      // process.
      std::error_code ec;
      fs::remove(f.home / "proj", ec);
      fs::create_directory_symlink(f.home / ".ssh", f.home / "proj", ec);
      fs::remove(f.home / "proj", ec);
      fs::create_directory_symlink(f.home / "proj-real", f.home / "proj", ec);
    }
  });
  for (int i = 0; i < 100; ++i) {
    // The status is left unchecked: depending on the moment, the name may be absent or point at
    // either folder. Only the content must hold in every case.
    auto r = f.file(f.home / "proj" / "id_ed25519");
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
  }
  stop = true;
  // The thread must be joined before f goes away, and the loop uses EXPECT because an early return
  // would destroy a running thread and terminate the program.
  swapper.join();
  // Through the link to the ordinary folder, the same path serves.
  std::error_code ec;
  // Creating a link over an existing name fails, so the one left by the thread goes first.
  fs::remove(f.home / "proj", ec);
  fs::create_directory_symlink(f.home / "proj-real", f.home / "proj");
  EXPECT_EQ(f.file(f.home / "proj" / "id_ed25519").body, "PUBLIC NOTES");
}

// The statuses show the order of checks: an incomplete target is 400, a failed gate 403, and only
// a request past both reaches the 404 of the service.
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
  // The same address gives 404 to GET, so OPTIONS is answered without an asset being found.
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
  // Stands in for the plugin service and keeps a copy of each request, under the lock because the
  // server may call it from another thread.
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
  // The stub's answer sets no such header, so the route itself adds it.
  EXPECT_EQ(r.header("content-security-policy"), "sandbox allow-scripts allow-forms allow-popups");
  // ASSERT, because the lines below index seen[0].
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The target is split in three: the prefix with the token becomes route_base, the rest keeps its
  // leading slash, and the query loses its "?".
  EXPECT_EQ(seen[0].asset_path, "/my-plugin/index.html");
  EXPECT_EQ(seen[0].query, "v=1");
  EXPECT_EQ(seen[0].route_base, "/plugin-asset/" + t);
}

}  // namespace web_content_tests

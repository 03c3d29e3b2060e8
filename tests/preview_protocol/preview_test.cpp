// The preview scheme's answers, asked directly: artifact pages, path checks,
// byte ranges, content types and the scope of previewed files.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/preview_scheme.hpp"
#include "preview_protocol/document_store.hpp"
#include "preview_protocol/respond.hpp"
#include "support/temp_home.hpp"
#include "support/privileges.hpp"

namespace {

namespace fs = std::filesystem;
using preview_protocol::Response;
using testing_support::ScratchDir;
using testing_support::write_file;

// Gives the bytes an answer stands for. A file answer carries an open descriptor with an offset
// and a length instead of a body, and pread reads that slice without moving the file's position. A
// short read shortens the result and a failed one empties it, so either shows up in the
// comparison.
std::string body_of(const Response& r) {
  if (!r.file) return r.body;
  std::string out(r.file->length, '\0');
  auto n = ::pread(*r.file->fd, out.data(), out.size(), static_cast<off_t>(r.file->offset));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// A home with a registered workspace, a granted root and the pasted-images folder.
struct PreviewHome {
  ScratchDir dir{"preview"};
  // Members are initialised in the order they are declared, so dir must stay first and home before
  // the paths built from it. canonical removes links from the path, so expected messages match the
  // paths asked for.
  fs::path home = fs::canonical(dir.path());
  fs::path app_home = home / ".orvane-desk";
  fs::path ws = home / "proj";
  fs::path granted = home / "granted";
  fs::path pasted = app_home / "pasted-images";
  // Handed to scope() as a root like the others, yet it lies under .config, so it shows whether a
  // denied folder stays denied when it is listed.
  fs::path denied_ws = home / ".config" / "proj";
  // The folders must exist before a test writes files or makes links in them.
  PreviewHome() {
    for (auto& d : {ws, granted, pasted, denied_ws, home / ".ssh"}) fs::create_directories(d);
  }
  preview_protocol::Scope scope() const { return lib::preview_scope(home, app_home, {ws, granted, pasted, denied_ws}); }
  // Passes the path on without escaping it. A test that needs an escape such as %20 calls respond
  // itself.
  Response get(const fs::path& p, std::optional<std::string_view> range = std::nullopt) const {
    return preview_protocol::respond(p.string(), range, scope());
  }
};

TEST(PreviewRespond, ArtifactPagesAndUnknownTokens) {
  // The token is the handle under which the store keeps the page, and respond finds it again by
  // the last part of the path.
  auto token = *preview_protocol::document_store().create("<p>hi</p>");
  PreviewHome h;
  auto r = preview_protocol::respond("/__artifact/" + token, std::nullopt, h.scope());
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "<p>hi</p>");
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("content-security-policy"),
            "default-src 'none'; script-src 'unsafe-inline' data:; style-src 'unsafe-inline'; img-src https: data:; "
            "font-src data:; connect-src 'none'; form-action 'none'; base-uri 'none'; sandbox allow-scripts");
  // Serving does not remove it.
  EXPECT_EQ(preview_protocol::respond("/__artifact/" + token, std::nullopt, h.scope()).status, 200u);

  // Created and released at once, so it is a token that was valid once and must now look the same
  // as one never issued.
  auto released = *preview_protocol::document_store().create("x");
  preview_protocol::document_store().release(released);
  // No token, a well-formed unknown one and a released one get the same empty 404. Nothing is
  // logged, unlike for the invalid paths in the next test.
  for (std::string t : {std::string(), std::string("00000000-0000-4000-8000-000000000000"), released}) {
    testing::internal::CaptureStderr();
    auto miss = preview_protocol::respond("/__artifact/" + t, std::nullopt, h.scope());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << t;
    EXPECT_EQ(miss.status, 404u) << t;
    EXPECT_EQ(miss.body, "") << t;
    EXPECT_FALSE(miss.file);
  }
  // The store is shared by the whole process, so the page would otherwise stay in it for the tests
  // that follow.
  preview_protocol::document_store().release(token);
}

TEST(PreviewRespond, InvalidPathsAndDriveLetters) {
  PreviewHome h;
  // Covers dot segments, empty segments, a trailing slash, broken or cut-off escapes, bytes that
  // are not UTF-8, a zero byte and paths without a leading slash or a name. "%2F" and "%5C" are
  // refused because decoding them would put a separator inside a single name.
  for (std::string p : {"/a/../b", "/a//b", "/a/b/", "/a%2Fb", "/a/%G1", "/a/%", "/a/x%4", "/a/%FF", "/a/%00b",
                        "a/b", "", "/", "/a/./b", "/a%5Cb"}) {
    testing::internal::CaptureStderr();
    auto r = preview_protocol::respond(p, std::nullopt, h.scope());
    // The whole log line is compared, so it must appear once and without the offending path.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[preview] invalid preview path\n") << p;
    EXPECT_EQ(r.status, 400u) << p;
    EXPECT_EQ(r.body, "invalid preview path") << p;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("cache-control"), "no-store");
  }
  // "C:" is an ordinary name on this system; the escape decodes to it.
  for (std::string p : {"/C%3A/x", "/C:/x"}) {
    auto r = preview_protocol::respond(p, std::nullopt, h.scope());
    // 403 and not 400: the path is well formed and fails at the scope, and both spellings end in
    // the same message.
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.body, "preview path not in scope: /C:/x");
  }
  // Escapes in a name are decoded: "a%20b.html" is the file "a b.html".
  write_file(h.ws / "a b.html", "<p>");
  EXPECT_EQ(body_of(preview_protocol::respond((h.ws.string() + "/a%20b.html"), std::nullopt, h.scope())), "<p>");
}

TEST(PreviewRespond, ByteRanges) {
  PreviewHome h;
  std::string data;
  // The letters repeat after 26 bytes, so the slices differ: offset 0 holds 'a' and offset 900
  // holds 'q', as 900 % 26 is 16.
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  write_file(h.ws / "f.bin", data);
  struct Case {
    std::string range;
    unsigned status;
    std::string content_range;  // empty: none
    // The slice of the file that the body must equal.
    std::size_t first, length;
  };
  // Ends are inclusive, so 0-99 is 100 bytes. An end past the file is cut to 999, and a suffix
  // longer than the file gives all of it, still as 206. A start at 1000 lies just past the last
  // byte; it is ignored and answered with the whole file and 200, as are several ranges, backwards
  // ranges and malformed ones.
  const Case cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},    {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100}, {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=0-5000", 206, "bytes 0-999/1000", 0, 1000}, {"bytes= 5 - 9 ", 206, "bytes 5-9/1000", 5, 5},
      {"bytes=1000-", 200, "", 0, 1000},                   {"bytes=0-10,20-30", 200, "", 0, 1000},
      {"bytes=abc-", 200, "", 0, 1000},                    {"0-99", 200, "", 0, 1000},
      {"bytes=5-2", 200, "", 0, 1000},                     {"bytes=-0", 200, "", 0, 1000},
      {"bytes=5", 200, "", 0, 1000},                       {"bytes=0-x", 200, "", 0, 1000},
  };
  for (auto& c : cases) {
    auto r = h.get(h.ws / "f.bin", c.range);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("content-range").value_or(""), c.content_range) << c.range;
    EXPECT_EQ(r.header("content-length"), std::to_string(c.length)) << c.range;
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    EXPECT_EQ(body_of(r), data.substr(c.first, c.length)) << c.range;
  }
  EXPECT_EQ(body_of(h.get(h.ws / "f.bin")), data);

  // An empty file has no byte a range could name, so even well-formed ranges get 200 and a length
  // of 0.
  write_file(h.ws / "empty.txt", "");
  for (std::string range : {"bytes=0-0", "bytes=-1", "bytes=0-", "nonsense"}) {
    auto r = h.get(h.ws / "empty.txt", range);
    EXPECT_EQ(r.status, 200u) << range;
    EXPECT_EQ(r.header("content-length"), "0");
    EXPECT_EQ(body_of(r), "");
  }
}

TEST(PreviewRespond, TypesAndHeaders) {
  PreviewHome h;
  // The length is given because the text contains zero bytes, and a string built without it would
  // end at the first one.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  // 8,191 letters and a three-byte character make 8,194 bytes, so the sniffed part ends after the
  // character's first byte. That cut must not turn the text into binary.
  std::string cut_text(8191, 'a');
  cut_text += "\xE2\x82\xAC";  // the sniffed 8,192 bytes end inside this character
  struct Case {
    std::string name, content, type;
  };
  // The name decides for .svg, in either case and even over plain words, while recognised image
  // bytes win over the name .txt. Markup under an unknown extension stays plain text, so it is not
  // shown as a page. Bytes that are not valid UTF-8, like the lone \xe9, make a file octet-stream.
  const Case cases[] = {
      {"pic.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", "image/svg+xml"},
      {"PIC.SVG", "plain words", "image/svg+xml"},
      {"pic.txt", png, "image/png"},
      {"page.html", "<html><body>x</body></html>", "text/html; charset=utf-8"},
      {"notes.unknownext", "<script>alert(1)</script>", "text/plain; charset=utf-8"},
      {"Makefile", "all:\n\techo hi\n", "text/plain; charset=utf-8"},
      {"long.unknownext", cut_text, "text/plain; charset=utf-8"},
      {"blob.unknownext", std::string("\x01\x02\xff\xfe\0\0zz", 8), "application/octet-stream"},
      {"latin1.unknownext", "caf\xe9 au lait", "application/octet-stream"},
  };
  for (auto& c : cases) {
    write_file(h.ws / c.name, c.content);
    auto r = h.get(h.ws / c.name);
    EXPECT_EQ(r.status, 200u) << c.name;
    EXPECT_EQ(r.header("content-type"), c.type) << c.name;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.name;
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.name;
    // header gives an optional, so this asks that the header is absent, not merely empty.
    EXPECT_FALSE(r.header("access-control-allow-origin")) << c.name;
  }
  // Messages and artifact pages carry no grant either.
  EXPECT_FALSE(h.get(h.ws / "missing").header("access-control-allow-origin"));
  auto token = *preview_protocol::document_store().create("<p>");
  EXPECT_FALSE(preview_protocol::respond("/__artifact/" + token, std::nullopt, h.scope()).header("access-control-allow-origin"));
  preview_protocol::document_store().release(token);
}

TEST(PreviewRespond, ScopeIsTheGuardsRootsAfterLinks) {
  PreviewHome h;
  write_file(h.ws / "index.html", "ws");
  write_file(h.home / "outside.txt", "outside");
  write_file(h.home / ".ssh" / "id_rsa", "secret");
  write_file(h.ws / "real.txt", "real");
  // The links are judged by where they lead: alias.txt stays inside the workspace and is served,
  // while key.txt and out.txt leave it and are refused.
  fs::create_symlink(h.home / ".ssh" / "id_rsa", h.ws / "key.txt");
  fs::create_symlink(h.ws / "real.txt", h.ws / "alias.txt");
  fs::create_symlink(h.home / "outside.txt", h.ws / "out.txt");
  fs::create_symlink(h.home, h.ws / "up");  // a folder link out of the workspace
  write_file(h.granted / "g.txt", "granted");
  write_file(h.pasted / "p.png", "pasted");
  write_file(h.denied_ws / "c.txt", "config");
  struct Case {
    fs::path path;
    unsigned status;
    std::string body;
  };
  // The body is left empty in refused rows, since their message is built from the path in the loop
  // below.
  const Case cases[] = {
      {h.ws / "index.html", 200, "ws"},
      {h.home / "outside.txt", 403, ""},
      {h.home / ".ssh" / "id_rsa", 403, ""},
      {h.ws / "key.txt", 403, ""},
      {h.ws / "out.txt", 403, ""},
      {h.ws / "up" / "outside.txt", 403, ""},
      {h.ws / "alias.txt", 200, "real"},
      {h.granted / "g.txt", 200, "granted"},
      {h.pasted / "p.png", 403, ""},  // the application home is out of the asset scope
      {h.denied_ws / "c.txt", 403, ""},
  };
  for (auto& c : cases) {
    auto r = h.get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    // A refusal names the path that was asked for, so for a link it does not tell where the link
    // leads.
    if (c.status == 200) EXPECT_EQ(body_of(r), c.body) << c.path;
    else EXPECT_EQ(r.body, "preview path not in scope: " + c.path.string()) << c.path;
  }
}

TEST(PreviewRespond, MissingAndSpecialFiles) {
  PreviewHome h;
  // The path lies inside a root, so the answer is 404; outside the roots the scope would refuse
  // with 403.
  auto missing = h.get(h.ws / "nope.html");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "preview file not found: " + (h.ws / "nope.html").string());

  // Opening a folder is answered with 500 and the system's own words for the error.
  fs::create_directories(h.ws / "sub");
  auto folder = h.get(h.ws / "sub");
  EXPECT_EQ(folder.status, 500u);
  EXPECT_EQ(folder.body, "preview open failed for " + (h.ws / "sub").string() + ": Is a directory");

  // A FIFO with no writer would hold a blocking open for ever.
  ASSERT_EQ(::mkfifo((h.ws / "pipe").c_str(), 0600), 0);
  // That this call returns at all is half the test; the message then gives the reason as the kind
  // of file, not a system error.
  auto fifo = h.get(h.ws / "pipe");
  EXPECT_EQ(fifo.status, 500u);
  EXPECT_EQ(fifo.body, "preview open failed for " + (h.ws / "pipe").string() + ": not a regular file");
}

TEST(PreviewRespond, UnreadableFile) {
  testing_support::WithoutPermissionBypass as_any_account;  // root reads every file otherwise
  // Without this the file would be readable to root, and the test would fail for a reason that has
  // nothing to do with respond.
  ASSERT_TRUE(as_any_account.active());
  PreviewHome h;
  write_file(h.ws / "locked.txt", "x");
  // Takes the permissions away from the owner too, since the test reads the file as its owner.
  fs::permissions(h.ws / "locked.txt", fs::perms::none);
  auto locked = h.get(h.ws / "locked.txt");
  // The same status as a path out of scope, so the message is what tells the two apart.
  EXPECT_EQ(locked.status, 403u);
  EXPECT_EQ(locked.body, "preview file not readable: " + (h.ws / "locked.txt").string());
}

}  // namespace

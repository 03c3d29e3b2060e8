// The file commands as the front end meets them: the real orvane-desk with a
// private HOME and XDG_DATA_HOME, a registered workspace, every call through
// the bridge's command channel.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/program_output.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/socket_dir.hpp"
#include "support/temp_home.hpp"
#include "util/base64.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::read_file;
using testing_support::write_file;
using testing_support::program_output;

// Reduces an answer to one string to compare: <ok> on success, else the error text, or the whole
// answer when it carries none. An answer without ok counts as failed.
std::string error_of(const json& r) { return r.value("ok", false) ? "<ok>" : r.value("error", r.dump()); }

// Each test gets its own home folder, desk process, bridge page and registered workspace ws. root
// holds both the workspace and whatever a test places outside it, so a path below root but not
// below ws is outside the registered roots.
class DeskFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    info = desk.wait_ready();
    ASSERT_TRUE(info) << desk.stderr_text();
    page = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(page->open());
    root = fs::canonical(home.path());
    ws = root / "work";
    fs::create_directories(ws);
    ASSERT_EQ(error_of(call("add_workspace", {{"path", ws.string()}})), "<ok>");
  }
  json call(const std::string& cmd, const json& args = json::object()) { return page->call(cmd, args); }
  std::string err(const std::string& cmd, const json& args) { return error_of(call(cmd, args)); }
  // Asks the desk's own database through the sqlite3 command line program while the desk runs.
  // Each row ends in a newline, so a count of one reads "1\n".
  std::string sql(const std::string& statement) {
    return program_output("sqlite3", {(desk.app_home() / "app.db").string(), statement});
  }

  // Declared before the desk, which gets its path; members are destroyed in reverse, so the page
  // and the process object go before the folder does.
  testing_support::ScratchDir home{"files"};
  testing_support::DeskProcess desk{home.path()};
  std::optional<testing_support::BridgeInfo> info;
  std::unique_ptr<testing_support::BridgePage> page;
  fs::path root, ws;
};

// list_dir serves as the probe: its answer is <ok>, the guard's refusal, or, for an admitted path
// that does not exist, a read error with the resolved path.
TEST_F(DeskFiles, GuardAdmitsOnlyInsideTheRoots) {
  fs::create_directories(ws / "sub");
  // Shares the text prefix of ws (work), so a guard comparing plain strings without regard to the
  // separator would let it in.
  fs::create_directories(root / "work2");
  fs::create_directories(root / "outside");
  fs::create_symlink(root / "outside", ws / "out-link");
  const std::string outside = "path is outside the registered workspaces: ";
  const std::string missing = ": No such file or directory";
  // The expected texts also fix what the caller sees: a refusal repeats the path without its
  // leading blanks, a link is named as given and not by its target, and a missing parent folder is
  // reported as unresolvable.
  struct Case {
    std::string path, expected;
  };
  // list_dir of a missing name shows the admitted path in its resolved form.
  std::vector<Case> cases = {
      {ws.string(), "<ok>"},
      {(ws / "sub" / ".." / "new.txt").string(), "read " + (ws / "new.txt").string() + missing},
      {" \t" + ws.string() + "\xE3\x80\x80 ", "<ok>"},  // ideographic space trimmed too
      {"   ", "empty path"},
      {(root / "work2").string(), outside + (root / "work2").string()},
      {(root / "work2" / "x").string(), outside + (root / "work2" / "x").string()},
      {"  " + (root / "work2").string(), outside + (root / "work2").string()},
      {(ws / "newdir" / "f.txt").string(), "cannot resolve " + (ws / "newdir").string() + missing},
      {(ws / "out-link").string(), outside + (ws / "out-link").string()},
      {"no-such-name-beside-the-desk", "cannot resolve no-such-name-beside-the-desk"},
  };
  for (auto& c : cases) EXPECT_EQ(err("list_dir", {{"path", c.path}}), c.expected) << c.path;

  // A grant of a file stores its folder once; paths below it are admitted.
  auto granted = root / "granted";
  fs::create_directories(granted / "inner");
  write_file(granted / "g.txt", "g");
  // The folder is refused first, so the later success is due to the grant.
  EXPECT_EQ(err("list_dir", {{"path", (granted / "inner").string()}}), outside + (granted / "inner").string());
  EXPECT_EQ(call("grant_root", {{"path", (granted / "g.txt").string()}})["payload"], nullptr);
  // Granting the same file again, with a blank in front, succeeds without a second row.
  EXPECT_EQ(err("grant_root", {{"path", " " + (granted / "g.txt").string()}}), "<ok>");
  EXPECT_EQ(sql("SELECT count(*) FROM granted_roots WHERE path = '" + granted.string() + "';"), "1\n");
  EXPECT_EQ(call("list_granted_roots")["payload"], json::array({granted.string()}));
  EXPECT_EQ(err("list_dir", {{"path", (granted / "inner").string()}}), "<ok>");

  // grant_scope answers with a folder: the parent for a name that is not there, the folder itself
  // for an existing folder. It stores nothing, as the row count below shows.
  auto scope = call("grant_scope", {{"path", (granted / "not-there.txt").string()}});
  EXPECT_EQ(scope["payload"], granted.string()) << scope.dump();
  EXPECT_EQ(call("grant_scope", {{"path", (granted / "inner").string()}})["payload"], (granted / "inner").string());
  EXPECT_EQ(sql("SELECT count(*) FROM granted_roots;"), "1\n");

  // A trailing slash does not match the stored text: the call succeeds but removes nothing. Blanks
  // around the path are trimmed and do match.
  EXPECT_EQ(call("revoke_granted_root", {{"path", granted.string() + "/"}})["payload"], nullptr);
  EXPECT_EQ(sql("SELECT count(*) FROM granted_roots;"), "1\n");
  EXPECT_EQ(err("revoke_granted_root", {{"path", " " + granted.string() + " "}}), "<ok>");
  EXPECT_EQ(sql("SELECT count(*) FROM granted_roots;"), "0\n");
  EXPECT_EQ(err("list_dir", {{"path", (granted / "inner").string()}}), outside + (granted / "inner").string());

  // With both tables gone from under the running program only pasted images remain.
  EXPECT_EQ(call("grant_root", {{"path", granted.string()}})["ok"], true);
  auto pasted = desk.app_home() / "pasted-images";
  fs::create_directories(pasted);
  write_file(pasted / "p.png", "png");
  // Makes the lookups of workspaces and grants fail in the running desk. The guard has to refuse
  // then, not admit; pasted-images needs no row and can still be listed.
  EXPECT_EQ(sql("ALTER TABLE workspaces RENAME TO workspaces_away; ALTER TABLE granted_roots RENAME TO granted_away;"),
            "");
  EXPECT_EQ(err("list_dir", {{"path", ws.string()}}), outside + ws.string());
  EXPECT_EQ(err("list_dir", {{"path", granted.string()}}), outside + granted.string());
  EXPECT_EQ(err("list_dir", {{"path", pasted.string()}}), "<ok>");
}

// Folders come first, then the rest; in both groups uppercase sorts before lowercase, as in byte
// order. A link to a folder is not followed: it is listed among the files.
TEST_F(DeskFiles, ListingOrderAndLinks) {
  fs::create_directories(ws / "Z");
  fs::create_directories(ws / "a");
  write_file(ws / "b.txt", "bb");
  write_file(ws / "A.txt", "a");
  fs::create_directory_symlink(ws / "a", ws / "link-to-a");
  // 0xFF never occurs in valid UTF-8. The file is still listed, with U+FFFD (EF BF BD) in place of
  // that byte, since JSON text cannot carry it.
  std::string bad_name = "bad\xFFname";
  write_file(ws / bad_name, "");
  auto r = call("list_dir", {{"path", ws.string()}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  std::vector<std::string> names;
  for (auto& e : r["payload"]) names.push_back(e["name"].get<std::string>() + (e["isDir"] == true ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"Z/", "a/", "A.txt", "b.txt", "bad\xEF\xBF\xBDname", "link-to-a"}));
  auto& b = r["payload"][3];
  EXPECT_EQ(b["size"], 2);
  // The bound tells milliseconds from seconds: a present time in seconds is a little under two
  // thousand million, far below it.
  EXPECT_GT(b["mtimeMs"].get<std::int64_t>(), 1'600'000'000'000);
  EXPECT_EQ(r["payload"][0]["size"], 0);
  // The wire keeps the record's key order.
  page->invoke(77, "list_dir", {{"path", (ws / "Z").string()}});
  // json sorts object keys when parsed, so key order can only be seen in the raw frame.
  page->invoke(78, "list_dir", {{"path", ws.string()}});
  std::string raw;
  for (int i = 0; i < 10 && raw.find("\"id\":78") == std::string::npos; ++i) raw = page->read_text();
  EXPECT_NE(raw.find(R"({"name":"b.txt","isDir":false,"size":2,"mtimeMs":)"), std::string::npos) << raw;
}

// The rows run in order in one workspace and depend on each other: the first leaves notes
// copy.txt, so the second gets notes copy 1.txt, and the third removes the first copy beforehand
// and gets its name back. Adding or moving a row can change the names that follow.
TEST_F(DeskFiles, CopyNames) {
  write_file(ws / "notes.txt", "n");
  write_file(ws / ".env", "e");
  write_file(ws / "a.tar.gz", "z");
  write_file(ws / "a.txt", "a");
  ::chmod((ws / "a.txt").c_str(), 0751);
  fs::create_directories(ws / "my.app" / "inner");
  write_file(ws / "my.app" / "inner" / "f", "f");
  fs::create_directories(ws / "dest");
  fs::create_directories(ws / "d" / "sub");
  struct Case {
    std::string cmd;
    json args;
    std::string name;  // of the new item in `ws`, or the error
    bool is_dir = false;
    std::function<void()> before = nullptr;
  };
  auto p = [&](const std::string& n) { return (ws / n).string(); };
  // Only the last extension is split off for a file (a.tar copy.gz), a leading dot starts no
  // extension (.env copy), and a folder's name is not split (my.app copy). Pasting into another
  // folder keeps the name while it is free; pasting into the item's own folder makes a copy.
  std::vector<Case> cases = {
      {"duplicate_item", {{"path", p("notes.txt")}}, "notes copy.txt"},
      {"duplicate_item", {{"path", p("notes.txt")}}, "notes copy 1.txt"},
      {"duplicate_item", {{"path", p("notes.txt")}}, "notes copy.txt", false, [&] { fs::remove(ws / "notes copy.txt"); }},
      {"duplicate_item", {{"path", p(".env")}}, ".env copy"},
      {"duplicate_item", {{"path", p("a.tar.gz")}}, "a.tar copy.gz"},
      {"duplicate_item", {{"path", p("my.app")}}, "my.app copy", true},
      {"paste_item", {{"source", p("a.txt")}, {"targetDir", p("dest")}}, "dest/a.txt"},
      {"paste_item", {{"source", p("a.txt")}, {"targetDir", ws.string()}}, "a copy.txt"},
      {"paste_item", {{"source", p("d")}, {"targetDir", ws.string()}}, "d copy", true},
      {"paste_item", {{"source", p("d")}, {"targetDir", p("d")}}, "error: cannot paste a folder into itself or its descendant"},
      {"paste_item", {{"source", p("d")}, {"targetDir", p("d/sub")}}, "error: cannot paste a folder into itself or its descendant"},
      {"paste_item", {{"source", p("a.txt")}, {"targetDir", p("a.txt")}}, "error: " + p("a.txt") + " is not a directory"},
  };
  for (auto& c : cases) {
    if (c.before) c.before();
    auto r = call(c.cmd, c.args);
    if (c.name.starts_with("error: ")) {
      EXPECT_EQ("error: " + error_of(r), c.name) << c.args.dump();
      continue;
    }
    ASSERT_EQ(r["ok"], true) << c.args.dump() << r.dump();
    EXPECT_EQ(r["payload"], (json{{"path", (ws / c.name).string()}, {"isDir", c.is_dir}})) << c.args.dump();
  }
  EXPECT_EQ(read_file(ws / "my.app copy" / "inner" / "f"), "f");
  EXPECT_TRUE(fs::is_directory(ws / "d copy" / "sub"));
  struct stat st {};
  ASSERT_EQ(::stat((ws / "a copy.txt").c_str(), &st), 0);
  // 07777 masks away the file type and leaves the permission bits; they must come over unchanged.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST_F(DeskFiles, CopyRefusesLinksAndSpecialFiles) {
  fs::create_directories(ws / "t" / "x" / "y");
  write_file(ws / "t" / "x" / "y" / "file", "f");
  // The link lies two folders down, so the copy has begun by the time it is met; the error names
  // that link and not the item asked for.
  fs::create_symlink(root, ws / "t" / "x" / "link");
  EXPECT_EQ(err("duplicate_item", {{"path", (ws / "t").string()}}),
            "cannot copy symlink " + (ws / "t" / "x" / "link").string());
  EXPECT_TRUE(fs::is_directory(ws / "t copy" / "x"));  // the partial copy stays

  fs::create_directories(ws / "f");
  ASSERT_EQ(::mkfifo((ws / "f" / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(err("paste_item", {{"source", (ws / "f").string()}, {"targetDir", (ws / "t").string()}}),
            "copy " + (ws / "f" / "pipe").string() + ": not a regular file");
  EXPECT_EQ(err("duplicate_item", {{"path", (ws / "f" / "pipe").string()}}),
            "copy " + (ws / "f" / "pipe").string() + ": not a regular file");

  // A dangling link at the plain name counts as taken: the copy takes another name.
  fs::create_directories(root / "outside");
  fs::create_directories(ws / "dst");
  write_file(ws / "a.txt", "a");
  // fs::exists follows links and would call this name free, so the check has to look at the link
  // itself. Writing to the plain name would create landed.txt outside the workspace.
  fs::create_symlink(root / "outside" / "landed.txt", ws / "dst" / "a.txt");
  auto r = call("paste_item", {{"source", (ws / "a.txt").string()}, {"targetDir", (ws / "dst").string()}});
  EXPECT_EQ(r["payload"]["path"], (ws / "dst" / "a copy.txt").string()) << r.dump();
  EXPECT_FALSE(fs::exists(root / "outside" / "landed.txt"));
}

TEST_F(DeskFiles, WriteRenameCreate) {
  write_file(ws / "r1.txt", "one");
  write_file(ws / "r2.txt", "two");
  // A rename does not replace an existing target; both files keep their contents.
  EXPECT_EQ(err("rename_item", {{"from", (ws / "r1.txt").string()}, {"to", (ws / "r2.txt").string()}}),
            "rename " + (ws / "r1.txt").string() + " -> " + (ws / "r2.txt").string() + ": File exists");
  EXPECT_EQ(read_file(ws / "r1.txt"), "one");
  EXPECT_EQ(read_file(ws / "r2.txt"), "two");
  fs::create_directories(ws / "into");
  EXPECT_EQ(err("rename_item", {{"from", (ws / "r1.txt").string()}, {"to", (ws / "into" / "moved.txt").string()}}),
            "<ok>");
  EXPECT_EQ(read_file(ws / "into" / "moved.txt"), "one");
  EXPECT_FALSE(fs::exists(ws / "r1.txt"));
  // The target is held against the roots too: a source inside the workspace is not enough.
  EXPECT_EQ(err("rename_item", {{"from", (ws / "r2.txt").string()}, {"to", (root / "away.txt").string()}}),
            "path is outside the registered workspaces: " + (root / "away.txt").string());

  EXPECT_EQ(err("write_file", {{"path", (ws / "w.txt").string()}, {"content", "héllo\r\n"}}), "<ok>");
  // Byte for byte: neither the line ending nor the two-byte é is converted.
  EXPECT_EQ(read_file(ws / "w.txt"), "héllo\r\n");
  EXPECT_EQ(err("write_file", {{"path", (ws / "w.txt").string()}, {"content", "x"}}), "<ok>");
  // The new text is one byte, the old one eight; nothing of the old may remain.
  EXPECT_EQ(read_file(ws / "w.txt"), "x");
  EXPECT_EQ(err("write_file", {{"path", (ws / "no" / "w.txt").string()}, {"content", "x"}}),
            "cannot resolve " + (ws / "no").string() + ": No such file or directory");
  // A dangling link that points outside: nothing is written through it.
  fs::create_directories(root / "outside");
  fs::create_symlink(root / "outside" / "victim.txt", ws / "dl");
  // This is the system's text for ELOOP, which open() gives when told not to follow a link at the
  // last name. create_file instead finds the name taken, as exclusive creation does.
  EXPECT_EQ(err("write_file", {{"path", (ws / "dl").string()}, {"content", "x"}}),
            "write " + (ws / "dl").string() + ": Too many levels of symbolic links");
  EXPECT_EQ(err("create_file", {{"path", (ws / "dl").string()}}),
            "create " + (ws / "dl").string() + ": File exists");
  EXPECT_FALSE(fs::exists(root / "outside" / "victim.txt"));

  EXPECT_EQ(err("create_file", {{"path", (ws / "new.txt").string()}}), "<ok>");
  EXPECT_EQ(err("create_file", {{"path", (ws / "new.txt").string()}}),
            "create " + (ws / "new.txt").string() + ": File exists");
  // Unlike create_file, create_dir accepts a folder that already exists.
  EXPECT_EQ(err("create_dir", {{"path", (ws / "into").string()}}), "<ok>");
  EXPECT_EQ(err("create_dir", {{"path", (ws / "nd").string()}}), "<ok>");
  EXPECT_TRUE(fs::is_directory(ws / "nd"));
}

TEST_F(DeskFiles, TrashFollowsTheFreedesktopLayout) {
  write_file(ws / "my notes.txt", "first");
  fs::create_directories(ws / "tdir" / "in");
  EXPECT_EQ(err("trash_item", {{"path", (ws / "my notes.txt").string()}}), "<ok>");
  EXPECT_EQ(err("trash_item", {{"path", (ws / "tdir").string()}}), "<ok>");
  // The same name a second time: both must be kept in the trash, under different names but with
  // the same recorded origin.
  write_file(ws / "my notes.txt", "second");
  EXPECT_EQ(err("trash_item", {{"path", (ws / "my notes.txt").string()}}), "<ok>");
  EXPECT_FALSE(fs::exists(ws / "my notes.txt"));
  EXPECT_FALSE(fs::exists(ws / "tdir"));
  // Compares up to the colon only: 6 characters for "trash ", the workspace path and 6 for
  // "/gone:". The reason after it is left open.
  EXPECT_EQ(err("trash_item", {{"path", (ws / "gone").string()}}).substr(0, 6 + ws.string().size() + 6),
            "trash " + (ws / "gone").string() + ":");

  auto trash = root / ".local" / "share" / "Trash";
  // A multiset, because the two notes files have one origin and must count twice.
  std::multiset<std::string> origins;
  for (auto& e : fs::directory_iterator(trash / "files")) {
    auto name = e.path().filename().string();
    // Each entry in files has a partner in info of the same name plus .trashinfo.
    auto info = read_file(trash / "info" / (name + ".trashinfo"));
    EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;
    auto at = info.find("Path=");
    ASSERT_NE(at, std::string::npos) << info;
    origins.insert(info.substr(at + 5, info.find('\n', at) - at - 5));
  }
  EXPECT_EQ(origins.size(), 3u);
  // The origin is stored percent-encoded, the blank as %20, while slashes stay.
  EXPECT_EQ(origins.count(ws.string() + "/my%20notes.txt"), 2u);
  EXPECT_EQ(origins.count(ws.string() + "/tdir"), 1u);
  EXPECT_TRUE(fs::is_directory(trash / "files" / "tdir" / "in"));
}

TEST_F(DeskFiles, Reading) {
  const std::size_t mib = 1'048'576;
  auto file = [&](const std::string& name, const std::string& bytes) {
    write_file(ws / name, bytes);
    return (ws / name).string();
  };
  // The zero byte sits at index 8191, the 8192nd byte, in one and one further in the other. Only
  // the first makes the file binary, so the desk looks for it in the first 8192 bytes.
  std::string nul_at_8192(10'000, 'x'), nul_at_8193(10'000, 'x');
  nul_at_8192[8191] = '\0';
  nul_at_8193[8192] = '\0';
  std::string jpg = "\xFF\xD8\xFF\xE0 jpeg";
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  fs::create_directories(ws / "folder");
  struct Case {
    std::string path;
    std::string expected;  // kind:length:truncated, a data URL prefix, or the error
  };
  // Sums up a payload, such as text:10000:f. Text that is null counts as length 0, so a binary
  // file reads binary:0:f.
  auto text = [](const json& p) {
    return p["kind"].get<std::string>() + ":" + std::to_string(p["text"].is_string() ? p["text"].get<std::string>().size() : 0) +
           ":" + (p["truncated"] == true ? "t" : "f");
  };
  // Sizes come in pairs at each limit: 1048576 bytes of text pass whole and one more is truncated;
  // an image of 5242880 bytes passes and one more is refused. The UTF-16 sample needs its explicit
  // length of 6, since a plain literal would end at its first zero byte.
  std::vector<Case> cases = {
      {file("exact.txt", std::string(mib, 'a')), "text:1048576:f"},
      {file("over.txt", std::string(mib + 1, 'a')), "text:1048576:t"},
      {file("nul8192.txt", nul_at_8192), "binary:0:f"},
      {file("nul8193.txt", nul_at_8193), "text:10000:f"},
      {file("utf16.txt", std::string("\xFF\xFEh\0i\0", 6)), "binary:0:f"},
      {file("empty.txt", ""), "text:0:f"},
      {file("PHOTO.JPG", jpg), "data:image/jpeg;base64," + util::base64_encode(jpg)},
      {file("pic.svg", "<svg/>"), "data:image/svg+xml;base64," + util::base64_encode("<svg/>")},
      {file("max.png", std::string(5'242'880, 'p')), "data:image/png;base64,"},
      {file("big.png", std::string(5'242'881, 'p')), "error: image exceeds 5MB preview limit"},
      {(ws / "pipe").string(), "error: open " + (ws / "pipe").string() + ": not a regular file"},
      {(ws / "folder").string(), "error: open " + (ws / "folder").string() + ": Is a directory"},
      {(ws / "nothing").string(), "error: stat " + (ws / "nothing").string() + ": No such file or directory"},
  };
  for (auto& c : cases) {
    auto r = call("read_file", {{"path", c.path}});
    std::string got;
    if (r["ok"] != true)
      got = "error: " + error_of(r);
    else if (r["payload"]["kind"] == "image")
      got = r["payload"]["dataUrl"].get<std::string>().substr(0, c.expected.size());
    else
      got = text(r["payload"]);
    EXPECT_EQ(got, c.expected) << c.path;
    if (r["ok"] == true) {
      EXPECT_EQ(r["payload"].size(), 4u) << c.path;  // every key present, null or not
    }
  }
  // A three-byte character cut by the limit leaves one replacement at the end.
  auto cut = call("read_file", {{"path", file("cut.txt", std::string(mib - 1, 'a') + "\xE4\xB8\xAD")}});
  auto t = cut["payload"]["text"].get<std::string>();
  // The limit leaves mib - 1 letters and E4, the first byte of the character. That lone byte
  // becomes U+FFFD, 3 bytes long, so the text ends up 2 bytes over the limit.
  EXPECT_EQ(t.size(), mib - 1 + 3);
  EXPECT_EQ(t.substr(t.size() - 4), "a\xEF\xBF\xBD");
  EXPECT_EQ(cut["payload"]["truncated"], true);
}

TEST_F(DeskFiles, FontFiles) {
  // One byte short of a four-byte signature such as OTTO.
  write_file(ws / "three", "OTT");
  write_file(ws / "true.ttf", "true-font");
  write_file(ws / "text.txt", "not a font");
  ASSERT_EQ(::mkfifo((ws / "fpipe").c_str(), 0600), 0);
  {
    // Starts like a font, so that only its size can be the reason for refusal. The inner block
    // closes the stream before the file is stretched.
    std::ofstream sparse(ws / "huge.ttf");
    sparse << "OTTO";
  }
  fs::resize_file(ws / "huge.ttf", 67'108'864 + 1);
  struct Case {
    std::string name, expected;
  };
  std::vector<Case> cases = {
      {"three", "font.err.unsupported"},
      {"text.txt", "font.err.unsupported"},
      {"", "font.err.read_failed"},  // the workspace folder
      {"fpipe", "font.err.read_failed"},
      {"huge.ttf", "font.err.too_large"},
      {"missing.ttf", "font.err.read_failed"},
  };
  for (auto& c : cases) EXPECT_EQ(err("read_font_file", {{"path", (ws / c.name).string()}}), c.expected) << c.name;
  EXPECT_EQ(call("read_font_file", {{"path", (ws / "true.ttf").string()}})["payload"], util::base64_encode("true-font"));
}

}  // namespace

namespace {

TEST_F(DeskFiles, IndexAndSearchThroughTheBridge) {
  // git init -q prints nothing on success, so an empty result means the repository is there.
  ASSERT_EQ(program_output("git", {"init", "-q", ws.string()}), "");
  write_file(ws / ".gitignore", "*.log\n");
  fs::create_directories(ws / "src" / "app");
  write_file(ws / "src" / "app" / "main.rs", "fn main() { println!(\"Hello\"); }\n");
  write_file(ws / "debug.log", "hello from the log\n");
  fs::create_directories(root / "work2");

  auto index = call("list_file_index", {{"path", ws.string()}});
  ASSERT_EQ(index["ok"], true) << index.dump();
  std::set<std::string> rels;
  for (auto& e : index["payload"]) rels.insert(e["rel"].get<std::string>() + (e["isDir"] == true ? "/" : ""));
  // debug.log is left out by .gitignore, and .gitignore itself is not listed. With includeIgnored
  // the count rises by one, to 4.
  EXPECT_EQ(rels, (std::set<std::string>{"src/", "src/app/", "src/app/main.rs"}));
  index = call("list_file_index", {{"path", ws.string()}, {"includeIgnored", true}});
  EXPECT_EQ(index["payload"].size(), 4u) << index.dump();

  // The query is trimmed and matched without regard to case. The search also covers debug.log,
  // which the plain index leaves out.
  auto hits = call("search_text", {{"path", ws.string()}, {"query", "  HELLO "}});
  ASSERT_EQ(hits["ok"], true) << hits.dump();
  std::set<std::string> found;
  for (auto& h : hits["payload"]) found.insert(h["path"].get<std::string>() + ":" + std::to_string(h["line"].get<int>()));
  EXPECT_EQ(found, (std::set<std::string>{(ws / "src/app/main.rs").string() + ":1", (ws / "debug.log").string() + ":1"}));
  EXPECT_EQ(call("search_text", {{"path", ws.string()}, {"query", " "}})["payload"], json::array());

  const std::string outside = "path is outside the registered workspaces: " + (root / "work2").string();
  EXPECT_EQ(err("list_file_index", {{"path", (root / "work2").string()}}), outside);
  EXPECT_EQ(err("search_text", {{"path", (root / "work2").string()}, {"query", "x"}}), outside);
  // A blank path is an error even with a blank query, which alone would give an empty list: the
  // path is checked first.
  EXPECT_EQ(err("search_text", {{"path", "  "}, {"query", ""}}), "empty path");

  // The wire keeps each record's key order.
  page->invoke(91, "search_text", {{"path", (ws / "src").string()}, {"query", "hello"}});
  page->invoke(92, "list_file_index", {{"path", (ws / "src").string()}});
  std::string all;
  // The two answers can come in either order: the search runs on another thread.
  for (int i = 0; i < 10 && (all.find("\"id\":91") == std::string::npos || all.find("\"id\":92") == std::string::npos); ++i)
    all += page->read_text();
  EXPECT_NE(all.find(R"({"path":")" + (ws / "src/app/main.rs").string() + R"(","line":1,"text":"fn main()"),
            std::string::npos) << all;
  // rel is relative to the folder asked for: app here, src/app when the workspace was indexed.
  EXPECT_NE(all.find(R"({"rel":"app","isDir":true})"), std::string::npos) << all;
}

}  // namespace

// ---- special files and paths outside the roots -------------------------------------

namespace {

// A Unix socket bound at `dir`/`name` while the object lives.
struct BoundSocket {
  // Owned: the destructor closes it, so a copy would close it twice, and the tests keep these
  // objects behind unique_ptr. Closing does not remove the socket's name from the folder.
  int fd;
  BoundSocket(const fs::path& dir, const std::string& name) : fd(testing_support::bind_unix_socket_in(dir, name)) {}
  ~BoundSocket() { ::close(fd); }
};

// The frame answering `id`, or null when none came within the limit.
json answer_within(testing_support::BridgePage& page, int id, std::chrono::seconds limit) {
  // Fixed once, so frames for other ids do not extend the wait. Such frames are read and dropped;
  // an answer to another call on the same page would be lost here.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    auto frame = page.read_within(left);
    if (frame.is_null()) return nullptr;
    if (frame["type"] == "response" && frame["id"] == id) return frame;
  }
}

// A folder that is missing or cannot be read counts as 0 instead of throwing, through the
// error_code overloads.
std::size_t files_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

// A FIFO nobody writes, a link to a device that never ends, a socket and a
// sparse file of 2 GiB under the names each command takes: every command
// answers at once, and meanwhile another channel's command is answered.
TEST_F(DeskFiles, SpecialFilesNeverHoldACommand) {
  ASSERT_EQ(program_output("git", {"init", "-q", ws.string()}), "");
  const auto special = ws / "special";
  fs::create_directories(special);
  // With /dev granted the guard lets the device through to the readers themselves.
  ASSERT_EQ(err("grant_root", {{"path", "/dev"}}), "<ok>");
  std::vector<std::unique_ptr<BoundSocket>> sockets;
  // Makes four entries per suffix, so that each command meets the special file under a name it
  // would take, for instance fifo.png for an image reader.
  for (std::string suffix : {".png", ".ttf", ".json", ".db", ".desktop", ".txt", ""}) {
    ASSERT_EQ(::mkfifo((special / ("fifo" + suffix)).c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", special / ("zero" + suffix));
    sockets.push_back(std::make_unique<BoundSocket>(special, "socket" + suffix));
    int fd = ::open((special / ("sparse" + suffix)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // off_t(2) widens before the shift; 2 << 30 does not fit a 32-bit int. The file is 2 GiB long
    // but no data is written to it.
    ASSERT_EQ(::ftruncate(fd, off_t(2) << 30), 0);
    ::close(fd);
  }
  // A second channel to the same desk, used to see that it still answers while the first one's
  // command runs.
  auto other = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(other->open());

  const std::vector<std::string> all = {"fifo", "zero", "socket", "sparse"};
  struct Row {
    std::string cmd, suffix;
    std::function<json(const std::string&)> args;
    std::string expected;  // "error", or the payload's JSON text
    std::vector<std::string> kinds;
  };
  // kinds lists where the expected answer holds. read_file on .txt leaves out sparse: a long
  // regular file is no error there, as the Reading test shows. Commands returning a list or an
  // icon answer with [] or null instead of an error.
  const std::vector<Row> rows = {
      {"import_attachments", ".png", [](auto p) { return json{{"paths", {p}}}; }, "[]", all},
      {"read_file", ".png", [](auto p) { return json{{"path", p}}; }, "error", all},
      {"read_file", ".txt", [](auto p) { return json{{"path", p}}; }, "error", {"fifo", "zero", "socket"}},
      {"read_font_file", ".ttf", [](auto p) { return json{{"path", p}}; }, "error", all},
      {"import_cc_switch_from_path", ".json", [](auto p) { return json{{"path", p}, {"engine", "claude"}}; }, "error", all},
      {"import_cc_switch_from_path", ".db", [](auto p) { return json{{"path", p}, {"engine", "claude"}}; }, "error", all},
      {"get_program_icon", ".desktop", [](auto p) { return json{{"executablePath", p}}; }, "null", all},
      {"write_file", ".txt", [](auto p) { return json{{"path", p}, {"content", "x"}}; }, "error", {"fifo", "socket"}},
      {"duplicate_item", ".txt", [](auto p) { return json{{"path", p}}; }, "error", {"fifo", "socket"}},
      {"git_stage", "", [&](auto p) { return json{{"path", ws.string()}, {"files", {fs::relative(p, ws).string()}}}; },
       "error", {"fifo", "socket"}},
  };
  int id = 1;
  for (const auto& row : rows) {
    for (const auto& kind : row.kinds) {
      const auto path = (special / (kind + row.suffix)).string();
      const std::string cell = row.cmd + " " + path;
      const int asked = id++, probe = id++;
      // The command goes out first and the probe right after it, without waiting. Had the command
      // blocked the whole desk, the probe's 10 s would run out.
      page->invoke(asked, row.cmd, row.args(path));
      other->invoke(probe, "host_app_version");
      auto version = answer_within(*other, probe, std::chrono::seconds(10));
      EXPECT_EQ(version["payload"], "0.2.0") << "the other channel waited during " << cell;
      auto answer = answer_within(*page, asked, std::chrono::seconds(30));
      ASSERT_FALSE(answer.is_null()) << "no answer to " << cell;
      // Error texts differ from command to command, so any failure becomes the word error; a
      // success is compared by its payload.
      EXPECT_EQ(answer["ok"] == true ? answer["payload"].dump() : "error", row.expected) << cell << " " << answer.dump();
    }
  }
  EXPECT_EQ(files_in(desk.app_home() / "pasted-images"), 0u) << "nothing special was copied";
}

namespace {

// What stands at `path` (not followed), in words; "nothing" when nothing does.
std::string node_kind(const fs::path& path) {
  struct stat st {};
  // lstat describes the link itself. The words FIFO and socket are also looked for in the desk's
  // error messages, so they have to stay as they are.
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  if (S_ISFIFO(st.st_mode)) return "FIFO";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISREG(st.st_mode)) return "regular file";
  if (S_ISLNK(st.st_mode)) return "link";
  return "other";
}

}  // namespace

// A FIFO and a socket made where each command writes, the path the caller
// gives or the state file the command rewrites: every command refuses, names
// the target, and the FIFO or socket is still there afterwards. A link to a
// regular file is written through, as before.
TEST_F(DeskFiles, SpecialTargetsAreNeverReplaced) {
  const auto targets = ws / "targets";
  fs::create_directories(targets);
  struct Row {
    std::string cmd;
    std::function<fs::path(const std::string& kind)> target;
    std::function<json(const fs::path&)> args;
    bool names_kind;  // the answer says the target "is a {kind}, not a regular file"
  };
  // name is captured by value because the inner lambda outlives this call; targets lives for the
  // whole test. The kind in the name gives each kind its own path, while app_file below ignores
  // it: the state file stays the same.
  const auto in_targets = [&](const std::string& name) {
    return [&targets, name](const std::string& kind) { return targets / (kind + "-" + name); };
  };
  const json settings = call("get_app_settings")["payload"];
  ASSERT_TRUE(settings.is_object()) << settings.dump();
  const auto app_file = [&](const std::string& name) { return [this, name](const std::string&) { return desk.app_home() / name; }; };
  const std::vector<Row> rows = {
      {"relay_deploy_pack", in_targets("pack.zip"), [](auto& p) { return json{{"path", p.string()}}; }, true},
      {"write_file", in_targets("note.txt"), [](auto& p) { return json{{"path", p.string()}, {"content", "x"}}; }, true},
      {"create_file", in_targets("new.txt"), [](auto& p) { return json{{"path", p.string()}}; }, false},
      {"create_dir", in_targets("folder"), [](auto& p) { return json{{"path", p.string()}}; }, false},
      {"update_app_settings", app_file("settings.json"), [&](auto&) { return json{{"settings", settings}}; }, false},
      {"set_engine_enabled", app_file("config.json"),
       [](auto&) { return json{{"engine", "claude"}, {"enabled", false}}; }, false},
  };
  for (const auto& row : rows) {
    {
      // With nothing special there the same call writes: the arguments are good.
      const auto target = row.target("plain");
      std::error_code ec;
      // Removes what is there, for the state files the one in use, so the call has to make the
      // target anew.
      fs::remove(target, ec);
      auto answer = call(row.cmd, row.args(target));
      EXPECT_EQ(answer.value("ok", false), true) << row.cmd << ": " << answer.dump();
      EXPECT_TRUE(fs::exists(target)) << row.cmd;
    }
    for (const std::string kind : {"FIFO", "socket"}) {
      const auto target = row.target(kind);
      std::error_code ec;
      // For the state files this is the file the plain round just wrote; the special one needs the
      // name free.
      fs::remove_all(target, ec);
      std::unique_ptr<BoundSocket> socket;
      if (kind == "FIFO") {
        ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0) << target;
      } else {
        socket = std::make_unique<BoundSocket>(target.parent_path(), target.filename().string());
      }
      const std::string cell = row.cmd + " over a " + kind;
      auto answer = call(row.cmd, row.args(target));
      EXPECT_NE(answer.value("ok", false), true) << cell << ": " << answer.dump();
      const auto error = error_of(answer);
      EXPECT_NE(error.find(target.string()), std::string::npos) << cell << ": " << answer.dump();
      if (row.names_kind) {
        EXPECT_NE(error.find(" is a " + kind + ", not a regular file"), std::string::npos) << cell << ": " << error;
      }
      EXPECT_EQ(node_kind(target), kind) << cell;
      // Closing leaves the socket's name in place, so it is removed separately before the next
      // round.
      socket.reset();
      fs::remove(target, ec);
    }
  }
  // Through a link to a regular file the file itself is written, the link kept.
  write_file(targets / "real.zip", "old");
  fs::create_symlink(targets / "real.zip", targets / "link.zip");
  auto packed = call("relay_deploy_pack", {{"path", (targets / "link.zip").string()}});
  EXPECT_EQ(packed.value("ok", false), true) << packed.dump();
  EXPECT_EQ(node_kind(targets / "link.zip"), "link");
  // PK begins a zip archive, so the old contents were replaced in the file the link points to.
  EXPECT_EQ(read_file(targets / "real.zip").substr(0, 2), "PK");
}

// The guard's outside paths (a sibling sharing the prefix, "..", links out, a
// climb through a missing folder, /etc, another user's home, the application's
// own files; outside the scratch folder only names that exist or cannot be
// made, so a failing guard writes nothing there) offered to every command that reads, copies or creates at a path
// the caller names: none is admitted, each refusal is the same text whether the
// path exists or not, and inside the roots the same commands work.
TEST_F(DeskFiles, OutsidePathsAdmitNothing) {
  const auto outside = root / "outside";
  fs::create_directories(outside);
  fs::create_directories(root / "work2");
  // Starts with the 8-byte PNG signature, so the readers would take it as an image: a refusal
  // below can only come from its place.
  const std::string png("\x89PNG\r\n\x1a\n-image", 14);
  write_file(outside / "secret.png", png);
  write_file(root / "work2" / "secret.png", png);
  fs::create_directory_symlink(outside, ws / "out-link");
  fs::create_symlink(outside / "secret.png", ws / "file-link.png");
  fs::create_symlink(outside / "made.png", ws / "dangling.png");
  fs::create_symlink("/etc/passwd", ws / "passwd.png");
  const auto pasted = desk.app_home() / "pasted-images";
  fs::create_directories(pasted);

  // A repository inside the workspace for the worktree creations.
  const auto repo = ws / "repo";
  // Named main explicitly, since the worktree calls use it as baseRef and git's default branch
  // name depends on its configuration.
  ASSERT_EQ(program_output("git", {"init", "-q", "-b", "main", repo.string()}), "");
  write_file(repo / "a.txt", "a\n");
  ASSERT_EQ(program_output("git", {"-C", repo.string(), "add", "a.txt"}), "");
  // The identity is given on the command line, so the commit does not depend on a configured one.
  ASSERT_NE(program_output("git", {"-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "a"}),
            "<failed>");
  // A new branch and creation id per call, so a refusal cannot stem from a name used before.
  int branch = 0;
  auto create_worktree = [&](const std::string& path) {
    json args = {{"repoPath", repo.string()}, {"parentWorkspaceId", "ws"}, {"branch", "b" + std::to_string(++branch)},
                 {"worktreePath", path}, {"baseRef", "main"}, {"existingBranch", false}};
    return call("git_worktree_create", {{"creationId", "c" + std::to_string(branch)}, {"args", args}});
  };

  // Some climb only when resolved: ws/missing/../../outside leads to root/outside, since
  // missing/.. cancels out and the second .. leaves the workspace. Others name files not there, so
  // the refusal must not depend on existence.
  const std::vector<std::string> paths = {
      (outside / "secret.png").string(),
      (outside / "missing.png").string(),
      (root / "work2" / "secret.png").string(),
      (ws / ".." / "outside" / "secret.png").string(),
      (ws / "out-link" / "secret.png").string(),
      (ws / "out-link" / "new-folder").string(),
      (ws / "file-link.png").string(),
      (ws / "dangling.png").string(),
      (ws / "missing" / ".." / ".." / "outside" / "secret.png").string(),
      (ws / "a" / "b" / ".." / ".." / ".." / "outside" / "new-folder").string(),
      (ws / "passwd.png").string(),
      "/etc/passwd",
      "/proc/orvane-no-such-folder/x.png",  // missing, and where nothing could be made should the guard fail
      "/root",                               // another user's home: the desk's own is the test's
      (desk.app_home() / "app.db").string(),
      (pasted / ".." / "app.db").string(),
  };
  const std::string refused = "path is outside the registered workspaces: ";
  for (const auto& p : paths) {
    EXPECT_EQ(err("read_file", {{"path", p}}), refused + p);
    EXPECT_EQ(call("import_attachments", {{"paths", {p}}})["payload"], json::array()) << p;
    EXPECT_EQ(error_of(create_worktree(p)), refused + p);
  }
  EXPECT_EQ(files_in(pasted), 0u);
  EXPECT_FALSE(fs::exists(outside / "made.png"));
  EXPECT_FALSE(fs::exists(outside / "new-folder"));
  // A refused worktree must not be left behind as a registered workspace either.
  auto listed = call("list_workspaces")["payload"];
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  for (auto& w : listed) EXPECT_TRUE(w["path"].get<std::string>().starts_with(ws.string())) << w.dump();

  // Inside the roots: a new worktree under folders that do not exist yet, and
  // one named through a missing folder's "..", land where their names lead.
  EXPECT_EQ(error_of(create_worktree((ws / "trees" / "feat").string())), "<ok>");
  EXPECT_TRUE(fs::exists(ws / "trees" / "feat" / "a.txt"));
  EXPECT_EQ(error_of(create_worktree((ws / "gone" / ".." / "wt").string())), "<ok>");
  EXPECT_TRUE(fs::exists(ws / "wt" / "a.txt"));
  // The missing folder was only crossed in the name, ws/gone/../wt being ws/wt, and must not be
  // created.
  EXPECT_FALSE(fs::exists(ws / "gone"));
  std::set<std::string> registered;
  listed = call("list_workspaces")["payload"];
  for (auto& w : listed) registered.insert(w["path"].get<std::string>());
  // A created worktree is registered as a workspace, so there are now three; the exact set also
  // shows that none of the refused ones came in.
  EXPECT_EQ(registered, (std::set<std::string>{ws.string(), (ws / "trees" / "feat").string(), (ws / "wt").string()}));

  // The readers take files inside, judged by what they hold.
  write_file(ws / "in.png", png);
  write_file(ws / "text.png", "plain words");
  // One bad file does not stop the batch: text.png is skipped because of its contents, whatever
  // its extension says, and the reason goes to the desk's error output.
  auto copies = call("import_attachments", {{"paths", {(ws / "in.png").string(), (ws / "text.png").string()}}});
  ASSERT_EQ(copies["payload"].size(), 1u) << copies.dump();
  EXPECT_EQ(read_file(copies["payload"][0].get<std::string>()), png);
  EXPECT_NE(desk.stderr_text().find("[images] import skipped: " + (ws / "text.png").string() + ": not an image"),
            std::string::npos);
  EXPECT_EQ(call("read_file", {{"path", (ws / "in.png").string()}})["payload"]["kind"], "image");
  EXPECT_EQ(err("read_font_file", {{"path", (ws / "in.png").string()}}), "font.err.unsupported");

  // A font is the user's own choice wherever it lies: outside every root, and
  // through a link, it loads; a file outside that is no font still tells nothing.
  write_file(outside / "face.otf", "OTTO-face");
  fs::create_symlink(outside / "face.otf", ws / "face-link.otf");
  // Differs from the commands above: the same folder that refused secret.png gives out a file
  // here, as its contents start like a font.
  EXPECT_EQ(call("read_font_file", {{"path", (outside / "face.otf").string()}})["payload"],
            util::base64_encode("OTTO-face"));
  EXPECT_EQ(call("read_font_file", {{"path", (ws / "face-link.otf").string()}})["payload"],
            util::base64_encode("OTTO-face"));
  EXPECT_EQ(err("read_font_file", {{"path", "/etc/passwd"}}), "font.err.unsupported");
}

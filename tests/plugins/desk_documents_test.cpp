// Plugin documents as the front end meets them: the real orvane-desk with a
// private HOME, the six document commands through the bridge, files checked on
// disk; custom roots under the build tree.
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "plugins/storage.hpp"
#include "shell/shell.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/peers.hpp"
#include "support/temp_home.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::error_of;
using testing_support::folder_names;
using testing_support::read_file;
using testing_support::write_file;

// The plugin id that call() fills in by default. It is also the folder name below plugin-data and
// part of the lock file name, .demo.docs.documents.lock.
const char* const kDocs = "demo.docs";

// Builds one plugins.json entry. Permissions and the enabled flag are the two things that vary,
// because the desk gates the document commands on them.
json docs_plugin_record(const json& permissions, bool enabled = true) {
  return {{"version", "1.0.0"}, {"enabled", enabled}, {"source", "local"}, {"permissions", permissions},
          {"quarantined", false}, {"lastError", nullptr}, {"installedAt", 1}};
}

// The payload's dump, or the error text.
std::string docs_outcome(const json& reply) { return reply.value("ok", false) ? reply["payload"].dump() : error_of(reply); }

// Each test gets its own scratch folder, with the desk's home one level below it so that custom
// roots and link targets can sit beside the home. SetUp writes plugins.json but starts nothing: a
// test may first rewrite the file with set_plugins() and then calls start(). The helpers turn
// replies into strings, so success, conflict and error are compared the same way.
struct DeskDocuments : ::testing::Test {
  void SetUp() override {
    // Resolved up front because the desk reports resolved paths. If the temporary folder lay
    // behind a link, the paths expected here would not match its replies.
    root = fs::canonical(scratch.path());
    home = root / "home";
    fs::create_directories(home / ".orvane-desk");
    set_plugins({{kDocs, docs_plugin_record({"plugin.storage"})}});
  }
  // Also serves as a restart: the page of the previous process is dropped first, then the new
  // process replaces the old one. The new DeskProcess is built before the assignment destroys the
  // old object, so the kill test stops its process beforehand. A failed ASSERT leaves just this
  // helper, which is why tests wrap the call in ASSERT_NO_FATAL_FAILURE.
  void start(const fs::path& as_home, std::vector<std::string> launcher = {}) {
    main.reset();
    desk = std::make_unique<testing_support::DeskProcess>(as_home, std::map<std::string, std::string>{}, launcher);
    info = desk->wait_ready();
    ASSERT_TRUE(info) << desk->stderr_text();
    main = page();
    ASSERT_TRUE(main->open());
  }
  void start() { start(home); }
  // Makes a further connection to the running desk. It dereferences info, so it must not be called
  // before start() has filled it.
  std::unique_ptr<testing_support::BridgePage> page() {
    return testing_support::main_window_page(info->port, info->token);
  }
  fs::path app_home() const { return home / ".orvane-desk"; }
  // The folder under the default data root. A custom root gets the same plugin-data/<id> tail
  // below the chosen path.
  fs::path docs() const { return app_home() / "plugin-data" / kDocs; }
  // Replaces the whole file. With no storage given the documentStorage key is left out altogether,
  // not written as an empty object, and AReadOnlyCustomFolderIsRefused counts on that to show that
  // nothing was recorded.
  void set_plugins(const json& plugins, const json& storage = json::object()) {
    json state{{"plugins", plugins}};
    if (!storage.empty()) state["documentStorage"] = storage;
    write_file(app_home() / "plugins.json", state.dump());
  }
  // Read from disk and not through the bridge, so it shows what was really persisted.
  json state() { return json::parse(read_file(app_home() / "plugins.json")); }
  json call(const std::string& cmd, json args) {
    if (!args.contains("pluginId")) args["pluginId"] = kDocs;
    return main->call(cmd, args);
  }
  // Returns the payload as JSON text, or the error text. Without expected the key is left out, and
  // the desk then accepts the write for a path that has no document but answers conflict when one
  // exists.
  std::string write(const std::string& path, const std::string& content, const json& expected = nullptr) {
    json args{{"relativePath", path}, {"content", content}};
    if (!expected.is_null()) args["expectedVersion"] = expected;
    return docs_outcome(call("plugin_document_storage_write_text_atomic", args));
  }
  std::string read(const std::string& path) {
    return docs_outcome(call("plugin_document_storage_read_text", {{"relativePath", path}}));
  }
  // Unlike write(), leaving out expected makes the removal unconditional, and it reports removed
  // even when there was no document.
  std::string remove(const std::string& path, const json& expected = nullptr) {
    json args{{"relativePath", path}};
    if (!expected.is_null()) args["expectedVersion"] = expected;
    return docs_outcome(call("plugin_document_storage_remove", args));
  }
  // A null prefix is left out of the arguments, which is a different request from an empty one;
  // PathsVersionsAndListing checks that both give the same list.
  std::string list(const json& prefix = nullptr) {
    json args = json::object();
    if (!prefix.is_null()) args["prefix"] = prefix;
    return docs_outcome(call("plugin_document_storage_list", args));
  }
  std::string select(const std::string& kind, const json& custom = nullptr) {
    json args{{"kind", kind}};
    if (!custom.is_null()) args["customPath"] = custom;
    return docs_outcome(call("plugin_document_storage_select_location", args));
  }
  // A version is the SHA-256 hex of the content, so a test can work it out without asking the
  // desk. Comparing dumps is reliable because nlohmann::json keeps object keys sorted, whatever
  // order they were written in.
  static std::string written(const std::string& content) {
    return json{{"status", "written"}, {"version", util::sha256_hex(content)}}.dump();
  }
  // Pass nullptr for current when the caller named a version but no document exists.
  static std::string conflict(const json& current) {
    return json{{"status", "conflict"}, {"currentVersion", current}}.dump();
  }
  static std::string location(const std::string& kind, const fs::path& folder, bool writable = true) {
    return json{{"kind", kind}, {"displayPath", folder.string()}, {"writable", writable}}.dump();
  }

  // Members are destroyed in reverse order, and that order matters: the page closes first, then
  // the process object goes, and the scratch folder is declared first so that it outlives both.
  testing_support::ScratchDir scratch{"desk-docs"};
  fs::path root, home;
  std::unique_ptr<testing_support::DeskProcess> desk;
  std::optional<testing_support::BridgeInfo> info;
  std::unique_ptr<testing_support::BridgePage> main;
};

TEST_F(DeskDocuments, PathsVersionsAndListing) {
  ASSERT_NO_FATAL_FAILURE(start());
  // A plugin that never wrote: its folder is named, nothing is created.
  EXPECT_EQ(docs_outcome(call("plugin_document_storage_get_location", json::object())), location("data", docs()));
  EXPECT_FALSE(fs::exists(app_home() / "plugin-data"));
  // A missing document is no error: reading gives null, listing gives an empty array and removing
  // succeeds.
  EXPECT_EQ(read("a.md"), "null");
  EXPECT_EQ(list(), "[]");
  EXPECT_EQ(remove("a.md"), R"({"status":"removed"})");

  // A null refused means the write must succeed; otherwise it holds the path as the error quotes
  // it, with JSON escapes, so a\b appears as "a\\b". Near misses stand beside real matches:
  // conx.txt passes and con.txt does not, com0 passes and com10 does not. Case and extension make
  // no difference to a reserved name, and it is refused in a later segment too, as d/Com3.md
  // shows.
  const struct { const char* path; const char* refused; } paths[] = {
      {"notes/a.md", nullptr}, {"com0", nullptr}, {"COM", nullptr}, {"conx.txt", nullptr}, {"comics.md", nullptr},
      {"a/b.c.txt", nullptr}, {"", R"("")"}, {"/a", R"("/a")"}, {"a/", R"("a/")"}, {"a//b", R"("a//b")"},
      {"a/./b", R"("a/./b")"}, {"a/../b", R"("a/../b")"}, {"../a", R"("../a")"}, {"a\\b", R"("a\\b")"},
      {"c:x", R"("c:x")"}, {"a/b.", R"("a/b.")"}, {"a/b ", R"("a/b ")"}, {"CON", R"("CON")"},
      {"con.txt", R"("con.txt")"}, {"x/aux.json", R"("x/aux.json")"}, {"nul", R"("nul")"},
      {"d/Com3.md", R"("d/Com3.md")"}, {"lpt1", R"("lpt1")"}, {"com10", R"("com10")"},
      {"x\"\n/..", R"("x\"\n/..")"}, {"quote\"and\nnewline", nullptr},
  };
  for (const auto& p : paths) {
    // Accepted documents hold their own path as content, so each has its own version. They stay on
    // disk and turn up again in the listing further down.
    const std::string want = p.refused ? std::string("unsafe relative path: ") + p.refused : written(p.path);
    EXPECT_EQ(write(p.path, p.path), want) << p.path;
    if (p.refused) {
      EXPECT_EQ(read(p.path), "unsafe relative path: " + std::string(p.refused)) << p.path;
    }
  }

  // The version flow: create, refuse a blind overwrite, replace, remove.
  const auto v1 = util::sha256_hex("one"), v2 = util::sha256_hex("two");
  EXPECT_EQ(write("a/b.txt", "one"), written("one"));
  // No version was named, so this counts as a create and is refused. The next conflict still
  // reports v1, which shows that neither refused write changed the document.
  EXPECT_EQ(write("a/b.txt", "other"), conflict(v1));
  EXPECT_EQ(write("a/b.txt", "two", util::sha256_hex("stale")), conflict(v1));
  EXPECT_EQ(write("a/b.txt", "two", v1), written("two"));
  // Replacing a document keeps the text it had before in a .bak file beside it.
  EXPECT_EQ(read_file(docs() / "a/b.txt.bak"), "one");
  EXPECT_EQ(read("a/b.txt"), json({{"content", "two"}, {"version", v2}}).dump());
  // Naming a version for a document that does not exist is a conflict with a null current version,
  // and the write must not create the file.
  EXPECT_EQ(write("fresh.txt", "x", v1), conflict(nullptr));
  EXPECT_FALSE(fs::exists(docs() / "fresh.txt"));

  // Listing: backups and dot files count, temporary files and *.tmp folders do not.
  write_file(docs() / "a/.b.txt.1234.tmp", "half");
  // The file name is an ordinary one; it is skipped because its folder ends in .tmp.
  write_file(docs() / "cache.tmp/inside.md", "skipped");
  write_file(docs() / "a/.hidden", "h");
  EXPECT_EQ(list("a"), R"(["a/.hidden","a/b.c.txt","a/b.txt","a/b.txt.bak"])");
  // A prefix matches whole path segments, not characters: a/b.txt.bak begins with the same text
  // but is not listed.
  EXPECT_EQ(list("a/b.txt"), R"(["a/b.txt"])");
  EXPECT_EQ(list("missing"), "[]");
  EXPECT_EQ(list("a/../x"), R"(unsafe relative path: "a/../x")");
  EXPECT_EQ(list(""), list());
  // Parsed before comparing because one name contains a quote and a newline. Array comparison
  // respects order, so this also fixes the sort by bytes: COM comes before the lowercase names,
  // and a/.hidden before a/b.c.txt.
  const auto all = json::parse(list());
  EXPECT_EQ(all, json({"COM", "a/.hidden", "a/b.c.txt", "a/b.txt", "a/b.txt.bak", "com0", "comics.md", "conx.txt",
                       "notes/a.md", "quote\"and\nnewline"}));

  // v1 was replaced by v2 above, so this removal is stale; it must report v2 and leave the file in
  // place.
  EXPECT_EQ(remove("a/b.txt", v1), conflict(v2));
  EXPECT_TRUE(fs::exists(docs() / "a/b.txt"));
  // A removal with the right version takes the backup along with the document.
  EXPECT_EQ(remove("a/b.txt", v2), R"({"status":"removed"})");
  EXPECT_FALSE(fs::exists(docs() / "a/b.txt"));
  EXPECT_FALSE(fs::exists(docs() / "a/b.txt.bak"));
  // With a version, removing a missing document is a conflict; without one, the next line shows
  // that it succeeds.
  EXPECT_EQ(remove("a/b.txt", v2), conflict(nullptr));
  EXPECT_EQ(remove("a/b.txt"), R"({"status":"removed"})");

  // Bytes that are not UTF-8 have a version and can be replaced, not read.
  const std::string bad = "ok\xff\xfe";
  write_file(docs() / "bad.txt", bad);
  // The two bytes of "ok" are valid, so the first bad byte is at index 2. The error names the full
  // path on disk, not the relative one.
  EXPECT_EQ(read("bad.txt"), (docs() / "bad.txt").string() + " is not UTF-8: invalid utf-8 sequence of 1 bytes from index 2");
  // The conflict carries the hash of the raw bytes. That is how a client can learn the version it
  // needs to replace a document it cannot read.
  EXPECT_EQ(write("bad.txt", "fixed"), conflict(util::sha256_hex(bad)));
  EXPECT_EQ(write("bad.txt", "fixed", util::sha256_hex(bad)), written("fixed"));

  // A FIFO nobody writes to is refused at once instead of holding a worker.
  ASSERT_EQ(::mkfifo((docs() / "pipe.txt").c_str(), 0644), 0);
  const auto not_regular = "read " + (docs() / "pipe.txt").string() + ": not a regular file";
  // Opening a FIFO for reading normally blocks until a writer appears, so the file type has to be
  // settled without waiting. The write fails with the same "read" error, as it must look at the
  // current document before replacing it.
  EXPECT_EQ(read("pipe.txt"), not_regular);
  EXPECT_EQ(write("pipe.txt", "x"), not_regular);
  // An ordinary read afterwards shows that the desk still answers once the FIFO has been refused
  // twice.
  EXPECT_EQ(read("notes/a.md"), json({{"content", "notes/a.md"}, {"version", util::sha256_hex("notes/a.md")}}).dump());
}

TEST_F(DeskDocuments, PlantedLinksAreRefused) {
  const auto outside = root / "outside";
  write_file(outside / "x.md", "secret");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(write("keep.md", "k"), written("k"));

  // A link inside the document folder, as a folder and as the document itself.
  fs::create_directory_symlink(outside, docs() / "sub");
  // The error names the link itself and not the requested document, so one expected text fits the
  // read, write, remove and list calls below.
  const auto crosses_sub = "path crosses a reparse point: " + (docs() / "sub").string();
  EXPECT_EQ(read("sub/x.md"), crosses_sub);
  EXPECT_EQ(write("sub/new.md", "n"), crosses_sub);
  EXPECT_EQ(remove("sub/x.md"), crosses_sub);
  // One link makes the whole listing fail; it is not quietly left out of the result.
  EXPECT_EQ(list(), crosses_sub);
  EXPECT_EQ(list("sub"), crosses_sub);
  // fs::remove on a symbolic link deletes the link and leaves the outside folder alone, so the
  // check for new.md below still looks at the real target.
  fs::remove(docs() / "sub");
  fs::create_symlink(outside / "x.md", docs() / "l.md");
  EXPECT_EQ(read("l.md"), "path crosses a reparse point: " + (docs() / "l.md").string());
  EXPECT_EQ(remove("l.md"), "path crosses a reparse point: " + (docs() / "l.md").string());
  fs::remove(docs() / "l.md");
  EXPECT_FALSE(fs::exists(outside / "new.md"));

  // The document folder, then plugin-data, made links.
  fs::rename(docs(), root / "moved-docs");
  // The target is the genuine document folder with the right content and version. The refusal
  // therefore comes from the link alone and not from what lies behind it.
  fs::create_directory_symlink(root / "moved-docs", docs());
  const auto crosses_docs = "path crosses a reparse point: " + docs().string();
  EXPECT_EQ(read("keep.md"), crosses_docs);
  EXPECT_EQ(write("keep.md", "2", util::sha256_hex("k")), crosses_docs);
  EXPECT_EQ(remove("keep.md"), crosses_docs);
  EXPECT_EQ(list(), crosses_docs);
  fs::remove(docs());
  fs::rename(root / "moved-docs", docs());
  fs::rename(app_home() / "plugin-data", root / "moved-data");
  fs::create_directory_symlink(root / "moved-data", app_home() / "plugin-data");
  // keep.md and its folder are intact here; the error names the link higher up the path, at
  // plugin-data.
  EXPECT_EQ(read("keep.md"), "path crosses a reparse point: " + (app_home() / "plugin-data").string());
  fs::remove(app_home() / "plugin-data");
  fs::rename(root / "moved-data", app_home() / "plugin-data");

  // A custom root replaced by a link after it was chosen.
  ASSERT_EQ(select("custom", (root / "custom").string()),
            location("custom", root / "custom" / "plugin-data" / kDocs));
  // The stored selection still names root/custom, which is now a link to the folder that was
  // chosen. This shows that the custom root is checked when a document is used and not just when
  // it is selected.
  fs::rename(root / "custom", root / "custom-real");
  fs::create_directory_symlink(root / "custom-real", root / "custom");
  EXPECT_EQ(read("keep.md"), "path crosses a reparse point: " + (root / "custom").string());
  // Selecting the custom root moved the document there, and the refused read left it untouched.
  EXPECT_EQ(read_file(root / "custom-real" / "plugin-data" / kDocs / "keep.md"), "k");
}

TEST_F(DeskDocuments, GatesAndStoredSelections) {
  // Each record fails for its own reason: a permission with a similar but wrong name, a disabled
  // plugin, a custom selection without a path, and an unknown kind of location. The last two hold
  // the right permission, so they get past the gates and fail on the stored selection.
  set_plugins({{kDocs, docs_plugin_record({"storage"})},
               {"demo.off", docs_plugin_record({"plugin.storage"}, false)},
               {"demo.nopath", docs_plugin_record({"plugin.storage"})},
               {"demo.odd", docs_plugin_record({"plugin.storage"})}},
              {{"demo.nopath", {{"kind", "custom"}, {"customPath", nullptr}}}, {"demo.odd", {{"kind", "elsewhere"}}}});
  ASSERT_NO_FATAL_FAILURE(start());
  // Each entry is a JSON array of command name and arguments; the plugin id is added to a copy
  // inside the loop, so the table stays unchanged from one plugin to the next.
  const json commands[] = {
      {"plugin_document_storage_get_location", json::object()},
      {"plugin_document_storage_select_location", {{"kind", "data"}}},
      {"plugin_document_storage_read_text", {{"relativePath", "a"}}},
      {"plugin_document_storage_write_text_atomic", {{"relativePath", "a"}, {"content", "c"}}},
      {"plugin_document_storage_remove", {{"relativePath", "a"}}},
      {"plugin_document_storage_list", json::object()},
  };
  const std::pair<std::string, std::string> plugins[] = {
      {kDocs, "demo.docs: missing plugin.storage permission"},
      {"demo.off", "demo.off: plugin is disabled"},
      {"no.such", "no.such: plugin is not installed"},
      {"Bad", "Bad: invalid plugin id (want dot-separated [a-z0-9][a-z0-9-]* segments, 2..=64 bytes)"},
  };
  for (const auto& c : commands) {
    for (const auto& [id, want] : plugins) {
      auto args = c[1];
      args["pluginId"] = id;
      EXPECT_EQ(docs_outcome(main->call(c[0], args)), want) << c[0] << " " << id;
    }
    // The refusals above have already covered this command. Run for demo.nopath or demo.odd, it
    // would overwrite the broken selection, and the commands after it would no longer meet the
    // expected error.
    if (c[0] == "plugin_document_storage_select_location") continue;  // it replaces the selection
    auto args = c[1];
    args["pluginId"] = "demo.nopath";
    EXPECT_EQ(docs_outcome(main->call(c[0], args)), "demo.nopath: custom storage path is missing") << c[0];
    args["pluginId"] = "demo.odd";
    EXPECT_EQ(docs_outcome(main->call(c[0], args)), "unknown storage location: elsewhere") << c[0];
  }
  EXPECT_FALSE(fs::exists(app_home() / "plugin-data"));

  // A plugin page acts for itself only, and never moves its documents.
  auto page = testing_support::plugin_page_channel(info->port, info->token, "demo.off");
  auto& plugin = *page;
  ASSERT_TRUE(plugin.open());
  // demo.docs lacks the permission as well, yet the error is about the caller, so the identity
  // check comes before the plugin's own gates.
  EXPECT_EQ(docs_outcome(plugin.call("plugin_document_storage_list", {{"pluginId", kDocs}})), "demo.docs: not the calling plugin");
  EXPECT_EQ(docs_outcome(plugin.call("plugin_document_storage_list", {{"pluginId", "demo.off"}})), "demo.off: plugin is disabled");
  // demo.off is disabled, but the answer is that the command is not available to plugin pages:
  // that is decided before the plugin's state is looked at.
  EXPECT_EQ(docs_outcome(plugin.call("plugin_document_storage_select_location", {{"pluginId", "demo.off"}, {"kind", "data"}})),
            "plugin_document_storage_select_location: not available to plugin pages");
}

// The document exists and holds one whole version whenever the process dies.
TEST_F(DeskDocuments, KilledAtRandomPointsTheDocumentIsWhole) {
  // The number and the letter both come from n, so content(7) is "v7:" followed by 4096 times 'h'.
  // A document that mixed two successive versions, or was cut short, would not equal content(n)
  // for the number it starts with.
  auto content = [](int n) { return "v" + std::to_string(n) + ":" + std::string(4096, char('a' + n % 26)); };
  // A fixed seed, so that runs with the same standard library draw the same series of delays.
  std::mt19937 rng(71);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(write("doc.md", content(0)), written(content(0)));
  std::optional<std::string> version = util::sha256_hex(content(0));
  int next = 1;
  for (int round = 0; round < 50; ++round) {
    if (round > 0) {
      ASSERT_NO_FATAL_FAILURE(start());
    }
    {
      // The state is taken from disk again after a restart. A kill can land after the document was
      // replaced but before the reply arrived, which leaves the client's idea of the version one
      // step behind.
      auto r = call("plugin_document_storage_read_text", {{"relativePath", "doc.md"}});
      ASSERT_TRUE(r.value("ok", false)) << r.dump();
      ASSERT_TRUE(r["payload"].is_object()) << "round " << round << ": the document is missing";
      const auto text = r["payload"]["content"].get<std::string>();
      // Takes the digits between 'v' and ':'. For "v12:..." the colon is at 3, so substr(1, 2)
      // gives "12".
      const auto n = std::stoi(text.substr(1, text.find(':') - 1));
      ASSERT_EQ(text, content(n)) << "round " << round;
      version = r["payload"]["version"].get<std::string>();
      next = n + 1;
    }
    std::atomic<bool> stop{false};
    // The client has its own connection, made on this thread before the new one starts. version
    // and next are plain variables shared by reference: until join() the client alone uses them,
    // and the main thread reads them again after it.
    std::thread client([&, writer = page()] {
      try {
        while (!stop) {
          json args{{"pluginId", kDocs}, {"relativePath", "doc.md"}, {"content", content(next)}};
          if (version) args["expectedVersion"] = *version;
          auto r = writer->call("plugin_document_storage_write_text_atomic", args);
          // A refusal ends the client early without failing the test; what counts is the document
          // found in the next round.
          if (!r.value("ok", false) || r["payload"]["status"] != "written") return;
          version = r["payload"]["version"].get<std::string>();
          ++next;
        }
      } catch (const std::exception&) {
        // The connection went with the process.
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 120)(rng)));
    // The kill comes before stop is set so that it can hit a write in progress. With the order
    // reversed the client could finish its write and leave the loop first. A call still waiting
    // ends when the connection breaks, so join() returns.
    desk->stop(SIGKILL);
    stop = true;
    client.join();
  }
  // Guards against a hollow pass: if the client had hardly written anything, the checks above
  // would hold without having tested a replacement.
  EXPECT_GT(next, 10);
}

// Killed while a large document is being written in a folder the user chose:
// the next start finds the document whole (the old text or the new) and
// sweeps the temporary the write left there.
TEST_F(DeskDocuments, KilledMidWriteInACustomFolderTheNextStartSweepsTheTemporary) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto custom = root / "custom";
  const auto moved = custom / "plugin-data" / kDocs;
  ASSERT_EQ(select("custom", custom.string()), location("custom", moved));
  // Large, so writing and syncing it takes a while; the first letter tells the versions apart.
  auto content = [](char letter) { return std::string(1, letter) + std::string(12 * 1024 * 1024, letter) + "\n"; };
  ASSERT_EQ(write("doc.md", content('a')), written(content('a')));
  std::optional<std::string> left;
  // Whether a kill lands while the temporary is open is a matter of timing, so it is tried up to
  // 20 times, starting the desk again before each further try.
  for (int attempt = 0; attempt < 20 && !left; ++attempt) {
    if (attempt > 0) {
      ASSERT_NO_FATAL_FAILURE(start());
    }
    // A write over a document names the version it replaces.
    auto current = call("plugin_document_storage_read_text", {{"relativePath", "doc.md"}});
    ASSERT_TRUE(current.value("ok", false) && current["payload"].is_object()) << current.dump().substr(0, 300);
    const auto version = current["payload"]["version"].get<std::string>();
    // Shared and not unique ownership, because a lambda that captures a unique_ptr cannot be
    // copied.
    std::shared_ptr<testing_support::BridgePage> writer = page();
    // left receives the name of the temporary that was open at the kill, or stays empty when the
    // attempt missed. The letter changes with the attempt, from 'b' for attempt 0 to 'u' for
    // attempt 19, so it never equals the 'a' of the first document.
    left = testing_support::kill_during_write(*desk, moved, plugins::storage::is_document_temporary, [&, writer] {
      writer->call("plugin_document_storage_write_text_atomic",
                   {{"pluginId", kDocs}, {"relativePath", "doc.md"}, {"expectedVersion", version},
                    {"content", content(char('b' + attempt % 24))}});
    });
  }
  ASSERT_TRUE(left) << "no kill landed while a temporary was open";
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string swept = " temporary file(s) left by interrupted writes\n";
  // The sweep is seen through a line on stderr, and the test does not assume that it is done when
  // start() returns. It polls for up to 60 seconds and matches the text after the count, whatever
  // the number is.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (desk->stderr_text().find(swept) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(desk->stderr_text().find(swept), std::string::npos) << desk->stderr_text();
  // Checks the temporary that the kill left behind; the loop after it makes sure that no other one
  // remains either.
  EXPECT_FALSE(fs::exists(moved / *left));
  for (const auto& name : folder_names(moved)) EXPECT_FALSE(plugins::storage::is_document_temporary(name)) << name;
  const auto text = read_file(moved / "doc.md");
  // Needed before text[0] is used: the first letter says which version survived, and the whole
  // text is then compared with that version.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text, content(text[0]));
}

TEST_F(DeskDocuments, TwoClientsWithOneVersionGetOneWrite) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(write("shared.md", "base"), written("base"));
  auto a = page(), b = page();
  const auto v = util::sha256_hex("base");
  // Both requests go out before either reply is read, so they can overlap in the desk. They may
  // share the id 1 because they travel on separate connections.
  a->invoke(1, "plugin_document_storage_write_text_atomic",
            {{"pluginId", kDocs}, {"relativePath", "shared.md"}, {"content", "from a"}, {"expectedVersion", v}});
  b->invoke(1, "plugin_document_storage_write_text_atomic",
            {{"pluginId", kDocs}, {"relativePath", "shared.md"}, {"content", "from b"}, {"expectedVersion", v}});
  std::multiset<std::string> statuses;
  std::string winner;
  for (auto* p : {a.get(), b.get()}) {
    json r;
    // Events can arrive on the connection ahead of the reply, so they are skipped.
    do r = p->read(); while (r.value("type", "") == "event");
    statuses.insert(r["payload"]["status"].get<std::string>());
    if (r["payload"]["status"] == "written") winner = p == a.get() ? "from a" : "from b";
  }
  // Either client may win, so the statuses are compared without regard to order; the file must
  // then hold the text of the one that was told "written".
  EXPECT_EQ(statuses, (std::multiset<std::string>{"conflict", "written"}));
  EXPECT_EQ(read_file(docs() / "shared.md"), winner);
}

// A home folder below a link, as some systems lay them out.
TEST_F(DeskDocuments, AHomeReachedThroughALinkWorks) {
  fs::create_directory_symlink(home, root / "home-link");
  ASSERT_NO_FATAL_FAILURE(start(root / "home-link"));
  // The desk was started with the link as its home but reports the resolved folder, which is what
  // docs() is built from.
  EXPECT_EQ(docs_outcome(call("plugin_document_storage_get_location", json::object())), location("data", docs()));
  EXPECT_EQ(write("a.md", "one"), written("one"));
  EXPECT_EQ(write("a.md", "two", util::sha256_hex("one")), written("two"));
  EXPECT_EQ(read("a.md"), json({{"content", "two"}, {"version", util::sha256_hex("two")}}).dump());
  EXPECT_EQ(list(), R"(["a.md","a.md.bak"])");
  EXPECT_EQ(remove("a.md"), R"({"status":"removed"})");
  EXPECT_EQ(select("custom", (root / "home-link" / "custom").string()),
            location("custom", home / "custom" / "plugin-data" / kDocs));
  // A custom path given through the link is resolved before it is stored, so plugins.json holds
  // the real home and not home-link.
  EXPECT_EQ(state()["documentStorage"][kDocs], json({{"kind", "custom"}, {"customPath", (home / "custom").string()}}));
  EXPECT_EQ(select("data"), location("data", docs()));
}

TEST_F(DeskDocuments, MovingToACustomFolderAndBack) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(write("a.md", "A"), written("A"));
  ASSERT_EQ(write("n/b.md", "B"), written("B"));
  const auto custom = root / "custom";
  const auto moved = custom / "plugin-data" / kDocs;
  // Surrounding white space and the trailing slash are dropped: the reply and the stored
  // customPath further down both have the plain path.
  EXPECT_EQ(select("custom", "  " + custom.string() + "/ \n"), location("custom", moved));
  EXPECT_EQ(read_file(moved / "a.md"), "A");
  EXPECT_EQ(read_file(moved / "n/b.md"), "B");
  EXPECT_FALSE(fs::exists(docs()));
  // The move takes the document folder away but leaves the lock file in the old root; the new root
  // gets one of its own.
  EXPECT_EQ(folder_names(app_home() / "plugin-data"), std::vector<std::string>{".demo.docs.documents.lock"});
  EXPECT_EQ(folder_names(custom / "plugin-data"), (std::vector<std::string>{".demo.docs.documents.lock", kDocs}));
  EXPECT_EQ(folder_names(custom), std::vector<std::string>{"plugin-data"});  // no probe left
  EXPECT_EQ(state()["documentStorage"][kDocs], json({{"kind", "custom"}, {"customPath", custom.string()}}));
  EXPECT_EQ(list(), R"(["a.md","n/b.md"])");

  // The current location again, while another process holds the documents lock.
  auto flock_program = platform::process::find_program("flock");
  if (!flock_program) ORVANE_SKIP_WITHOUT_PEER() << "flock";
  const auto lock = custom / "plugin-data" / ".demo.docs.documents.lock";
  // The child turns into flock, which takes the lock and keeps it while sleep runs. If exec fails,
  // _exit ends the child without running the test program's exit handlers.
  pid_t holder = ::fork();
  if (holder == 0) {
    ::execl(flock_program->c_str(), "flock", lock.c_str(), "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Waits up to 200 times 10 ms for the child to take the lock. A non-blocking attempt that fails
  // means that it is held; one that succeeds is undone by closing the descriptor.
  for (int i = 0; i < 200; ++i) {
    int fd = ::open(lock.c_str(), O_RDONLY);
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    if (held) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Choosing the location already in use has nothing to move, so it must answer even though
  // another process has the lock.
  EXPECT_EQ(select("custom", custom.string()), location("custom", moved));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  // Back to the data root, whose folder already holds the same tree: no copy.
  write_file(docs() / "a.md", "A");
  write_file(docs() / "n/b.md", "B");
  struct stat before {};
  ::stat((docs() / "a.md").c_str(), &before);
  EXPECT_EQ(select("data"), location("data", docs()));
  struct stat after {};
  ::stat((docs() / "a.md").c_str(), &after);
  // The same inode before and after shows that the file already there was kept and not replaced by
  // a copy with equal content.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_FALSE(fs::exists(moved));
  EXPECT_EQ(folder_names(custom / "plugin-data"), std::vector<std::string>{".demo.docs.documents.lock"});
  // Going back is recorded as an explicit "data" entry with a null path; the entry is not removed.
  EXPECT_EQ(state()["documentStorage"][kDocs], json({{"kind", "data"}, {"customPath", nullptr}}));
}

TEST_F(DeskDocuments, MovesThatAreRefused) {
  set_plugins({{kDocs, docs_plugin_record({"plugin.storage"})}, {"demo.empty", docs_plugin_record({"plugin.storage"})}});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(write("a.md", "A"), written("A"));
  // Taken after the first write and compared at the end, so a refused move that changed
  // plugins.json in any way would show up.
  const auto before = state();

  // A target holding other documents, or documents where the plugin had none.
  const auto other = root / "other";
  // The same file name as in the plugin's own folder but different content: equal names alone do
  // not make the trees match.
  write_file(other / "plugin-data" / kDocs / "a.md", "not A");
  const auto conflict_text = [](const fs::path& folder) {
    return "storage migration conflict: target " + folder.string() + " contains a different document tree";
  };
  EXPECT_EQ(select("custom", other.string()), conflict_text(other / "plugin-data" / kDocs));
  write_file(other / "plugin-data" / "demo.empty" / "x.md", "x");
  EXPECT_EQ(docs_outcome(call("plugin_document_storage_select_location",
                         {{"pluginId", "demo.empty"}, {"kind", "custom"}, {"customPath", other.string()}})),
            conflict_text(other / "plugin-data" / "demo.empty"));

  // A link in the old folder stops the move before anything is copied.
  fs::create_directory_symlink(root, docs() / "loop");
  const auto fresh = root / "fresh";
  EXPECT_EQ(select("custom", fresh.string()),
            "refusing to delete " + (docs() / "loop").string() + ": it is a reparse point");
  // The refused move still leaves plugin-data and the lock file in the target, but no document
  // folder.
  EXPECT_EQ(folder_names(fresh / "plugin-data"), std::vector<std::string>{".demo.docs.documents.lock"});
  fs::remove(docs() / "loop");

  // Paths refused before anything moves.
  write_file(root / "a-file", "f");
  // A null path makes select() leave customPath out, and white space alone counts as missing too.
  // The sensitive places include the folder that contains the home as well as the home itself, and
  // a path below .ssh that does not exist yet. The app folder is given with a trailing slash, and
  // the error repeats it as given.
  const std::pair<json, std::string> customs[] = {
      {nullptr, "customPath is required for custom storage"},
      {" \t\n", "customPath is required for custom storage"},
      {"relative/x", "customPath must be absolute"},
      {(root / "a-file").string(), (root / "a-file").string() + ": not a directory"},
      {"/", "refusing a sensitive storage location: /"},
      {home.string(), "refusing a sensitive storage location: " + home.string()},
      {root.string(), "refusing a sensitive storage location: " + root.string()},
      {(home / ".ssh/new/x").string(), "refusing a sensitive storage location: " + (home / ".ssh/new/x").string()},
      {app_home().string() + "/", "refusing a sensitive storage location: " + app_home().string() + "/"},
  };
  for (const auto& [path, want] : customs) EXPECT_EQ(select("custom", path), want) << path.dump();
  // The path below .ssh was refused before its folders were created.
  EXPECT_FALSE(fs::exists(home / ".ssh"));
  EXPECT_EQ(state(), before);
  EXPECT_EQ(read_file(docs() / "a.md"), "A");
  // demo.empty has a lock file here but no folder: its refused move took the lock although it
  // never had a document.
  EXPECT_EQ(folder_names(app_home() / "plugin-data"),
            (std::vector<std::string>{".demo.docs.documents.lock", ".demo.empty.documents.lock", kDocs}));
}

// Root meets the folder's permission bits once it lacks the capability that bypasses them.
TEST_F(DeskDocuments, AReadOnlyCustomFolderIsRefused) {
  std::vector<std::string> launcher;
  // An ordinary user is stopped by the permission bits and needs no launcher. Root would bypass
  // them, so setpriv removes the two capabilities from the bounding set, and the desk it then
  // executes cannot regain them.
  if (::geteuid() == 0) {
    auto setpriv = platform::process::find_program("setpriv");
    if (!setpriv) ORVANE_SKIP_WITHOUT_PEER() << "setpriv";
    launcher = {setpriv->string(), "--bounding-set", "-dac_override,-dac_read_search", "--"};
  }
  ASSERT_NO_FATAL_FAILURE(start(home, launcher));
  const auto locked = root / "locked";
  fs::create_directories(locked);
  ::chmod(locked.c_str(), 0555);
  // The folder can be read and entered but not written, so the attempt to write is what fails.
  // EXPECT does not end the test, so the permissions are restored on the next line even after a
  // mismatch.
  EXPECT_EQ(select("custom", locked.string()), locked.string() + " is not writable: Permission denied");
  ::chmod(locked.c_str(), 0755);
  // The refusal must leave no probe file and no plugin-data folder behind.
  EXPECT_TRUE(folder_names(locked).empty());
  EXPECT_EQ(state().count("documentStorage"), 0u);
}

}  // namespace

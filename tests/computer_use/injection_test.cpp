// The workspace entries of omp runs against real files: a temporary workspace
// and a temporary application home, the record file read back after each step.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "computer_use/injection.hpp"
#include "core/paths.hpp"
#include "platform/env.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using computer_use::InjectionRecord;
using computer_use::InjectionRef;
using mcp_server::InternalMcpServer;
using testing_support::read_file;
using testing_support::write_file;
using ojson = nlohmann::ordered_json;

// A temporary workspace and home, with HOME pointing at the latter so that the record file lands
// there too. HOME is process-wide, so two of these must not be alive at once.
class InjectionHome {
 public:
  // The root is made canonical because tests compare paths as text, and a temporary folder reached
  // through a link would otherwise not match. The members are initialised in declaration order:
  // scratch, then root, then the two folders below it.
  InjectionHome() : root(fs::canonical(scratch.path())), home(root / "home"), ws(root / "ws") {
    fs::create_directories(home);
    fs::create_directories(ws);
    platform::env::set("HOME", home.string());
  }
  ~InjectionHome() { platform::env::reset("HOME"); }

  fs::path file() const { return ws / ".omp" / "mcp.json"; }
  std::string target() const { return file().string(); }
  // Parsed as ordered_json, which keeps members in file order. With the plain json type they would
  // come out sorted and the tests of order would prove nothing.
  ojson doc() const { return ojson::parse(read_file(file())); }
  std::vector<std::string> server_names() const {
    std::vector<std::string> out;
    // The document needs a name here: items() refers to it, and a temporary would be gone before
    // the loop body ran.
    auto whole = doc();
    for (auto& [k, v] : whole["mcpServers"].items()) out.push_back(k);
    return out;
  }
  std::vector<InjectionRecord> records() const { return computer_use::load_injection_records(); }
  // For steps expected to succeed. A failure is recorded and gives an empty list, so the case can
  // go on. error() is read just when there is one, since on a success it holds nothing to read.
  std::vector<InjectionRef> inject(const std::vector<InternalMcpServer>& servers) {
    auto r = computer_use::inject_computer_server(ws, servers);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : std::vector<InjectionRef>{};
  }

  testing_support::ScratchDir scratch{"cu-inject"};
  fs::path root, home, ws;
};

InternalMcpServer cu_entry() {
  return computer_use::computer_server_entry_with("/opt/desk/orvane-desk", "http://127.0.0.1:4100", "tok-1");
}
InternalMcpServer cu_memory_entry() { return {"pallix-memory", "/opt/desk/orvane-desk", {"--memory-mcp"}, {}}; }

// Pairs the content with the inode. Writing a new file and renaming it over the old one changes
// the inode even if the text is the same, so equal stamps show that the file wasn't replaced.
struct FileStamp {
  ino_t inode = 0;
  std::string bytes;
  bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const fs::path& p) {
  // Zeroed first, so a failed stat gives inode 0 and not a random value.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {st.st_ino, read_file(p)};
}
unsigned injected_mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Keeps the nine permission bits and drops the file type and the set-id bits.
  return st.st_mode & 0777;
}

// One row of the table. An ASSERT in a body leaves that body alone, so later cases still run.
struct InjectionCase {
  const char* name;
  std::function<void(InjectionHome&)> body;
};

const InjectionCase kInjectionCases[] = {
    {"the empty list writes nothing",
     [](InjectionHome& h) {
       auto r = computer_use::inject_computer_server(h.ws, {});
       ASSERT_TRUE(r);
       EXPECT_TRUE(r->empty());
       EXPECT_FALSE(fs::exists(h.ws / ".omp"));
       EXPECT_FALSE(fs::exists(computer_use::injection_records_path()));
     }},
    {"two holds share one entry; the last release removes file and folder",
     [](InjectionHome& h) {
       auto first = h.inject({cu_entry()});
       // The last field says that the injection created the file, which is what lets the final
       // release delete it.
       ASSERT_EQ(first, (std::vector<InjectionRef>{{h.target(), "pallix-computer", true}}));
       auto text = read_file(h.file());
       EXPECT_NE(text.back(), '\n');
       EXPECT_EQ(text.find("\"$schema\""), std::string::npos);
       EXPECT_EQ(h.doc()["mcpServers"]["pallix-computer"].dump(),
                 R"({"type":"stdio","command":"/opt/desk/orvane-desk","args":["--computer-use-mcp"],)"
                 R"("env":{"PALLIX_CU_CONTROL":"http://127.0.0.1:4100","PALLIX_CU_TOKEN":"tok-1"}})");
       EXPECT_EQ(h.records(), (std::vector<InjectionRecord>{{h.target(), true, 1, "pallix-computer"}}));
       auto before = file_stamp(h.file());
       auto second = h.inject({cu_entry()});
       EXPECT_EQ(second, first);
       // A second hold raises the count in the record, 1 to 2, and leaves the workspace file
       // untouched.
       EXPECT_EQ(file_stamp(h.file()), before);
       EXPECT_EQ(h.records()[0].count, 2u);
       // Which of the two equal holds goes first doesn't matter: this one lowers the count from 2
       // to 1 and the entry stays.
       computer_use::release_mcp_injections(first);
       EXPECT_EQ(h.server_names(), std::vector<std::string>{"pallix-computer"});
       EXPECT_EQ(h.records()[0].count, 1u);
       computer_use::release_mcp_injections(second);
       // At 0 the entry goes, and as nothing else is left in a file the injection made, the file
       // and its folder go with it. The record file itself stays, as an empty list.
       EXPECT_FALSE(fs::exists(h.ws / ".omp"));
       EXPECT_EQ(read_file(computer_use::injection_records_path()), "[]");
     }},
    {"a server and a member the user added meanwhile stay, in order",
     [](InjectionHome& h) {
       auto holds = h.inject({cu_entry()});
       auto d = h.doc();
       d["mcpServers"]["mine"] = ojson{{"command", "m"}};
       d["note"] = "kept";
       write_file(h.file(), d.dump());
       // The injection created this file, yet it must survive: removing the entry leaves content
       // that isn't ours, and that outweighs the created mark.
       computer_use::release_mcp_injections(holds);
       EXPECT_EQ(h.doc().dump(), R"({"mcpServers":{"mine":{"command":"m"}},"note":"kept"})");
     }},
    {"the user's own pallix-computer is left alone",
     [](InjectionHome& h) {
       write_file(h.file(), R"({"mcpServers": {"pallix-computer": {"command": "own"}}})");
       auto before = file_stamp(h.file());
       // Finding the name taken is a success with no holds, not an error. With nothing in the
       // list, a later release can't remove the user's entry.
       auto r = computer_use::inject_computer_server(h.ws, {cu_entry()});
       ASSERT_TRUE(r);
       EXPECT_TRUE(r->empty());
       EXPECT_EQ(file_stamp(h.file()), before);
       EXPECT_TRUE(h.records().empty());
     }},
    {"files without a server map, and files that are not JSON, are refused unchanged",
     [](InjectionHome& h) {
       // All three are valid JSON: an object without the member, an array, and a map of the wrong
       // type. An existing file isn't given a server map it lacks.
       for (std::string bytes : {"{}", "[1]", "{\"mcpServers\": []}"}) {
         write_file(h.file(), bytes);
         auto r = computer_use::inject_computer_server(h.ws, {cu_entry()});
         ASSERT_FALSE(r) << bytes;
         EXPECT_EQ(r.error(), h.target() + ": mcpServers is not an object");
         EXPECT_EQ(read_file(h.file()), bytes);
       }
       write_file(h.file(), "{not json");
       auto r = computer_use::inject_computer_server(h.ws, {cu_entry()});
       ASSERT_FALSE(r);
       // The tail of the message is the parser's own wording, so only the part before it is
       // compared.
       EXPECT_TRUE(r.error().starts_with("parse " + h.target() + ": ")) << r.error();
       EXPECT_FALSE(fs::exists(computer_use::injection_records_path()));
     }},
    {"a later memory entry inherits createdFile; the file goes with the last",
     [](InjectionHome& h) {
       auto cu = h.inject({cu_entry()});
       auto mem = h.inject({cu_memory_entry()});
       // The file already existed when this entry came, but it was there because of the first
       // injection, so the mark is passed on. Without that, releasing the computer entry first
       // would leave a file nobody deletes.
       ASSERT_EQ(mem, (std::vector<InjectionRef>{{h.target(), "pallix-memory", true}}));
       computer_use::release_mcp_injections(cu);
       EXPECT_EQ(h.server_names(), std::vector<std::string>{"pallix-memory"});
       computer_use::release_mcp_injections(mem);
       EXPECT_FALSE(fs::exists(h.file()));
     }},
    {"an entry the user deleted still loses its record",
     [](InjectionHome& h) {
       auto holds = h.inject({cu_entry()});
       write_file(h.file(), R"({"mcpServers": {}, "x": 1})");
       computer_use::release_mcp_injections(holds);
       EXPECT_TRUE(h.records().empty());
       // The file stays because of the user's "x", and the empty server map is kept with it.
       EXPECT_EQ(h.doc().dump(), R"({"mcpServers":{},"x":1})");
     }},
    {"a corrupt record file reads as empty and is replaced by the next save",
     [](InjectionHome& h) {
       fs::create_directories(paths::app_home_dir());
       // In turn: not JSON, a record without a count, an object where a list belongs, and a
       // negative count. One bad record makes the whole list read as empty.
       for (std::string bad : {"nope", R"([{"path": "/x", "createdFile": true}])", R"({"path": "/x"})",
                               R"([{"path": "/x", "createdFile": true, "count": -1}])"}) {
         write_file(computer_use::injection_records_path(), bad);
         EXPECT_TRUE(h.records().empty()) << bad;
       }
       // A usable record may have unknown members, here y, and may lack the server, which then
       // reads as pallix-computer.
       write_file(computer_use::injection_records_path(), R"([{"path": "/x", "createdFile": false, "count": 2, "y": 0}])");
       EXPECT_EQ(h.records(), (std::vector<InjectionRecord>{{"/x", false, 2, "pallix-computer"}}));
       write_file(computer_use::injection_records_path(), "nope");
       h.inject({cu_entry()});
       EXPECT_EQ(h.records().size(), 1u);
     }},
    {"planted temporaries do not redirect the writes",
     [](InjectionHome& h) {
       auto victim = h.root / "victim.txt";
       write_file(victim, "precious");
       fs::create_directories(h.ws / ".omp");
       fs::create_directories(paths::app_home_dir());
       // Both links sit at names a temporary file might take. A write that followed one would
       // replace the text of victim.txt, which the last check would notice.
       fs::create_symlink(victim, h.ws / ".omp" / "mcp.json.pallix-tmp");
       fs::create_symlink(victim, paths::app_home_dir() / "computer-use-injections.tmp");
       auto holds = h.inject({cu_entry()});
       EXPECT_EQ(h.server_names(), std::vector<std::string>{"pallix-computer"});
       EXPECT_EQ(h.records().size(), 1u);
       computer_use::release_mcp_injections(holds);
       EXPECT_EQ(read_file(victim), "precious");
     }},
    {"a .omp linked outside the workspace is refused with nothing written",
     [](InjectionHome& h) {
       auto outside = h.root / "elsewhere";
       fs::create_directories(outside);
       fs::create_directory_symlink(outside, h.ws / ".omp");
       auto r = computer_use::inject_computer_server(h.ws, {cu_entry()});
       ASSERT_FALSE(r);
       // The path is judged by where its links lead, but the message names it as the caller knows
       // it.
       EXPECT_EQ(r.error(), h.target() + ": resolves outside the workspace");
       EXPECT_TRUE(fs::is_empty(outside));
       // Nor does a record pointing there make release or clean-up touch it.
       write_file(outside / "mcp.json", R"({"mcpServers": {"pallix-computer": {}}})");
       computer_use::release_mcp_injections({{h.target(), "pallix-computer", true}});
       EXPECT_EQ(read_file(outside / "mcp.json"), R"({"mcpServers": {"pallix-computer": {}}})");
     }},
    {"a link inside the workspace edits its target and stays a link",
     [](InjectionHome& h) {
       write_file(h.ws / "shared.json", R"({"mcpServers": {}})");
       fs::create_directories(h.ws / ".omp");
       // The link's text is resolved from the .omp folder, so ../shared.json is the file at the
       // top of the workspace and passes the check on location.
       fs::create_symlink("../shared.json", h.file());
       auto holds = h.inject({cu_entry()});
       EXPECT_TRUE(fs::is_symlink(h.file()));
       EXPECT_TRUE(ojson::parse(read_file(h.ws / "shared.json"))["mcpServers"].contains("pallix-computer"));
       computer_use::release_mcp_injections(holds);
       EXPECT_TRUE(fs::is_symlink(h.file()));
       // Releasing takes out the entry but doesn't bring back the old bytes: the file is left in
       // the writer's two-space layout. It is not deleted, since it was there before the
       // injection.
       EXPECT_EQ(read_file(h.ws / "shared.json"), "{\n  \"mcpServers\": {}\n}");
     }},
    {"a created file is the owner's alone; an existing file keeps its mode",
     [](InjectionHome& h) {
       auto holds = h.inject({cu_entry()});
       EXPECT_EQ(injected_mode(h.file()), 0600u);
       computer_use::release_mcp_injections(holds);
       write_file(h.file(), R"({"mcpServers": {}})");
       // Set explicitly so that the umask of the test run has no say in the starting mode.
       fs::permissions(h.file(), static_cast<fs::perms>(0644));
       holds = h.inject({cu_entry()});
       EXPECT_EQ(injected_mode(h.file()), 0644u);
       computer_use::release_mcp_injections(holds);
       EXPECT_EQ(injected_mode(h.file()), 0644u);
     }},
    {"a removed server's place goes to the last server",
     [](InjectionHome& h) {
       write_file(h.file(), R"({"mcpServers": {"a": {}}})");
       auto holds = h.inject({cu_entry()});
       auto d = h.doc();
       d["mcpServers"]["c"] = ojson::object();
       d["mcpServers"]["d"] = ojson{{"command", "last"}};
       write_file(h.file(), d.dump());
       computer_use::release_mcp_injections(holds);
       // The servers were a, pallix-computer, c, d. The freed second place is filled by the last
       // one, d, which gives a, d, c and not a, c, d.
       EXPECT_EQ(h.server_names(), (std::vector<std::string>{"a", "d", "c"}));
       EXPECT_EQ(h.doc()["mcpServers"]["d"]["command"], "last");
       // The last server itself goes without moving any other.
       holds = h.inject({cu_entry()});
       EXPECT_EQ(h.server_names(), (std::vector<std::string>{"a", "d", "c", "pallix-computer"}));
       computer_use::release_mcp_injections(holds);
       EXPECT_EQ(h.server_names(), (std::vector<std::string>{"a", "d", "c"}));
     }},
    {"a new home's cleanup makes the empty list; a link at its name is written as the shared writer writes it",
     [](InjectionHome& h) {
       const auto path = computer_use::injection_records_path();
       // Without the application home, and then beside its other files.
       for (int round = 0; round < 2; ++round) {
         // Round 0 has to create the application home as well. Removing just the file afterwards
         // leaves the folder in place for round 1.
         computer_use::cleanup_injections();
         EXPECT_EQ(read_file(path), "[]") << round;
         fs::remove(path);
       }
       const auto victim = h.root / "elsewhere.json";
       // The link's target doesn't exist yet. Unlike the links at temporary names, one at the
       // record file's own name is followed, so the list is created at the target and the link
       // remains.
       fs::create_symlink(victim, path);
       computer_use::cleanup_injections();
       EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
       EXPECT_EQ(read_file(victim), "[]");
     }},
};

TEST(McpInjection, EdgeCases) {
  for (const auto& c : kInjectionCases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so no case sees the files or records of another.
    InjectionHome h;
    c.body(h);
  }
}

TEST(McpInjection, CleanupRemovesEveryRecordedEntry) {
  InjectionHome h;
  auto ws2 = h.root / "ws2";
  write_file(ws2 / ".omp" / "mcp.json", R"({"mcpServers": {"user": {}}})");
  // Two entries in one call share the created file, while ws2 had a file of its own. Clean-up must
  // remove the first with its folder and give the second back its user entry.
  h.inject({cu_entry(), cu_memory_entry()});
  ASSERT_TRUE(computer_use::inject_computer_server(ws2, {cu_entry()}));
  computer_use::cleanup_injections();
  EXPECT_FALSE(fs::exists(h.ws / ".omp"));
  EXPECT_EQ(ojson::parse(read_file(ws2 / ".omp" / "mcp.json")).dump(), R"({"mcpServers":{"user":{}}})");
  EXPECT_EQ(read_file(computer_use::injection_records_path()), "[]");
}

// Sixteen threads make 100 inject and release pairs each, 1600 in all, on one file that keeps
// appearing and vanishing, while a reader looks for half-written JSON.
TEST(McpInjection, ConcurrentRunsKeepTheFileWhole) {
  InjectionHome h;
  std::atomic<bool> done{false};
  std::atomic<int> broken{0};
  std::thread reader([&] {
    while (!done) {
      std::error_code ec;
      if (!fs::exists(h.file(), ec)) continue;
      auto text = read_file(h.file());
      // Empty text isn't counted as broken, because the file may be removed between the exists
      // check and the read.
      if (!text.empty() && !ojson::accept(text)) ++broken;
    }
  });
  std::vector<std::thread> runs;
  for (int t = 0; t < 16; ++t)
    runs.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto r = computer_use::inject_computer_server(h.ws, {cu_entry()});
        if (r) computer_use::release_mcp_injections(*r);
      }
    });
  // The writers finish before done is set, so the reader watches through all of their work, and it
  // is joined before broken is judged.
  for (auto& t : runs) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_FALSE(fs::exists(h.file()));
  EXPECT_EQ(read_file(computer_use::injection_records_path()), "[]");
}

TEST(McpInjection, TheRealProgramCleansUpBeforeItsFirstAnswer) {
  testing_support::ScratchDir scratch{"cu-inject-desk"};
  const fs::path root = fs::canonical(scratch.path());
  const fs::path home = root / "home", a = root / "a", b = root / "b";
  // Built by the same function that shapes real entries, so the clean-up meets the form it would
  // find in use.
  auto entry = computer_use::omp_server_entry_json(cu_entry());
  write_file(a / ".omp" / "mcp.json", ojson{{"mcpServers", {{"pallix-computer", entry}}}}.dump());
  write_file(b / ".omp" / "mcp.json", ojson{{"mcpServers", {{"keep", ojson::object()}, {"pallix-computer", entry}}}}.dump());
  ojson records = ojson::array();
  // This record names no server and has a count of 3. Clean-up after a start must drop the entry
  // at once and not merely lower the count, as the runs that held it are gone.
  records.push_back({{"path", (a / ".omp" / "mcp.json").string()}, {"createdFile", true}, {"count", 3}});
  records.push_back({{"path", (b / ".omp" / "mcp.json").string()}, {"createdFile", false}, {"count", 1},
                     {"server", "pallix-computer"}});
  write_file(home / ".orvane-desk" / "computer-use-injections.json", records.dump());

  testing_support::DeskProcess desk(home);
  // The files are looked at as soon as the program reports ready, so the clean-up must be complete
  // by then and not still running behind it.
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  EXPECT_EQ(read_file(home / ".orvane-desk" / "computer-use-injections.json"), "[]");
  // The first file was marked as created and held nothing else, so its folder goes too; the second
  // was not, and keeps its other server.
  EXPECT_FALSE(fs::exists(a / ".omp"));
  EXPECT_EQ(ojson::parse(read_file(b / ".omp" / "mcp.json")).dump(), R"({"mcpServers":{"keep":{}}})");
}

}  // namespace

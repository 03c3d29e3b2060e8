// Files the app reads or copies whole from where a user, a repository or a
// plugin puts them, one byte over their cap and at 2 GiB (sparse, so the
// scratch folder holds nothing of it): each refused with the size named, and
// the desktop's memory never near the file's size.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::write_file;

// These must equal the limits the application enforces, because the number is part of the refusal
// text looked for below: 4 << 20 is 4194304, and the document cap 16 << 20 is 16777216.
constexpr off_t kRecordCap = off_t(4) << 20;
constexpr off_t kDocumentCap = off_t(16) << 20;

// Reads VmHWM, the kernel's high-water mark of resident memory, so a buffer that was already freed
// still counts. The line gives kB: stoull skips the padding, stops at the unit, and the value is
// multiplied by 1024. Without the line the result is 0, which the caller rejects.
std::size_t peak_bytes_of(pid_t pid) {
  auto status = testing_support::read_proc_file(fs::path("/proc") / std::to_string(pid) / "status");
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

// Writes one real byte, then lets truncate extend the file with a hole that reads as zeros.
// ASSERT_EQ needs a function returning void, so the plant lambdas give the path themselves.
void sparse_file(const fs::path& path, off_t size) {
  fs::create_directories(path.parent_path());
  write_file(path, "{");
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

json plugin_record(const json& permissions) {
  return {{"version", "1.0.0"}, {"enabled", true}, {"source", "local"}, {"permissions", permissions},
          {"quarantined", false}, {"lastError", nullptr}, {"installedAt", 1}};
}

}  // namespace

// Runs each case twice, every time with a fresh home and a new desktop process, so that neither
// planted files nor the memory peak carry over from one run to the next.
TEST(CappedFilesDesk, EveryWholeFileReadRefusesAFileOverItsCap) {
  struct Case {
    const char* name;
    off_t cap;
    // Lays the file of `size` in the home and answers its path.
    std::function<fs::path(const fs::path& home, off_t size)> plant;
    std::function<json(testing_support::BridgePage&, const fs::path& home)> call;
    // Where the refusal shows: the reply, or for a listing that goes on
    // without the file, standard error or nowhere but what is listed.
    enum { Reply, Stderr, Listing } shown;
  };
  // Works out the application's folder from the home alone, since files are planted before any
  // desktop process exists to be asked.
  const auto app_home = [](const fs::path& home) { return home / ".orvane-desk"; };
  const Case cases[] = {
      {"manifest of a plugin being installed", kRecordCap,
       [](const fs::path& home, off_t size) {
         sparse_file(home / "src-plugin" / "manifest.json", size);
         return home / "src-plugin" / "manifest.json";
       },
       [](auto& page, const fs::path& home) {
         // The call names the folder, while the refusal has to name the manifest inside it.
         return page.call("plugin_install_from_path", {{"path", (home / "src-plugin").string()}});
       },
       Case::Reply},
      {"plugins.json", kRecordCap,
       [&](const fs::path& home, off_t size) {
         sparse_file(app_home(home) / "plugins.json", size);
         return app_home(home) / "plugins.json";
       },
       [](auto& page, const fs::path&) { return page.call("plugin_list"); },
       Case::Reply},
      {"manifest of an installed plugin", kRecordCap,
       [&](const fs::path& home, off_t size) {
         // The small record makes the plugin known, so that listing it leads to its oversized
         // manifest.
         write_file(app_home(home) / "plugins.json", json{{"plugins", {{"demo.big", plugin_record(json::array())}}}}.dump());
         sparse_file(app_home(home) / "plugins" / "demo.big" / "manifest.json", size);
         return app_home(home) / "plugins" / "demo.big" / "manifest.json";
       },
       [](auto& page, const fs::path&) {
         auto listed = page.call("plugin_list");
         // Listed by its record alone, its name standing in for the manifest's.
         EXPECT_EQ(listed["payload"][0]["name"], "demo.big") << listed.dump();
         return listed;
       },
       Case::Listing},
      {"bot.json", kRecordCap,
       [&](const fs::path& home, off_t size) {
         sparse_file(app_home(home) / "bots" / "b1" / "bot.json", size);
         return app_home(home) / "bots" / "b1" / "bot.json";
       },
       [](auto& page, const fs::path&) {
         auto listed = page.call("bot_list");
         EXPECT_EQ(listed["payload"], json::array()) << listed.dump();
         return listed;
       },
       Case::Stderr},
      {"plugin document", kDocumentCap,
       [&](const fs::path& home, off_t size) {
         write_file(app_home(home) / "plugins.json",
                    json{{"plugins", {{"demo.docs", plugin_record({"plugin.storage"})}}}}.dump());
         sparse_file(app_home(home) / "plugin-data" / "demo.docs" / "big.md", size);
         return app_home(home) / "plugin-data" / "demo.docs" / "big.md";
       },
       [](auto& page, const fs::path&) {
         return page.call("plugin_document_storage_read_text", {{"pluginId", "demo.docs"}, {"relativePath", "big.md"}});
       },
       Case::Reply},
      {"file of a local skill imported into the hub", kDocumentCap,
       [](const fs::path& home, off_t size) {
         // A small, well-formed SKILL.md leaves data.bin as the one file over the cap.
         write_file(home / ".claude" / "skills" / "big" / "SKILL.md", "---\nname: Big\ndescription: d\n---\n");
         sparse_file(home / ".claude" / "skills" / "big" / "data.bin", size);
         return home / ".claude" / "skills" / "big" / "data.bin";
       },
       [&](auto& page, const fs::path& home) {
         auto imported = page.call("skills_hub_mutate", {{"action", "import_local"}, {"payload", {{"directory", "big"}}}});
         // Nothing of it reached the managed store.
         std::error_code ec;
         // With the error_code overloads a store that was never created ends the loop at once
         // instead of throwing.
         for (fs::recursive_directory_iterator it(app_home(home) / "skills-hub", ec), end; !ec && it != end;
              it.increment(ec))
           EXPECT_NE(it->path().filename(), "data.bin") << it->path();
         return imported;
       },
       Case::Reply},
  };
  for (const auto& c : cases) {
    // One byte over the cap catches an off-by-one in the comparison; 2 GiB makes a whole read show
    // up in the peak. The off_t cast keeps 2 << 30 from overflowing int.
    for (off_t size : {c.cap + 1, off_t(2) << 30}) {
      SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(size) + " bytes");
      testing_support::ScratchDir home("capped-files");
      const auto planted = c.plant(home.path(), size);
      testing_support::DeskProcess desk(home.path());
      auto info = desk.wait_ready();
      ASSERT_TRUE(info) << desk.stderr_text();
      auto page = testing_support::main_window_page(info->port, info->token);
      ASSERT_TRUE(page->open());
      const auto reply = c.call(*page, home.path());
      // Holds the cap and not the file's size, so both sizes expect the same text, for example one
      // ending in "larger than 4194304 bytes".
      const std::string refusal = planted.string() + ": larger than " + std::to_string(c.cap) + " bytes";
      if (c.shown == Case::Reply) {
        // The default is the failing value, here and in the else branch, so a reply without "ok"
        // never passes.
        EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
        EXPECT_NE(reply.dump().find(refusal), std::string::npos) << reply.dump();
      } else {
        EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
      }
      if (c.shown == Case::Stderr) {
        EXPECT_NE(desk.stderr_text().find(refusal), std::string::npos) << desk.stderr_text();
      }
      // Taken before the stop, as the status of an ended process no longer has the figure.
      const auto peak = peak_bytes_of(desk.pid());
      EXPECT_GT(peak, 0u);
      // Half of the 2 GiB file, so holding that file in memory even once breaks the bound.
      EXPECT_LT(peak, std::size_t(1) << 30);
      EXPECT_EQ(desk.stop(SIGTERM), 0) << desk.stderr_text();
    }
  }
}

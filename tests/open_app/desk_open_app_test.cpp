// Opening in external applications and program icons as the front end meets
// them: the real orvane-desk, argv-recording fakes on its PATH, desktop entries
// and an icon theme made in the test (XDG_DATA_DIRS pointed at them).
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "open_app/open_app.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"
#include "util/base64.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::read_file;
using testing_support::write_file;

using testing_support::error_of;

// A fake that records its arguments, one a line, beside itself.
void recording_fake(const fs::path& path, int exit_code = 0) {
  // The arguments go to a temporary file that is then renamed, so `recorded` cannot read a
  // half-written list. An empty argument leaves a blank line. The exit code is returned only after
  // recording, so a failing fake leaves its arguments too.
  fs::create_directories(path.parent_path());
  write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.argv.tmp\"\nmv \"$0.argv.tmp\" \"$0.argv\"\nexit " +
                       std::to_string(exit_code) + "\n");
  ::chmod(path.c_str(), 0755);
}

// The recorded argv lines, waited for (the program runs detached).
std::vector<std::string> recorded(const fs::path& fake) {
  // Waits up to 250 times 20 ms, about five seconds. If the program never ran, the file is absent
  // and the list comes back empty.
  auto file = fs::path(fake.string() + ".argv");
  for (int i = 0; i < 250 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Removed so that the next call waits for a new run and does not read this one again.
  fs::remove(file);
  return lines;
}

class DeskOpenApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // This also creates the home folder above it, which `fs::canonical` on the next line needs to
    // exist.
    fs::create_directories(fakes);
    // Expected arguments are built from the resolved path, because the desk hands resolved paths
    // to the programs it starts.
    root = fs::canonical(home.path());
    // The fakes come first on the PATH and so win over installed programs of the same name; the
    // system folders stay for the tools the fake scripts call.
    desk = std::make_unique<testing_support::DeskProcess>(
        home.path(), std::map<std::string, std::string>{{"PATH", fakes.string() + ":/usr/bin:/bin"},
                                                        {"XDG_DATA_DIRS", (home / "share").string()}});
    info = desk->wait_ready();
    ASSERT_TRUE(info) << desk->stderr_text();
    page = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(page->open());
  }
  nlohmann::json call(const std::string& cmd, const json& args) { return page->call(cmd, args); }

  // Member order matters: `fakes` is built from `home`, and destruction runs backwards, so the
  // page and the desk go before the folder they use.
  testing_support::ScratchDir home{"open-app"};
  fs::path fakes = home / "fakes";
  fs::path root;
  std::unique_ptr<testing_support::DeskProcess> desk;
  std::optional<testing_support::BridgeInfo> info;
  std::unique_ptr<testing_support::BridgePage> page;
};

TEST_F(DeskOpenApp, OpenWorkspaceInKnownApplications) {
  fs::create_directories(root / "ws" / "sub");
  const auto ws = (root / "ws").string();
  // This folder is not on the PATH given to the desk, so a program here is found only by looking
  // under the home folder.
  const auto flatpak_code = root / ".local/share/flatpak/exports/bin/com.visualstudio.code";
  // The desk is expected to resolve relative paths against the working directory it shares with
  // this test.
  const auto cwd = fs::canonical(fs::current_path());
  struct Row {
    std::string name;
    nlohmann::json args;
    std::vector<std::string> fakes;  // fakes present (names in the fake folder, or absolute)
    std::string error;               // "<ok>" when started
    fs::path started;                // the fake that must have run
    std::vector<std::string> argv;
  };
  // The first row shows the name handling: blanks and quotes are stripped, capitals ignored, and
  // "Visual Studio Code" starts `code`. Extra arguments come before the path, and "sub/.." is
  // resolved away. "--goto" reaches the program as an absolute path, so it cannot be taken for an
  // option. A name off the list is refused differently from a listed one whose program is not
  // found.
  std::vector<Row> rows = {
      {"quoted name with capitals", {{"path", ws}, {"app", " \"Visual Studio Code\" "}}, {"code"}, "<ok>",
       fakes / "code", {ws}},
      {"unknown", {{"path", ws}, {"app", "vim"}}, {}, "Failed to open app (app `vim`): app is not allowed", {}, {}},
      {"absent", {{"path", ws}}, {}, "Missing app", {}, {}},
      {"blank quotes", {{"path", ws}, {"app", "  '' "}}, {}, "Missing app", {}, {}},
      {"idea falls back", {{"path", ws}, {"app", "IntelliJ"}}, {"idea64"}, "<ok>", fakes / "idea64", {ws}},
      {"code under the install root", {{"path", ws}, {"app", "code"}}, {flatpak_code.string()}, "<ok>", flatpak_code,
       {ws}},
      {"args then the canonical path", {{"path", ws + "/sub/.."}, {"app", "zed"}, {"args", {"--new-window"}}},
       {"zed"}, "<ok>", fakes / "zed", {"--new-window", ws}},
      {"relative path", {{"path", "some-folder"}, {"app", "subl"}}, {"subl"}, "<ok>", fakes / "subl",
       {(cwd / "some-folder").string()}},
      {"path like an option", {{"path", "--goto"}, {"app", "subl"}}, {"subl"}, "<ok>", fakes / "subl",
       {(cwd / "--goto").string()}},
      {"nothing found", {{"path", ws}, {"app", "'WebStorm'"}}, {}, "Failed to open app (app `WebStorm`): program not found",
       {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both places are emptied so that a row cannot succeed through a fake left by an earlier one.
    // `recording_fake` makes the folders again where needed.
    fs::remove_all(fakes);
    fs::remove_all(flatpak_code.parent_path());
    for (const auto& f : row.fakes) recording_fake(f.front() == '/' ? fs::path(f) : fakes / f);
    EXPECT_EQ(error_of(call("open_workspace_in", row.args)), row.error);
    // Rows that expect an error skip this, as `recorded` would wait its full time for a program
    // that never starts.
    if (!row.started.empty()) {
      EXPECT_EQ(recorded(row.started), row.argv);
    }
  }
}

TEST_F(DeskOpenApp, CustomProgramsAndReveal) {
  recording_fake(root / "prog");
  fs::create_directories(root / "dir");
  // "~" stands for the desk's home, which is `root` here, and the trailing "/." is gone from the
  // path the program gets.
  EXPECT_EQ(error_of(call("open_custom_program", {{"executablePath", "~/prog"}, {"path", (root / "dir/.").string()}})),
            "<ok>");
  EXPECT_EQ(recorded(root / "prog"), std::vector<std::string>{(root / "dir").string()});
  // Nothing creates "-x": a path that does not exist is still passed on, made absolute.
  EXPECT_EQ(error_of(call("open_custom_program", {{"executablePath", "~/prog"}, {"path", "-x"}})), "<ok>");
  EXPECT_EQ(recorded(root / "prog"), std::vector<std::string>{(fs::canonical(fs::current_path()) / "-x").string()});
  EXPECT_EQ(error_of(call("open_custom_program", {{"executablePath", (root / "dir").string()}, {"path", "x"}})),
            "Failed to open custom program: `" + (root / "dir").string() + "` is not a file");
  EXPECT_EQ(error_of(call("open_custom_program", {{"executablePath", " "}, {"path", "x"}})), "Path is empty");
  EXPECT_EQ(error_of(call("open_custom_program", {{"executablePath", "/no/such"}, {"path", "x"}})),
            "Failed to resolve executable `/no/such`: No such file or directory");

  // A hundred programs started and ended: no zombie of ours stays.
  write_file(root / "quick", "#!/bin/sh\nexit 0\n");
  ::chmod((root / "quick").c_str(), 0755);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(error_of(call("open_custom_program", {{"executablePath", (root / "quick").string()}, {"path", "/"}})),
              "<ok>");
  // Counts processes in state Z whose parent is the desk.
  auto zombies = [&] {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc")) {
      std::ifstream in(e.path() / "stat");
      std::string line;
      // Entries of /proc that are not processes, and processes that ended meanwhile, have no
      // readable stat and are skipped.
      if (!std::getline(in, line)) continue;
      // The command name stands in parentheses and may itself hold blanks or a ")", so the last
      // one is searched. From "812 (quick) Z 790", skipping two characters leaves "Z 790", the
      // state and the parent.
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      long ppid;
      rest >> state >> ppid;
      if (state == 'Z' && ppid == desk->pid()) ++n;
    }
    return n;
  };
  // Reaping may lag behind the replies, so the count gets about two seconds to fall to zero before
  // it is checked.
  for (int i = 0; i < 100 && zombies() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(zombies(), 0);

  // Reveal: the file manager's interface gets the encoded URI.
  auto item = root / "a b'c\"d";
  // The name holds a blank and both kinds of quotes. The single quote matters most: the URI sits
  // between single quotes in the gdbus argument, so it must arrive as %27.
  write_file(item, "x");
  recording_fake(fakes / "gdbus");
  recording_fake(fakes / "xdg-open");
  EXPECT_EQ(error_of(call("reveal_in_file_manager", {{"path", item.string()}})), "<ok>");
  auto encoded = "file://" + root.string() + "/a%20b%27c%22d";
  EXPECT_EQ(recorded(fakes / "gdbus"),
            (std::vector<std::string>{"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                                      "/org/freedesktop/FileManager1", "--method",
                                      "org.freedesktop.FileManager1.ShowItems", "['" + encoded + "']", ""}));
  // With gdbus reporting success, the fallback must not have run as well.
  EXPECT_FALSE(fs::exists(fakes / "xdg-open.argv"));
  // Refused there: the parent folder opens instead.
  recording_fake(fakes / "gdbus", 1);
  EXPECT_EQ(error_of(call("reveal_in_file_manager", {{"path", item.string()}})), "<ok>");
  EXPECT_EQ(recorded(fakes / "xdg-open"), std::vector<std::string>{root.string()});
  // With both fakes gone, the error below can only be about the path itself.
  fs::remove(fakes / "xdg-open");
  fs::remove(fakes / "gdbus");
  auto missing = root / "gone";
  EXPECT_EQ(error_of(call("reveal_in_file_manager", {{"path", missing.string()}})),
            "Failed to resolve path `" + missing.string() + "`: No such file or directory");
}

TEST_F(DeskOpenApp, ProgramIconsFromDesktopEntries) {
  // Only the PNG signature is real, the rest is no image. The bytes must therefore come back as
  // they are, without being decoded and drawn again.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "fixture-bytes";
  // A program in a folder whose name needs quoting in an Exec line and in a shell.
  auto bin = root / "it's $dir";
  fs::create_directories(bin);
  auto prog = bin / "my prog";
  recording_fake(prog);
  auto svg_prog = bin / "svg-prog";
  recording_fake(svg_prog);
  recording_fake(root / "no-entry");
  write_file(home / "share/applications/fake-editor.desktop",
             "[Desktop Entry]\nType=Application\nName=Fake\nExec=\"" + bin.string() + "/my prog\" %U\nIcon=fake-editor\n");
  write_file(home / "share/applications/svg.desktop",
             "[Desktop Entry]\nType=Application\nName=Svg\nExec=" + svg_prog.string() + "\nIcon=svg-icon\n");
  write_file(home / "share/icons/hicolor/128x128/apps/fake-editor.png", png);
  write_file(home / "share/icons/hicolor/scalable/apps/svg-icon.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  // SVG text under a .png name: neither file of this icon holds PNG data, and the answer expected
  // for its program is null.
  write_file(home / "share/icons/hicolor/48x48/apps/svg-icon.png", "<svg xmlns='http://www.w3.org/2000/svg'/>");

  auto icon = [&](const std::string& path) { return call("get_program_icon", {{"executablePath", path}}); };
  const std::string prefix = "data:image/png;base64,";
  // The same icon is expected for the program, for its path with blanks around it, and for the
  // desktop entry itself.
  for (const auto& path : {prog.string(), " " + prog.string() + " ",
                           (home / "share/applications/fake-editor.desktop").string()}) {
    auto r = icon(path);
    ASSERT_TRUE(r["ok"]) << r.dump();
    auto url = r["payload"].get<std::string>();
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    // Decoding and comparing the whole content also catches a cut or altered file, which the
    // prefix check would miss.
    EXPECT_EQ(util::base64_decode(url.substr(prefix.size())), png) << path;
  }
  // Having no icon is an ok reply with a null payload, not an error, even for a blank or missing
  // path, both of which `open_custom_program` refuses. The folder and the program without an entry
  // are answered the same way.
  for (const auto& path : {std::string("   "), bin.string(), (root / "no-entry").string(), svg_prog.string(),
                           (root / "missing").string()}) {
    auto r = icon(path);
    EXPECT_TRUE(r["ok"]) << r.dump();
    EXPECT_TRUE(r["payload"].is_null()) << path;
  }
}

}  // namespace

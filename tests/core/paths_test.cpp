/*
 * Pins down which folders the application reads and writes, how a leading tilde is expanded and
 * which pet ids are accepted. The portable-data and tilde tests pass the home folder in as an
 * argument, so their tables hold on every machine. The default-path and prompts tests ask for the
 * real home and build their expected paths from it. Only the prompts test changes the environment,
 * and it ends by resetting the variable it touched.
 */
#include "core/paths.hpp"

#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::write_file;

TEST(Paths, PortableDataRules) {
  ScratchDir exe("exe");
  const std::string home = "/home/tester";
  struct Case {
    const char* label;
    std::optional<std::string> file;  // nullopt: no portable-data.json at all
    std::optional<std::string> expected;
  };
  // A value is taken only if, once trimmed, it is an absolute path outside home; anything else,
  // including unreadable JSON, gives nullopt. Home is matched by whole path components:
  // "/home/tester2/od" passes although its text begins with "/home/tester", while
  // "/home//tester/./od" is refused although its text does not begin with "/home/tester/". The
  // test creates none of these folders, so acceptance must not depend on their existing.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"absolute outside, padded", R"({"appHome": "  /mnt/usb/Orvane Data \t\n"})", "/mnt/usb/Orvane Data"},
      {"unicode white space trimmed", "{\"appHome\": \"\xE3\x80\x80/srv/od\xC2\xA0\"}", "/srv/od"},
      {"other keys ignored", R"({"x": 1, "appHome": "/opt/od", "y": [null]})", "/opt/od"},
      {"kept as written", R"({"appHome": "/opt//od/../od2/"})", "/opt//od/../od2/"},
      {"sibling of home with a shared prefix", R"({"appHome": "/home/tester2/od"})", "/home/tester2/od"},
      {"home itself", R"({"appHome": "/home/tester"})", std::nullopt},
      {"home with a trailing slash", R"({"appHome": "/home/tester/"})", std::nullopt},
      {"below home", R"({"appHome": "/home/tester/Desktop/od"})", std::nullopt},
      {"below home through extra separators", R"({"appHome": "/home//tester/./od"})", std::nullopt},
      {"relative", R"({"appHome": "od-data"})", std::nullopt},
      {"dot relative", R"({"appHome": "./od-data"})", std::nullopt},
      {"tilde is not absolute", R"({"appHome": "~/od"})", std::nullopt},
      {"empty", R"({"appHome": ""})", std::nullopt},
      {"only white space", R"({"appHome": " \t "})", std::nullopt},
      {"number", R"({"appHome": 42})", std::nullopt},
      {"null", R"({"appHome": null})", std::nullopt},
      {"no appHome key", R"({"home": "/opt/od"})", std::nullopt},
      {"array", R"([{"appHome": "/opt/od"}])", std::nullopt},
      {"null document", "null", std::nullopt},
      {"not JSON", "appHome=/opt/od", std::nullopt},
      {"trailing text", R"({"appHome": "/opt/od"} x)", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"appHome\": \"/opt/od\"}", std::nullopt},
      {"not UTF-8", "{\"appHome\": \"/opt/od\xFF\"}", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Without this, a case with no file would read the one left by the case before it, wherever it
    // stood in the table.
    fs::remove(exe / "portable-data.json");
    if (c.file) write_file(exe / "portable-data.json", *c.file);
    auto got = paths::portable_app_home_in(exe.path(), home);
    // Compared as text because fs::path equality goes by components and would treat "/opt//od" and
    // "/opt/od" as equal, hiding a change to the spelling.
    std::optional<std::string> got_text;
    if (got) got_text = got->string();
    EXPECT_EQ(got_text, c.expected) << c.label;
  }
  // a home given with a trailing slash still counts as the same folder
  write_file(exe / "portable-data.json", R"({"appHome": "/home/tester/od"})");
  // As an fs::path, "/home/tester/" ends in an empty component, which a plain
  // component-by-component prefix check would fail to find in "/home/tester/od".
  EXPECT_EQ(paths::portable_app_home_in(exe.path(), "/home/tester/"), std::nullopt);
}

TEST(Paths, DefaultHomeAndFixedNames) {
  // the test executable has no portable-data.json beside it
  auto home = paths::home_dir();
  // Where HOME was not inherited, the fallback compares the result with itself, so the check then
  // only asks for a stable answer.
  ASSERT_EQ(paths::home_dir().string(), platform::env::inherited("HOME").value_or(home.string()));
  auto app_home = paths::app_home_dir();
  EXPECT_EQ(app_home, home / ".orvane-desk");
  EXPECT_EQ(paths::settings_json_path(), app_home / "settings.json");
  EXPECT_EQ(paths::config_json_path(), app_home / "config.json");
  EXPECT_EQ(paths::app_db_path(), app_home / "app.db");
  EXPECT_EQ(paths::codex_home_dir(), app_home / "codex-home");
  EXPECT_EQ(paths::legacy_agents_json_path(), home / ".pallix" / "agent.json");
  // For this path and the next only the last component is checked, not the folder it sits in.
  EXPECT_EQ(paths::legacy_workspaces_json_path().filename(), "workspaces.json");
  EXPECT_EQ(paths::legacy_identifier_dir().filename(), "com.lorbek.pallix");

  auto exe_dir = paths::executable_dir();
  ASSERT_TRUE(exe_dir);
  // Holds only while the build places the test executable in the "tests" folder under
  // ORVANE_TEST_BINARY_DIR.
  EXPECT_EQ(*exe_dir, fs::path(ORVANE_TEST_BINARY_DIR) / "tests");
}

TEST(Paths, CodexPromptsFollowTheChildEnvironment) {
  auto home = paths::home_dir();
  // An empty value counts as unset and falls back to ".codex" under home, rather than giving a
  // relative "prompts".
  platform::env::set("CODEX_HOME", "");
  EXPECT_EQ(paths::codex_prompts_dir(), home / ".codex" / "prompts");
  platform::env::set("CODEX_HOME", "/srv/codex");
  EXPECT_EQ(paths::codex_prompts_dir(), fs::path("/srv/codex/prompts"));
  // The answer has to change again here, so the function cannot keep the result of an earlier
  // call.
  platform::env::unset("CODEX_HOME");
  EXPECT_EQ(paths::codex_prompts_dir(), home / ".codex" / "prompts");
  platform::env::reset("CODEX_HOME");
}

TEST(ExpandTilde, TheHomeOnlyForALeadingTilde) {
  const fs::path home = "/home/someone";
  struct Case {
    std::string text;
    std::string expected;
  };
  // The second column holds either the expanded path or the error text. Outer white space is
  // trimmed first, so " ~ " is home and " \t" is empty; a backslash also ends the tilde, but
  // "~user" stays as written.
  for (const auto& c : std::vector<Case>{{"~", "/home/someone"},
                                         {" ~ ", "/home/someone"},
                                         {"~/a", "/home/someone/a"},
                                         {"~\\a", "/home/someone/a"},
                                         {"~user", "~user"},
                                         {"a/~", "a/~"},
                                         {"", "Path is empty"},
                                         {" \t", "Path is empty"}}) {
    auto r = paths::expand_tilde(c.text, home);
    EXPECT_EQ(r ? r->string() : r.error(), c.expected) << "[" << c.text << "]";
  }
  // A missing home is an error only when there is a tilde to replace; an absolute path never needs
  // it.
  EXPECT_EQ(paths::expand_tilde("~/a", std::nullopt).error(), "Cannot determine home directory");
  EXPECT_EQ(paths::expand_tilde("/abs", std::nullopt).value(), "/abs");
}

TEST(PetIds, ShapeRule) {
  const std::string a64(64, 'a'), a65(65, 'a');
  // Accepted ids have 2 to 64 characters, so a64 passes and a65 fails. A hyphen may end an id but
  // not begin it, and upper-case or non-ASCII letters are refused.
  const std::pair<std::string, bool> cases[] = {
      {"a", false}, {"a1", true}, {a64, true}, {a65, false}, {"-ab", false}, {"aB", false},
      {"a\xC3\xA9", false}, {"0-9", true}, {"ab-", true}, {"", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(paths::is_valid_pet_id(id), ok) << id;
}

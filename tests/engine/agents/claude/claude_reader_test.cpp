// The Claude Code stream reader over a fixture of stream-JSON lines, and the
// retry text and denial path rules it relies on.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/adapters.hpp"
#include "engine/agents/claude/adapter.hpp"
#include "engine/run/record.hpp"
#include "engine/support.hpp"

namespace fs = std::filesystem;
using namespace engine;

namespace {

using engine_test::describe;

}  // namespace

// In the fixture, `> ` starts an input line, each `= ` line after it is one expected record, `---`
// starts a fresh adapter, and blank lines and `#` lines are skipped. Cases between two `---` lines
// share an adapter, so earlier input can affect later records.
TEST(ClaudeReader, FixtureLinesGiveTheirRecords) {
  std::ifstream fixture(fs::path(ORVANE_TEST_SOURCE_DIR) / "fixtures" / "claude_stream.txt");
  ASSERT_TRUE(fixture);
  auto adapter = new_engine_adapter("claude");
  std::string text, input;
  bool have_input = false;
  std::vector<std::string> expected;
  int cases = 0;
  auto check = [&] {
    // Without a pending input this does nothing, so it can be called at each boundary, including
    // the first one.
    if (!have_input) return;
    std::vector<EngineRecord> out;
    adapter->parse_output_line(input, out);
    std::vector<std::string> got;
    for (auto& r : out) got.push_back(describe(r));
    EXPECT_EQ(got, expected) << input;
    ++cases;
    have_input = false;
    expected.clear();
  };
  while (std::getline(fixture, text)) {
    if (text.empty() || text.starts_with("#")) continue;
    if (text == "---") {
      // The pending case has to be checked before the adapter is replaced, because it belongs to
      // the old one.
      check();
      adapter = new_engine_adapter("claude");
    } else if (text.starts_with("> ")) {
      check();
      input = text.substr(2);
      have_input = true;
    } else if (text.starts_with("= ")) {
      expected.push_back(text.substr(2));
    }
  }
  // No marker follows the last case, so it is checked here.
  check();
  // Guards against a shortened or misread fixture, which would otherwise pass with few cases or
  // none.
  EXPECT_GE(cases, 60);
}

TEST(ClaudeReader, LongDenialTextIsCutAtFiveHundredCharacters) {
  auto adapter = new_engine_adapter("claude");
  // Two-byte characters: the cut counts characters, never splitting one.
  std::string body = "permission denied ";
  for (int i = 0; i < 600; ++i) body += "\xC3\xA9";
  nlohmann::json line = {{"type", "user"},
                         {"message", {{"content", {{{"type", "tool_result"}, {"is_error", true}, {"content", body}}}}}}};
  std::vector<EngineRecord> out;
  adapter->parse_output_line(line.dump(), out);
  ASSERT_EQ(out.size(), 1u);
  auto* denied = out[0].get<record::PermissionDenied>();
  ASSERT_TRUE(denied);
  // The prefix is 18 one-byte characters, leaving 482 two-byte ones: 18 + 964 = 982 bytes for 500
  // characters.
  EXPECT_EQ(denied->message.size(), 18u + (500u - 18u) * 2u);
}

TEST(ClaudeReader, DenialPathRule) {
  // Closing punctuation and backquotes are not part of the path. A lone slash does not count as a
  // path, nor does a drive letter without a slash after it, so `C:x` is passed over for `d:/x`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cannot write (C:\\work\\a.txt).", "C:\\work\\a.txt"},
      {"see `src/x.cpp`, then", "src/x.cpp"},
      {"a / b ab/ c", "ab/"},
      {"C:x then d:/x", "d:/x"}, {"C:\\ only", "C:\\"},
      {"no path here", "-"},
  };
  for (auto& [text, path] : cases) EXPECT_EQ(claude::path_in_text(text).value_or("-"), path) << text;
}

// What the real CLI printed (tests/fixtures/claude_cli, written by capture.py
// there): each conversation through one adapter, its records in order beside it
// as NAME.records.
TEST(ClaudeReader, LinesPrintedByTheRealCli) {
  const fs::path dir = fs::path(ORVANE_TEST_SOURCE_DIR) / "fixtures" / "claude_cli";
  for (auto name : {"tool_turn", "bash_denied", "ask_question", "api_retry", "mcp_init"}) {
    // One adapter reads the whole conversation, so records that depend on earlier lines come out
    // as they would in a run.
    auto adapter = new_engine_adapter("claude");
    std::ifstream lines(dir / (std::string(name) + ".jsonl"));
    ASSERT_TRUE(lines) << name;
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) {
      std::vector<EngineRecord> out;
      adapter->parse_output_line(line, out);
      for (auto& r : out) got.push_back(describe(r));
    }
    std::ifstream want_file(dir / (std::string(name) + ".records"));
    std::vector<std::string> want;
    for (std::string line; std::getline(want_file, line);)
      if (!line.empty()) want.push_back(line);
    std::string all;
    for (auto& g : got) all += g + "\n";
    EXPECT_EQ(got, want) << name << ":\n" << all;
  }
}

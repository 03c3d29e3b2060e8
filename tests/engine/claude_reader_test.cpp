// The Claude Code stream reader over a fixture of stream-JSON lines, and the
// retry text and denial path rules it relies on.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/claude_adapter.hpp"
#include "engine/record.hpp"

namespace fs = std::filesystem;
using namespace engine;

namespace {

// An absent value prints as "-", so each field keeps its place in the line.
std::string opt(const std::optional<std::string>& s) { return s.value_or("-"); }

// Turns a record into one line of text by trying the kinds in turn; `get` gives a null pointer
// when the record holds another kind. The fixtures hold expected lines in exactly this form, so a
// change of wording or spacing here means changing them too.
std::string describe(const EngineRecord& r) {
  if (auto* s = r.get<record::Session>()) return "session " + s->session_id;
  // The brackets make an empty text or a trailing blank visible in a comparison.
  if (auto* d = r.get<record::Delta>()) return "delta [" + d->text + "]";
  if (auto* t = r.get<record::Thinking>()) return "thinking " + t->text;
  if (auto* g = r.get<record::Generating>()) return std::string("generating ") + (g->active ? "1" : "0");
  if (auto* u = r.get<record::Usage>()) return "usage " + u->usage.dump();
  if (auto* e = r.get<record::Error>()) return "error [" + e->message + "]";
  if (auto* d = r.get<record::Done>()) return "done " + opt(d->session_id) + " " + (d->usage ? d->usage->dump() : "-");
  if (auto* x = r.get<record::Retry>())
    return "retry " + std::to_string(x->attempt) + "/" + std::to_string(x->max) + " " + x->message;
  if (auto* m = r.get<record::Model>()) return "model " + m->model;
  if (auto* e = r.get<record::Effort>()) return "effort " + e->effort;
  if (auto* s = r.get<record::Served>()) return "served " + opt(s->model) + " " + opt(s->effort);
  if (auto* f = r.get<record::FollowUps>()) return "followups " + std::to_string(f->count);
  if (auto* p = r.get<record::PermissionDenied>()) return "denied " + opt(p->tool) + " " + opt(p->path) + " " + p->message;
  if (auto* q = r.get<record::Question>()) return "question " + q->request_id + " " + opt(q->tool_use_id) + " " + q->input.dump();
  if (auto* q = r.get<record::QuestionSettled>()) return "settled [" + q->request_id + "]";
  if (auto* d = r.get<record::DenyToolPermission>()) return "deny " + d->request_id + " " + d->tool_name;
  if (auto* m = r.get<record::McpRuntime>()) {
    std::string out = "mcp ";
    for (std::size_t i = 0; i < m->servers.size(); ++i)
      out += (i ? "," : "") + m->servers[i].name + ":" + opt(m->servers[i].status);
    out += " tools ";
    for (std::size_t i = 0; i < m->tool_names.size(); ++i) out += (i ? "," : "") + m->tool_names[i];
    return out;
  }
  // The last field depends on the kind: a patch without arguments ends with its result, anything
  // else with its path. A patch with text T, id 7, no arguments and no result gives "patch T 7 -
  // -".
  if (auto* c = r.get<record::ChatMessage>()) {
    auto& msg = c->message;
    std::string out = std::string(msg.patch ? "patch " : "call ") + msg.text + " " + opt(msg.tool_call_id) + " " +
                      (msg.args ? msg.args->dump() : "-") + " ";
    return out + (msg.patch && !msg.args ? (msg.result ? msg.result->dump() : "-") : opt(msg.path));
  }
  // Kinds without a branch above all look the same, so a fixture can tell that such a record came
  // but not which one.
  return "other";
}

}  // namespace

TEST(ClaudeReader, FixtureLinesGiveTheirRecords) {
  std::ifstream fixture(fs::path(ORVANE_TEST_SOURCE_DIR) / "fixtures" / "claude_stream.txt");
  ASSERT_TRUE(fixture);
  auto adapter = new_engine_adapter("claude");
  std::string text, input;
  bool have_input = false;
  std::vector<std::string> expected;
  int cases = 0;
  // Runs the input read last. The expected lines follow their input, so a case is complete once
  // the next input, a "---" or the end of the file is reached. Before the first input there is
  // nothing to run.
  auto check = [&] {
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
    // The pending case belongs to the old adapter, so it is checked before the adapter is
    // replaced. Between two such marks one adapter reads all inputs and carries its state from
    // line to line.
    if (text == "---") {
      check();
      adapter = new_engine_adapter("claude");
    } else if (text.starts_with("> ")) {
      check();
      input = text.substr(2);
      have_input = true;
    } else if (text.starts_with("= ")) {
      // Drops the two-character mark. An input followed by no such line is expected to give no
      // records.
      expected.push_back(text.substr(2));
    }
  }
  // The last case has no mark after it to set it off.
  check();
  // A fixture that is cut short or no longer understood would otherwise pass with few cases or
  // none.
  EXPECT_GE(cases, 60);
}

TEST(ClaudeReader, LongDenialTextIsCutAtFiveHundredCharacters) {
  auto adapter = new_engine_adapter("claude");
  // Two-byte characters: the cut counts characters, never splitting one.
  std::string body = "permission denied ";
  // The text has 18 one-byte characters and 600 two-byte ones, 618 in all, so it is over the limit
  // in characters as well as bytes.
  for (int i = 0; i < 600; ++i) body += "\xC3\xA9";
  nlohmann::json line = {{"type", "user"},
                         {"message", {{"content", {{{"type", "tool_result"}, {"is_error", true}, {"content", body}}}}}}};
  std::vector<EngineRecord> out;
  adapter->parse_output_line(line.dump(), out);
  ASSERT_EQ(out.size(), 1u);
  auto* denied = out[0].get<record::PermissionDenied>();
  ASSERT_TRUE(denied);
  // Of the 500 characters kept, 18 take one byte and 482 take two: 18 + 964 = 982 bytes.
  EXPECT_EQ(denied->message.size(), 18u + (500u - 18u) * 2u);
}

TEST(ClaudeReader, DenialPathRule) {
  // Brackets, backticks and closing punctuation around a path are dropped. A lone "/" is no path,
  // but "ab/" is. A drive letter counts when a slash or backslash follows the colon, so "C:x" is
  // passed over and "d:/x" is taken.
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
    // One adapter for the whole conversation, since later lines may depend on what earlier ones
    // left in it.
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
    // Failure text: the records received, one to a line as in the .records file, so the two can be
    // compared directly.
    std::string all;
    for (auto& g : got) all += g + "\n";
    EXPECT_EQ(got, want) << name << ":\n" << all;
  }
}

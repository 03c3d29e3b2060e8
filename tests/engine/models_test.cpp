// Model records, MCP runtime entries, the frame argument record, config.json
// reading, Codex rollout usage and the Antigravity adapter.
#include <fstream>

#include <gtest/gtest.h>

#include "config/store.hpp"
#include "engine/acp/session_model.hpp"
#include "engine/agents/agy/adapter.hpp"
#include "engine/agents/codex/usage.hpp"
#include "engine/frame_args.hpp"
#include "engine/models/catalog.hpp"
#include "engine/agents/claude/models.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/mcp_runtime.hpp"
#include "support/temp_home.hpp"
#include "util/lowercase.hpp"

namespace fs = std::filesystem;
using namespace engine;
using nlohmann::ordered_json;

namespace {

// Checks the builders and parsers of the engine layer by comparing their results with exact
// values: serialised JSON, argument lists and parts of error messages. Most tests walk a table of
// independent cases. The rollout tests instead append to a real file and read it again through one
// state object, so the order of their steps matters. The Antigravity parser test takes its cases
// from a fixture file under ORVANE_TEST_SOURCE_DIR. Model records are compared through their
// compact JSON text, which makes key order and nulls part of the comparison.
std::string dump(const models::EngineModel& m) {
  ordered_json j;
  models::to_json(j, m);
  return j.dump();
}

}  // namespace

// An unset name or contextWindow is written as null, while an unset description is left out of the
// object altogether.
TEST(EngineModels, SerialisationAndPerEngineEntries) {
  EXPECT_EQ(dump({"m1", std::nullopt, std::nullopt, "claude", std::nullopt}),
            R"({"id":"m1","name":null,"provider":"claude","contextWindow":null})");
  EXPECT_EQ(dump({"m2", "Two", "caption", "x", 200000}),
            R"({"id":"m2","name":"Two","description":"caption","provider":"x","contextWindow":200000})");
  ordered_json catalog;
  models::to_json(catalog, models::EngineCatalog{{{"a", {}, {}, "p", {}}}, false, true});
  EXPECT_EQ(catalog.dump(), R"({"models":[{"id":"a","name":null,"provider":"p","contextWindow":null}],"authoritative":false,"remote":true})");

  // The part of an id before its slash becomes the provider, so anthropic/claude-x belongs to
  // anthropic. big-pickle has no slash and falls back to opencode.
  auto opencode = models::opencode::fallback_model_entries({{"big-pickle", "Big Pickle"}, {"anthropic/claude-x", "X"}});
  ASSERT_EQ(opencode.size(), 2u);
  EXPECT_EQ(opencode[0].provider, "opencode");
  EXPECT_EQ(opencode[0].name, "Big Pickle");
  EXPECT_EQ(opencode[1].provider, "anthropic");

  struct AcpCase {
    ordered_json entry;
    std::optional<std::string> current;
    // Empty when the entry must be refused as a whole.
    std::optional<acp::AcpSessionModel> expected;
  };
  // Ids and names are trimmed, and a display name equal to the id counts as no name. modelId wins
  // over id, even when it is not text: the value 7 refuses the entry although id is usable. In the
  // same way a numeric name hides displayName, so the last case has no name instead of "D". The
  // current flag is set when the id equals the second argument.
  std::vector<AcpCase> cases{
      {{{"id", " m-1 "}, {"displayName", "m-1"}}, std::nullopt, acp::AcpSessionModel{"m-1", std::nullopt, false}},
      {{{"modelId", "vendor/m"}, {"id", "ignored"}, {"name", " Nice "}}, std::string("vendor/m"),
       acp::AcpSessionModel{"vendor/m", "Nice", true}},
      {{{"modelId", 7}, {"id", "m"}}, std::nullopt, std::nullopt},  // modelId present but not text
      {{{"id", "   "}}, std::nullopt, std::nullopt},
      {{{"id", "m"}, {"name", 3}, {"displayName", "D"}}, std::nullopt, acp::AcpSessionModel{"m", std::nullopt, false}},
  };
  for (auto& c : cases) {
    // The table holds ordered_json but the reader is given a plain json value, so the entry goes
    // through text to change its type.
    auto got = acp::session_model_from_json(nlohmann::json::parse(c.entry.dump()), c.current);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.entry.dump();
    // Both sides are empty here, as the assertion above has compared them; going on would
    // dereference an empty optional.
    if (!got) continue;
    EXPECT_EQ(got->id, c.expected->id) << c.entry.dump();
    EXPECT_EQ(got->name, c.expected->name) << c.entry.dump();
    EXPECT_EQ(got->current, c.expected->current) << c.entry.dump();
  }

  // The provider rule is the same as for OpenCode, with minimax as the fallback for an id without
  // a slash.
  auto minimax = models::minimax::session_model_entries({{"MiniMax-M2", "M2", true}, {"openrouter/x", {}, false}});
  ASSERT_EQ(minimax.size(), 2u);
  EXPECT_EQ(dump(minimax[0]), R"({"id":"MiniMax-M2","name":"M2","provider":"minimax","contextWindow":null})");
  EXPECT_EQ(minimax[1].provider, "openrouter");
}

TEST(EngineModels, McpRuntimeEntriesMatchCharactersNotBytes) {
  // The Kelvin sign lower-cases to a plain k, so a lowered name can be shorter than the original,
  // and a byte offset measured in one does not hold in the other.
  EXPECT_EQ(util::to_lower_full("\u212A"), "k");  // three bytes become one
  // Tools are assigned by the prefix mcp__server__, ignoring case. Both spellings of the Click
  // tool give one entry, and Alpha comes before it although it was passed later. The Kelvin prefix
  // takes 5 + 3 + 5 + 2 = 15 bytes, but the tool spells it in 13. mcp__srv_x has a single
  // underscore after srv and belongs to no server, whereas mcp__srv__ matches and leaves an empty
  // tool name.
  auto entries = reader::mcp_runtime_entries(
      {{"pallix-computer", std::string("connected")}, {"\u212Aelvin", std::nullopt}, {"srv", std::nullopt}},
      {"MCP__Pallix-Computer__Click", "mcp__pallix-computer__Click", "mcp__pallix-computer__Alpha",
       "mcp__kelvin__\u20ACx", "mcp__srv_x", "mcp__srv__"});
  auto json = reader::mcp_runtime_entries_json(entries);
  EXPECT_EQ(json[0]["toolNames"], (ordered_json{"Alpha", "Click"}));
  EXPECT_EQ(json[0]["builtin"], true);
  // Cutting at the prefix's 15 bytes would land inside the euro sign.
  EXPECT_EQ(json[1]["toolNames"], (ordered_json{"\u20ACx"}));
  EXPECT_EQ(json[1]["status"], nullptr);
  EXPECT_EQ(json[2]["toolNames"], (ordered_json{""}));
  // dump throws on invalid UTF-8, so a tool name cut in the middle of a character would show up
  // here.
  EXPECT_NO_THROW((void)json.dump());
}

TEST(FrameArgs, StrictRecord) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // An unknown key is accepted, but a missing, repeated or mistyped field is an error. The
  // repeated engine key needs a check of its own, because the usual nlohmann parse accepts
  // duplicates without complaint.
  std::vector<Case> cases{
      {R"({"engine":"claude","sessionId":"s","frame":"f","workspacePath":"/w","extra":1})", nullptr},
      {R"({"engine":"claude","sessionId":"s","frame":"f"})", "missing field `workspacePath`"},
      {R"({"engine":"claude","engine":"codex","sessionId":"s","frame":"f","workspacePath":"/w"})",
       "duplicate field `engine`"},
      {R"({"engine":1,"sessionId":"s","frame":"f","workspacePath":"/w"})", "invalid type"},
  };
  for (auto& c : cases) {
    auto r = parse_record_accepted_frame_args(c.text);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->workspace_path, "/w");
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    // Only the core of the message is compared, so text around it may vary.
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

TEST(CliConfigReading, SectionsRemainderAndDuplicates) {
  auto only_claude = config::parse_cli_config(R"({"claude":{"providers":{"p":{"name":"P"}},"current":"p"}})", "c.json");
  ASSERT_TRUE(only_claude) << only_claude.error();
  EXPECT_EQ(only_claude->sections[0].current, "p");
  // Counts the sections that equal a default one. Claude's section at index 0 is filled, which
  // leaves 11 empty ones; adding a provider section changes this number.
  int empty = 0;
  for (auto& s : only_claude->sections) empty += s == config::ProviderSection{};
  EXPECT_EQ(empty, 11);

  // A top-level key that matches no section must survive reading and writing, or saving the file
  // would delete it.
  auto extra = config::parse_cli_config(R"({"zzz":{"keep":true},"claude":{}})", "c.json");
  ASSERT_TRUE(extra);
  auto saved = config::to_json(*extra).dump();
  EXPECT_NE(saved.find(R"("zzz":{"keep":true})"), std::string::npos) << saved;

  // The two claude keys are not adjacent and the first is an empty object, yet the repeat is still
  // refused instead of one value replacing the other.
  auto twice = config::parse_cli_config(R"({"claude":{},"codex":{},"claude":{"current":"x"}})", "c.json");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("duplicate field `claude`"), std::string::npos) << twice.error();
}

// ---------------------------------------------------------------- rollout usage

namespace {

struct Rollout {
  testing_support::ScratchDir home{"codex-home"};
  // Append mode keeps what earlier calls wrote, and binary mode keeps the byte count equal to the
  // text length, which the offset checks rely on. The stream closes on return, so the text has
  // reached the file before a reader opens it.
  void append(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream f(file, std::ios::app | std::ios::binary);
    f << text;
  }
};

// dump escapes line breaks inside strings, so the newline added here is the only one in the
// record.
std::string line(const ordered_json& j) { return j.dump() + "\n"; }

}  // namespace

TEST(RolloutUsage, FindingTheFile) {
  Rollout r;
  const std::string id = "019a-sess";
  r.append(r.home / "sessions" / "2026" / ("other-" + id + ".jsonl"), "");  // no "rollout-" prefix
  // Three directory levels below archived_sessions: the search has to cover this tree as well as
  // sessions, and go down into it.
  auto deep = r.home / "archived_sessions" / "2026" / "12" / "15" / ("rollout-2026-12-15T10-00-" + id + ".jsonl");
  r.append(deep, line({{"type", "token_usage_record"}, {"payload", {{"usage", 1}}}}));
  auto found = codex_usage::find_rollout_file_in(r.home.path(), id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->offset, fs::file_size(deep));  // what was there before is never reported
  EXPECT_TRUE(codex_usage::read_rollout_usage(*found).empty());
  EXPECT_FALSE(codex_usage::find_rollout_file_in(r.home.path(), "absent"));
}

TEST(RolloutUsage, ReadingAppendedUsage) {
  Rollout r;
  auto file = r.home / "sessions" / "rollout-x-s1.jsonl";
  r.append(file, "");
  // The file is still empty, so reading starts at offset 0. The same state is passed to each read
  // below and carries the offset and the context window from one to the next.
  auto state = codex_usage::find_rollout_file_in(r.home.path(), "s1");
  ASSERT_TRUE(state);

  // Two usage records with the window between them, in one piece.
  r.append(file, line({{"type", "token_usage_record"}, {"payload", {{"usage", {{"in", 1}}}}}}) +
                     line({{"type", "event_msg"},
                           {"payload", {{"type", "token_count"}, {"info", {{"model_context_window", 200000}}}}}}) +
                     line({{"type", "token_usage_record"}, {"payload", {{"usage", {{"in", 2}}}}}}));
  // The token_count event gives no record of its own, so three lines produce two results, in file
  // order.
  auto got = codex_usage::read_rollout_usage(*state);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].dump(), R"({"in":1,"model_context_window":200000})");  // patched after the event line
  EXPECT_EQ(got[1].dump(), R"({"in":2,"model_context_window":200000})");

  // A number is reported as it is; a fractional window changes nothing.
  r.append(file, line({{"type", "event_msg"},
                       {"payload", {{"type", "token_count"}, {"info", {{"model_context_window", 1.5}}}}}}) +
                     line({{"type", "token_usage_record"}, {"payload", {{"usage", 7}}}}));
  got = codex_usage::read_rollout_usage(*state);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], 7);
  // The window outlives the read that found it: 200000 came from the first batch, and the 1.5 in
  // this one did not replace it.
  EXPECT_EQ(state->context_window, 200000);

  // Without its newline a line waits; then it is reported once.
  auto partial = line({{"type", "token_usage_record"}, {"payload", {{"usage", {{"in", 3}}}}}});
  // The first 20 characters have no newline. If the reader moved its offset past them, the rest
  // would later be parsed as a broken line and the usage lost.
  r.append(file, partial.substr(0, 20));
  EXPECT_TRUE(codex_usage::read_rollout_usage(*state).empty());
  // The second line is complete but is not JSON. It is passed over without hiding the record
  // before it, and the empty read further down shows that neither line comes back.
  r.append(file, partial.substr(20) + "not json\r\n");
  got = codex_usage::read_rollout_usage(*state);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["in"], 3);
  EXPECT_TRUE(codex_usage::read_rollout_usage(*state).empty());

  // Invalid UTF-8 reports nothing and leaves the offset for the next try.
  auto before = state->offset;
  // The byte 0xFF cannot occur in UTF-8. The line does end in a newline, so it is the failed
  // decoding that holds the offset back, not an unfinished line.
  r.append(file, "\xff\n");
  EXPECT_TRUE(codex_usage::read_rollout_usage(*state).empty());
  EXPECT_EQ(state->offset, before);
}

// ---------------------------------------------------------------- Antigravity

namespace {

std::vector<std::string> args_of(const LaunchRequest& r) {
  return agy_turn_command(r, "/opt/agy/bin/agy").command.args;
}

// The arguments every turn starts with; the cases below spell out only what follows them.
const std::vector<std::string> kHead{"--output-format", "stream-json", "--print-timeout", "60m",
                                     "--disable-slash-commands"};

std::vector<std::string> with_head(std::vector<std::string> tail) {
  auto out = kHead;
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

}  // namespace

TEST(Antigravity, TurnCommandArguments) {
  struct Case {
    const char* name;
    LaunchRequest request;
    std::vector<std::string> args;
  };
  // Sets the prompt before calling fill, so a case can replace it. Fields a case does not touch
  // keep their LaunchRequest defaults.
  auto req = [](auto&& fill) {
    LaunchRequest r;
    r.prompt = "hi";
    fill(r);
    return r;
  };
  // The value of --print comes last in each case. Bypass replaces the --mode pair instead of
  // adding to it. A prompt that starts with a hyphen or an at sign gets one space in front; a bare
  // -rf could otherwise be taken for an option.
  std::vector<Case> cases{
      {"defaults", req([](auto&) {}), with_head({"--mode", "accept-edits", "--print", "hi"})},
      {"manual is auto", req([](auto& r) { r.permission_mode = "manual"; }),
       with_head({"--mode", "accept-edits", "--print", "hi"})},
      {"plan", req([](auto& r) { r.permission_mode = "plan"; }), with_head({"--mode", "plan", "--print", "hi"})},
      {"bypass", req([](auto& r) { r.permission_mode = "bypass"; }),
       with_head({"--dangerously-skip-permissions", "--print", "hi"})},
      {"model carries the effort", req([](auto& r) {
         // The id already ends in an effort, recognised in capitals too, so the separate "low" is
         // dropped. The id itself is trimmed but keeps its case.
         r.model = " gemini-3-pro-HIGH ";
         r.effort = "low";
       }),
       with_head({"--mode", "accept-edits", "--model", "gemini-3-pro-HIGH", "--print", "hi"})},
      {"model and effort", req([](auto& r) {
         r.model = "gemini-3-pro";
         r.effort = " low ";
       }),
       with_head({"--mode", "accept-edits", "--model", "gemini-3-pro", "--effort", "low", "--print", "hi"})},
      {"effort alone", req([](auto& r) {
         // A blank model counts as none, so no --model appears and the effort gets its own flag.
         r.model = "  ";
         r.effort = "medium";
       }),
       with_head({"--mode", "accept-edits", "--effort", "medium", "--print", "hi"})},
      {"directories once each", req([](auto& r) {
         // Entries are trimmed before they are compared. " /w/proj " repeats the workspace, the
         // blank one is dropped and the second /data is a repeat, which leaves two flags with the
         // workspace first.
         r.workspace = "/w/proj";
         r.additional_dirs = {" /w/proj ", "/data", "  ", "/data"};
       }),
       with_head({"--mode", "accept-edits", "--add-dir", "/w/proj", "--add-dir", "/data", "--print", "hi"})},
      {"resumed conversation", req([](auto& r) { r.session_id = " conv-9 "; }),
       with_head({"--mode", "accept-edits", "--conversation", "conv-9", "--print", "hi"})},
      {"prompt starting with a hyphen", req([](auto& r) { r.prompt = "-rf"; }),
       with_head({"--mode", "accept-edits", "--print", " -rf"})},
      {"prompt starting with an at sign", req([](auto& r) { r.prompt = "@file"; }),
       with_head({"--mode", "accept-edits", "--print", " @file"})},
  };
  for (auto& c : cases) EXPECT_EQ(args_of(c.request), c.args) << c.name;
  auto cmd = agy_turn_command(LaunchRequest{}, "/opt/agy/bin/agy");
  EXPECT_EQ(cmd.command.program, "/opt/agy/bin/agy");
  EXPECT_TRUE(cmd.staging_paths.empty());
  EXPECT_FALSE(cmd.stdin_text || cmd.session_id || cmd.keep_stdin_open || cmd.command.env);
}

// In the fixture a line starting with "> " opens a case and holds the raw input, and each "= "
// line after it is one expected record, in order. Blank lines and lines starting with # are
// skipped.
TEST(Antigravity, ParserOverALineFixture) {
  // Each fixture line with the records it must give, written compactly.
  auto describe = [](const EngineRecord& r) -> std::string {
    // get gives a null pointer unless the record holds the requested type, so the chain stops at
    // the matching one. A type not listed here is described as "other" and still counts in the
    // comparison.
    if (auto* s = r.get<record::Session>()) return "session " + s->session_id;
    if (auto* d = r.get<record::Delta>()) return "delta " + d->text;
    if (auto* u = r.get<record::Usage>()) return "usage " + u->usage.dump();
    if (auto* e = r.get<record::Error>()) return "error " + e->message;
    // Absent parts are written as a hyphen, so a done record with neither session id nor usage
    // reads "done - -".
    if (auto* d = r.get<record::Done>())
      return "done " + d->session_id.value_or("-") + " " + (d->usage ? d->usage->dump() : "-");
    // A message that carries a patch is described as a result, any other as a call.
    if (auto* m = r.get<record::ChatMessage>()) {
      auto& msg = m->message;
      return std::string(msg.patch ? "result " : "call ") + msg.text + " " + (msg.args ? msg.args->dump() : "-") + " " +
             (msg.result ? msg.result->dump() : "-") + " " + msg.path.value_or("-");
    }
    return "other";
  };
  std::ifstream fixture(fs::path(ORVANE_TEST_SOURCE_DIR) / "fixtures" / "agy_events.txt");
  ASSERT_TRUE(fixture);
  std::string text, input;
  int cases = 0;
  std::vector<std::string> expected;
  // Finishes the case collected so far and resets both buffers for the next. It does nothing while
  // input is empty, which is the state before the first case. Whole lists are compared, so a
  // surplus record fails as surely as a missing one.
  auto check = [&] {
    if (input.empty()) return;
    std::vector<EngineRecord> out;
    agy_parse_line(input, out);
    std::vector<std::string> got;
    for (auto& r : out) got.push_back(describe(r));
    EXPECT_EQ(got, expected) << input;
    ++cases;
    input.clear();
    expected.clear();
  };
  while (std::getline(fixture, text)) {
    if (text.empty() || text.starts_with("#")) continue;
    if (text.starts_with("> ")) {
      // The previous case has to be checked before its input is overwritten.
      check();
      input = text.substr(2);
    } else if (text.starts_with("= ")) {
      // A case with no such line expects the parser to produce nothing.
      expected.push_back(text.substr(2));
    }
  }
  // No further "> " line follows the last case, so it would go unchecked without this call.
  check();
  // Guards against a fixture that was cut short or whose lines no longer match the prefixes.
  EXPECT_GE(cases, 12);
}

TEST(EngineModels, ClaudePickerEntries) {
  using models::claude::ClaudeModelTable;
  using models::claude::ClaudeSettings;
  auto names = [](const std::vector<models::EngineModel>& list) {
    std::vector<std::string> out;
    for (auto& m : list) out.push_back(dump(m));
    return out;
  };
  // Nothing configured, no executable: five entries, labels as names.
  EXPECT_EQ(names(models::claude::alias_model_entries(ClaudeSettings{}, std::nullopt)),
            (std::vector<std::string>{R"({"id":"default","name":"Default","provider":"claude","contextWindow":null})",
                                      R"({"id":"opus","name":"Opus","provider":"claude","contextWindow":null})",
                                      R"({"id":"fable","name":"Fable","provider":"claude","contextWindow":null})",
                                      R"({"id":"sonnet","name":"Sonnet","provider":"claude","contextWindow":null})",
                                      R"({"id":"haiku","name":"Haiku","provider":"claude","contextWindow":null})"}));

  ClaudeSettings s;
  models::claude::read_claude_env_model(s, R"({"env":{"ANTHROPIC_DEFAULT_OPUS_MODEL":"  my-opus-1  "}})");
  // The three parts are used in a chain: an alias leads to a model id, and the id to a display
  // name. The default entry starts from best instead.
  ClaudeModelTable table;
  table.best = "claude-best-9";
  table.alias_defaults = {{"sonnet", "claude-sonnet-5"}};
  table.display_names = {{"claude-sonnet-5", "Sonnet 5"}, {"claude-best-9", "Best 9"}};
  auto list = models::claude::alias_model_entries(s, table);
  ASSERT_EQ(list.size(), 5u);
  // best is claude-best-9, whose display name is Best 9, and the text shows both.
  EXPECT_EQ(list[0].description, "Use the default model (currently Best 9 \u00B7 claude-best-9)");
  // The configured id, trimmed, takes the place of the Opus label.
  EXPECT_EQ(list[1].name, "my-opus-1");
  EXPECT_EQ(list[1].description, "Custom Opus model");
  // Fable has neither a configured model nor an alias default in the table, so there is nothing to
  // describe.
  EXPECT_EQ(list[2].description, std::nullopt);
  // A table entry changes only the description; the label stays the plain alias name.
  EXPECT_EQ(list[3].name, "Sonnet");
  EXPECT_EQ(list[3].description, "Sonnet 5 \u00B7 claude-sonnet-5");
  // Without a table the current model is shown as its id.
  models::claude::read_claude_env_model(s, R"({"model":"claude-x"})");
  EXPECT_EQ(models::claude::claude_models_from(s, std::nullopt)[0].description,
            "Use the default model (currently claude-x)");
}

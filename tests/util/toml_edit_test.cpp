/*
 * Checks that edits made through Document change the value they address and leave the text around
 * it standing. Most tests parse kCodexConfig into a fresh Document, call set or remove on it, then
 * compare text() and read values back through the get methods or directly through toml++. set is
 * called in two forms: one full path with the value, or a table path and a key path apart; the
 * second is the form used here to create missing tables. Parse results and edit statuses are
 * mostly asserted before use, because later steps build on the edited document.
 */
#include <toml++/toml.h>

#include <random>

#include "support/test_pch.hpp"
#include "util/toml_edit.hpp"

namespace {

using toml_edit::Document;
using toml_edit::Path;
using toml_edit::Value;

// A Codex config.toml as people keep them: comments, inline tables, arrays,
// a multi-line array, quoted keys, profiles and an implicit parent table.
const std::string kCodexConfig = R"(# Codex configuration
model = "gpt-5-codex"   # default model
approval_policy = "on-request"
notify = ["notify-send", "Codex"]

# sandbox
sandbox_workspace_write = { network_access = false, writable_roots = ["/tmp"] }

[model_providers.local]
name = "Local"       # shown in the picker
base_url = "http://127.0.0.1:8080/v1"
env_key = "LOCAL_KEY"
query_params = { "api-version" = "2025-01-01" }

[mcp_servers.files]
command = "npx"
args = [
  "-y",
  "@scope/server-files",  # pinned
]
env = { ROOT = "/home/me/src" }

[profiles."deep think"]
model = "o3"
model_reasoning_effort = "high"
)";

// One row of the edit table: edit runs on a freshly parsed kCodexConfig, and its status must be a
// success before the text is looked at.
struct EditCase {
  const char* name;
  std::function<util::Status(Document&)> edit;
  // Left empty by the removal rows, which have no value to read back; expected is then only a
  // filler and is not compared.
  Path check_path;
  Value expected;
  // Text that must appear unchanged in the result (the untouched bytes around the edit).
  std::vector<std::string> kept;
};

// Everything of the original outside [from, to) must still be there, in order.
void expect_only_changed_between(const std::string& before, const std::string& after, const std::string& anchor_before,
                                 const std::string& anchor_after) {
  // The changed region runs from the first anchor_before up to the next anchor_after.
  // anchor_before itself may vanish, while anchor_after is the start of the tail that must
  // survive. The second search starts at a, so an earlier occurrence of anchor_after is passed
  // over.
  auto a = before.find(anchor_before);
  auto b = before.find(anchor_after, a);
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_EQ(after.substr(0, a), before.substr(0, a));
  auto tail = before.substr(b);
  // Sizes are unsigned: if the result were shorter than the tail, the subtraction below would wrap
  // and substr would throw instead of giving a readable failure.
  ASSERT_GE(after.size(), tail.size());
  EXPECT_EQ(after.substr(after.size() - tail.size()), tail);
}

TEST(TomlEdit, EditsTouchOnlyTheirSpansAndParseBack) {
  // The kept strings mostly span the edit and its neighbours, so they pin the place as well as the
  // value. For a removal they join what stood on both sides: "[model_providers.local]\nbase_url =
  // " can be found only once the name line has gone together with its trailing comment.
  std::vector<EditCase> cases = {
      {"replace top-level string", [](Document& d) { return d.set({"model"}, std::string("o4-mini")); },
       {"model"}, std::string("o4-mini"), {"   # default model\n", "# Codex configuration\n"}},
      {"replace value in header table keeps comment",
       [](Document& d) { return d.set({"model_providers", "local"}, {"name"}, std::string("Other")); },
       {"model_providers", "local", "name"}, std::string("Other"), {"name = \"Other\"       # shown in the picker\n"}},
      {"replace inside inline table",
       [](Document& d) { return d.set({"sandbox_workspace_write", "network_access"}, true); },
       {"sandbox_workspace_write", "network_access"}, true,
       {"{ network_access = true, writable_roots = [\"/tmp\"] }"}},
      {"replace multi-line array",
       [](Document& d) { return d.set({"mcp_servers", "files", "args"}, std::vector<std::string>{"a", "b"}); },
       {"mcp_servers", "files", "args"}, std::vector<std::string>{"a", "b"}, {"args = [\"a\", \"b\"]\nenv = {"}},
      {"new key appended to its table",
       [](Document& d) { return d.set({"model_providers", "local"}, {"wire_api"}, std::string("responses")); },
       {"model_providers", "local", "wire_api"}, std::string("responses"),
       {"query_params = { \"api-version\" = \"2025-01-01\" }\nwire_api = \"responses\"\n\n[mcp_servers.files]"}},
      {"new key in quoted table",
       [](Document& d) { return d.set({"profiles", "deep think"}, {"max_tokens"}, std::int64_t(4096)); },
       {"profiles", "deep think", "max_tokens"}, std::int64_t(4096), {"model_reasoning_effort = \"high\"\nmax_tokens = 4096\n"}},
      {"new root key goes before the first table",
       [](Document& d) { return d.set({"model_provider"}, std::string("local")); }, {"model_provider"},
       std::string("local"),
       {"sandbox_workspace_write = { network_access = false, writable_roots = [\"/tmp\"] }\nmodel_provider = \"local\"\n"}},
      {"new key into inline table",
       [](Document& d) { return d.set({"mcp_servers", "files", "env"}, {"DEBUG"}, std::string("1")); },
       {"mcp_servers", "files", "env", "DEBUG"}, std::string("1"), {"env = { ROOT = \"/home/me/src\", DEBUG = \"1\" }"}},
      {"missing table is created at the end",
       [](Document& d) { return d.set({"model_providers", "pallix"}, {"base_url"}, std::string("https://x/v1")); },
       {"model_providers", "pallix", "base_url"}, std::string("https://x/v1"),
       {"model_reasoning_effort = \"high\"\n\n[model_providers.pallix]\nbase_url = \"https://x/v1\"\n"}},
      {"implicit parent gets its own header",
       [](Document& d) { return d.set({"mcp_servers"}, {"enabled"}, true); }, {"mcp_servers", "enabled"}, true,
       {"\n[mcp_servers]\nenabled = true\n"}},
      {"remove a key line with its comment",
       [](Document& d) { return d.remove({"model_providers", "local", "name"}); }, {}, false,
       {"[model_providers.local]\nbase_url = "}},
      {"remove from inline table", [](Document& d) { return d.remove({"sandbox_workspace_write", "network_access"}); },
       {}, false, {"sandbox_workspace_write = { writable_roots = [\"/tmp\"] }"}},
      {"remove a whole table", [](Document& d) { return d.remove({"mcp_servers"}); }, {}, false,
       {"\"2025-01-01\" }\n\n[profiles.\"deep think\"]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row parses the config anew, so no row sees another's edit and their order does not
    // matter.
    auto doc = Document::parse(kCodexConfig);
    ASSERT_TRUE(doc) << doc.error();
    auto status = c.edit(*doc);
    ASSERT_TRUE(status) << status.error();
    const auto& out = doc->text();
    // toml++ reads the whole text here, so an edit that writes its own line well but breaks the
    // syntax elsewhere also fails.
    EXPECT_NO_THROW((void)toml::parse(out)) << out;
    for (const auto& k : c.kept) EXPECT_NE(out.find(k), std::string::npos) << "missing:\n" << k << "\nin:\n" << out;
    if (!c.check_path.empty()) {
      // get gives an optional, so the expected value is wrapped in one too: a missing path then
      // compares unequal rather than being dereferenced.
      EXPECT_EQ(doc->get(c.check_path), std::optional<Value>(c.expected)) << out;
    }
    // The comment lines and the profile section are never rewritten by these edits.
    EXPECT_NE(out.find("# Codex configuration\n"), std::string::npos);
    EXPECT_NE(out.find("# sandbox\n"), std::string::npos);
  }
}

TEST(TomlEdit, ReplacingAValueLeavesEveryOtherByteIdentical) {
  auto doc = Document::parse(kCodexConfig);
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->set({"model_providers", "local", "base_url"}, std::string("https://example.test/v1")));
  // The first anchor starts at the opening quote of the old URL, so everything through "base_url =
  // " must match, and so must everything from the line break before env_key. Only the quoted value
  // may differ.
  expect_only_changed_between(kCodexConfig, doc->text(), "\"http://127.0.0.1:8080/v1\"", "\nenv_key");
  auto removed = Document::parse(kCodexConfig);
  // Here the region is the whole approval_policy line with its line break, and the tail starts at
  // the notify key below it.
  ASSERT_TRUE(removed->remove({"approval_policy"}));
  expect_only_changed_between(kCodexConfig, removed->text(), "approval_policy", "notify =");
}

// Each value would add keys or tables if it were spliced in raw. The second also catches escaping
// quotes but not backslashes: its backslash and quote would become two backslashes and a quote,
// which closes the string and lets [injected] start a table.
TEST(TomlEdit, HostileValuesStayOneValue) {
  const std::vector<std::string> hostile = {
      "gpt\"\nmodel_provider = \"evil",
      "x\\\"\n[injected]\nk = 1",
      "tab\there\r\nand \\ backslash",
      "ctrl \x01\x1f\x7f end",
      "\"\"\"triple\"\"\"",
      "unicode é€ 🙂",
  };
  for (const auto& v : hostile) {
    SCOPED_TRACE(v);
    auto doc = Document::parse(kCodexConfig);
    ASSERT_TRUE(doc);
    // The same value goes to three places written in different ways: over an existing root value,
    // into a table that must be created, and into an inline table, where a stray quote or line
    // break would spoil the rest of the line.
    ASSERT_TRUE(doc->set({"model"}, v));
    ASSERT_TRUE(doc->set({"model_providers", "evil"}, {"name"}, v));
    ASSERT_TRUE(doc->set({"mcp_servers", "files", "env"}, {"X"}, v));
    auto table = toml::parse(doc->text());
    EXPECT_EQ(table["model"].value<std::string>(), v);
    EXPECT_EQ(table["model_providers"]["evil"]["name"].value<std::string>(), v);
    EXPECT_EQ(table["mcp_servers"]["files"]["env"]["X"].value<std::string>(), v);
    // The first hostile value would create this root key if its quote ended the string. The config
    // has only model_providers, so the name cannot be there already.
    EXPECT_FALSE(table.contains("model_provider"));
    EXPECT_FALSE(table.contains("injected"));
    // The two are local, from the config, and evil, added above.
    EXPECT_EQ(table["model_providers"].as_table()->size(), 2u);
  }
  // Hostile keys are quoted, never spliced in bare.
  auto doc = Document::parse("");
  // Both table names and the key hold characters that would end a header or start an assignment.
  // Written properly they nest under a single root name, hence the size of 1 below.
  ASSERT_TRUE(doc->set({"a]\n[b", "c = 1\nd"}, {"k\" = 2"}, std::string("v")));
  auto table = toml::parse(doc->text());
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(doc->get_string({"a]\n[b", "c = 1\nd", "k\" = 2"}), "v");
}

TEST(TomlEdit, QuotingEscapesInTheAskedHexCase) {
  struct Case {
    std::string in, upper, lower;
  };
  // Tab, line feed and carriage return take their short escapes, other control characters and DEL
  // take four hex digits, and é stays as it is. Only the fourth row tells the two cases apart. In
  // the second row the literal is split before "c" because C++ would otherwise read \x01c as one
  // hex escape.
  const Case cases[] = {
      {"plain", "\"plain\"", "\"plain\""},
      {"a\tb\x01" "c", "\"a\\tb\\u0001c\"", "\"a\\tb\\u0001c\""},
      {"q\"b\\n\nr\r", "\"q\\\"b\\\\n\\nr\\r\"", "\"q\\\"b\\\\n\\nr\\r\""},
      {"\x1f\x7f\x0b é", "\"\\u001F\\u007F\\u000B é\"", "\"\\u001f\\u007f\\u000b é\""},
      {"", "\"\"", "\"\""},
  };
  for (const auto& c : cases) {
    // Without a second argument the digits are upper case.
    EXPECT_EQ(toml_edit::quote(c.in), c.upper);
    EXPECT_EQ(toml_edit::quote(c.in, toml_edit::HexDigits::lower), c.lower);
    EXPECT_EQ(toml::parse("v = " + c.lower)["v"].value<std::string>(), c.in);
  }
}

TEST(TomlEdit, ReadsAndRefusesWhatItCannotDo) {
  auto doc = Document::parse(kCodexConfig);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->get_string({"model_providers", "local", "env_key"}), "LOCAL_KEY");
  EXPECT_EQ(doc->get_bool({"sandbox_workspace_write", "network_access"}), false);
  EXPECT_EQ(doc->get_strings({"notify"}), (std::vector<std::string>{"notify-send", "Codex"}));
  // The config has no [model_providers] header, only [model_providers.local]; the parent counts as
  // a table all the same, as does the inline env below.
  EXPECT_TRUE(doc->is_table({"model_providers"}));
  EXPECT_TRUE(doc->is_table({"mcp_servers", "files", "env"}));
  EXPECT_FALSE(doc->is_table({"model"}));
  EXPECT_FALSE(doc->contains({"nothing", "here"}));
  // Two refused edits and one removal of an absent path follow. The removal reports success, and
  // none of the three may alter a byte.
  auto before = doc->text();
  EXPECT_FALSE(doc->set({"model", "sub"}, std::string("x")));          // model is a string
  EXPECT_FALSE(doc->set({"model_providers", "local"}, std::string("x")));  // a [table]
  EXPECT_TRUE(doc->remove({"not", "there"}));
  EXPECT_EQ(doc->text(), before);
  // A key without a value and a key given twice are both refused at parse, so no Document exists
  // for such text.
  EXPECT_FALSE(Document::parse("a = \n"));
  EXPECT_FALSE(Document::parse("a = 1\na = 2\n"));
}

TEST(TomlEdit, EditsFilesWithoutTrailingNewlineAndEmptyFiles) {
  auto doc = Document::parse("[t]\nk = 1");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->set({"t"}, {"j"}, std::int64_t(2)));
  // The last line had no line break, so one is put in before the new key; otherwise both would
  // share a line. The new line ends with its own.
  EXPECT_EQ(doc->text(), "[t]\nk = 1\nj = 2\n");
  auto header_only = Document::parse("[t]");
  ASSERT_TRUE(header_only->set({"t"}, {"j"}, true));
  EXPECT_EQ(header_only->text(), "[t]\nj = true\n");
  auto empty = Document::parse("");
  ASSERT_TRUE(empty->set({"a", "b"}, {"c"}, std::string("d")));
  ASSERT_TRUE(empty->set({"top"}, std::string("v")));
  // The root key is set last but stands first: below the header it would belong to a.b. In an
  // empty text the new header also gets no blank line before it.
  EXPECT_EQ(empty->text(), "top = \"v\"\n[a.b]\nc = \"d\"\n");
  ASSERT_TRUE(empty->set({"a"}, {"x", "y"}, std::int64_t(1)));  // implicit parent: its own header
  EXPECT_EQ(empty->get_int({"a", "x", "y"}), 1);
}

TEST(TomlEdit, DottedKeysAndArraysOfTables) {
  auto doc = Document::parse("[a]\nx.y = 1\n\n[[srv]]\nname = \"one\"\n\n[[srv]]\nname = \"two\"\n");
  ASSERT_TRUE(doc);
  // The table a.x exists only through the key x.y, so the new key is written as x.z under [a]
  // rather than under a header of its own.
  ASSERT_TRUE(doc->set({"a", "x"}, {"z"}, std::int64_t(2)));  // a dotted-defined table grows in its header's body
  EXPECT_NE(doc->text().find("x.y = 1\nx.z = 2\n"), std::string::npos) << doc->text();
  EXPECT_FALSE(doc->set({"srv"}, {"name"}, std::string("x")));  // an array of tables is not addressed by path
  ASSERT_TRUE(doc->remove({"srv"}));
  // Removing srv takes both [[srv]] elements, while the blank line that stood before the first of
  // them stays.
  EXPECT_EQ(doc->text(), "[a]\nx.y = 1\nx.z = 2\n\n");
  // The table has no line of its own, so removing it means removing each dotted line that starts
  // with x; the [a] header remains, now empty.
  ASSERT_TRUE(doc->remove({"a", "x"}));
  EXPECT_EQ(doc->text(), "[a]\n\n");
}

}  // namespace

namespace {

// Many edits in a row on one document: every value set earlier must still read
// back after later edits elsewhere, and the text must stay valid throughout.
TEST(TomlEdit, SequencesOfEditsNeverClobberEachOther) {
  // Each pair is a table path and a key path. Joined, the paths are all different and none is the
  // beginning of another, so no write may replace an earlier one and each value must last to the
  // end of its round.
  const std::vector<std::pair<Path, Path>> targets = {
      {{}, {"model"}},                                   // existing root key
      {{}, {"brand_new"}},                               // new root key
      {{"model_providers", "local"}, {"name"}},          // header table, existing
      {{"model_providers", "local"}, {"retries"}},       // header table, new key
      {{"model_providers", "local", "query_params"}, {"v"}},  // inline table inside a header
      {{"model_providers"}, {"flag"}},                   // implicit table gets a header
      {{"mcp_servers", "files", "env"}, {"ROOT"}},       // inline, existing
      {{"mcp_servers", "files", "env"}, {"NEW"}},        // inline, new
      {{"mcp_servers", "other"}, {"command"}},           // missing table
      {{"profiles", "deep think"}, {"model"}},           // quoted header
      {{"sandbox_workspace_write"}, {"writable_roots"}}, // inline array value
      {{"a", "b", "c"}, {"d", "e"}},                     // deep missing table with a dotted key
      {{"a", "b"}, {"x"}},                               // parent of a table made above
      {{"a"}, {"b", "y"}},                               // implicit table, key reaching into a header below
  };
  // A fixed seed makes a failing round repeatable with the same standard library; std::shuffle may
  // draw on the engine differently in another.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    auto doc = Document::parse(kCodexConfig);
    ASSERT_TRUE(doc);
    std::map<Path, Value> written;
    auto order = targets;
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t i = 0; i < order.size(); ++i) {
      const auto& [table, key] = order[i];
      Path full = table;
      full.insert(full.end(), key.begin(), key.end());
      // The kind follows the place in the shuffled order, not the target, so existing values also
      // change type. In round 2, place 3 writes 203, place 4 a string with a quote, a line break
      // and a #, and place 5 the array ["x", "2"].
      Value v = (i % 3 == 0) ? Value(std::int64_t(round * 100 + int(i)))
                : (i % 3 == 1) ? Value("v\"" + std::to_string(i) + "\n#")
                               : Value(std::vector<std::string>{"x", std::to_string(round)});
      auto status = doc->set(table, key, v);
      ASSERT_TRUE(status) << status.error() << "\n" << doc->text();
      written[full] = v;
      // All values so far are read again after each edit, so a failure points at the edit that did
      // the damage, not merely at the round.
      for (const auto& [path, value] : written) ASSERT_EQ(doc->get(path), std::optional<Value>(value)) << doc->text();
    }
    EXPECT_NE(doc->text().find("# Codex configuration\n"), std::string::npos);
    // This comment sits inside the multi-line args array, which no target writes, though env right
    // below it is edited.
    EXPECT_NE(doc->text().find("  \"@scope/server-files\",  # pinned\n"), std::string::npos);
  }
}

}  // namespace

namespace {

TEST(TomlEdit, HeaderLookalikesInsideValuesAreNotHeaders) {
  const std::string text =
      "note = \"\"\"\n[fake]\nk = 1\n\"\"\"\nmatrix = [\n  [1, 2],\n  [3],\n]\n[real]\nk = 1\n";
  auto doc = Document::parse(text);
  ASSERT_TRUE(doc);
  // An empty table path means the root, so the key must land before the first true header, [real].
  // Taking [fake] for a header would put it inside the string, and taking a matrix row for one
  // would split the array.
  ASSERT_TRUE(doc->set({}, {"top"}, std::string("t")));
  EXPECT_EQ(doc->text(),
            "note = \"\"\"\n[fake]\nk = 1\n\"\"\"\nmatrix = [\n  [1, 2],\n  [3],\n]\ntop = \"t\"\n[real]\nk = 1\n");
  ASSERT_TRUE(doc->remove({"real"}));
  // The value starts at [fake] because TOML drops a line break that directly follows the opening
  // triple quotes.
  EXPECT_EQ(doc->get_string({"note"}), "[fake]\nk = 1\n");
  EXPECT_FALSE(doc->contains({"real"}));
}

}  // namespace

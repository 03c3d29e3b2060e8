// The pi-family command records on the wire, the key masking, the models read
// answer and the RPC line envelope.
#include "engine/agents/pi_family/records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pf = engine::pi_family;
using nlohmann::ordered_json;

// Checks the records through their JSON form, since the order of members and the choice between
// null and a left-out member are part of what the front end receives.
TEST(PiFamilyRecords, SnapshotsStatesAndSources) {
  const std::string dots = "\u00B7\u00B7\u00B7\u00B7\u00B7\u00B7\u00B7\u00B7";
  // stored is the key as the store holds it; nullopt means there is none, which gives the state
  // none.
  struct Case {
    const char* label;
    std::string provider;
    std::optional<std::string> stored;
    ordered_json expected;
  };
  // The command and the reference are shown whole because they are not the secret itself. Among
  // literal keys the limit lies between 20 and 21 characters. The key of 20 Cyrillic letters takes
  // 40 bytes, so a count in bytes would wrongly show part of it. In the 21-character one the first
  // six characters, ключ-a, take ten bytes, and a cut after six bytes would show just three
  // letters.
  const Case cases[] = {
      {"no key", "anthropic", std::nullopt, {{"id", "anthropic"}, {"envVar", "ANTHROPIC_API_KEY"}, {"state", "none"}}},
      {"no key, no variable", "github-copilot", std::nullopt, {{"id", "github-copilot"}, {"envVar", nullptr}, {"state", "none"}}},
      {"command", "openai", "!pass show openai",
       {{"id", "openai"}, {"envVar", "OPENAI_API_KEY"}, {"state", "configured"}, {"maskedKey", "!pass show openai"},
        {"keySource", "command"}}},
      {"env reference", "groq", "$MY_GROQ",
       {{"id", "groq"}, {"envVar", "GROQ_API_KEY"}, {"state", "configured"}, {"maskedKey", "$MY_GROQ"}, {"keySource", "envRef"}}},
      {"10 characters", "xai", "abcdefghij",
       {{"id", "xai"}, {"envVar", "XAI_API_KEY"}, {"state", "configured"}, {"maskedKey", dots}, {"keySource", "literal"}}},
      {"20 characters", "xai", "abcdefghijklmnopqrst",
       {{"id", "xai"}, {"envVar", "XAI_API_KEY"}, {"state", "configured"}, {"maskedKey", dots}, {"keySource", "literal"}}},
      {"21 characters", "xai", "abcdefghijklmnopqrstu",
       {{"id", "xai"}, {"envVar", "XAI_API_KEY"}, {"state", "configured"}, {"maskedKey", "abcdef" + dots + "rstu"},
        {"keySource", "literal"}}},
      // 21 characters, 25 bytes: counted as characters, cut at character boundaries.
      {"21 characters, not ASCII", "xai", "ключ-abcdefghijklmnop",
       {{"id", "xai"}, {"envVar", "XAI_API_KEY"}, {"state", "configured"}, {"maskedKey", "ключ-a" + dots + "mnop"},
        {"keySource", "literal"}}},
      {"20 characters, not ASCII", "xai", "ключключключключключ",
       {{"id", "xai"}, {"envVar", "XAI_API_KEY"}, {"state", "configured"}, {"maskedKey", dots}, {"keySource", "literal"}}},
  };
  for (auto& c : cases) {
    // Gives a pointer into the provider table, or null for an unknown id, so it must be checked
    // before it is followed.
    auto* known = pf::find_known_provider(c.provider);
    ASSERT_TRUE(known) << c.label;
    ordered_json got = pf::provider_snapshot(*known, c.stored);
    // Compares the text and not the values, so the failure message shows both records in full and
    // member order counts.
    EXPECT_EQ(got.dump(), c.expected.dump()) << c.label;
  }
  // The list and its order are the table's: first, last and a shared variable.
  auto list = pf::known_providers();
  ASSERT_EQ(list.size(), 38u);
  EXPECT_EQ(list.front().id, "anthropic");
  EXPECT_EQ(list.back().id, "github-copilot");
  // Two ids may share one variable, so a variable name does not identify a provider.
  EXPECT_EQ(pf::find_known_provider("opencode-go")->env_var, "OPENCODE_API_KEY");
  EXPECT_FALSE(pf::find_known_provider("nope"));

  // Filled by position: path, kind and exists of the store, then the provider rows, then the ids
  // with an OAuth login.
  pf::AuthListResult result{{"/h/.pi/agent/auth.json", "authJson", true},
                            {pf::provider_snapshot(list.front(), std::nullopt)},
                            {"github-copilot"}};
  EXPECT_EQ(ordered_json(result).dump(),
            R"({"store":{"path":"/h/.pi/agent/auth.json","kind":"authJson","exists":true},)"
            R"("providers":[{"id":"anthropic","envVar":"ANTHROPIC_API_KEY","state":"none"}],)"
            R"("oauthProviders":["github-copilot"]})");
}

TEST(PiFamilyRecords, ModelsFileCases) {
  // The reader is handed in by the caller, so the function under test does not depend on one
  // format. With exceptions turned off, nlohmann marks bad text as discarded, which is turned into
  // a failed Result here.
  auto parse_json = [](std::string_view text) -> util::Result<nlohmann::json> {
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return util::fail("models.json is not valid JSON");
    return doc;
  };
  // The two engines differ in file name and format; the last member tells whether the file exists.
  const pf::ModelsFileInfo omp{"/h/.omp/agent/models.yml", "yaml", false};
  const pf::ModelsFileInfo pi{"/h/.pi/agent/models.json", "json", true};
  struct Case {
    const char* label;
    pf::ModelsFileInfo file;
    std::optional<std::string> text;
    std::string expected;  // providers and parseError of the answer
  };
  // Blank text gives no parseError although this parser would reject it, so blankness must be
  // judged before the parser is called. In the last case zeta comes first in the text but second
  // in the answer. alpha's array of two models counts as 2, while zeta's models is an object and
  // counts as 0. An apiKey of spaces counts as no key, and members that are absent come back as
  // null.
  const Case cases[] = {
      {"missing file", omp, std::nullopt, R"({"text":null,"providers":[],"parseError":null})"},
      {"blank text", pi, " \n\t", R"({"text":" \n\t","providers":[],"parseError":null})"},
      {"invalid text", pi, "{", R"({"text":"{","providers":[],"parseError":"models.json is not valid JSON"})"},
      {"providers sorted, counted, keys judged", pi,
       R"({"providers":{"zeta":{"models":{"a":1},"apiKey":"   "},"alpha":{"name":"A","baseUrl":"http://x","api":"openai-completions","models":[1,2],"apiKey":"k"}}})",
       R"({"providers":[{"id":"alpha","name":"A","baseUrl":"http://x","api":"openai-completions","modelCount":2,"hasApiKey":true},)"
       R"({"id":"zeta","name":null,"baseUrl":null,"api":null,"modelCount":0,"hasApiKey":false}],"parseError":null})"},
  };
  for (auto& c : cases) {
    ordered_json got = pf::models_config_read_result(c.file, c.text, "# sample", parse_json);
    EXPECT_EQ(got["file"], ordered_json(c.file)) << c.label;
    EXPECT_EQ(got["template"], "# sample");
    auto expected = ordered_json::parse(c.expected);
    // Goes through the members named in expected, so a case may leave one out; the last case does
    // not repeat its long text.
    for (auto& [k, v] : expected.items()) EXPECT_EQ(got[k].dump(), v.dump()) << c.label << " " << k;
    std::vector<std::string> keys;
    for (auto& [k, v] : got.items()) keys.push_back(k);
    // The member names and their order are the same in each case, whether the file is missing,
    // blank, broken or good.
    EXPECT_EQ(keys, (std::vector<std::string>{"file", "text", "template", "providers", "parseError"}));
  }
}

TEST(PiFamilyRecords, RpcEnvelope) {
  using E = pf::PiRpcEnvelope;
  using D = pf::PiRpcDelta;
  // A filled expected means the line must be read into exactly that envelope; otherwise the
  // reading must fail with a message that begins with error.
  struct Case {
    const char* line;
    std::optional<E> expected;
    std::string error;  // the start of the message
  };
  // Members may come in either order and unknown ones such as x are ignored. An event that is
  // absent or null gives no delta, but an event object must have its own type. Errors inside the
  // event carry its name in front, so the two missing type messages can be told apart. A repeated
  // member is an error and does not let the last value win, as many JSON readers do.
  const Case cases[] = {
      {R"({"assistantMessageEvent":{"delta":"Hi","type":"text_delta"},"type":"message_update","x":1})",
       E{"message_update", D{"text_delta", "Hi"}}, ""},
      {R"({"type":"message_update"})", E{"message_update", std::nullopt}, ""},
      {R"({"type":"message_update","assistantMessageEvent":null})", E{"message_update", std::nullopt}, ""},
      {R"({"type":"message_update","assistantMessageEvent":{"type":"thinking_delta","delta":null}})",
       E{"message_update", D{"thinking_delta", std::nullopt}}, ""},
      {R"({"assistantMessageEvent":{"type":"text_delta"}})", std::nullopt, "missing field `type`"},
      {R"({"type":"message_update","assistantMessageEvent":{"delta":"x"}})", std::nullopt,
       "assistantMessageEvent: missing field `type`"},
      {R"({"type":"a","type":"b"})", std::nullopt, "duplicate field `type`"},
      {R"({"type":"m","assistantMessageEvent":{"type":"t","delta":"a","delta":"b"}})", std::nullopt,
       "assistantMessageEvent: duplicate field `delta`"},
      {R"({"type":5})", std::nullopt, "type: invalid type: integer `5`"},
      {R"(["type"])", std::nullopt, "invalid type"},
      {"not json", std::nullopt, ""},
  };
  for (auto& c : cases) {
    auto got = pf::read_rpc_envelope(c.line);
    if (c.expected) {
      // ASSERT stops the test here, because reading the value of a failed result on the next line
      // would be wrong.
      ASSERT_TRUE(got) << c.line << ": " << got.error();
      EXPECT_EQ(*got, *c.expected) << c.line;
    } else {
      ASSERT_FALSE(got) << c.line;
      // Compares the start of the message, so details after it, such as a position in the line,
      // may vary without breaking the test.
      EXPECT_TRUE(got.error().starts_with(c.error)) << c.line << ": " << got.error();
    }
  }
}

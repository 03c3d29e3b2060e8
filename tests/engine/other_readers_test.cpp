// Readers that other subsystems call: the skills usage and activity readers
// and the blank Claude provider variables of a staged Claude run.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/agents/codex/app_question_readers.hpp"
#include "engine/agents/claude/channel.hpp"
#include "engine/channel.hpp"
#include "skills_hub/registry.hpp"
#include "skills_hub/usage.hpp"

using nlohmann::ordered_json;

// Checks readers that turn loosely typed JSON or text into a fixed shape, and the blank Claude
// provider variables. Each result is dumped and compared as text; as the values are ordered_json,
// this also fixes the order of members and shows which ones are left out. The cases do not depend
// on each other. Input of the wrong type leads to nulls, skipped elements or an empty array, not
// to an exception.
TEST(OtherReaders, InstalledNotUsed) {
  struct Case {
    const char* label;
    ordered_json installed;
    const char* expected;
  };
  // The output order skillId, directory, name does not follow the input. An element without
  // members, or one that is no object, is still listed, with three nulls.
  const Case cases[] = {
      {"used id left out, others in order",
       ordered_json::parse(R"([{"id":"a","directory":"d1","name":"A"},{"id":"used"},{"id":"b","name":"B","directory":"d2"}])"),
       R"([{"skillId":"a","directory":"d1","name":"A"},{"skillId":"b","directory":"d2","name":"B"}])"},
      {"numeric id always listed", ordered_json::parse(R"([{"id":7,"directory":["x"],"name":false}])"),
       R"([{"skillId":7,"directory":["x"],"name":false}])"},
      {"missing members are null", ordered_json::parse(R"([{"id":"c"},{},"bare"])"),
       R"([{"skillId":"c","directory":null,"name":null},{"skillId":null,"directory":null,"name":null},)"
       R"({"skillId":null,"directory":null,"name":null}])"},
      {"nothing", ordered_json::array(), "[]"},
  };
  // The set contains the text "7", yet the skill with the number 7 is listed: only an id that is
  // itself text can match.
  const std::set<std::string, std::less<>> used{"used", "7"};
  for (auto& c : cases) {
    // Iterating a JSON array yields its elements, which are copied into the vector the reader is
    // called with.
    std::vector<ordered_json> entries(c.installed.begin(), c.installed.end());
    EXPECT_EQ(ordered_json(skills_hub::usage::installed_not_used(entries, used)).dump(), c.expected) << c.label;
  }
}

TEST(OtherReaders, ParseActivityLines) {
  struct Case {
    const char* label;
    std::vector<std::string_view> pieces;
    const char* expected;
  };
  // The pieces come in oldest first and leave in reverse, so 1, 2 becomes 2, 1. Any valid JSON
  // value is kept, not just objects. A carriage return is JSON white space, so " 3 \r" still reads
  // as 3.
  const Case cases[] = {
      {"newest first, malformed and empty skipped", {R"({"n":1})", "{oops", R"({"n":2})", ""}, R"([{"n":2},{"n":1}])"},
      {"surrounding white space and a carriage return", {" 3 \r", "[true]"}, R"([[true],3])"},
      {"nothing fits", {"", "x"}, "[]"},
      {"members keep their order", {R"({"z":1,"a":2})"}, R"([{"z":1,"a":2}])"},
  };
  for (auto& c : cases)
    EXPECT_EQ(ordered_json(skills_hub::registry::parse_activity_lines(c.pieces)).dump(), c.expected) << c.label;
}

TEST(OtherReaders, BlankClaudeProviderEnv) {
  // An exact comparison, so adding, removing or moving a variable has to be repeated here.
  EXPECT_EQ(engine::blank_claude_provider_env().dump(),
            R"({"ANTHROPIC_BASE_URL":"","ANTHROPIC_AUTH_TOKEN":"","ANTHROPIC_API_KEY":"","ANTHROPIC_MODEL":"",)"
            R"("ANTHROPIC_DEFAULT_OPUS_MODEL":"","ANTHROPIC_DEFAULT_SONNET_MODEL":"","ANTHROPIC_DEFAULT_HAIKU_MODEL":"",)"
            R"("ANTHROPIC_DEFAULT_FABLE_MODEL":"","ANTHROPIC_SMALL_FAST_MODEL":"","CLAUDE_CODE_USE_BEDROCK":"",)"
            R"("CLAUDE_CODE_USE_VERTEX":"","CLAUDE_CODE_USE_FOUNDRY":"","CLAUDE_CODE_OAUTH_TOKEN":"",)"
            R"("CLAUDE_CODE_API_KEY_FILE_DESCRIPTOR":"","CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR":""})");
}

TEST(OtherReaders, CodexQuestions) {
  namespace ca = engine::codex_app;
  // One shape serves the three tables below, each of which feeds a different reader.
  struct Case {
    const char* label;
    const char* input;
    const char* expected;
  };
  // The header number is the element's place in the input, counted from 1. The blank title and the
  // bare string are dropped as second and third, so the next question is Q4 and not Q2. Options
  // that are not an array become an empty list.
  const Case questions[] = {
      {"blank and non-object elements use up their number",
       R"([{"title":" First? "},{"title":"  "},"bare",{"title":"Fourth","options":"x"}])",
       R"([{"question":"First?","header":"Q1","options":[]},{"question":"Fourth","header":"Q4","options":[]}])"},
      {"options kept trimmed, in order", R"([{"title":"T","options":[" a ","",3,"b"]}])",
       R"([{"question":"T","header":"Q1","options":[{"label":"a"},{"label":"b"}]}])"},
      {"a title that is not text", R"([{"title":5}])", "[]"},
      {"not an array", R"({"title":"x"})", "[]"},
  };
  for (auto& c : questions)
    EXPECT_EQ(ca::agent_message_questions(ordered_json::parse(c.input)).dump(), c.expected) << c.label;
  // The \t is a JSON escape for a tab, which trims to nothing and is dropped like the null.
  const Case labels[] = {
      {"strings only, blank dropped", R"([" x ",null,"\t","y"])", R"([{"label":"x"},{"label":"y"}])"},
      {"not an array", R"("x")", "[]"},
  };
  for (auto& c : labels)
    EXPECT_EQ(ca::question_option_labels(ordered_json::parse(c.input)).dump(), c.expected) << c.label;
  // This reader differs from the one above: it takes objects only and keeps the label untrimmed,
  // even when empty. Only the description is trimmed, and it is left out when blank or not text.
  const Case options[] = {
      {"empty label kept, blank description left out", R"([{"label":"","description":"  "}])", R"([{"label":""}])"},
      {"bare strings and numeric labels dropped", R"(["x",{"label":1},{"description":"d"}])", "[]"},
      {"label as given, description trimmed", R"([{"label":" a ","description":" why "}])",
       R"([{"label":" a ","description":"why"}])"},
      {"a description that is not text", R"([{"label":"a","description":5}])", R"([{"label":"a"}])"},
  };
  for (auto& c : options)
    EXPECT_EQ(ca::user_input_options(ordered_json::parse(c.input)).dump(), c.expected) << c.label;
}

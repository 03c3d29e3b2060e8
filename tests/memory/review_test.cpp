// The review's routines on their own: which URLs a channel tries, how a
// provider becomes a channel, how a reply's text and operations are read, and
// the transcript and prompt the model is shown.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/agents/claude/channel.hpp"
#include "engine/channel.hpp"
#include "memory/review.hpp"
#include "util/arg_record.hpp"

namespace {

namespace mr = memory::review;
using nlohmann::json;

// Key and model are fixed because the callers vary only the base and the dialect. The "m"
// reappears in the request bodies expected further down.
mr::ReviewChannel review_channel_of(const std::string& base, mr::ChannelKind kind) {
  return mr::ReviewChannel{base, "k", "m", kind};
}

// The engine core's model rule, as the setup step wires it.
struct WiredClaudeModel {
  // Installs the rule in the service table that resolve_channel draws on, so the object has to
  // outlive the calls that need it.
  WiredClaudeModel() {
    mr::services().claude_effective_model = [](const std::optional<std::string>& requested,
                                               const config::ProviderRecord* provider,
                                               const platform::env::Environment& env) {
      return engine::claude_effective_model(requested, provider, env);
    };
  }
  // Resets the hook to null instead of restoring an earlier one. Two of these alive at once would
  // leave the survivor without a rule.
  ~WiredClaudeModel() { mr::services().claude_effective_model = nullptr; }
};

// The order of the URLs is part of the result, since a review tries them from first to last.
TEST(MemoryReviewChannel, CandidateEndpoints) {
  using K = mr::ChannelKind;
  struct Case {
    std::string base;
    K kind;
    std::vector<std::string> urls;
  };
  // Surrounding spaces and trailing slashes are dropped first. If the last path segment is then
  // "v" followed only by digits, as in v1, v4 or v10, the endpoint is appended once and there is a
  // single candidate. "v1beta" and a bare "v" do not count as versions, so they get two. Anthropic
  // puts the /v1 form first; the two OpenAI dialects put it second.
  const Case cases[] = {
      {"https://api.example.com/v1/", K::Anthropic, {"https://api.example.com/v1/messages"}},
      {" https://api.example.com ", K::Anthropic,
       {"https://api.example.com/v1/messages", "https://api.example.com/messages"}},
      {"https://api.example.com", K::OpenAi,
       {"https://api.example.com/chat/completions", "https://api.example.com/v1/chat/completions"}},
      {"https://api.example.com//", K::OpenAiResponses,
       {"https://api.example.com/responses", "https://api.example.com/v1/responses"}},
      {"https://g.example.com/v1beta", K::OpenAi,
       {"https://g.example.com/v1beta/chat/completions", "https://g.example.com/v1beta/v1/chat/completions"}},
      {"https://x.example.com/api/v10", K::OpenAiResponses, {"https://x.example.com/api/v10/responses"}},
      {"https://x.example.com/v4", K::Anthropic, {"https://x.example.com/v4/messages"}},
      {"https://x.example.com/v", K::Anthropic, {"https://x.example.com/v/v1/messages", "https://x.example.com/v/messages"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mr::candidate_endpoints(review_channel_of(c.base, c.kind)), c.urls) << c.base;
}

TEST(MemoryReviewChannel, ResolveChannel) {
  // The Claude cases below resolve their model through this hook, so it stays in place for the
  // whole test.
  WiredClaudeModel wired;
  struct Case {
    std::string engine;
    json provider;
    std::optional<std::string> model;
    // A success and an error share one column, so each case needs just one comparison.
    std::string expected;  // "kind base key model" or the error
  };
  const json codex_base = {{"baseUrl", "https://c.example"}, {"apiKey", "sk-c"}, {"model", "gpt-x"}};
  // Copies the base record before adding the TOML, so the cases do not affect each other.
  auto codex = [&](const std::string& toml) {
    auto p = codex_base;
    p["configToml"] = toml;
    return p;
  };
  // Two values are worth tracing. "haiku[1m]" loses its suffix, is recognised as the alias and
  // ends as h-4, and the spaces around that base URL go too. An explicit "default" means no
  // choice: with gpt-x in the record it gives gpt-x, and with no model there it gives an error
  // instead of a model called "default". Each error case lacks one thing, so the messages do not
  // depend on the order of the checks.
  const Case cases[] = {
      // The dialect of a Codex provider comes from its wire_api setting.
      {"codex", codex("model = \"x\"\nwire_api = \"responses\"\n"), std::nullopt,
       "openai-responses https://c.example sk-c gpt-x"},
      {"codex", codex("wire_api='responses'\n"), std::nullopt, "openai https://c.example sk-c gpt-x"},
      {"codex", codex_base, std::nullopt, "openai https://c.example sk-c gpt-x"},
      // An explicit model wins unless it is blank or "default"; "[1m]" goes.
      {"codex", codex_base, "  gpt-y  ", "openai https://c.example sk-c gpt-y"},
      {"codex", codex_base, "default", "openai https://c.example sk-c gpt-x"},
      {"codex", codex_base, "   ", "openai https://c.example sk-c gpt-x"},
      {"kimi", {{"baseUrl", "https://k.example"}, {"apiKey", "sk-k"}, {"model", "kimi-k2[1m]"}}, std::nullopt,
       "openai https://k.example sk-k kimi-k2"},
      // Claude: the launch rule maps the alias through the environment.
      {"claude",
       {{"baseUrl", " https://a.example "},
        {"apiKey", "sk-a"},
        {"settingsConfig",
         {{"env",
           {{"ANTHROPIC_MODEL", "haiku[1m]"},
            {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "h-4"},
            {"ANTHROPIC_DEFAULT_SONNET_MODEL", "s-4"}}}}}},
       std::nullopt, "anthropic https://a.example sk-a h-4"},
      // No model from the rule: the sonnet mapping, then the haiku one, then the record's.
      {"claude",
       {{"baseUrl", "https://a.example"},
        {"settingsConfig", {{"env", {{"ANTHROPIC_AUTH_TOKEN", "tok"}, {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "h-4"}}}}}},
       std::nullopt, "anthropic https://a.example tok h-4"},
      // The environment comes before the record's own fields.
      {"grok",
       {{"baseUrl", "https://g.example"}, {"env", {{"XAI_API_KEY", "sk-env"}}}, {"apiKey", "sk-rec"}, {"model", "g"}},
       std::nullopt, "openai https://g.example sk-env g"},
      {"codex", {{"apiKey", "k"}, {"model", "m"}}, std::nullopt, "channel has no base URL"},
      {"codex", {{"baseUrl", "https://c.example"}, {"apiKey", "  "}, {"model", "m"}}, std::nullopt,
       "channel has no API key"},
      {"codex", {{"baseUrl", "https://c.example"}, {"apiKey", "k"}}, std::nullopt, "channel has no model"},
      {"codex", {{"baseUrl", "https://c.example"}, {"apiKey", "k"}}, "default", "channel has no model"},
  };
  for (const auto& c : cases) {
    auto channel = mr::resolve_channel(c.engine, config::ProviderRecord(c.provider), c.model);
    // A resolved channel is flattened to "kind base key model"; otherwise the error text is used
    // as it is.
    const std::string got = channel ? std::string(mr::kind_text(channel->kind)) + " " + channel->base_url + " " +
                                          channel->api_key + " " + channel->model
                                    : channel.error();
    EXPECT_EQ(got, c.expected) << c.engine << " " << c.provider.dump();
  }
}

// Each dialect keeps its text in a different place, and pieces are joined without a separator. A
// reply of the wrong shape gives no text instead of throwing.
TEST(MemoryReviewChannel, ReplyText) {
  using K = mr::ChannelKind;
  struct Case {
    K kind;
    json reply;
    std::optional<std::string> text;
  };
  // Anthropic blocks count only when their type is "text", so the thinking block is left out. The
  // chat dialect takes text from parts of any type and skips an element that is not an object,
  // like the 5. Text made of whitespace alone counts as none, but text that is kept is not
  // trimmed, as " hi " shows.
  const Case cases[] = {
      {K::Anthropic,
       {{"content", {{{"type", "thinking"}, {"text", "no"}}, {{"type", "text"}, {"text", "a "}}, {{"type", "text"}, {"text", "b"}}}}},
       "a b"},
      {K::Anthropic, {{"content", "text"}}, std::nullopt},
      {K::Anthropic, {{"content", {{{"type", "text"}, {"text", " \n "}}}}}, std::nullopt},
      {K::OpenAi, {{"choices", {{{"message", {{"content", " hi "}}}}}}}, " hi "},
      {K::OpenAi, {{"choices", {{{"message", {{"content", {{{"text", "x"}}, {{"type", "other"}, {"text", "y"}}, 5}}}}}}}},
       "xy"},
      {K::OpenAi, {{"choices", {{{"message", {{"content", nullptr}}}}}}}, std::nullopt},
      {K::OpenAi, {{"choices", json::array()}}, std::nullopt},
      {K::OpenAiResponses,
       {{"output",
         {{{"type", "reasoning"}, {"summary", json::array()}},
          {{"content", {{{"type", "output_text"}, {"text", "p"}}}}},
          {{"content", {{{"text", "q"}}}}}}}},
       "pq"},
      {K::OpenAiResponses, {{"output", json::object()}}, std::nullopt},
      {K::OpenAiResponses, {{"output", {{{"content", {{{"text", ""}}}}}}}}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mr::reply_text(review_channel_of("u", c.kind), c.reply), c.text) << c.reply.dump();
}

TEST(MemoryReviewChannel, ErrorTextAndBodies) {
  // A blank body leaves just the status, without a dangling colon.
  EXPECT_EQ(mr::http_error_text(502, " \n"), "HTTP 502");
  // Trimming comes before the cut, so the two leading spaces do not use up any of the 300
  // characters.
  EXPECT_EQ(mr::http_error_text(401, "  " + std::string(400, 'x') + "  "), "HTTP 401: " + std::string(300, 'x'));
  EXPECT_EQ(mr::http_error_text(500, std::string(301, 'y')), "HTTP 500: " + std::string(300, 'y'));
  // Characters, not bytes.
  std::string wide;
  // 310 characters are 930 bytes. A cut at 300 bytes would keep only 100 of them.
  for (int i = 0; i < 310; ++i) wide += "错";
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += "错";
  EXPECT_EQ(mr::http_error_text(429, wide), "HTTP 429: " + expected);
  // A body that is not UTF-8 still makes a text the outcome can carry.
  EXPECT_EQ(mr::http_error_text(400, "bad \xff\xfe end"), "HTTP 400: bad \xEF\xBF\xBD\xEF\xBF\xBD end");

  // The bodies are compared as dumped text, which fixes the key order as well as the values. The
  // quote in the prompt checks that it is escaped and not pasted in raw.
  auto anthropic = review_channel_of("u", mr::ChannelKind::Anthropic);
  EXPECT_EQ(mr::request_body(anthropic, "p\"1").dump(),
            R"({"model":"m","max_tokens":2048,"temperature":0,"messages":[{"role":"user","content":"p\"1"}]})");
  // This dialect names its limit max_output_tokens and sends no temperature.
  EXPECT_EQ(mr::request_body(review_channel_of("u", mr::ChannelKind::OpenAiResponses), "p").dump(),
            R"({"model":"m","max_output_tokens":2048,"input":"p"})");
  EXPECT_EQ(mr::request_body(review_channel_of("u", mr::ChannelKind::OpenAi), "p").dump(),
            R"({"model":"m","max_tokens":2048,"temperature":0,"stream":false,"messages":[{"role":"user","content":"p"}]})");
}

// Flattens a parse result so that one string shows the counts, the order of the operations and
// their fields. The square brackets make leftover spaces visible.
std::string parsed_summary(const std::string& reply) {
  auto parsed = mr::parse_memory_ops(reply);
  if (!parsed) return "error " + parsed.error();
  std::string out = std::to_string(parsed->ops.size()) + " ops, " + std::to_string(parsed->invalid) + " invalid";
  for (const auto& op : parsed->ops)
    out += " | " + std::string(memory::target_text(op.target)) + " " + std::string(memory::op_text(op.op.kind)) +
           " [" + op.op.content + "] [" + op.op.old_text + "]";
  return out;
}

TEST(MemoryReviewReply, ParseMemoryOps) {
  std::string ten = R"({"memory_ops":[)";
  // Ten valid operations, n0 to n9, with a comma before each but the first.
  for (int i = 0; i < 10; ++i) ten += std::string(i ? "," : "") + R"({"action":"add","target":"memory","content":"n)" + std::to_string(i) + R"("})";
  ten += "]}";
  // Text around the object is ignored, but a closing brace that comes before the opening one
  // counts as no object. In the long list the first two entries are good and the other eleven each
  // break one rule, such as a replace without old_text or a content that is not a string. Spaces
  // around " add " are forgiven, while "Add" is not. The last case keeps n0 to n7 and counts n8
  // and n9 as invalid.
  const std::pair<std::string, std::string> cases[] = {
      {"Sure! {\"memory_ops\":[{\"action\":\" add \",\"target\":\"user\",\"content\":\"  likes tea \",\"reason\":\"r\"}]} Done.",
       "1 ops, 0 invalid | user add [likes tea] []"},
      {R"({"memory_ops":[]})", "0 ops, 0 invalid"},
      {R"({"memory_ops":null})", "0 ops, 0 invalid"},
      {R"({"other":1})", "0 ops, 0 invalid"},
      {R"({"memory_ops":{"action":"add"}})", "error memory_ops is not an array"},
      {"no object here", "error reply contained no JSON object"},
      {"} backwards {", "error reply contained no JSON object"},
      {R"({"memory_ops":[}})", "error invalid JSON: "},
      {R"({"memory_ops":[
          {"action":"replace","target":"memory","content":"new","old_text":" old "},
          {"action":"remove","target":"user","old_text":"gone"},
          {"action":"replace","target":"memory","content":"new"},
          {"action":"remove","target":"memory","old_text":"  "},
          {"action":"Add","target":"memory","content":"x"},
          {"action":"add","target":"MEMORY","content":"x"},
          {"action":"add","target":"shared","content":"x"},
          {"action":"add","target":"memory"},
          {"action":"add","target":"memory","content":7},
          {"action":1,"target":"memory","content":"x"},
          {"target":"memory","content":"x"},
          {"action":"merge","target":"memory","content":"x"},
          "add"]})",
       "2 ops, 11 invalid | memory replace [new] [old] | user remove [] [gone]"},
      {ten,
       "8 ops, 2 invalid | memory add [n0] [] | memory add [n1] [] | memory add [n2] [] | memory add [n3] [] | memory "
       "add [n4] [] | memory add [n5] [] | memory add [n6] [] | memory add [n7] []"},
  };
  for (const auto& [reply, expected] : cases) {
    auto got = parsed_summary(reply);
    // An expectation ending in ": " is checked as a prefix, because what follows is the JSON
    // parser's own wording.
    if (expected.ends_with(": "))
      EXPECT_EQ(got.rfind(expected, 0), 0u) << got;
    else
      EXPECT_EQ(got, expected) << reply;
  }
}

// The newest 12,000 characters are kept and the marker is added on top of them, so a cut
// transcript ends up longer than the limit.
TEST(MemoryReviewPrompt, TruncationCountsCharacters) {
  const std::string marker = "……（更早的对话已省略）\n";
  const std::string exact(12'000, 'a');
  EXPECT_EQ(mr::truncate_transcript(exact), exact);
  EXPECT_EQ(mr::truncate_transcript("b" + exact), marker + exact);
  std::string chinese;
  for (int i = 0; i < 12'000; ++i) chinese += "话";
  EXPECT_EQ(mr::truncate_transcript(chinese), chinese);
  // 12,001 characters: the first is dropped whole. Counting bytes would shorten the text far more
  // and could split a character.
  EXPECT_EQ(mr::truncate_transcript("头" + chinese), marker + chinese);
}

TEST(MemoryReviewPrompt, TemplateLineByLine) {
  // Each section is given as entries, used characters and limit, and the numbers are printed as
  // passed in. The second section holds only whitespace, so the prompt shows the word for empty in
  // its place.
  const auto prompt = mr::build_prompt({"- a\n- b", 7, 2200}, {" \n", 0, 1375}, "U: hi");
  // logged_transcript in review_desk_test.cpp cuts the transcript out between two of these
  // headings, so rewording them means changing that helper as well.
  const std::string expected =
      "你是记忆整理员。阅读下面的对话片段，判断有没有值得长期保存的信息。\n"
      "\n"
      "当前 Bot 笔记（MEMORY，7/2200 字）：\n"
      "- a\n- b\n"
      "\n"
      "当前用户画像（USER，0/1375 字）：\n"
      "（空）\n"
      "\n"
      "对话片段：\n"
      "U: hi\n"
      "\n"
      "判断标准：\n"
      "- 只保存以后的对话里还会用到的信息：用户偏好、纠正、踩坑经验、环境事实、重要结果\n"
      "- 宁缺毋滥：没有值得保存的内容就返回空数组\n"
      "- 优先用 replace 合并已有条目，不要新增相似条目\n"
      "- 用户的偏好和习惯写 target=user；项目与环境事实、纠正、踩坑写 target=memory\n"
      "- 严禁保存密钥、密码、token 或敏感个人信息\n"
      "- 不保存琐碎信息、公共知识、大段代码或日志、只跟本次会话有关的临时信息\n"
      "\n"
      "只输出一个 JSON 对象，不要解释，不要 Markdown 代码块：\n"
      R"({"memory_ops":[{"action":"add|replace|remove","target":"memory|user","content":"完整的新条目（replace 时是整条新内容）","old_text":"replace/remove 时用来唯一定位旧条目的子串","reason":"一句话原因"}]})";
  EXPECT_EQ(prompt, expected);
}

// begin_review hands out a guard object or nothing, and the bot stays taken for as long as the
// guard lives.
TEST(MemoryReviewGuard, OneReviewPerBotAtATime) {
  auto first = mr::begin_review("guard-bot");
  ASSERT_TRUE(first);
  EXPECT_FALSE(mr::begin_review("guard-bot"));
  EXPECT_TRUE(mr::begin_review("Guard-bot"));  // compared byte for byte; released at once
  {
    // Moving passes the duty to release on to the new object. If destroying the old one released
    // the bot as well, a second review could start while the first was still running.
    auto moved = std::move(*first);
    first.reset();
    EXPECT_FALSE(mr::begin_review("guard-bot"));  // the moved-from guard released nothing
    // end_review takes the guard by move, and the bot is free again afterwards, as the last check
    // shows.
    mr::end_review(std::move(moved));
  }
  EXPECT_TRUE(mr::begin_review("guard-bot"));
}

// Arguments may come as an object or as an array. A null provider id reads as absent, and an
// unknown field like x is ignored.
TEST(MemoryReviewArgs, RecordReader) {
  auto read = [](const json& v) { return mr::read_memory_review_args(util::strict_json::from_json(v)); };
  auto full = read({{"botId", "b"}, {"engine", "claude"}, {"providerId", nullptr}, {"model", "m"}, {"transcript", "t"}, {"x", 1}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->bot_id, "b");
  EXPECT_FALSE(full->provider_id);
  EXPECT_EQ(full->model, "m");
  // The array form goes by position: bot, engine, provider id, model, transcript. The null holds
  // the model's place so that the transcript stays fifth.
  auto positional = read(json::array({"b", "codex", "p", nullptr, "t"}));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->provider_id, "p");
  auto missing = read({{"botId", "b"}, {"engine", "claude"}});
  ASSERT_FALSE(missing);
  // The message names the field as the caller writes it, and the desk test looks for that name in
  // the command's error.
  EXPECT_EQ(util::arg_record::message(missing.error()), "missing field `transcript`");
  auto wrong = read({{"botId", 1}, {"engine", "claude"}, {"transcript", "t"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(util::arg_record::message(wrong.error()), "invalid type: integer `1`, expected a string");
}

}  // namespace

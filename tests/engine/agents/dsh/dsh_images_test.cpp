// Images of a DSH turn: the references loaded into the prompt, the declaration
// of image input in the host's settings, and the check behind it.
#include <gtest/gtest.h>

#include "dsh_turn.hpp"
#include "engine/agents/dsh/images.hpp"
#include "util/base64.hpp"

namespace {
using namespace dsh_turn_test;
using nlohmann::ordered_json;
using namespace engine;
namespace di = engine::dsh_images;

// ordered_json keeps members in insertion order, which matters because much of what follows
// compares dump() text, where a reordered key would fail.
ordered_json parse_ordered(const char* text) { return ordered_json::parse(text); }

// Both providers share one settings namespace and "p" comes second, so a lookup has to match the
// provider id and cannot just take the first entry.
const ordered_json kRouted = parse_ordered(R"([{"provider":"other","settingsNs":"llm-pi-ai"},{"provider":"p","settingsNs":"llm-pi-ai"}])");

// Builds a settings/describe reply with two layers: "value" is the settings in effect, "user" is
// what the user's own layer holds. The default revision 4 is where the "rev 4" in the expected
// plans comes from.
ordered_json describe(const ordered_json& value, const ordered_json& user, const ordered_json& revision = 4,
                      bool writable = true) {
  ordered_json ns = {{"ns", "llm-pi-ai"}, {"value", {{"providers", value}}}, {"user", {{"providers", user}}}};
  // A null revision leaves the key out altogether, which is how the "no revision" case is made.
  if (!revision.is_null()) ns["revision"] = revision;
  return {{"writable", writable}, {"namespaces", ordered_json::array({ns})}};
}

// Flattens a plan to one string, so a table row can expect silence, a message or a mutation with
// its revision through the same field.
std::string plan_text(const di::ImageInputPlan& p) {
  switch (p.kind) {
    case di::ImageInputPlan::Kind::Nothing: return "nothing";
    case di::ImageInputPlan::Kind::Message: return p.message;
    case di::ImageInputPlan::Kind::Mutation: return "rev " + std::to_string(p.revision) + " " + p.ops.dump();
  }
  return "";
}

}  // namespace

TEST(DshImages, PlanImageInput) {
  // The fallback mutation, which sets the default for the whole provider. It is expected whenever
  // the user layer has no entry for the model to amend.
  const std::string default_op = R"([{"op":"set","path":["providers","p","defaultInput"],"value":["text","image"]}])";
  struct Case {
    std::string label;
    ordered_json providers, describe;
    std::string provider, model, expected;
  };
  // Wraps one provider's settings under the key "p", the shape both the value and the user layer
  // take.
  auto eff = [](const char* p) { return ordered_json{{"p", parse_ordered(p)}}; };
  // The rows also pin which check wins. A blank model is reported although the describe layers are
  // null, a provider that is not routed yields nothing even with no describe reply, and a host
  // that cannot be written is reported even if images are already declared. For "user model list"
  // the op replaces the whole "models" array, so the value must carry the untouched entry "a" and
  // the label "X" along with the new input.
  std::vector<Case> cases = {
      {"no model", kRouted, describe(nullptr, nullptr), "p", "  ", "需要先选定 provider/model，pallix 才能为 DSH 声明图片输入"},
      {"not routed", parse_ordered(R"([{"provider":"p","settingsNs":"other"}])"), ordered_json(), "p", "m", "nothing"},
      {"unknown provider", kRouted, ordered_json(), "zz", "m", "nothing"},
      {"providers not a list", ordered_json(), ordered_json(), "p", "m", "nothing"},
      {"not writable, even when declared", kRouted,
       describe(eff(R"({"defaultInput":["text","image"]})"), nullptr, 4, false), "p", "m",
       "DSH 设置不可写，无法为 `p/m` 声明图片输入。请在本机可写的 DSH host 上配置后重试。"},
      {"no namespace", kRouted, parse_ordered(R"({"writable":true,"namespaces":[{"ns":"other"}]})"), "p", "m",
       "DSH 没有 `llm-pi-ai` 设置命名空间，无法为 `p/m` 声明图片输入。"},
      {"neither layer", kRouted, describe(ordered_json::object(), ordered_json::object()), "p", "m",
       "DSH 的 `llm-pi-ai` 中没有 `p` 的配置，pallix 不会仅为发图而凭空创建路由。请先在 DSH 设置中配置该路由。"},
      {"padded id takes images", kRouted, describe(eff(R"({"models":[{"id":" gpt-x ","input":["text","image"]}]})"), nullptr),
       "p", "gpt-x", "nothing"},
      {"own list wins over the default", kRouted,
       describe(eff(R"({"models":[{"id":"gpt-x","input":["text"]}],"defaultInput":["text","image"]})"), nullptr), "p",
       "gpt-x", "rev 4 " + default_op},
      {"no input, default takes images", kRouted,
       describe(eff(R"({"models":[{"id":"gpt-x"}],"defaultInput":["text","image"]})"), nullptr), "p", "gpt-x", "nothing"},
      {"user model list", kRouted,
       describe(eff(R"({"models":[{"id":"gpt-x","input":["text"]}]})"),
                eff(R"({"models":[{"id":"a"},{"id":"gpt-x","label":"X"}]})")),
       "p", "gpt-x",
       R"(rev 4 [{"op":"set","path":["providers","p","models"],"value":[{"id":"a"},{"id":"gpt-x","label":"X","input":["text","image"]}]}])"},
      {"user layer without the model", kRouted, describe(nullptr, eff(R"({"models":[{"id":"a"}]})")), "p", "gpt-x",
       "rev 4 " + default_op},
  };
  // The default input here is text only, so a mutation is due and the revision is needed. A
  // negative number, a string and a missing key must each end in the same message instead of a
  // write.
  for (auto [label, revision] : std::vector<std::pair<std::string, ordered_json>>{
           {"revision -1", -1}, {"revision text", "4"}, {"no revision", nullptr}})
    cases.push_back({label, kRouted, describe(eff(R"({"defaultInput":["text"]})"), nullptr, revision), "p", "m",
                     "settings/describe 未返回 llm-pi-ai 的 revision，无法安全写入"});
  for (auto& c : cases) EXPECT_EQ(plan_text(di::plan_image_input(c.providers, c.describe, c.provider, c.model)), c.expected) << c.label;
}

TEST(DshImages, NamesAndTheCountMessage) {
  struct Case { std::string reference; std::optional<std::string> name; };
  for (auto& c : std::vector<Case>{{"file://C:/pics/cat.png", "cat.png"},
                                   {"C:\\pics\\dog.jpg", "dog.jpg"},
                                   {"file://file:///tmp/a.gif", "a.gif"},
                                   {"data:image/png;base64,AAAA", std::nullopt},
                                   {"/tmp/dir/", std::nullopt}})
    EXPECT_EQ(di::image_name(c.reference), c.name) << c.reference;
  // Blank references are skipped but counted; the images that loaded are dropped.
  auto loaded = di::load_images({"   ", "data:image/png;base64,iVBORw0KGgo=", "data:image/png;base64,@@@", "/nowhere/x.png"},
                                "/tmp");
  // Stops the test here on success, since error() below may only be read when loading failed.
  ASSERT_FALSE(loaded);
  // rfind with position 0 tests for a prefix. Of the four references one is blank and one loads,
  // which leaves two failures. The reason after the last colon is not compared.
  EXPECT_EQ(loaded.error().rfind("DSH 图片读取失败：4 张附件中有 2 张无法读取（data:image/png;base64,@@@: ", 0), 0u)
      << loaded.error();
  EXPECT_NE(loaded.error().find("；/nowhere/x.png: "), std::string::npos) << loaded.error();
  // The flag after the name is left out here and the data goes out as given, "AAA" staying "AAA".
  // A blank name is dropped just like a missing one, and an empty prompt still produces its text
  // part.
  auto parts = di::prompt_content("", {{"image/png", "AAA", "   "}, {"image/gif", "BBB", std::nullopt}});
  EXPECT_EQ(parts.dump(),
            R"([{"type":"text","text":""},{"type":"image","mediaType":"image/png","data":"AAA"},{"type":"image","mediaType":"image/gif","data":"BBB"}])");
}

// The prompt's arguments written straight into a body read exactly as the
// dump of the request holding prompt_content: file bytes (in a buffer with
// room to be encoded in place, and in one without), base64, a data text that
// would need escaping, and no image at all.
TEST(DshImages, PromptArgumentsWrittenInPlaceReadAsTheirDump) {
  // The explicit length 10 keeps the embedded NUL, which would otherwise end the string early. The
  // total is 1010 bytes, and \xff is not valid UTF-8, so the bytes cannot pass through as JSON
  // text unencoded.
  const std::string bytes = std::string("\x89PNG\r\n\x1a\n\0\xff", 10) + std::string(1000, 'x');
  // Makes an image whose buffer has spare capacity. The string is moved into the result because a
  // copy need not keep that capacity.
  auto roomy = [&](std::size_t cut) {
    std::string data;
    // 1010 bytes become 1348 base64 characters, so 4096 leaves ample room to encode in place.
    data.reserve(4096);
    data.assign(bytes, 0, cut);
    return di::LoadedImage{"image/png", std::move(data), " a \"b\".png ", false};
  };
  // Returns fresh lists on each call. Both ways of building the body consume their images by move,
  // so each needs its own set.
  auto lists = [&] {
    std::vector<std::vector<di::LoadedImage>> out;
    // Lengths 1010, 1009 and 1008 leave remainders 2, 1 and 0 when divided by 3, covering base64
    // with one, two and no padding characters.
    for (std::size_t cut : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
      out.emplace_back();
      out.back().push_back(roomy(cut));
      out.back().push_back({"image/gif", "R0lGOA==", std::nullopt, true});
      out.back().push_back({"image/jpeg", bytes, "  ", false});
    }
    out.emplace_back();
    // A plain copy of the bytes, with no capacity reserved for the longer encoded text.
    out.back().push_back({"image/jpeg", bytes, "tight.jpg", false});
    out.emplace_back();
    // Marked as already encoded although it holds quotes, so it must be escaped, not copied
    // verbatim. The empty file after it covers zero bytes.
    out.back().push_back({"image/gif", "not \"base64\"", "x.gif", true});
    out.back().push_back({"image/jpeg", "", "  ", false});
    out.emplace_back();
    return out;
  };
  // "content" is a null placeholder in the middle of the object. The requestId holds text
  // resembling that member, so the images must land at the real one and not inside a string value.
  const ordered_json request = {{"requestId", "r\"content\":null"}, {"sessionId", "s"},
                                {"mode", "queue"},                  {"content", nullptr},
                                {"clientTimeZone", "Asia/上海"},    {"submittedAttachments", ordered_json::array()}};
  // The stray \xff is invalid UTF-8, on which a plain dump() throws. The expected text is
  // therefore dumped with the replace handler, and the in-place writer has to make the same
  // substitution.
  const std::string prompt = "问 \"data\":null \xff";
  auto expected = lists();
  auto written = lists();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ordered_json whole = request;
    // Assigning to an existing key keeps its position, so "content" stays between "mode" and
    // "clientTimeZone".
    whole["content"] = di::prompt_content(prompt, std::move(expected[i]));
    const ordered_json args = {{"request", whole}};
    // Starting from a non-empty body shows that the arguments are appended and what was there is
    // kept.
    std::string body = "head";
    di::append_prompt_args(body, request, prompt, std::move(written[i]));
    EXPECT_EQ(body, "head" + args.dump(-1, ' ', false, ordered_json::error_handler_t::replace)) << "list " << i;
  }
}

namespace {

// A turn with images, whose host routes provider "p" through the settings.
struct ImageTurn : Turn {
  // By default "p" accepts text only at revision 7, so a turn on p/m needs exactly one mutation.
  // Cases override single replies after construction.
  ImageTurn() {
    replies["llm/listConfigurableProviders"] = reply(ok(kRouted));
    replies["settings/describe"] = reply(ok(describe({{"p", {{"defaultInput", {"text"}}}}}, nullptr, 7)));
    replies["settings/mutate"] = reply(ok(nullptr));
  }
};

}  // namespace

TEST(DshImages, DeclarationAndPromptThroughTheTurn) {
  {
    // A data URL and a workspace file reach the prompt byte for byte; the
    // declaration goes out once before it.
    ImageTurn t;
    // The upper-case extension must still give image/png, while the name sent with the image keeps
    // its case.
    testing_support::write_file(t.user / "shot.PNG", std::string("\x89PNG\r\n\x1a\n\0\x01", 10));
    // The blank inside the base64 and the padding around the path are both deliberate: the prompt
    // must carry R0lGODlh and the name shot.PNG.
    auto events = t.run_with_images({"data:image/gif;base64,R0lG ODlh", " shot.PNG "});
    EXPECT_EQ(error_of(events), "<none>") << kinds(events);
    auto calls = t.calls();
    std::vector<std::string> names;
    for (auto& c : calls) names.push_back(c.first);
    EXPECT_EQ(names, (std::vector<std::string>{"workspace/create", "session/create", "session/selectModel", "settings/describe",
                                               "llm/listConfigurableProviders", "settings/mutate", "session/prompt"}));
    // expectedRevision repeats the 7 from the describe reply, which lets the host refuse the write
    // if the settings changed in between.
    EXPECT_EQ(calls[5].second.dump(),
              R"({"ns":"llm-pi-ai","ops":[{"op":"set","path":["providers","p","defaultInput"],"value":["text","image"]}],"expectedRevision":7})");
    std::string png = util::base64_encode(std::string("\x89PNG\r\n\x1a\n\0\x01", 10));
    EXPECT_EQ(calls[6].second["request"]["content"].dump(),
              R"([{"type":"text","text":"hi there"},{"type":"image","mediaType":"image/gif","data":"R0lGODlh"},{"type":"image","mediaType":"image/png","data":")" +
                  png + R"(","name":"shot.PNG"}])");
  }
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, ordered_json>> replies;
    std::optional<std::string> model;
    std::string error;
    int describes, mutates;
  };
  auto conflict = Turn::reply(refused("settings/conflict", "stale revision"));
  // A conflict is retried once with a fresh describe, hence 2 and 2, and a second conflict ends
  // the turn. A refused provider list does not stop the prompt, it only skips the declaration.
  // "bare" names no provider, so the padded " p " from the catalog is used.
  std::vector<Case> cases = {
      {"one conflict", {{"settings/mutate", {{"sequence", {conflict, Turn::reply(ok(nullptr))}}}}}, "p/m", "<none>", 2, 2},
      {"two conflicts", {{"settings/mutate", conflict}}, "p/m",
       "无法为 p/m 在 DSH llm-pi-ai 路由上声明图片输入：settings/mutate 被拒绝：stale revision", 2, 2},
      {"not writable", {{"settings/describe", Turn::reply(ok(describe(nullptr, nullptr, 7, false)))}}, "p/m",
       "DSH 设置不可写，无法为 `p/m` 声明图片输入。请在本机可写的 DSH host 上配置后重试。", 1, 0},
      // the host's readiness probe is the first describe
      {"describe refused", {{"settings/describe", {{"sequence", {Turn::reply(ok(describe(nullptr, nullptr))), Turn::reply(refused("x", "down"))}}}}}, "p/m",
       "无法读取 DSH 设置为 p/m 声明图片输入：settings/describe 被拒绝：down", 1, 0},
      {"providers refused: nothing declared", {{"llm/listConfigurableProviders", Turn::reply(refused("x", "no"))}}, "p/m",
       "<none>", 1, 0},
      {"catalog asked", {{"session/modelCatalog", Turn::reply(ok({{"default", {{"provider", " p "}, {"model", "m"}}}}))}},
       "bare", "<none>", 1, 1},
      {"catalog of spaces", {{"session/modelCatalog", Turn::reply(ok({{"default", {{"provider", "p"}, {"model", "  "}}}}))}},
       std::nullopt, "DSH 需要先选定模型才能发送图片：host 未报告当前 provider/model", 0, 0},
  };
  for (auto& c : cases) {
    ImageTurn t;
    // Replaces the constructor's reply for that method and leaves the others in place.
    for (auto& [method, r] : c.replies) t.replies[method] = r;
    auto events = t.run_with_images({"data:image/png;base64,iVBORw0KGgo="}, c.model);
    EXPECT_EQ(error_of(events), c.error) << c.label;
    int describes = 0, mutates = 0;
    bool prompted = false;
    for (auto& call : t.calls()) {
      describes += call.first == "settings/describe";
      mutates += call.first == "settings/mutate";
      prompted |= call.first == "session/prompt";
    }
    EXPECT_EQ(describes, c.describes) << c.label;
    EXPECT_EQ(mutates, c.mutates) << c.label;
    // The prompt must go out exactly when no error is expected, so a failed declaration never lets
    // the images through.
    EXPECT_EQ(prompted, c.error == "<none>") << c.label;
  }
}

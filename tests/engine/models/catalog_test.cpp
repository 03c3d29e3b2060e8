// The model catalog's parsers, ordering rules and conversions, and the local
// listing runner against the scripted peer.
#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/models/cli_lists.hpp"
#include "engine/models/helpers.hpp"
#include "engine/models/pi.hpp"
#include "engine/models/probes.hpp"
#include "engine/models/runner.hpp"
#include "engine/models/toml_sources.hpp"
#include "provider_models/provider_models.hpp"
#include "support/scripted_agent.hpp"
#include "support/temp_home.hpp"
#include "util/unicode_class.hpp"

namespace fs = std::filesystem;
namespace models = engine::models;
using models::EngineModel;
using nlohmann::ordered_json;
using testing_support::ScratchDir;

namespace {

// Joins the ids with spaces, so one string comparison checks order, duplicates and length
// together.
std::string ids(const std::vector<EngineModel>& list) {
  std::string out;
  for (auto& m : list) out += (out.empty() ? "" : " ") + m.id;
  return out;
}

// Uses the ordered JSON type, so comparing the text also pins the order of the keys.
std::string dump(const std::vector<EngineModel>& list) {
  ordered_json out = ordered_json::array();
  for (auto& m : list) {
    ordered_json e;
    models::to_json(e, m);
    out.push_back(e);
  }
  return out.dump();
}

EngineModel plain(const std::string& id) { return EngineModel{id, std::nullopt, std::nullopt, "p", std::nullopt}; }

std::vector<EngineModel> plain_list(std::initializer_list<const char*> names) {
  std::vector<EngineModel> out;
  for (auto n : names) out.push_back(plain(n));
  return out;
}

}  // namespace

TEST(ModelCatalog, ListModelsTable) {
  // Columns are split on white space, so alignment does not matter and color codes are removed
  // first. The header, the single word and the provider with a dot yield nothing, while
  // "zürich-ai" is accepted. The second claude-x row is dropped, so 200K stands. "lots" is no
  // number, yet its model stays with a null window. An escape character that opens no known
  // sequence goes alone and leaves "oddesc" intact.
  const std::string text =
      "provider  model            context  max-out\n"
      "anthropic claude-x         200K     64K\n"
      "\x1b[1;32mopenai\x1b[0m    gpt-y  1M\n"
      "google    gem              1.5m\n"
      "local     tiny             4096\n"
      "local     nope             lots\n"
      "my.corp   skipped          1K\n"
      "zürich-ai modell           2k\n"
      "anthropic claude-x         9K\n"
      "\x1b" "oddesc   m   1\n"
      "loneword\n";
  auto list = models::pi::parse_list_models_table(text);
  EXPECT_EQ(dump(list),
            R"([{"id":"anthropic/claude-x","name":null,"provider":"anthropic","contextWindow":200000},)"
            R"({"id":"openai/gpt-y","name":null,"provider":"openai","contextWindow":1000000},)"
            R"({"id":"google/gem","name":null,"provider":"google","contextWindow":1500000},)"
            R"({"id":"local/tiny","name":null,"provider":"local","contextWindow":4096},)"
            R"({"id":"local/nope","name":null,"provider":"local","contextWindow":null},)"
            R"({"id":"zürich-ai/modell","name":null,"provider":"zürich-ai","contextWindow":2000},)"
            R"({"id":"oddesc/m","name":null,"provider":"oddesc","contextWindow":1}])");

  // K multiplies by 1000 and M by 1000000, in either case, and fractions are cut after scaling:
  // "1.5m" is 1500000 and "12.9" is 12. Negative, infinite, NaN and hexadecimal forms are refused,
  // although common number parsers accept them. A value too large for 64 bits, such as "1e30M",
  // stops at the maximum and does not wrap.
  const std::pair<const char*, std::optional<std::uint64_t>> columns[] = {
      {"200K", 200000}, {"1M", 1000000}, {"1.5m", 1500000}, {"0", 0}, {"12.9", 12}, {"-1", std::nullopt},
      {"inf", std::nullopt}, {"nan", std::nullopt}, {"0x10", std::nullopt}, {"K", std::nullopt},
      {"1e30M", UINT64_MAX}, {"abc", std::nullopt}};
  for (auto& [column, want] : columns) EXPECT_EQ(models::pi::parse_context_column(column), want) << column;
  // Letters of other scripts count as letters here. The text must not be empty, and each character
  // outside letters and digits must be in the given set, which is why the dot fails.
  EXPECT_TRUE(util::is_letters_digits_or("日本語2", "-_"));
  EXPECT_FALSE(util::is_letters_digits_or("a.b", "-_"));
  EXPECT_FALSE(util::is_letters_digits_or("", "-_"));
}

TEST(ModelCatalog, PiJsonListingAndModelsFile) {
  // The selector is the id when there is one; otherwise provider and id are joined with a slash,
  // or the id stands alone without a provider. Duplicates are judged on that final id, so "dup"
  // falls to the first entry's selector. An empty name is kept, a negative window becomes null,
  // and entries with neither a usable selector nor a string id are dropped.
  auto list = models::pi::parse_models_json(R"({"models":[
      {"provider":"anthropic","id":"claude-x","selector":"anthropic/claude-x","name":"Claude X","contextWindow":200000},
      {"provider":"anthropic","id":"dup","selector":"anthropic/claude-x","name":"second"},
      {"provider":"openai","id":"gpt-y","name":"","contextWindow":-5},
      {"id":"bare"},
      {"provider":"p","selector":""},
      {"provider":"p","id":7}]})");
  ASSERT_TRUE(list);
  EXPECT_EQ(dump(*list),
            R"([{"id":"anthropic/claude-x","name":"Claude X","provider":"anthropic","contextWindow":200000},)"
            R"({"id":"openai/gpt-y","name":"","provider":"openai","contextWindow":null},)"
            R"({"id":"bare","name":null,"provider":"","contextWindow":null}])");
  // Text that is not JSON, or a "models" that is not an array, gives no value at all, which
  // callers can tell apart from an empty list.
  EXPECT_FALSE(models::pi::parse_models_json("not json"));
  EXPECT_FALSE(models::pi::parse_models_json(R"({"models":{}})"));

  // Providers keep the document's order, so zed comes before alpha. Ids and names are trimmed, a
  // blank name becomes null and a model without an id is dropped. Unlike the JSON listing above,
  // repeated ids are kept, as the two alpha/m1 entries show. A "models" that is an object adds
  // nothing.
  auto document = ordered_json::parse(R"({"providers":{
      "zed":{"models":[{"id":" m1 ","name":" One ","contextWindow":1000},{"id":""},{"name":"no id"},{"id":"m2","name":" "}]},
      "alpha":{"models":[{"id":"m1"},{"id":"m1"}]},
      "empty":{"models":{}}}})");
  EXPECT_EQ(dump(models::pi::models_from_document(document)),
            R"([{"id":"zed/m1","name":"One","provider":"zed","contextWindow":1000},)"
            R"({"id":"zed/m2","name":null,"provider":"zed","contextWindow":null},)"
            R"({"id":"alpha/m1","name":null,"provider":"alpha","contextWindow":null},)"
            R"({"id":"alpha/m1","name":null,"provider":"alpha","contextWindow":null}])");

  // Only the first list is consulted for what is missing: a/x is left out because it is there
  // already, but b/y is appended twice since the additions are not compared with each other.
  auto merged = models::pi::append_missing(plain_list({"a/x"}), plain_list({"a/x", "b/y", "b/y"}));
  EXPECT_EQ(ids(merged), "a/x b/y b/y");
  EXPECT_EQ(ids(models::pi::append_missing({}, plain_list({"q"}))), "q");
}

TEST(ModelCatalog, OrderingHelpers) {
  auto list = plain_list({"a", "b", "c", "b"});
  // Only the first match moves, and the others keep their order: "a b c b" becomes "b a c b". An
  // unknown id or no id leaves the list as it is.
  models::move_to_front(list, "b");
  EXPECT_EQ(ids(list), "b a c b");
  models::move_to_front(list, "zz");
  models::move_to_front(list, std::nullopt);
  EXPECT_EQ(ids(list), "b a c b");

  auto with = plain_list({"a", "b", "c"});
  models::with_default_first(with, plain("a"));
  EXPECT_EQ(ids(with), "a b c");
  // When the list already holds the default's id, its own entry moves to the front and the default
  // record is discarded, so the name "kept" survives. Only a default that is absent from the list
  // is inserted, as "new" is below.
  auto own = plain_list({"a", "b"});
  own[1].name = "kept";
  auto def = plain("b");
  def.name = "dropped";
  models::with_default_first(own, def);
  EXPECT_EQ(ids(own), "b a");
  EXPECT_EQ(own[0].name, std::optional<std::string>("kept"));
  models::with_default_first(own, plain("new"));
  EXPECT_EQ(ids(own), "new b a");
  models::with_default_first(own, std::nullopt);
  EXPECT_EQ(ids(own), "new b a");
  EXPECT_EQ(ids(models::default_alone(plain("d"))), "d");
  EXPECT_TRUE(models::default_alone(std::nullopt).empty());

  // A variable holding only white space is treated like one that is not set, so callers need no
  // separate check for blank values.
  std::map<std::string, std::string> env{{"A", "  v \t"}, {"B", "   "}};
  EXPECT_EQ(models::env_lookup_trimmed(env, "A"), std::optional<std::string>("v"));
  EXPECT_EQ(models::env_lookup_trimmed(env, "B"), std::nullopt);
  EXPECT_EQ(models::env_lookup_trimmed(env, "C"), std::nullopt);
  ScratchDir dir("canonical");
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  // The links and the ".." are resolved on disk. A path that cannot be resolved, like the one
  // below, is returned exactly as given, so the caller always has a path to use.
  EXPECT_EQ(models::canonical_or_given_path(dir / "link" / ".." / "link"), fs::canonical(dir / "real"));
  EXPECT_EQ(models::canonical_or_given_path(dir / "missing" / "x"), dir / "missing" / "x");
}

TEST(ModelCatalog, AgyAndOpencodeListings) {
  // Id and name are separated by a tab; lines without one and ids with a space inside are skipped.
  // A name equal to the id is stored as null, and the first of two equal ids wins. The provider is
  // derived from the id without regard to case: "GPT-z" and "o3-mini" both give openai.
  auto agy = models::agy::parse_models_output(
      "  gemini-x\tGemini X  \nno tab here\nwith space\tName\nclaude-y\tclaude-y\nGPT-z\tGPT-z\ngemini-x\tAgain\no3-mini\tO3\n");
  EXPECT_EQ(dump(agy),
            R"([{"id":"gemini-x","name":"Gemini X","provider":"google","contextWindow":null},)"
            R"({"id":"claude-y","name":null,"provider":"anthropic","contextWindow":null},)"
            R"({"id":"GPT-z","name":null,"provider":"openai","contextWindow":null},)"
            R"({"id":"o3-mini","name":"O3","provider":"openai","contextWindow":null}])");
  EXPECT_EQ(models::agy::builtin_models().size(), 8u);
  EXPECT_EQ(models::agy::builtin_models()[5].provider, "anthropic");

  // The provider/model token may stand anywhere in a line, so "x y/z-9-beta" yields "y/z-9-beta"
  // and a trailing "(beta)" is ignored. Lines in which no word has a slash give nothing.
  auto oc = models::opencode::parse_models_output(
      "\x1b[1mopencode/big-pickle\x1b[0m\nnot a model\n  anthropic/claude-sonnet-4-5 (beta)\n"
      "\x1b]keep\n openai/gpt-5.1 \nopenai/gpt-5.3-codex\nx y/z-9-beta\n");
  // openai/gpt-5.3-codex is the preferred id and moves from fourth place to the front, while the
  // rest keep the order of the output.
  EXPECT_EQ(ids(oc), "openai/gpt-5.3-codex opencode/big-pickle anthropic/claude-sonnet-4-5 openai/gpt-5.1 y/z-9-beta");
  // Each part of the model name between hyphens gets a capital first letter, and parts that start
  // with a digit stay as they are. The provider has a special spelling only for some, such as
  // "OpenAI" and "OpenCode"; "anthropic" and "y" are left unchanged.
  EXPECT_EQ(oc[0].name, std::optional<std::string>("OpenAI/Gpt-5.3-Codex"));
  EXPECT_EQ(oc[1].name, std::optional<std::string>("OpenCode/Big-Pickle"));
  EXPECT_EQ(oc[2].name, std::optional<std::string>("anthropic/Claude-Sonnet-4-5"));
  EXPECT_EQ(oc[4].name, std::optional<std::string>("y/Z-9-Beta"));
  EXPECT_EQ(oc[4].provider, "y");
  // Without the preferred id, the first "openai/" entry comes first; without any, the order stays.
  EXPECT_EQ(ids(models::opencode::parse_models_output("a/b\nopenai/one\nopenai/two\n")), "openai/one a/b openai/two");
  EXPECT_EQ(ids(models::opencode::parse_models_output("b/b\na/a\n")), "b/b a/a");
  auto builtin = models::opencode::builtin_models();
  ASSERT_EQ(builtin.size(), 17u);
  EXPECT_EQ(dump({builtin[0]}), R"([{"id":"opencode/big-pickle","name":"Big Pickle","provider":"opencode","contextWindow":null}])");
  EXPECT_EQ(builtin[16].provider, "anthropic");
}

TEST(ModelCatalog, TomlReaders) {
  // The reader works line by line, not as a full TOML parser. A section header ends the search, so
  // a key below it is not found. An unquoted, empty or unclosed value is passed over and the next
  // line with the key is tried. The whole key must match, so "models" does not count as "model".
  // Values are trimmed, and a value ends at the first matching quote.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"model = \"gpt-x\"\n", "gpt-x"},
      {"model = 'single'\n", "single"},
      {"  model   =   \"  padded  \"  # note\n", "padded"},
      {"[profile]\nmodel = \"below-header\"\n", std::nullopt},
      {"model = unquoted\n", std::nullopt},
      {"model = \"\"\nmodel = \"second\"\n", "second"},
      {"model = \"open\nmodel = 'next'\n", "next"},
      {"models = \"other key\"\n", std::nullopt},
      {"model = \"a\\\"b\"\n", "a\\"},
  };
  for (auto& [text, want] : cases) EXPECT_EQ(models::toml_top_level_string(text, "model"), want) << text;

  // The name and window keys are lists tried in order until one has a usable value. For k2 the
  // numeric display_name gives way to "K2 Turbo"; for zeta the text "big" gives way to 128000.
  const models::TomlModelKeys kimi{{"display_name", "model"}, {"max_context_size", "context_window"}, "provider"};
  auto list = models::toml_text_models(R"(
default_model = "k2"
[models.zeta]
display_name = "  Zeta  "
max_context_size = "big"
context_window = 128000
provider = "moonshot"
[models.alpha]
model = "alpha"
max_context_size = -1
[models.k2]
display_name = 5
model = "K2 Turbo"
scalar = 1
)",
                                       "models", "kimi", kimi);
  // The models come out sorted by key, not in the order of the text, and default_model does not
  // move k2 to the front. alpha's name equals its id and becomes null, as does its negative
  // window. A missing provider falls back to the one passed in.
  EXPECT_EQ(dump(list),
            R"([{"id":"alpha","name":null,"provider":"kimi","contextWindow":null},)"
            R"({"id":"k2","name":"K2 Turbo","provider":"kimi","contextWindow":null},)"
            R"({"id":"zeta","name":"Zeta","provider":"moonshot","contextWindow":128000}])");
  // A value of the wrong type and text that is not TOML both give an empty list, so the caller
  // sees no difference between them and a file without models.
  EXPECT_TRUE(models::toml_text_models("models = 3\n", "models", "kimi", kimi).empty());
  EXPECT_TRUE(models::toml_text_models("not [ toml", "models", "kimi", kimi).empty());
  // With no provider key named, each entry takes the provider passed in. A value under the section
  // that is not a table still counts as a model by its key alone, hence the entry "scalar".
  const models::TomlModelKeys grok{{"name"}, {"context_window"}, std::nullopt};
  auto g = models::toml_text_models("[model.grok-4]\nname = \"grok-4\"\n[model]\nscalar = 2\n", "model", "grok", grok);
  EXPECT_EQ(dump(g), R"([{"id":"grok-4","name":null,"provider":"grok","contextWindow":null},)"
                     R"({"id":"scalar","name":null,"provider":"grok","contextWindow":null}])");
}

TEST(ModelCatalog, CodexAndKimiListings) {
  // Only entries whose visibility is "list" pass, and of two equal slugs the first is kept. An
  // empty display name stays empty, while one that is not a string becomes null, as does a
  // negative window.
  auto codex = models::codex::parse_debug_models(R"({"models":[
      {"slug":"gpt-a","display_name":"GPT A","visibility":"list","context_window":272000},
      {"slug":"gpt-hidden","visibility":"hide"},
      {"slug":"gpt-a","display_name":"again","visibility":"list"},
      {"slug":"","visibility":"list"},
      {"slug":"gpt-b","display_name":"","visibility":"list","context_window":-1},
      {"slug":"gpt-c","display_name":3,"visibility":"list"}]})");
  ASSERT_TRUE(codex);
  EXPECT_EQ(dump(*codex), R"([{"id":"gpt-a","name":"GPT A","provider":"codex","contextWindow":272000},)"
                          R"({"id":"gpt-b","name":"","provider":"codex","contextWindow":null},)"
                          R"({"id":"gpt-c","name":null,"provider":"codex","contextWindow":null}])");
  EXPECT_FALSE(models::codex::parse_debug_models(R"({"models":{"slug":"x"}})"));
  EXPECT_FALSE(models::codex::parse_debug_models("{"));
  auto builtin = models::codex::builtin_models();
  // The description sits between name and provider and is written only when set, which is why the
  // other listings show no such key.
  EXPECT_EQ(dump(builtin),
            R"([{"id":"gpt-6.1-sol","name":"GPT-6.1","description":"推荐 · 综合能力最强","provider":"orvane","contextWindow":null},)"
            R"({"id":"gpt-6","name":"GPT-6","description":"快速 · 日常够用","provider":"orvane","contextWindow":null},)"
            R"({"id":"gpt-5.6-sol","name":"GPT-5.6 Sol","description":"深度 · 复杂推理","provider":"orvane","contextWindow":null},)"
            R"({"id":"gpt-5.6","name":"GPT-5.6","description":"稳定 · 经典版本","provider":"orvane","contextWindow":null}])");

  // The models form an object keyed by id and keep the document's order, z-model before a-model.
  // An entry that is not an object, like b, is still listed with just its id. A missing provider
  // becomes "kimi".
  auto kimi = models::kimi::parse_provider_list(
      R"({"models":{"z-model":{"displayName":"Z","provider":"moonshot","maxContextSize":262144},"a-model":{"maxContextSize":"x"},"b":3}})");
  EXPECT_EQ(dump(kimi), R"([{"id":"z-model","name":"Z","provider":"moonshot","contextWindow":262144},)"
                        R"({"id":"a-model","name":null,"provider":"kimi","contextWindow":null},)"
                        R"({"id":"b","name":null,"provider":"kimi","contextWindow":null}])");
  // Unlike the codex parser, this one answers malformed input with an empty list, so failure and
  // emptiness look the same to its caller.
  EXPECT_TRUE(models::kimi::parse_provider_list(R"({"models":[]})").empty());
  EXPECT_TRUE(models::kimi::parse_provider_list("oops").empty());
}

TEST(ModelCatalog, ProbeConversions) {
  // The last field marks the session's current model, which moves to the front while the others
  // keep their order. The provider is the engine name passed in, so one conversion can serve more
  // than one engine.
  std::vector<engine::acp::AcpSessionModel> session{{"m1", "One", false}, {"m2", std::nullopt, false}, {"m3", "Three", true}};
  EXPECT_EQ(dump(models::qoder::session_entries("qoder-cn", session)),
            R"([{"id":"m3","name":"Three","provider":"qoder-cn","contextWindow":null},)"
            R"({"id":"m1","name":"One","provider":"qoder-cn","contextWindow":null},)"
            R"({"id":"m2","name":null,"provider":"qoder-cn","contextWindow":null}])");
  EXPECT_EQ(dump(models::minimax::builtin_models()),
            R"([{"id":"minimax/MiniMax-M3","name":"MiniMax-M3","provider":"minimax","contextWindow":null},)"
            R"({"id":"minimax/MiniMax-M2.7","name":"MiniMax-M2.7","provider":"minimax","contextWindow":null},)"
            R"({"id":"minimax/MiniMax-M2.7-highspeed","name":"MiniMax-M2.7-highspeed","provider":"minimax","contextWindow":null}])");

  auto five = ordered_json::parse(R"({"groups":[
      {"id":" ds ","models":[{"id":"a","name":"a"},{"id":"b","name":" B ","description":" fast "}]},
      {"id":"ot","models":[{"id":"c"},{"id":"d","default":true},{"id":" "},{"id":"e","description":"  "}]}],
      "default":{"provider":" ot ","model":"c"}})");
  // The groups are flattened to ds/a ds/b ot/c ot/d ot/e and then rotated until the default leads,
  // so what stood before it goes to the end. The default's provider and the group ids are trimmed
  // before they are compared. The default record decides here, ahead of the flag on ot/d.
  auto rotated = models::dsh::catalog_models(five, &five["default"]);
  EXPECT_EQ(ids(rotated), "ot/c ot/d ot/e ds/a ds/b");
  EXPECT_EQ(dump({rotated[4]}), R"([{"id":"ds/b","name":"B","description":"fast","provider":"ds","contextWindow":null}])");
  // A name equal to the id is dropped, and so is a blank description, whereas " B " survives as
  // "B" because it differs from "b" in case.
  EXPECT_EQ(rotated[3].name, std::nullopt);
  EXPECT_FALSE(rotated[2].description);
  // No default record: the first model flagged default comes first.
  auto flagged = ordered_json::parse(R"({"groups":[{"models":[{"id":"x"},{"id":"y","default":true},{"id":"z","default":true}]},
      {"id":5,"models":[{"id":"w"}]},{"id":"nomodels"}]})");
  // Flattened, the list is x y z w; rotating to y, the first flagged, puts x last and lets the
  // second flag have no effect. A group whose id is missing or not a string goes under "unknown".
  EXPECT_EQ(ids(models::dsh::catalog_models(flagged, nullptr)), "unknown/y unknown/z unknown/w unknown/x");
  auto bad_default = ordered_json::parse(R"({"provider":"ot","model":" "})");
  // A blank model makes the default record unusable, so the flagged ot/d leads instead. ot/c ends
  // up last, which shows a rotation and not a move of one entry.
  EXPECT_EQ(ids(models::dsh::catalog_models(five, &bad_default)), "ot/d ot/e ds/a ds/b ot/c");
  EXPECT_TRUE(models::dsh::catalog_models(ordered_json::parse(R"({"groups":{}})"), nullptr).empty());
}

TEST(ModelCatalog, ProviderCandidatesAndIds) {
  using provider_models::candidate_urls;
  // The candidates are in order of preference. The base with /v1/models comes first, then the base
  // with /models if it ends in /v1, then the base without a trailing /anthropic, then the bare
  // host. A repeated address is listed once. The host form drops the scheme's default port, 443 or
  // 80, but keeps 8443. Text that is no URL gets no host form, and a base that is empty after
  // trimming gets no candidates.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"https://api.example.com", {"https://api.example.com/v1/models"}},
      {"  https://api.example.com///  ", {"https://api.example.com/v1/models"}},
      {"https://api.example.com/v1", {"https://api.example.com/v1/v1/models", "https://api.example.com/v1/models"}},
      {"https://h.example/x/v1/", {"https://h.example/x/v1/v1/models", "https://h.example/x/v1/models", "https://h.example/v1/models"}},
      {"https://h.example/anthropic", {"https://h.example/anthropic/v1/models", "https://h.example/v1/models"}},
      {"https://h.example/api/anthropic", {"https://h.example/api/anthropic/v1/models", "https://h.example/api/v1/models", "https://h.example/v1/models"}},
      {"http://127.0.0.1:8080/v1", {"http://127.0.0.1:8080/v1/v1/models", "http://127.0.0.1:8080/v1/models"}},
      {"https://h.example:443/base", {"https://h.example:443/base/v1/models", "https://h.example/v1/models"}},
      {"http://h.example:80", {"http://h.example:80/v1/models", "http://h.example/v1/models"}},
      {"https://h.example:8443/p", {"https://h.example:8443/p/v1/models", "https://h.example:8443/v1/models"}},
      {"not a url/v1", {"not a url/v1/v1/models", "not a url/v1/models"}},
      {"///", {}},
  };
  for (auto& [base, want] : cases) EXPECT_EQ(candidate_urls(base), want) << base;

  using provider_models::extract_model_ids;
  // Entries may be objects with an id or plain strings. Ids are trimmed before duplicates are
  // removed, so " m1 " and "m1" count once; empty strings, numbers and objects without an id are
  // skipped.
  EXPECT_EQ(extract_model_ids(nlohmann::json::parse(R"({"data":[{"id":" m1 "},{"id":"m1"},{"name":"x"},"m2","",3]})")),
            (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(extract_model_ids(nlohmann::json::parse(R"(["a","b","a"])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(extract_model_ids(nlohmann::json::parse(R"({"models":["a","b"]})")), (std::vector<std::string>{"a", "b"}));
  // A "data" that is not an array does not end the search; the list under "models" is used
  // instead.
  EXPECT_EQ(extract_model_ids(nlohmann::json::parse(R"({"data":{},"models":[{"id":"m"}]})")), (std::vector<std::string>{"m"}));
  EXPECT_TRUE(extract_model_ids(nlohmann::json::parse(R"({"object":"list"})")).empty());
}

namespace {

using testing_support::install_peer;
using testing_support::peer_records;

// Running, as opposed to gone or a zombie nobody has reaped yet.
bool alive(long pid) { return !testing_support::process_gone(pid); }

}  // namespace

TEST(ModelCatalog, LocalRunner) {
  ScratchDir dir("model-runner");
  // A step with "when" runs only for those arguments, so "other" is never printed in this run. The
  // expected output holds stdout alone, without the noise from stderr, and adds no line break
  // after the last piece.
  auto ok = install_peer(dir.path(), "lister", {{{"out", "first"}, {"when", {"models", "--json"}}},
                                         {{"raw", "no line end"}, {"when", {"models", "--json"}}},
                                         {{"err", "noise on stderr"}},
                                         {{"out", "other"}, {"when", {"other"}}}});
  auto out = models::run_model_command(ok.string(), {"models", "--json"}, "models --json");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "first\nno line end");
  auto started = peer_records(ok);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["args"], nlohmann::json({"models", "--json"}));
  // PATH: the program's own folder first.
  EXPECT_EQ(started[0]["env"]["PATH"].get<std::string>().rfind(dir.path().string() + ":", 0), 0u);

  auto failing = install_peer(dir.path(), "failing", {{{"out", "partial"}}, {{"exit", 3}}});
  // A nonzero exit is a failure even though something was printed, and the partial output is not
  // returned as a result. The third argument is a label for the error text, not part of the
  // command: no arguments are passed here.
  auto failed = models::run_model_command(failing.string(), {}, "provider list");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("provider list"), std::string::npos) << failed.error();
  EXPECT_FALSE(models::run_model_command((dir / "missing").string(), {}, "models"));

  // A listing that never ends: abandoned at the limit, its whole tree killed.
  auto hanging = install_peer(dir.path(), "hanging", {{{"grandchild", 60000}}, {{"sleep", 60000}}});
  // The steady clock is not affected by changes to the system time. Five seconds leaves a slow
  // machine ample room beyond the 400 ms limit and is still far below the 60 seconds the script
  // would take.
  auto begun = std::chrono::steady_clock::now();
  auto timed = models::run_model_command(hanging.string(), {}, "models", std::chrono::milliseconds(400));
  EXPECT_FALSE(timed);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  auto hung = peer_records(hanging);
  ASSERT_EQ(hung.size(), 2u);
  // Killed processes may take a moment to disappear, so this polls up to 200 times, 10 ms apart,
  // about two seconds in all. The first record carries the program's own pid and the second that
  // of its child; both must be gone.
  for (int i = 0; i < 200 && (alive(hung[0]["pid"]) || alive(hung[1]["grandchild"])); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive(hung[0]["pid"]));
  EXPECT_FALSE(alive(hung[1]["grandchild"]));
}

TEST(ModelCatalog, RemoteClaudeSettingsOutput) {
  // The output is cut at the first separator only, so a later one stays inside the second part.
  auto [settings, local] = models::claude::split_remote_settings(R"({"model":"a"}=SEP={"model":"b"}=SEP=x)", "=SEP=");
  EXPECT_EQ(settings, R"({"model":"a"})");
  EXPECT_EQ(local, R"({"model":"b"}=SEP=x)");
  // Without the separator the whole output is settings.json.
  auto [whole, none] = models::claude::split_remote_settings(R"({"env":{"ANTHROPIC_MODEL":"m"}})", "=SEP=");
  EXPECT_EQ(whole, R"({"env":{"ANTHROPIC_MODEL":"m"}})");
  EXPECT_EQ(none, "");
  auto list = models::claude::remote_claude_models(whole, none);
  ASSERT_EQ(list.size(), 5u);
  // The description names the model found under ANTHROPIC_MODEL in the env block. The local text
  // is empty here, so an empty second part must be accepted as having no settings.
  EXPECT_EQ(list[0].description, std::optional<std::string>("Use the default model (currently m)"));
  EXPECT_FALSE(list[1].description);
}

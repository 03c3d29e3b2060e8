// The pi-family models files: the check both the settings page and the model
// catalog apply, and the two commands through the bridge.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/bridge_desk.hpp"
#include "engine/agents/pi_family/auth.hpp"
#include "engine/models/pi.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/fake_model_api.hpp"
#include "support/temp_home.hpp"
#include "support/peers.hpp"

namespace {

namespace fs = std::filesystem;
namespace pfa = engine::pi_family_auth;
using nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::write_file;

struct HomeEnv {
  explicit HomeEnv(const fs::path& home) {
    platform::env::set("HOME", home.string());
    platform::env::unset("PI_CODING_AGENT_DIR");
  }
  ~HomeEnv() {
    platform::env::reset("HOME");
    platform::env::reset("PI_CODING_AGENT_DIR");
  }
};

// The texts the settings page starts from, as the user sees them.
std::string json_template() {
  std::string t;
  t += "{\n";
  t += "  \"providers\": {\n";
  t += "    \"my-relay\": {\n";
  t += "      \"baseUrl\": \"https://relay.example.com/v1\",\n";
  t += "      // api type: openai-completions | openai-responses | anthropic-messages | google-generative-ai\n";
  t += "      \"api\": \"openai-responses\",\n";
  t += "      // prefer an env var reference; literal keys and !command (e.g. !op read 'op://vault/item') also work\n";
  t += "      \"apiKey\": \"$MY_RELAY_API_KEY\",\n";
  t += "      \"models\": [\n";
  t += "        {\n";
  t += "          \"id\": \"grok-4.6\",\n";
  t += "          \"name\": \"Grok 4.6 (relay)\",\n";
  t += "          \"reasoning\": true,\n";
  t += "          \"input\": [\"text\", \"image\"],\n";
  t += "          \"contextWindow\": 500000,\n";
  t += "          \"maxTokens\": 500000\n";
  t += "        }\n";
  t += "      ]\n";
  t += "    }\n";
  t += "  }\n";
  t += "}\n";
  return t;
}

std::string yaml_template() {
  std::string t;
  t += "providers:\n";
  t += "  my-relay:\n";
  t += "    baseUrl: https://relay.example.com/v1\n";
  t += "    # api type: openai-completions | openai-responses | anthropic-messages | google-generative-ai\n";
  t += "    api: openai-completions\n";
  t += "    # prefer an env var reference; literal keys also work\n";
  t += "    apiKey: $MY_RELAY_API_KEY\n";
  t += "    models:\n";
  t += "      - id: grok-4.6\n";
  t += "        name: Grok 4.6 (relay)\n";
  t += "        reasoning: true\n";
  t += "        input: [text, image]\n";
  t += "        contextWindow: 500000\n";
  t += "        maxTokens: 500000\n";
  return t;
}

}  // namespace

TEST(PiFamilyModelsFiles, TheCheck) {
  const std::string invalid_json = "[PI_FAMILY_MODELS_INVALID] models.json is not valid JSON: ";
  const std::string invalid_yaml = "[PI_FAMILY_MODELS_INVALID] models.yml is not valid YAML: ";
  struct Case {
    const char* engine;
    std::string text;
    std::string expected;  // the parsed value compactly, or the start of the message
  };
  const Case cases[] = {
      {"pi", "{}", "{}"},
      {"pi", "{\"a\": 1 // one\n, \"b\": /* two */ 2}", R"({"a":1,"b":2})"},
      {"pi", "// head\n{\"providers\": {\"r\": {\"baseUrl\": \"https://h//x\", \"models\": []}}}\n// tail",
       R"({"providers":{"r":{"baseUrl":"https://h//x","models":[]}}})"},
      {"pi", R"({"s": "a \"/* not a comment */\" b"})", R"({"s":"a \"/* not a comment */\" b"})"},
      {"pi", "{\"a\": 1} /* never closed", R"({"a":1})"},
      {"pi", "{\"a\": /*/ 1 */ 2}", R"({"a":2})"},
      {"pi", "{\"a\": 1 /* open", invalid_json},
      {"pi", "{\"a\": 1,}", invalid_json},
      {"pi", "{\"a\": 1 / 2}", invalid_json},  // a lone slash stays
      {"pi", "[]", "[PI_FAMILY_MODELS_SHAPE] root must be a mapping"},
      {"pi", R"({"providers": []})", "[PI_FAMILY_MODELS_SHAPE] providers must be a mapping (providerId → config)"},
      {"pi", R"({"providers": {"a": {}, "b": 1}})", "[PI_FAMILY_MODELS_SHAPE] providers.b must be a mapping"},
      {"pi", R"({"providers": {"a": {"models": {}}}})", "[PI_FAMILY_MODELS_SHAPE] providers.a.models must be a list"},
      {"pi", R"({"providers": {"a": {"models": [{"id": "x"}, {"name": "n"}]}}})",
       "[PI_FAMILY_MODELS_SHAPE] providers.a.models[1] needs a string id"},
      {"pi", R"({"providers": {"a": {"models": [{"id": 7}]}}})",
       "[PI_FAMILY_MODELS_SHAPE] providers.a.models[0] needs a string id"},
      {"pi", R"({"other": true})", R"({"other":true})"},
      {"omp", "providers:\n  a:\n    models:\n      - id: 123\n",
       "[PI_FAMILY_MODELS_SHAPE] providers.a.models[0] needs a string id"},
      {"omp", "providers:\n  a:\n    models:\n      - id: \"123\"\n", R"({"providers":{"a":{"models":[{"id":"123"}]}}})"},
      {"omp", "providers:\n  a:\n    models:\n      - id: null\n",
       "[PI_FAMILY_MODELS_SHAPE] providers.a.models[0] needs a string id"},
      {"omp", "? [a, b]\n: 1\n", invalid_yaml},
      {"omp", "a: [1\n", invalid_yaml},
      {"omp", "- 1\n", "[PI_FAMILY_MODELS_SHAPE] root must be a mapping"},
      {"omp", "z: 1\na: 2\n", R"({"z":1,"a":2})"},
      {"omp",
       "n: ~\nb: True\nf: FALSE\ni: -12\no: 0o17\nh: 0x1F\nx: 1.5e3\ns: 'true'\np: .inf\nt: yes\nbig: "
       "123456789012345678901234567890\n",
       R"({"n":null,"b":true,"f":false,"i":-12,"o":15,"h":31,"x":1500.0,"s":"true","p":".inf","t":"yes","big":1.2345678901234568e+29})"},
      {"omp", "a: &x {k: 1}\nb: *x\n", R"({"a":{"k":1},"b":{"k":1}})"},
  };
  for (auto& c : cases) {
    auto r = pfa::validate_models_config(c.engine, c.text);
    if (r)
      EXPECT_EQ(r->dump(), c.expected) << c.text;
    else
      EXPECT_TRUE(r.error().starts_with(c.expected) && (c.expected.back() == ' ' || r.error() == c.expected))
          << c.text << " -> " << r.error();
  }
  EXPECT_EQ(pfa::strip_json_comments("a/*/b*/c//d\ne\"//\\\"/*\"/"), "ac\ne\"//\\\"/*\"/");
}

TEST(PiFamilyModelsFiles, ReadAndWriteThroughTheBridge) {
  engine_test::Desk desk;
  HomeEnv env(desk.home.path());
  engine_test::Channel channel(desk.bridge->port(), desk.bridge->token());
  auto ok = [&](const std::string& cmd, const ordered_json& args) {
    auto r = channel.call(cmd, args);
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r["payload"];
  };
  const auto pi_file = desk.home / ".pi/agent/models.json";
  const auto omp_file = desk.home / ".omp/agent/models.yml";

  for (auto [engine, file, format, tmpl] : {std::tuple{"pi", pi_file, "json", json_template()},
                                           std::tuple{"omp", omp_file, "yaml", yaml_template()}}) {
    auto r = ok("pi_family_models_config_read", {{"engine", engine}});
    EXPECT_EQ(r["file"], (ordered_json{{"path", file.string()}, {"format", format}, {"exists", false}}));
    EXPECT_TRUE(r["text"].is_null());
    EXPECT_EQ(r["template"], tmpl);
    EXPECT_EQ(r["providers"], ordered_json::array());
    EXPECT_TRUE(r["parseError"].is_null());
    // The template is itself a valid file.
    EXPECT_TRUE(pfa::validate_models_config(engine, tmpl)) << engine;
  }

  // Writing into a missing folder creates it; the text is stored as given.
  const std::string commented =
      "{\n  // relays\n  \"providers\": {\n    \"zeta\": {\"models\": [{\"id\": \"z1\"}, {\"id\": \"z2\"}], \"apiKey\": "
      "\"   \"},\n    /* the office one */\n    \"Alpha\": {\"name\": \"A\", \"baseUrl\": \"https://a//v1\", "
      "\"api\": \"anthropic-messages\", \"apiKey\": \"$A\"},\n    \"beta\": {\"name\": 5, \"apiKey\": 5, \"models\": "
      "\"x\"}\n  }\n}\n";
  auto invalid = channel.call("pi_family_models_config_write", {{"engine", "pi"}, {"text", commented}});
  EXPECT_EQ(invalid["error"], "[PI_FAMILY_MODELS_SHAPE] providers.beta.models must be a list");
  EXPECT_FALSE(fs::exists(pi_file));
  std::string valid = commented;
  valid.replace(valid.find("\"models\": \"x\""), 13, "\"models\": []");
  ok("pi_family_models_config_write", {{"engine", "pi"}, {"text", valid}});
  EXPECT_EQ(read_file(pi_file), valid);
  struct ::stat st {};
  ::stat(pi_file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto r = ok("pi_family_models_config_read", {{"engine", "pi"}});
  EXPECT_EQ(r["file"]["exists"], true);
  EXPECT_EQ(r["text"], valid);
  EXPECT_TRUE(r["parseError"].is_null());
  EXPECT_EQ(r["providers"].dump(),
            R"([{"id":"Alpha","name":"A","baseUrl":"https://a//v1","api":"anthropic-messages","modelCount":0,"hasApiKey":true},)"
            R"({"id":"beta","name":null,"baseUrl":null,"api":null,"modelCount":0,"hasApiKey":false},)"
            R"({"id":"zeta","name":null,"baseUrl":null,"api":null,"modelCount":2,"hasApiKey":false}])");

  // An invalid write leaves the file byte for byte.
  auto refused = channel.call("pi_family_models_config_write", {{"engine", "pi"}, {"text", "{\"providers\": 1,}"}});
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("[PI_FAMILY_MODELS_INVALID] models.json is not valid JSON"));
  EXPECT_EQ(read_file(pi_file), valid);

  // What cannot be parsed comes back beside the text; blank text is not parsed.
  for (auto [text, error] : {std::pair<std::string, bool>{"{\"a\":", true}, {"  \n\t", false}}) {
    write_file(omp_file, text);
    auto read = ok("pi_family_models_config_read", {{"engine", "omp"}});
    EXPECT_EQ(read["text"], text);
    EXPECT_EQ(read["parseError"].is_string(), error) << read.dump();
    EXPECT_EQ(read["providers"], ordered_json::array());
  }
  ok("pi_family_models_config_write", {{"engine", "omp"}, {"text", yaml_template()}});
  auto omp = ok("pi_family_models_config_read", {{"engine", "omp"}});
  EXPECT_EQ(omp["providers"].dump(),
            R"([{"id":"my-relay","name":null,"baseUrl":"https://relay.example.com/v1","api":"openai-completions","modelCount":1,"hasApiKey":true}])");

  // The catalog's stand-by list reads the same commented file, in file order.
  auto models = engine::models::pi::models_file_models("pi");
  ASSERT_TRUE(models) << models.error();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].id, "zeta/z1");
  EXPECT_EQ((*models)[1].id, "zeta/z2");
}

// The pinned pi reads the files the desk wrote: a commented models.json that
// points a known provider at the loopback fake and adds a provider of its own,
// and the key set for that known provider.
TEST(PiFamilyModelsFiles, ThePinnedPiReadsWhatTheDeskWrote) {
  auto pi = testing_support::pinned_cli("pi");
  if (!pi) ORVANE_SKIP_WITHOUT_PEER() << testing_support::pinned_cli_missing("pi");
  testing_support::ScratchDir home("pi-real-home");
  HomeEnv env(home.path());
  testing_support::FakeModelApi api(
      nlohmann::json::parse(R"({"replies": [], "default": {"blocks": [{"text": "hello from the fake"}]}})"));
  const std::string text = "{\n  // the office relay stands in for the provider's own service\n  \"providers\": {\n"
                           "    \"openai\": {\"baseUrl\": \"" + api.base_url() + "/v1\"},\n"
                           "    // a provider of our own (the pinned pi reads line comments, not block comments)\n"
                           "    \"my-relay\": {\"baseUrl\": \"" + api.base_url() + "/v1\", \"api\": \"openai-completions\", "
                           "\"apiKey\": \"$MY_RELAY_API_KEY\", \"models\": [{\"id\": \"relay-model-1\", \"name\": \"Relay One\"}]}\n"
                           "  }\n}\n";
  ASSERT_TRUE(pfa::pi_family_models_config_write("pi", text));
  ASSERT_TRUE(pfa::pi_family_auth_set_api_key("pi", "openai", "  sk-desk-set-openai-key-0001  "));

  auto child_env = platform::env::child_environment();
  for (auto name : {"PI_CODING_AGENT_DIR", "OPENAI_API_KEY", "MY_RELAY_API_KEY"}) child_env.erase(name);
  auto run = [&](std::vector<std::string> args) {
    platform::process::SpawnOptions o;
    o.program = *pi;
    o.args = std::move(args);
    o.env = child_env;
    o.cwd = home.path();
    o.stdout_mode = platform::process::Stdio::Pipe;
    o.stderr_mode = platform::process::Stdio::Pipe;
    auto out = platform::process::run_with_timeout(o, std::chrono::seconds(120));
    EXPECT_TRUE(out) << out.error();
    EXPECT_TRUE(out && out->status.success()) << (out ? out->stdout_text + out->stderr_text : "");
    return out ? out->stdout_text + out->stderr_text : std::string();
  };
  auto said = run({"--offline", "-p", "--no-session", "--no-extensions", "--provider", "openai", "--model", "gpt-4o",
                   "say hi"});
  EXPECT_NE(said.find("hello from the fake"), std::string::npos) << said;
  auto requests = api.model_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer sk-desk-set-openai-key-0001");

  auto listed = run({"--offline", "--list-models", "relay"});
  EXPECT_NE(listed.find("my-relay"), std::string::npos) << listed;
  EXPECT_NE(listed.find("relay-model-1"), std::string::npos) << listed;
}

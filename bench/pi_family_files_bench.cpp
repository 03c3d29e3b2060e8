// The pi-family files: checking a large models file (pi's commented JSON and
// omp's YAML), and setting a key the way the settings page does. The commands
// are synchronous, so the whole call is the time the dispatching thread is held.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "engine/agents/pi_family/auth.hpp"
#include "platform/env.hpp"

namespace {

namespace fs = std::filesystem;

// About `bytes` of models file: providers of 200 models each, with comments.
std::string models_text(bool yaml, std::size_t bytes) {
  // The size is tested only between providers, so the text overshoots `bytes` by up to one
  // provider and the closing lines. Each provider has its own number, which keeps the keys
  // distinct.
  std::string out = yaml ? "# relays\nproviders:\n" : "{\n  // relays\n  \"providers\": {\n";
  for (int p = 0; out.size() < bytes; ++p) {
    if (yaml) {
      out += fmt::format("  relay-{}:\n    # the office relay\n    baseUrl: https://r{}.example.com/v1\n    api: "
                         "openai-completions\n    apiKey: $RELAY_KEY\n    models:\n",
                         p, p);
      for (int m = 0; m < 200; ++m)
        out += fmt::format("      - id: model-{}\n        name: Model {} (relay)\n        reasoning: true\n        "
                           "input: [text, image]\n        contextWindow: 500000\n",
                           m, m);
    } else {
      // The separator is written before every provider but the first, so no comma trails. The
      // address holds // inside a string and a real comment follows it, so a reader that cuts at
      // the first // would break the line. Doubled braces are fmt's escape for single ones.
      out += fmt::format("{}    \"relay-{}\": {{\n      /* the office relay */\n      \"baseUrl\": "
                         "\"https://r{}.example.com/v1\", // http://here\n      \"api\": \"openai-completions\",\n      "
                         "\"apiKey\": \"$RELAY_KEY\",\n      \"models\": [\n",
                         p == 0 ? "" : ",\n", p, p);
      for (int m = 0; m < 200; ++m)
        out += fmt::format("{}        {{\"id\": \"model-{}\", \"name\": \"Model {} (relay)\", \"reasoning\": true, "
                           "\"input\": [\"text\", \"image\"], \"contextWindow\": 500000}}",
                           m == 0 ? "" : ",\n", m, m);
      out += "\n      ]\n    }";
    }
  }
  // Closes the providers object and the root. YAML needs nothing here, as its blocks end with the
  // indentation.
  if (!yaml) out += "\n  }\n}\n";
  return out;
}

// The engine name also picks the format: "omp" gets YAML, anything else commented JSON. The text
// is built before the loop and so is not timed.
void validate(benchmark::State& state, const char* engine) {
  const auto text = models_text(std::string_view(engine) == "omp", 5 << 20);
  for (auto _ : state) {
    // The parameter `engine` does not hide the namespace here, because a name before :: is looked
    // up only among namespaces, types and templates.
    auto r = engine::pi_family_auth::validate_models_config(engine, text);
    if (!r) return state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * text.size()));
}
void BM_ValidateCommentedModelsJson5MB(benchmark::State& state) { validate(state, "pi"); }
void BM_ValidateModelsYml5MB(benchmark::State& state) { validate(state, "omp"); }
BENCHMARK(BM_ValidateCommentedModelsJson5MB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ValidateModelsYml5MB)->Unit(benchmark::kMillisecond)->Iterations(5);

// Points the agent folder at a temporary directory for as long as the object lives, so the
// benchmark does not write keys into the user's own. The destructor resets the variable before
// deleting the folder it names.
struct AgentFolder {
  fs::path root;
  AgentFolder() {
    std::string tmpl = (fs::temp_directory_path() / "pi-family-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    platform::env::set("PI_CODING_AGENT_DIR", root.string());
  }
  ~AgentFolder() {
    platform::env::reset("PI_CODING_AGENT_DIR");
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void set_key(benchmark::State& state, const char* engine) {
  // Declared first, so the variable is set before any command runs and the folder is deleted only
  // after `app` is gone.
  AgentFolder folder;
  // For omp the credentials table is created up front with the sqlite3 command-line tool, which
  // must be installed. pi starts from an empty folder. The SQL is in single quotes for the shell,
  // so it must not contain any itself.
  if (std::string_view(engine) == "omp") {
    auto cmd = fmt::format(
        "sqlite3 '{}' 'CREATE TABLE auth_credentials (id INTEGER PRIMARY KEY, provider TEXT NOT NULL, credential_type "
        "TEXT NOT NULL, data TEXT NOT NULL, identity_key TEXT, disabled_cause TEXT)'",
        (folder.root / "agent.db").string());
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("sqlite3");
  }
  app::AppState app;
  int i = 0;
  for (auto _ : state) {
    // Even passes set anthropic and odd ones openai. The counter is padded to 20 digits, so each
    // key is new but all have the same length.
    nlohmann::json args = {{"engine", engine}, {"providerId", i % 2 ? "openai" : "anthropic"},
                           {"key", fmt::format("sk-bench-{:020}", i)}};
    ++i;
    // Stays false unless the reply reports success. The callback writes to this local by
    // reference, so the reply has to arrive before invoke returns, which holds for a synchronous
    // command.
    bool ok = false;
    dispatch::invoke(app, {"pi_family_auth_set_api_key", args, false, {}}, [&](dispatch::Reply r) { ok = bool(r); });
    if (!ok) return state.SkipWithError("set failed");
  }
}
void BM_SetApiKeyPi(benchmark::State& state) { set_key(state, "pi"); }
void BM_SetApiKeyOmp(benchmark::State& state) { set_key(state, "omp"); }
// Each repetition calls set_key anew and so gets a fresh folder. Only the aggregates, such as mean
// and median, are reported.
BENCHMARK(BM_SetApiKeyPi)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SetApiKeyOmp)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

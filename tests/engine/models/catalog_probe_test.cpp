// list_engine_models for the ACP engines: the probe handshakes against the
// scripted agent under the engines' program names, the cache, the limit.
#include <fstream>
#include <map>
#include <thread>

#include "engine/acp/acp_support.hpp"
#include "engine/models/list.hpp"
#include "engine/models/runner.hpp"
#include "engine/run/adapter.hpp"

namespace {

using namespace acp_test;
namespace fs = std::filesystem;

// Points the shared engine services at scripted programs for one test and puts the saved ones back
// at the end. The settings hook reads `bins` through `this`, so programs installed later show up
// at the next settings load, and the object must stay in place while the hook is set.
struct Programs {
  testing_support::ScratchDir dir{"acp-catalog"};
  std::map<std::string, std::string> bins;
  // Member initializers run before the constructor body, so this copy is made before the hooks are
  // replaced.
  engine::EngineServices saved = engine::services();

  Programs() {
    engine::services().validate_program_path = [](std::string_view p) { return util::Result<std::string>(std::string(p)); };
    engine::services().load_settings = [this] {
      engine::EngineSettings s;
      for (auto& [k, v] : bins) s.string_extras[k] = v;
      return s;
    };
  }
  ~Programs() {
    engine::services() = saved;
    // The limits are shared too; without this reset a shortened one would carry over into the next
    // test.
    engine::models::set_limits({});
  }
  // Links the scripted agent under the engine's program name and writes its script beside it, one
  // JSON step a line. Installing the same name again keeps the link and the record and replaces
  // only the script, so `starts` goes on counting across installs.
  fs::path install(const std::string& key, const std::string& name, const std::vector<json>& steps) {
    auto program = dir / name;
    if (!fs::exists(program)) fs::create_symlink(testing_support::peer_program("agent_peer"), program);
    std::string text;
    for (auto& s : steps) text += s.dump() + "\n";
    testing_support::write_file(program.string() + ".convo", text);
    bins[key] = program.string();
    return program;
  }
  // Counts the record lines that carry a pid, one for each start. Parsing without exceptions turns
  // a malformed line into a discarded value, which contains no key and is passed over.
  int starts(const fs::path& program) const {
    std::istringstream in(testing_support::read_file(program.string() + ".record"));
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (json::parse(line, nullptr, false).contains("pid")) ++n;
    return n;
  }
  std::vector<pid_t> pids(const fs::path& program) const {
    std::vector<pid_t> out;
    std::istringstream in(testing_support::read_file(program.string() + ".record"));
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line, nullptr, false);
      if (v.contains("pid")) out.push_back(v["pid"]);
    }
    return out;
  }
};

// The replies carry fixed ids, 1 for initialize and 2 for session/new, so they fit only a client
// that numbers its requests from 1 in that order.
std::vector<json> answering(const Json& new_result) {
  return {await_method("initialize"), out(result_line(1, {})), await_method("session/new"), out(result_line(2, new_result)),
          rest()};
}

bool gone(pid_t pid) { return testing_support::process_gone(pid); }

// A failure becomes its error text, so a single string comparison covers both outcomes.
std::string dump(const util::Result<engine::models::EngineCatalog>& c) {
  if (!c) return c.error();
  nlohmann::ordered_json j;
  to_json(j, *c);
  return j.dump();
}

TEST(AcpCatalog, QoderListsTheProbedModelsCurrentFirstThenFromTheCache) {
  Programs p;
  auto qoder = p.install("qoderBin", "qodercli",
                         answering(Json::parse(R"({"sessionId":"x","models":{"currentModelId":"m3","availableModels":[
                           {"modelId":"m1","name":"One"},{"modelId":"m2"},{"modelId":"m3","name":"Three"}]}})")));
  const std::string expected =
      R"({"models":[{"id":"m3","name":"Three","provider":"qoder","contextWindow":null},)"
      R"({"id":"m1","name":"One","provider":"qoder","contextWindow":null},)"
      R"({"id":"m2","name":null,"provider":"qoder","contextWindow":null}],"authoritative":true,"remote":false})";
  EXPECT_EQ(dump(engine::models::list_engine_models(nullptr, "qoder", std::nullopt)), expected);
  // The same answer could also come from a second probe; the start count of 1 below shows that it
  // came from the cache.
  EXPECT_EQ(dump(engine::models::list_engine_models(nullptr, "qoder", std::nullopt)), expected);
  EXPECT_EQ(p.starts(qoder), 1);

}

TEST(AcpCatalog, ASilentAgentRunsOutTheShortenedLimit) {
  Programs p;
  // Long enough that a loaded machine still starts the agent (and it records its pid) before the limit.
  engine::models::set_limits({std::chrono::milliseconds(15'000), std::chrono::milliseconds(2'500)});
  auto silent = std::vector<json>{await_method("initialize"), out(result_line(1, {})), rest()};
  // qoder-cn finds its program through qoderCnBin.
  auto qoder = p.install("qoderCnBin", "qoderclicn", silent);
  // A timeout is an error for this engine, whereas minimax below answers with its three built-in
  // models, marked as not authoritative.
  EXPECT_EQ(dump(engine::models::list_engine_models(nullptr, "qoder-cn", std::nullopt)), "Qoder 模型目录探测超时");
  EXPECT_EQ(p.starts(qoder), 1);

  auto mcode = p.install("minimaxBin", "mcode", silent);
  auto fallback = engine::models::list_engine_models(nullptr, "minimax", std::nullopt);
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_FALSE(fallback->authoritative);
  ASSERT_EQ(fallback->models.size(), 3u);
  EXPECT_EQ(fallback->models[0].id, "minimax/MiniMax-M3");
  // No waiting loop here: the timed-out agents must already be gone once the listing calls have
  // returned.
  for (auto pid : p.pids(qoder)) EXPECT_TRUE(gone(pid));
  for (auto pid : p.pids(mcode)) EXPECT_TRUE(gone(pid));

  // A later probe that answers replaces the stand-by list and is kept.
  p.install("minimaxBin", "mcode",
            answering(Json::parse(R"({"configOptions":[{"id":"model","currentValue":"m:acme:Z",
              "options":[{"value":"m:minimax:M2","name":"M2 · fast"},{"value":"m:acme:Z","name":"Zed"},{"value":"m:solo"}]}]})")));
  // "m:acme:Z" becomes "acme/Z" and leads as the current value. "M2 · fast" keeps only the part
  // before the dot, and "m:solo" is dropped because it lacks a model part.
  const std::string probed =
      R"({"models":[{"id":"acme/Z","name":"Zed","provider":"acme","contextWindow":null},)"
      R"({"id":"minimax/M2","name":"M2","provider":"minimax","contextWindow":null}],"authoritative":true,"remote":false})";
  EXPECT_EQ(dump(engine::models::list_engine_models(nullptr, "minimax", std::nullopt)), probed);
  EXPECT_EQ(dump(engine::models::list_engine_models(nullptr, "minimax", std::nullopt)), probed);
  // One start for the silent run and one for the answering run. The stand-by list was therefore
  // not cached, while the probed list served the last call.
  EXPECT_EQ(p.starts(mcode), 2);
}

}  // namespace

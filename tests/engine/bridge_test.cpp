// The engine commands as the front end reaches them: the shell bridge, its
// command channel and the dispatcher.
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/context/config.hpp"
#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "engine/adapter.hpp"
#include "engine/registry.hpp"
#include "engine/resolve.hpp"
#include "engine/start_run.hpp"
#include "shell/shell.hpp"
#include "support/temp_home.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The shell bridge in front of the real dispatcher, as the desktop wires it.
struct Desk {
  testing_support::ScratchDir home{"engine-bridge"};
  std::shared_ptr<app::AppState> state = app::make_app_state(nullptr, nullptr);
  std::shared_ptr<shell::Bridge> bridge;
  std::thread loop;

  Desk() {
    shell::Options o;
    o.home = home.path();
    o.app_home = home / ".orvane-desk";
    fs::create_directories(o.app_home);
    o.print_url = false;
    o.handle_signals = false;
    o.context = std::make_shared<const context::AppContext>(context::build_context(nullptr));
    auto b = shell::Bridge::start(o);
    EXPECT_TRUE(b) << b.error();
    bridge = *b;
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = "/index.html";
    EXPECT_TRUE(bridge->create(spec));
    bridge->set_command_handler([this](dispatch::Invocation inv, dispatch::Responder respond) {
      return dispatch::invoke(*state, std::move(inv), std::move(respond));
    });
    loop = std::thread([this] { bridge->run(); });
  }
  ~Desk() {
    bridge->quit(0);
    loop.join();
    bridge->stop();
  }
};

// The main window's command channel.
class Channel {
 public:
  Channel(std::uint16_t port, const std::string& token) : ws_(io_) {
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("localhost:" + std::to_string(port), "/ipc?label=main&token=" + token);
    read();  // the greeting
  }
  ordered_json call(const std::string& cmd, const ordered_json& args) {
    int id = next_++;
    auto frame = ordered_json{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump();
    ws_.write(asio::buffer(frame));
    for (;;) {
      auto f = read();
      if (f["type"] == "response" && f["id"] == id) return f;
    }
  }

 private:
  ordered_json read() {
    beast::flat_buffer buf;
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    ws_.read(buf);
    return ordered_json::parse(beast::buffers_to_string(buf.data()));
  }
  asio::io_context io_;
  beast::websocket::stream<beast::tcp_stream> ws_;
  int next_ = 1;
};

}  // namespace

TEST(EngineThroughTheBridge, ListEnginesAndInterruptSession) {
  testing_support::ScratchDir bin("fake-bin");
  // The engine list sees this search path, and no settings or provider file.
  engine::resolve::Resolver resolver({.env = [&](const std::string& n) -> std::optional<std::string> {
    if (n == "PATH") return bin.path().string();
    return std::nullopt;
  }});
  auto saved = engine::services();
  auto& svc = engine::services();
  svc.load_settings = [] { return engine::EngineSettings{}; };
  svc.current_provider = [](std::string_view) { return std::optional<std::string>(); };
  svc.isolated_codex_executable = [] { return std::optional<std::string>(); };
  svc.find_program = [&](std::string_view name) { return resolver.find_on_path(name, std::nullopt); };

  Desk desk;
  Channel channel(desk.bridge->port(), desk.bridge->token());
  auto before = channel.call("list_engines", ordered_json::object());
  ASSERT_EQ(before["ok"], true) << before.dump();
  EXPECT_EQ(before["payload"][0]["available"], false);

  testing_support::write_file(bin / "codex", "#!/bin/sh\nexit 0\n");
  ::chmod((bin / "codex").c_str(), 0755);
  auto listed = channel.call("list_engines", ordered_json::object());
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  EXPECT_EQ(listed["payload"].dump(),
            R"([{"id":"codex","available":true,"enabled":true,"supportsImages":true,"supportsComputerUse":true,)"
            R"("supportsMemory":true,"supportsEffort":true,"supportsToolConstraints":false,)"
            R"("permissions":["auto","manual","bypass","plan"],"plan":{"kind":"typed","reviewKind":"next_turn",)"
            R"("evidence":"0.154.0 experimental schema TurnStartParams.collaborationMode + item/completed plan item",)"
            R"("limitations":"全部相关字段 EXPERIMENTAL；审批点=客户端仲裁；跨重启恢复需重取 plan item 比对"}}])");

  auto interrupted = channel.call("interrupt_session", {{"sessionId", "no-such-run"}});
  EXPECT_EQ(interrupted["ok"], true) << interrupted.dump();
  EXPECT_TRUE(interrupted["payload"].is_null());
  auto missing = channel.call("interrupt_session", ordered_json::object());
  EXPECT_EQ(missing["ok"], false);
  svc = saved;
}

TEST(EngineThroughTheBridge, PromptContributionsOfSendMessage) {
  Desk desk;
  desk.state->runs = std::make_shared<engine::Registries>();
  std::mutex mutex;
  std::vector<std::string> prompts;
  engine::set_spawn_for_tests([&](engine::SpawnRequest r) -> util::Result<engine::SendResult> {
    std::lock_guard lock(mutex);
    prompts.push_back(engine::append_prompt_contributions(r.prompt, r.prompt_contributions));
    return engine::SendResult{r.run_id, r.session_id};
  });
  Channel channel(desk.bridge->port(), desk.bridge->token());
  auto item = [](const char* placement, const char* visibility, const char* content) {
    return ordered_json{{"id", "i"}, {"content", content}, {"placement", placement}, {"visibility", visibility},
                        {"persistence", "turn"}};
  };
  struct Case {
    const char* label;
    ordered_json contributions;
    std::string expected;  // the prompt the spawner gets, or the command's error
  };
  const Case cases[] = {
      {"request before system", {item("request-tail", "internal", "R"), item("system-tail", "internal", "S")},
       "hi\n\n[PALLIX internal system-tail]\nS\n\n[PALLIX internal request-tail]\nR"},
      {"visible and blank left out", {item("system-tail", "visible", "V"), item("request-tail", "internal", " \t ")}, "hi"},
      {"content kept untrimmed", {item("request-tail", "internal", " R ")}, "hi\n\n[PALLIX internal request-tail]\n R "},
      {"none", ordered_json::array(), "hi"},
      {"middle refused", {item("middle", "internal", "M")},
       "invalid args `promptContributions` for command `send_message`: [0].placement: unknown variant `middle`, "
       "expected `system-tail` or `request-tail`"},
  };
  for (auto& c : cases) {
    const auto before = prompts.size();
    auto r = channel.call("send_message", {{"engine", "kimi"}, {"workspacePath", "/w"}, {"prompt", "hi"},
                                           {"promptContributions", c.contributions}, {"runId", nullptr}});
    if (r["ok"] == true) {
      std::lock_guard lock(mutex);
      ASSERT_EQ(prompts.size(), before + 1) << c.label;
      EXPECT_EQ(prompts.back(), c.expected) << c.label;
      EXPECT_EQ(r["payload"]["runId"].get<std::string>().size(), 36u);
      EXPECT_TRUE(r["payload"]["sessionId"].is_null());
    } else {
      EXPECT_EQ(r["error"], c.expected) << c.label;
      EXPECT_EQ(prompts.size(), before) << c.label;
    }
  }
  engine::set_spawn_for_tests(nullptr);
}

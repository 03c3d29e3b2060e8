/*
 * Gives a test a throwaway application home and a connected page through which it issues commands.
 * The constructor redirects the environment before opening the database and the page, and the
 * destructor resets it. Both payload() and error() reduce the frame that call() returns, while
 * sqlite() bypasses the bridge and works on the database file.
 */
#include "support/workspace_desk.hpp"

#include <gtest/gtest.h>

#include "core/state.hpp"
#include "db/db.hpp"
#include "platform/env.hpp"

namespace testing_support {

namespace fs = std::filesystem;

namespace {
// Variables that move the folders the prompt and slash-command code reads.
constexpr const char* kHidden[] = {"CLAUDE_CONFIG_DIR", "CODEX_HOME"};
}  // namespace

WorkspaceDesk::WorkspaceDesk(const std::string& label)
    : scratch(label), root(fs::canonical(scratch.path())), home(root / "home"), app_home(home / ".orvane-desk"),
      ws(root / "ws") {
  fs::create_directories(app_home);
  fs::create_directories(ws);
  platform::env::set("HOME", home.string());
  for (const char* name : kHidden) platform::env::unset(name);
  auto opened = db::Db::open_with_schema(app_home / "app.db");
  if (!opened) throw std::runtime_error("app.db did not open: " + opened.error());
  desk.state().db = *opened;
  sqlite("INSERT INTO workspaces(id, path, name) VALUES('w1', '" + ws.string() + "', 'ws');");
  page_ = desk.page();
  // ASSERT_TRUE cannot be used in a constructor, so a failed open is recorded and construction
  // goes on.
  EXPECT_TRUE(page_->open());
}

WorkspaceDesk::~WorkspaceDesk() {
  platform::env::reset("HOME");
  for (const char* name : kHidden) platform::env::reset(name);
}

nlohmann::ordered_json WorkspaceDesk::call(const std::string& cmd, const nlohmann::json& args) {
  // Shared by every desk in the process: the first call sends 5000, the next 5001, even from
  // another desk.
  static int next = 5000;
  const int id = next++;
  page_->invoke(id, cmd, args);
  // Frames other than this id's response are read and dropped.
  for (;;) {
    auto frame = nlohmann::ordered_json::parse(page_->read_text(30));
    if (frame["type"] == "response" && frame["id"] == id) return frame;
  }
}

nlohmann::ordered_json WorkspaceDesk::payload(const std::string& cmd, const nlohmann::json& args) {
  auto frame = call(cmd, args);
  if (frame.value("ok", false)) return frame["payload"];
  // A frame without an error text is shown whole.
  return "error: " + frame.value("error", frame.dump());
}

std::string WorkspaceDesk::error(const std::string& cmd, const nlohmann::json& args) {
  auto frame = call(cmd, args);
  return frame.value("ok", false) ? "<ok>" : frame.value("error", frame.dump());
}

std::string WorkspaceDesk::sqlite(const std::string& statements) {
  return sqlite_script(app_home / "app.db", statements, root);
}

}  // namespace testing_support

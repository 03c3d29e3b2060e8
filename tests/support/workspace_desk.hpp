// The loopback bridge in front of the real dispatcher, with a real app.db whose
// workspaces row names a folder of the test, in a temporary HOME (the
// environment overlay, which every path of the application reads). The agents'
// home variables the user may have set are hidden for the test's length.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/desk_bridge.hpp"
#include "support/temp_home.hpp"

namespace testing_support {

class WorkspaceDesk {
 public:
  explicit WorkspaceDesk(const std::string& label = "ws-desk");
  ~WorkspaceDesk();
  WorkspaceDesk(const WorkspaceDesk&) = delete;
  WorkspaceDesk& operator=(const WorkspaceDesk&) = delete;

  // The response frame of one call, parsed with the keys in the order they
  // travelled: {"type", "id", "ok", "payload" | "error"}.
  nlohmann::ordered_json call(const std::string& cmd, const nlohmann::json& args);
  // The payload of a call that succeeded, else the error text prefixed by "error: ".
  nlohmann::ordered_json payload(const std::string& cmd, const nlohmann::json& args);
  // The error text of a call ("<ok>" when it succeeded).
  std::string error(const std::string& cmd, const nlohmann::json& args);
  // Runs statements on app.db through the sqlite3 program.
  std::string sqlite(const std::string& statements);

  ScratchDir scratch;
  std::filesystem::path root;      // the scratch folder, resolved
  std::filesystem::path home;      // HOME
  std::filesystem::path app_home;  // HOME/.orvane-desk
  std::filesystem::path ws;        // the registered workspace
  DeskBridge desk;

 private:
  std::unique_ptr<BridgePage> page_;
};

}  // namespace testing_support

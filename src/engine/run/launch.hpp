// Launch preparation: what a run's start request becomes before its process or
// session starts (the normalised request, the program, the completed command,
// the Claude run model and the adapter), with the helpers the spawner calls.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/adapter.hpp"
#include "util/result.hpp"

namespace config { struct Locations; }

namespace engine {

enum class Placement { SystemTail, RequestTail };
// "system-tail" / "request-tail".
std::string_view placement_name(Placement placement);
// None for any other text.
std::optional<Placement> placement_from(std::string_view text);

// Text the front end or a bot adds to a prompt.
struct PromptContribution {
  std::string id;
  std::string content;
  Placement placement = Placement::RequestTail;
  std::string visibility;   // only "internal" reaches the prompt
  std::string persistence;  // carried, never read here
};

// The prompt followed by every internal, non-blank contribution: all
// system-tail blocks first, then the request-tail ones, each in list order.
std::string append_prompt_contributions(std::string_view prompt,
                                        const std::vector<PromptContribution>& contributions);

// The normalised turn the adapter's command builders read.
struct LaunchRequest {
  std::filesystem::path workspace;
  std::string prompt;                        // with the internal tails
  std::vector<std::string> extra;            // always empty after preparation
  std::vector<std::string> images;           // image references as given
  std::vector<std::string> additional_dirs;  // trimmed, absolute only
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> service_tier;
  std::optional<std::string> permission_mode;
  std::optional<std::string> provider_id;
  std::optional<std::string> memory_bot;
  std::optional<std::vector<std::string>> allowed_tools;
  bool native_compact = false;
  bool computer_use = false;
};

// What the spawner hands to preparation (from the start request, plus the
// granted roots and the remote flag it worked out).
struct LaunchInputs {
  std::string engine;
  std::filesystem::path workspace;
  std::optional<std::string> session_id;
  std::string prompt;
  std::vector<PromptContribution> prompt_contributions;
  bool native_compact = false;  // true only when given as true
  std::optional<std::vector<std::string>> image_paths;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> permission;
  std::vector<std::string> additional_dirs;  // the granted roots
  std::optional<std::string> provider_id;
  bool computer_use = false;  // true only when given as true
  std::optional<std::string> memory_bot;
  std::optional<std::vector<std::string>> allowed_tools;
  bool remote = false;
};

struct LaunchPlan {
  LaunchRequest request;
  std::string program;  // the resolved executable
  // Completed with the provider environment and the channel staging; its
  // staging_paths are removed when the run ends.
  EngineCommand command;
  // The model the run is compared against (EngineAdapter::comparison_model):
  // none for an engine that compares none, else the model or null.
  std::optional<std::optional<std::string>> comparison_model;
  std::unique_ptr<EngineAdapter> adapter;
};

// 1 to 128 ASCII letters, digits, "-" and "_": the form of run ids and memory bot ids.
bool is_plain_id(std::string_view id);

// Releases the computer-use MCP injection the command records, if any. The
// computer-use subsystem is not built yet: until then no command carries one.
void release_computer_use_injection(EngineCommand& command);

// Undoes what preparation left in a command that will not run: removes its
// staging paths and releases its computer-use injection.
void discard_prepared_command(EngineCommand& command);

// An agent's home folder: the variable's value (tilde expanded) when set and
// not empty, else the user's home joined with `default_dir`.
std::filesystem::path cli_home_dir(std::optional<std::string_view> env_var, const std::filesystem::path& default_dir);

// The tool list of a plugin's read-only run; none when the run is not
// read-only or the engine has its own road.
util::Result<std::optional<std::vector<std::string>>> plugin_read_only_tools(std::string_view engine, bool read_only);

}  // namespace engine

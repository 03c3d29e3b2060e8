// The user's settings record as settings.json holds it, and the one set of
// rules by which it is read from JSON and written back.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <nlohmann/ordered_map.hpp>

#include "util/result.hpp"
#include "util/strict_json.hpp"

namespace settings {

std::string default_theme();
std::string default_titlebar();
std::string default_language();
std::string default_ui_font_weight();
std::string default_composer_send_shortcut();
std::optional<std::string> default_new_session_shortcut();
std::optional<std::string> default_command_palette_shortcut();
std::optional<std::string> default_sidebar_search_shortcut();
std::optional<std::string> default_chat_search_shortcut();
std::optional<std::string> default_close_tab_shortcut();
std::optional<std::string> default_toggle_terminal_shortcut();
std::optional<std::string> default_toggle_sidebar_shortcut();
std::optional<std::string> default_toggle_side_panel_shortcut();
std::optional<std::string> default_save_file_shortcut();
std::optional<std::string> default_open_settings_shortcut();
std::optional<std::string> default_increase_ui_scale_shortcut();
std::optional<std::string> default_decrease_ui_scale_shortcut();
std::optional<std::string> default_reset_ui_scale_shortcut();

inline constexpr std::uint32_t kDefaultSidebarThreadLimit = 5;
inline constexpr std::uint32_t kDefaultUiFontSize = 16;
inline constexpr std::uint32_t kDefaultContentFontSize = 14;
inline constexpr std::uint32_t kDefaultCodeFontSize = 13;
inline constexpr double kDefaultPetScale = 1.0;

// The engine ids whose reasoning effort the default record sets to "high".
inline constexpr std::string_view kEngineIds[] = {"claude", "pi",   "omp",   "agy",      "codex",   "grok",
                                                  "opencode", "kimi", "dsh", "qoder", "qoder-cn", "minimax"};

struct WorkspaceGroup {
  std::string id;
  std::string name;
  std::optional<std::int64_t> sort_order;
  std::optional<std::string> copies_folder;
  bool operator==(const WorkspaceGroup&) const = default;
};

struct PetPosition {
  double x = 0;
  double y = 0;
  bool operator==(const PetPosition&) const = default;
};

// Members carry their JSON key in a comment where it differs only by case style.
// A default-constructed record holds the values a read gives to missing keys.
struct AppSettings {
  std::string theme = default_theme();
  std::string titlebar = default_titlebar();
  std::vector<WorkspaceGroup> workspace_groups;
  std::map<std::string, std::string> workspace_aliases;
  std::vector<std::string> archived_workspaces;
  std::vector<std::string> enabled_builtin_agent_ids;
  std::string language = default_language();
  std::map<std::string, std::string> default_models;
  std::map<std::string, std::vector<std::string>> custom_models;
  std::map<std::string, std::string> default_efforts;
  std::optional<std::string> omp_openai_service_tier;
  std::optional<std::string> codex_service_tier;
  std::optional<std::string> codex_home;
  bool web_auth_enabled = false;
  std::optional<std::string> web_auth_key;
  std::optional<std::string> web_relay_url;
  std::optional<std::string> web_relay_key;
  std::optional<bool> web_relay_unattended;
  std::optional<bool> web_access_auto_start;
  std::optional<std::uint16_t> web_access_port;
  std::optional<std::string> web_access_token;
  std::uint32_t sidebar_thread_limit = kDefaultSidebarThreadLimit;
  std::string font_family;
  std::string font_file;
  std::uint32_t ui_font_size = kDefaultUiFontSize;
  std::uint32_t content_font_size = kDefaultContentFontSize;
  std::uint32_t code_font_size = kDefaultCodeFontSize;
  std::string ui_font_weight = default_ui_font_weight();
  std::string code_font_family;
  std::string code_font_file;
  std::string composer_send_shortcut = default_composer_send_shortcut();
  std::optional<std::string> new_session_shortcut = default_new_session_shortcut();
  std::optional<std::string> interrupt_shortcut;
  std::optional<std::string> command_palette_shortcut = default_command_palette_shortcut();
  std::optional<std::string> sidebar_search_shortcut = default_sidebar_search_shortcut();
  std::optional<std::string> chat_search_shortcut = default_chat_search_shortcut();
  std::optional<std::string> close_tab_shortcut = default_close_tab_shortcut();
  std::optional<std::string> toggle_terminal_shortcut = default_toggle_terminal_shortcut();
  std::optional<std::string> toggle_sidebar_shortcut = default_toggle_sidebar_shortcut();
  std::optional<std::string> toggle_side_panel_shortcut = default_toggle_side_panel_shortcut();
  std::optional<std::string> save_file_shortcut = default_save_file_shortcut();
  std::optional<std::string> open_settings_shortcut = default_open_settings_shortcut();
  std::optional<std::string> increase_ui_scale_shortcut = default_increase_ui_scale_shortcut();
  std::optional<std::string> decrease_ui_scale_shortcut = default_decrease_ui_scale_shortcut();
  std::optional<std::string> reset_ui_scale_shortcut = default_reset_ui_scale_shortcut();
  std::optional<bool> thinking_auto_collapse;
  std::optional<bool> chat_wide_layout;
  std::map<std::string, bool> beta_features;
  std::optional<std::string> terminal_shell_path;
  std::optional<std::string> dsh_host;
  std::optional<std::uint16_t> dsh_port;
  std::optional<bool> dsh_auto_start;
  bool system_proxy_enabled = false;
  std::optional<std::string> system_proxy_url;
  bool pet_enabled = false;
  std::string pet_id;
  double pet_scale = kDefaultPetScale;
  std::optional<PetPosition> pet_position;
  // Every member whose name is none of the keys above, value unchanged, in
  // the order they came: the file keeps the order the user or the page gave.
  nlohmann::ordered_map<std::string, util::strict_json::Value> extra;

  bool operator==(const AppSettings&) const = default;
};

// The record for a missing or blank settings file: the missing-key values,
// plus "high" effort for every engine id.
AppSettings default_app_settings();

// The text value of an extra key, when it holds a string (engine "...Bin" overrides).
std::optional<std::string> extra_string(const AppSettings& settings, std::string_view key);
// The extra key of an engine's executable override: "qoder-cn" -> "qoderCnBin".
std::string engine_bin_key(std::string_view engine_id);

// Reading: strict text (repeated keys, depth, trailing text are refused and
// messages carry line and column), an already parsed value (last of repeated
// names wins there, as the command layer's parser left it), or the tree.
util::Result<AppSettings> deserialize_app_settings(std::string_view text);
util::Result<AppSettings> deserialize_app_settings(const nlohmann::json& value);
inline util::Result<AppSettings> deserialize_app_settings(const std::string& text) {
  return deserialize_app_settings(std::string_view(text));
}
inline util::Result<AppSettings> deserialize_app_settings(const char* text) {
  return deserialize_app_settings(std::string_view(text));
}
util::strict_json::Read<AppSettings> read_app_settings(const util::strict_json::Value& value);

// Writing: every key in record order, then the extra keys.
nlohmann::ordered_json serialize_app_settings(const AppSettings& settings);
util::Result<std::string> serialize_app_settings_compact(const AppSettings& settings);
util::Result<std::string> serialize_app_settings_pretty(const AppSettings& settings);

// For the groups an older file hands over.
util::strict_json::Read<WorkspaceGroup> read_workspace_group(const util::strict_json::Value& value);
nlohmann::ordered_json workspace_group_to_json(const WorkspaceGroup& group);

}  // namespace settings

/*
 * Turns a hand-written list of commands, each with its parameters and its remote name, into
 * constant data, and answers look-ups by name from it. The compiler goes over kRows in passes:
 * count_rows sizes the arrays, kParamText and kVariants hold the text, parse_param turns each word
 * into a Param of offsets into them, and kTable ties each row to its slice of kParams. Two hash
 * indexes over kTable, by desktop name and by remote name, then serve find_command and
 * find_remote_command. Nothing changes at run time, so look-ups need no set-up call and no lock.
 * The passes find their places by counting, so they must walk rows and words in the same order.
 */
#include "core/command_table.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace dispatch {

namespace {

// A command as it is written by hand. Rows are read only while compiling; callers get the
// CommandSpec built from a row, where the parameter text has become a span of Param.
struct Row {
  std::string_view name;
  Mode mode;
  // Parameters in reading order, separated by blanks. "key:type" is a JSON
  // argument (a trailing ? makes it optional); "@name" a value of the shell.
  // Types: string boolean number u16 i32 u32 i64 u64 string[] map (an object
  // of strings) any enum(a|b|c) and record names, with [] for an array of them.
  std::string_view params;
  // Whether a remote browser may call it: kRemoteByName by the same name, another
  // text by that name, empty when only the desktop may.
  std::string_view remote = {};
};

// A marker and not a name: when kTable is built, a row whose remote text is exactly this gets its
// own name as remote name. Other text is taken over as it stands, the empty text included.
constexpr std::string_view kRemoteByName = "=";

// The one place a command is declared; the arrays, offsets and indexes below all follow from it.
// For example terminal_open's "id:string cwd:string cols:u16 rows:u16 @state" gives five
// parameters in that order, four read from the JSON arguments and the last from the shell. Row
// order shows in command_table, and it settles which row a look-up finds should two share a name:
// the earlier one.
constexpr Row kRows[] = {
    {"artifact_document_create", Mode::Sync, "html:string"},
    {"artifact_document_release", Mode::Sync, "token:string"},
    {"host_app_version", Mode::Sync, ""},
    {"orvane_state", Mode::Sync, "@app"},
    {"orvane_save", Mode::Async, "@app key:string? model:string? baseUrl:string?"},
    {"orvane_usage", Mode::Async, "@app"},
    {"orvane_models", Mode::Async, "@app"},
    {"orvane_restore_config", Mode::Sync, ""},
    {"restart_app", Mode::Sync, "@app"},
    {"get_startup_notices", Mode::Sync, ""},
    {"get_cli_config", Mode::Sync, "", kRemoteByName},
    {"upsert_provider", Mode::Sync, "@config engine:string id:string json:any", kRemoteByName},
    {"delete_provider", Mode::Sync, "@config engine:string id:string", kRemoteByName},
    {"set_current_provider", Mode::Sync, "@config engine:string id:string", kRemoteByName},
    {"provider_file_paths", Mode::Sync, "engine:string", kRemoteByName},
    {"official_config_read", Mode::Sync, "engine:string", kRemoteByName},
    {"official_config_write", Mode::Sync, "@config engine:string files:OfficialConfigDraft[]", kRemoteByName},
    {"reorder_providers", Mode::Sync, "@config engine:string ids:string[]", kRemoteByName},
    {"set_engine_enabled", Mode::Sync, "@config engine:string enabled:boolean", kRemoteByName},
    {"browser_create", Mode::Sync, "@window id:string url:string x:number y:number width:number height:number"},
    {"browser_close", Mode::Sync, "@app id:string"},
    {"browser_navigate", Mode::Sync, "@app id:string url:string"},
    {"browser_set_bounds", Mode::Sync, "@app id:string x:number y:number width:number height:number"},
    {"browser_set_visible", Mode::Sync, "@app id:string visible:boolean"},
    {"browser_go_back", Mode::Sync, "@app id:string"},
    {"browser_go_forward", Mode::Sync, "@app id:string"},
    {"browser_reload", Mode::Sync, "@app id:string"},
    {"browser_current_url", Mode::Sync, "@app id:string"},
    {"check_cc_switch", Mode::Async, "", kRemoteByName},
    {"dismiss_cc_switch", Mode::Sync, "hash:string", kRemoteByName},
    {"import_cc_switch", Mode::Sync, "@config engine:string", kRemoteByName},
    {"import_cc_switch_from_path", Mode::Sync, "@config path:string engine:string", kRemoteByName},
    {"fetch_provider_models", Mode::Async, "baseUrl:string apiKey:string", kRemoteByName},
    {"get_app_settings", Mode::Sync, "", kRemoteByName},
    {"update_app_settings", Mode::Sync, "@app settings:AppSettings", kRemoteByName},
    {"set_window_theme", Mode::Sync, "@app dark:boolean"},
    {"read_font_file", Mode::Sync, "path:string"},
    {"pet_list", Mode::Sync, ""},
    {"pet_import", Mode::Sync, "path:string"},
    {"pet_remove", Mode::Sync, "id:string"},
    {"pet_get_package", Mode::Sync, "id:string"},
    {"pet_set_visible", Mode::Sync, "visible:boolean"},
    {"pet_set_scale", Mode::Sync, "scale:number"},
    {"pet_set_state", Mode::Sync, "@app next:PetStateUpdate"},
    {"pet_save_position", Mode::Sync, "@app position:PetPosition"},
    {"fetch_latest_release_info", Mode::Async, "@app"},
    {"plugin_list", Mode::Async, "@db", kRemoteByName},
    {"plugin_install_from_path", Mode::Async, "@state path:string"},
    {"plugin_uninstall", Mode::Async, "@db id:string deleteData:boolean"},
    {"plugin_set_enabled", Mode::Async, "id:string enabled:boolean"},
    {"plugin_quarantine", Mode::Async, "id:string error:string"},
    {"plugin_read_artwork", Mode::Sync, "id:string path:string", kRemoteByName},
    {"plugin_read_file", Mode::Sync, "id:string name:string", kRemoteByName},
    {"plugin_storage_get", Mode::Sync, "@db id:string key:string", kRemoteByName},
    {"plugin_storage_set", Mode::Sync, "@db id:string key:string value:any"},
    {"plugin_storage_delete", Mode::Sync, "@db id:string key:string"},
    {"plugin_document_storage_get_location", Mode::Async, "pluginId:string"},
    {"plugin_document_storage_select_location", Mode::Async, "pluginId:string kind:enum(data|program|custom) customPath:string?"},
    {"plugin_document_storage_read_text", Mode::Async, "pluginId:string relativePath:string"},
    {"plugin_document_storage_write_text_atomic", Mode::Async, "pluginId:string relativePath:string content:string expectedVersion:string?"},
    {"plugin_document_storage_remove", Mode::Async, "pluginId:string relativePath:string expectedVersion:string?"},
    {"plugin_document_storage_list", Mode::Async, "pluginId:string prefix:string?"},
    {"plugin_asset_grant_directory", Mode::Async, "pluginId:string path:string", kRemoteByName},
    {"plugin_asset_list_directories", Mode::Sync, "pluginId:string", kRemoteByName},
    {"plugin_asset_revoke_directory", Mode::Sync, "pluginId:string grantId:string", kRemoteByName},
    {"plugin_reveal_path", Mode::Async, "pluginId:string path:string", kRemoteByName},
    {"workspace_metadata", Mode::Sync, "@db pluginId:string workspacePath:string"},
    {"record_accepted_internal_frame", Mode::Async, "@state engine:string sessionId:string frame:string workspacePath:string", kRemoteByName},
    {"plugin_window_state", Mode::Async, "@app pluginId:string"},
    {"plugin_window_set_normal_bounds", Mode::Async, "@app pluginId:string bounds:PluginWindowBounds"},
    {"plugin_window_sample_wechat", Mode::Async, "pluginId:string"},
    {"plugin_list_engines", Mode::Async, "pluginId:string", kRemoteByName},
    {"plugin_list_engine_models", Mode::Async, "@state pluginId:string engine:string workspace:string?", kRemoteByName},
    {"plugin_model_catalog", Mode::Async, "@state pluginId:string workspace:string? refreshProviders:boolean?", kRemoteByName},
    {"plugin_fetch_index", Mode::Async, "force:boolean", kRemoteByName},
    {"plugin_fetch_featured", Mode::Async, "force:boolean", kRemoteByName},
    {"plugin_fetch_market_readme", Mode::Async, "id:string", kRemoteByName},
    {"plugin_install_from_marketplace", Mode::Async, "@state id:string"},
    {"plugin_check_updates", Mode::Async, "", kRemoteByName},
    {"send_message", Mode::Async, "@state engine:string workspacePath:string sessionId:string? prompt:string promptContributions:PromptContribution[] nativeCompact:boolean? imagePaths:string[]? model:string? effort:string? permission:string? providerId:string? runId:string? computerUse:boolean? memoryBot:string?", kRemoteByName},
    {"interrupt_session", Mode::Async, "@state sessionId:string", kRemoteByName},
    {"answer_question", Mode::Async, "@state sessionId:string requestId:string answers:any?", kRemoteByName},
    {"respond_plan_review", Mode::Async, "@state planId:string expectedRevision:i64 decision:enum(approve|request_changes|defer) feedback:string?"},
    {"list_plan_reviews", Mode::Async, "@state engine:string sessionId:string"},
    {"list_engines", Mode::Async, "", kRemoteByName},
    {"list_engine_models", Mode::Async, "@state engine:string workspace:string?", kRemoteByName},
    {"pi_family_auth_list", Mode::Sync, "engine:string"},
    {"pi_family_auth_set_api_key", Mode::Sync, "engine:string providerId:string key:string"},
    {"pi_family_auth_delete_credential", Mode::Sync, "engine:string providerId:string"},
    {"pi_family_models_config_read", Mode::Sync, "engine:string"},
    {"pi_family_models_config_write", Mode::Sync, "engine:string text:string"},
    {"save_pasted_image", Mode::Sync, "dataBase64:string extension:string", kRemoteByName},
    {"import_attachments", Mode::Sync, "paths:string[]", kRemoteByName},
    {"clipboard_file_paths", Mode::Sync, "", kRemoteByName},
    {"computer_use_permission_status", Mode::Sync, ""},
    {"computer_use_open_permission_settings", Mode::Sync, "kind:string"},
    {"computer_use_set_active", Mode::Sync, "@app active:boolean"},
    {"mcp_inventory", Mode::Async, "@db workspace:string?"},
    {"mcp_set_enabled", Mode::Async, "@db request:McpSetEnabledRequest"},
    {"mcp_probe", Mode::Async, "@db request:McpProbeRequest"},
    {"skills_hub_query", Mode::Async, "mode:string params:any"},
    {"skills_hub_mutate", Mode::Async, "action:string payload:any"},
    {"list_sessions", Mode::Sync, "@state", kRemoteByName},
    {"list_archived_sessions", Mode::Sync, "@state", kRemoteByName},
    {"archive_session", Mode::Sync, "@state session:SessionMeta", kRemoteByName},
    {"restore_session", Mode::Sync, "@state engine:string sessionId:string", kRemoteByName},
    {"usage_record", Mode::Sync, "@app @state entry:UsageEntry", kRemoteByName},
    {"usage_summary", Mode::Sync, "@state days:u32 tzOffsetMinutes:i32", kRemoteByName},
    {"usage_clear", Mode::Sync, "@state", kRemoteByName},
    {"load_session_page", Mode::Async, "@state engine:string sessionId:string limit:u64? beforeSeq:i64?", kRemoteByName},
    {"load_remote_session_page", Mode::Async, "@state workspacePath:string engine:string sessionId:string remotePath:string limit:u64? beforeSeq:i64?", kRemoteByName},
    {"search_messages", Mode::Async, "@state query:string limit:u32? offset:u32?", kRemoteByName},
    {"delete_session", Mode::Async, "@state engine:string sessionId:string", kRemoteByName},
    {"delete_remote_session", Mode::Async, "@state workspacePath:string engine:string sessionId:string remotePath:string", kRemoteByName},
    {"pin_session", Mode::Sync, "@state engine:string sessionId:string pinned:boolean", kRemoteByName},
    {"rename_session", Mode::Sync, "@state engine:string sessionId:string title:string", kRemoteByName},
    {"remember_session_model", Mode::Sync, "@state engine:string sessionId:string model:string", kRemoteByName},
    {"remember_session_effort", Mode::Sync, "@state engine:string sessionId:string effort:string", kRemoteByName},
    {"remember_session_provider", Mode::Sync, "@state engine:string sessionId:string providerId:string", kRemoteByName},
    {"rescan_sessions", Mode::Sync, "@state", kRemoteByName},
    {"list_workspaces", Mode::Sync, "@state", kRemoteByName},
    {"add_workspace", Mode::Sync, "@state path:string meta:any? kind:string? parentId:string?", kRemoteByName},
    {"reorder_workspaces", Mode::Sync, "@state ids:string[]", kRemoteByName},
    {"remove_workspace", Mode::Sync, "@state id:string", kRemoteByName},
    {"set_workspace_group", Mode::Sync, "@state id:string groupId:string?", kRemoteByName},
    {"list_dir", Mode::Sync, "@db path:string", kRemoteByName},
    {"read_file", Mode::Async, "@db path:string", kRemoteByName},
    {"write_file", Mode::Sync, "@db path:string content:string", kRemoteByName},
    {"create_dir", Mode::Sync, "@db path:string", kRemoteByName},
    {"rename_item", Mode::Sync, "@db from:string to:string", kRemoteByName},
    {"trash_item", Mode::Sync, "@db path:string", kRemoteByName},
    {"duplicate_item", Mode::Sync, "@db path:string", kRemoteByName},
    {"paste_item", Mode::Sync, "@db source:string targetDir:string", kRemoteByName},
    {"create_file", Mode::Sync, "@db path:string", kRemoteByName},
    {"search_text", Mode::Async, "@db path:string query:string", kRemoteByName},
    {"list_file_index", Mode::Async, "@db path:string includeIgnored:boolean?", kRemoteByName},
    {"list_slash_commands", Mode::Async, "@db path:string", kRemoteByName},
    {"creator_skill_install", Mode::Sync, "@app"},
    {"bot_list", Mode::Async, "", kRemoteByName},
    {"bot_create", Mode::Async, "input:BotCreate", kRemoteByName},
    {"bot_update", Mode::Async, "id:string patch:BotPatch", kRemoteByName},
    {"bot_delete", Mode::Async, "@db id:string", kRemoteByName},
    {"bot_duplicate", Mode::Async, "id:string", kRemoteByName},
    {"memory_list", Mode::Sync, "@db botId:string?", kRemoteByName},
    {"memory_add", Mode::Sync, "@db botId:string? target:string content:string", kRemoteByName},
    {"memory_update", Mode::Sync, "@db id:string content:string", kRemoteByName},
    {"memory_remove", Mode::Sync, "@db id:string", kRemoteByName},
    {"memory_clear", Mode::Sync, "@db botId:string? target:string", kRemoteByName},
    {"memory_pending_approve", Mode::Sync, "@db id:string", kRemoteByName},
    {"memory_pending_reject", Mode::Sync, "@db id:string", kRemoteByName},
    {"memory_review", Mode::Async, "@db botId:string engine:string providerId:string? model:string? transcript:string", kRemoteByName},
    {"list_built_in_agents", Mode::Async, "locale:string @app", kRemoteByName},
    {"set_built_in_agent_enabled", Mode::Async, "agentId:string enabled:boolean @app", kRemoteByName},
    {"set_built_in_agent_division_enabled", Mode::Async, "divisionId:string enabled:boolean @app", kRemoteByName},
    {"get_built_in_agent_prompt", Mode::Async, "agentId:string @app", kRemoteByName},
    {"resolve_enabled_built_in_agent", Mode::Async, "agentId:string @app", kRemoteByName},
    {"prompts_list", Mode::Async, "@db path:string", kRemoteByName},
    {"prompts_dirs", Mode::Async, "@db path:string", kRemoteByName},
    {"prompts_create", Mode::Async, "@db path:string scope:string name:string description:string? argumentHint:string? content:string", kRemoteByName},
    {"prompts_update", Mode::Async, "@db path:string promptPath:string updates:PromptUpdates", kRemoteByName},
    {"prompts_delete", Mode::Async, "@db path:string promptPath:string", kRemoteByName},
    {"prompts_move", Mode::Async, "@db path:string promptPath:string scope:string", kRemoteByName},
    {"grant_scope", Mode::Sync, "path:string"},
    {"grant_root", Mode::Sync, "@db path:string"},
    {"list_granted_roots", Mode::Sync, "@db"},
    {"revoke_granted_root", Mode::Sync, "@db path:string"},
    {"git_status", Mode::Async, "path:string", kRemoteByName},
    {"git_repository_summaries", Mode::Async, "paths:string[]", kRemoteByName},
    {"git_file_colors", Mode::Async, "path:string files:string[]", kRemoteByName},
    {"git_tree_status", Mode::Async, "levels:GitTreeLevel[]", kRemoteByName},
    {"git_diff", Mode::Async, "path:string file:string staged:boolean", kRemoteByName},
    {"git_stage", Mode::Sync, "path:string files:string[]", kRemoteByName},
    {"git_unstage", Mode::Sync, "path:string files:string[]", kRemoteByName},
    {"git_discard", Mode::Sync, "path:string files:string[]", kRemoteByName},
    {"git_commit", Mode::Sync, "path:string message:string", kRemoteByName},
    {"git_push", Mode::Async, "path:string", kRemoteByName},
    {"git_pull", Mode::Async, "path:string", kRemoteByName},
    {"git_branches", Mode::Sync, "path:string", kRemoteByName},
    {"git_checkout", Mode::Sync, "path:string branch:string", kRemoteByName},
    {"git_create_branch", Mode::Sync, "path:string name:string", kRemoteByName},
    {"git_worktree_list", Mode::Async, "repoPath:string"},
    {"git_worktree_create", Mode::Async, "@app @state creationId:string args:any"},
    {"git_worktree_create_cancel", Mode::Sync, "@state creationId:string"},
    {"git_worktree_remove", Mode::Async, "repoPath:string worktreePath:string branch:string? deleteBranch:boolean"},
    {"git_branch_merged", Mode::Async, "repoPath:string branch:string base:string"},
    {"git_resolve_pr", Mode::Async, "repoPath:string input:string suggestedBranch:string worktreePath:string"},
    {"open_workspace_in", Mode::Async, "path:string app:string? args:string[]?", kRemoteByName},
    {"open_custom_program", Mode::Async, "executablePath:string path:string", kRemoteByName},
    {"get_program_icon", Mode::Async, "executablePath:string", kRemoteByName},
    {"reveal_in_file_manager", Mode::Async, "path:string", kRemoteByName},
    {"terminal_open", Mode::Async, "id:string cwd:string cols:u16 rows:u16 @state", kRemoteByName},
    {"terminal_write", Mode::Async, "id:string data:string @state", kRemoteByName},
    {"terminal_resize", Mode::Async, "id:string cols:u16 rows:u16 @state", kRemoteByName},
    {"terminal_close", Mode::Async, "id:string @state", kRemoteByName},
    {"app_metrics", Mode::Sync, "@metrics", kRemoteByName},
    {"performance_diagnostics", Mode::Sync, "@metrics", kRemoteByName},
    {"performance_diagnostics_enabled", Mode::Sync, "@metrics", kRemoteByName},
    {"performance_diagnostics_set_enabled", Mode::Sync, "enabled:boolean @metrics @state", kRemoteByName},
    {"plugin_http_request", Mode::Async, "pluginId:string method:string url:string headers:map? body:string?"},
    {"plugin_add_workspace", Mode::Async, "@state pluginId:string path:string meta:any?", kRemoteByName},
    {"plugin_exec_run", Mode::Async, "pluginId:string bin:string args:string[] env:map? timeoutMs:u64?"},
    {"plugin_exec_spawn", Mode::Async, "pluginId:string bin:string args:string[] env:map? lifecycle:string?"},
    {"plugin_exec_kill", Mode::Async, "pluginId:string"},
    {"plugin_agent_start", Mode::Async, "@app pluginId:string engine:string prompt:string workspacePath:string model:string? providerId:string? sessionId:string? readOnly:boolean? requestId:string?"},
    {"plugin_agent_interrupt", Mode::Async, "@app pluginId:string runId:string"},
    {"mission_agent_start", Mode::Async, "@app engine:string prompt:string workspacePath:string model:string? effort:string? providerId:string? sessionId:string? allowedTools:string[]? runId:string?"},
    {"mission_agent_interrupt", Mode::Async, "@app runId:string"},
    {"web_access_start", Mode::Async, "@app"},
    {"web_access_stop", Mode::Async, "@app"},
    {"web_access_status", Mode::Sync, "@app", kRemoteByName},
    {"web_access_available_ips", Mode::Sync, ""},
    {"web_access_rotate_token", Mode::Sync, "@app"},
    {"web_devices", Mode::Sync, "@app", kRemoteByName},
    {"web_device_approve", Mode::Sync, "@app id:string", kRemoteByName},
    {"web_device_rename", Mode::Sync, "@app id:string name:string"},
    {"web_device_revoke", Mode::Sync, "@app id:string", kRemoteByName},
    {"rotate_web_pair_key", Mode::Sync, "@app"},
    {"remote_control_active", Mode::Sync, ""},
    {"web_relay_start", Mode::Async, "@app url:string key:string", kRemoteByName},
    {"web_relay_stop", Mode::Sync, "@app", kRemoteByName},
    {"web_relay_unattended_set", Mode::Sync, "@app enabled:boolean", "web_relay_unattended"},
    {"web_relay_status", Mode::Sync, "@app", kRemoteByName},
    {"relay_deploy_pack", Mode::Sync, "path:string key:string?", kRemoteByName},
    {"relay_deploy", Mode::Async, "token:string accountId:string?", kRemoteByName},
    {"dsh_host_status", Mode::Async, "@state"},
    {"dsh_host_start", Mode::Async, "@state"},
    {"dsh_host_stop", Mode::Async, "@state"},
    {"cli_version_status", Mode::Async, "engine:string"},
    {"cli_update_plan", Mode::Async, "engine:string"},
    {"cli_update", Mode::Async, "engine:string runId:string @state"},
    {"load_baidu_tongji_script", Mode::Async, "userAgent:string @webview @tongji"},
    {"send_baidu_tongji_beacon", Mode::Async, "url:string userAgent:string @webview @tongji"},
};

// A malformed row stops the build: the table below is read while compiling,
// where reaching a call of this (not constexpr) is an error.
void bad_table_row() { std::abort(); }

// Taken from the array itself, so adding or removing a row resizes the table and both indexes with
// no other edit.
constexpr std::size_t kRowCount = std::size(kRows);

// Calls `f` with each blank-separated word of a row's parameter text.
template <class F>
constexpr void for_each_word(std::string_view text, F f) {
  // The words handed to `f` are views into `text`, not copies; kParams relies on this when it
  // subtracts pointers to get a word's offset.
  while (!text.empty()) {
    auto blank = text.find(' ');
    auto word = text.substr(0, blank);
    // Two blanks in a row, or one at either end, give an empty word. Skipping it here keeps the
    // passes in step, as all of them count through this function.
    if (!word.empty()) f(word);
    // Without a blank left, find gives npos, and npos + 1 would wrap to 0 and start the same text
    // again; the empty view ends the loop instead.
    text = blank == std::string_view::npos ? std::string_view{} : text.substr(blank + 1);
  }
}

// The type of a "key:type" word, its trailing ? taken off.
constexpr std::string_view type_of(std::string_view word) {
  // The first colon splits key from type. A word with none is neither an argument nor, as callers
  // sort out the @ words first, a shell value, so it stops the build.
  auto colon = word.find(':');
  if (colon == std::string_view::npos) bad_table_row();
  auto type = word.substr(colon + 1);
  // Only one ? is taken off, and the caller reads the optional mark from the whole word:
  // "limit:u32?" gives "u32" here.
  if (type.ends_with('?')) type.remove_suffix(1);
  return type;
}

// Looks at the two ends only. An enum must hold no blank, since for_each_word would cut it in two
// before it got here.
constexpr bool is_enum(std::string_view type) { return type.starts_with("enum(") && type.ends_with(')'); }

// Calls `f` with each variant of an enum(a|b|c) type.
template <class F>
constexpr void for_each_variant(std::string_view type, F f) {
  // Drops the five characters of "enum(" and the closing bracket, six in all: "enum(a|b|c)" has 11
  // characters, so 5 are kept from position 5, "a|b|c". The type must have passed is_enum, or the
  // subtraction could wrap.
  auto list = type.substr(5, type.size() - 6);
  while (!list.empty()) {
    auto bar = list.find('|');
    f(list.substr(0, bar));
    // A bar at the very end leaves an empty list and so adds no variant, while two bars in a row
    // would yield an empty one between them.
    list = bar == std::string_view::npos ? std::string_view{} : list.substr(bar + 1);
  }
}

// Array sizes found by a first pass over the rows; a std::array needs its size before the pass
// that fills it can run.
struct Counts {
  std::size_t params = 0, variants = 0;
};

// Must take the same words and variants as kVariants and kParams do. Were the count too small, a
// filling pass would write past its array, which the compiler rejects; were it too large, blank
// entries would be left at the end.
constexpr Counts count_rows() {
  Counts counts;
  for (const Row& row : kRows)
    for_each_word(row.params, [&](std::string_view word) {
      // Counted before the @ test, because a shell value takes a Param of its own just as a JSON
      // argument does.
      ++counts.params;
      // A shell word has no colon, and type_of would stop the build on it.
      if (word.starts_with('@')) return;
      if (auto type = type_of(word); is_enum(type)) for_each_variant(type, [&](std::string_view) { ++counts.variants; });
    });
  return counts;
}
// Held in a constexpr variable so that its members can serve as array sizes below.
constexpr Counts kCounts = count_rows();

// Every enumeration's variants, row after row, word after word.
constexpr auto kVariants = [] {
  // One flat array for all enumerations, each Param keeping a start and a count. The variants
  // data, program and custom of plugin_document_storage_select_location come first, at 0 to 2, and
  // those of respond_plan_review follow at 3 to 5.
  std::array<std::string_view, kCounts.variants> out{};
  std::size_t at = 0;
  for (const Row& row : kRows)
    for_each_word(row.params, [&](std::string_view word) {
      if (word.starts_with('@')) return;
      if (auto type = type_of(word); is_enum(type)) for_each_variant(type, [&](std::string_view v) { out[at++] = v; });
    });
  return out;
}();

// Every row's parameter text, one after another: a parameter's key and
// record name are read from here by their offsets.
constexpr std::size_t kTextSize = [] {
  // Adds up whole parameter texts, blanks, types and marks included, because kParamText copies
  // them unchanged.
  std::size_t n = 0;
  for (const Row& row : kRows) n += row.params.size();
  return n;
}();
// Param keeps its places in both arrays as 16-bit numbers. This bound makes the narrowing casts in
// parse_param lossless; a table grown past it fails to build instead of pointing into the wrong
// text.
static_assert(kTextSize < 0xffff && kCounts.variants < 0xffff);

// Rows are joined with nothing between them: the first two give "html:stringtoken:string", where
// the key "token" starts at 11 and has size 5. No text here ends in a zero byte, so an offset
// means something only together with its size.
constexpr auto kParamText = [] {
  std::array<char, kTextSize> out{};
  std::size_t at = 0;
  for (const Row& row : kRows)
    for (char c : row.params) out[at++] = c;
  return out;
}();

// `word` lies at `word_at` in kParamText.
constexpr Param parse_param(std::string_view word, std::size_t word_at, std::size_t& variants_at) {
  // Filled only as far as the word's kind needs: a shell value gets no key, and an argument gets a
  // variant range or a record name only when its type calls for one. Readers must look at
  // from_shell and type first.
  Param p;
  if (word.starts_with('@')) {
    p.from_shell = true;
    constexpr std::pair<std::string_view, ShellValue> kShell[] = {
        {"@state", ShellValue::AppState}, {"@db", ShellValue::Db},
        {"@config", ShellValue::ConfigStore}, {"@metrics", ShellValue::Metrics},
        {"@tongji", ShellValue::Analytics}, {"@app", ShellValue::App},
        {"@window", ShellValue::Window}, {"@webview", ShellValue::Webview}};
    // The whole word has to match, so a shell value cannot carry a trailing ?: "@db?" would find
    // no entry and stop the build.
    for (auto& [text, value] : kShell)
      if (word == text) {
        p.shell = value;
        return p;
      }
    bad_table_row();
  }
  // type_of comes next and stops the build when there is no colon, so `colon` is a real position
  // by the time it is used.
  const std::size_t colon = word.find(':');
  std::string_view type = type_of(word);
  // The key's length, the record name's length and the variant count are kept in eight bits each.
  // Longer ones stop the build here or at the enum branch, where a cast would cut them short.
  if (colon > 0xff || type.size() > 0xff) bad_table_row();
  // The key opens the word, so the word's offset is the key's too. For "input:BotCreate" at offset
  // w, key_at is w and key_size is 5.
  p.key_at = static_cast<std::uint16_t>(word_at);
  p.key_size = static_cast<std::uint8_t>(colon);
  // Read from the whole word, as `type` has already lost its mark.
  p.optional = word.ends_with('?');
  // Exact matches come before the pattern tests below. That is how "string[]" becomes Strings and
  // never reaches the branch that reads [] as an array of records.
  constexpr std::pair<std::string_view, ArgType> kTypes[] = {
      {"string", ArgType::String}, {"boolean", ArgType::Boolean}, {"number", ArgType::Number},
      {"u16", ArgType::U16}, {"i32", ArgType::I32}, {"u32", ArgType::U32}, {"i64", ArgType::I64},
      {"u64", ArgType::U64}, {"string[]", ArgType::Strings}, {"map", ArgType::StringMap},
      {"any", ArgType::Any}};
  for (auto& [text, value] : kTypes)
    if (type == text) {
      p.type = value;
      return p;
    }
  if (is_enum(type)) {
    p.type = ArgType::Enum;
    // Counts first, so that the range can be checked against eight bits before it is stored.
    std::size_t n = 0;
    for_each_variant(type, [&](std::string_view) { ++n; });
    if (n > 0xff) bad_table_row();
    p.variants_at = static_cast<std::uint16_t>(variants_at);
    p.variants_count = static_cast<std::uint8_t>(n);
    // The counter belongs to the caller and runs on across words and rows. It has to grow by
    // exactly what kVariants stored for this enum, or each later enumeration would show variants
    // of another.
    variants_at += n;
    return p;
  }
  // What is left must be a record name, known by its capital first letter. A misspelt plain type
  // such as "strng", or an array form not listed above such as "number[]", stops the build here; a
  // capitalised word passes, as the name itself is not looked up.
  if (type.empty() || type[0] < 'A' || type[0] > 'Z') bad_table_row();
  p.type = type.ends_with("[]") ? ArgType::RecordArray : ArgType::Record;
  // The stored name is that of one element: "levels:GitTreeLevel[]" keeps the 12 characters
  // "GitTreeLevel", and the type RecordArray alone tells that an array is meant.
  if (p.type == ArgType::RecordArray) type.remove_suffix(2);
  // Skips the key and its colon. For "input:BotCreate" at offset w the name starts at w + 6 and is
  // 9 long.
  p.record_at = static_cast<std::uint16_t>(word_at + colon + 1);
  p.record_size = static_cast<std::uint8_t>(type.size());
  return p;
}

// Every row's parameters, row after row, in reading order.
constexpr auto kParams = [] {
  std::array<Param, kCounts.params> out{};
  // Three running places, one for each array that the parameters are stored in or point into. They
  // start at zero and grow in row order, like the passes that filled kParamText and kVariants.
  std::size_t at = 0, text_at = 0, variants_at = 0;
  for (const Row& row : kRows) {
    for_each_word(row.params, [&](std::string_view word) {
      // The pointer difference is the word's place within its row, and text_at is where that row
      // starts in kParamText. For orvane_save the row starts at 27 and "key:string?" follows the
      // five characters of "@app ", so its key_at is 32.
      out[at++] = parse_param(word, text_at + static_cast<std::size_t>(word.data() - row.params.data()), variants_at);
    });
    // Moves on by the whole text and not by the words seen, since the blanks were copied into
    // kParamText too.
    text_at += row.params.size();
  }
  return out;
}();

// The table itself, made while compiling: nothing of it runs before main.
constexpr auto kTable = [] {
  // Entries keep the order of kRows, so a row number from an index is also the command's place
  // here.
  std::array<CommandSpec, kRowCount> out{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < kRowCount; ++i) {
    const Row& row = kRows[i];
    std::size_t n = 0;
    // Counts with the same walker that filled kParams, so n is exactly the number of entries this
    // row put there.
    for_each_word(row.params, [&](std::string_view) { ++n; });
    // The span points into kParams, which lasts as long as the program, so a copied CommandSpec
    // stays valid. A row without parameters gets an empty span. The remote name stays empty for a
    // desktop-only row, becomes the row's own name for the marker, and otherwise differs, as for
    // web_relay_unattended_set, which is web_relay_unattended remotely.
    out[i] = CommandSpec{row.name, row.mode, std::span<const Param>(kParams.data() + at, n),
                         row.remote == kRemoteByName ? row.name : row.remote};
    at += n;
  }
  return out;
}();

// A name's slot in an index of `slots` places (a power of two). The same
// function is run while compiling (a byte at a time) and at each look-up (the
// name's first and last eight bytes loaded as words), so they must agree:
// both read the bytes little-endian.
constexpr std::uint64_t name_word(std::string_view name, std::size_t from, std::size_t n) {
  // memcpy cannot run in a constant expression, so the compiler takes the loop below; a big-endian
  // machine takes it at run time too, because a plain load there would give another number and
  // miss the slots chosen while compiling. `n` must be at most 8, the size of the word.
  if (!std::is_constant_evaluated() && std::endian::native == std::endian::little) {
    // Starts from zero because fewer than eight bytes may be copied: "ab" gives 0x6261 with the
    // upper bytes clear, just as the loop would.
    std::uint64_t w = 0;
    std::memcpy(&w, name.data() + from, n);
    return w;
  }
  std::uint64_t w = 0;
  // The cast to unsigned char stops a byte above 0x7f from being sign-extended over the other
  // bytes where char is signed.
  for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t(static_cast<unsigned char>(name[from + i])) << (8 * i);
  return w;
}

constexpr std::size_t slot_of(std::string_view name, int shift) {
  // Names of up to 16 bytes are hashed whole and without overlap: get_cli_config, 14 long, gives
  // "get_cli_" and "config". Of a longer name the middle is left out: web_access_available_ips
  // gives "web_acce" and "able_ips", and the eight bytes between play no part. Names alike in both
  // ends and length therefore share a slot, and comparing the full names tells them apart.
  const std::size_t n = name.size();
  std::uint64_t head = name_word(name, 0, std::min<std::size_t>(n, 8));
  std::uint64_t tail = n > 8 ? name_word(name, n - std::min<std::size_t>(n - 8, 8), std::min<std::size_t>(n - 8, 8)) : 0;
  // The product's high bits depend on every bit of the name's parts: names
  // that share their first bytes ("get_...") still spread.
  std::uint64_t h = ((head * 0x9e3779b97f4a7c15ull + tail) ^ n) * 0xc2b2ae3d27d4eb4full;
  // Keeps the top bits only, as many as a slot number has: with 512 slots the shift is 55, and the
  // 9 bits left give 0 to 511.
  return static_cast<std::size_t>(h >> shift);
}

// Marks a free slot. The check below it keeps row numbers smaller, so none can be mistaken for the
// mark and each fits in 16 bits.
constexpr std::uint16_t kNoRow = 0xffff;
static_assert(kRowCount < kNoRow);

// An open-addressed index of row numbers, at a load of at most one half,
// made while compiling. `name_of` gives a row's name ("" for none indexed);
// the first row of a name in dispatch order wins, as a scan would find it.
template <std::size_t Slots>
struct NameIndex {
  // A power of two lets a mask wrap the probe and gives the shift a whole number of bits. Twice
  // the rows leaves at least half the slots free, which is what ends the loop in find for a name
  // that is not there.
  static_assert(std::has_single_bit(Slots) && Slots >= 2 * kRowCount);
  static constexpr int kShift = 64 - std::countr_zero(Slots);
  std::array<std::uint16_t, Slots> rows{};

  template <class NameOf>
  constexpr explicit NameIndex(NameOf name_of) {
    // Zeroed slots would all read as row 0, a real command, so they are marked free before the
    // first insertion.
    rows.fill(kNoRow);
    for (std::size_t r = 0; r < kRowCount; ++r) {
      std::string_view name = name_of(kTable[r]);
      // Desktop-only rows have no remote name. They are left out of the remote index, so no remote
      // look-up can reach them.
      if (name.empty()) continue;
      // From the name's own slot the probe goes on one place at a time, from the last slot back to
      // 0, until it meets a free slot or the same name. find has to step in the same way, or it
      // would stop before names that were pushed along.
      std::size_t i = slot_of(name, kShift);
      while (rows[i] != kNoRow && name_of(kTable[rows[i]]) != name) i = (i + 1) & (Slots - 1);
      // A slot still taken here holds an earlier row of the same name, and that row stays.
      if (rows[i] == kNoRow) rows[i] = static_cast<std::uint16_t>(r);
    }
  }

  template <class NameOf>
  const CommandSpec* find(std::string_view name, NameOf name_of) const {
    // The loop has no bound of its own; it ends because free slots are certain to exist. Nothing
    // is ever removed from the index, so the first free slot on the way proves that the name is
    // absent.
    for (std::size_t i = slot_of(name, kShift);; i = (i + 1) & (Slots - 1)) {
      std::uint16_t r = rows[i];
      if (r == kNoRow) return nullptr;
      // Reaching a used slot says little, since different names can hash or be pushed there, so
      // the name is compared each time. The pointer goes into kTable and stays valid for the whole
      // run.
      if (same_command_name(name_of(kTable[r]), name)) return &kTable[r];
    }
  }
};

// Rounds twice the row count up to a power of two, so the load lies between a quarter and a half:
// 200 rows would ask for 400 places and get 512.
constexpr std::size_t kIndexSlots = std::bit_ceil(2 * kRowCount);
// Given both to the index when it is built and to find when it is searched. The two must get the
// same one, or names would be compared with a field they were not hashed from.
constexpr auto by_name = [](const CommandSpec& spec) { return spec.name; };
constexpr auto by_remote_name = [](const CommandSpec& spec) { return spec.remote_name; };
constexpr NameIndex<kIndexSlots> kByName(by_name);
// Holds only rows that have a remote name, under that name: web_relay_unattended_set is found here
// as web_relay_unattended and not by its desktop name.
constexpr NameIndex<kIndexSlots> kByRemoteName(by_remote_name);

}  // namespace

// A view into kParamText made from offset and size; it is not zero-terminated. Only JSON arguments
// have a key, so check from_shell before using it.
std::string_view Param::key() const { return {kParamText.data() + key_at, key_size}; }
// Set only for the types Record and RecordArray, and without the [] of an array.
std::string_view Param::record() const { return {kParamText.data() + record_at, record_size}; }
// Set only for the type Enum; the variants come in the order the row lists them.
std::span<const std::string_view> Param::variants() const { return {kVariants.data() + variants_at, variants_count}; }

// A view of the constant table in the order of kRows; nothing is copied, and it may be kept.
std::span<const CommandSpec> command_table() { return kTable; }

// Looks up by desktop name only and gives nullptr for a name that no row has.
const CommandSpec* find_command(std::string_view name) { return kByName.find(name, by_name); }

const CommandSpec* find_remote_command(std::string_view name) {
  // An empty remote name means that a row is for the desktop alone, so an empty request is
  // answered with no command before any hashing.
  if (name.empty()) return nullptr;
  return kByRemoteName.find(name, by_remote_name);
}

}  // namespace dispatch

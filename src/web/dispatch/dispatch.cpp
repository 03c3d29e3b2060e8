#include "web/dispatch/dispatch.hpp"

#include "core/runtime.hpp"

namespace web::dispatch {

const std::vector<std::string_view>& remote_names() {
  static const std::vector<std::string_view> names{
      "get_cli_config",
      "upsert_provider",
      "delete_provider",
      "set_current_provider",
      "provider_file_paths",
      "official_config_read",
      "official_config_write",
      "reorder_providers",
      "set_engine_enabled",
      "check_cc_switch",
      "dismiss_cc_switch",
      "import_cc_switch",
      "import_cc_switch_from_path",
      "fetch_provider_models",
      "get_app_settings",
      "update_app_settings",
      "send_message",
      "interrupt_session",
      "answer_question",
      "list_engines",
      "list_engine_models",
      "plugin_list_engines",
      "plugin_list_engine_models",
      "plugin_model_catalog",
      "save_pasted_image",
      "import_attachments",
      "clipboard_file_paths",
      "list_sessions",
      "list_archived_sessions",
      "archive_session",
      "restore_session",
      "usage_summary",
      "usage_record",
      "usage_clear",
      "load_session_page",
      "load_remote_session_page",
      "delete_session",
      "delete_remote_session",
      "pin_session",
      "rename_session",
      "remember_session_model",
      "add_workspace",
      "plugin_add_workspace",
      "remember_session_effort",
      "remember_session_provider",
      "rescan_sessions",
      "record_accepted_internal_frame",
      "list_workspaces",
      "reorder_workspaces",
      "remove_workspace",
      "set_workspace_group",
      "list_dir",
      "read_file",
      "write_file",
      "create_dir",
      "create_file",
      "rename_item",
      "trash_item",
      "duplicate_item",
      "paste_item",
      "search_text",
      "search_messages",
      "list_file_index",
      "list_slash_commands",
      "bot_list",
      "bot_create",
      "bot_update",
      "bot_delete",
      "bot_duplicate",
      "memory_list",
      "memory_add",
      "memory_update",
      "memory_remove",
      "memory_clear",
      "memory_pending_approve",
      "memory_pending_reject",
      "memory_review",
      "list_built_in_agents",
      "set_built_in_agent_enabled",
      "set_built_in_agent_division_enabled",
      "get_built_in_agent_prompt",
      "resolve_enabled_built_in_agent",
      "prompts_list",
      "prompts_dirs",
      "prompts_create",
      "prompts_update",
      "prompts_delete",
      "prompts_move",
      "git_status",
      "git_repository_summaries",
      "git_file_colors",
      "git_tree_status",
      "git_diff",
      "git_stage",
      "git_unstage",
      "git_discard",
      "git_commit",
      "git_push",
      "git_pull",
      "git_branches",
      "git_checkout",
      "git_create_branch",
      "open_workspace_in",
      "open_custom_program",
      "get_program_icon",
      "reveal_in_file_manager",
      "terminal_open",
      "terminal_write",
      "terminal_resize",
      "terminal_close",
      "app_metrics",
      "performance_diagnostics",
      "performance_diagnostics_enabled",
      "performance_diagnostics_set_enabled",
      "web_access_status",
      "web_relay_status",
      "web_relay_start",
      "web_relay_stop",
      "web_relay_unattended",
      "relay_deploy_pack",
      "relay_deploy",
      "web_devices",
      "web_device_approve",
      "web_device_revoke",
      "plugin_list",
      "plugin_read_artwork",
      "plugin_read_file",
      "plugin_storage_get",
      "plugin_asset_grant_directory",
      "plugin_asset_list_directories",
      "plugin_asset_revoke_directory",
      "plugin_reveal_path",
      "plugin_fetch_index",
      "plugin_fetch_featured",
      "plugin_fetch_market_readme",
      "plugin_check_updates",
  };
  return names;
}

std::vector<std::string_view> unbound_remote_names() {
  std::vector<std::string_view> out;
  for (auto name : remote_names())
    if (!::dispatch::find_remote(name)) out.push_back(name);
  return out;
}

void dispatch(app::AppState& state, const Caller& caller, std::string cmd, util::strict_json::Value args,
              std::function<void(Reply)> done, const std::shared_ptr<runtime::BlockingLane>& lane) {
  const auto& names = remote_names();
  bool known = false;
  for (auto name : names)
    if (name == cmd) {
      known = true;
      break;
    }
  if (!known) return done(error("unknown command: " + cmd));
  const auto* row = ::dispatch::find_remote(cmd);
  if (!row) return done(error("command " + cmd + " is not available yet"));
  // Every body may block (settings, files, the database): none runs on the
  // thread that serves the sockets or on a runtime worker.
  auto held = std::make_shared<util::strict_json::Value>(std::move(args));
  auto body = [&state, row, caller, held, done = std::move(done)] {
    Reply reply;
    try {
      reply = (*row)(state, caller, *held);
    } catch (const std::exception& e) {
      reply = error(e.what());
    }
    done(std::move(reply));
  };
  if (lane) runtime::spawn_blocking(lane, std::move(body));
  else runtime::spawn_blocking(std::move(body));
}

}  // namespace web::dispatch

// Bindings of the plugin registry's file, installation, key-value and document commands.
// Each acts for the plugin plugins::acting_plugin names; installing is the
// user's own choice, never a plugin page's.
#include <fmt/format.h>

#include <cstdio>

#include "core/bind_command.hpp"
#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "open_app/open_app.hpp"
#include "plugins/access.hpp"
#include "plugins/acting.hpp"
#include "plugins/args.hpp"
#include "plugins/assets.hpp"
#include "plugins/files.hpp"
#include "plugins/install.hpp"
#include "plugins/kv.hpp"
#include "plugins/lifecycle.hpp"
#include "plugins/market.hpp"
#include "plugins/storage.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace plugins {
namespace {

using dispatch::Args;
using dispatch::Context;
using dispatch::Deferred;
using dispatch::json;
using dispatch::Reply;

// The id the call acts for, or the refusal as the reply.
template <class Body>
Reply for_plugin(Context& ctx, const std::string& id, Body body) {
  auto acting = acting_plugin(ctx.caller, id);
  if (!acting) return dispatch::error(acting.error());
  return body(*acting);
}

Reply no_database() { return dispatch::error("database is not open"); }

// Finds the document roots first, so a program folder that cannot be found
// fails every document command alike.
template <class Body>
Reply with_document_roots(const std::string& id, Body& body) {
  auto roots = storage::storage_roots();
  if (!roots) return dispatch::error(roots.error());
  return body(plugins_state_path(), *roots, id);
}

ORVANE_BIND_DEFERRED("plugin_install_from_path", [](Context& ctx, const Args& a, Deferred d) {
  if (auto allowed = user_only(ctx.caller, ctx.command); !allowed) return d.answer(dispatch::error(allowed.error()));
  InstallRequest request;
  request.source = util::trim_unicode_space(a.str("path"));
  request.source_label = "local";
  request.emitter = ctx.state.emitter;
  dispatch::answer_blocking(std::move(d), [request = std::move(request)] { return dispatch::json_reply_of(install_plugin(request)); });
});

ORVANE_BIND("plugin_storage_set", [](Context& ctx, const Args& a) -> Reply {
  return for_plugin(ctx, a.str("id"), [&](const std::string& id) {
    if (!ctx.state.db) return no_database();
    return dispatch::json_reply_of(
        storage::plugin_storage_set(*ctx.state.db, plugins_state_path(), id, a.str("key"), a.value("value")));
  });
});

ORVANE_BIND("plugin_storage_delete", [](Context& ctx, const Args& a) -> Reply {
  return for_plugin(ctx, a.str("id"), [&](const std::string& id) {
    if (!ctx.state.db) return no_database();
    return dispatch::json_reply_of(storage::plugin_storage_delete(*ctx.state.db, plugins_state_path(), id, a.str("key")));
  });
});

// The registry's whole-plugin commands. Changing the registry is the user's
// choice, so plugin pages may list but not change it.
ORVANE_BIND_DEFERRED("plugin_uninstall", [](Context& ctx, const Args& a, Deferred d) {
  if (auto allowed = user_only(ctx.caller, ctx.command); !allowed) return d.answer(dispatch::error(allowed.error()));
  auto database = ctx.state.db;
  if (!database) return d.answer(no_database());
  dispatch::answer_blocking(std::move(d), [database, id = a.str("id"), delete_data = a.boolean("deleteData")] {
    return dispatch::json_reply_of(uninstall_plugin(*database, plugins_root(), plugins_state_path(), id, delete_data));
  });
});

ORVANE_BIND_DEFERRED("plugin_set_enabled", [](Context& ctx, const Args& a, Deferred d) {
  if (auto allowed = user_only(ctx.caller, ctx.command); !allowed) return d.answer(dispatch::error(allowed.error()));
  dispatch::answer_blocking(std::move(d), [id = a.str("id"), enabled = a.boolean("enabled")] {
    return dispatch::json_reply_of(set_plugin_enabled(plugins_root(), plugins_state_path(), id, enabled));
  });
});

ORVANE_BIND_DEFERRED("plugin_quarantine", [](Context& ctx, const Args& a, Deferred d) {
  if (auto allowed = user_only(ctx.caller, ctx.command); !allowed) return d.answer(dispatch::error(allowed.error()));
  dispatch::answer_blocking(std::move(d), [id = a.str("id"), error = a.str("error")] {
    return dispatch::json_reply_of(quarantine_plugin(plugins_root(), plugins_state_path(), id, error));
  });
});

// The marketplace. Its requests block, so each command runs on the blocking
// pool; installing is the user's choice, reading the catalogue is not.
ORVANE_BIND_DEFERRED("plugin_fetch_index", [](Context&, const Args& a, Deferred d) {
  dispatch::answer_blocking(std::move(d), [force = a.boolean("force")] {
    return dispatch::json_reply_of(market::plugin_fetch_index(force));
  });
});

ORVANE_BIND_DEFERRED("plugin_fetch_featured", [](Context&, const Args& a, Deferred d) {
  dispatch::answer_blocking(std::move(d), [force = a.boolean("force")] {
    return dispatch::json_reply_of(market::plugin_fetch_featured(force));
  });
});

ORVANE_BIND_DEFERRED("plugin_install_from_marketplace", [](Context& ctx, const Args& a, Deferred d) {
  if (auto allowed = user_only(ctx.caller, ctx.command); !allowed) return d.answer(dispatch::error(allowed.error()));
  market::MarketInstallRequest request;
  request.id = a.str("id");
  request.emitter = ctx.state.emitter;
  dispatch::answer_blocking(std::move(d), [request = std::move(request)] {
    return dispatch::json_reply_of(market::plugin_install_from_marketplace(request));
  });
});

// The document commands: one blocking job each, which finds the roots first,
// so a program folder that cannot be found fails every one of them alike.
template <class Body>
void documents_job(Context& ctx, const Args& a, Deferred d, Body body) {
  auto acting = acting_plugin(ctx.caller, a.str("pluginId"));
  if (!acting) return d.answer(dispatch::error(acting.error()));
  dispatch::answer_blocking(std::move(d), [id = std::move(*acting), body = std::move(body)]() mutable -> Reply {
    return with_document_roots(id, body);
  });
}

ORVANE_BIND_DEFERRED("plugin_document_storage_get_location", [](Context& ctx, const Args& a, Deferred d) {
  documents_job(ctx, a, std::move(d), [](const auto& state, const auto& roots, const std::string& id) {
    return dispatch::json_reply_of(storage::get_location(state, roots, id));
  });
});

ORVANE_BIND_DEFERRED("plugin_document_storage_select_location", [](Context& ctx, const Args& a, Deferred d) {
  if (auto allowed = user_only(ctx.caller, ctx.command); !allowed) return d.answer(dispatch::error(allowed.error()));
  auto kind = storage::parse_kind(a.str("kind"));
  if (!kind) return d.answer(dispatch::error("unknown storage location: " + a.str("kind")));
  documents_job(ctx, a, std::move(d),
                [kind = *kind, custom = a.opt_str("customPath")](const auto& state, const auto& roots,
                                                                  const std::string& id) {
                  return dispatch::json_reply_of(storage::select_location(state, roots, id, kind, custom));
                });
});

ORVANE_BIND_DEFERRED("plugin_document_storage_read_text", [](Context& ctx, const Args& a, Deferred d) {
  documents_job(ctx, a, std::move(d),
                [path = a.str("relativePath")](const auto& state, const auto& roots, const std::string& id) -> Reply {
                  auto text = storage::read_text(state, roots, id, path);
                  if (!text) return dispatch::error(text.error());
                  if (!*text) return json(nullptr);
                  return json(**text);
                });
});

ORVANE_BIND_DEFERRED("plugin_document_storage_write_text_atomic", [](Context& ctx, const Args& a, Deferred d) {
  documents_job(ctx, a, std::move(d),
                [path = a.str("relativePath"), content = a.str("content"), expected = a.opt_str("expectedVersion")](
                    const auto& state, const auto& roots, const std::string& id) {
                  return dispatch::json_reply_of(storage::write_text_atomic(state, roots, id, path, content, expected));
                });
});

ORVANE_BIND_DEFERRED("plugin_document_storage_remove", [](Context& ctx, const Args& a, Deferred d) {
  documents_job(ctx, a, std::move(d),
                [path = a.str("relativePath"), expected = a.opt_str("expectedVersion")](
                    const auto& state, const auto& roots, const std::string& id) {
                  return dispatch::json_reply_of(storage::remove_document(state, roots, id, path, expected));
                });
});

ORVANE_BIND_DEFERRED("plugin_document_storage_list", [](Context& ctx, const Args& a, Deferred d) {
  documents_job(ctx, a, std::move(d),
                [prefix = a.opt_str("prefix")](const auto& state, const auto& roots, const std::string& id) {
                  return dispatch::json_reply_of(storage::list_documents(state, roots, id, prefix));
                });
});

// ---- the commands a paired device may call too ----
// A paired device acts by the argument, as the application's own page does;
// the plugin's permissions then apply as for that page.

// A grant or reveal job that dies says which check it was, on either channel.
template <class Body>
auto failing_as(std::string_view prefix, Body body) {
  return [prefix, body](const dispatch::Scope& s, const auto& a) -> Reply {
    std::string description;
    try {
      return body(s, a);
    } catch (const std::exception& e) {
      description = fmt::format("task failed: {}", e.what());
    } catch (...) {
      description = "task failed";
    }
    diag::error(diag::Component::plugins, "{}{}", prefix, description);
    return dispatch::error(std::string(prefix) + description);
  };
}

[[maybe_unused]] const bool plugin_commands_bound = [] {
  using namespace args;
  dispatch::bind_command_blocking("plugin_list", dispatch::read_no_args, [](db::Db& db, const dispatch::NoArgs&) {
    return dispatch::json_reply_of(list_plugins(db, plugins_root(), plugins_state_path()));
  });
  dispatch::bind_command("plugin_read_file", read_plugin_read_file_args,
                         acting_for<&PluginReadFileArgs::id>(
                             [](const dispatch::Scope&, const std::string& id, const PluginReadFileArgs& a) {
                               return dispatch::json_reply_of(read_plugin_file(plugins_root(), id, a.name));
                             }));
  dispatch::bind_command("plugin_read_artwork", read_plugin_read_artwork_args,
                         acting_for<&PluginReadArtworkArgs::id>(
                             [](const dispatch::Scope&, const std::string& id, const PluginReadArtworkArgs& a) {
                               return dispatch::json_reply_of(read_plugin_artwork(plugins_root(), id, a.path));
                             }));
  dispatch::bind_command("plugin_storage_get", read_plugin_storage_get_args,
                         acting_for<&PluginStorageGetArgs::id>(
                             [](const dispatch::Scope& s, const std::string& id, const PluginStorageGetArgs& a) {
                               // Whom the call acts for is settled before the database is looked at.
                               if (!s.state.db) return no_database();
                               return dispatch::json_reply_of(
                                   storage::plugin_storage_get(*s.state.db, plugins_state_path(), id, a.key));
                             }));
  dispatch::bind_command("plugin_asset_list_directories", read_plugin_asset_id_args,
                         acting_for<&PluginAssetIdArgs::plugin_id>(
                             [](const dispatch::Scope&, const std::string& id, const PluginAssetIdArgs&) {
                               return dispatch::json_reply_of(assets::list_directories(plugins_state_path(), id));
                             }));
  dispatch::bind_command("plugin_asset_revoke_directory", read_plugin_asset_revoke_args,
                         acting_for<&PluginAssetRevokeArgs::plugin_id>(
                             [](const dispatch::Scope&, const std::string& id, const PluginAssetRevokeArgs& a) {
                               return dispatch::json_reply_of(
                                   assets::revoke_directory(plugins_state_path(), id, a.grant_id));
                             }));
  // Choosing a folder is the user's own act; the plugin only ever sees the grant id.
  dispatch::bind_command_blocking(
      "plugin_asset_grant_directory", read_plugin_asset_path_args,
      failing_as("asset directory validation failed: ",
                 [](const dispatch::Scope& s, const PluginAssetPathArgs& a) -> Reply {
                   if (auto allowed = user_only(s.caller, "plugin_asset_grant_directory"); !allowed)
                     return dispatch::error(allowed.error());
                   auto acting = acting_plugin(s.caller, a.plugin_id);
                   if (!acting) return dispatch::error(acting.error());
                   return dispatch::json_reply_of(assets::grant_directory(plugins_state_path(), *acting, a.path));
                 }));
  dispatch::bind_command_blocking(
      "plugin_reveal_path", read_plugin_asset_path_args,
      failing_as("asset reveal validation failed: ",
                 acting_for<&PluginAssetPathArgs::plugin_id>(
                     [](const dispatch::Scope&, const std::string& id, const PluginAssetPathArgs& a) {
                       auto reveal = [&a](const auto& state, const auto& roots, const std::string& acting) -> Reply {
                         auto checked = assets::validate_reveal_path(state, roots, acting, a.path);
                         if (!checked) return dispatch::error(checked.error());
                         return dispatch::json_reply_of(open_app::reveal_in_file_manager(checked->string()));
                       };
                       return with_document_roots(id, reveal);
                     })));
  dispatch::bind_command_blocking("plugin_fetch_market_readme", read_plugin_id_args, [](const PluginIdArgs& a) {
    return dispatch::json_reply_of(market::plugin_fetch_market_readme(a.id));
  });
  dispatch::bind_command_blocking("plugin_check_updates", dispatch::read_no_args, [](const dispatch::NoArgs&) {
    return dispatch::json_reply_of(market::plugin_check_updates(plugins_root(), plugins_state_path()));
  });
  return true;
}();

// The marketplace's listings never force a fresh fetch for a paired device,
// which reads the copy the desktop keeps for the hour: their remote rows take
// no arguments, where the desktop's commands take `force`.
using PluginRemoteValue = util::strict_json::Value;

ORVANE_REMOTE_BIND("plugin_fetch_index", [](app::AppState&, const dispatch::Caller&, const PluginRemoteValue&) {
  return dispatch::json_reply_of(market::plugin_fetch_index(false));
});
ORVANE_REMOTE_BIND("plugin_fetch_featured", [](app::AppState&, const dispatch::Caller&, const PluginRemoteValue&) {
  return dispatch::json_reply_of(market::plugin_fetch_featured(false));
});

}  // namespace
}  // namespace plugins

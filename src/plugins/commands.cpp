// Bindings of the plugin registry's file, installation, key-value and document commands.
// Each acts for the plugin plugins::acting_plugin names; installing is the
// user's own choice, never a plugin page's.
#include <fmt/format.h>

#include "core/dispatch.hpp"
#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "open_app/open_app.hpp"
#include "plugins/access.hpp"
#include "plugins/args.hpp"
#include "plugins/assets.hpp"
#include "plugins/files.hpp"
#include "plugins/install.hpp"
#include "plugins/kv.hpp"
#include "plugins/lifecycle.hpp"
#include "plugins/market.hpp"
#include "plugins/storage.hpp"
#include "util/utf8.hpp"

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

// The bodies the desktop commands and the remote rows share. `caller` decides
// whom the call acts for (plugins::acting_plugin).
Reply read_file_reply(const dispatch::Caller& caller, const args::PluginReadFileArgs& a) {
  auto acting = acting_plugin(caller, a.id);
  if (!acting) return dispatch::error(acting.error());
  return dispatch::json_reply_of(read_plugin_file(plugins_root(), *acting, a.name));
}

Reply read_artwork_reply(const dispatch::Caller& caller, const args::PluginReadArtworkArgs& a) {
  auto acting = acting_plugin(caller, a.id);
  if (!acting) return dispatch::error(acting.error());
  return dispatch::json_reply_of(read_plugin_artwork(plugins_root(), *acting, a.path));
}

Reply storage_get_reply(const dispatch::Caller& caller, db::Db* database, const args::PluginStorageGetArgs& a) {
  auto acting = acting_plugin(caller, a.id);
  if (!acting) return dispatch::error(acting.error());
  if (!database) return no_database();
  return dispatch::json_reply_of(storage::plugin_storage_get(*database, plugins_state_path(), *acting, a.key));
}

Reply list_directories_reply(const dispatch::Caller& caller, const args::PluginAssetIdArgs& a) {
  auto acting = acting_plugin(caller, a.plugin_id);
  if (!acting) return dispatch::error(acting.error());
  return dispatch::json_reply_of(assets::list_directories(plugins_state_path(), *acting));
}

Reply revoke_directory_reply(const dispatch::Caller& caller, const args::PluginAssetRevokeArgs& a) {
  auto acting = acting_plugin(caller, a.plugin_id);
  if (!acting) return dispatch::error(acting.error());
  return dispatch::json_reply_of(assets::revoke_directory(plugins_state_path(), *acting, a.grant_id));
}

// Choosing a folder is the user's own act; the plugin only ever sees the grant id.
Reply grant_directory_reply(const dispatch::Caller& caller, const args::PluginAssetPathArgs& a) {
  if (auto allowed = user_only(caller, "plugin_asset_grant_directory"); !allowed) return dispatch::error(allowed.error());
  auto acting = acting_plugin(caller, a.plugin_id);
  if (!acting) return dispatch::error(acting.error());
  return dispatch::json_reply_of(assets::grant_directory(plugins_state_path(), *acting, a.path));
}

Reply plugin_list_reply(db::Db* database) {
  if (!database) return no_database();
  return dispatch::json_reply_of(list_plugins(*database, plugins_root(), plugins_state_path()));
}

// Finds the document roots first, so a program folder that cannot be found
// fails every document command alike.
template <class Body>
Reply with_document_roots(const std::string& id, Body& body) {
  auto roots = storage::storage_roots();
  if (!roots) return dispatch::error(roots.error());
  return body(plugins_state_path(), *roots, id);
}

Reply reveal_path_body(const std::filesystem::path& state, const storage::StorageRoots& roots, const std::string& id,
                       const std::string& path) {
  auto checked = assets::validate_reveal_path(state, roots, id, path);
  if (!checked) return dispatch::error(checked.error());
  return dispatch::json_reply_of(open_app::reveal_in_file_manager(checked->string()));
}

ORVANE_BIND_DEFERRED("plugin_install_from_path", [](Context& ctx, const Args& a, Deferred d) {
  if (auto allowed = user_only(ctx.caller, ctx.command); !allowed) return d.answer(dispatch::error(allowed.error()));
  InstallRequest request;
  request.source = util::trim_unicode_space(a.str("path"));
  request.source_label = "local";
  request.emitter = ctx.state.emitter;
  dispatch::answer_blocking(std::move(d), [request = std::move(request)] { return dispatch::json_reply_of(install_plugin(request)); });
});

ORVANE_BIND("plugin_read_file", [](Context& ctx, const Args& a) -> Reply {
  return read_file_reply(ctx.caller, {a.str("id"), a.str("name")});
});

ORVANE_BIND("plugin_read_artwork", [](Context& ctx, const Args& a) -> Reply {
  return read_artwork_reply(ctx.caller, {a.str("id"), a.str("path")});
});

ORVANE_BIND("plugin_storage_get", [](Context& ctx, const Args& a) -> Reply {
  return storage_get_reply(ctx.caller, ctx.state.db.get(), {a.str("id"), a.str("key")});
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
ORVANE_BIND_DEFERRED("plugin_list", [](Context& ctx, const Args&, Deferred d) {
  auto database = ctx.state.db;
  if (!database) return d.answer(no_database());
  dispatch::answer_blocking(std::move(d), [database] { return plugin_list_reply(database.get()); });
});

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

ORVANE_BIND_DEFERRED("plugin_fetch_market_readme", [](Context&, const Args& a, Deferred d) {
  dispatch::answer_blocking(std::move(d), [id = a.str("id")] {
    return dispatch::json_reply_of(market::plugin_fetch_market_readme(id));
  });
});

ORVANE_BIND_DEFERRED("plugin_check_updates", [](Context&, const Args&, Deferred d) {
  dispatch::answer_blocking(std::move(d), [] {
    return dispatch::json_reply_of(market::plugin_check_updates(plugins_root(), plugins_state_path()));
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
void documents_job(Context& ctx, const Args& a, Deferred d, Body body,
                   std::function<Reply(std::string)> on_failure = {}) {
  auto acting = acting_plugin(ctx.caller, a.str("pluginId"));
  if (!acting) return d.answer(dispatch::error(acting.error()));
  dispatch::answer_blocking(
      std::move(d),
      [id = std::move(*acting), body = std::move(body)]() mutable -> Reply { return with_document_roots(id, body); },
      std::move(on_failure));
}

// A grant or reveal job that dies says which check it was.
std::function<Reply(std::string)> failed_as(std::string prefix) {
  return [prefix = std::move(prefix)](std::string description) { return dispatch::error(prefix + description); };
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

// Asset directory grants: choosing a folder is the user's own act; the plugin
// only ever sees the grant id.
ORVANE_BIND_DEFERRED("plugin_asset_grant_directory", [](Context& ctx, const Args& a, Deferred d) {
  dispatch::answer_blocking(
      std::move(d),
      [caller = ctx.caller, r = args::PluginAssetPathArgs{a.str("pluginId"), a.str("path")}] {
        return grant_directory_reply(caller, r);
      },
      failed_as("asset directory validation failed: "));
});

ORVANE_BIND("plugin_asset_list_directories", [](Context& ctx, const Args& a) -> Reply {
  return list_directories_reply(ctx.caller, {a.str("pluginId")});
});

ORVANE_BIND("plugin_asset_revoke_directory", [](Context& ctx, const Args& a) -> Reply {
  return revoke_directory_reply(ctx.caller, {a.str("pluginId"), a.str("grantId")});
});

ORVANE_BIND_DEFERRED("plugin_reveal_path", [](Context& ctx, const Args& a, Deferred d) {
  documents_job(
      ctx, a, std::move(d),
      [path = a.str("path")](const auto& state, const auto& roots, const std::string& id) {
        return reveal_path_body(state, roots, id, path);
      },
      failed_as("asset reveal validation failed: "));
});

// ---- the remote rows ----
// A paired device acts by the argument, as the application's own page does;
// the plugin's permissions then apply as for that page.

using PluginRemoteValue = util::strict_json::Value;

ORVANE_REMOTE_BIND("plugin_list", [](app::AppState& s, const dispatch::Caller&, const PluginRemoteValue&) {
  return plugin_list_reply(s.db.get());
});
// The marketplace's rows never force a fresh fetch: a paired device reads the
// copy the desktop keeps for the hour.
ORVANE_REMOTE_BIND("plugin_fetch_index", [](app::AppState&, const dispatch::Caller&, const PluginRemoteValue&) {
  return dispatch::json_reply_of(market::plugin_fetch_index(false));
});
ORVANE_REMOTE_BIND("plugin_fetch_featured", [](app::AppState&, const dispatch::Caller&, const PluginRemoteValue&) {
  return dispatch::json_reply_of(market::plugin_fetch_featured(false));
});
ORVANE_REMOTE_BIND("plugin_fetch_market_readme",
                   [](app::AppState&, const dispatch::Caller&, const PluginRemoteValue& v) -> Reply {
                     return dispatch::with_args(args::read_plugin_id_args(v), [&](auto& a) {
                       return dispatch::json_reply_of(market::plugin_fetch_market_readme(a.id));
                     });
                   });
ORVANE_REMOTE_BIND("plugin_check_updates", [](app::AppState&, const dispatch::Caller&, const PluginRemoteValue&) {
  return dispatch::json_reply_of(market::plugin_check_updates(plugins_root(), plugins_state_path()));
});
ORVANE_REMOTE_BIND("plugin_read_artwork",
                   [](app::AppState&, const dispatch::Caller& caller, const PluginRemoteValue& v) -> Reply {
                     return dispatch::with_args(args::read_plugin_read_artwork_args(v), [&](auto& a) {
                       return read_artwork_reply(caller, a);
                     });
                   });
ORVANE_REMOTE_BIND("plugin_read_file",
                   [](app::AppState&, const dispatch::Caller& caller, const PluginRemoteValue& v) -> Reply {
                     return dispatch::with_args(args::read_plugin_read_file_args(v),
                                                [&](auto& a) { return read_file_reply(caller, a); });
                   });
ORVANE_REMOTE_BIND("plugin_storage_get",
                   [](app::AppState& s, const dispatch::Caller& caller, const PluginRemoteValue& v) -> Reply {
                     return dispatch::with_args(args::read_plugin_storage_get_args(v), [&](auto& a) {
                       return storage_get_reply(caller, s.db.get(), a);
                     });
                   });
ORVANE_REMOTE_BIND("plugin_asset_grant_directory",
                   [](app::AppState&, const dispatch::Caller& caller, const PluginRemoteValue& v) -> Reply {
                     return dispatch::with_args(args::read_plugin_asset_path_args(v),
                                                [&](auto& a) { return grant_directory_reply(caller, a); });
                   });
ORVANE_REMOTE_BIND("plugin_asset_list_directories",
                   [](app::AppState&, const dispatch::Caller& caller, const PluginRemoteValue& v) -> Reply {
                     return dispatch::with_args(args::read_plugin_asset_id_args(v),
                                                [&](auto& a) { return list_directories_reply(caller, a); });
                   });
ORVANE_REMOTE_BIND("plugin_asset_revoke_directory",
                   [](app::AppState&, const dispatch::Caller& caller, const PluginRemoteValue& v) -> Reply {
                     return dispatch::with_args(args::read_plugin_asset_revoke_args(v),
                                                [&](auto& a) { return revoke_directory_reply(caller, a); });
                   });
ORVANE_REMOTE_BIND("plugin_reveal_path",
                   [](app::AppState&, const dispatch::Caller& caller, const PluginRemoteValue& v) -> Reply {
                     return dispatch::with_args(args::read_plugin_asset_path_args(v), [&](auto& a) -> Reply {
                       auto acting = acting_plugin(caller, a.plugin_id);
                       if (!acting) return dispatch::error(acting.error());
                       auto body = [&](const auto& state, const auto& roots, const std::string& id) {
                         return reveal_path_body(state, roots, id, a.path);
                       };
                       return with_document_roots(*acting, body);
                     });
                   });

}  // namespace
}  // namespace plugins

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

Reply plugin_reply(const util::Status& status) {
  if (!status) return dispatch::error(status.error());
  return json(nullptr);
}

template <class T>
Reply plugin_reply(const util::Result<T>& result) {
  if (!result) return dispatch::error(result.error());
  return json(*result);
}

// The id the call acts for, or the refusal as the reply.
template <class Body>
Reply for_plugin(Context& ctx, const std::string& id, Body body) {
  auto acting = acting_plugin(ctx.caller, id);
  if (!acting) return dispatch::error(acting.error());
  return body(*acting);
}

Reply no_database() { return dispatch::error("database is not open"); }

ORVANE_BIND_DEFERRED("plugin_install_from_path", [](Context& ctx, const Args& a, Deferred d) {
  if (auto allowed = user_only(ctx.caller, ctx.command); !allowed) return d.answer(dispatch::error(allowed.error()));
  InstallRequest request;
  request.source = util::trim_unicode_space(a.str("path"));
  request.source_label = "local";
  request.emitter = ctx.state.emitter;
  dispatch::answer_blocking(std::move(d), [request = std::move(request)] { return plugin_reply(install_plugin(request)); });
});

ORVANE_BIND("plugin_read_file", [](Context& ctx, const Args& a) -> Reply {
  return for_plugin(ctx, a.str("id"), [&](const std::string& id) {
    return plugin_reply(read_plugin_file(plugins_root(), id, a.str("name")));
  });
});

ORVANE_BIND("plugin_read_artwork", [](Context& ctx, const Args& a) -> Reply {
  return for_plugin(ctx, a.str("id"), [&](const std::string& id) {
    return plugin_reply(read_plugin_artwork(plugins_root(), id, a.str("path")));
  });
});

ORVANE_BIND("plugin_storage_get", [](Context& ctx, const Args& a) -> Reply {
  return for_plugin(ctx, a.str("id"), [&](const std::string& id) {
    if (!ctx.state.db) return no_database();
    return plugin_reply(storage::plugin_storage_get(*ctx.state.db, plugins_state_path(), id, a.str("key")));
  });
});

ORVANE_BIND("plugin_storage_set", [](Context& ctx, const Args& a) -> Reply {
  return for_plugin(ctx, a.str("id"), [&](const std::string& id) {
    if (!ctx.state.db) return no_database();
    return plugin_reply(
        storage::plugin_storage_set(*ctx.state.db, plugins_state_path(), id, a.str("key"), a.value("value")));
  });
});

ORVANE_BIND("plugin_storage_delete", [](Context& ctx, const Args& a) -> Reply {
  return for_plugin(ctx, a.str("id"), [&](const std::string& id) {
    if (!ctx.state.db) return no_database();
    return plugin_reply(storage::plugin_storage_delete(*ctx.state.db, plugins_state_path(), id, a.str("key")));
  });
});

// The registry's whole-plugin commands. Changing the registry is the user's
// choice, so plugin pages may list but not change it.
ORVANE_BIND_DEFERRED("plugin_list", [](Context& ctx, const Args&, Deferred d) {
  auto database = ctx.state.db;
  if (!database) return d.answer(no_database());
  dispatch::answer_blocking(std::move(d), [database] {
    return plugin_reply(list_plugins(*database, plugins_root(), plugins_state_path()));
  });
});

ORVANE_BIND_DEFERRED("plugin_uninstall", [](Context& ctx, const Args& a, Deferred d) {
  if (auto allowed = user_only(ctx.caller, ctx.command); !allowed) return d.answer(dispatch::error(allowed.error()));
  auto database = ctx.state.db;
  if (!database) return d.answer(no_database());
  dispatch::answer_blocking(std::move(d), [database, id = a.str("id"), delete_data = a.boolean("deleteData")] {
    return plugin_reply(uninstall_plugin(*database, plugins_root(), plugins_state_path(), id, delete_data));
  });
});

ORVANE_BIND_DEFERRED("plugin_set_enabled", [](Context& ctx, const Args& a, Deferred d) {
  if (auto allowed = user_only(ctx.caller, ctx.command); !allowed) return d.answer(dispatch::error(allowed.error()));
  dispatch::answer_blocking(std::move(d), [id = a.str("id"), enabled = a.boolean("enabled")] {
    return plugin_reply(set_plugin_enabled(plugins_root(), plugins_state_path(), id, enabled));
  });
});

ORVANE_BIND_DEFERRED("plugin_quarantine", [](Context& ctx, const Args& a, Deferred d) {
  if (auto allowed = user_only(ctx.caller, ctx.command); !allowed) return d.answer(dispatch::error(allowed.error()));
  dispatch::answer_blocking(std::move(d), [id = a.str("id"), error = a.str("error")] {
    return plugin_reply(quarantine_plugin(plugins_root(), plugins_state_path(), id, error));
  });
});

// The marketplace. Its requests block, so each command runs on the blocking
// pool; installing is the user's choice, reading the catalogue is not.
ORVANE_BIND_DEFERRED("plugin_fetch_index", [](Context&, const Args& a, Deferred d) {
  dispatch::answer_blocking(std::move(d), [force = a.boolean("force")] {
    return plugin_reply(market::plugin_fetch_index(force));
  });
});

ORVANE_BIND_DEFERRED("plugin_fetch_featured", [](Context&, const Args& a, Deferred d) {
  dispatch::answer_blocking(std::move(d), [force = a.boolean("force")] {
    return plugin_reply(market::plugin_fetch_featured(force));
  });
});

ORVANE_BIND_DEFERRED("plugin_fetch_market_readme", [](Context&, const Args& a, Deferred d) {
  dispatch::answer_blocking(std::move(d), [id = a.str("id")] {
    return plugin_reply(market::plugin_fetch_market_readme(id));
  });
});

ORVANE_BIND_DEFERRED("plugin_check_updates", [](Context&, const Args&, Deferred d) {
  dispatch::answer_blocking(std::move(d), [] {
    return plugin_reply(market::plugin_check_updates(plugins_root(), plugins_state_path()));
  });
});

ORVANE_BIND_DEFERRED("plugin_install_from_marketplace", [](Context& ctx, const Args& a, Deferred d) {
  if (auto allowed = user_only(ctx.caller, ctx.command); !allowed) return d.answer(dispatch::error(allowed.error()));
  market::MarketInstallRequest request;
  request.id = a.str("id");
  request.emitter = ctx.state.emitter;
  dispatch::answer_blocking(std::move(d), [request = std::move(request)] {
    return plugin_reply(market::plugin_install_from_marketplace(request));
  });
});

// The document commands: one blocking job each, which finds the roots first,
// so a program folder that cannot be found fails every one of them alike.
template <class Body>
void documents_job(Context& ctx, const Args& a, Deferred d, Body body) {
  auto acting = acting_plugin(ctx.caller, a.str("pluginId"));
  if (!acting) return d.answer(dispatch::error(acting.error()));
  dispatch::answer_blocking(std::move(d), [id = std::move(*acting), body = std::move(body)]() -> Reply {
    auto roots = storage::storage_roots();
    if (!roots) return dispatch::error(roots.error());
    return body(plugins_state_path(), *roots, id);
  });
}

ORVANE_BIND_DEFERRED("plugin_document_storage_get_location", [](Context& ctx, const Args& a, Deferred d) {
  documents_job(ctx, a, std::move(d), [](const auto& state, const auto& roots, const std::string& id) {
    return plugin_reply(storage::get_location(state, roots, id));
  });
});

ORVANE_BIND_DEFERRED("plugin_document_storage_select_location", [](Context& ctx, const Args& a, Deferred d) {
  if (auto allowed = user_only(ctx.caller, ctx.command); !allowed) return d.answer(dispatch::error(allowed.error()));
  auto kind = storage::parse_kind(a.str("kind"));
  if (!kind) return d.answer(dispatch::error("unknown storage location: " + a.str("kind")));
  documents_job(ctx, a, std::move(d),
                [kind = *kind, custom = a.opt_str("customPath")](const auto& state, const auto& roots,
                                                                  const std::string& id) {
                  return plugin_reply(storage::select_location(state, roots, id, kind, custom));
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
                  return plugin_reply(storage::write_text_atomic(state, roots, id, path, content, expected));
                });
});

ORVANE_BIND_DEFERRED("plugin_document_storage_remove", [](Context& ctx, const Args& a, Deferred d) {
  documents_job(ctx, a, std::move(d),
                [path = a.str("relativePath"), expected = a.opt_str("expectedVersion")](
                    const auto& state, const auto& roots, const std::string& id) {
                  return plugin_reply(storage::remove_document(state, roots, id, path, expected));
                });
});

ORVANE_BIND_DEFERRED("plugin_document_storage_list", [](Context& ctx, const Args& a, Deferred d) {
  documents_job(ctx, a, std::move(d),
                [prefix = a.opt_str("prefix")](const auto& state, const auto& roots, const std::string& id) {
                  return plugin_reply(storage::list_documents(state, roots, id, prefix));
                });
});

// Asset directory grants: choosing a folder is the user's own act; the plugin
// only ever sees the grant id.
ORVANE_BIND_DEFERRED("plugin_asset_grant_directory", [](Context& ctx, const Args& a, Deferred d) {
  if (auto allowed = user_only(ctx.caller, ctx.command); !allowed) return d.answer(dispatch::error(allowed.error()));
  auto acting = acting_plugin(ctx.caller, a.str("pluginId"));
  if (!acting) return d.answer(dispatch::error(acting.error()));
  dispatch::answer_blocking(std::move(d), [id = std::move(*acting), path = a.str("path")]() -> Reply {
    return plugin_reply(assets::grant_directory(plugins_state_path(), id, path));
  });
});

ORVANE_BIND("plugin_asset_list_directories", [](Context& ctx, const Args& a) -> Reply {
  return for_plugin(ctx, a.str("pluginId"), [&](const std::string& id) {
    return plugin_reply(assets::list_directories(plugins_state_path(), id));
  });
});

ORVANE_BIND("plugin_asset_revoke_directory", [](Context& ctx, const Args& a) -> Reply {
  return for_plugin(ctx, a.str("pluginId"), [&](const std::string& id) {
    return plugin_reply(assets::revoke_directory(plugins_state_path(), id, a.str("grantId")));
  });
});

ORVANE_BIND_DEFERRED("plugin_reveal_path", [](Context& ctx, const Args& a, Deferred d) {
  documents_job(ctx, a, std::move(d), [path = a.str("path")](const auto& state, const auto& roots, const std::string& id) -> Reply {
    auto checked = assets::validate_reveal_path(state, roots, id, path);
    if (!checked) return dispatch::error(checked.error());
    return plugin_reply(open_app::reveal_in_file_manager(checked->string()));
  });
});

}  // namespace
}  // namespace plugins

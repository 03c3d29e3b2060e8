// Bindings of the plugin registry's file, installation, key-value and document commands.
// Each acts for the plugin plugins::acting_plugin names; installing is the
// user's own choice, never a plugin page's.
#include <fmt/format.h>

#include <cstdio>

#include "core/bind_command.hpp"
#include "core/event_sink.hpp"
#include "core/shared_args.hpp"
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

using dispatch::json;
using dispatch::Reply;
using dispatch::Scope;

// Finds the document roots first, so a program folder that cannot be found
// fails every document command alike.
template <class Body>
Reply with_document_roots(const std::string& id, Body& body) {
  auto roots = storage::storage_roots();
  if (!roots) return dispatch::error(roots.error());
  // The roots live only for this call, so a body must not keep a reference to them after it
  // returns.
  return body(plugins_state_path(), *roots, id);
}

// A document command's body for the plugin the call acts for, run with its roots.
template <auto Id, class Body>
auto with_documents(Body body) {
  // The acting plugin is settled first, then the roots are found, and only then does the body run.
  // A call refused for its plugin therefore never reaches the root lookup.
  return acting_for<Id>([body](const Scope&, const std::string& id, const auto& a) -> Reply {
    auto documents = [&body, &a](const auto& state, const auto& roots, const std::string& acting) -> Reply {
      // This inner lambda only adds the command's arguments to what with_document_roots supplies.
      // It may hold body and a by reference because it is called before the handler returns.
      return body(state, roots, acting, a);
    };
    return with_document_roots(id, documents);
  });
}

// A command only the user may call: plugin pages are refused before anything else.
template <class Body>
auto user_only_as(std::string_view command, Body body) {
  // The handler keeps the command name as a view, so the text must outlive the binding. String
  // literals, as passed below, do.
  return [command, body](const Scope& s, const auto& a) -> Reply {
    if (auto allowed = user_only(s.caller, command); !allowed) return dispatch::error(allowed.error());
    return body(s, a);
  };
}

// The registry's, the storage's, the marketplace's and the documents' desktop commands.
[[maybe_unused]] const bool plugin_registry_bound = [] {
  using namespace args;
  using dispatch::bind_command;
  using dispatch::bind_command_blocking;
  bind_command_blocking("plugin_install_from_path", shared_args::read_only_path_args,
                        user_only_as("plugin_install_from_path", [](const Scope& s, const shared_args::PathArgs& a) {
                          InstallRequest request;
                          // Spaces around the path are dropped, Unicode ones included, so a pasted
                          // path with a trailing blank still names the same folder. Spaces within
                          // the path stay.
                          request.source = util::trim_unicode_space(a.path);
                          request.source_label = "local";
                          // Handed on so that the install has a channel for its events while this
                          // command is still running; the reply itself comes only at the end.
                          request.emitter = s.state.emitter;
                          return dispatch::json_reply_of(install_plugin(request));
                        }));
  bind_command("plugin_storage_set", read_plugin_storage_set_args,
               acting_for<&PluginStorageSetArgs::id>(
                   [](db::Db& db, const std::string& id, const PluginStorageSetArgs& a) {
                     // The body uses the id that acting_for hands in, never a.id. The latter is
                     // only what the caller wrote, and using it would bypass the choice of acting
                     // plugin. The same holds for every handler wrapped in acting_for or
                     // with_documents.
                     return dispatch::json_reply_of(storage::plugin_storage_set(
                         db, plugins_state_path(), id, a.key, util::strict_json::to_ordered_json(a.value)));
                   }));
  // Deleting needs just an id and a key, so it shares the reader and argument type of
  // plugin_storage_get. A field added to that type for one command reaches the other as well.
  bind_command("plugin_storage_delete", read_plugin_storage_get_args,
               acting_for<&PluginStorageGetArgs::id>(
                   [](db::Db& db, const std::string& id, const PluginStorageGetArgs& a) {
                     return dispatch::json_reply_of(storage::plugin_storage_delete(db, plugins_state_path(), id, a.key));
                   }));

  // The registry's whole-plugin commands. Changing the registry is the user's
  // choice, so plugin pages may list but not change it.
  bind_command_blocking("plugin_uninstall", read_plugin_uninstall_args,
                        user_only_as("plugin_uninstall", [](const Scope& s, const PluginUninstallArgs& a) -> Reply {
                          // The handler receives a scope rather than a database, so it opens one
                          // itself. This happens after the user check, so a refused page opens
                          // nothing.
                          auto db = dispatch::open_database(s.state);
                          // The open error goes into the reply as it stands, without being built
                          // anew through dispatch::error.
                          if (!db) return std::unexpected(std::move(db).error());
                          // The first star unwraps the result and the second the handle inside it;
                          // both are valid only after the check above.
                          return dispatch::json_reply_of(
                              uninstall_plugin(**db, plugins_root(), plugins_state_path(), a.id, a.delete_data));
                        }));
  bind_command_blocking("plugin_set_enabled", read_plugin_set_enabled_args,
                        user_only_as("plugin_set_enabled", [](const Scope&, const PluginSetEnabledArgs& a) {
                          // The id comes straight from the arguments here: the user may change any
                          // plugin, so there is no acting plugin to settle.
                          return dispatch::json_reply_of(
                              set_plugin_enabled(plugins_root(), plugins_state_path(), a.id, a.enabled));
                        }));
  bind_command_blocking("plugin_quarantine", read_plugin_quarantine_args,
                        user_only_as("plugin_quarantine", [](const Scope&, const PluginQuarantineArgs& a) {
                          // The error text comes from the caller and is passed along with the id;
                          // this handler neither checks nor shortens it.
                          return dispatch::json_reply_of(
                              quarantine_plugin(plugins_root(), plugins_state_path(), a.id, a.error));
                        }));

  // The marketplace. Its requests block; installing is the user's choice,
  // reading the catalogue is not. The listings' remote rows are below.
  dispatch::bind_desktop_command_blocking("plugin_fetch_index", read_plugin_force_args, [](const PluginForceArgs& a) {
    return dispatch::json_reply_of(market::plugin_fetch_index(a.force));
  });
  dispatch::bind_desktop_command_blocking("plugin_fetch_featured", read_plugin_force_args,
                                          [](const PluginForceArgs& a) {
                                            return dispatch::json_reply_of(market::plugin_fetch_featured(a.force));
                                          });
  bind_command_blocking("plugin_install_from_marketplace", read_plugin_id_args,
                        user_only_as("plugin_install_from_marketplace", [](const Scope& s, const PluginIdArgs& a) {
                          market::MarketInstallRequest request;
                          // The caller supplies only an id. Unlike the install from a path, the
                          // request carries no source chosen by the caller.
                          request.id = a.id;
                          request.emitter = s.state.emitter;
                          return dispatch::json_reply_of(market::plugin_install_from_marketplace(request));
                        }));

  // The document commands: one blocking job each.
  bind_command_blocking("plugin_document_storage_get_location", read_plugin_asset_id_args,
                        with_documents<&PluginAssetIdArgs::plugin_id>(
                            [](const auto& state, const auto& roots, const std::string& id, const PluginAssetIdArgs&) {
                              // The arguments go unnamed because their one use, choosing the
                              // plugin, is over by the time this body runs.
                              return dispatch::json_reply_of(storage::get_location(state, roots, id));
                            }));
  // The kind is known before whom the call acts for, as the user chose it.
  bind_command_blocking("plugin_document_storage_select_location", read_plugin_select_location_args,
                        user_only_as("plugin_document_storage_select_location",
                                     [](const Scope& s, const PluginSelectLocationArgs& a) -> Reply {
                                       auto kind = storage::parse_kind(a.kind);
                                       // A bad kind is reported even when the plugin id is wrong
                                       // too, because the plugin is looked at only further down.
                                       // Pages that are not the user's own never get this far.
                                       if (!kind) return dispatch::error("unknown storage location: " + a.kind);
                                       // The parsed kind is captured by value, since
                                       // with_documents copies this lambda into the handler it
                                       // builds. The body can then use it without parsing the text
                                       // a second time.
                                       auto select = [kind = *kind](const auto& state, const auto& roots,
                                                                    const std::string& id,
                                                                    const PluginSelectLocationArgs& a) {
                                         return dispatch::json_reply_of(
                                             storage::select_location(state, roots, id, kind, a.custom_path));
                                       };
                                       // The handler is built and called on the spot with the same
                                       // scope and arguments, so the acting plugin and the roots
                                       // are settled just as for the other document commands.
                                       return with_documents<&PluginSelectLocationArgs::plugin_id>(select)(s, a);
                                     }));
  bind_command_blocking("plugin_document_storage_read_text", read_plugin_document_path_args,
                        with_documents<&PluginDocumentPathArgs::plugin_id>(
                            [](const auto& state, const auto& roots, const std::string& id,
                               const PluginDocumentPathArgs& a) -> Reply {
                              // The result has two layers: a failure, and within a success an
                              // optional text. Both must be checked before the double dereference
                              // below.
                              auto text = storage::read_text(state, roots, id, a.relative_path);
                              if (!text) return dispatch::error(text.error());
                              // A success without text becomes null, which the page can tell from
                              // a document whose text is the empty string.
                              if (!*text) return json(nullptr);
                              return json(**text);
                            }));
  bind_command_blocking("plugin_document_storage_write_text_atomic", read_plugin_document_write_args,
                        with_documents<&PluginDocumentWriteArgs::plugin_id>(
                            [](const auto& state, const auto& roots, const std::string& id,
                               const PluginDocumentWriteArgs& a) {
                              // The content and the expected version go to storage unread, so a
                              // refusal over either comes back as storage's own error.
                              return dispatch::json_reply_of(storage::write_text_atomic(
                                  state, roots, id, a.relative_path, a.content, a.expected_version));
                            }));
  bind_command_blocking("plugin_document_storage_remove", read_plugin_document_remove_args,
                        with_documents<&PluginDocumentRemoveArgs::plugin_id>(
                            [](const auto& state, const auto& roots, const std::string& id,
                               const PluginDocumentRemoveArgs& a) {
                              // The expected version is forwarded here as it is for a write, so
                              // both commands leave the decision on it to storage.
                              return dispatch::json_reply_of(
                                  storage::remove_document(state, roots, id, a.relative_path, a.expected_version));
                            }));
  bind_command_blocking("plugin_document_storage_list", read_plugin_document_list_args,
                        with_documents<&PluginDocumentListArgs::plugin_id>(
                            [](const auto& state, const auto& roots, const std::string& id,
                               const PluginDocumentListArgs& a) {
                              return dispatch::json_reply_of(storage::list_documents(state, roots, id, a.prefix));
                            }));
  // The value is never used. Initializing the constant is what runs the lambda, so the bindings
  // are made during static initialization, before any call needs them.
  return true;
}();

// ---- the commands a paired device may call too ----
// A paired device acts by the argument, as the application's own page does;
// the plugin's permissions then apply as for that page.

// A grant or reveal job that dies says which check it was, on either channel.
template <class Body>
auto failing_as(std::string_view prefix, Body body) {
  // Only exceptions are caught. An error the body returns as a reply passes through as it is,
  // without the prefix, so ordinary refusals keep their own wording.
  return [prefix, body](const dispatch::Scope& s, const auto& a) -> Reply {
    std::string description;
    try {
      return body(s, a);
    } catch (const std::exception& e) {
      // An exception saying "disk gone" under the reveal prefix gives "asset reveal validation
      // failed: task failed: disk gone".
      description = fmt::format("task failed: {}", e.what());
    } catch (...) {
      // Something thrown that is not a std::exception carries no text to quote.
      description = "task failed";
    }
    // Reached only after a throw, since the normal path returns inside the try block. The log and
    // the reply carry the same words, so one can be matched with the other.
    diag::error(diag::Component::plugins, "{}{}", prefix, description);
    return dispatch::error(std::string(prefix) + description);
  };
}

[[maybe_unused]] const bool plugin_commands_bound = [] {
  using namespace args;
  // No acting plugin is settled, because the listing takes no id and covers the registry as a
  // whole.
  dispatch::bind_command_blocking("plugin_list", dispatch::read_no_args, [](db::Db& db, const dispatch::NoArgs&) {
    return dispatch::json_reply_of(list_plugins(db, plugins_root(), plugins_state_path()));
  });
  dispatch::bind_command("plugin_read_file", read_plugin_read_file_args,
                         acting_for<&PluginReadFileArgs::id>(
                             [](const dispatch::Scope&, const std::string& id, const PluginReadFileArgs& a) {
                               // The name arrives unchecked; read_plugin_file accepts just three
                               // exact names and checks the id before joining either to the root.
                               return dispatch::json_reply_of(read_plugin_file(plugins_root(), id, a.name));
                             }));
  dispatch::bind_command("plugin_read_artwork", read_plugin_read_artwork_args,
                         acting_for<&PluginReadArtworkArgs::id>(
                             [](const dispatch::Scope&, const std::string& id, const PluginReadArtworkArgs& a) {
                               return dispatch::json_reply_of(read_plugin_artwork(plugins_root(), id, a.path));
                             }));
  dispatch::bind_command("plugin_storage_get", read_plugin_storage_get_args,
                         acting_for<&PluginStorageGetArgs::id>(
                             [](db::Db& db, const std::string& id, const PluginStorageGetArgs& a) {
                               return dispatch::json_reply_of(
                                   storage::plugin_storage_get(db, plugins_state_path(), id, a.key));
                             }));
  dispatch::bind_command("plugin_asset_list_directories", read_plugin_asset_id_args,
                         acting_for<&PluginAssetIdArgs::plugin_id>(
                             [](const dispatch::Scope&, const std::string& id, const PluginAssetIdArgs&) {
                               // A disabled plugin, or one without the assets:directory
                               // permission, gets an error rather than an empty list.
                               return dispatch::json_reply_of(assets::list_directories(plugins_state_path(), id));
                             }));
  dispatch::bind_command("plugin_asset_revoke_directory", read_plugin_asset_revoke_args,
                         acting_for<&PluginAssetRevokeArgs::plugin_id>(
                             [](const dispatch::Scope&, const std::string& id, const PluginAssetRevokeArgs& a) {
                               // A plugin may give up its own folders, so no user check is made.
                               // The id limits the change to that plugin's entry, where another
                               // plugin's grant id matches nothing.
                               return dispatch::json_reply_of(
                                   assets::revoke_directory(plugins_state_path(), id, a.grant_id));
                             }));
  // Choosing a folder is the user's own act; the plugin only ever sees the grant id.
  dispatch::bind_command_blocking(
      "plugin_asset_grant_directory", read_plugin_asset_path_args,
      failing_as("asset directory validation failed: ",
                 [](const dispatch::Scope& s, const PluginAssetPathArgs& a) -> Reply {
                   // This check is made inside the body, so its refusal is a returned reply and
                   // goes out without the validation prefix.
                   if (auto allowed = user_only(s.caller, "plugin_asset_grant_directory"); !allowed)
                     return dispatch::error(allowed.error());
                   // Called directly rather than through acting_for, so that the user check above
                   // comes first.
                   auto acting = acting_plugin(s.caller, a.plugin_id);
                   if (!acting) return dispatch::error(acting.error());
                   return dispatch::json_reply_of(assets::grant_directory(plugins_state_path(), *acting, a.path));
                 }));
  dispatch::bind_command_blocking(
      "plugin_reveal_path", read_plugin_asset_path_args,
      failing_as("asset reveal validation failed: ",
                 acting_for<&PluginAssetPathArgs::plugin_id>(
                     [](const dispatch::Scope&, const std::string& id, const PluginAssetPathArgs& a) {
                       // Here state is the path of the state file, not a loaded state;
                       // validate_reveal_path does the loading. Capturing a by reference is fine
                       // because the lambda runs before the handler returns.
                       auto reveal = [&a](const auto& state, const auto& roots, const std::string& acting) -> Reply {
                         auto checked = assets::validate_reveal_path(state, roots, acting, a.path);
                         if (!checked) return dispatch::error(checked.error());
                         // The file manager gets the canonical path that passed the check, not the
                         // text the caller sent, which could lead through a link.
                         return dispatch::json_reply_of(open_app::reveal_in_file_manager(checked->string()));
                       };
                       return with_document_roots(id, reveal);
                     })));
  dispatch::bind_command_blocking("plugin_fetch_market_readme", read_plugin_id_args, [](const PluginIdArgs& a) {
    return dispatch::json_reply_of(market::plugin_fetch_market_readme(a.id));
  });
  dispatch::bind_command_blocking("plugin_check_updates", dispatch::read_no_args, [](const dispatch::NoArgs&) {
    // Unlike the catalogue reads, this needs the plugin folder and the state file, since an update
    // only has meaning against what is installed.
    return dispatch::json_reply_of(market::plugin_check_updates(plugins_root(), plugins_state_path()));
  });
  return true;
}();

// The marketplace's listings never force a fresh fetch for a paired device,
// which reads the copy the desktop keeps for the hour: their remote rows take
// no arguments, where the desktop's commands take `force`.
using PluginRemoteValue = util::strict_json::Value;

// The caller and the value are left unnamed because neither is read: a force flag sent along
// changes nothing here.
ORVANE_REMOTE_BIND("plugin_fetch_index", [](app::AppState&, const dispatch::Caller&, const PluginRemoteValue&) {
  return dispatch::json_reply_of(market::plugin_fetch_index(false));
});
ORVANE_REMOTE_BIND("plugin_fetch_featured", [](app::AppState&, const dispatch::Caller&, const PluginRemoteValue&) {
  return dispatch::json_reply_of(market::plugin_fetch_featured(false));
});

}  // namespace
}  // namespace plugins

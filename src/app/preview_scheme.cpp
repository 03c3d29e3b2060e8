/*
 * Serves preview requests by joining the bridge, the path checks and the responder. For each
 * request a blocking task collects the allowed roots, builds a scope of two predicates from them,
 * lets preview_protocol::respond decide, and hands the result to the bridge's responder.
 */
#include "app/preview_scheme.hpp"

#include "core/context/config.hpp"
#include "core/runtime.hpp"
#include "files/guard.hpp"
#include "preview_protocol/respond.hpp"
#include "shell/shell.hpp"
#include "util/path_inside.hpp"

namespace lib {

preview_protocol::Scope preview_scope(std::filesystem::path home, std::filesystem::path app_home,
                                      std::vector<std::filesystem::path> roots) {
  preview_protocol::Scope scope;
  // Both paths are captured by copy, so the scope does not depend on the caller's variables.
  scope.asset_allowed = [home, app_home](const std::filesystem::path& p) {
    return context::asset_path_allowed(p, home, app_home);
  };
  scope.within_roots = [roots = std::move(roots)](const std::filesystem::path& p) {
    // One matching root is enough; with an empty list the answer is false for every path.
    for (const auto& root : roots)
      if (util::path_inside(p, root)) return true;
    return false;
  };
  return scope;
}

void register_preview_scheme(shell::Bridge& bridge, std::filesystem::path home, std::filesystem::path app_home,
                             std::shared_ptr<db::Db> db) {
  bridge.register_scheme("pallix-preview", [home, app_home, db](shell::SchemeRequest req,
                                                                 shell::SchemeResponder responder) {
    // Opening and reading files never runs on the bridge's network thread.
    runtime::spawn_blocking([home, app_home, db, req = std::move(req), responder = std::move(responder)] {
      std::vector<std::filesystem::path> roots;
      // Artifact requests skip the database lookup, so their within_roots predicate refuses
      // everything, just as it does with a null db.
      if (db && !req.path.starts_with("/__artifact/")) roots = files::allowed_roots(*db);
      auto scope = preview_scope(home, app_home, std::move(roots));
      std::optional<std::string_view> range;
      // `range` is only a view of the header's text; it stays valid because this task owns `req`
      // until after respond returns.
      if (auto it = req.headers.find("range"); it != req.headers.end()) range = it->second;
      auto r = preview_protocol::respond(req.path, range, scope);
      shell::SchemeResponse out;
      out.status = r.status;
      out.headers = std::move(r.headers);
      out.body = std::move(r.body);
      // The open descriptor moves into the response, which must carry it along with the offset and
      // length of the part to send.
      if (r.file) out.file = shell::SchemeFileBody{std::move(r.file->fd), r.file->offset, r.file->length};
      responder(std::move(out));
    });
  });
}

}  // namespace lib

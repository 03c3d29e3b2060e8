/*
 * Lays out a desktop home on disk and seeds its database with one remote workspace, so a desktop
 * started with desk_env() finds it. The sshd is held by reference and must outlive this object.
 */
#include "support/remote_workspace.hpp"

#include <SQLiteCpp/Statement.h>

#include "db/db.hpp"

namespace testing_support {

namespace fs = std::filesystem;

RemoteWorkspace::RemoteWorkspace(const LoopbackSshd& sshd, const fs::path& home)
    : ws(home / "ws"), remote_ws(home / "remote-ws"), tmp(home / "tmp"), sshd_(sshd) {
  const auto app_home = home / ".orvane-desk";
  // The application home has to exist before the database is opened inside it.
  for (auto& d : {ws, remote_ws, tmp, app_home}) fs::create_directories(d);
  auto db = db::Db::open_with_schema(app_home / "app.db");
  if (!db) {
    error = db.error();
    return;
  }
  // Held to the end of the constructor, so the connection stays locked while the statement uses
  // it.
  auto locked = (*db)->lock();
  SQLite::Statement q(locked.conn(), "INSERT INTO workspaces (id, path, name, meta) VALUES ('w1', ?1, 'remote', ?2)");
  q.bind(1, ws.string());
  q.bind(2, sshd.meta_json("\"workspace\": \"" + remote_ws.string() + "\""));
  q.exec();
}

std::map<std::string, std::string> RemoteWorkspace::desk_env() const {
  return {{"PATH", sshd_.path_with(sshd_.client_dir())}, {"TMPDIR", tmp.string()}};
}

}  // namespace testing_support

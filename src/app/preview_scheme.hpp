// The preview scheme's wiring: the bridge hands each request to
// preview_protocol::respond on the blocking pool, with the asset scope and the
// path guard's root set read for that request.
#pragma once
#include <filesystem>
#include <memory>
#include <vector>

#include "preview_protocol/respond.hpp"

namespace db { class Db; }
namespace shell { class Bridge; }

namespace lib {

// What a previewed file must pass: the asset scope of `home` (with its
// denials) and one of the guard's `roots` (resolved, as files::allowed_roots gives them).
preview_protocol::Scope preview_scope(std::filesystem::path home, std::filesystem::path app_home,
                                      std::vector<std::filesystem::path> roots);

// `home` and `app_home` bound the asset scope; `db` names the workspaces and
// granted roots (no file is served when null).
void register_preview_scheme(shell::Bridge& bridge, std::filesystem::path home, std::filesystem::path app_home,
                             std::shared_ptr<db::Db> db);

}  // namespace lib

// npm's global prefix worked out from what npm reads to find it, so that the
// common case costs no node process (a few hundred milliseconds of a
// processor) and only the uncommon ones ask npm itself.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.hpp"

namespace engine::resolve {

// What `npm config get prefix` prints when `npm` (as found on the PATH of
// `env`) runs with exactly `env` in the folder `cwd`, where everything it
// would consult is plain: npm 7 to 11 in its usual layout started through
// `/usr/bin/env node`, a real node binary first on an absolute PATH, no npm
// configuration variables (nor PREFIX, DESTDIR or node options), no project
// npmrc, user and global npmrc files whose only prefix setting is a plain
// `prefix=` line, and no builtin npmrc beside npm's package.json or one whose
// only such settings are plain `prefix=` and `globalconfig=` lines (Debian's
// npm keeps one there). Nothing in every other case: then only npm can tell.
std::optional<std::string> plain_npm_prefix(const std::filesystem::path& npm, const platform::env::Environment& env,
                                            const std::filesystem::path& cwd);

// An npmrc text's `prefix` as npm takes it, resolved against `home` where it
// starts with `~/`. The outer nothing: the text holds something only npm
// reads for sure (a section, a substitution, a quoted or commented key or
// value, another key naming a prefix or the global file). The inner
// nothing: the text sets no prefix.
std::optional<std::optional<std::string>> plain_npmrc_prefix(std::string_view text, const std::string& home);

}  // namespace engine::resolve

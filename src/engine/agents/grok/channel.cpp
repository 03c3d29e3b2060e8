/*
 * Builds a private home for one Grok launch and points GROK_HOME at it. The user's config.toml is
 * read first, passed through the provider's settings and completed in memory with model, base URL
 * and key; no folder is made here until that text is ready. Then a fresh folder is created and
 * recorded as a staging path, selected entries of the real home are copied in, the finished config
 * replaces the copied one, and the session history is linked rather than copied.
 */
#include "engine/agents/grok/channel.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/run/launch.hpp"
#include "engine/run/staging.hpp"
#include "platform/file_read.hpp"
#include "provider_files/launch_env.hpp"
#include "util/toml_edit.hpp"
#include "util/utf8.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace {

std::string grok_sys_error(int err) { return std::strerror(err); }

// Links are skipped (never followed); a folder already on the stack is a cycle.
util::Status copy_grok_tree(const fs::path& from, const fs::path& to, std::vector<fs::path>& stack) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return util::fail(grok_sys_error(errno));
  if (S_ISLNK(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    auto canonical = fs::canonical(from, ec);
    if (ec) return util::fail(ec.message());
    // The stack holds only the folders between the start and this one, as each is popped when its
    // walk ends. Meeting a folder twice in different branches is therefore allowed; only an
    // ancestor counts as a cycle.
    for (auto& p : stack)
      if (p == canonical) return util::fail("cycle in Grok configuration directories");
    stack.push_back(canonical);
    if (::mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) return util::fail(grok_sys_error(errno));
    fs::directory_iterator it(from, ec);
    if (ec) return util::fail(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return util::fail(ec.message());
      TRY(copy_grok_tree(it->path(), to / it->path().filename(), stack));
    }
    // A failed increment can leave the iterator at its end, so the loop stops without reaching its
    // own check; without this one a half-copied folder would count as complete.
    if (ec) return util::fail(ec.message());
    stack.pop_back();
    return {};
  }
  // Sockets, pipes and devices are passed over without an error.
  if (!S_ISREG(st.st_mode)) return {};
  return copy_staging_file(from, to);
}

}  // namespace

util::Status stage_grok_home(const nlohmann::ordered_json& provider, const LaunchRequest& request, EngineCommand& command,
                             const fs::path& app_home) {
  const auto real_home = cli_home_dir("GROK_HOME", ".grok");
  std::string text;
  {
    namespace fr = platform::file_read;
    auto read = fr::read_optional(real_home / "config.toml", fr::kMaxDocumentBytes);
    if (!read) return util::fail(fmt::format("read {}: {}", (real_home / "config.toml").string(), fr::reason(read.error())));
    if (*read) text = std::move(**read);
  }
  const auto grok_env = provider_files::provider_env_vars("grok", provider);
  text = TRY(provider_files::write_grok_config(text, provider));
  auto parsed = toml_edit::Document::parse(text);
  if (!parsed) return util::fail("Invalid Grok config TOML");
  auto& doc = *parsed;
  // The model comes from the request, then GROK_MODEL, then models.default of the text just
  // parsed. A request model of blanks counts as unset. With none found, no model entry, base URL
  // or key is added here.
  std::optional<std::string> model;
  if (request.model && !util::trim_unicode_space(*request.model).empty()) model = *request.model;
  if (!model) model = staged_env_value(grok_env, "GROK_MODEL");
  if (!model) model = doc.get_string({"models", "default"});
  if (model) {
    if (doc.contains({"models"}) && !doc.is_table({"models"})) return util::fail("Grok models must be a table");
    if (auto st = doc.set({"models"}, {"default"}, *model); !st) return util::fail("Cannot serialize Grok channel config");
    if (doc.contains({"model"}) && !doc.is_table({"model"})) return util::fail("Grok model must be a table");
    // A model named m1 gets models.default = "m1" and, in the table model.m1, model = "m1".
    const toml_edit::Path entry{"model", *model};
    if (doc.contains(entry) && !doc.is_table(entry)) return util::fail("Grok model entry must be a table");
    if (auto st = doc.set(entry, {"model"}, *model); !st) return util::fail("Cannot serialize Grok channel config");
    if (auto base = staged_env_value(grok_env, "GROK_MODELS_BASE_URL"))
      if (auto st = doc.set(entry, {"base_url"}, *base); !st) return util::fail("Cannot serialize Grok channel config");
    auto key = staged_env_value(grok_env, "XAI_API_KEY");
    if (!key) key = staged_env_value(grok_env, "GROK_CODE_XAI_API_KEY");
    if (key) {
      // env_key goes before api_key is set, leaving the entry with a single source for the key.
      auto e = entry;
      e.push_back("env_key");
      if (auto st = doc.remove(e); !st) return util::fail("Cannot serialize Grok channel config");
      if (auto st = doc.set(entry, {"api_key"}, *key); !st) return util::fail("Cannot serialize Grok channel config");
    }
  }
  const std::string serialised = doc.text();

  const auto staging = app_home / "grok-staging";
  if (auto made = staging_private_dir(staging, true); !made) return util::fail("create grok staging dir: " + made.error());
  const auto home = staging / fmt::format("grok-channel-{}", util::new_uuid());
  if (auto made = staging_private_dir(home, false); !made) return util::fail("create private grok home: " + made.error());
  // Recorded before anything is copied in, so a later failure still leaves the folder listed in
  // the command.
  command.staging_paths.push_back(home);

  std::error_code ec;
  if (fs::is_directory(real_home, ec)) {
    fs::directory_iterator it(real_home, ec);
    if (ec) return util::fail("read grok home: " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return util::fail("read grok home entry: " + ec.message());
      const auto name = it->path().filename().string();
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) return util::fail("read grok home entry: " + grok_sys_error(errno));
      if (S_ISLNK(st.st_mode)) continue;
      // Of the folders only skills is copied. Leaving out sessions also keeps that name free for
      // the link made below, where symlink would fail on an existing entry.
      if (S_ISDIR(st.st_mode) && name != "skills") continue;
      if (name.ends_with(".lock")) continue;
      std::vector<fs::path> stack;
      if (auto copied = copy_grok_tree(it->path(), home / name, stack); !copied)
        return util::fail("copy grok configuration input: " + copied.error());
    }
    if (ec) return util::fail("read grok home entry: " + ec.message());
  }
  // The copied config.toml gives way to the channel's own.
  ::unlink((home / "config.toml").c_str());
  if (auto w = write_staging_file(home / "config.toml", serialised); !w)
    return util::fail("write grok channel config: " + w.error());
  // History goes to the real home, so sessions written through the link do not depend on the
  // private folder.
  const auto sessions = real_home / "sessions";
  fs::create_directories(sessions, ec);
  if (ec) return util::fail("create grok sessions dir: " + ec.message());
  if (::symlink(sessions.c_str(), (home / "sessions").c_str()) != 0)
    return util::fail("link grok session history: " + grok_sys_error(errno));
  if (!command.command.env) command.command.env.emplace();
  auto& out = *command.command.env;
  out["GROK_HOME"] = home.string();
  // Erasing the override alone would not hide a value inherited from the parent environment, so
  // each name is also listed for unsetting.
  for (auto name : {"GROK_CONFIG", "GROK_CONFIG_PATH"}) {
    out.erase(name);
    command.command.env_unset.push_back(name);
  }
  return {};
}

}  // namespace engine

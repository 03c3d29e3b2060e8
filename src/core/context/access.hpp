// Which platform commands the front end may call, from which windows and what
// kind of page, and the admission test every call passes before it runs.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace context {

// A glob over a whole label or URL: `*`, `?`, `[...]`, `**`; case-sensitive.
// `star_crosses_slash` false makes `*` stop at '/', as label patterns do.
bool glob_match(std::string_view pattern, std::string_view text, bool star_crosses_slash = true);

struct CommandGrant {
  std::optional<std::uint64_t> scope_key;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  bool origin_local = true;
  std::string remote_url_pattern;  // for a remote grant
};

struct ScopeLists {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct AccessTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::uint64_t, ScopeLists> scopes;
  std::map<std::string, ScopeLists, std::less<>> plugin_scopes;
  bool lists_own_commands = false;
};

struct AccessControl {
  AccessTable table;
};

AccessControl build_access_control();

// The kind of page a call comes from, known from the origin it carries.
enum class PageKind {
  App,          // the application's own pages
  Preview,      // the preview scheme: pages written by agents
  PluginAsset,  // the plugin asset scheme: a plugin's own pages
  AssetFile,    // the asset protocol: files of the user's home
  Remote,       // anything else
};

struct Admission {
  bool admitted = false;
  bool platform = false;
  std::string plugin;   // platform commands: text after "plugin:" up to the first '|'
  std::string command;  // platform commands: text after that '|' up to the next one
  std::vector<CommandGrant> grants;  // kept grants of an admitted platform command
  std::string error;    // the refusal text
};

struct Caller {
  PageKind kind = PageKind::App;
  std::string_view window_label;
  std::string_view webview_label;
  std::string_view origin;  // the page's origin, for remote grants
};

Admission admit(const AccessTable& table, const Caller& caller, std::string_view name);
// Whether admit admits the call with nothing to keep and no table to look at:
// an own command (no "plugin:" name) from the application's own pages.
inline bool admits_own_command(PageKind kind, std::string_view name) {
  // Compared in place: this runs for every call a page makes, and the
  // library's starts_with is not inlined in every build.
  constexpr std::string_view kPlugin = "plugin:";
  return kind == PageKind::App &&
         !(name.size() >= kPlugin.size() && std::memcmp(name.data(), kPlugin.data(), kPlugin.size()) == 0);
}

// The own commands a plugin's pages may call.
bool is_plugin_command(std::string_view name);

// The opener's URL test: scope lists reached through the kept grants.
util::Status opener_url_allowed(const AccessTable& table, const std::vector<CommandGrant>& grants,
                                std::string_view url, bool names_program);

}  // namespace context

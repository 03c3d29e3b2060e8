// git's credential-helper protocol, which libgit2 does not speak: the helpers
// configured for a URL are asked, one after another, for a user name and a
// password.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct git_config;

namespace git {

// The parts of a remote URL the protocol speaks of.
struct CredentialUrl {
  std::string protocol;  // lower case
  std::optional<std::string> username;
  std::string host;      // lower case, without the port
  std::optional<std::string> port;
  std::string path;      // without the leading "/"
};
std::optional<CredentialUrl> parse_credential_url(std::string_view url);

// The settings that apply to one URL, collected as git collects them: entries
// in configuration order, a per-URL entry at least as specific as the best
// one seen so far applying, an empty helper value clearing the list.
struct CredentialSettings {
  std::vector<std::string> helpers;
  std::optional<std::string> username;
  bool use_http_path = false;
};
CredentialSettings credential_settings(git_config* config, const CredentialUrl& url);

// The shell snippet that runs one helper value's "get".
std::string helper_command(std::string_view helper);

struct UserPass {
  std::string username;
  std::string password;
};

// Asks each helper in turn (60 s each, no terminal) until one completes the
// pair; a helper's "quit" ends the asking. The path is sent only with
// useHttpPath. `cwd`: where helpers run.
std::optional<UserPass> fill_credential(const CredentialSettings& settings, const CredentialUrl& url,
                                        const std::filesystem::path& cwd);

// The URL with any password taken out of it, for messages.
std::string url_without_password(std::string_view url);

}  // namespace git

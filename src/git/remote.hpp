// Fast-forward pull and push of the current branch against "origin", with the
// credentials of git's helpers (HTTP) or the SSH agent.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

struct git_repository;
struct git_config;
struct git_remote_callbacks;

namespace git {

// HEAD's branch by short name, or the failure "detached HEAD".
util::Result<std::string> current_branch(git_repository* repo);

// An HTTP(S) origin URL of the form scheme://host/owner/repo(/) gets ".git"
// after its path; nothing for any other URL.
std::optional<std::string> rewritten_origin_url(std::string_view url);

// The rewrite of one pull or push. It lives only on the remote the operation
// looked up (instance URLs): the configuration is never written, so a
// concurrent `git remote set-url` survives and a killed process leaves nothing.
struct OriginUrlRewrite {
  std::optional<std::string> url;      // for "remote.origin.url"
  std::optional<std::string> pushurl;  // for "remote.origin.pushurl"
};
util::Result<OriginUrlRewrite> rewrite_origin_urls(git_repository* repo);

// What libgit2's remote callbacks point at for one operation.
struct CredentialState {
  git_config* config = nullptr;
  std::filesystem::path helper_cwd;
  int userpass_offers = 0;
  int ssh_offers = 0;
  std::optional<std::string> rejected;  // "push rejected: ..." of the first refused reference
};
// Only the credentials handler, and for a push the handler of refused references.
void remote_callbacks(git_remote_callbacks& callbacks, CredentialState& state, bool push);

// The failure of a fetch or push, for the user; authentication problems get one
// recognisable text.
std::string describe_remote_error(std::string_view message, int code);

util::Status pull_fast_forward(const std::string& folder);
util::Status push_current_branch(const std::string& folder);

}  // namespace git

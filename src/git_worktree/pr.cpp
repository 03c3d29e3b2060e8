/*
 * Turns a typed pull request reference into a preview of it. git_resolve_pr parses the number, has
 * the repository path admitted, cuts owner and name out of the address of origin, then notes
 * whether the branch or folder is already taken. Last it asks the gh program for the title, author
 * and size; without a readable answer the preview still goes out, marked degraded.
 */
#include "git_worktree/pr.hpp"

#include <charconv>
#include <chrono>

#include "git/repo.hpp"
#include "git_worktree/libgit.hpp"
#include "platform/process.hpp"
#include "util/json_member.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"

namespace git_worktree {

namespace sj = util::strict_json;

namespace {
constexpr std::string_view kGithubHost = "github.com";

// from_chars stops at the first non-digit without an error, so the end pointer is compared too:
// "12a" gives nothing, not 12. Overflow shows in ec.
std::optional<std::uint64_t> digits(std::string_view s) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}
}  // namespace

// "42", "#42" and "#+42" give 42, as does an address that holds "/pull/42". Zero counts as no
// number in both forms.
std::optional<std::uint64_t> parse_pr_input(std::string_view input) {
  std::string trimmed = util::trim_unicode_space(input);
  std::string_view t = trimmed;
  std::string_view rest = t.starts_with("#") ? t.substr(1) : t;
  std::string_view number = rest.starts_with("+") ? rest.substr(1) : rest;
  if (!number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos) {
    auto n = digits(number);
    if (n) return *n == 0 ? std::nullopt : n;
    // Digits only, but beyond 64 bits: not a number, and no address either.
    return std::nullopt;
  }
  auto at = t.find("/pull/");
  if (at == std::string_view::npos) return std::nullopt;
  // Skips the six characters of "/pull/". For "/pull/42/files" the tail is "42/files" and len is
  // 2; when the digits run to the end, len is npos and substr takes the whole tail.
  auto tail = t.substr(at + 6);
  auto len = tail.find_first_not_of("0123456789");
  auto n = digits(tail.substr(0, len));
  if (!n || *n == 0) return std::nullopt;
  return n;
}

std::optional<std::string> github_repo_from_remote(std::string_view url) {
  const std::string host(kGithubHost);
  const std::string prefixes[] = {"git@" + host + ":", "https://" + host + "/", "http://" + host + "/",
                                  "ssh://git@" + host + "/"};
  std::optional<std::string_view> rest;
  for (const auto& p : prefixes)
    if (url.starts_with(p)) {
      rest = url.substr(p.size());
      break;
    }
  if (!rest) return std::nullopt;
  // Trailing slashes go before the suffix: "o/r.git/" becomes "o/r.git" and then "o/r". The other
  // order would leave ".git" on the name.
  std::string_view r = *rest;
  while (r.ends_with("/")) r.remove_suffix(1);
  while (r.ends_with(".git")) r.remove_suffix(4);
  auto slash = r.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto owner = r.substr(0, slash), name = r.substr(slash + 1);
  // Just owner and name may remain, so "o/r/issues" is refused.
  if (owner.empty() || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(r);
}

std::optional<GhPrView> parse_gh_pr_view(std::string_view text) {
  auto value = sj::parse(text);
  if (!value) return std::nullopt;
  GhPrView view;
  // The position in this table is the index the switch below gets, so the two must change
  // together.
  static const sj::FieldTable fields{"title", "author", "additions", "deletions", "state"};
  auto opt_text = [](const sj::Value& v, std::optional<std::string>& out) -> sj::Read<void> {
    auto r = sj::read_optional(v, sj::read_string);
    if (!r) return std::unexpected(std::move(r).error());
    out = std::move(*r);
    return {};
  };
  auto opt_uint = [](const sj::Value& v, std::optional<std::uint64_t>& out) -> sj::Read<void> {
    auto r = sj::read_optional(v, [](const sj::Value& x) { return sj::read_uint(x, UINT64_MAX, "u64"); });
    if (!r) return std::unexpected(std::move(r).error());
    out = *r;
    return {};
  };
  auto read = sj::read_fields(*value, fields, "struct GhPrView", [&](std::size_t i, const sj::Value& v) -> sj::Read<void> {
    switch (i) {
      case 0: return opt_text(v, view.title);
      case 1: {
        // A null author leaves the field empty instead of failing the whole read.
        if (v.is_null()) return {};
        static const sj::FieldTable author_fields{"login"};
        auto r = sj::read_fields(v, author_fields, "struct GhPrAuthor",
                                 [&](std::size_t, const sj::Value& login) { return opt_text(login, view.author); });
        if (!r) return std::unexpected(std::move(r).error());
        return {};
      }
      case 2: return opt_uint(v, view.additions);
      case 3: return opt_uint(v, view.deletions);
      default: return opt_text(v, view.state);
    }
  });
  // One bad field discards the lot, so a half-filled view does not reach the caller.
  if (!read) return std::nullopt;
  return view;
}

nlohmann::ordered_json to_json(const PrPreview& p) {
  nlohmann::ordered_json j;
  j["number"] = p.number;
  j["repo"] = p.repo;
  j["degraded"] = p.degraded;
  util::set_if_present(j, "title", p.details.title);
  util::set_if_present(j, "author", p.details.author);
  util::set_if_present(j, "additions", p.details.additions);
  util::set_if_present(j, "deletions", p.details.deletions);
  util::set_if_present(j, "state", p.details.state);
  j["branchConflict"] = p.branch_conflict;
  j["dirConflict"] = p.dir_conflict;
  return j;
}

// Failures of its own are short codes, tested in a fixed order: bad input is refused before the
// path is looked at, and origin is read only once the folder opens as a repository. A refused
// admission passes its own message on.
util::Result<PrPreview> git_resolve_pr(const Admit& admit, const std::string& repo_path, const std::string& input,
                                       const std::string& suggested_branch, const std::string& worktree_path) {
  auto number = parse_pr_input(input);
  if (!number) return util::fail("invalid_pr_input");
  auto admitted = admit(repo_path);
  if (!admitted) return util::fail(admitted.error());
  if (!git::open_repo(admitted->string())) return util::fail("NOT_A_REPO");

  PrPreview preview;
  preview.number = *number;
  auto url = worktree_libgit::origin_url(admitted->string());
  // The address ends up as `repo` in JSON, and nlohmann::json by default throws when it dumps text
  // that is not UTF-8.
  if (!url || !util::valid_utf8(*url)) return util::fail("no_origin");
  auto name = github_repo_from_remote(*url);
  if (!name) return util::fail("not_github");
  preview.repo = *name;
  preview.branch_conflict = worktree_libgit::local_branch_exists(admitted->string(), suggested_branch);
  std::error_code ec;
  // With an error code exists() does not throw on a failed check; such a path counts as no
  // conflict.
  preview.dir_conflict = fs::exists(worktree_path, ec);

  namespace proc = platform::process;
  // A missing gh, a timeout, a failing exit or an unreadable answer leaves `degraded` at its
  // default of true.
  if (auto gh = proc::find_program("gh")) {
    proc::SpawnOptions o;
    o.program = *gh;
    o.args = {"pr", "view", std::to_string(*number), "--repo", preview.repo, "--json",
              "title,author,additions,deletions,state"};
    o.stdout_mode = proc::Stdio::Pipe;
    o.stderr_mode = proc::Stdio::Pipe;
    // At the limit the tree is killed rather than left running.
    auto out = proc::run_with_timeout(o, std::chrono::seconds(3));
    if (out && !out->timed_out && out->status.success()) {
      if (auto view = parse_gh_pr_view(out->stdout_text)) {
        preview.degraded = false;
        preview.details = std::move(*view);
      }
    }
  }
  return preview;
}

}  // namespace git_worktree

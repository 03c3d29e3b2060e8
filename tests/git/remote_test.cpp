// Fast-forward pull and push against a real bare origin through file://, the
// origin URL rewrite and the credential-helper protocol.
#include <git2.h>

#include <functional>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "git/credentials.hpp"
#include "git/handles.hpp"
#include "git/remote.hpp"
#include "write_support.hpp"

namespace {

using gittest::err;

using namespace gittest;
using testing_support::ScratchDir;

// origin.git (a.txt, b.txt, c.txt on main), the clone ws and a second clone
// `other` that moves origin on.
struct Origin {
  // Declared ahead of ws and other, whose initialisers read it; members are initialised in
  // declaration order.
  ScratchDir dir{"git-remote"};
  fs::path ws = dir / "ws", other = dir / "other";
  std::string url;
  Origin() {
    isolate_libgit2(dir / "home");
    auto seed = init_repo(dir / "seed");
    // a.txt and b.txt are only written here. commit_file takes up the whole working tree, so they
    // enter the base commit together with c.txt.
    write(seed / "a.txt", "a\n");
    write(seed / "b.txt", "b\n");
    commit_file(seed, "c.txt", "c\n", "base");
    // Origin has to be bare: git by default refuses a push to the branch a repository has checked
    // out.
    run_git(dir.path(), {"clone", "-q", "--bare", "seed", "origin.git"});
    url = "file://" + (dir / "origin.git").string();
    // Each clone is named relative to dir, where git runs, so it lands exactly at the path held in
    // ws or other.
    for (auto& clone : {ws, other}) {
      run_git(dir.path(), {"clone", "-q", url, clone.filename().string()});
    }
  }
  // Moves origin's main one commit on without touching ws. Files already written into `other` go
  // along in the same commit. The push is a plain one, so `other` must already contain origin's
  // current main.
  void upstream_commit(const std::string& file, const std::string& content) {
    commit_file(other, file, content, "upstream " + file);
    run_git(other, {"push", "-q", "origin", "main"});
  }
  std::string at(const fs::path& repo, const std::string& rev) { return git_line(repo, {"rev-parse", rev}); }
  // Read from the bare repository itself and not from a clone's tracking branch, so it shows what
  // origin really holds.
  std::string origin_main() { return git_line(dir / "origin.git", {"rev-parse", "main"}); }
};

// Each row brings a new Origin into some state, pulls in ws and compares the answer text, then
// looks at what the pull left on disk. A refusal is expected to leave HEAD where it was.
TEST(GitPull, FastForwardOnly) {
  struct Case {
    const char* name;
    // Empty for a row that needs no preparation; the loop tests it first, since calling an empty
    // std::function throws.
    std::function<void(Origin&)> prepare;
    std::string answer;
    // Gets the commit ws had just before the pull. Empty where the answer alone is checked.
    std::function<void(Origin&, const std::string& head_before)> check;
  };
  const Case cases[] = {
      {"up to date", {}, "<ok>", [](Origin& o, auto& before) { EXPECT_EQ(o.at(o.ws, "HEAD"), before); }},
      {"behind", [](Origin& o) { o.upstream_commit("a.txt", "upstream\n"); }, "<ok>",
       [](Origin& o, auto&) {
         // The very commit of origin, not merely the same content: a merge commit would have an id
         // of its own.
         EXPECT_EQ(o.at(o.ws, "HEAD"), o.origin_main());
         EXPECT_EQ(git_line(o.ws, {"reflog", "-1", "--format=%gs", "refs/heads/main"}), "fast-forward");
         EXPECT_EQ(read_bytes(o.ws / "a.txt"), "upstream\n");
         // An empty status shows that the index and the files moved together with the branch. Had
         // only the ref moved, a.txt would be listed here as changed.
         EXPECT_EQ(run_git(o.ws, {"status", "--porcelain"}), "");
       }},
      {"ahead", [](Origin& o) { commit_file(o.ws, "a.txt", "local\n"); }, "<ok>",
       [](Origin& o, auto& before) { EXPECT_EQ(o.at(o.ws, "HEAD"), before); }},
      {"diverged",
       [](Origin& o) {
         // Each side adds one commit to the base, and in different files. A merge would have no
         // conflict, yet the pull still refuses, because neither commit contains the other.
         o.upstream_commit("a.txt", "upstream\n");
         commit_file(o.ws, "b.txt", "local\n");
       },
       "pull requires a merge; not supported in v1", [](Origin& o, auto& before) { EXPECT_EQ(o.at(o.ws, "HEAD"), before); }},
      {"local work in the way, named in status order",
       [](Origin& o) {
         // Left uncommitted until upstream_commit below, so one upstream commit changes a.txt and
         // b.txt and adds n.txt. The files are written in another order than the answer names
         // them, which shows that the list is sorted by path.
         write(o.other / "n.txt", "upstream new\n");
         write(o.other / "b.txt", "upstream b\n");
         o.upstream_commit("a.txt", "upstream a\n");
         write(o.ws / "b.txt", "local b\n");
         write(o.ws / "a.txt", "local a\n");
         // Untracked in ws but added upstream: the checkout would replace it, so it counts as
         // being in the way just like the two modified files.
         write(o.ws / "n.txt", "local untracked\n");
         write(o.ws / "c.txt", "local c\n");  // not touched upstream: not named
       },
       "pull would overwrite uncommitted changes in: a.txt, b.txt, n.txt",
       [](Origin& o, auto& before) {
         // Neither the branch nor the files have changed, so the refusal left no half-done
         // checkout behind.
         EXPECT_EQ(o.at(o.ws, "HEAD"), before);
         EXPECT_EQ(read_bytes(o.ws / "a.txt"), "local a\n");
         EXPECT_EQ(read_bytes(o.ws / "n.txt"), "local untracked\n");
       }},
      {"an unrelated local change survives",
       [](Origin& o) {
         // Upstream touches only a.txt and the local edit only c.txt. The pull may therefore go
         // ahead in a dirty tree, as long as it leaves c.txt alone.
         o.upstream_commit("a.txt", "upstream\n");
         write(o.ws / "c.txt", "local c\n");
       },
       "<ok>",
       [](Origin& o, auto&) {
         EXPECT_EQ(o.at(o.ws, "HEAD"), o.origin_main());
         EXPECT_EQ(read_bytes(o.ws / "c.txt"), "local c\n");
         EXPECT_EQ(read_bytes(o.ws / "a.txt"), "upstream\n");
       }},
      {"detached HEAD", [](Origin& o) { run_git(o.ws, {"checkout", "-q", "--detach"}); }, "detached HEAD", {}},
      {"no origin", [](Origin& o) { run_git(o.ws, {"remote", "rename", "origin", "upstream"}); },
       "no origin remote: remote 'origin' does not exist; class=Config (7); code=NotFound (-3)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for every row, as the rows commit, detach HEAD and rename the remote.
    Origin o;
    if (c.prepare) c.prepare(o);
    // Taken after prepare, because the "ahead" and "diverged" rows commit in ws themselves; an
    // earlier value would make their checks fail.
    auto before = o.at(o.ws, "HEAD");
    auto got = err(git::pull_fast_forward(o.ws.string()));
    EXPECT_EQ(got, c.answer);
    if (c.check) c.check(o, before);
  }
}

TEST(GitPush, CurrentBranchNeverForced) {
  Origin o;
  ScratchDir dir("git-unborn");
  // HEAD of a new repository names a branch that has no commit yet. Push and pull both give this
  // the same answer as a detached HEAD.
  auto unborn = init_repo(dir / "u");
  EXPECT_EQ(err(git::push_current_branch(unborn.string())), "detached HEAD");
  EXPECT_EQ(err(git::pull_fast_forward(unborn.string())), "detached HEAD");
  OutsideDir outside;
  EXPECT_EQ(err(git::push_current_branch(outside.path().string())), "NOT_A_REPO");

  commit_file(o.ws, "a.txt", "pushed\n");
  ASSERT_EQ(err(git::push_current_branch(o.ws.string())), "<ok>");
  EXPECT_EQ(o.origin_main(), o.at(o.ws, "HEAD"));

  // A new branch: pushed under its own name, no upstream recorded.
  run_git(o.ws, {"checkout", "-q", "-b", "topic"});
  commit_file(o.ws, "t.txt", "t\n");
  ASSERT_EQ(err(git::push_current_branch(o.ws.string())), "<ok>");
  EXPECT_EQ(git_line(o.dir / "origin.git", {"rev-parse", "topic"}), o.at(o.ws, "HEAD"));
  // git config exits with a non-zero code when the key is not set.
  EXPECT_NE(git_cli(o.ws, {"config", "branch.topic.remote"}).code, 0);

  // origin moved on: the push is refused, not forced.
  run_git(o.ws, {"checkout", "-q", "main"});
  // The first push from ws moved origin past what `other` has. Without this fast-forward the plain
  // push in upstream_commit would itself be rejected.
  run_git(o.other, {"pull", "-q", "--ff-only"});
  o.upstream_commit("b.txt", "upstream\n");
  auto upstream = o.origin_main();
  commit_file(o.ws, "c.txt", "local\n");
  auto refused = err(git::push_current_branch(o.ws.string()));
  // Only the failure is required, not its wording. The proof that nothing was forced is that
  // origin's main still has the id noted before the push.
  EXPECT_NE(refused, "<ok>");
  EXPECT_EQ(o.origin_main(), upstream);
}

// A rewrite needs http or https in either letter case, a host and at least two path segments.
// Trailing slashes are dropped before .git is added, so "owner/repo//" ends as "owner/repo.git". A
// query, a fragment or an existing .git means no rewrite; that last test minds case, so "repo.GIT"
// still gets the suffix.
TEST(GitOriginRewrite, Decision) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com/owner/repo", "https://example.com/owner/repo.git"},
      {"https://example.com/owner/repo/", "https://example.com/owner/repo.git"},
      {"http://127.0.0.1:8080/owner/repo//", "http://127.0.0.1:8080/owner/repo.git"},
      {"HTTPS://example.com/owner/repo", "HTTPS://example.com/owner/repo.git"},
      {"https://example.com/group/sub/repo", "https://example.com/group/sub/repo.git"},
      {"https://example.com/repo", nullptr},
      {"https://example.com/owner/repo.git", nullptr},
      {"https://example.com/owner/repo.GIT", "https://example.com/owner/repo.GIT.git"},
      {"https://example.com/owner/repo?x=1", nullptr},
      {"https://example.com/owner/repo#frag", nullptr},
      {"https:///owner/repo", nullptr},
      {"ssh://git@example.com/owner/repo", nullptr},
      {"git@example.com:owner/repo", nullptr},
      {"file:///srv/owner/repo", nullptr},
  };
  for (auto [url, expected] : cases) {
    auto got = git::rewritten_origin_url(url);
    EXPECT_EQ(got.value_or("<none>"), expected ? expected : "<none>") << url;
  }
}

// The rewrite lives on the looked-up remote only: the configuration is never
// written, so only the values as configured are ever read back.
TEST(GitOriginRewrite, BothKeysDecidedConfigurationUntouched) {
  Origin o;
  // The two keys are chosen to be decided differently: url has a trailing slash and lacks .git, so
  // it is rewritten, while pushurl already ends in .git and must come back empty.
  run_git(o.ws, {"config", "remote.origin.url", "https://example.com/owner/repo/"});
  run_git(o.ws, {"config", "remote.origin.pushurl", "https://example.com/owner/push.git"});
  auto config_before = read_bytes(o.ws / ".git/config");
  git::Repo repo = *git::open_repo(o.ws.string());
  auto rewrite = git::rewrite_origin_urls(repo.get());
  ASSERT_TRUE(rewrite) << rewrite.error();
  EXPECT_EQ(rewrite->url.value_or("<none>"), "https://example.com/owner/repo.git");
  EXPECT_FALSE(rewrite->pushurl);
  EXPECT_EQ(read_bytes(o.ws / ".git/config"), config_before);
}

// Two ways lead to the authentication text: the code GIT_EAUTH, whatever the message says, or a
// message that itself tells of it, matched without regard to case. Other messages pass through
// unchanged.
TEST(GitRemoteError, AuthenticationText) {
  const std::tuple<const char*, int, const char*> cases[] = {
      {"too many redirects", -1, "too many redirects"},
      {"x", GIT_EAUTH, "git authentication failed: check your credentials / SSH key configuration (x)"},
      {"Permission denied (publickey)", -1,
       "git authentication failed: check your credentials / SSH key configuration (Permission denied (publickey))"},
      {"remote AUTHentication required", -1,
       "git authentication failed: check your credentials / SSH key configuration (remote AUTHentication required)"},
  };
  for (auto [message, code, expected] : cases) EXPECT_EQ(git::describe_remote_error(message, code), expected);
}

// Configuration as git keeps it; the settings that apply to one URL.
TEST(GitCredentialConfig, CollectedAsGitCollectsThem) {
  ScratchDir dir("git-credconfig");
  auto file = dir / "config";
  // Written by hand: `git config --add` would group a section's values.
  write(file,
        "[credential]\n\thelper = first\n\thelper =\n\thelper = generic\n"
        "[credential \"https://example.com\"]\n\thelper = host-wide\n"
        "[credential \"https://example.com/owner\"]\n\thelper = owner\n"
        "[credential \"https://example.com\"]\n\thelper = less-specific-later\n"  // after "owner": skipped there
        "[credential \"https://other.com\"]\n\thelper = other-host\n"
        "[credential \"https://*.example.org\"]\n\thelper = wildcard\n"
        "[credential \"http://example.com\"]\n\thelper = other-scheme\n"
        "[credential \"https://example.com:8443\"]\n\thelper = other-port\n"
        "[credential \"https://example.com/owner\"]\n\tuseHttpPath = true\n"
        "[credential]\n\tusername = generic-user\n"
        "[credential \"https://bob@example.com\"]\n\thelper = bob-only\n");
  git_config* raw = nullptr;
  git::ensure_libgit2();
  ASSERT_EQ(git_config_open_ondisk(&raw, file.c_str()), 0);
  git::Config config(raw);

  // Uses EXPECT because ASSERT returns without a value, which a lambda that returns settings does
  // not allow.
  auto settings = [&](const char* url) {
    auto parsed = git::parse_credential_url(url);
    EXPECT_TRUE(parsed) << url;
    return git::credential_settings(config.get(), *parsed);
  };
  // The empty helper line clears "first", and the later entries add up in file order. Specificity
  // is weighed for each key apart: the generic username comes after the owner section but still
  // counts, since no closer section sets a username.
  auto s = settings("https://example.com/owner/repo.git");
  EXPECT_EQ(s.helpers, (std::vector<std::string>{"generic", "host-wide", "owner"}));
  EXPECT_TRUE(s.use_http_path);
  EXPECT_EQ(s.username.value_or(""), "generic-user");
  // The owner section does not match this path, so its helper and useHttpPath drop out.
  // "less-specific-later" is now as specific as "host-wide" and is added after it.
  s = settings("https://example.com/elsewhere/repo.git");
  EXPECT_EQ(s.helpers, (std::vector<std::string>{"generic", "host-wide", "less-specific-later"}));
  EXPECT_FALSE(s.use_http_path);
  s = settings("https://a.example.org/x/y");
  EXPECT_EQ(s.helpers, (std::vector<std::string>{"generic", "wildcard"}));
  s = settings("https://example.com:443/owner/x");  // the default port is the same URL
  EXPECT_EQ(s.helpers, (std::vector<std::string>{"generic", "host-wide", "owner"}));
  // A URL with a user name still matches sections that name no user, and bob's own section joins
  // them at the end.
  s = settings("https://bob@example.com/x/y");
  EXPECT_EQ(s.helpers, (std::vector<std::string>{"generic", "host-wide", "less-specific-later", "bob-only"}));
}

TEST(GitCredentialHelpers, ProtocolAndOrder) {
  ScratchDir dir("git-credhelpers");
  auto log = dir / "log";
  // Three forms: "!" marks a shell snippet and is cut off, an absolute path is run as it stands,
  // and a bare name becomes a git credential- command. The action "get" goes last in each.
  EXPECT_EQ(git::helper_command("!f() { echo x; }; f"), "f() { echo x; }; f get");
  EXPECT_EQ(git::helper_command("/usr/bin/helper --opt"), "/usr/bin/helper --opt get");
  EXPECT_EQ(git::helper_command("store --file /x"), "git credential-store --file /x get");

  // Each helper logs its request and its terminal; the second gives only a
  // user name, which the third then receives.
  auto script = dir / "helper.sh";
  // $1 is the word given in the helper setting and $2 the appended action. Opening /dev/tty fails
  // without a controlling terminal, so "no-tty" means that a helper can reach none even past its
  // standard input. The word "none" matches no branch and prints no answer.
  write(script,
        "#!/bin/sh\n"
        "{ echo \"== $1 $2\"; cat; if [ -t 0 ] || (: </dev/tty) 2>/dev/null; then echo tty; else echo no-tty; fi;"
        " echo \"prompt=$GIT_TERMINAL_PROMPT\"; } >>" + log.string() + "\n"
        "case \"$1\" in\n"
        "  user) echo username=alice;;\n"
        "  full) echo password=secret;;\n"
        "  quit) echo quit=1;;\n"
        "esac\n");
  fs::permissions(script, fs::perms::owner_all);
  auto url = *git::parse_credential_url("https://example.com:8443/owner/repo.git");
  git::CredentialSettings s;
  // Asked in order until user name and password are both known. "user" supplies alice, "full" the
  // password, and so "never" does not run and has no entry in the log. The second helper lacks the
  // "!" to cover the path form too.
  s.helpers = {"!" + script.string() + " none", script.string() + " user", "!" + script.string() + " full",
               "!" + script.string() + " never"};
  auto got = git::fill_credential(s, url, dir.path());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->username, "alice");
  EXPECT_EQ(got->password, "secret");
  EXPECT_EQ(read_bytes(log),
            "== none get\nprotocol=https\nhost=example.com:8443\n\nno-tty\nprompt=0\n"
            "== user get\nprotocol=https\nhost=example.com:8443\n\nno-tty\nprompt=0\n"
            "== full get\nprotocol=https\nhost=example.com:8443\nusername=alice\n\nno-tty\nprompt=0\n");

  // The script appends to its log, so the entries of the first round must go before the second is
  // compared.
  fs::remove(log);
  // quit=1 ends the search with no credential, although the next helper would have given a
  // password. The path and carol's name come from the settings, so they are already in the first
  // request.
  s.helpers = {"!" + script.string() + " quit", "!" + script.string() + " full"};
  s.use_http_path = true;
  s.username = "carol";
  EXPECT_FALSE(git::fill_credential(s, url, dir.path()));
  EXPECT_EQ(read_bytes(log), "== quit get\nprotocol=https\nhost=example.com:8443\npath=owner/repo.git\nusername=carol\n\nno-tty\nprompt=0\n");

  // Only a password in front of the host is removed. In the last case the "@" and ":" stand after
  // the slash that begins the path and are left alone.
  EXPECT_EQ(git::url_without_password("https://u:p@h/x"), "https://u@h/x");
  EXPECT_EQ(git::url_without_password("https://u@h/x"), "https://u@h/x");
  EXPECT_EQ(git::url_without_password("https://h/a@b:c"), "https://h/a@b:c");
}

}  // namespace

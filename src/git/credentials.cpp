/*
 * Finds the user name and password for a remote URL by way of git's credential helpers.
 * parse_credential_url splits the URL, credential_settings gathers the configuration entries whose
 * pattern matches it, and fill_credential runs the resulting helpers in order until both values
 * are known. The same parser reads the URL and the configured patterns, so the two are compared in
 * one normal form. url_without_password stands apart and only rewrites text.
 */
#include "git/credentials.hpp"

#include <git2.h>
#include "platform/git2_on_use.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <tuple>

#include "git/handles.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "util/ascii.hpp"

namespace git {

namespace {

std::string default_port(std::string_view protocol) {
  if (protocol == "http") return "80";
  if (protocol == "https") return "443";
  if (protocol == "ssh") return "22";
  return "";
}

// "*" matches one whole label of the host.
bool host_matches(std::string_view pattern, std::string_view host) {
  while (true) {
    auto pd = pattern.find('.'), hd = host.find('.');
    auto pl = pattern.substr(0, pd), hl = host.substr(0, hd);
    if (pl != "*" && pl != hl) return false;
    // Both sides must run out of labels together. "*.b.c" matches "a.b.c", but "a" does not match
    // "a.b": one position is npos and the other is 1.
    if (pd == std::string_view::npos || hd == std::string_view::npos) return pd == hd;
    pattern.remove_prefix(pd + 1);
    host.remove_prefix(hd + 1);
  }
}

// git's ordering of matches: host, then path, then whether a user matched.
using Specificity = std::tuple<std::size_t, std::size_t, bool>;

std::optional<Specificity> url_match(const CredentialUrl& pattern, const CredentialUrl& url) {
  if (pattern.protocol != url.protocol) return std::nullopt;
  if (pattern.username && pattern.username != url.username) return std::nullopt;
  if (!host_matches(pattern.host, url.host)) return std::nullopt;
  // A missing port stands for the protocol's default, so an https pattern without a port matches a
  // URL with :443.
  if (pattern.port.value_or(default_port(pattern.protocol)) != url.port.value_or(default_port(url.protocol)))
    return std::nullopt;
  std::string_view want = pattern.path;
  while (!want.empty() && want.back() == '/') want.remove_suffix(1);
  if (!want.empty()) {
    std::string_view have = url.path;
    // The path matches by whole segments: "team" covers "team" and "team/app" but not "teamwork".
    if (!have.starts_with(want) || (have.size() > want.size() && have[want.size()] != '/')) return std::nullopt;
  }
  // Tuples compare from the left, so a longer host pattern outranks any path. The length is that
  // of the pattern's text, with "*" counted as one character.
  return Specificity{pattern.host.size(), want.size(), pattern.username.has_value()};
}

bool config_bool(std::string_view v) {
  auto l = util::ascii_lower(v);
  return l == "true" || l == "yes" || l == "on" || l == "1";
}

// Requests to helpers are lines of key=value, which a line end or a NUL inside a value would
// break.
bool protocol_safe(std::string_view s) {
  return s.find('\n') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<CredentialUrl> parse_credential_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  CredentialUrl out;
  out.protocol = util::ascii_lower(url.substr(0, sep));
  auto rest = url.substr(sep + 3);
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash + 1));
  // The last '@' ends the user part, so an earlier one stays in it. Text after the first ':' is a
  // password and is dropped.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    auto user = authority.substr(0, at);
    out.username = std::string(user.substr(0, user.find(':')));
    authority.remove_prefix(at + 1);
  }
  // A colon with a ']' after it lies inside a bracketed IPv6 address: "[::1]" has no port,
  // "[::1]:8443" has port 8443.
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    out.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  }
  out.host = util::ascii_lower(authority);
  return out;
}

std::string url_without_password(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  auto start = sep + 3;
  auto end = url.find('/', start);
  auto authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon));
  out += url.substr(start + at);
  return out;
}

CredentialSettings credential_settings(git_config* config, const CredentialUrl& url) {
  CredentialSettings out;
  git_config_iterator* it = nullptr;
  // Without an iterator the settings stay empty, so no helper will run.
  if (git_config_iterator_glob_new(&it, config, "^credential\\.") != 0) return out;
  std::map<std::string, Specificity> best;  // per variable
  git_config_entry* entry = nullptr;
  while (git_config_next(&entry, it) == 0) {
    std::string_view name = entry->name;
    std::string_view value = entry->value ? entry->value : "";
    auto body = name.substr(std::string_view("credential.").size());
    // URL patterns contain dots themselves, so only the last dot separates the variable from the
    // pattern.
    auto dot = body.rfind('.');
    std::string var = util::ascii_lower(dot == std::string_view::npos ? body : body.substr(dot + 1));
    Specificity spec{0, 0, false};
    if (dot != std::string_view::npos) {
      auto pattern = parse_credential_url(body.substr(0, dot));
      if (!pattern) continue;
      auto matched = url_match(*pattern, url);
      if (!matched) continue;
      spec = *matched;
    }
    // An entry less specific than the best seen for its variable is skipped; an equal one is
    // taken, so the later username wins and helpers add up. A plain credential.username, ranked
    // {0, 0, false}, cannot replace one set earlier for a matching host.
    if (auto seen = best.find(var); seen != best.end() && spec < seen->second) continue;
    best[var] = spec;
    if (var == "helper") {
      // An empty helper value drops the helpers collected so far, which lets a later configuration
      // entry start the list afresh.
      if (value.empty())
        out.helpers.clear();
      else
        out.helpers.emplace_back(value);
    } else if (var == "username") {
      out.username = std::string(value);
    } else if (var == "usehttppath") {
      out.use_http_path = !entry->value || config_bool(value);  // a bare key is true
    }
  }
  git_config_iterator_free(it);
  return out;
}

// The result is a shell command line, so a helper may carry arguments: "cache --timeout=5" becomes
// "git credential-cache --timeout=5 get".
std::string helper_command(std::string_view helper) {
  if (helper.starts_with('!')) return std::string(helper.substr(1)) + " get";
  if (helper.starts_with('/')) return std::string(helper) + " get";
  return "git credential-" + std::string(helper) + " get";
}

std::optional<UserPass> fill_credential(const CredentialSettings& settings, const CredentialUrl& url,
                                        const std::filesystem::path& cwd) {
  namespace process = platform::process;
  // A user name in the URL takes precedence over the configured one. Both values live outside the
  // loop, so what one helper answers is kept, and the next request includes a user name learnt so
  // far.
  std::optional<std::string> username = url.username ? url.username : settings.username;
  std::optional<std::string> password;
  std::string host = url.host + (url.port ? ":" + *url.port : "");
  for (const auto& helper : settings.helpers) {
    std::string request = "protocol=" + url.protocol + "\nhost=" + host + "\n";
    if (settings.use_http_path && !url.path.empty()) request += "path=" + url.path + "\n";
    if (username) request += "username=" + *username + "\n";
    // A value with a line end would forge further keys of the request.
    const std::string user = username.value_or("");
    for (const std::string* field : std::initializer_list<const std::string*>{&url.protocol, &host, &url.path, &user})
      if (!protocol_safe(*field)) return std::nullopt;
    request += "\n";
    process::SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", helper_command(helper)};
    auto env = platform::env::child_environment();
    env["GIT_TERMINAL_PROMPT"] = "0";
    o.env = std::move(env);
    if (!cwd.empty()) o.cwd = cwd;
    o.new_session = true;
    auto out = process::run_with_timeout(o, std::chrono::seconds(60), 64 * 1024, request);
    // A helper that could not run or ran out of time is passed over for the next one.
    if (!out || out->timed_out) continue;
    std::istringstream lines(out->stdout_text);
    std::string line;
    bool quit = false;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      // Splits at the first '=', so a password containing '=' stays whole.
      auto key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "username") username = value;
      else if (key == "password") password = value;
      else if (key == "quit") quit = config_bool(value);
    }
    if (username && password) return UserPass{*username, *password};
    // Tested after the pair, so a complete answer still counts when the helper also asks to quit.
    if (quit) break;
  }
  return std::nullopt;
}

}  // namespace git

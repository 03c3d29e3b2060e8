/*
 * Keeps the environment as two layers behind one mutex: a copy of environ taken at first use, and
 * an overlay of later changes in which nullopt hides a name. Reads look in the overlay before the
 * copy, and child_environment merges the two for to_envp to flatten. Functions that touch the
 * layers take the lock and then run capture_locked, so any of them may be the first call. Overlay
 * changes also bump a generation counter, which is read without the lock.
 */
#include "platform/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>

extern char** environ;

namespace platform::env {
namespace {

struct State {
  std::mutex mutex;
  bool captured = false;
  Environment inherited;
  // nullopt marks a variable hidden from children
  std::map<std::string, std::optional<std::string>> overlay;
};

std::atomic<std::uint64_t> g_generation{0};

// Never destroyed: work still running on the blocking pool while the process
// exits (an autostart's program look-up) reads the environment after the
// static destructors have run.
State& state() {
  static State& s = *new State;
  return s;
}

void capture_locked(State& s) {
  if (s.captured) return;
  s.captured = true;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    // An entry splits at its first '=', so "A=B=C" gives A the value "B=C"; one with no '=' or an
    // empty name is skipped. Of duplicate names emplace keeps the first.
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    s.inherited.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
}

// "A=B" as a name would reach the child as A with the value "B=...", and a NUL
// cuts the entry short: such changes are dropped rather than delivered wrong.
bool acceptable(const std::string& name, const std::optional<std::string>& value) {
  // The explicit length 2 keeps the NUL in the search set; built from the literal alone, the
  // string would end after "=".
  bool ok = !name.empty() && name.find_first_of(std::string("=\0", 2)) == std::string::npos &&
            (!value || value->find('\0') == std::string::npos);
  if (!ok) std::fprintf(stderr, "[env] ignoring an invalid environment variable \"%s\"\n", name.c_str());
  return ok;
}

}  // namespace

void capture_inherited() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  capture_locked(s);
}

std::optional<std::string> inherited(const std::string& name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  capture_locked(s);
  auto it = s.inherited.find(name);
  if (it == s.inherited.end()) return std::nullopt;
  return it->second;
}

void set(const std::string& name, std::string value) {
  if (!acceptable(name, value)) return;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  capture_locked(s);
  s.overlay[name] = std::move(value);
  g_generation.fetch_add(1, std::memory_order_release);
}

void unset(const std::string& name) {
  if (!acceptable(name, std::nullopt)) return;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  capture_locked(s);
  s.overlay[name] = std::nullopt;
  g_generation.fetch_add(1, std::memory_order_release);
}

void reset(const std::string& name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  capture_locked(s);
  s.overlay.erase(name);
  g_generation.fetch_add(1, std::memory_order_release);
}

void assign(const std::vector<Assignment>& changes) {
  // The whole list is checked before the lock is taken, so one refused name or value drops the
  // batch.
  for (auto& [name, value] : changes)
    if (!acceptable(name, value)) return;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  capture_locked(s);
  for (auto& [name, value] : changes) s.overlay[name] = value;
  g_generation.fetch_add(1, std::memory_order_release);
}

std::optional<std::string> get(const std::string& name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  capture_locked(s);
  // An overlay entry settles the answer even when it is nullopt: a hidden variable reads as
  // missing and does not fall through to the inherited value.
  if (auto it = s.overlay.find(name); it != s.overlay.end()) return it->second;
  auto it = s.inherited.find(name);
  if (it == s.inherited.end()) return std::nullopt;
  return it->second;
}

std::uint64_t generation() { return g_generation.load(std::memory_order_acquire); }

Environment child_environment() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  capture_locked(s);
  Environment env = s.inherited;
  for (auto& [k, v] : s.overlay) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  return env;
}

std::vector<std::string> to_envp(const Environment& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::optional<std::string> account_home_dir() {
  // sysconf answers -1 when it has no size to suggest; 16384 bytes are used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? std::size_t(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // A missing account entry is a return of 0 with found left null, so both are tested. pw_dir
  // points into buffer, hence the copy returned below.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      !*found->pw_dir)
    return std::nullopt;
  return std::string(found->pw_dir);
}

std::string home_dir() {
  // A HOME that is set but empty counts as missing here.
  if (auto h = get("HOME"); h && !h->empty()) return *h;
  if (auto account = account_home_dir()) return *account;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

}  // namespace platform::env

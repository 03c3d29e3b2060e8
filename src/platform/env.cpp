#include "platform/env.hpp"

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

State& state() {
  static State s;
  return s;
}

void capture_locked(State& s) {
  if (s.captured) return;
  s.captured = true;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    s.inherited.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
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
  auto& s = state();
  std::lock_guard lock(s.mutex);
  capture_locked(s);
  s.overlay[name] = std::move(value);
}

void unset(const std::string& name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  capture_locked(s);
  s.overlay[name] = std::nullopt;
}

void reset(const std::string& name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  capture_locked(s);
  s.overlay.erase(name);
}

std::optional<std::string> get(const std::string& name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  capture_locked(s);
  if (auto it = s.overlay.find(name); it != s.overlay.end()) return it->second;
  auto it = s.inherited.find(name);
  if (it == s.inherited.end()) return std::nullopt;
  return it->second;
}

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

}  // namespace platform::env

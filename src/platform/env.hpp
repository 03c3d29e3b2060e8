// The environment children inherit. `environ` is never changed after start-up
// (setenv racing getenv crashes glibc); what the application sets for its
// children lives in a mutex-guarded overlay instead.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::env {

using Environment = std::map<std::string, std::string>;

// Snapshots `environ`. Called once at start-up before other threads exist;
// later calls do nothing. Every other function calls it implicitly.
void capture_inherited();

// The value the process inherited at start-up.
std::optional<std::string> inherited(const std::string& name);

// The user's home folder: HOME as in effect (overlay, else inherited), else the
// account's entry, else the current folder.
std::string home_dir();
// The home folder the account's entry names, whatever HOME says; none when
// the entry cannot be read. It reads no environment.
std::optional<std::string> account_home_dir();

// Overlay operations: `set` overrides, `unset` hides an inherited variable,
// `reset` forgets any overlay entry so the inherited value shows again.
// A name that is empty or holds '=' or a NUL is refused (written to standard
// error), as is a value holding a NUL: neither could reach a child intact.
void set(const std::string& name, std::string value);
void unset(const std::string& name);
void reset(const std::string& name);

// One overlay change: a value to set, or nullopt to hide the variable.
using Assignment = std::pair<std::string, std::optional<std::string>>;
// Several changes under one lock: a child started meanwhile sees all or none.
void assign(const std::vector<Assignment>& changes);

// The effective value: overlay first, then the inherited one.
std::optional<std::string> get(const std::string& name);

// Changes with every change of the overlay (inherited values never change), so
// that what is made from the environment can be kept until it moves.
std::uint64_t generation();

// Inherited environment plus the overlay: what a child started now receives.
Environment child_environment();
// The same as "NAME=value" strings for execve.
std::vector<std::string> to_envp(const Environment& env);

}  // namespace platform::env

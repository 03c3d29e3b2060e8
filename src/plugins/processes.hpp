// The background processes plugins started with the lifecycle "plugin": one
// table for the whole process, so that the plugin itself, its disable,
// quarantine or uninstall, and the end of the main window can all stop them.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "platform/process.hpp"

namespace plugins {

struct SpawnedProcess {
  platform::process::Child child;  // its streams are on /dev/null: no pipes held
  // Dropping the last holder ends whatever the child left running; none when
  // the group could not be made.
  std::shared_ptr<platform::process::KillGroup> group;
};

// Appends the child to the plugin's list, first dropping the entries whose
// process has ended (or whose status cannot be read).
void register_spawned(const std::string& plugin_id, SpawnedProcess process);

// Takes the plugin's whole list out of the table and, outside the lock, kills
// each process and drops its group, which ends the rest of its tree. Answers
// how many entries the plugin had, exited ones included.
std::size_t kill_plugin_processes(const std::string& plugin_id);

// The main window's end: every entry of every plugin, under the table's lock.
void kill_all_plugin_processes();

}  // namespace plugins

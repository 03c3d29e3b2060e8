#include "plugins/processes.hpp"

#include <csignal>
#include <map>
#include <mutex>
#include <vector>

namespace plugins {

namespace {

struct ProcessTable {
  std::mutex mutex;
  std::map<std::string, std::vector<SpawnedProcess>> by_plugin;
};

ProcessTable& spawned_processes() {
  static ProcessTable table;
  return table;
}

// There is no exit code to give on Linux: SIGKILL, then the group's end takes
// the descendants. A process that already ended makes the signal fail, which
// changes nothing.
void stop(SpawnedProcess& process) {
  (void)process.child.signal(SIGKILL);
  process.group.reset();
}

}  // namespace

void register_spawned(const std::string& plugin_id, SpawnedProcess process) {
  std::vector<SpawnedProcess> ended;
  {
    auto& table = spawned_processes();
    std::lock_guard lock(table.mutex);
    auto& list = table.by_plugin[plugin_id];
    for (auto it = list.begin(); it != list.end();) {
      auto status = it->child.try_wait();
      if (!status || *status) {
        ended.push_back(std::move(*it));
        it = list.erase(it);
      } else {
        ++it;
      }
    }
    list.push_back(std::move(process));
  }
  // The groups of ended entries are released here, outside the lock: their
  // release kills what those processes left behind.
}

std::size_t kill_plugin_processes(const std::string& plugin_id) {
  std::vector<SpawnedProcess> list;
  {
    auto& table = spawned_processes();
    std::lock_guard lock(table.mutex);
    auto it = table.by_plugin.find(plugin_id);
    if (it == table.by_plugin.end()) return 0;
    list = std::move(it->second);
    table.by_plugin.erase(it);
  }
  for (auto& process : list) stop(process);
  return list.size();
}

void kill_all_plugin_processes() {
  auto& table = spawned_processes();
  std::lock_guard lock(table.mutex);
  auto all = std::move(table.by_plugin);
  table.by_plugin.clear();
  for (auto& [id, list] : all)
    for (auto& process : list) stop(process);
}

}  // namespace plugins

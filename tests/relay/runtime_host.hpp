// The relay Worker in the real Workers runtime (miniflare and workerd) on
// loopback, for as long as the object lives; kill() ends node and workerd
// with SIGKILL, without a word to either, as a crash leaves them. A runtime
// that dies at start leaves port 0 and says why in failure().
#pragma once
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/npm_pins.hpp"
#include "support/ported_peer.hpp"

namespace relay_testing {

inline const std::string kRuntimeKey = "23456789BCDFGHJKLMNPQRSTVWXZ2345";

inline std::string runtime_modules() { return (testing_support::npm_pins("npm-worker") / "node_modules").string(); }

inline std::string repository_worker() { return std::string(ORVANE_SOURCE_DIR) + "/src/relay/worker.js"; }

class RuntimeHost {
 public:
  // The repository's Worker on `port`, or one the system picks.
  explicit RuntimeHost(int port = 0) : RuntimeHost(repository_worker(), kRuntimeKey, nlohmann::json{{"port", port}}.dump()) {}
  // The Worker at `script` with `key`; `options` (JSON) replaces the runtime options it names.
  RuntimeHost(const std::string& script, const std::string& key, const std::string& options = {})
      : peer_(spawn_options(script, key, options)), port(peer_.port()) {}
  void kill() { peer_.kill(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  const std::string& failure() const { return peer_.failure(); }

 private:
  static platform::process::SpawnOptions spawn_options(const std::string& script, const std::string& key,
                                                       const std::string& options) {
    platform::process::SpawnOptions o;
    o.program = platform::process::find_program("node").value_or("node");
    o.args = {std::string(ORVANE_TEST_SOURCE_DIR) + "/peers/relay_worker_host.mjs", runtime_modules(), script, key};
    if (!options.empty()) o.args.push_back(options);
    return o;
  }
  testing_support::PortedPeer peer_;

 public:
  const int port;
};

}  // namespace relay_testing

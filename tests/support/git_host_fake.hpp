// The scripted loopback stand-in for a public Git host (tests/peers/
// git_host_fake.py): the raw-file host's documents and the release downloads,
// which answer through a 302. Replies: {status, body | body_hex | body_file |
// size + fill, delay, stall, no_length}.
#pragma once
#include "support/scripted_fake.hpp"

namespace testing_support {

class GitHostFake : public ScriptedFake {
 public:
  explicit GitHostFake(const std::filesystem::path& dir)
      : ScriptedFake(dir, "git_host_fake.py", {(dir / "fake-stats.json").string()}), stats_(dir / "fake-stats.json") {}
  // The most connections open at once, and the most requests answered at once.
  int max_connections() const { return stat("max_connections"); }
  int max_inflight() const { return stat("max_inflight"); }

 private:
  int stat(const char* name) const;
  std::filesystem::path stats_;
};

}  // namespace testing_support

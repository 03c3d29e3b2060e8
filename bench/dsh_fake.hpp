// The scripted DSH host of a test build, started by a benchmark, and the
// scratch folder its credentials and logs go to.
#pragma once
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "dsh_host/credentials.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace dsh_bench {

namespace fs = std::filesystem;
namespace proc = platform::process;

inline fs::path build_dir() { return fs::path(ORVANE_DESK_EXE).parent_path(); }

struct Scratch {
  fs::path dir = build_dir() / "bench-scratch" / ("dsh-" + std::to_string(::getpid()));
  Scratch() {
    fs::create_directories(dir);
    dsh_host::set_locations({dir / "home", dir / "seal.key"});
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

struct Fake {
  std::shared_ptr<proc::KillGroup> group = proc::KillGroup::create().value();
  proc::Child child;
  std::string origin;
  // `env` adds to the fake's environment (its scenario files).
  bool start(std::map<std::string, std::string> env = {}) {
    // a release tree builds no peers: ORVANE_FAKE_DSH names one of a test build
    const char* named = std::getenv("ORVANE_FAKE_DSH");
    fs::path program = named && *named ? fs::path(named) : build_dir() / "peers" / "fake_dsh";
    if (!fs::exists(program)) return false;
    proc::SpawnOptions o;
    o.program = program;
    o.args = {"web", "--host", "127.0.0.1", "--port", "0", "--no-open"};
    auto vars = platform::env::child_environment();
    vars["FAKE_DSH_AUTH"] = "none";
    for (auto& [k, v] : env) vars[k] = v;
    o.env = vars;
    o.stdout_mode = proc::Stdio::Pipe;
    o.group = group;
    auto c = proc::spawn(o);
    if (!c) return false;
    child = std::move(*c);
    std::string seen;
    while (seen.find("token=") == std::string::npos || seen.back() != '\n') {
      pollfd p{child.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      char buf[256];
      auto n = ::read(child.stdout_fd(), buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, std::size_t(n));
    }
    auto at = seen.find("http://127.0.0.1:");
    origin = "http://127.0.0.1:" + std::to_string(std::stoi(seen.substr(at + 17)));
    return true;
  }
  ~Fake() {
    group->kill();
    (void)child.wait();
  }
};

}  // namespace dsh_bench

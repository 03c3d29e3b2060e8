// A real OpenSSH server on a free loopback port, run in the foreground as the
// current user with keys, configuration and a HOME of its own, standing in for
// the Windows machine of a remote WSL workspace. Its peer folder holds a
// scripted `wsl.exe` that checks `-d {distro} --`, records its words in
// "{home}/wsl.log" and runs the rest (with "{home}/noisy" present it first
// prints a "wsl:" notice and turns its output into CRLF lines with NUL bytes;
// with "{home}/slow" present it hangs for 30 s first).
//
// The client is the real ssh through a wrapper, first on a PATH the caller
// puts in place, that only adds `-F {test config}`: identity and known-hosts
// files live in the test folder, never in ~/.ssh.
//
// Needs no test framework (the benchmarks use it too).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "support/loopback_port.hpp"

namespace testing_support {

class LoopbackSshd {
 public:
  // Starts sshd and waits until it listens; `error()` says why when it did not.
  explicit LoopbackSshd(std::string distro = "Ubuntu 22.04");
  ~LoopbackSshd();
  LoopbackSshd(const LoopbackSshd&) = delete;
  LoopbackSshd& operator=(const LoopbackSshd&) = delete;

  bool running() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& distro() const { return distro_; }
  const std::filesystem::path& dir() const { return dir_; }
  // The remote side: its HOME, the folder on its PATH, the distribution's /tmp
  // stand-in is the real /tmp.
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path peer_dir() const { return dir_ / "peer"; }
  // Folder holding the `ssh` wrapper with the good identity; the second one
  // offers a key the server does not know.
  std::filesystem::path client_dir() const { return dir_ / "client"; }
  std::filesystem::path stranger_client_dir() const { return dir_ / "stranger"; }
  // "{client_dir}:{PATH}" for the given client folder.
  std::string path_with(const std::filesystem::path& client) const;
  // The JSON of a workspace meta naming this server (extra members of "wsl"
  // given as JSON text without braces, e.g. "\"workspace\": \"/w\"").
  std::string meta_json(const std::string& extra = {}) const;
  // What the server logged so far, each line with its time since it listened.
  std::string log() const;

 private:
  // Starts sshd on `port`; what it said when it did not start listening.
  std::optional<std::string> start_on(std::uint16_t port);
  void keep_log(int fd, std::string said);

  std::filesystem::path dir_;
  std::string distro_;
  std::string user_;
  std::uint16_t port_ = 0;
  std::shared_ptr<platform::process::KillGroup> group_;
  platform::process::Child child_;
  std::thread drain_;  // reads sshd's log into its file, so sshd never blocks on it
  std::string error_;
};

}  // namespace testing_support

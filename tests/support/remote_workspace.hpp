// A desktop home whose one workspace lies in a remote WSL distribution reached
// through the loopback sshd: the folders, the workspace's app.db row and the
// environment the desktop starts with.
#pragma once
#include <filesystem>
#include <map>
#include <string>

#include "support/loopback_sshd.hpp"

namespace testing_support {

struct RemoteWorkspace {
  // Makes `ws`, `remote_ws`, `tmp` and the application home under `home`, and
  // the row of workspace "w1" (named "remote") at `ws`, whose meta names the
  // sshd and `remote_ws`; `error` says why when the database did not open.
  RemoteWorkspace(const LoopbackSshd& sshd, const std::filesystem::path& home);

  std::filesystem::path ws;         // the path the desktop knows the workspace by
  std::filesystem::path remote_ws;  // the folder the remote side works in
  std::filesystem::path tmp;        // the desktop's TMPDIR
  std::string error;

  // The real ssh client's wrapper first on PATH, and TMPDIR.
  std::map<std::string, std::string> desk_env() const;

 private:
  const LoopbackSshd& sshd_;
};

}  // namespace testing_support

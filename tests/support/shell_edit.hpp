// Another program changing a file: a shell script run with the file as $1.
#pragma once
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

extern char** environ;

namespace testing_support {

inline void edit_with_shell(const std::string& script, const std::filesystem::path& file) {
  std::string path = file.string();
  char arg0[] = "/bin/sh", dash_c[] = "-c", name[] = "edit";
  std::string body = script;
  char* argv[] = {arg0, dash_c, body.data(), name, path.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, arg0, nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << script;
}

}  // namespace testing_support

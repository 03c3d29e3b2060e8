// Headless chromium opened on one URL, for tests where a real page must run.
// Killed with its whole process group when the object goes.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class HeadlessChromium {
 public:
  static bool available();
  // `profile` is a fresh folder for the browser's own files.
  HeadlessChromium(const std::string& url, const std::filesystem::path& profile,
                   const std::vector<std::string>& extra_flags = {});
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace testing_support

// A provider store, agent homes and sealing key under one scratch folder.
#pragma once
#include <sys/stat.h>

#include "config/cli_config.hpp"
#include "support/temp_home.hpp"
#include "support/test_pch.hpp"

namespace config_test {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;
using ojson = nlohmann::ordered_json;

inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

struct ScratchStore : ::testing::Test {
  ScratchDir dir{"config"};
  config::Locations where = config::Locations::under(dir.path());
  void SetUp() override { fs::create_directories(where.app_home); }
};

}  // namespace config_test

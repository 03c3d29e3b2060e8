#include "support/git_host_fake.hpp"

#include <fstream>

namespace testing_support {

int GitHostFake::stat(const char* name) const {
  std::ifstream in(stats_);
  auto stats = nlohmann::json::parse(in, nullptr, false);
  if (!stats.is_object() || !stats.contains(name)) return -1;
  return stats[name].get<int>();
}

}  // namespace testing_support

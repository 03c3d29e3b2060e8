// Listing, switching and creating branches of a repository.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace git {

struct BranchInfo {
  std::string name;
  bool is_remote = false;
};

nlohmann::ordered_json to_json(const BranchInfo& branch);
nlohmann::ordered_json to_json(const std::vector<BranchInfo>& branches);

// Local branches first, then remote-tracking ones, each in the library's order.
util::Result<std::vector<BranchInfo>> list_branches(const std::string& folder);
// A local branch, a remote-tracking one (through a local branch tracking it)
// or any other revision (HEAD detached).
util::Status checkout_branch(const std::string& folder, const std::string& branch);
// Creates `name` (trimmed) at HEAD's commit and switches to it.
util::Status create_branch(const std::string& folder, std::string_view name);

}  // namespace git

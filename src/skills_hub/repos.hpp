// The GitHub repositories of the registry that the user browses for skills.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "skills_hub/error.hpp"

namespace skills_hub::repos {

// The registry's repository entries as stored (or the defaults).
std::vector<nlohmann::ordered_json> list_repos();
// {owner, name, branch, enabled}: texts trimmed, an empty branch "main",
// enabled unless the stored value is the JSON boolean false.
nlohmann::ordered_json normalize_repo(const nlohmann::ordered_json& value);
// Enabled unless `enabled` is the JSON boolean false.
bool is_enabled(const nlohmann::ordered_json& entry);
// 1 to 100 bytes: an ASCII letter or digit, then letters, digits, "-", "." or "_".
bool is_valid_repo_segment(std::string_view text);
inline constexpr std::string_view kBadOwnerOrName =
    "Repository owner and name may only contain letters, digits, '.', '_', or '-'";
inline constexpr std::string_view kBadBranch = "Repository branch contains unsupported characters";
// Owner, name and branch fit to go into an address (each an
// is_valid_repo_segment); else "invalid_input" with the texts above.
Status check_repo_address(std::string_view owner, std::string_view name, std::string_view branch);
// The lower-cased "{owner}/{name}" that tells repositories apart.
std::string repo_key(std::string_view owner, std::string_view name);

// {"ok": true, "repo": entry}: the entry replaces any of the same key and goes last.
Result<nlohmann::ordered_json> add_repo(const nlohmann::ordered_json& repo);
// {"ok": true}, also when nothing was listed under that key.
Result<nlohmann::ordered_json> remove_repo(std::string_view owner, std::string_view name);

}  // namespace skills_hub::repos

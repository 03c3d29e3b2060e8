// The hub's query modes that look at skills not yet installed: one skill's
// manifest straight from its repository, searches, the skills every enabled
// repository offers, the most-installed skills, and which installed skills
// changed upstream. Each builds one client per call; the three list modes
// keep a cache file in the hub home.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "skills_hub/error.hpp"
#include "skills_hub/http.hpp"

namespace skills_hub::discover {

// Trimmed, ":" as "-", letter case kept.
std::string normalize_directory(std::string_view text);

// {name, description, directory, path, url, repoUrl, markdown, truncated, branch}.
Result<nlohmann::ordered_json> remote_skill_content(std::string_view owner, std::string_view name,
                                                    std::string_view branch, std::string_view directory);

// The skill records of one repository entry, in tree order; an entry that is
// disabled or names no usable repository gives none without a request.
Result<std::vector<nlohmann::ordered_json>> scan_repo(const nlohmann::ordered_json& repo, const http::Client& client);
// {skills, cached, generatedAt}.
Result<nlohmann::ordered_json> discover_skills(bool force);

}  // namespace skills_hub::discover

namespace skills_hub::updates_popular {

inline constexpr std::array<std::string_view, 12> kPopularTerms{"agent", "code",   "test",   "review",
                                                                "git",   "web",    "design", "data",
                                                                "docs",  "python", "api",    "deploy"};

// The search mode: {query, totalCount, skills}.
Result<nlohmann::ordered_json> search(std::string_view query, double limit, double offset);

// The `limit` of the popular mode: 60 when absent, else 1 to 200, whole.
std::int64_t popular_limit(const nlohmann::ordered_json& params);
// The search records of one term's first page (30 hits).
Result<std::vector<nlohmann::ordered_json>> search_popular_term(std::string_view term, const http::Client& client);
// {skills, cached, generatedAt}.
Result<nlohmann::ordered_json> popular_skills(std::int64_t limit, bool force);

// {updates, checkedAt, cached}.
Result<nlohmann::ordered_json> check_updates(bool force);

}  // namespace skills_hub::updates_popular

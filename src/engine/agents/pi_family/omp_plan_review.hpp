// oh-my-pi's plan in plan mode: the plan elicitation recognised, the plan file
// the agent wrote into its session's artifacts folder found and checked against
// the preview it showed, and the plan review revision with both parked replies.
// Every check fails closed.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/run/plan_review.hpp"
#include "util/result.hpp"

namespace engine::reader { struct RunReaderContext; struct RunEventContext; }

namespace engine::omp_acp {

using Json = nlohmann::ordered_json;

bool is_plan_elicitation(const Json& params);

// Where a session's folders are looked for, and what the review reads of the
// environment (the process's own, or a test's).
struct PlanLookup {
  std::optional<std::string> pi_coding_agent_dir;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  std::optional<std::string> pi_config_dir;
  std::filesystem::path temp_dir;
};
PlanLookup plan_lookup_from_environment();

std::string session_dir_name(std::string_view prefix, const std::filesystem::path& relative);
std::filesystem::path absolute_clean_path(const std::filesystem::path& path);
// The agent's folder name for a workspace.
std::string session_folder_name(const std::filesystem::path& workspace, const PlanLookup& lookup);
std::vector<std::filesystem::path> sessions_roots(const PlanLookup& lookup);
std::vector<std::filesystem::path> artifacts_folders(const std::filesystem::path& workspace,
                                                     const std::string& session_id, const PlanLookup& lookup);
std::optional<std::string> plan_slug_name(std::string_view title);
std::vector<std::string> candidate_names(const std::filesystem::path& folder, const std::optional<std::string>& derived);
bool matches_preview(std::string_view text, std::string_view preview);
std::optional<std::string> plan_title(std::string_view text);

struct PlanElicitationReview {
  PlanReview review;
  Json native_context;
};

util::Result<PlanElicitationReview> review_plan_elicitation(const std::string& run_id,
                                                            const std::filesystem::path& workspace,
                                                            const std::string& session_id, const Json& request_id,
                                                            const Json& params, const PlanLookup& lookup);

// Hands the review to the normaliser, or the failure as the run's error. The
// agent's request is not answered here.
void raise_plan_review(const reader::RunReaderContext& run, reader::RunEventContext& ctx,
                       const std::filesystem::path& workspace, const std::string& session_id, const Json& request_id,
                       const Json& params);

}  // namespace engine::omp_acp

// Bindings of the two skills hub commands. Every mode and action that touches a
// file runs on the blocking pool; a failure answers the HubError object, so the
// front end can branch on its code.
#include <algorithm>
#include <array>
#include <functional>
#include <span>

#include <fmt/format.h>

#include "core/dispatch.hpp"
#include "skills_hub/bundled_skills.hpp"
#include "skills_hub/error.hpp"
#include "skills_hub/lifecycle.hpp"
#include "skills_hub/params.hpp"
#include "skills_hub/remote.hpp"
#include "skills_hub/repos.hpp"
#include "skills_hub/usage.hpp"
#include "skills_hub/values.hpp"

namespace skills_hub {
namespace {

using dispatch::Args;
using dispatch::Context;
using dispatch::Deferred;
using dispatch::json;
using dispatch::Reply;

constexpr std::array<std::string_view, 10> kQueryModes{
    "installed", "repos",   "discover",      "search",           "popular",
    "updates",   "activity", "skill_content", "remote_skill_content", "skill_usage"};
constexpr std::array<std::string_view, 8> kMutateActions{"install",      "uninstall",    "restore", "set_targets",
                                                         "import_local", "delete_local", "add_repo", "remove_repo"};

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Reply failure(const HubError& error) { return std::unexpected<json>(to_json(error)); }
Reply failure(const HubFailure& f) { return failure(error_code(f)); }

Reply answer(Result<json> result) {
  if (!result) return failure(result.error());
  return std::move(*result);
}

void on_blocking_pool(Deferred d, std::function<Reply()> work) {
  dispatch::answer_blocking(std::move(d), std::move(work),
                            [](std::string description) { return failure(task_failure(description)); });
}

ORVANE_BIND_DEFERRED("skills_hub_query", [](Context&, const Args& a, Deferred d) {
  std::string mode = a.str("mode");
  if (mode.empty()) mode = "installed";
  if (!listed(kQueryModes, mode)) return d.answer(failure(HubError{"invalid_input", "Unknown skills mode"}));
  const json& params = a.value("params");
  if (mode == "repos") {
    return on_blocking_pool(std::move(d), [] {
      json list = json::array();
      for (const auto& entry : repos::list_repos()) list.push_back(repos::normalize_repo(entry));
      return Reply(json{{"repos", std::move(list)}});
    });
  }
  if (mode == "search")
    return on_blocking_pool(std::move(d), [q = core::member_text(params, "q"),
                                           limit = core::number_or(core::member(params, "limit"), 20),
                                           offset = core::number_or(core::member(params, "offset"), 0)] {
      return answer(updates_popular::search(q, limit, offset));
    });
  if (mode == "remote_skill_content")
    return on_blocking_pool(std::move(d), [owner = core::member_text(params, "owner"),
                                           name = core::member_text(params, "name"),
                                           branch = core::member_text(params, "branch"),
                                           directory = core::member_text(params, "directory")] {
      return answer(discover::remote_skill_content(owner, name, branch, directory));
    });
  if (mode == "discover")
    return on_blocking_pool(std::move(d), [force = params::force_flag(params)] {
      return answer(discover::discover_skills(force));
    });
  if (mode == "popular")
    return on_blocking_pool(std::move(d), [limit = updates_popular::popular_limit(params),
                                           force = params::force_flag(params)] {
      return answer(updates_popular::popular_skills(limit, force));
    });
  if (mode == "updates")
    return on_blocking_pool(std::move(d), [force = params::force_flag(params)] {
      return answer(updates_popular::check_updates(force));
    });
  if (mode == "installed")
    return on_blocking_pool(std::move(d), [] { return Reply(query::installed_job()); });
  if (mode == "skill_content")
    return on_blocking_pool(std::move(d), [directory = core::member_text(params, "directory")] {
      return answer(query::skill_content_job(directory));
    });
  if (mode == "activity")
    return on_blocking_pool(std::move(d), [limit = params::activity_limit(params)] {
      return Reply(query::activity_job(limit));
    });
  if (mode == "skill_usage")
    return on_blocking_pool(std::move(d), [force = params::force_flag(params)] {
      return Reply(query::skill_usage_job(force));
    });
  d.answer(failure(HubError{"invalid_input", "Unknown skills mode"}));
});

ORVANE_BIND_DEFERRED("skills_hub_mutate", [](Context&, const Args& a, Deferred d) {
  const std::string action = a.str("action");
  if (!listed(kMutateActions, action)) return d.answer(failure(HubError{"invalid_input", "Unknown skills action"}));
  const json& payload = a.value("payload");
  if (action == "add_repo") {
    const json* repo = core::member(payload, "repo");
    return on_blocking_pool(std::move(d), [repo = repo ? *repo : json(nullptr)] { return answer(repos::add_repo(repo)); });
  }
  if (action == "remove_repo")
    return on_blocking_pool(std::move(d), [owner = core::member_text(payload, "owner"),
                                           name = core::member_text(payload, "name")] {
      return answer(repos::remove_repo(owner, name));
    });
  if (action == "install") {
    const json* skill = core::member(payload, "skill");
    const json* force = core::member(payload, "force");
    auto install_targets = params::string_list(payload, "targets").value_or(std::vector<std::string>{"claude", "codex"});
    return on_blocking_pool(std::move(d), [skill = skill ? *skill : json(nullptr), targets = std::move(install_targets),
                                           force = force && force->is_boolean() && force->get<bool>()] {
      return answer(lifecycle::install_skill(skill, targets, force));
    });
  }
  const std::string text = core::member_text(payload, action.ends_with("_local") ? "directory" : "id");
  auto targets = params::string_list(payload, "targets").value_or(std::vector<std::string>{});
  on_blocking_pool(std::move(d), [action, text, targets = std::move(targets)]() -> Reply {
    if (action == "uninstall") return answer(lifecycle::uninstall_skill(text));
    if (action == "restore") return answer(lifecycle::restore_skill(text));
    if (action == "set_targets") return answer(lifecycle::set_skill_targets(text, targets));
    if (action == "import_local") return answer(lifecycle::import_local_skill(text, targets));
    return answer(lifecycle::delete_local_skill(text, targets));
  });
});

// Answers a report whatever happens: each target carries its own failure.
ORVANE_BIND("creator_skill_install", [](Context&, const Args&) -> Reply {
  return to_json(bundled_skills::creator_skill_install());
});

}  // namespace
}  // namespace skills_hub

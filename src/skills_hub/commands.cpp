// Bindings of the skills hub commands. A query or mutation reads the record of
// its mode or action and runs on the blocking pool; a failure answers the
// HubError object, so the front end can branch on its code.
#include <exception>
#include <variant>

#include <fmt/format.h>

#include "core/bind_command.hpp"
#include "skills_hub/bundled_skills.hpp"
#include "skills_hub/error.hpp"
#include "skills_hub/lifecycle.hpp"
#include "skills_hub/params.hpp"
#include "skills_hub/remote.hpp"
#include "skills_hub/repos.hpp"
#include "skills_hub/usage.hpp"
#include "skills_hub/values.hpp"
#include "util/arg_record.hpp"
#include "util/diag.hpp"

namespace skills_hub {
namespace {

namespace ar = util::arg_record;
using dispatch::json;
using dispatch::Reply;
using util::strict_json::Read;
using util::strict_json::Value;

Reply failure(const HubError& error) { return std::unexpected<json>(to_json(error)); }
Reply failure(const HubFailure& f) { return failure(error_code(f)); }

Reply answer(Result<json> result) {
  if (!result) return failure(result.error());
  return std::move(*result);
}

// The work of a mode or action, which may throw where it meets the disk or
// the network: a throw answers the hub's task failure, under the pool's words.
template <class Work>
Reply guarded(std::string_view command, Work work) {
  std::string description;
  try {
    return work();
  } catch (const std::exception& e) {
    description = fmt::format("task failed: {}", e.what());
  } catch (...) {
    description = "task failed";
  }
  diag::error(diag::Component::dispatch, "command {}: {}", command, description);
  return failure(task_failure(description));
}

Reply run(const params::InstalledQuery&) { return Reply(query::installed_job()); }
Reply run(const params::ReposQuery&) {
  json list = json::array();
  for (const auto& entry : repos::list_repos()) list.push_back(repos::normalize_repo(entry));
  return Reply(json{{"repos", std::move(list)}});
}
Reply run(const params::DiscoverQuery& q) { return answer(discover::discover_skills(q.force)); }
Reply run(const params::SearchQuery& q) { return answer(updates_popular::search(q.q, q.limit, q.offset)); }
Reply run(const params::PopularQuery& q) { return answer(updates_popular::popular_skills(q.limit, q.force)); }
Reply run(const params::UpdatesQuery& q) { return answer(updates_popular::check_updates(q.force)); }
Reply run(const params::ActivityQuery& q) { return Reply(query::activity_job(q.limit)); }
Reply run(const params::SkillContentQuery& q) { return answer(query::skill_content_job(q.directory)); }
Reply run(const params::RemoteSkillContentQuery& q) {
  return answer(discover::remote_skill_content(q.owner, q.name, q.branch, q.directory));
}
Reply run(const params::SkillUsageQuery& q) { return Reply(query::skill_usage_job(q.force)); }
Reply run(const params::UnknownQuery&) { return failure(HubError{"invalid_input", "Unknown skills mode"}); }

Reply run(const params::AddRepoAction& a) { return answer(repos::add_repo(a.repo)); }
Reply run(const params::RemoveRepoAction& a) { return answer(repos::remove_repo(a.owner, a.name)); }
Reply run(const params::InstallAction& a) { return answer(lifecycle::install_skill(a.skill, a.targets, a.force)); }
Reply run(const params::UninstallAction& a) { return answer(lifecycle::uninstall_skill(a.id)); }
Reply run(const params::RestoreAction& a) { return answer(lifecycle::restore_skill(a.id)); }
Reply run(const params::SetTargetsAction& a) { return answer(lifecycle::set_skill_targets(a.id, a.targets)); }
Reply run(const params::ImportLocalAction& a) { return answer(lifecycle::import_local_skill(a.directory, a.targets)); }
Reply run(const params::DeleteLocalAction& a) { return answer(lifecycle::delete_local_skill(a.directory, a.targets)); }
Reply run(const params::UnknownAction&) { return failure(HubError{"invalid_input", "Unknown skills action"}); }

// A mode's or action's record: the name under `name_key` picks the reader of
// the value under `value_key`, which may be any JSON value.
template <class Record>
Read<Record> read_named(const Value& v, std::string_view record, std::string_view name_key, std::string_view value_key,
                        Record (*read)(std::string_view, const nlohmann::ordered_json&)) {
  std::string name;
  Value value;
  auto r = ar::read_record(v, record, {ar::text(name_key, name), ar::any(value_key, value)});
  if (!r) return std::unexpected(std::move(r).error());
  return read(name, util::strict_json::to_ordered_json(value));
}

Read<params::Query> read_query_args(const Value& v) {
  return read_named(v, "QueryArgs", "mode", "params", params::read_query);
}
Read<params::Mutation> read_mutate_args(const Value& v) {
  return read_named(v, "MutateArgs", "action", "payload", params::read_mutation);
}

// Every mode and action runs on the blocking pool, the refusal of an unknown
// one with them.
template <class Record>
void bind_hub_command(std::string_view name, Read<Record> (*read)(const Value&)) {
  dispatch::bind_command_blocking(name, read, [name](const Record& r) {
    return guarded(name, [&] { return std::visit([](const auto& one) { return run(one); }, r); });
  });
}

[[maybe_unused]] const bool hub_commands_bound = [] {
  bind_hub_command("skills_hub_query", read_query_args);
  bind_hub_command("skills_hub_mutate", read_mutate_args);
  // Answers a report whatever happens: each target carries its own failure.
  dispatch::bind_command("creator_skill_install", dispatch::read_no_args, [](const dispatch::NoArgs&) {
    return Reply(to_json(bundled_skills::creator_skill_install()));
  });
  return true;
}();

}  // namespace
}  // namespace skills_hub

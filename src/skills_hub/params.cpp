/*
 * Turns a mode or action name plus loosely typed JSON into one typed record, and builds the JSON
 * answers of three query jobs. Both readers share one path: a table pairs each name with a small
 * function, a linear scan picks the entry, and that function fills the variant alternative.
 * Reading has no error result of its own; an unlisted name becomes the unknown record, which the
 * caller has to handle. The jobs are separate from the tables and take plain values, such as the
 * limit that an activity record carries.
 */
#include "skills_hub/params.hpp"

#include <nlohmann/json.hpp>

#include "skills_hub/registry.hpp"
#include "skills_hub/remote.hpp"
#include "skills_hub/services.hpp"
#include "skills_hub/target_sync.hpp"
#include "skills_hub/values.hpp"

namespace skills_hub::params {

bool force_flag(const nlohmann::ordered_json& params) {
  const auto* force = core::member(params, "force");
  return force && force->is_string() && force->get_ref<const std::string&>() == "1";
}

// Items that are not strings are dropped without failing the list: ["a", 7, "b"] gives a, b. An
// array holding no strings gives an empty list, not none, and callers that supply a default depend
// on that difference.
std::optional<std::vector<std::string>> string_list(const nlohmann::ordered_json& params, std::string_view key) {
  const auto* list = core::member(params, key);
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *list)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

std::int64_t activity_limit(const nlohmann::ordered_json& params) {
  return core::truncate_i64(core::number_or(core::member(params, "limit"), 50));
}

namespace {

using ojson = nlohmann::ordered_json;

// A plain function pointer keeps the tables simple, so the lambdas in them must not capture
// anything.
template <class Record>
struct Reader {
  std::string_view name;
  Record (*read)(const ojson&);
};

// A new mode needs an entry here and its record among the alternatives of Query; without the entry
// it reads as UnknownQuery.
const Reader<Query> kQueries[] = {
    {"installed", [](const ojson&) -> Query { return InstalledQuery{}; }},
    {"repos", [](const ojson&) -> Query { return ReposQuery{}; }},
    {"discover", [](const ojson& p) -> Query { return DiscoverQuery{force_flag(p)}; }},
    {"search",
     [](const ojson& p) -> Query {
       // Both numbers stay doubles here, unlike the activity limit, so a fraction is not cut off
       // at this point.
       return SearchQuery{core::member_text(p, "q"), core::number_or(core::member(p, "limit"), 20),
                          core::number_or(core::member(p, "offset"), 0)};
     }},
    {"popular", [](const ojson& p) -> Query { return PopularQuery{updates_popular::popular_limit(p), force_flag(p)}; }},
    {"updates", [](const ojson& p) -> Query { return UpdatesQuery{force_flag(p)}; }},
    {"activity", [](const ojson& p) -> Query { return ActivityQuery{activity_limit(p)}; }},
    {"skill_content", [](const ojson& p) -> Query { return SkillContentQuery{core::member_text(p, "directory")}; }},
    {"remote_skill_content",
     [](const ojson& p) -> Query {
       return RemoteSkillContentQuery{core::member_text(p, "owner"), core::member_text(p, "name"),
                                      core::member_text(p, "branch"), core::member_text(p, "directory")};
     }},
    {"skill_usage", [](const ojson& p) -> Query { return SkillUsageQuery{force_flag(p)}; }},
};

// Returns a copy, so the record does not depend on the payload's lifetime. An absent member and an
// explicit null look the same afterwards.
ojson member_or_null(const ojson& payload, std::string_view key) {
  const ojson* found = core::member(payload, key);
  return found ? *found : ojson(nullptr);
}

// A missing list and an empty one both come out empty here; install does not use this helper
// because it must tell them apart.
std::vector<std::string> targets_of(const ojson& payload) {
  return string_list(payload, "targets").value_or(std::vector<std::string>{});
}

const Reader<Mutation> kMutations[] = {
    {"install",
     [](const ojson& p) -> Mutation {
       // Mutations take a JSON true, while queries take the text "1" through force_flag; neither
       // form works in place of the other.
       const ojson* force = core::member(p, "force");
       // The two default targets apply only when there is no array. "targets": [] stays empty, and
       // so does [7], whose only item is dropped.
       return InstallAction{member_or_null(p, "skill"),
                            string_list(p, "targets").value_or(std::vector<std::string>{"claude", "codex"}),
                            force && force->is_boolean() && force->get<bool>()};
     }},
    {"uninstall", [](const ojson& p) -> Mutation { return UninstallAction{core::member_text(p, "id")}; }},
    {"restore", [](const ojson& p) -> Mutation { return RestoreAction{core::member_text(p, "id")}; }},
    {"set_targets",
     [](const ojson& p) -> Mutation { return SetTargetsAction{core::member_text(p, "id"), targets_of(p)}; }},
    {"import_local",
     [](const ojson& p) -> Mutation { return ImportLocalAction{core::member_text(p, "directory"), targets_of(p)}; }},
    {"delete_local",
     [](const ojson& p) -> Mutation { return DeleteLocalAction{core::member_text(p, "directory"), targets_of(p)}; }},
    {"add_repo", [](const ojson& p) -> Mutation { return AddRepoAction{member_or_null(p, "repo")}; }},
    {"remove_repo",
     [](const ojson& p) -> Mutation {
       return RemoveRepoAction{core::member_text(p, "owner"), core::member_text(p, "name")};
     }},
};

// Unknown appears in no parameter, so callers must name it, and Record before it; N is deduced
// from the table.
template <class Record, class Unknown, std::size_t N>
Record read_listed(const Reader<Record> (&readers)[N], std::string_view name, const ojson& value) {
  for (const auto& reader : readers)
    if (reader.name == name) return reader.read(value);
  return Unknown{};
}

}  // namespace

Query read_query(std::string_view mode, const ojson& params) {
  return read_listed<Query, UnknownQuery>(kQueries, mode.empty() ? "installed" : mode, params);
}

// An empty action gets no default, unlike an empty mode: it matches no entry and yields
// UnknownAction.
Mutation read_mutation(std::string_view action, const ojson& payload) {
  return read_listed<Mutation, UnknownAction>(kMutations, action, payload);
}

}  // namespace skills_hub::params

namespace skills_hub::query {

nlohmann::ordered_json activity_job(std::int64_t limit) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["activity"] = nlohmann::ordered_json(registry::read_activity(limit));
  return out;
}

// The time is taken after both lists are built, so it marks the end of the gathering, not its
// start.
nlohmann::ordered_json installed_job() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["targets"] = nlohmann::ordered_json(target_sync::list_target_descriptors());
  out["skills"] = nlohmann::ordered_json(target_sync::list_installed_skills());
  out["generatedAt"] = now_ms();
  return out;
}

Result<nlohmann::ordered_json> skill_content_job(std::string_view directory) {
  return target_sync::read_skill_content(directory);
}

}  // namespace skills_hub::query

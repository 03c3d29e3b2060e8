// Every command described once is read by one reader on both channels; the
// table's parameter string is what the desktop checks first. These tests hold
// the two to the same record: a call the table admits is one the reader
// accepts, and the reader reads exactly the keys the table names.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/bind_command.hpp"
#include "core/command_table.hpp"
#include "files/args.hpp"
#include "util/arg_record.hpp"
#include "util/strict_json.hpp"

namespace {

using ojson = nlohmann::ordered_json;

// A value of the parameter's type. Records get the smallest object their
// readers take; one that needs more is named here, as is a value of any type
// that its command reads as a record.
ojson sample_value(const dispatch::CommandSpec& row, const dispatch::Param& p) {
  using T = dispatch::ArgType;
  static const std::map<std::pair<std::string_view, std::string_view>, ojson> any_records{
      {{"git_worktree_create", "args"},
       {{"repoPath", "x"}, {"parentWorkspaceId", "x"}, {"branch", "x"}, {"worktreePath", "x"}, {"existingBranch", false}}},
  };
  static const std::map<std::string, ojson, std::less<>> records{
      {"PromptUpdates", ojson::object()},
      {"UsageEntry", ojson{{"ts", 1}, {"engine", "e"}, {"input", 1}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}}},
      {"SessionMeta", {{"engine", "x"}, {"sessionId", "x"}, {"workspacePath", "x"}, {"filePath", "x"},
                       {"fileSize", 1}, {"fileMtimeMs", 1}, {"title", "x"}, {"preview", "x"},
                       {"messageCount", 1}, {"pinned", false}}},
      {"BotCreate", {{"name", "x"}}},
      {"McpSetEnabledRequest", {{"entryId", "x"}, {"enabled", true}, {"version", "x"}}},
      {"McpProbeRequest", {{"entryId", "x"}}},
      {"PetStateUpdate", {{"status", "x"}, {"lookDirection", 1}, {"activity", "x"}, {"changedAt", 1}}},
      {"PetPosition", {{"x", 1}, {"y", 1}}},
      {"PluginWindowBounds", {{"x", 1}, {"y", 1}, {"width", 1}, {"height", 1}}},
  };
  switch (p.type) {
    case T::String: return "x";
    case T::Boolean: return true;
    case T::Number: return 1.5;
    case T::U16: case T::I32: case T::U32: case T::I64: case T::U64: return 1;
    case T::Strings: return ojson::array({"x"});
    case T::StringMap: return ojson{{"k", "v"}};
    case T::Any: {
      auto it = any_records.find({row.name, p.key()});
      return it == any_records.end() ? ojson{{"any", 1}} : it->second;
    }
    case T::Record: {
      auto it = records.find(p.record());
      return it == records.end() ? ojson::object() : it->second;
    }
    case T::RecordArray: return ojson::array();
    case T::Enum: return p.variants().front();
  }
  return nullptr;
}

// Where `read` and the row disagree, one line each; empty when they agree.
std::vector<std::string> disagreements(const dispatch::CommandSpec& row, const dispatch::RecordProbe& read) {
  std::vector<std::string> out;
  ojson every = ojson::object(), required = ojson::object();
  std::map<std::string, bool> named;  // key -> required
  for (const auto& p : row.params) {
    if (p.from_shell) continue;
    every[p.key()] = sample_value(row, p);
    if (!p.optional) required[p.key()] = sample_value(row, p);
    named[std::string(p.key())] = !p.optional;
  }
  util::arg_record::FieldProbe probe;
  if (auto r = read(util::strict_json::from_json(every)); !r)
    out.push_back("refuses every parameter given: " + util::arg_record::message(r.error()));
  if (!probe.read_any()) {
    out.push_back("reads no record");
    return out;
  }
  std::map<std::string, bool> read_keys;
  for (const auto& f : probe.fields()) read_keys[f.name] = f.required;
  for (const auto& [key, req] : named) {
    auto it = read_keys.find(key);
    if (it == read_keys.end()) out.push_back("does not read `" + key + "`");
    else if (it->second != req) out.push_back("reads `" + key + "` as " + (it->second ? "required" : "optional"));
  }
  for (const auto& [key, req] : read_keys)
    if (!named.contains(key)) out.push_back("reads `" + key + "`, which the table does not name");
  if (auto r = read(util::strict_json::from_json(required)); !r)
    out.push_back("refuses the required parameters alone: " + util::arg_record::message(r.error()));
  return out;
}

TEST(CommandReaders, AgreeWithTheirTableRows) {
  int described = 0, remote = 0;
  for (const auto& row : dispatch::command_table()) {
    const auto* read = dispatch::find_record_reader(row.name);
    if (!read) continue;
    ++described;
    remote += !row.remote_name.empty();
    EXPECT_EQ(disagreements(row, *read), std::vector<std::string>{}) << row.name;
    if (!row.remote_name.empty()) {
      EXPECT_NE(dispatch::find_remote(row.remote_name), nullptr) << row.name;
    }
  }
  // The prompt library's and the external applications' commands at least.
  EXPECT_GE(described, 10);
  EXPECT_GE(remote, 10);
}

TEST(CommandReaders, ADriftedReaderIsCaught) {
  // The workspace reader takes three optional keys a path-only row does not name.
  const auto* row = dispatch::find_command("prompts_list");
  ASSERT_NE(row, nullptr);
  dispatch::RecordProbe wide = [](const util::strict_json::Value& v) -> util::strict_json::Read<void> {
    auto r = files::read_path_args(v);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  EXPECT_EQ(disagreements(*row, wide),
            (std::vector<std::string>{"reads `kind`, which the table does not name",
                                      "reads `meta`, which the table does not name",
                                      "reads `parentId`, which the table does not name"}));
  // A reader that wants a key the row makes optional, or names a key another way.
  const auto* create = dispatch::find_command("prompts_create");
  ASSERT_NE(create, nullptr);
  dispatch::RecordProbe strict = [](const util::strict_json::Value& v) -> util::strict_json::Read<void> {
    std::string path, scope, name, hint, content;
    std::optional<std::string> description;
    namespace ar = util::arg_record;
    return ar::read_record(v, "PromptsCreateArgs",
                           {ar::text("path", path), ar::text("scope", scope), ar::text("name", name),
                            ar::opt_text("description", description), ar::text("argument_hint", hint),
                            ar::text("content", content)});
  };
  EXPECT_EQ(disagreements(*create, strict),
            (std::vector<std::string>{"refuses every parameter given: missing field `argument_hint`",
                                      "does not read `argumentHint`",
                                      "reads `argument_hint`, which the table does not name",
                                      "refuses the required parameters alone: missing field `argument_hint`"}));
}

}  // namespace

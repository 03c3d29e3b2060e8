// Worktree creation: the flow from the branch check to the registered
// workspace, its progress events and its cancel by creation id.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "git_worktree/runner.hpp"
#include "util/result.hpp"
#include "util/strict_json.hpp"

namespace app { struct AppState; }

namespace git_worktree {

namespace fs = std::filesystem;

class CreationTable {
 public:
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<CreationCancelToken>> entries;
};

std::shared_ptr<CreationCancelToken> register_creation(CreationTable& table, const std::string& id);
void unregister_creation(CreationTable& table, const std::string& id);
bool cancel_creation(CreationTable& table, const std::string& id);

struct WorktreeCreateArgs {
  std::string repo_path;
  std::string parent_workspace_id;
  std::string branch;
  std::string worktree_path;
  std::optional<std::string> base_ref;
  std::optional<std::uint64_t> pr_number;
  std::optional<std::string> pr_title;
  std::optional<std::string> pr_url;
  bool existing_branch = false;
};
// An object or an array of nine values.
util::strict_json::Read<WorktreeCreateArgs> read_create_args(const util::strict_json::Value& args);

struct CreateFailure {
  std::string message;
  std::string kind;
};

// The `worktree://create-progress` payload, keys in their order.
nlohmann::ordered_json progress_json(const std::string& id, const std::string& stage,
                                     const std::optional<std::string>& message = {},
                                     const std::optional<std::string>& kind = {},
                                     const std::optional<std::string>& error = {});
void emit_progress(app::AppState& state, const std::string& id, const std::string& stage,
                   const std::optional<std::string>& message = {}, const std::optional<std::string>& kind = {},
                   const std::optional<std::string>& error = {});

using Admit = std::function<util::Result<fs::path>(const std::string& path)>;

// A creation's two admissions: the repository folder, which exists, and the new
// worktree's folder, which need not yet. Each answers the resolved path the
// work goes on with.
struct CreateGuard {
  Admit repo;
  Admit worktree;
};

std::optional<CreateFailure> create_worktree(app::AppState& state, const CreateGuard& guard, const std::string& id,
                                             const WorktreeCreateArgs& args, CreationCancelToken& token);

// The whole command after its arguments were read: null on success or cancel,
// else the failure message.
util::Status git_worktree_create(app::AppState& state, const CreateGuard& guard, const std::string& creation_id,
                                 const WorktreeCreateArgs& args);

std::optional<std::pair<std::string, std::string>> split_remote_ref(const fs::path& repo, const std::string& ref);
bool same_path(const std::string& a, const std::string& b);
bool sparse_excludes_everything(const std::string& folder);
void rollback_worktree(const std::string& repo, const std::string& worktree);

namespace testing {
// Runs just before the checkpoint ahead of registration (tests cancel there).
void set_before_register_hook(std::function<void()> hook);
}  // namespace testing

}  // namespace git_worktree

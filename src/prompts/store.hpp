// The prompt library: custom prompts as Markdown files with an optional front
// matter (description, argument hint), in a workspace scope folder
// (<workspace>/.pallix/prompts) and a global one (<app home>/prompts). The files
// are the whole state; every operation reads the folders afresh.
//
// The *_blocking operations do the file work and are what both dispatchers run
// (on the blocking pool); every failure is the message the caller is answered.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/beneath.hpp"
#include "prompts/args.hpp"
#include "util/result.hpp"

namespace db { class Db; }

namespace prompts {

namespace fs = std::filesystem;

struct CustomPromptEntry {
  std::string name;
  std::string path;
  std::optional<std::string> description;
  std::optional<std::string> argument_hint;  // "argumentHint"
  std::string content;
  std::string scope;  // "workspace" or "global"
};

struct PromptsDirs {
  std::string workspace;
  std::string global;
};

// {name, path, description, argumentHint, content, scope}, absent texts as null.
void to_json(nlohmann::ordered_json& out, const CustomPromptEntry& entry);
// {workspace, global}.
void to_json(nlohmann::ordered_json& out, const PromptsDirs& dirs);

// A scope's folder: `base` opened as named, then `inside` below it with links
// followed only while they stay inside the base. The workspace scope comes with
// the workspace (a cloned repository, say), so a `.pallix` or `prompts` that
// is a link out of the workspace is not its folder.
struct ScopeDir {
  std::string scope;
  fs::path folder;  // base joined with inside
  fs::path base;
  fs::path inside;
};

// The two scope folders, workspace then global, for the workspace path the
// path guard admits; the guard's message otherwise.
util::Result<std::vector<ScopeDir>> prompt_dirs(std::string_view workspace, db::Db& db);

// The trimmed name, or why it cannot name a file.
util::Result<std::string> validate_prompt_name(std::string_view name);

// The scope's folder, opened as ScopeDir says; made first when `make`. The
// failure is the errno (platform::beneath::kOutside for a link out).
util::Expected<platform::beneath::Folder, int> open_scope(const ScopeDir& dir, bool make);

// A prompt path the front end gave back, checked: it resolves; its parent,
// resolved with the last name left as it is, is one of the scope folders as
// open_scope reaches it; the entry is a regular file named *.md in any case,
// a link there followed only while it stays in the folder. Answers the scope,
// the folder, open, and the name the operation acts on, and the path as the
// listing shows it (that scope's folder as prompt_dirs gives it, joined with the
// file name), also for a path given through a link or with "./" pieces.
struct CheckedPrompt {
  std::size_t scope = 0;  // index into the scope folders
  fs::path path;
  platform::beneath::Folder folder;
  std::string name;
};
util::Result<CheckedPrompt> ensure_prompt_in_dirs(std::string_view prompt_path, const std::vector<ScopeDir>& dirs);

struct ParsedPrompt {
  std::optional<std::string> description;
  std::optional<std::string> argument_hint;
  std::string body;
};
ParsedPrompt parse_prompt_file(std::string_view text);

// The file text written for a prompt: the content alone when neither value is
// present (given and not blank), else a front matter of the present ones, each
// trimmed, its line breaks folded to blanks and its double quotes escaped.
std::string render_prompt_file(const std::optional<std::string>& description,
                               const std::optional<std::string>& argument_hint, std::string_view content);

// The file `name` in the folder as an entry of `scope`; none when its name or
// text is not UTF-8 or it cannot be read (a link out of the folder included).
std::optional<CustomPromptEntry> read_prompt_entry(const platform::beneath::Folder& folder, const std::string& name,
                                                   std::string_view scope);

util::Result<PromptsDirs> prompts_dirs_blocking(db::Db& db, std::string_view workspace);
util::Result<std::vector<CustomPromptEntry>> prompts_list_blocking(db::Db& db, std::string_view workspace);
util::Result<CustomPromptEntry> prompts_create_blocking(db::Db& db, const PromptsCreateArgs& args);
util::Result<CustomPromptEntry> prompts_update_blocking(db::Db& db, const PromptUpdateArgs& args);
// True when a file was deleted, false when nothing was there.
util::Result<bool> prompts_delete_blocking(db::Db& db, const PromptPathArgs& args);
util::Result<CustomPromptEntry> prompts_move_blocking(db::Db& db, const PromptMoveArgs& args);

}  // namespace prompts

// The prompt commands' argument records, with the readers a dispatcher calls on
// a command's JSON value: an object, or an array of the values in the order of
// the fields below (see util/arg_record.hpp for the rules). The prompt list and
// folders take shared_args::PathArgs.
#pragma once
#include <optional>
#include <string>

#include "util/arg_record.hpp"

namespace prompts {

using util::strict_json::Read;
using util::strict_json::Value;

struct PromptsCreateArgs {
  std::string path;
  std::string scope;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> argument_hint;  // "argumentHint"
  std::string content;
};

struct PromptPathArgs {
  std::string path;
  std::string prompt_path;  // "promptPath"
};

// Each field absent or null keeps that part of the prompt.
struct PromptUpdates {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> argument_hint;  // "argumentHint"
  std::optional<std::string> content;
};

struct PromptUpdateArgs {
  std::string path;
  std::string prompt_path;  // "promptPath"
  PromptUpdates updates;
};

struct PromptMoveArgs {
  std::string path;
  std::string prompt_path;  // "promptPath"
  std::string scope;
};

Read<PromptsCreateArgs> read_prompts_create_args(const Value& args);
Read<PromptPathArgs> read_prompt_path_args(const Value& args);
Read<PromptUpdates> read_prompt_updates(const Value& args);
Read<PromptUpdateArgs> read_prompt_update_args(const Value& args);
Read<PromptMoveArgs> read_prompt_move_args(const Value& args);

}  // namespace prompts

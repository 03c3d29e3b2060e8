/*
 * Reads the JSON arguments of the prompt commands into typed records. Each reader makes an empty
 * record, lists its JSON keys with the members they fill, and lets the shared record helper do the
 * reading and build the result. The keys are camel case where the members use underscores, so a
 * renamed member must leave its key alone.
 */
#include "prompts/args.hpp"

namespace prompts {

namespace ar = util::arg_record;

Read<PromptsCreateArgs> read_prompts_create_args(const Value& args) {
  PromptsCreateArgs a;
  // The order of this list must match the struct's field order, because callers may send the
  // values as a plain array.
  return ar::finished(ar::read_record(args, "PromptsCreateArgs",
                                      {ar::text("path", a.path), ar::text("scope", a.scope), ar::text("name", a.name),
                                       ar::opt_text("description", a.description),
                                       ar::opt_text("argumentHint", a.argument_hint), ar::text("content", a.content)}),
                      std::move(a));
}

Read<PromptPathArgs> read_prompt_path_args(const Value& args) {
  PromptPathArgs a;
  return ar::finished(
      ar::read_record(args, "PromptPathArgs", {ar::text("path", a.path), ar::text("promptPath", a.prompt_path)}),
      std::move(a));
}

Read<PromptUpdates> read_prompt_updates(const Value& args) {
  PromptUpdates u;
  // Every field is optional, so one that is left out stays an empty optional, distinct from an
  // empty string.
  return ar::finished(ar::read_record(args, "PromptUpdates",
                                      {ar::opt_text("name", u.name), ar::opt_text("description", u.description),
                                       ar::opt_text("argumentHint", u.argument_hint),
                                       ar::opt_text("content", u.content)}),
                      std::move(u));
}

Read<PromptUpdateArgs> read_prompt_update_args(const Value& args) {
  PromptUpdateArgs a;
  // The nested record goes through read_prompt_updates, so its field rules live in one place.
  return ar::finished(ar::read_record(args, "PromptUpdateArgs",
                                      {ar::text("path", a.path), ar::text("promptPath", a.prompt_path),
                                       ar::required("updates", a.updates, read_prompt_updates)}),
                      std::move(a));
}

Read<PromptMoveArgs> read_prompt_move_args(const Value& args) {
  PromptMoveArgs a;
  return ar::finished(ar::read_record(args, "PromptMoveArgs",
                                      {ar::text("path", a.path), ar::text("promptPath", a.prompt_path),
                                       ar::text("scope", a.scope)}),
                      std::move(a));
}

}  // namespace prompts

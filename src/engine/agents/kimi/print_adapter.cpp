/*
 * Connects Kimi to the engine in two ways: a session command for ACP, and a print-mode process
 * that runs one prompt and writes JSON lines. The adapter forwards to free functions:
 * build_print_mode_args makes the command, parse_line turns output lines into engine records, and
 * stage_channel_env adds a provider's variables. Turn and channel commands differ in whether the
 * model goes on the command line.
 */
#include "engine/agents/kimi/print_adapter.hpp"

#include "engine/agents/kimi/channel.hpp"

#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/acp/shared_turn.hpp"
#include "engine/run/content_text.hpp"
#include "engine/run/images.hpp"
#include "engine/run/resolve.hpp"
#include "engine/run/tool_records.hpp"
#include "util/utf8.hpp"

namespace engine::kimi {

namespace fs = std::filesystem;


namespace {
using Json = RecordJson;
bool blank(std::string_view s) { return util::trim_unicode_space(s).empty(); }
// The pointer refers into the given value, so it must not outlive it. A non-object gives null,
// which lets callers probe unchecked JSON.
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
}  // namespace

// One line may add several records. An assistant line yields its text first, then its tool calls
// in order, then its usage.
void parse_line(std::string_view line, std::vector<EngineRecord>& out) {
  // Parsing runs without exceptions: output that is not JSON comes back as discarded and is
  // skipped, so stray text does not end the turn.
  auto v = Json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return;
  std::string role;
  if (auto* r = member(v, "role"); r && r->is_string()) role = r->get<std::string>();
  if (role == "assistant") {
    if (auto* content = member(v, "content")) {
      auto text = engine::content_text(static_cast<const RecordJson*>(content));
      if (!text.empty()) out.push_back(record::ChatMessage{assistant_message(std::move(text))});
    }
    if (auto* calls = member(v, "tool_calls"); calls && calls->is_array()) {
      for (const auto& call : *calls) {
        // Accepts both the nested shape, with name and arguments under "function", and a flat one
        // with them on the call itself. A nested value wins, and a call with no string name is
        // shown as "tool".
        const Json* fn = member(call, "function");
        std::string name = "tool";
        if (auto* n = fn ? member(*fn, "name") : nullptr; n && n->is_string())
          name = n->get<std::string>();
        else if (auto* n2 = member(call, "name"); n2 && n2->is_string())
          name = n2->get<std::string>();
        // The arguments are passed on as found; if they are a JSON-encoded string, they stay a
        // string here.
        std::optional<Json> input;
        if (auto* a = fn ? member(*fn, "arguments") : nullptr)
          input = *a;
        else if (auto* a2 = member(call, "arguments"))
          input = *a2;
        else if (auto* in = member(call, "input"))
          input = *in;
        out.push_back(record::ChatMessage{tool_message_owned_without_id(name, input)});
      }
    }
    if (auto* usage = member(v, "usage")) out.push_back(record::Usage{acp::normalize_usage(*usage)});
  } else if (role == "tool") {
    if (auto* c = member(v, "content"); c && c->is_string()) {
      auto t = util::trim_unicode_space(c->get_ref<const std::string&>());
      // Tool output is cut to its first 200 characters, and blank output adds no record.
      if (!t.empty()) out.push_back(record::ChatMessage{tool_message_without_id(std::string(util::prefix_chars(t, 200)), std::nullopt)});
    }
  } else if (role == "meta") {
    // This line carries the session id, which a later turn passes back through --session.
    if (auto* t = member(v, "type"); t && t->is_string() && *t == "session.resume_hint")
      push_session_field(v, "session_id", out);
  }
}


// Builds the arguments for a single prompt. The channel path passes false for pass_model, since
// its model travels in KIMI_MODEL_NAME.
util::Result<EngineCommand> build_print_mode_args(const LaunchRequest& request, const std::string& program,
                                                  bool pass_model) {
  EngineCommand out;
  out.command = resolve::command_for_executable(program);
  auto& args = out.command.args;
  args.insert(args.end(), {"--output-format", "stream-json"});
  std::optional<std::string_view> requested;
  if (request.permission_mode) requested = *request.permission_mode;
  std::string_view mode = "auto";
  // A missing or unlisted mode counts as "auto". The mode adds no argument: "auto" and "bypass"
  // give the same command, and "plan" is refused.
  if (requested && (*requested == "auto" || *requested == "plan" || *requested == "bypass")) mode = *requested;
  if (mode == "plan") return util::fail("Kimi plan mode requires the local ACP transport; prompt mode cannot enforce it");
  if (pass_model && request.model) args.insert(args.end(), {"--model", *request.model});
  if (request.session_id) args.insert(args.end(), {"--session", *request.session_id});
  // Image references become paths inside the prompt text, so no separate image argument is needed.
  const auto prompt = kimi_image_prompt(request.prompt, request.images, request.workspace);
  args.insert(args.end(), {"--prompt", prompt_cli_argument(prompt)});
  // Effort goes through the environment rather than an argument. The map is created on demand, so
  // a command without effort may carry none.
  if (request.effort && !blank(*request.effort)) {
    if (!out.command.env) out.command.env.emplace();
    (*out.command.env)["KIMI_MODEL_THINKING_EFFORT"] = util::trim_unicode_space(*request.effort);
  }
  return out;
}

namespace {

// Operation 1 of Kimi: print mode with the model passed.
constexpr std::array<std::string_view, 3> kKimiModes{"auto", "plan", "bypass"};
// Columns: own transport, drives, images, computer use, memory, effort, tool constraints.
constexpr EngineTraits kKimiTraits{
    "kimi", true, EngineTraits::Drives::LocalOnly, true, false, false, true, false, kKimiModes, "auto"};

// Holds no state of its own; its traits are fixed at construction and its overrides forward to the
// functions above.
class KimiAdapter : public TraitsAdapter {
 public:
  KimiAdapter() : TraitsAdapter(kKimiTraits) {}
  util::Result<EngineCommand> build_turn_command(const LaunchRequest& request,
                                                 const std::string& executable) const override {
    return build_print_mode_args(request, executable, true);
  }
  // The request is ignored here: model, effort and mode are not part of the ACP command line.
  util::Result<EngineCommand> build_session_command(const LaunchRequest&, const std::string& executable) const override {
    return acp::session_command(executable);
  }
  void parse_output_line(std::string_view line, std::vector<EngineRecord>& out) const override {
    parse_line(line, out);
  }
  // A provider's run takes its model from the channel's variables, not the
  // command line.
  util::Result<EngineCommand> build_channel_turn_command(const LaunchRequest& request,
                                                         const std::string& executable) const override {
    return build_print_mode_args(request, executable, false);
  }
  // Of the inputs, the provider's JSON and the path are unused; the channel is described by its
  // environment alone.
  util::Status stage_channel(const nlohmann::ordered_json&, const platform::env::Environment& provider_env,
                             const LaunchRequest& request, EngineCommand& command,
                             const std::filesystem::path&) const override {
    return stage_channel_env(provider_env, request, command);
  }
};

}  // namespace

std::unique_ptr<EngineAdapter> new_kimi_adapter() { return std::make_unique<KimiAdapter>(); }

// The marker comment separates the user's own text from the appended paths and the instruction to
// open them.
std::string kimi_image_prompt(std::string_view prompt, const std::vector<std::string>& references,
                              const fs::path& workspace) {
  return images::attachment_prompt(prompt, references, workspace, "\n\n<!-- pallix:kimi-image-attachments -->\n",
                                   "You MUST call ReadMediaFile on each path below before answering any question "
                                   "about visual content.\n");
}

}  // namespace engine::kimi

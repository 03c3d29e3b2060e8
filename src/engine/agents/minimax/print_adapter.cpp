/*
 * Connects the `minimax` engine to the runner through an adapter class that forwards to the free
 * functions below it. For a turn run as its own process, build_command turns the launch request
 * into an argument list, and parse_line reads that process's output, appending a record or
 * dropping the line. Sessions take their command from the shared ACP code instead. No state is
 * kept between lines, so each one is parsed on its own.
 */
#include "engine/agents/minimax/print_adapter.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "engine/acp/shared_turn.hpp"
#include "engine/run/images.hpp"
#include "engine/run/json_access.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/resolve.hpp"
#include "engine/run/tool_records.hpp"
#include "util/utf8.hpp"

namespace engine::minimax {

namespace {

using json_access::member;

using Json = RecordJson;

// Returns the first non-negative integer found under the two keys, tried in order. A missing,
// non-integer or negative value falls through to the next key: {"totalTokens": -1, "total": 12}
// gives 12. Zero counts as a value, and nullopt means that neither key held a usable one.
std::optional<std::uint64_t> count_of(const Json& usage, std::string_view first, std::string_view second) {
  for (auto key : {first, second}) {
    auto* v = member(usage, key);
    if (!v || !v->is_number_integer()) continue;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (auto i = v->get<std::int64_t>(); i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 4> kMiniMaxModes{"auto", "manual", "plan", "bypass"};
// Columns: own transport, drives, images, computer use, memory, effort, tool constraints.
constexpr EngineTraits kMiniMaxTraits{
    "minimax", true, EngineTraits::Drives::LocalOnly, true, false, false, true, false, kMiniMaxModes, "auto"};

class MiniMaxAdapter : public TraitsAdapter {
 public:
  MiniMaxAdapter() : TraitsAdapter(kMiniMaxTraits) {}
  std::string default_program_name() const override { return "mcode"; }
  util::Result<EngineCommand> build_turn_command(const LaunchRequest& request,
                                                 const std::string& executable) const override {
    return build_command(request, executable);
  }
  util::Result<EngineCommand> build_session_command(const LaunchRequest&, const std::string& executable) const override {
    return acp::session_command(executable);
  }
  void parse_output_line(std::string_view line, std::vector<EngineRecord>& out) const override {
    parse_line(line, out);
  }
};

}  // namespace

std::unique_ptr<EngineAdapter> new_minimax_adapter() { return std::make_unique<MiniMaxAdapter>(); }

util::Result<EngineCommand> build_command(const LaunchRequest& request, const std::string& executable) {
  auto mode = normalize_permission_mode_default_auto(request.permission_mode);
  if (mode == "manual" || mode == "plan")
    return util::fail(
        "MiniMax manual/plan modes require the local ACP transport; remote workspaces only support auto/bypass");
  EngineCommand c;
  c.command = resolve::command_for_executable(executable);
  auto& a = c.command.args;
  // Only bypass maps to full; any other mode that got past the check above runs as smart. The
  // flags are appended after any arguments the resolver already put in the command.
  a.insert(a.end(), {"exec", "--output-format", "stream-json", "--permission", mode == "bypass" ? "full" : "smart"});
  // A model or effort made only of spaces counts as unset, so no flag is passed with a blank
  // value.
  if (request.model)
    if (auto m = util::trim_ascii_space_string(*request.model); !m.empty()) a.insert(a.end(), {"--model", m});
  if (request.effort)
    if (auto e = util::trim_ascii_space_string(*request.effort); !e.empty()) a.insert(a.end(), {"--effort", e});
  if (request.session_id) a.insert(a.end(), {"--session", *request.session_id});
  // References that yield no path are skipped without an error, and the turn still runs with the
  // rest.
  for (const auto& ref : request.images)
    if (auto path = images::image_path_from_reference(ref, request.workspace)) a.insert(a.end(), {"--file", path->string()});
  // The prompt has no flag of its own, so it goes last, after the options and their values.
  a.push_back(prompt_cli_argument(request.prompt));
  return c;
}

void parse_line(std::string_view line, std::vector<EngineRecord>& out) {
  // Parsing with exceptions off turns bad JSON into a discarded value, so stray text in the output
  // is dropped instead of throwing.
  auto v = Json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return;
  auto* type_v = member(v, "type");
  if (!type_v || !type_v->is_string()) return;
  const auto& type = type_v->get_ref<const std::string&>();
  if (type == "session.started" || type == "session.resumed") {
    push_session_field(v, "sessionId", out);
  } else if (type == "turn.failed") {
    // Stands when error.message is missing or not a string, so a failed turn still yields an Error
    // record.
    std::string message = "MiniMax turn failed";
    if (auto* err = member(v, "error"))
      if (auto* m = member(*err, "message"); m && m->is_string()) message = m->get<std::string>();
    out.push_back(record::Error{std::move(message)});
  } else if (type == "turn.completed" || type == "exec.completed") {
    auto* usage = member(v, "usage");
    if (!usage || !usage->is_object()) return;
    Json u = Json::object();
    if (auto n = count_of(*usage, "totalTokens", "total")) u["totalTokens"] = *n;
    if (auto n = count_of(*usage, "inputTokens", "input")) u["inputTokens"] = *n;
    if (auto n = count_of(*usage, "outputTokens", "output")) u["outputTokens"] = *n;
    // A usage object without a single usable count yields no record.
    if (!u.empty()) out.push_back(record::Usage{std::move(u)});
  } else if (type == "item.completed") {
    static const Json kEmpty = Json::object();
    const Json* item = member(v, "item");
    if (!item) item = &kEmpty;
    auto item_type = member(*item, "type");
    if (!item_type || !item_type->is_string()) return;
    const auto& kind = item_type->get_ref<const std::string&>();
    if (kind == "agent_message" || kind == "reasoning") {
      auto* content = member(*item, "content");
      // Trimming only tests for blank text; the record carries the content as it came, outer
      // spaces included.
      if (!content || !content->is_string() || util::trim_ascii_space_string(content->get_ref<const std::string&>()).empty()) return;
      if (kind == "agent_message")
        out.push_back(record::ChatMessage{assistant_message(content->get<std::string>())});
      else
        out.push_back(record::Thinking{content->get<std::string>()});
    } else if (kind == "tool_call") {
      const Json* call = member(*item, "toolCall");
      if (!call) call = &kEmpty;
      auto* name = member(*call, "name");
      if (!name || !name->is_string()) return;
      std::optional<Json> input;
      // `arguments` wins over `input` when both are present; with neither, the tool message is
      // built without an input.
      if (auto* args = member(*call, "arguments"))
        input = *args;
      else if (auto* in = member(*call, "input"))
        input = *in;
      out.push_back(record::ChatMessage{tool_message_owned_without_id(name->get<std::string>(), input)});
    }
  }
}

}  // namespace engine::minimax

/*
 * Builds the two Grok command lines and turns print-mode output into engine records. The adapter
 * class forwards to free functions: session_command for an ACP agent on stdio, build_command for a
 * single streaming-JSON run, and parse_line for the lines such a run prints. Both commands share
 * base_args and no_autoupdate. A context window size found in the final usage goes through
 * context_window_number, so the Done record can carry it as a plain integer.
 */
#include "engine/agents/grok/print_adapter.hpp"

#include "engine/agents/grok/channel.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "engine/run/content_text.hpp"
#include "engine/run/images.hpp"
#include "engine/run/json_access.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/resolve.hpp"
#include "engine/run/staging.hpp"
#include "engine/run/tool_records.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

namespace engine::grok {

namespace {

using json_access::member;

using Json = RecordJson;
namespace fs = std::filesystem;

// An effort of blanks adds no flag, while the model is passed on untrimmed.
void base_args(std::vector<std::string>& a, const LaunchRequest& r) {
  if (r.model) a.insert(a.end(), {"-m", *r.model});
  if (r.effort)
    if (auto e = util::trim_ascii_space_string(*r.effort); !e.empty()) a.insert(a.end(), {"--effort", e});
}

void no_autoupdate(EngineCommand& c) {
  if (!c.command.env) c.command.env.emplace();
  c.command.env->insert_or_assign("GROK_DISABLE_AUTOUPDATER", "1");
}

constexpr std::array<std::string_view, 1> kGrokModes{"bypass"};
// Columns: own transport, drives, images, computer use, memory, effort, tool constraints.
constexpr EngineTraits kGrokTraits{
    "grok", true, EngineTraits::Drives::LocalOnly, true, false, false, true, false, kGrokModes, "bypass"};
constexpr std::array<std::string_view, 1> kGrokStaging{"grok-staging"};

constexpr std::string_view kGrokPlanReason =
    "Grok plan review would ride the two ACP extension methods for toggling and leaving plan mode that "
    "the strings of Grok CLI 1.0.40 reveal, but the reply schema of leaving plan mode (its two field "
    "names, one for the decision and one for the feedback text, and how approve/revise/abandon is "
    "encoded) and the parameters of entering plan mode are unknown yet. Wiring it without a live frame "
    "capture would fabricate the approval reply, and today a plan request would silently degrade to "
    "bypassPermissions";

class GrokAdapter : public TraitsAdapter {
 public:
  GrokAdapter() : TraitsAdapter(kGrokTraits) {}
  PlanApproval plan_approval() const override { return unavailable_plan_approval(kGrokPlanReason); }
  // stage_grok_home spells the same folder name as a literal, so renaming it means changing both
  // places; otherwise its homes would lie outside the folders listed here.
  std::span<const std::string_view> staging_dirs() const override { return kGrokStaging; }
  util::Result<EngineCommand> build_turn_command(const LaunchRequest& request,
                                                 const std::string& executable) const override {
    return build_command(request, executable, paths::app_home_dir());
  }
  util::Result<EngineCommand> build_session_command(const LaunchRequest& request, const std::string& executable) const override {
    return session_command(request, executable);
  }
  void parse_output_line(std::string_view line, std::vector<EngineRecord>& out) const override {
    parse_line(line, out);
  }
  util::Status stage_channel(const nlohmann::ordered_json& provider, const platform::env::Environment&,
                             const LaunchRequest& request, EngineCommand& command,
                             const std::filesystem::path& app_home) const override {
    return stage_grok_home(provider, request, command, app_home);
  }
};

// Reads digits with an optional fraction and an optional k or m, and cuts off any fraction left
// after scaling: "1.5k" gives 1500, "12.7" gives 12. A sign does not match, so "-5" gives nothing.
std::optional<std::int64_t> sized(const std::string& text) {
  static const util::Regex size_pattern(R"(^(\d+(?:\.\d+)?)\s*([kKmM]?)$)");
  auto m = size_pattern.find(text);
  if (!m) return std::nullopt;
  std::string number(m->groups[1]);
  const std::string_view suffix = m->groups[2];
  long double value = std::strtold(number.c_str(), nullptr);
  if (suffix == "k" || suffix == "K") value *= 1000;
  if (suffix == "m" || suffix == "M") value *= 1000000;
  value = std::trunc(value);
  // Compared before the cast, since converting a floating value beyond the integer range is
  // undefined. The test is >= because INT64_MAX rounds up to 2^63 where long double is no wider
  // than double.
  constexpr auto kMax = static_cast<long double>(INT64_MAX);
  return value >= kMax ? INT64_MAX : static_cast<std::int64_t>(value);
}

}  // namespace

std::unique_ptr<EngineAdapter> new_grok_adapter() { return std::make_unique<GrokAdapter>(); }

EngineCommand session_command(const LaunchRequest& request, const std::string& executable) {
  EngineCommand c;
  c.command = resolve::command_for_executable(executable);
  auto& a = c.command.args;
  a.insert(a.end(), {"agent", "--always-approve"});
  base_args(a, request);
  a.push_back("stdio");
  no_autoupdate(c);
  // ACP requests are written to the agent's stdin throughout the turn, so it must not be closed
  // after launch.
  c.keep_stdin_open = true;
  return c;
}

util::Result<EngineCommand> build_command(const LaunchRequest& request, const std::string& executable,
                                          const fs::path& app_home) {
  EngineCommand c;
  c.command = resolve::command_for_executable(executable);
  auto& a = c.command.args;
  a.insert(a.end(), {"--output-format", "streaming-json", "--always-approve"});
  base_args(a, request);
  // A new session gets its id here rather than from Grok, so c.session_id is known before the
  // process prints anything; -s passes that id for a new session and -r names one to resume.
  const std::string session = request.session_id ? *request.session_id : util::new_uuid();
  a.insert(a.end(), {request.session_id ? "-r" : "-s", session});
  c.session_id = session;
  auto document = TRY(images::read_image_attachment(request.prompt, request.images, request.workspace));
  // Without an image document the prompt travels as an argument; otherwise the whole document goes
  // to a file and no -p is given.
  if (!document) {
    a.insert(a.end(), {"-p", prompt_cli_argument(request.prompt)});
  } else {
    const auto dir = app_home / kGrokStaging[0];
    if (auto st = staging_private_dir(dir, true); !st) return util::fail(fmt::format("create grok staging dir: {}", st.error()));
    const auto file = dir / fmt::format("grok-prompt-{}.json", util::new_uuid());
    if (auto st = write_staging_file(file, *document); !st) return util::fail(fmt::format("write grok prompt file: {}", st.error()));
    c.staging_paths.push_back(file);
    a.insert(a.end(), {"--prompt-file", file.string()});
  }
  no_autoupdate(c);
  return c;
}

std::optional<std::int64_t> context_window_number(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      // Unsigned values above the signed range are held at INT64_MAX instead of wrapping negative.
      return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    }
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    auto d = v.get<double>();
    // 9.2e18 lies just under 2^63 (about 9.22e18), which keeps the cast in range. 131072.0 gives
    // 131072, 0.5 gives nothing.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  auto text = util::trim_unicode_space(v.get_ref<const std::string&>());
  if (auto n = sized(text)) return n;
  std::int64_t out = 0;
  // Reached only by text that sized refuses. "-5" still parses here as -5, which parse_line then
  // drops with its *n > 0 test; "12abc" fails because the parse stops before the end.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return out;
}

// A line gives at most one record. Text that is not a JSON object, and types other than the four
// handled, give none; the parse is told not to throw, so stray output is simply passed over.
void parse_line(std::string_view line, std::vector<EngineRecord>& out) {
  auto v = Json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return;
  std::string type;
  if (auto* t = member(v, "type"); t && t->is_string()) type = t->get<std::string>();
  const auto data = [&]() -> std::optional<std::string> {
    auto* d = member(v, "data");
    if (!d || !d->is_string() || d->get_ref<const std::string&>().empty()) return std::nullopt;
    return d->get<std::string>();
  };
  if (type == "text") {
    if (auto d = data()) out.push_back(record::Delta{*d});
  } else if (type == "thought") {
    if (auto d = data()) out.push_back(record::Thinking{*d});
  } else if (type == "end") {
    std::optional<std::string> session;
    if (auto* s = member(v, "sessionId"); s && s->is_string())
      if (auto t = util::trim_unicode_space(s->get_ref<const std::string&>()); !t.empty()) session = t;
    std::optional<Json> usage;
    if (auto* u = member(v, "usage")) {
      usage = *u;
      // An existing model_context_window is left alone. Otherwise context_window is preferred to
      // contextWindow, so {"context_window": "200k"} gains model_context_window 200000 beside the
      // original key.
      if (usage->is_object() && !usage->contains("model_context_window")) {
        const Json* w = member(*usage, "context_window");
        if (!w) w = member(*usage, "contextWindow");
        if (w)
          if (auto n = context_window_number(*w); n && *n > 0) (*usage)["model_context_window"] = *n;
      }
    }
    out.push_back(record::Done{session, usage});
  } else if (type == "error") {
    std::string message = "grok error";
    if (auto* m = member(v, "message"); m && m->is_string())
      if (auto t = util::trim_unicode_space(m->get_ref<const std::string&>()); !t.empty()) message = t;
    out.push_back(record::Error{message});
  }
}

}  // namespace engine::grok

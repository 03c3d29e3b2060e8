// Version status and update plan of an engine's command-line tool, and the
// bounded captured run both use.
#include <fmt/format.h>

#include <array>
#include <future>

#include "cli_lifecycle/cli_lifecycle.hpp"
#include "core/context/config.hpp"
#include "core/runtime.hpp"
#include "engine/run/child.hpp"
#include "engine/run/resolve.hpp"
#include "platform/process.hpp"
#include "util/json_member.hpp"
#include "util/strict_json.hpp"
#include "util/diag.hpp"
#include "util/utf8.hpp"

namespace cli_lifecycle {

namespace fs = std::filesystem;
namespace proc = platform::process;

// Finds out which version of an engine's tool is installed, which one npm offers, and what command
// would install or update it. Both entry points first validate the engine id and resolve its
// executable through Services, then start child processes through run_captured under a time limit.
// A probe that cannot run yields empty values instead of an error, so a status still comes back
// when npm is absent. The services object is passed down through the helpers, so replacing it
// redirects the paths, the search path and the limits together.
Services default_services() {
  Services s;
  s.engine_binary = [](std::string_view engine) {
    auto& engine_services = engine::services();
    // The loader is asked on each call and not once at construction; when none is set, default
    // settings stand in.
    auto settings = engine_services.load_settings ? engine_services.load_settings() : engine::EngineSettings{};
    return engine::resolve::engine_binary(settings, engine);
  };
  s.resolve_program = [](std::string_view program) { return engine::resolve::resolve_program(program); };
  s.default_path_value = [] { return engine::resolve::default_path_value(); };
  s.native_installer = [](std::string_view engine) {
    if (engine == "claude")
      return NativeInstaller{std::string(context::kClaudeInstallScriptUrl),
                             std::string(context::kClaudeInstallScriptSha256)};
    if (engine == "codex")
      return NativeInstaller{std::string(context::kCodexInstallScriptUrl),
                             std::string(context::kCodexInstallScriptSha256)};
    return NativeInstaller{};
  };
  return s;
}

// Built on the first call and then shared as one mutable object. It is the default argument of the
// functions here, so a changed member affects later calls that pass no Services of their own. The
// language synchronizes the construction but not such changes.
Services& services() {
  static Services s = default_services();
  return s;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the reply.
ordered_json to_json(const CliVersionStatus& s) {
  ordered_json out = ordered_json::object();
  out["engine"] = s.engine;
  out["installed"] = s.installed;
  out["localVersion"] = util::json_or_null<ordered_json>(s.local_version);
  out["latestVersion"] = util::json_or_null<ordered_json>(s.latest_version);
  out["updateAvailable"] = s.update_available;
  out["updateKind"] = util::json_or_null<ordered_json>(s.update_kind);
  return out;
}

ordered_json to_json(const CliUpdatePlan& p) {
  ordered_json out = ordered_json::object();
  out["engine"] = p.engine;
  out["action"] = p.action;
  out["kind"] = p.kind;
  out["command"] = p.command;
  out["manualCommand"] = p.manual_command;
  out["canRun"] = p.can_run;
  out["blockers"] = p.blockers;
  out["platform"] = p.platform;
  return out;
}

ordered_json to_json(const UpdateResult& r) {
  ordered_json out = ordered_json::object();
  out["ok"] = r.ok;
  out["version"] = util::json_or_null<ordered_json>(r.version);
  return out;
}

namespace {

// An id must be listed here before an entry point accepts it. Being listed does not make it
// updatable: that takes an npm package or, for claude and codex, an install script.
constexpr std::array<std::string_view, 12> kEngines = {"claude", "kimi", "grok",   "codex",    "pi",      "omp",
                                                       "dsh",    "agy",  "opencode", "qoder", "qoder-cn", "minimax"};

// A plain ASCII range test, which unlike std::isdigit is also defined for negative char values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The leading digits as a number; none when there are none or they overflow.
std::optional<std::uint64_t> leading_number(std::string_view piece) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < piece.size() && is_digit(piece[i]); ++i) {
    auto digit = static_cast<std::uint64_t>(piece[i] - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. UINT64_MAX ends in
    // 1615: with 1844674407370955161 read so far, a next digit 5 still fits, while 6 lowers the
    // bound to 1844674407370955160 and gives none.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (i == 0) return std::nullopt;
  return value;
}

}  // namespace

// Answers the table's own spelling, so later comparisons with literals can be exact. " codex "
// becomes "codex", while "Codex" is refused because case counts. The error quotes the text as it
// was given, untrimmed.
util::Result<std::string> validate_engine(std::string_view text) {
  auto trimmed = util::trim_unicode_space_view(text);
  for (auto id : kEngines)
    if (trimmed == id) return std::string(id);
  return util::fail(fmt::format("未知引擎：{}", text));
}

// None is a normal answer for a valid engine such as "grok": its latest version then stays unknown
// and detect_update_kind finds no way to update it.
std::optional<std::string> npm_package_for_engine(std::string_view engine) {
  if (engine == "claude") return "@anthropic-ai/claude-code";
  if (engine == "kimi") return "@moonshot-ai/kimi-code";
  if (engine == "codex") return "@openai/codex";
  if (engine == "pi") return "@earendil-works/pi-coding-agent";
  if (engine == "omp") return "@oh-my-pi/pi-coding-agent";
  if (engine == "dsh") return "@deepseek-ai/dsh";
  if (engine == "opencode") return "opencode-ai";
  return std::nullopt;
}

std::optional<std::string> detect_update_kind(std::string_view engine, const std::string& executable,
                                              const Services& svc) {
  if (engine == "claude" || engine == "codex") {
    std::error_code ec;
    // npm usually puts a link in a bin folder, so the link has to be followed before node_modules
    // shows up: /usr/local/bin/codex may lead into /usr/local/lib/node_modules. If the path cannot
    // be resolved, for instance because nothing is installed, the text is searched as given.
    auto canonical = fs::canonical(executable, ec);
    std::string path = ec ? executable : canonical.string();
    if (path.find("node_modules") != std::string::npos) return "npm";
    // Without a documented install script there is nothing native to run.
    if (!svc.native_installer || svc.native_installer(engine).location.empty()) return std::nullopt;
    return "native";
  }
  // For the other engines the executable's location plays no part; having a package is enough.
  if (npm_package_for_engine(engine)) return "npm";
  return std::nullopt;
}

// cli_update_plan shows this command and cli_update runs it, so a changed flag alters both.
// resolve_program must be set, as it is called without a check.
InstallCommand npm_install_command(const std::string& package, const Services& svc) {
  return {svc.resolve_program("npm"),
          {"install", "-g", "--maxsockets=1", "--fetch-retries=5", "--no-audit", "--no-fund", package + "@latest"}};
}

InstallCommand native_install_command(std::string_view engine, const Services& svc) {
  auto location = svc.native_installer ? svc.native_installer(engine).location : std::string();
  // What the vendors document for a person to run; cli_update itself never pipes
  // a download into a shell (it fetches, checks and then runs the file).
  return {"bash", {"-c", "curl -fsSL " + location + " | bash"}};
}

engine::ProcessCommand child_command(engine::ProcessCommand command, const Services& svc) {
  auto env = command.env ? *command.env : platform::env::child_environment();
  auto own = fs::path(command.program).parent_path().string();
  auto rest = svc.default_path_value ? svc.default_path_value() : std::string();
  // PATH is replaced, not extended. /opt/node/bin/npm with a default of /usr/bin:/bin gives
  // /opt/node/bin:/usr/bin:/bin. The separator is written only between two non-empty parts,
  // because an empty PATH entry means the current directory.
  if (own.empty())
    env["PATH"] = rest;
  else
    env["PATH"] = rest.empty() ? own : own + ":" + rest;
  command.env = std::move(env);
  return command;
}

namespace {

util::Result<CapturedOutput> run_captured_here(const engine::ProcessCommand& command, milliseconds limit) {
  proc::SpawnOptions options;
  options.program = command.program;
  options.args = command.args;
  options.env = command.env;
  // A tool that asks a question reads end of file at once instead of waiting for an answer until
  // the limit.
  options.stdin_mode = proc::Stdio::Null;
  // The kill-on-close group: whatever the tool leaves running dies with the run.
  auto group = proc::KillGroup::create();
  if (group)
    options.group = *group;
  else
    diag::warn(diag::Component::engine, "CreateJobObjectW failed; orphan sweep disabled for this run");
  auto out = TRY(proc::run_with_timeout(options, limit, kCaptureCap));
  CapturedOutput captured;
  // Child output can be arbitrary bytes, and nlohmann's dump() throws on invalid UTF-8 by default,
  // so the text is made valid before it can reach a reply.
  captured.stdout_text = util::strict_json::lossy_utf8(out.stdout_text);
  captured.stderr_text = util::strict_json::lossy_utf8(out.stderr_text);
  captured.timed_out = out.timed_out;
  if (!out.timed_out) captured.exit_code = out.status.code;
  return captured;
}

}  // namespace

util::Result<CapturedOutput> run_captured(const engine::ProcessCommand& command, milliseconds limit) {
  // The promise is shared because std::promise cannot be copied, while the task and this function
  // both need its state. The command is captured by value, so the task does not depend on the
  // caller's object.
  auto promise = std::make_shared<std::promise<util::Result<CapturedOutput>>>();
  auto future = promise->get_future();
  runtime::spawn_blocking([promise, command, limit] {
    try {
      promise->set_value(run_captured_here(command, limit));
    } catch (const std::exception& e) {
      // An exception becomes an ordinary error result, so callers have one failure path to handle.
      promise->set_value(util::fail(e.what()));
    }
  });
  return future.get();
}

// Blank lines in front are skipped and trimming removes a carriage return: "\n \r\n1.2.3\r\n"
// gives "1.2.3". Text with nothing but white space gives none.
std::optional<std::string> first_line(std::string_view text) {
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = util::trim_unicode_space_view(text.substr(0, end));
    if (!line.empty()) return std::string(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

LocalVersion probe_local_version(const std::string& executable, const Services& svc) {
  auto command = engine::resolve::command_for_executable(executable);
  command.args.push_back("--version");
  auto out = run_captured(child_command(std::move(command), svc), svc.version_limit);
  // Installed means that the command could be run at all. The exit code and a timeout are not
  // consulted, so installed can be true with no version.
  if (!out) return {};
  return {true, first_line(out->stdout_text)};
}

std::optional<std::string> latest_npm_version(const std::optional<std::string>& package, const Services& svc) {
  if (!package) return std::nullopt;
  auto command = engine::resolve::command_for_executable(svc.resolve_program("npm"));
  // Appended at the end, so arguments that command_for_executable may have put there stay in
  // front.
  command.args.insert(command.args.end(), {"view", *package, "version"});
  auto out = run_captured(child_command(std::move(command), svc), svc.registry_limit);
  if (!out) return std::nullopt;
  // Standard error and the exit code are not looked at; a query that prints nothing on standard
  // output gives none.
  return first_line(out->stdout_text);
}

// Skips to the first digit and reads up to three dotted numbers, ignoring what follows the digits
// in each. "v1.12.3-beta.1" splits into "1", "12" and "3-beta" and gives 1.12.3, so a pre-release
// equals its release. "tool 2.1" gives 2.1.0.
std::optional<Version> parse_version(std::string_view text) {
  text = util::trim_unicode_space_view(text);
  auto first = std::find_if(text.begin(), text.end(), is_digit);
  if (first == text.end()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(first - text.begin()));
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; pieces.size() < 3;) {
    auto dot = text.find('.', start);
    pieces.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  Version v;
  auto major = leading_number(pieces[0]);
  // The first piece starts with a digit, so this fails only on overflow. An unreadable minor or
  // patch counts as 0 instead.
  if (!major) return std::nullopt;
  v.major = *major;
  if (pieces.size() > 1) v.minor = leading_number(pieces[1]).value_or(0);
  if (pieces.size() > 2) v.patch = leading_number(pieces[2]).value_or(0);
  return v;
}

util::Result<CliVersionStatus> cli_version_status(std::string_view engine_arg, const Services& svc) {
  auto engine = TRY(validate_engine(engine_arg));
  auto executable = svc.engine_binary(engine);
  auto package = npm_package_for_engine(engine);
  // Both probes at once; the registry query is the slower one.
  auto latest = std::async(std::launch::async, [&] { return latest_npm_version(package, svc); });
  // The task above refers to package and svc by reference. They outlive it because a future from
  // std::async waits in its destructor, even if this function is left by an exception.
  auto local = probe_local_version(executable, svc);
  CliVersionStatus status;
  status.engine = engine;
  status.installed = local.installed;
  status.local_version = local.version;
  status.latest_version = latest.get();
  if (status.local_version && status.latest_version) {
    auto a = parse_version(*status.local_version);
    auto b = parse_version(*status.latest_version);
    // Compares numerically in the order major, minor, patch, so 1.10.0 is newer than 1.9.9. If
    // either text holds no version, or the local one is newer, no update is offered.
    status.update_available = a && b && *b > *a;
  }
  status.update_kind = detect_update_kind(engine, executable, svc);
  return status;
}

util::Result<CliUpdatePlan> cli_update_plan(std::string_view engine_arg, const Services& svc) {
  auto engine = TRY(validate_engine(engine_arg));
  auto executable = svc.engine_binary(engine);
  CliUpdatePlan plan;
  plan.engine = engine;
  // Runs the tool to find out, so making a plan can take up to version_limit.
  plan.action = probe_local_version(executable, svc).installed ? "update" : "install";
  auto kind = detect_update_kind(engine, executable, svc);
  InstallCommand command;
  if (kind == "npm") {
    // The package is present here: claude and codex both have one, and for other engines "npm" is
    // answered only when one was found.
    command = npm_install_command(*npm_package_for_engine(engine), svc);
  } else if (kind == "native") {
    command = native_install_command(engine, svc);
  }
  if (kind) {
    plan.kind = *kind;
    plan.command.push_back(command.program);
    plan.command.insert(plan.command.end(), command.args.begin(), command.args.end());
    plan.can_run = true;
  } else {
    // The command stays empty in this case, and with it the manual command built below.
    plan.kind = "none";
    plan.blockers.push_back(engine + " 不支持一键安装/更新。");
  }
  for (std::size_t i = 0; i < plan.command.size(); ++i) {
    if (i) plan.manual_command += ' ';
    plan.manual_command += plan.command[i];
  }
  return plan;
}

}  // namespace cli_lifecycle

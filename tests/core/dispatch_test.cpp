/*
 * Exercises the command dispatcher from its table up to the answers callers receive. A call finds
 * its row by name, has its arguments read in the row's order, then runs its handler on the calling
 * thread or on the runtime, and its reply goes to a responder that the tests collect. Most cases
 * put a handler in place of the command's own for the length of a scope, so they judge the
 * dispatcher and not the body; others run the real body to check refusals that come before it. The
 * rest covers the rules for binding names, deferred answers and the number format used in error
 * texts.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/command_table.hpp"
#include "core/dispatch.hpp"
#include "core/dispatch_registry.hpp"
#include "dispatch_support.hpp"
#include "util/json_describe.hpp"

using dispatch_test::TestApp;
using json = nlohmann::json;

namespace {

// Answers its arguments back, so a case shows that the dispatcher let them through.
dispatch::Reply echo(dispatch::Context&, const dispatch::json& a) { return a; }

// Gives a reply as one comparable string. An unexpected success is marked "(success)" so it can't
// pass for an error text, and an error that is a record is written out as JSON.
std::string error_text(const dispatch::Reply& r) {
  if (r) return "(success) " + r->dump();
  return r.error().is_string() ? r.error().get<std::string>() : r.error().dump();
}

}  // namespace

// The set drops repeated names, so its size equals the table's only when no name occurs twice.
// Both totals are literal and must be changed along with the table.
TEST(CommandTable, HasEveryCommandOnceWithItsMode) {
  auto table = dispatch::command_table();
  ASSERT_EQ(table.size(), 232u);
  std::set<std::string_view> names;
  int sync = 0;
  for (auto& c : table) {
    names.insert(c.name);
    // The comparison adds 1 for a sync row and 0 for another: 122 of the 232 are sync, which
    // leaves 110 that are not.
    sync += c.mode == dispatch::Mode::Sync;
  }
  EXPECT_EQ(names.size(), 232u);
  EXPECT_EQ(sync, 122);
  // The first and last rows are named so that a table cut short or shifted at either end is
  // noticed.
  EXPECT_EQ(table.front().name, "artifact_document_create");
  EXPECT_EQ(table.back().name, "send_baidu_tongji_beacon");
}

// The table's parameters are read while compiling into offsets of its text:
// each row written back from what was read must be the row as written, at
// the text's start and end and for every kind of parameter.
TEST(CommandTable, ParametersReadBackAsWritten) {
  // Rebuilds a row's parameter text from its parsed form. For usage_summary it joins "@state",
  // "days:u32" and "tzOffsetMinutes:i32" with single spaces, which must equal the text in the
  // table.
  auto written_back = [](const dispatch::CommandSpec& spec) {
    using T = dispatch::ArgType;
    std::string out;
    for (const dispatch::Param& p : spec.params) {
      if (!out.empty()) out += ' ';
      // A value supplied by the shell has no key, type or optional mark, so the rest of the loop
      // is skipped for it.
      if (p.from_shell) {
        // Indexed by the enumerator's number, so these names must stay in the order in which the
        // enum declares them.
        constexpr const char* kShell[] = {"@state", "@db", "@config", "@metrics", "@tongji", "@app", "@window", "@webview"};
        out += kShell[static_cast<int>(p.shell)];
        continue;
      }
      out += std::string(p.key()) + ':';
      switch (p.type) {
        case T::String: out += "string"; break;
        case T::Boolean: out += "boolean"; break;
        case T::Number: out += "number"; break;
        case T::U16: out += "u16"; break;
        case T::I32: out += "i32"; break;
        case T::U32: out += "u32"; break;
        case T::I64: out += "i64"; break;
        case T::U64: out += "u64"; break;
        case T::Strings: out += "string[]"; break;
        case T::StringMap: out += "map"; break;
        case T::Any: out += "any"; break;
        case T::Record: out += p.record(); break;
        case T::RecordArray: out += std::string(p.record()) + "[]"; break;
        case T::Enum: {
          out += "enum(";
          // The bar goes before every variant but the first, giving enum(data|program|custom).
          for (std::size_t i = 0; i < p.variants().size(); ++i) out += (i ? "|" : "") + std::string(p.variants()[i]);
          out += ')';
        }
      }
      // The optional mark comes after the complete type, so an optional enum would end in ")?".
      if (p.optional) out += '?';
    }
    return out;
  };
  // The rows include the table's first and last, one with no parameters, and shell values standing
  // before, after and on both sides of none of the named ones. Record, record array, map, enum and
  // the different integer widths each appear at least once.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"artifact_document_create", "html:string"},
      {"host_app_version", ""},
      {"orvane_save", "@app key:string? model:string? baseUrl:string?"},
      {"official_config_write", "@config engine:string files:OfficialConfigDraft[]"},
      {"pet_save_position", "@app position:PetPosition"},
      {"plugin_document_storage_select_location",
       "pluginId:string kind:enum(data|program|custom) customPath:string?"},
      {"respond_plan_review",
       "@state planId:string expectedRevision:i64 decision:enum(approve|request_changes|defer) feedback:string?"},
      {"usage_summary", "@state days:u32 tzOffsetMinutes:i32"},
      {"plugin_exec_run", "pluginId:string bin:string args:string[] env:map? timeoutMs:u64?"},
      {"terminal_open", "id:string cwd:string cols:u16 rows:u16 @state"},
      {"send_baidu_tongji_beacon", "url:string userAgent:string @webview @tongji"},
  };
  for (auto [name, params] : rows) {
    const dispatch::CommandSpec* spec = dispatch::find_command(name);
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(written_back(*spec), params) << name;
  }
  // Remote names are looked up apart from the commands' own. web_relay_unattended finds the row
  // named web_relay_unattended_set, while that longer name is unknown as a remote one. An empty
  // name must find nothing, although rows without a remote name hold an empty one.
  const dispatch::CommandSpec* relay = dispatch::find_remote_command("web_relay_unattended");
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(relay->name, "web_relay_unattended_set");
  EXPECT_EQ(dispatch::find_remote_command("web_relay_unattended_set"), nullptr);
  EXPECT_EQ(dispatch::find_remote_command(""), nullptr);
  EXPECT_EQ(dispatch::find_command(""), nullptr);
}

// Every call finds its row through the name index: each name of the table
// must find its own row and bindings, and a name the table lacks (a prefix, a
// longer name, another case, one byte changed anywhere) none.
TEST(Dispatch, NameIndexFindsEveryRowAndNothingElse) {
  for (const dispatch::CommandSpec& spec : dispatch::command_table()) {
    const dispatch::BoundRow* row = dispatch::find_row(spec.name);
    ASSERT_NE(row, nullptr) << spec.name;
    // Pointers are compared, not contents: the index must lead to the very same row and bindings
    // as the separate lookups.
    EXPECT_EQ(row->spec, dispatch::find_command(spec.name)) << spec.name;
    EXPECT_EQ(row->bound, dispatch::find_bound(spec.name)) << spec.name;
    EXPECT_EQ(row->deferred, dispatch::find_deferred(spec.name)) << spec.name;
    std::string name(spec.name);
    std::vector<std::string> others{name.substr(0, name.size() - 1), name + "_", name + "x", "_" + name};
    std::string upper = name;
    // The cast matters because toupper is undefined for a negative char.
    upper[0] = char(std::toupper(static_cast<unsigned char>(upper[0])));
    others.push_back(upper);
    // Names sharing their first and last bytes fall to the same slot: only
    // the comparison tells a byte changed between them.
    for (std::size_t at = 0; at < name.size(); ++at) {
      std::string changed = name;
      // Flipping the lowest bit turns 'a' (0x61) into '`' (0x60) and '_' (0x5F) into '^' (0x5E).
      // The length is unchanged, so a lookup that judged by length and end bytes alone would
      // accept the altered middle.
      changed[at] = char(changed[at] ^ 1);
      others.push_back(std::move(changed));
    }
    for (const std::string& other : others) {
      // A changed name could happen to be another command of the table, and finding that one would
      // be right. Only names the table lacks are required to find no row.
      if (!dispatch::find_command(other)) {
        EXPECT_EQ(dispatch::find_row(other), nullptr) << other;
      }
    }
  }
  EXPECT_EQ(dispatch::find_row(""), nullptr);
  // The edges of length: an empty name has no first or last byte to look at, and 300 characters is
  // more than a length kept in one byte could hold.
  EXPECT_EQ(dispatch::find_row(std::string(300, 'a')), nullptr);
}

// Each case sends arguments to a command whose handler merely echoes, so an error can come from
// the argument reader alone. Texts are compared in full, because callers see them as they are.
TEST(Dispatch, ArgumentCases) {
  struct Case {
    const char* cmd;
    // Keys that the row doesn't name are ignored, and names are case-sensitive: "Days" sent beside
    // "days" does no harm. When several arguments are bad, the first in the row's order is
    // reported, so a bad days hides a bad tzOffsetMinutes.
    json args;
    const char* expected;  // the error text, or nullptr when the arguments pass
  };
  // Several numbers lie one past a limit: 65536 for u16, 4294967296 for u32 and 2147483648 for
  // i32. 18446744073709551616 is 2^64, too large for any JSON integer here, so it is parsed as a
  // float and refused for its type, not its range. An absent key and a null differ: null passes
  // for an optional parameter and for json, which takes any value, yet leaving json out is an
  // error.
  const Case cases[] = {
      {"pet_remove", json::object(),
       "invalid args `id` for command `pet_remove`: command pet_remove missing required key id"},
      {"pet_remove", {{"id", nullptr}},
       "invalid args `id` for command `pet_remove`: invalid type: null, expected a string"},
      {"pet_set_scale", {{"scale", 1}}, nullptr},
      {"pet_set_scale", {{"scale", "1"}},
       "invalid args `scale` for command `pet_set_scale`: invalid type: string \"1\", expected f64"},
      {"usage_summary", {{"days", -1}, {"tzOffsetMinutes", 0}},
       "invalid args `days` for command `usage_summary`: invalid value: integer `-1`, expected u32"},
      {"usage_summary", {{"days", 1.5}, {"tzOffsetMinutes", 0}},
       "invalid args `days` for command `usage_summary`: invalid type: floating point `1.5`, expected u32"},
      {"usage_summary", {{"days", 4294967296}, {"tzOffsetMinutes", 0}},
       "invalid args `days` for command `usage_summary`: invalid value: integer `4294967296`, expected u32"},
      {"usage_summary", {{"days", 7}, {"tzOffsetMinutes", 2147483648}},
       "invalid args `tzOffsetMinutes` for command `usage_summary`: invalid value: integer `2147483648`, expected i32"},
      {"usage_summary", {{"days", 7}, {"tzOffsetMinutes", -480}}, nullptr},
      {"usage_summary", {{"days", 7}, {"tzOffsetMinutes", -480}, {"extra", "ignored"}, {"Days", "x"}}, nullptr},
      {"usage_summary", {{"days", "7"}, {"tzOffsetMinutes", "x"}},
       "invalid args `days` for command `usage_summary`: invalid type: string \"7\", expected u32"},
      {"usage_summary", {{"tzOffsetMinutes", 0}},
       "invalid args `days` for command `usage_summary`: command usage_summary missing required key days"},
      {"set_window_theme", {{"dark", "a\"b\\\n"}},
       "invalid args `dark` for command `set_window_theme`: invalid type: string \"a\\\"b\\\\\\n\", expected a boolean"},
      {"set_window_theme", {{"dark", json::array()}},
       "invalid args `dark` for command `set_window_theme`: invalid type: sequence, expected a boolean"},
      {"respond_plan_review", {{"planId", "p"}, {"expectedRevision", 3}, {"decision", "defer"}}, nullptr},
      {"respond_plan_review", {{"planId", "p"}, {"expectedRevision", 3.0}, {"decision", "defer"}},
       "invalid args `expectedRevision` for command `respond_plan_review`: invalid type: floating point `3.0`, expected i64"},
      {"respond_plan_review", {{"planId", "p"}, {"expectedRevision", 3}, {"decision", "Approve"}},
       "invalid args `decision` for command `respond_plan_review`: unknown variant `Approve`, expected one of "
       "`approve`, `request_changes`, `defer`"},
      {"respond_plan_review", {{"planId", "p"}, {"expectedRevision", 3}, {"decision", 1}},
       "invalid args `decision` for command `respond_plan_review`: invalid type: integer `1`, expected string or map"},
      {"plugin_document_storage_select_location", {{"pluginId", "x"}, {"kind", "custom"}}, nullptr},
      {"terminal_resize", {{"id", "t"}, {"cols", 65536}, {"rows", 1}},
       "invalid args `cols` for command `terminal_resize`: invalid value: integer `65536`, expected u16"},
      {"terminal_resize", {{"id", "t"}, {"cols", -1}, {"rows", 1}},
       "invalid args `cols` for command `terminal_resize`: invalid value: integer `-1`, expected u16"},
      {"terminal_resize", {{"id", "t"}, {"cols", 0}, {"rows", 0}}, nullptr},
      {"search_messages", {{"query", "q"}, {"limit", 4294967296}},
       "invalid args `limit` for command `search_messages`: invalid value: integer `4294967296`, expected u32"},
      {"search_messages", {{"query", "q"}}, nullptr},
      {"load_session_page", {{"engine", "e"}, {"sessionId", "s"}, {"beforeSeq", -5}}, nullptr},
      {"load_session_page", {{"engine", "e"}, {"sessionId", "s"}, {"limit", 1.5}},
       "invalid args `limit` for command `load_session_page`: invalid type: floating point `1.5`, expected u64"},
      {"load_session_page", {{"engine", "e"}, {"sessionId", "s"}, {"limit", json::parse("18446744073709551616")}},
       "invalid args `limit` for command `load_session_page`: invalid type: floating point "
       "`1.8446744073709552e19`, expected u64"},
      {"git_tree_status", {{"levels", json::object()}},
       "invalid args `levels` for command `git_tree_status`: invalid type: map, expected a sequence"},
      {"git_tree_status", {{"levels", json::array({1})}},
       "invalid args `levels` for command `git_tree_status`: invalid type: integer `1`, expected struct GitTreeLevel"},
      {"open_workspace_in", {{"path", "/p"}, {"args", json::array()}}, nullptr},
      {"open_workspace_in", {{"path", "/p"}, {"app", 5}, {"args", json::array()}},
       "invalid args `app` for command `open_workspace_in`: invalid type: integer `5`, expected a string"},
      {"git_stage", {{"path", "/p"}, {"files", json::array({"a", false})}},
       "invalid args `files` for command `git_stage`: invalid type: boolean `false`, expected a string"},
      {"plugin_exec_run", {{"pluginId", "p"}, {"bin", "b"}, {"args", json::array()}, {"env", {{"A", 1}}}},
       "invalid args `env` for command `plugin_exec_run`: invalid type: integer `1`, expected a string"},
      {"orvane_save", {{"key", nullptr}}, nullptr},
      {"memory_list", {{"botId", nullptr}}, nullptr},
      {"upsert_provider", {{"engine", "e"}, {"id", "i"}, {"json", nullptr}}, nullptr},
      {"upsert_provider", {{"engine", "e"}, {"id", "i"}},
       "invalid args `json` for command `upsert_provider`: command upsert_provider missing required key json"},
      {"update_app_settings", {{"settings", "x"}},
       "invalid args `settings` for command `update_app_settings`: invalid type: string \"x\", expected struct AppSettings"},
      {"send_message", {{"workspacePath", "/w"}, {"prompt", "p"}, {"promptContributions", json::array()}},
       "invalid args `engine` for command `send_message`: command send_message missing required key engine"},
      {"send_message", {{"engine", "e"}, {"workspacePath", "/w"}, {"prompt", "p"}},
       "invalid args `promptContributions` for command `send_message`: command send_message missing required key "
       "promptContributions"},
      {"send_message", {{"engine", "e"}, {"workspacePath", "/w"}, {"prompt", "p"}, {"promptContributions", json::array()},
                        {"imagePaths", nullptr}, {"computerUse", nullptr}}, nullptr},
      {"load_baidu_tongji_script", json::object(),
       "invalid args `userAgent` for command `load_baidu_tongji_script`: command load_baidu_tongji_script missing "
       "required key userAgent"},
      {"load_baidu_tongji_script", {{"userAgent", "ua"}}, nullptr},
  };
  TestApp app;
  for (const Case& c : cases) {
    // Bound anew in each round and released at its end, so the next case may name the same command
    // again. The command's real body does not run.
    dispatch::testing::ScopedHandler bound(c.cmd, echo);
    auto answer = app.call(c.cmd, c.args);
    // Without this stop, a declined name or a timeout would lead to reading an empty optional
    // below.
    ASSERT_TRUE(answer) << c.cmd;
    if (c.expected) {
      EXPECT_EQ(error_text(answer->reply), c.expected) << c.cmd << " " << c.args.dump();
    } else {
      EXPECT_TRUE(answer->reply.has_value()) << c.cmd << " " << c.args.dump() << ": " << error_text(answer->reply);
    }
  }
}

// The argument is sent as the integer 1 and the handler reads it as a double. Its reply is
// therefore the float 1.0, which the type check tells apart from an integer that compares equal.
TEST(Dispatch, NumberArgumentsReadIntegersAsFloats) {
  TestApp app;
  dispatch::testing::ScopedHandler bound("pet_set_scale", [](dispatch::Context&, const dispatch::json& a) -> dispatch::Reply {
    return json(a.at("scale").get<double>());
  });
  auto answer = app.call("pet_set_scale", {{"scale", 1}});
  ASSERT_TRUE(answer && answer->reply);
  EXPECT_TRUE(answer->reply->is_number_float());
  EXPECT_EQ(answer->reply->get<double>(), 1.0);
}

// An enum value may arrive as plain text or as an object with the variant as its one key and null
// as the value. The handler reads a string in both cases, so the object form has to be reduced to
// its key before the handler runs.
TEST(Dispatch, EnumerationsReachTheHandlerAsText) {
  TestApp app;
  dispatch::testing::ScopedHandler bound("respond_plan_review", [](dispatch::Context&, const dispatch::json& a) -> dispatch::Reply {
    return json(a.at("decision").get<std::string>());
  });
  for (const json& decision : {json("approve"), json{{"request_changes", nullptr}}}) {
    auto answer = app.call("respond_plan_review", {{"planId", "p"}, {"expectedRevision", 1}, {"decision", decision}});
    ASSERT_TRUE(answer && answer->reply) << error_text(answer->reply);
    // For {"request_changes": null} the echoed value must be the bare "request_changes".
    EXPECT_EQ(*answer->reply, decision.is_string() ? decision : json("request_changes"));
  }
  // The variant exists but carries 1 where null is required, so the error concerns the value and
  // not the name.
  auto answer = app.call("respond_plan_review",
                         {{"planId", "p"}, {"expectedRevision", 1}, {"decision", {{"approve", 1}}}});
  EXPECT_EQ(error_text(answer->reply),
            "invalid args `decision` for command `respond_plan_review`: invalid type: integer `1`, expected unit variant");
}

TEST(Dispatch, BytesPayloadFailsEveryJsonArgumentButNotArgumentFreeCommands) {
  TestApp app;
  // The last argument marks the call as a bytes payload. The error then speaks of the payload, not
  // of a missing key as it would for an empty object.
  auto answer = app.call("pet_remove", json::object(), dispatch_test::main_window(), true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(error_text(answer->reply),
            "invalid args `id` for command `pet_remove`: command pet_remove expected a value for key id but the IPC "
            "call used a bytes payload");
  // This command has no parameter to read, so the payload's kind makes no difference to it.
  answer = app.call("host_app_version", json::object(), dispatch_test::main_window(), true);
  ASSERT_TRUE(answer && answer->reply);
  EXPECT_EQ(*answer->reply, "0.2.0");
}

// Another case, a trailing space, a mere prefix, one letter too many and the empty name all miss.
// invoke returns false and leaves the responder unused, so the caller knows that the call is still
// its own to answer.
TEST(Dispatch, UnknownNamesAreDeclinedWithoutAnAnswer) {
  TestApp app;
  for (const char* name : {"Pet_remove", "pet_remove ", "send", "send_baidu_tongji_beaconx", "", "HOST_APP_VERSION"}) {
    dispatch_test::Collector c;
    dispatch::Invocation inv{name, json::object(), false, dispatch_test::main_window()};
    EXPECT_FALSE(dispatch::invoke(app.state, std::move(inv), c.responder())) << name;
    EXPECT_EQ(c.count(), 0) << name;
  }
}

// The row lists url and userAgent before @webview, and values are taken in that order. This is why
// a missing argument is reported ahead of an unsuitable window.
TEST(Dispatch, WebviewValueNeedsAWindowWithoutForeignWebviews) {
  TestApp app;
  dispatch::testing::ScopedHandler bound("send_baidu_tongji_beacon", echo);
  const json args = {{"url", "https://x.invalid/"}, {"userAgent", "ua"}};
  auto answer = app.call("send_baidu_tongji_beacon", args);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->reply.has_value()) << error_text(answer->reply);

  // The second child, browser-1, is what makes the window unsuitable; with no children listed, the
  // same call passed above.
  app.windows->update("main", [](platform::WindowState& w) { w.child_webviews = {"main", "browser-1"}; });
  answer = app.call("send_baidu_tongji_beacon", args);
  ASSERT_TRUE(answer);
  EXPECT_EQ(error_text(answer->reply), "current webview is not a WebviewWindow");
  // The key is read first: a missing argument wins over the window.
  answer = app.call("send_baidu_tongji_beacon", {{"url", "u"}});
  EXPECT_EQ(error_text(answer->reply),
            "invalid args `userAgent` for command `send_baidu_tongji_beacon`: command send_baidu_tongji_beacon "
            "missing required key userAgent");

  // The children are cleared again so that the last refusal can come only from the caller having
  // no window.
  app.windows->update("main", [](platform::WindowState& w) { w.child_webviews.clear(); });
  dispatch::Caller windowless;  // no calling window at all
  answer = app.call("send_baidu_tongji_beacon", args, windowless);
  EXPECT_EQ(error_text(answer->reply), "current webview is not a WebviewWindow");
}

// The same echo handler is put on one sync and one async command, so the difference in thread
// comes from the table's mode and not from the body.
TEST(Dispatch, SyncAnswersOnTheCallingThreadAsyncOnTheRuntime) {
  TestApp app;
  dispatch::testing::ScopedHandler sync_cmd("pet_list", echo);
  dispatch::testing::ScopedHandler async_cmd("list_engines", echo);

  dispatch_test::Collector sync_answer;
  ASSERT_TRUE(dispatch::invoke(app.state, {"pet_list", json::object(), false, {}}, sync_answer.responder()));
  // The count is read before any wait. Waiting first would also accept an answer that came after
  // invoke had returned.
  EXPECT_EQ(sync_answer.count(), 1) << "a sync command has answered when invoke returns";
  EXPECT_EQ(sync_answer.wait()->thread, std::this_thread::get_id());

  auto async_answer = app.call("list_engines");
  ASSERT_TRUE(async_answer && async_answer->reply);
  EXPECT_NE(async_answer->thread, std::this_thread::get_id());
}

// The test holds the gate while the async handler tries to take it, so that handler cannot finish
// until the unlock below. This makes the order certain without sleeping.
TEST(Dispatch, SlowAsyncCommandDoesNotHoldBackTheMainThread) {
  TestApp app;
  std::mutex gate;
  std::unique_lock held(gate);
  dispatch::testing::ScopedHandler slow("list_engines", [&gate](dispatch::Context&, const dispatch::json&) -> dispatch::Reply {
    std::lock_guard wait_for_test(gate);
    return json("slow");
  });
  dispatch_test::Collector slow_answer;
  ASSERT_TRUE(dispatch::invoke(app.state, {"list_engines", json::object(), false, {}}, slow_answer.responder()));
  // Runs to its answer while the slow command is still pending. If invoke ran async commands on
  // the calling thread, the test would already have hung on the gate.
  auto quick = app.call("host_app_version");
  ASSERT_TRUE(quick && quick->reply);
  // Still zero after the quick command has answered, which shows that the two are not queued one
  // behind the other.
  EXPECT_EQ(slow_answer.count(), 0);
  held.unlock();
  auto late = slow_answer.wait();
  ASSERT_TRUE(late && late->reply);
  EXPECT_EQ(*late->reply, "slow");
}

// Covers the two ways a handler fails. A returned error keeps its JSON shape, so a record stays a
// record; a thrown exception becomes the text of its what().
TEST(Dispatch, HandlerFailuresAndExceptionsAreAnsweredUnchanged) {
  TestApp app;
  {
    dispatch::testing::ScopedHandler record_error("memory_remove", [](dispatch::Context&, const dispatch::json&) -> dispatch::Reply {
      return std::unexpected(json{{"code", "not_found"}, {"message", "no such entry"}});
    });
    auto answer = app.call("memory_remove", {{"id", "m1"}});
    ASSERT_TRUE(answer && !answer->reply);
    // Compared as a JSON value, so the object must arrive with both fields and not flattened into
    // text.
    EXPECT_EQ(answer->reply.error(), (json{{"code", "not_found"}, {"message", "no such entry"}}));
  }
  dispatch::testing::ScopedHandler throws("bot_list", [](dispatch::Context&, const dispatch::json&) -> dispatch::Reply {
    throw std::runtime_error("disk on fire");
  });
  auto answer = app.call("bot_list");
  ASSERT_TRUE(answer);
  EXPECT_EQ(error_text(answer->reply), "disk on fire");
}

// Arguments are read before a command's body runs, so a missing key is its
// answer whatever the body would have done.
TEST(Dispatch, ArgumentsAreReadBeforeTheBody) {
  // No handler is put in place here: the real command is called, and the empty object must be
  // refused before anything in its body takes effect.
  TestApp app;
  auto answer = app.call("relay_deploy_pack", json::object());
  ASSERT_TRUE(answer);
  EXPECT_EQ(error_text(answer->reply),
            "invalid args `path` for command `relay_deploy_pack`: command relay_deploy_pack missing required key path");
}

// A body that takes the database is refused before it runs when there is none,
// in the binder's one wording, alone or beside the application state.
TEST(Dispatch, BodiesTakingTheDatabaseAreRefusedWithoutOne) {
  TestApp app;
  // The cases below mean nothing if a database is open, so this is checked first.
  ASSERT_EQ(app.state.db, nullptr);
  // Holds the five fields the record reader needs. With one missing, the call would fail on the
  // record and not reach the database check, as the last call of this test shows.
  const json create_args = {{"repoPath", "/r"}, {"parentWorkspaceId", "w"}, {"branch", "b"},
                            {"worktreePath", "/r-b"}, {"existingBranch", false}};
  const std::pair<const char*, json> calls[] = {
      {"git_worktree_list", {{"repoPath", "/r"}}},
      {"git_worktree_create", {{"creationId", "c"}, {"args", create_args}}},
      {"git_branch_merged", {{"repoPath", "/r"}, {"branch", "b"}, {"base", "main"}}},
      {"list_plan_reviews", {{"engine", "claude"}, {"sessionId", "s"}}},
  };
  for (const auto& [cmd, args] : calls) {
    auto answer = app.call(cmd, args);
    ASSERT_TRUE(answer) << cmd;
    EXPECT_EQ(error_text(answer->reply), "database is not open") << cmd;
  }
  // The record is read first: a bad one is its own answer.
  auto answer = app.call("git_worktree_create", {{"creationId", "c"}, {"args", json::object()}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(error_text(answer->reply),
            "invalid args `args` for command `git_worktree_create`: missing field `repoPath`");
}

// A command that reads no arguments is answered alike whatever it is sent,
// synchronous or from the blocking pool, its database still checked first.
TEST(Dispatch, CommandsReadingNothingAnswerAlikeWhateverTheyAreSent) {
  TestApp app;
  ASSERT_EQ(app.state.db, nullptr);
  // Besides an empty object these include null, an array, a number and a string, shapes from which
  // no key could be read. A command without parameters must not even look.
  const json sent[] = {json::object(), json(), json{{"x", 1}}, json::array({1, "two"}), json(5), json("text")};
  // A value is the exact answer expected; nullopt marks a command that must stop at the missing
  // database.
  const std::pair<const char*, std::optional<json>> commands[] = {
      {"host_app_version", json("0.2.0")},
      {"list_granted_roots", std::nullopt},
      {"list_workspaces", std::nullopt},
  };
  for (const auto& [cmd, payload] : commands)
    for (const json& args : sent) {
      auto answer = app.call(cmd, args);
      ASSERT_TRUE(answer) << cmd << " " << args.dump();
      if (payload) {
        ASSERT_TRUE(answer->reply) << cmd << " " << args.dump();
        // The dumped texts are compared, so the JSON type counts as well: a string keeps its
        // quotes.
        EXPECT_EQ(answer->reply->dump(), payload->dump()) << args.dump();
      } else {
        EXPECT_EQ(error_text(answer->reply), "database is not open") << cmd << " " << args.dump();
      }
    }
}

// A command whose answer never changes hands its kept text to a caller that
// takes it, whatever the call sends, and its value to any other caller; a
// test's override of the name answers for itself.
TEST(Dispatch, AFixedAnswerGoesAsKeptTextWhereItIsTaken) {
  TestApp app;
  // Keeps owned copies of what it is handed, so the checks don't depend on how long the view stays
  // valid.
  struct Taker final : dispatch::KeptTextTaker {
    std::vector<std::string> taken;
    void take(std::string_view text) override { taken.emplace_back(text); }
  };
  // Passes the taker along with an ordinary callback. An answer arrives by one of the two routes,
  // and the callers below check both lists to see which. Both are captured by reference, which is
  // enough because this command answers before invoke returns.
  auto invoke = [&](const json& args, Taker& taker, std::vector<dispatch::Reply>& replies) {
    dispatch::Invocation inv{"host_app_version", args, false, dispatch_test::main_window()};
    return dispatch::invoke(app.state, std::move(inv),
                            dispatch::Responder([&](dispatch::Reply r) { replies.push_back(std::move(r)); }, &taker));
  };
  for (const json& args : {json::object(), json(), json{{"x", 1}}, json("text")}) {
    Taker taker;
    std::vector<dispatch::Reply> replies;
    ASSERT_TRUE(invoke(args, taker, replies));
    EXPECT_TRUE(replies.empty()) << args.dump();
    // The kept text is finished JSON, so the quotes are part of it: seven characters for the five
    // of the version. One entry means that it was handed over once.
    EXPECT_EQ(taker.taken, std::vector<std::string>{R"("0.2.0")"}) << args.dump();
  }
  // From here to the end of the test the name has another handler. Handing out the kept text now
  // would give the old answer, so the reply has to come through the callback instead.
  dispatch::testing::ScopedHandler other("host_app_version", [](dispatch::Context&, const dispatch::json&) {
    return dispatch::Reply(dispatch::json("overridden"));
  });
  Taker taker;
  std::vector<dispatch::Reply> replies;
  ASSERT_TRUE(invoke(json::object(), taker, replies));
  EXPECT_TRUE(taker.taken.empty());
  // Stops the test before replies[0] is read from an empty list.
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(replies[0]);
  EXPECT_EQ(*replies[0], "overridden");
}

// Subsystems shorten this list as they bind their commands.
TEST(Dispatch, UnboundCommandList) {
  // One name a line, so that subsystems binding commands at once never touch the same line.
  const std::vector<std::string_view> expected = {
  };
  // With nothing in the list above, the dispatcher must report no unbound command. A table row
  // added without a binding makes this fail and shows its name.
  EXPECT_EQ(dispatch::unbound_commands(), expected);
}

// Each statement runs in a child process, so the abort and any binding made there leave this
// process's registry alone. The "threadsafe" style starts the test program afresh for the child
// instead of going on from a bare fork, which matters once runtime threads exist.
TEST(DispatchDeathTest, BindingAnUnknownNameOrTwiceAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto noop = [](dispatch::Context&, const dispatch::json&) -> dispatch::Reply { return nullptr; };
  EXPECT_DEATH(dispatch::bind("no_such_command", noop), "no_such_command is not in the command table");
  EXPECT_DEATH(dispatch::bind("Host_app_version", noop), "is not in the command table");
  // The command already has its own binding when the tests run, so one more attempt is the second.
  EXPECT_DEATH(dispatch::bind("host_app_version", noop), "host_app_version bound twice");
  auto later = [](dispatch::Context&, const dispatch::json&, dispatch::Deferred) {};
  // Plain and deferred bindings share one rule: a name bound in either way can't be bound in the
  // other.
  EXPECT_DEATH(dispatch::bind_deferred("host_app_version", later), "host_app_version bound twice");
  EXPECT_DEATH(dispatch::bind_deferred("no_such_command", later), "no_such_command is not in the command table");
  // An answer is kept only for a sync command without parameters, and once.
  EXPECT_DEATH(dispatch::keep_answer_text("pet_set_scale", "1"), "pet_set_scale takes arguments or runs aside");
  // This command meets the conditions for a kept answer but already has one, so a different text
  // must not replace it silently.
  EXPECT_DEATH(dispatch::keep_answer_text("host_app_version", R"("x")"), "host_app_version kept twice");
}

// Uses Deferred directly, without the dispatcher, so the command names passed here serve just as
// labels for error texts.
TEST(DeferredAnswer, AnswersExactlyOnceFromAnyThread) {
  {  // The first answer wins, whichever copy gives it; the rest are dropped.
    dispatch_test::Collector c;
    dispatch::Deferred d(c.responder(), "git_status");
    auto copy = d;
    // Joining at once puts "first" ahead of "second", so the result doesn't depend on how the
    // threads are scheduled. The copy shares its state with d, which is why d.answer is dropped.
    std::thread([copy] { copy.answer(json("first")); }).join();
    d.answer(json("second"));
    EXPECT_TRUE(d.answered());
    ASSERT_TRUE(c.wait());
    EXPECT_EQ(*c.wait()->reply, "first");
    // The Collector would keep the later of two answers, so the value and the count together show
    // that the second was dropped and not merely late.
    EXPECT_EQ(c.count(), 1);
  }
  {  // Dropped without an answer: the caller still hears once.
    dispatch_test::Collector c;
    { dispatch::Deferred d(c.responder(), "git_diff"); }
    // The inner scope destroys the sole Deferred, and that is what sends this error. Otherwise the
    // caller would wait for an answer that can't come.
    EXPECT_EQ(error_text(c.wait()->reply), "command git_diff ended without an answer");
    EXPECT_EQ(c.count(), 1);
  }
  {  // Blocking work answers from the pool; a failed task answers its description.
    // Three collectors, one for each outcome: a value, an exception with a text, and a thrown
    // value mapped by the caller.
    dispatch_test::Collector ok, failed, mapped;
    auto caller = std::this_thread::get_id();
    dispatch::answer_blocking(dispatch::Deferred(ok.responder(), "a"), [] { return dispatch::Reply(json(7)); });
    dispatch::answer_blocking(dispatch::Deferred(failed.responder(), "b"),
                              []() -> dispatch::Reply { throw std::runtime_error("scan exploded"); });
    // The thrown 5 is not a std::exception and has no text, so the description is just "task
    // failed", without a colon. The last function turns that description into the reply, here a
    // success holding an array, where the default is an error.
    dispatch::answer_blocking(
        dispatch::Deferred(mapped.responder(), "c"), []() -> dispatch::Reply { throw 5; },
        [](std::string why) { return dispatch::Reply(json::array({why})); });
    auto a = ok.wait();
    ASSERT_TRUE(a);
    EXPECT_EQ(*a->reply, 7);
    EXPECT_NE(a->thread, caller);
    EXPECT_EQ(error_text(failed.wait()->reply), "task failed: scan exploded");
    EXPECT_EQ(*mapped.wait()->reply, json::array({"task failed"}));
    // Read after all three have answered: neither a failure nor the mapping may lead to a second
    // answer.
    for (auto* c : {&ok, &failed, &mapped}) EXPECT_EQ(c->count(), 1);
  }
}

// Whole numbers keep a ".0" so that they read as floats. Plain digits serve up to
// 1234567890123456.0 and down to 0.00001, while 1e16 and 1e-6 switch to an exponent. 2^64 is
// written 1.8446744073709552e19, the fewest digits that read back as the same double, and the
// argument errors quote this form.
TEST(JsonDescribe, FloatsUseTheShortestRoundTripText) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"}, {1.5, "1.5"}, {-0.25, "-0.25"}, {0.0, "0.0"}, {1e21, "1e21"}, {1e16, "1e16"},
      {1234567890123456.0, "1234567890123456.0"}, {0.0001, "0.0001"}, {0.00001, "0.00001"}, {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"}, {18446744073709551616.0, "1.8446744073709552e19"}, {4294967296.5, "4294967296.5"},
  };
  for (auto& [v, text] : cases) EXPECT_EQ(util::format_float_shortest(v), text) << v;
}

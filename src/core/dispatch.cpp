// The dispatcher: finds a command in the table, reads its arguments the way the
// front end has always had them checked, and runs the bound handler on the
// calling thread (sync) or in a runtime task (async).
#include "core/dispatch.hpp"

#include <fmt/format.h>

#include "core/command_table.hpp"
#include "core/dispatch_registry.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "platform/windows.hpp"
#include "util/json_describe.hpp"
#include "util/diag.hpp"

namespace dispatch {

namespace {

using util::invalid_type;

// The first element that is not a string decides the message; an empty array passes.
std::optional<std::string> check_strings(const json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  for (const json& e : v)
    if (!e.is_string()) return invalid_type(e, "a string");
  return std::nullopt;
}

// Accepts a variant in two forms, the plain text "a" or the single-key object {"a": null}. Names
// are compared exactly, so a difference in case makes an unknown variant.
std::optional<std::string> check_enum(const json& v, const Param& p) {
  const auto vs = p.variants();
  auto expected_variants = [&] {
    if (vs.empty()) return std::string("there are no variants");
    if (vs.size() == 1) return fmt::format("expected `{}`", vs[0]);
    if (vs.size() == 2) return fmt::format("expected `{}` or `{}`", vs[0], vs[1]);
    std::string out = "expected one of ";
    // The index test puts the separator before each name but the first: three variants a, b and c
    // give "expected one of `a`, `b`, `c`".
    for (std::size_t i = 0; i < vs.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", vs[i]);
    return out;
  };
  auto known = [&](const std::string& s) {
    return std::find(vs.begin(), vs.end(), s) != vs.end();
  };
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (known(s)) return std::nullopt;
    return fmt::format("unknown variant `{}`, {}", s, expected_variants());
  }
  if (v.is_object()) {
    // The externally tagged form {"variant": null} names a variant as well.
    if (v.size() != 1) return std::string("invalid value: map, expected map with a single key");
    // The size test above guarantees exactly one entry, so begin() can be dereferenced; an empty
    // object has already been refused.
    auto only = v.begin();
    const std::string& key = only.key();
    const json& inner = only.value();
    if (!known(key)) return fmt::format("unknown variant `{}`, {}", key, expected_variants());
    if (!inner.is_null()) return invalid_type(inner, "unit variant");
    return std::nullopt;
  }
  return invalid_type(v, "string or map");
}

// Why `v` does not have the parameter's type; nullopt when it does.
std::optional<std::string> check_type(const json& v, const Param& p) {
  switch (p.type) {
    case ArgType::String:
      return v.is_string() ? std::nullopt : std::optional(invalid_type(v, "a string"));
    case ArgType::Boolean:
      return v.is_boolean() ? std::nullopt : std::optional(invalid_type(v, "a boolean"));
    case ArgType::Number:
      // Any JSON number passes, 3 as well as 3.5; the integer types below go through a range check
      // instead.
      return v.is_number() ? std::nullopt : std::optional(invalid_type(v, "f64"));
    case ArgType::U16: return util::check_integer(v, 0, 0xffff, "u16");
    case ArgType::I32: return util::check_integer(v, INT32_MIN, INT32_MAX, "i32");
    case ArgType::U32: return util::check_integer(v, 0, UINT32_MAX, "u32");
    case ArgType::I64: return util::check_integer(v, INT64_MIN, INT64_MAX, "i64");
    case ArgType::U64: return util::check_integer(v, 0, UINT64_MAX, "u64");
    case ArgType::Strings: return check_strings(v);
    case ArgType::StringMap:
      // Iterating a JSON object yields its values, so the loop tests those; the keys are text by
      // nature.
      if (!v.is_object()) return invalid_type(v, "a map");
      for (const json& e : v)
        if (!e.is_string()) return invalid_type(e, "a string");
      return std::nullopt;
    case ArgType::Any: return std::nullopt;
    // Only the outer shape is tested for records: an object with missing or mistyped fields passes
    // here and is left to whatever reads it later.
    case ArgType::Record:
      return v.is_object() ? std::nullopt : std::optional(invalid_type(v, "struct " + std::string(p.record())));
    case ArgType::RecordArray:
      if (!v.is_array()) return invalid_type(v, "a sequence");
      for (const json& e : v)
        if (!e.is_object()) return invalid_type(e, "struct " + std::string(p.record()));
      return std::nullopt;
    case ArgType::Enum: return check_enum(v, p);
  }
  return std::nullopt;
}

// A web-view window: the caller's window exists and holds no web view of another label.
bool is_webview_window(const app::AppState& state, const Caller& caller) {
  if (caller.window_label.empty() || !state.windows) return false;
  auto window = state.windows->get(caller.window_label);
  if (!window || window->destroyed) return false;
  // A window without child web views passes, as does one whose only children carry the window's
  // own label.
  for (const auto& label : window->child_webviews)
    if (label != caller.window_label) return false;
  return true;
}

// Walks the parameters in the table's order and returns the first failure. Keys in `args` that the
// table does not declare are never looked at, so they raise no error.
std::optional<std::string> check_arguments(const app::AppState& state, const CommandSpec& spec,
                                           const Invocation& inv, const json& args) {
  for (const Param& p : spec.params) {
    if (p.from_shell) {
      // Values supplied by the shell are not looked up in `args`, so this branch comes before the
      // payload test: a command with only such parameters can still be called with raw bytes.
      if (p.shell == ShellValue::Webview && !is_webview_window(state, inv.caller))
        return std::string("current webview is not a WebviewWindow");
      continue;
    }
    auto prefix = [&] { return fmt::format("invalid args `{}` for command `{}`: ", p.key(), spec.name); };
    // A bytes payload has no keys, so the first parameter expected from the caller fails the call,
    // even an optional one.
    if (inv.bytes_payload)
      return prefix() + fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    spec.name, p.key());
    auto it = args.find(p.key());
    if (it == args.end()) {
      if (p.optional) continue;
      return prefix() + fmt::format("command {} missing required key {}", spec.name, p.key());
    }
    // For an optional parameter null counts as absent. For a required one it goes on to the type
    // check, where ArgType::Any still lets it through.
    if (p.optional && it->is_null()) continue;
    if (auto why = check_type(*it, p)) return prefix() + *why;
  }
  return std::nullopt;
}

void run_command(app::AppState& state, const BoundRow& row, const Invocation& inv, const Responder& respond) {
  const CommandSpec& spec = *row.spec;
  static const json empty = json::object();
  const json& given = inv.args.get();
  // Arguments that are not an object are read as an empty one, so the caller hears of a missing
  // required key rather than of a wrong type.
  const json* object = given.is_object() ? &given : &empty;
  if (auto err = check_arguments(state, spec, inv, *object)) return respond(error(std::move(*err)));
  // An override comes back from bound_of first, so it also displaces a deferred handler on the
  // same row; `deferred` is consulted only when there is no plain handler.
  const Handler* bound = bound_of(row);
  const DeferredHandler* deferred = bound ? nullptr : row.deferred;
  if (!bound && !deferred) return respond(error(fmt::format("command {} is not available yet", spec.name)));
  // The kept text is the bound handler's answer; a test's override answers for itself.
  if (row.kept && bound == row.bound)
    if (KeptTextTaker* taker = respond.kept_text()) return taker->take(*row.kept);
  // An enumeration given in its tagged form {"variant": null} reaches the handler
  // as the plain text, so a record reader meets one form of every enumeration.
  std::optional<json> normalised;
  // Runs after check_arguments, which has made sure that an object given for an enumeration has
  // one known key with a null value. {"mode": {"a": null}} thus becomes {"mode": "a"}. The
  // arguments are copied at the first such value only, and `it` keeps pointing into the untouched
  // original.
  for (const Param& p : spec.params) {
    if (p.from_shell || p.type != ArgType::Enum) continue;
    auto it = object->find(p.key());
    if (it == object->end() || !it->is_object()) continue;
    if (!normalised) normalised = *object;
    (*normalised)[p.key()] = it->begin().key();
  }
  const json& args = normalised ? *normalised : *object;
  Context ctx{state, inv.caller, spec.name};
  auto threw = [&](const char* what) {
    diag::error(diag::Component::dispatch, "command {} threw: {}", spec.name, what);
  };
  if (deferred) {
    // The handler gets a copy that shares this answer. If it answers and then throws, the answer
    // sent from the catch blocks below is dropped, so the caller still gets just one.
    Deferred answer(respond, spec.name);
    try {
      (*deferred)(ctx, args, answer);
    } catch (const std::exception& e) {
      threw(e.what());
      answer.answer(error(e.what()));
    } catch (...) {
      answer.answer(error(fmt::format("command {} failed", spec.name)));
    }
    return;
  }
  // An override runs from a copy, as it may end meanwhile; a bound handler stays.
  std::optional<Handler> held;
  if (handlers_overridden()) held = *bound;
  const Handler& handler = held ? *held : *bound;
  // Made in place from the handler's answer: no empty reply assigned over.
  Reply reply = [&]() -> Reply {
    try {
      return handler(ctx, args);
    } catch (const std::exception& e) {
      threw(e.what());
      return error(e.what());
    } catch (...) {
      return error(fmt::format("command {} failed", spec.name));
    }
  }();
  // Called outside the try blocks: an exception thrown while delivering the reply is not mistaken
  // for the handler's and answered a second time.
  respond(std::move(reply));
}

}  // namespace

// Nothing is answered for an unknown name, and neither argument has been moved from by then, so
// the caller can still use its responder.
bool invoke(app::AppState& state, Invocation&& invocation, Responder&& responder) {
  const BoundRow* row = find_row(invocation.cmd);
  if (!row) return false;
  if (row->spec->mode == Mode::Sync) {
    run_command(state, *row, invocation, responder);
  } else {
    // The task owns the invocation and the responder, as the caller's objects may be gone when it
    // runs. `state` is held by reference and must outlive the task. Argument checks and the choice
    // of handler also happen inside the task, so their errors arrive through the responder, after
    // invoke has returned true.
    runtime::spawn([&state, row, inv = std::move(invocation), respond = std::move(responder)] {
      run_command(state, *row, inv, respond);
    });
  }
  return true;
}

// A sync command with a deferred handler yields false: its handler runs during the call, but the
// answer may come later through a kept copy of the responder. An unknown name yields false too.
bool answers_before_return(std::string_view name) {
  const BoundRow* row = find_row(name);
  return row && row->spec->mode == Mode::Sync && !row->deferred;
}

}  // namespace dispatch


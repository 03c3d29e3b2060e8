// The command dispatcher's binding surface. The command table (names, modes and
// argument shapes) lives in the dispatcher; each subsystem binds its commands
// from its own commands.cpp with bind_command (core/bind_command.hpp), whose
// record reader sees arguments already checked against the table.
#pragma once
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/inline_text.hpp"
#include "util/result.hpp"
#include "util/strict_json.hpp"

namespace app { struct AppState; }

namespace dispatch {

// Ordered, so records keep the key order their owners define on the wire.
using json = nlohmann::ordered_json;

// Who is calling. Handlers that check a plugin's or a device's rights use this,
// never an id passed as an argument.
struct Caller {
  enum class Kind { App, Preview, PluginPage, RemoteDevice, Internal };
  Kind kind = Kind::Internal;
  std::string window_label;  // the calling window ("main", ...), empty when none
  std::string plugin_id;     // set for Kind::PluginPage
  std::string device_id;     // set for Kind::RemoteDevice
};

// Success carries the JSON answer; failure the error value (usually a string).
using Reply = util::Expected<json, json>;

inline std::unexpected<json> error(std::string message) {
  return std::unexpected<json>(json(std::move(message)));
}

// A value as its answer: a record through its own `json to_json(const T&)` when it
// has one (found by argument-dependent lookup), anything else as nlohmann
// converts it (texts, numbers, lists, records with `to_json(json&, const T&)`).
template <class T>
json answer_json(const T& value) {
  if constexpr (requires { { to_json(value) } -> std::convertible_to<json>; }) return to_json(value);
  else return json(value);
}

// A body's outcome as a reply: the value as answer_json makes it (null for a
// bare success), a failure's message as the error.
template <class T>
Reply reply_of(const util::Result<T>& result) {
  if (!result) return error(result.error());
  if constexpr (std::is_void_v<T>) return json(nullptr);
  else return answer_json(*result);
}
// The same for a value the JSON library converts itself (a record with a
// `to_json(json&, const T&)`, a list of them, a JSON value).
template <class T>
Reply json_reply_of(const util::Result<T>& result) {
  if (!result) return error(result.error());
  if constexpr (std::is_void_v<T>) return json(nullptr);
  else return json(*result);
}
// A body that answers nothing: null on success.
inline Reply reply_of(const util::Result<void>& status) {
  if (!status) return error(status.error());
  return json(nullptr);
}

struct Context {
  app::AppState& state;
  const Caller& caller;
  std::string_view command;
};

// The argument object as the table checked it (an enumeration in its plain text form).
using Handler = std::function<Reply(Context&, const json& args)>;

// A call's arguments. The empty object nearly every call carries is held as
// no value and read as one shared empty object: a call read on one thread and
// run on another then allocates none for it, and frees none across threads.
class Arguments {
 public:
  Arguments() = default;  // the empty object
  // Any value a json is made from, as the plain json it replaces took.
  template <class V>
    requires(!std::same_as<std::remove_cvref_t<V>, Arguments> && std::constructible_from<json, V &&>)
  Arguments(V&& value) : value_(std::forward<V>(value)), given_(true) {}
  Arguments(json::initializer_list_t init) : value_(init), given_(true) {}
  // What the caller wrote: the empty object when held as none.
  const json& get() const {
    static const json empty = json::object();
    return given_ ? value_ : empty;
  }
  // Back to the empty object, the value given let go.
  void reset() {
    if (!std::exchange(given_, false)) return;
    value_ = json();
  }

 private:
  json value_;
  bool given_ = false;
};

// What the shell hands the dispatcher for every own command it admitted.
struct Invocation {
  // Held in place: a call's name goes from the thread that read it to the one
  // that runs it without an allocation of its own.
  util::InlineText cmd;
  Arguments args;  // the argument object
  bool bytes_payload = false;  // the call carried raw bytes instead of JSON
  Caller caller;
};

// Takes an answer given as JSON text the dispatcher keeps for the process,
// written as it is. Offered only by a caller that writes the answer while the
// call runs; the text lives as long as the process.
class KeptTextTaker {
 public:
  virtual void take(std::string_view json_text) = 0;

 protected:
  ~KeptTextTaker() = default;
};

// Takes exactly one answer. Called on whichever thread finished the command.
// A caller that writes the answer before the call returns may offer a taker
// of kept text besides: a command whose answer is kept then answers with its
// text, and no value is made, written or freed for it.
class Responder {
 public:
  Responder() = default;
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, Responder> && std::is_invocable_v<F&, Reply>)
  Responder(F&& reply) : reply_(std::forward<F>(reply)) {}
  template <class F>
    requires std::is_invocable_v<F&, Reply>
  Responder(F&& reply, KeptTextTaker* kept) : reply_(std::forward<F>(reply)), kept_(kept) {}

  void operator()(Reply reply) const { reply_(std::move(reply)); }
  explicit operator bool() const { return static_cast<bool>(reply_); }
  // Null unless the caller writes the answer before the call returns.
  KeptTextTaker* kept_text() const { return kept_; }

 private:
  std::function<void(Reply)> reply_;
  KeptTextTaker* kept_ = nullptr;
};

// The dispatcher (lib::invoke_handler forwards here). True when the name is one of
// the command table's; the command has then answered (sync) or a task that will
// answer was started (async). False for any other name, without answering: the
// shell then answers "Command <name> not found". A sync command runs on the
// invocation where it is, which the caller keeps (and frees where it likes);
// an async one takes it.
bool invoke(app::AppState& state, Invocation&& invocation, Responder&& responder);
// Whether invoke answers a call of `name` before it returns and keeps no copy
// of its responder: a sync command with a plain handler, never a deferred one.
bool answers_before_return(std::string_view name);

// Binds a handler to a name of the command table. Binding a name the table
// does not know, or binding twice, aborts at start-up: both are programming errors.
void bind(std::string_view name, Handler handler);
// Keeps the JSON text of the one answer the bound handler of `name` ever
// gives (a sync command without parameters): a caller offering a taker of
// kept text gets that text in place of the handler's value. Aborts at
// start-up for any other command, or when kept twice.
void keep_answer_text(std::string_view name, std::string json_text);

// The deferred answer: a command that answers later, from whichever thread ends
// its work, instead of by returning. An async command that waited on blocking
// work would hold a runtime worker meanwhile, and there are only as many workers
// as processors (the event sinks flush on them too).
//
// Copies share one answer: the first `answer` is delivered, later ones are
// dropped. When the last copy goes without an answer (a task the runtime never
// ran, a handler that forgot), the command answers that it ended unanswered, so
// the caller is never left waiting.
class Deferred {
 public:
  Deferred(Responder responder, std::string_view command);
  void answer(Reply reply) const;
  bool answered() const;
  std::string_view command() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Runs before the command's work is handed off: the context and arguments are
// valid only during the call, so the handler copies what the work needs.
using DeferredHandler = std::function<void(Context&, const json& args, Deferred)>;
void bind_deferred(std::string_view name, DeferredHandler handler);

// Runs `work` on the runtime's blocking pool and answers its reply. An exception
// escaping it answers the failed task's description ("task failed: ..."), or
// what `on_failure` makes of that description when given.
void answer_blocking(Deferred deferred, std::function<Reply()> work,
                     std::function<Reply(std::string description)> on_failure = {});

// A row of the remote dispatcher: reads its record from the request's `args`
// (any JSON value, null when absent) and runs the body the desktop command
// runs. The remote dispatcher calls it on the blocking pool, so a body may
// block; the name need not be a desktop name.
using RemoteHandler =
    std::function<Reply(app::AppState&, const Caller&, const util::strict_json::Value& args)>;
void bind_remote(std::string_view name, RemoteHandler handler);
const RemoteHandler* find_remote(std::string_view name);
// A row whose body answers at once from what the process holds, and never
// waits on files, the database, processes or the network: the remote
// dispatcher runs it on the thread that read the call.
void bind_remote_at_once(std::string_view name, RemoteHandler handler);

// A bound row as the remote dispatcher runs it.
struct CommandSpec;
struct RemoteRow {
  RemoteHandler handler;
  bool at_once = false;
  const CommandSpec* spec = nullptr;  // the table's command the row stands for
};
const RemoteRow* find_remote_row(std::string_view name);

// A remote row's record: the body runs with it, or the call fails with
// "invalid args: " and the reader's message.
Reply invalid_args(const util::strict_json::Error& error);
template <class T, class F>
Reply with_args(util::strict_json::Read<T> read, F body) {
  if (!read) return invalid_args(read.error());
  return body(*read);
}

struct RemoteBinder {
  RemoteBinder(std::string_view name, RemoteHandler handler) { bind_remote(name, std::move(handler)); }
};
struct RemoteAtOnceBinder {
  RemoteAtOnceBinder(std::string_view name, RemoteHandler handler) { bind_remote_at_once(name, std::move(handler)); }
};

}  // namespace dispatch

#define ORVANE_BIND_CAT2(a, b) a##b
#define ORVANE_BIND_CAT(a, b) ORVANE_BIND_CAT2(a, b)
// ORVANE_REMOTE_BIND("list_workspaces", [](app::AppState& s, const dispatch::Caller&, const util::strict_json::Value& args) -> dispatch::Reply {...});
#define ORVANE_REMOTE_BIND(name, ...) \
  static const ::dispatch::RemoteBinder ORVANE_BIND_CAT(orvane_binder_, __COUNTER__){name, __VA_ARGS__}
// The same for a row that answers at once (bind_remote_at_once).
#define ORVANE_REMOTE_BIND_AT_ONCE(name, ...) \
  static const ::dispatch::RemoteAtOnceBinder ORVANE_BIND_CAT(orvane_binder_, __COUNTER__){name, __VA_ARGS__}

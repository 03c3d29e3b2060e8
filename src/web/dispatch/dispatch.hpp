// The remote dispatcher: the commands a remote browser may call, each run by
// the row its owner registered with ORVANE_REMOTE_BIND.
#pragma once
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.hpp"
#include "core/runtime.hpp"
#include "util/result.hpp"

namespace web::dispatch {

// The desktop dispatcher's names, seen from inside this namespace.
using ::dispatch::Caller;
using ::dispatch::Context;
using ::dispatch::Deferred;
using ::dispatch::Reply;
using ::dispatch::answer_blocking;
using ::dispatch::error;
using ::dispatch::json;

// The names a remote browser may call: the command table's remote column, in its order.
const std::vector<std::string_view>& remote_names();
// Remote names without a registered row.
std::vector<std::string_view> unbound_remote_names();

// Runs `cmd` with `args` and hands the outcome to `done`, from the blocking
// pool; no thread waits meanwhile. Given a lane (a session's own), the body
// takes its turn on the pool with other lanes' work.
void dispatch(app::AppState& state, const Caller& caller, std::string cmd, util::strict_json::Value args,
              std::function<void(Reply)> done, const std::shared_ptr<runtime::BlockingLane>& lane = nullptr);

// The row that runs a call of `cmd`; without one, the answer the call gets
// ("unknown command", "not available yet").
util::Expected<const ::dispatch::RemoteRow*, Reply> find_row(std::string_view cmd);
// Runs `row` on this thread; what it throws is its error answer. A row that
// is not at_once may block, and belongs on the blocking pool.
Reply run_row(const ::dispatch::RemoteRow& row, app::AppState& state, const Caller& caller,
              const util::strict_json::Value& args);

}  // namespace web::dispatch

// Command binding of the session deletion: it removes files and runs a
// transaction (and at times a whole scan pass), so it answers from the
// blocking pool.
#include "core/bind_command.hpp"
#include "history/args.hpp"
#include "history/deletion.hpp"

namespace history {
namespace {

[[maybe_unused]] const bool deletion_commands_bound = [] {
  dispatch::bind_command_blocking("delete_session", read_engine_session_args,
                                  [](const dispatch::Scope& s, const EngineSessionArgs& a) {
                                    return reader::delete_session(s.state, a.engine, a.session_id);
                                  });
  return true;
}();

}  // namespace
}  // namespace history

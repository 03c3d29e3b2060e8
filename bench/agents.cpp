// The agents' history rules, registered before any benchmark runs, as the
// application's set-up registers them.
#include "history/agents/install.hpp"

namespace {

const bool installed = [] {
  history::install_agents();
  return true;
}();

}  // namespace

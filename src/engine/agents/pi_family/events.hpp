// pi and oh-my-pi in RPC mode: each whole standard-output line mapped to
// engine records by itself (no state between lines).
#pragma once
#include <string_view>
#include <vector>

#include "engine/run/record.hpp"

namespace engine::pi_family {

// The entry for every whole line (after chunk reassembly): omp's reply to a
// compact command, else handle_event_line.
void handle_stdout_line(std::string_view engine, std::string_view line, std::vector<EngineRecord>& out);
// Zero, one or several records for one event line.
void handle_event_line(std::string_view line, std::vector<EngineRecord>& out);

}  // namespace engine::pi_family

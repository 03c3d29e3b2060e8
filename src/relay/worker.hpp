// The relay Worker's source, compiled in from src/relay/worker.js: deployment
// uploads these exact bytes and the deploy pack stores them.
#pragma once
#include <string_view>

namespace relay {
extern const std::string_view WORKER_SOURCE;
}

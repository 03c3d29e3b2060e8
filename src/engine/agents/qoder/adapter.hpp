// The adapters of the two Qoder engines (international and CN): runs are ACP
// host sessions, never a child command of their own.
#pragma once
#include <memory>

#include "engine/run/adapter.hpp"

namespace engine::qoder {

std::unique_ptr<EngineAdapter> new_qoder_adapter();
std::unique_ptr<EngineAdapter> new_qoder_cn_adapter();

}  // namespace engine::qoder

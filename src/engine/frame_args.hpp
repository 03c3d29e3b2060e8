// The argument record of the command that records an accepted internal frame.
#pragma once
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/strict_json.hpp"

namespace engine {

struct RecordAcceptedFrameArgs {
  std::string engine;
  std::string session_id;
  std::string frame;
  std::string workspace_path;
};

util::strict_json::Read<RecordAcceptedFrameArgs> read_record_accepted_frame_args(const util::strict_json::Value& v);
// From JSON text (errors carry the line and column).
util::Result<RecordAcceptedFrameArgs> parse_record_accepted_frame_args(std::string_view text);

}  // namespace engine

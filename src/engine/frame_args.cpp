/*
 * Reads the argument record from strict JSON in two stages: text becomes a value, then the value
 * becomes the struct. Both stages hand errors back as results.
 */
#include "engine/frame_args.hpp"

#include <array>

namespace engine {

namespace sj = util::strict_json;

sj::Read<RecordAcceptedFrameArgs> read_record_accepted_frame_args(const sj::Value& v) {
  static const sj::FieldTable table{"engine", "sessionId", "frame", "workspacePath"};
  RecordAcceptedFrameArgs out;
  // Index i must mean the same field here as in the table above: slot 1 receives "sessionId".
  // Reordering one list alone would swap values silently.
  std::array<std::string*, 4> slots{&out.engine, &out.session_id, &out.frame, &out.workspace_path};
  auto seen = sj::read_fields(v, table, "struct RecordAcceptedFrameArgs",
                              [&](std::size_t i, const sj::Value& f) -> sj::Read<void> {
                                auto text = sj::read_string(f);
                                if (!text) return std::unexpected(std::move(text).error());
                                *slots[i] = std::move(*text);
                                return {};
                              });
  if (!seen) return std::unexpected(std::move(seen).error());
  // All four fields are required; the first absent one in table order is reported.
  for (std::size_t i = 0; i < table.size(); ++i)
    if (!(*seen)[i]) return std::unexpected(sj::missing_field(v, table.name(i)));
  return out;
}

util::Result<RecordAcceptedFrameArgs> parse_record_accepted_frame_args(std::string_view text) {
  auto value = sj::parse(text);
  if (!value) return util::fail(value.error().render());
  return sj::to_result(read_record_accepted_frame_args(*value));
}

}  // namespace engine

// The argument records of the computer-use tools. Each record is a table of
// fields, and that one table yields both the schema the agent reads and the
// parser its arguments go through, so the two cannot drift apart.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace computer_use::mcp {

using json = nlohmann::ordered_json;

enum class FieldType { F64, I32, U32, U64, Usize, String, Bool, Actions };
enum class Presence { Required, Optional, Defaulted };

struct FieldSpec {
  std::string_view name;
  FieldType type;
  Presence presence;
  std::string_view description;  // empty for the steps' fields
};

struct RecordSpec {
  std::string_view name;
  std::vector<FieldSpec> fields;
};

const RecordSpec& screenshot_params();
const RecordSpec& point_params();
const RecordSpec& optional_point_params();
const RecordSpec& drag_params();
const RecordSpec& scroll_params();
const RecordSpec& type_params();
const RecordSpec& key_params();
const RecordSpec& wait_params();
const RecordSpec& element_ref_params();
const RecordSpec& set_value_params();
const RecordSpec& sequence_params();
// All eleven, for the schema check.
std::vector<const RecordSpec*> all_records();

enum class StepKind { LeftClick, RightClick, DoubleClick, MouseMove, Drag, Scroll, Type, Key, Wait };

struct SequenceAction;

// A parsed record: every field's value (null when an optional field is not given).
class Fields {
 public:
  Fields() = default;
  explicit Fields(json values) : values_(std::move(values)) {}
  double f64(std::string_view name) const;
  std::optional<double> opt_f64(std::string_view name) const;
  std::int32_t i32(std::string_view name) const;
  std::uint64_t u64(std::string_view name) const;
  std::optional<std::uint32_t> opt_u32(std::string_view name) const;
  std::optional<bool> opt_bool(std::string_view name) const;
  const std::string& str(std::string_view name) const;
  std::vector<SequenceAction> actions;

 private:
  const json& at(std::string_view name) const;
  json values_ = json::object();
};

struct SequenceAction {
  StepKind kind;
  Fields fields;
};

// The published input schema of a record, built once per process.
const json& input_schema(const RecordSpec& record);
// The schema of a record as generated; nothing is cached.
json generate_schema(const RecordSpec& record);
// Why the record's schema cannot be a tool's input schema, if it cannot.
std::optional<std::string> check_input_schema(const RecordSpec& record, const json& schema);

// The arguments read into the record; the failure text is the parser's, without a prefix.
util::Result<Fields> parse_record(const RecordSpec& record, const json& arguments);
// One element of `actions`.
util::Result<SequenceAction> parse_action(const json& element);

}  // namespace computer_use::mcp

/*
 * Holds the field tables of the tool arguments and derives both the JSON schemas and the parsers
 * from them. For the schema, generate_schema walks a record's fields and input_schema caches the
 * result. For a call, parse_record hands the arguments to read_fields, which checks each known
 * value with check_value and fills in what was left out; a list of steps goes on from there to
 * parse_action, which comes back to read_fields for steps in object form. The typed getters of
 * Fields rely on those checks having passed.
 */
#include "computer_use/tool_params.hpp"

#include <array>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "util/json_describe.hpp"

namespace computer_use::mcp {
namespace {

using F = FieldType;
using P = Presence;

constexpr std::string_view kDisplayFromList = "Display id from `list_displays`; omit for the primary display.";
constexpr std::string_view kDisplayFollowUp = "Display id used for the follow-up screenshot; omit for primary.";
constexpr std::string_view kState = "state_id from get_app_state (e.g. \"s3\"); a stale id is refused.";
constexpr std::string_view kRef = "Element ref from the tree \u2014 the number in brackets, e.g. [4].";
constexpr std::string_view kClickTarget = "Click target in screenshot pixels; omit both to click in place.";
constexpr std::string_view kSchemaUri = "https://json-schema.org/draft/2020-12/schema";

// One kind of step. `tag` is what the JSON carries in "type", while `name` only shows up in the
// length error of parse_action. The order of `fields` is part of the format, because the array
// form of a step is read by position.
struct VariantSpec {
  StepKind kind;
  std::string_view name;
  std::string_view tag;
  std::vector<FieldSpec> fields;
  std::string_view description;
};

// Step fields are required and have no description, so field_schema leaves that key out. The views
// are kept as given and need text that lives as long as the table, such as literals.
FieldSpec step_field(std::string_view name, FieldType type) { return {name, type, P::Required, {}}; }

// A new step goes here and in StepKind, and its tag also in the error text of find_variant, which
// is written out by hand. The order of this table is the order of `oneOf` in the schema.
const std::vector<VariantSpec>& variants() {
  static const std::vector<VariantSpec> all = [] {
    auto point = [] { return std::vector{step_field("x", F::F64), step_field("y", F::F64)}; };
    return std::vector<VariantSpec>{
        {StepKind::LeftClick, "LeftClick", "left_click", point(), "Left-click at (x, y)."},
        {StepKind::RightClick, "RightClick", "right_click", point(), "Right-click at (x, y)."},
        {StepKind::DoubleClick, "DoubleClick", "double_click", point(), "Double-click at (x, y)."},
        {StepKind::MouseMove, "MouseMove", "mouse_move", point(), "Move the cursor to (x, y)."},
        {StepKind::Drag, "Drag", "drag",
         {step_field("from_x", F::F64), step_field("from_y", F::F64), step_field("to_x", F::F64),
          step_field("to_y", F::F64)},
         "Drag from one point to another."},
        {StepKind::Scroll, "Scroll", "scroll", {step_field("delta_x", F::I32), step_field("delta_y", F::I32)},
         "Scroll at the current position; positive delta_y scrolls down."},
        {StepKind::Type, "Type", "type", {step_field("text", F::String)}, "Type text at the current focus."},
        {StepKind::Key, "Key", "key", {step_field("key", F::String)},
         "Press a key or chord, e.g. \"enter\", \"cmd+v\"."},
        {StepKind::Wait, "Wait", "wait", {step_field("ms", F::U64)}, "Wait for the UI to settle (max 10000 ms)."},
    };
  }();
  return all;
}

constexpr std::string_view kUnionDescription =
    "One step of a `sequence` call. Coordinates are screenshot pixels,\nsame as the single-action tools.";

// The unsigned types get a minimum of 0, but their upper limits appear only as a format name;
// check_value is what enforces them.
json type_schema(FieldType type) {
  switch (type) {
    case F::F64: return {{"type", "number"}, {"format", "double"}};
    case F::I32: return {{"type", "integer"}, {"format", "int32"}};
    case F::U32: return {{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}};
    case F::U64: return {{"type", "integer"}, {"format", "uint64"}, {"minimum", 0}};
    case F::Usize: return {{"type", "integer"}, {"format", "uint"}, {"minimum", 0}};
    case F::String: return {{"type", "string"}};
    case F::Bool: return {{"type", "boolean"}};
    // The reference resolves only inside a schema that has `$defs`, which generate_schema adds
    // when a record has a field of this type.
    case F::Actions: return {{"type", "array"}, {"items", {{"$ref", "#/$defs/SequenceAction"}}}};
  }
  return json::object();
}

// Mirrors what read_fields accepts: an optional field may be null, so display_id becomes type
// ["integer", "null"], and a defaulted one announces the same 0 that is filled in when it is
// missing.
json field_schema(const FieldSpec& field) {
  json schema = type_schema(field.type);
  if (field.presence == P::Optional) schema["type"] = json::array({schema["type"], "null"});
  if (field.presence == P::Defaulted) schema["default"] = 0;
  if (!field.description.empty()) schema["description"] = field.description;
  return schema;
}

json union_schema() {
  json one_of = json::array();
  for (auto& v : variants()) {
    json properties = json::object();
    json required = json::array({"type"});
    for (auto& f : v.fields) {
      properties[std::string(f.name)] = field_schema(f);
      required.push_back(f.name);
    }
    // The constant tag keeps the alternatives apart: left_click and right_click have the same x
    // and y, and without it one value would match several branches, which `oneOf` forbids.
    properties["type"] = {{"type", "string"}, {"const", v.tag}};
    one_of.push_back(
        {{"type", "object"}, {"properties", properties}, {"required", required}, {"description", v.description}});
  }
  return {{"oneOf", one_of}, {"description", kUnionDescription}};
}

std::string found_wanted(const json& value, std::string_view wanted) {
  return util::invalid_type(nlohmann::json(value), wanted);
}

// The value checked against the field's type; nullopt when it fits.
std::optional<std::string> check_value(const FieldSpec& field, const json& value, std::vector<SequenceAction>* actions) {
  nlohmann::json plain(value);
  switch (field.type) {
    // Integers count as numbers here: 5 passes and Fields::f64 later gives 5.0.
    case F::F64:
      if (value.is_number()) return std::nullopt;
      return util::invalid_type(plain, "f64");
    case F::I32:
      return util::check_integer(plain, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max(), "i32");
    case F::U32: return util::check_integer(plain, 0, std::numeric_limits<std::uint32_t>::max(), "u32");
    case F::U64: return util::check_integer(plain, 0, std::numeric_limits<std::uint64_t>::max(), "u64");
    case F::Usize: return util::check_integer(plain, 0, std::numeric_limits<std::uint64_t>::max(), "usize");
    case F::String:
      if (value.is_string()) return std::nullopt;
      return util::invalid_type(plain, "a string");
    case F::Bool:
      if (value.is_boolean()) return std::nullopt;
      return util::invalid_type(plain, "a boolean");
    case F::Actions:
      if (!value.is_array()) return util::invalid_type(plain, "a sequence");
      // Steps are parsed in order and the first bad one ends the check with its own message,
      // without its position. No step has a field of this type, so the recursion through
      // parse_action and read_fields goes one level deep.
      for (auto& element : value) {
        auto step = parse_action(element);
        if (!step) return step.error();
        if (actions) actions->push_back(std::move(*step));
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// Fields read from an object's keys in their order, then the missing ones
// named in declaration order: a wrong value is reported before a missing field.
util::Result<Fields> read_fields(const std::vector<FieldSpec>& fields, const json& object) {
  json values = json::object();
  std::vector<SequenceAction> actions;
  // Keys that match no field are skipped without an error. Reading an object step depends on this,
  // since its "type" key is not among the variant's fields.
  for (auto& [key, value] : object.items()) {
    for (auto& field : fields) {
      if (field.name != key) continue;
      if (value.is_null() && field.presence == P::Optional) break;
      if (auto failed = check_value(field, value, &actions)) return util::fail(*failed);
      values[key] = value;
      break;
    }
  }
  // Gives each declared field an entry, so that Fields::at finds it. For scroll_params,
  // {"delta_y": 3} ends up with delta_y 3, delta_x 0 and null for x, y and display_id.
  for (auto& field : fields) {
    std::string name(field.name);
    if (values.contains(name)) continue;
    if (field.presence == P::Required) return util::fail(fmt::format("missing field `{}`", field.name));
    values[name] = field.presence == P::Defaulted ? json(0) : json(nullptr);
  }
  Fields out(std::move(values));
  out.actions = std::move(actions);
  return out;
}

// The pointer goes into the static table of variants() and stays valid for the life of the
// process.
util::Result<const VariantSpec*> find_variant(const json& tag) {
  if (!tag.is_string()) return util::fail(found_wanted(tag, "variant identifier"));
  auto& text = tag.get_ref<const std::string&>();
  for (auto& v : variants())
    if (v.tag == text) return &v;
  return util::fail(fmt::format(
      "unknown variant `{}`, expected one of `left_click`, `right_click`, `double_click`, `mouse_move`, `drag`, "
      "`scroll`, `type`, `key`, `wait`",
      text));
}

std::string elements(std::size_t k) { return fmt::format("{} element{}", k, k == 1 ? "" : "s"); }

RecordSpec record(std::string_view name, std::vector<FieldSpec> fields) { return {name, std::move(fields)}; }

}  // namespace

// Like the other records, a function-local static: it is built on first use and keeps one address,
// which input_schema uses as its cache key.
const RecordSpec& screenshot_params() {
  static const RecordSpec r = record("ScreenshotParams", {{"display_id", F::U32, P::Optional, kDisplayFromList}});
  return r;
}
const RecordSpec& point_params() {
  static const RecordSpec r =
      record("PointParams", {{"x", F::F64, P::Required, "Horizontal position in screenshot pixels (0 = left edge)."},
                             {"y", F::F64, P::Required, "Vertical position in screenshot pixels (0 = top edge)."},
                             {"display_id", F::U32, P::Optional, kDisplayFromList}});
  return r;
}
// x and y are optional one by one, so x without y parses and leaves y null; that both belong
// together is said only in the description.
const RecordSpec& optional_point_params() {
  static const RecordSpec r = record("OptionalPointParams", {{"x", F::F64, P::Optional, kClickTarget},
                                                             {"y", F::F64, P::Optional, kClickTarget},
                                                             {"display_id", F::U32, P::Optional, kDisplayFromList}});
  return r;
}
const RecordSpec& drag_params() {
  static const RecordSpec r = record("DragParams", {{"from_x", F::F64, P::Required, "Drag start, screenshot pixels."},
                                                    {"from_y", F::F64, P::Required, "Drag start, screenshot pixels."},
                                                    {"to_x", F::F64, P::Required, "Drag end, screenshot pixels."},
                                                    {"to_y", F::F64, P::Required, "Drag end, screenshot pixels."},
                                                    {"display_id", F::U32, P::Optional, kDisplayFromList}});
  return r;
}
// The limit of 20 notches in the descriptions is not checked by the parser, which accepts the
// whole int32 range. With nothing required, an empty object parses too, as two zero deltas.
const RecordSpec& scroll_params() {
  static const RecordSpec r = record(
      "ScrollParams",
      {{"x", F::F64, P::Optional,
        "Where to hover while scrolling, screenshot pixels; omit both for\nthe current cursor position."},
       {"y", F::F64, P::Optional, "Where to hover while scrolling, screenshot pixels."},
       {"delta_x", F::I32, P::Defaulted, "Horizontal wheel notches; positive scrolls content right (max \u00b120)."},
       {"delta_y", F::I32, P::Defaulted, "Vertical wheel notches; positive scrolls content down (max \u00b120)."},
       {"display_id", F::U32, P::Optional, kDisplayFromList}});
  return r;
}
const RecordSpec& type_params() {
  static const RecordSpec r = record(
      "TypeParams",
      {{"text", F::String, P::Required, "Text to type at the current focus, Unicode included (max 4096 chars)."},
       {"display_id", F::U32, P::Optional, kDisplayFollowUp}});
  return r;
}
const RecordSpec& key_params() {
  static const RecordSpec r = record(
      "KeyParams", {{"key", F::String, P::Required,
                     "Key or chord: \"enter\", \"tab\", \"esc\", \"f5\", or modifiers joined\nwith '+', e.g. "
                     "\"cmd+c\", \"ctrl+shift+t\"."},
                    {"display_id", F::U32, P::Optional, kDisplayFollowUp}});
  return r;
}
// The parser checks for an unsigned integer and nothing more: 20000 passes here in spite of the
// stated maximum.
const RecordSpec& wait_params() {
  static const RecordSpec r =
      record("WaitParams", {{"ms", F::U64, P::Required, "Milliseconds to wait (max 10000)."}});
  return r;
}
const RecordSpec& element_ref_params() {
  static const RecordSpec r =
      record("ElementRefParams", {{"state", F::String, P::Required, kState}, {"ref", F::Usize, P::Required, kRef}});
  return r;
}
const RecordSpec& set_value_params() {
  static const RecordSpec r =
      record("SetValueParams", {{"state", F::String, P::Required, kState},
                                {"ref", F::Usize, P::Required, kRef},
                                {"value", F::String, P::Required, "The value to write into the field."}});
  return r;
}
// screenshot_after is optional and not defaulted, because a defaulted field is filled with 0 in
// this scheme; the reader of the fields sees null and has to apply the stated true itself.
const RecordSpec& sequence_params() {
  static const RecordSpec r = record(
      "SequenceParams",
      {{"actions", F::Actions, P::Required,
        "Actions to execute in order (max 32). Stops at the first\nfailure and reports which step failed."},
       {"screenshot_after", F::Bool, P::Optional,
        "Attach a screenshot after the last action (default true). Set\nfalse when the model already knows the "
        "expected end state and\nwants to skip the extra image."},
       {"display_id", F::U32, P::Optional, kDisplayFromList}});
  return r;
}

// Kept by hand: a record missing from this list is parsed as usual but left out of the schema
// check.
std::vector<const RecordSpec*> all_records() {
  return {&screenshot_params(), &point_params(),  &optional_point_params(), &drag_params(),
          &scroll_params(),     &type_params(),   &key_params(),            &wait_params(),
          &element_ref_params(), &set_value_params(), &sequence_params()};
}

json generate_schema(const RecordSpec& record) {
  json schema = json::object();
  schema["$schema"] = kSchemaUri;
  schema["title"] = record.name;
  schema["type"] = "object";
  json properties = json::object();
  json required = json::array();
  bool actions = false;
  for (auto& f : record.fields) {
    properties[std::string(f.name)] = field_schema(f);
    if (f.presence == P::Required) required.push_back(f.name);
    actions = actions || f.type == F::Actions;
  }
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  if (actions) schema["$defs"] = {{"SequenceAction", union_schema()}};
  return schema;
}

std::optional<std::string> check_input_schema(const RecordSpec&, const json& schema) {
  if (!schema.is_object()) return "the schema is not an object";
  auto type = schema.find("type");
  if (type == schema.end() || *type != "object") return "the root type is not \"object\"";
  return std::nullopt;
}

// The record's address is the key, so pass one of the static records and not a temporary, whose
// address could come back for another table.
const json& input_schema(const RecordSpec& record) {
  // One cache for the process: the server answers on one thread, and the
  // records are fixed, so each schema is generated once.
  static std::map<const RecordSpec*, json> cache;
  auto found = cache.find(&record);
  if (found != cache.end()) return found->second;
  json schema = generate_schema(record);
  schema.erase("title");
  schema.erase("description");
  return cache.emplace(&record, std::move(schema)).first->second;
}

// Null arguments are refused like any other non-object, so a caller whose client sent none has to
// pass an empty object.
util::Result<Fields> parse_record(const RecordSpec& record, const json& arguments) {
  if (!arguments.is_object()) return util::fail(found_wanted(arguments, fmt::format("struct {}", record.name)));
  return read_fields(record.fields, arguments);
}

// A step comes in one of two forms: {"type": "wait", "ms": 500} by name, or ["wait", 500] by
// position after the tag. Both give the same SequenceAction.
util::Result<SequenceAction> parse_action(const json& element) {
  if (element.is_object()) {
    auto tag = element.find("type");
    if (tag == element.end()) return util::fail("missing field `type`");
    auto variant = find_variant(*tag);
    if (!variant) return util::fail(variant.error());
    auto fields = read_fields((*variant)->fields, element);
    if (!fields) return util::fail(fields.error());
    return SequenceAction{(*variant)->kind, std::move(*fields)};
  }
  if (element.is_array()) {
    if (element.empty()) return util::fail("missing field `type`");
    auto variant = find_variant(element[0]);
    if (!variant) return util::fail(variant.error());
    auto& spec = **variant;
    std::size_t given = element.size() - 1;
    std::size_t k = spec.fields.size();
    json values = json::object();
    // Values are checked up to the first gap, so a wrong type is reported before a wrong length.
    // ["left_click", 10] has given 1 and k 2: the 10 passes, then i = 1 fails with "invalid length
    // 1" and "with 2 elements".
    for (std::size_t i = 0; i < k; ++i) {
      if (i >= given)
        return util::fail(fmt::format("invalid length {}, expected struct variant SequenceAction::{} with {}", given,
                                      spec.name, elements(k)));
      if (auto failed = check_value(spec.fields[i], element[i + 1], nullptr)) return util::fail(*failed);
      values[std::string(spec.fields[i].name)] = element[i + 1];
    }
    // Surplus values fail only after the expected ones have passed: ["wait", 500, 1] has given 2
    // and k 1.
    if (given > k) return util::fail(fmt::format("invalid length {}, expected {} in sequence", given, elements(k)));
    return SequenceAction{spec.kind, Fields(std::move(values))};
  }
  return util::fail(found_wanted(element, "internally tagged enum SequenceAction"));
}

// Throws when the name is not in the record. read_fields and the array form fill in every declared
// field, so a parsed record throws only for a name its table lacks.
const json& Fields::at(std::string_view name) const { return values_.at(std::string(name)); }
double Fields::f64(std::string_view name) const { return at(name).get<double>(); }
std::optional<double> Fields::opt_f64(std::string_view name) const {
  auto& v = at(name);
  if (v.is_null()) return std::nullopt;
  return v.get<double>();
}
// check_value has already held the number to the int32 range, so the narrowing loses nothing.
std::int32_t Fields::i32(std::string_view name) const { return at(name).get<std::int32_t>(); }
std::uint64_t Fields::u64(std::string_view name) const { return at(name).get<std::uint64_t>(); }
std::optional<std::uint32_t> Fields::opt_u32(std::string_view name) const {
  auto& v = at(name);
  if (v.is_null()) return std::nullopt;
  return v.get<std::uint32_t>();
}
std::optional<bool> Fields::opt_bool(std::string_view name) const {
  auto& v = at(name);
  if (v.is_null()) return std::nullopt;
  return v.get<bool>();
}
const std::string& Fields::str(std::string_view name) const { return at(name).get_ref<const std::string&>(); }

}  // namespace computer_use::mcp

/*
 * Fills a record's fields from a JSON object or array through the store callback that each Field
 * carries. read_record picks the form, hands over the values and reports missing or surplus ones;
 * the makers at the end pair a reader with the caller's variable. Fields are written as they are
 * read, so after an error the caller's variables may be partly filled. A per-thread probe can note
 * which fields the outermost record asks for.
 */
#include "util/arg_record.hpp"

#include <fmt/format.h>

namespace util::arg_record {

namespace {

std::string expected_struct(std::string_view record) { return fmt::format("struct {}", record); }

Read<void> store(const Field& f, const Value& v) {
  if (!f.required && !f.defaulted && v.is_null()) return {};
  return f.store(v);
}

thread_local FieldProbe* active_field_probe = nullptr;

}  // namespace

// Probes form a stack through outer_, so they must be destroyed in reverse order on the thread
// that made them.
FieldProbe::FieldProbe() : outer_(active_field_probe) { active_field_probe = this; }
FieldProbe::~FieldProbe() { active_field_probe = outer_; }

Read<void> read_record(const Value& args, std::string_view record, std::initializer_list<Field> fields) {
  return read_record(args, record, fields, ArrayForm::Accepted);
}

Read<void> read_record(const Value& args, std::string_view record, std::initializer_list<Field> fields,
                       ArrayForm array_form) {
  FieldProbe* probe = active_field_probe;
  if (probe && probe->depth_ == 0 && !probe->read_any_) {
    probe->read_any_ = true;
    for (const auto& f : fields) probe->fields_.push_back({std::string(f.name), f.required});
  }
  // Has to follow the probe check: it raises the depth until this call returns, so records read
  // inside field values are not taken for the outermost one.
  FieldProbe::Depth nested(probe);
  std::vector<const Field*> list;
  list.reserve(fields.size());
  // The pointers stay valid because the caller's initializer list outlives this call.
  for (const auto& f : fields) list.push_back(&f);

  if (args.is_array() && array_form == ArrayForm::Accepted) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Here i equals the array's length. Optional fields need an item too: with two fields, ["a"]
      // stores the first and then fails, even if the second is optional.
      if (i >= args.items.size())
        return std::unexpected(strict_json::error_at(
            args, fmt::format("invalid length {}, expected {} with {} element{}", i, expected_struct(record),
                              list.size(), list.size() == 1 ? "" : "s")));
      if (auto r = store(*list[i], args.items[i]); !r)
        return std::unexpected(strict_json::within(std::move(r).error(), i));
    }
    // Comes after the loop, so a bad value in a listed position is reported before an excess
    // length.
    if (args.items.size() > list.size())
      return std::unexpected(strict_json::error_at(
          args, fmt::format("invalid length {}, expected fewer elements in array", args.items.size())));
    return {};
  }

  // The words of the refusal are made only for a value that gets it.
  if (!args.is_object()) return std::unexpected(strict_json::invalid_type(args, expected_struct(record)));
  std::vector<std::string_view> names;
  names.reserve(list.size());
  for (const auto* f : list) names.push_back(f->name);
  strict_json::FieldTable table(std::move(names));
  auto seen = strict_json::read_fields(args, table, {},
                                       [&](std::size_t index, const Value& v) { return store(*list[index], v); });
  if (!seen) return std::unexpected(std::move(seen).error());
  // Runs after the present keys were read, so a wrong type is reported before a missing key.
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i]->required && !(*seen)[i]) return std::unexpected(strict_json::missing_field(args, list[i]->name));
  return {};
}

std::string message(const Error& error) {
  // Works on a copy, so the caller's error keeps its path.
  Error bare = error;
  bare.path.clear();
  return bare.render();
}

namespace {
auto as_text = [](const Value& v) { return strict_json::read_string(v); };
auto as_texts = [](const Value& v) { return strict_json::read_list(v, strict_json::read_string); };
auto as_flag = [](const Value& v) { return strict_json::read_bool(v); };
auto as_i64 = [](const Value& v) { return strict_json::read_i64(v); };
auto as_u32 = [](const Value& v) { return strict_json::read_u32(v); };
auto as_any = [](const Value& v) -> Read<Value> { return v; };
}  // namespace

// The makers keep a reference to out, which must therefore outlive the read.
Field text(std::string_view name, std::string& out) { return required(name, out, as_text); }
Field opt_text(std::string_view name, std::optional<std::string>& out) { return optional(name, out, as_text); }
Field texts(std::string_view name, std::vector<std::string>& out) { return required(name, out, as_texts); }
// With a plain vector that starts empty, an absent key, null and [] look the same afterwards.
Field opt_texts(std::string_view name, std::vector<std::string>& out) { return optional(name, out, as_texts); }
Field flag(std::string_view name, bool& out) { return required(name, out, as_flag); }
Field opt_flag(std::string_view name, bool& out) { return optional(name, out, as_flag); }
Field i64(std::string_view name, std::int64_t& out) { return required(name, out, as_i64); }
Field opt_i64(std::string_view name, std::optional<std::int64_t>& out) { return optional(name, out, as_i64); }
Field u32(std::string_view name, std::uint32_t& out) { return required(name, out, as_u32); }
Field opt_u32(std::string_view name, std::optional<std::uint32_t>& out) { return optional(name, out, as_u32); }
Field any(std::string_view name, Value& out) { return required(name, out, as_any); }
// store drops a null before as_any sees it, so out stays unset, whereas a field made by any keeps
// the null as its value.
Field opt_any(std::string_view name, std::optional<Value>& out) { return optional(name, out, as_any); }

}  // namespace util::arg_record

// Reading a command's argument record from its JSON value, the way every
// record of the command boundary is read:
//   - an object: keys matched exactly; other keys ignored; a required key that is
//     absent fails with "missing field `name`"; an optional key may be absent or
//     null and then keeps its empty value (none, false, an empty list);
//   - an array: the values in the record's declaration order ("invalid length 1,
//     expected struct X with 2 elements" when short, "invalid length 3, expected
//     fewer elements in array" when long); null stands for an empty optional;
//   - anything else: "invalid type: integer `5`, expected struct X".
// A field of the wrong type fails with its reader's invalid-type message.
// Stored records (a bot's file, a plugin's state) are read the same way, as
// objects only, and may have defaulted fields (absent takes the default, null
// is refused like any value of the wrong type).
#pragma once
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/strict_json.hpp"

namespace util::arg_record {

using strict_json::Error;
using strict_json::Read;
using strict_json::Value;

// Required: absent fails with "missing field `name`", null goes to the reader.
// Defaulted: absent keeps the field's value, null goes to the reader.
// Optional: absent and null both keep the field's value (none).
enum class Presence { Required, Defaulted, Optional };

struct Field {
  std::string_view name;
  bool required = true;
  // Stores the field from a value that is present (and, for an optional field, not null).
  std::function<Read<void>(const Value&)> store;
  // Only for a field that is not required: its null is a value for `store`, not none.
  bool defaulted = false;

  Presence presence() const {
    return required ? Presence::Required : defaulted ? Presence::Defaulted : Presence::Optional;
  }
};

// Whether the record may come as an array of its values in declaration order.
// Where it may not, an array fails like any other value that is not an object.
enum class ArrayForm { Accepted, Refused };

// Reads `args` into the fields, in declaration order. `record` is the record's name.
Read<void> read_record(const Value& args, std::string_view record, std::initializer_list<Field> fields);
Read<void> read_record(const Value& args, std::string_view record, std::initializer_list<Field> fields,
                       ArrayForm array_form);
// A stored record: read_record without the array form.
inline Read<void> read_object(const Value& value, std::string_view record, std::initializer_list<Field> fields) {
  return read_record(value, record, fields, ArrayForm::Refused);
}

// Names the fields of the outermost record read on this thread while it lives,
// so a check can compare a reader with what a command's description says it
// reads. Readers nest; only the outermost record is kept.
class FieldProbe {
 public:
  struct Seen {
    std::string name;
    bool required;
  };
  FieldProbe();
  ~FieldProbe();
  FieldProbe(const FieldProbe&) = delete;
  FieldProbe& operator=(const FieldProbe&) = delete;
  // Empty until a record is read.
  const std::vector<Seen>& fields() const { return fields_; }
  bool read_any() const { return read_any_; }

 private:
  friend Read<void> read_record(const Value&, std::string_view, std::initializer_list<Field>, ArrayForm);
  // Records read inside the outermost one are its fields' values, not the command's.
  struct Depth {
    FieldProbe* probe;
    explicit Depth(FieldProbe* p) : probe(p) { if (probe) ++probe->depth_; }
    ~Depth() { if (probe) --probe->depth_; }
  };
  FieldProbe* outer_;
  std::vector<Seen> fields_;
  bool read_any_ = false;
  int depth_ = 0;
};

// The message the caller shows: the reader's text, with its place in the text
// when the value was parsed from text, without the field path.
std::string message(const Error& error);

// Field makers for the usual types.
Field text(std::string_view name, std::string& out);
Field opt_text(std::string_view name, std::optional<std::string>& out);
Field texts(std::string_view name, std::vector<std::string>& out);
Field opt_texts(std::string_view name, std::vector<std::string>& out);
Field flag(std::string_view name, bool& out);
Field opt_flag(std::string_view name, bool& out);
Field i64(std::string_view name, std::int64_t& out);
Field opt_i64(std::string_view name, std::optional<std::int64_t>& out);
Field u32(std::string_view name, std::uint32_t& out);
Field opt_u32(std::string_view name, std::optional<std::uint32_t>& out);
// Any JSON value, kept as given.
Field any(std::string_view name, Value& out);
Field opt_any(std::string_view name, std::optional<Value>& out);

// A field of any type: `read` answers the value from a present, non-null JSON value.
template <class T, class R>
Field required(std::string_view name, T& out, R read) {
  return Field{name, true, [&out, read](const Value& v) -> Read<void> {
                 auto r = read(v);
                 if (!r) return std::unexpected(std::move(r).error());
                 out = std::move(*r);
                 return {};
               }};
}
template <class T, class R>
Field optional(std::string_view name, T& out, R read) {
  Field f = required(name, out, std::move(read));
  f.required = false;
  return f;
}

template <class T, class R>
Field field(std::string_view name, Presence presence, T& out, R read) {
  Field f = required(name, out, std::move(read));
  f.required = presence == Presence::Required;
  f.defaulted = presence == Presence::Defaulted;
  return f;
}

// The record once read_record has filled it: `out`, or the reader's error.
template <class T>
Read<T> finished(Read<void> read, T&& out) {
  if (!read) return std::unexpected(std::move(read).error());
  return std::move(out);
}

}  // namespace util::arg_record

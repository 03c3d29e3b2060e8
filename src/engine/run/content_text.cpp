/*
 * Flattens a message content value to a string through one template, text_of, instantiated once
 * for nlohmann values and once for simdjson elements. NlohmannView and SimdView answer the same
 * questions about a value, so the branching over string, array and object is written only here.
 * The public overloads just choose the view and pass a pointer on.
 */
#include "engine/run/content_text.hpp"

#include <optional>

#include <simdjson.h>

namespace engine {
namespace {

// The two value kinds seen through the same few questions.
struct NlohmannView {
  using V = RecordJson;
  static bool is_string(const V& v) { return v.is_string(); }
  static bool is_array(const V& v) { return v.is_array(); }
  static bool is_object(const V& v) { return v.is_object(); }
  static void append(std::string& out, const V& v) { out += v.get_ref<const std::string&>(); }
  // Gives a pointer into v where SimdView gives an optional; the templates only test the result
  // and dereference it, which both forms support.
  static const V* member(const V& v, const char* key) {
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  }
  template <class F> static void each(const V& v, F&& f) {
    for (const auto& e : v) f(e);
  }
};

struct SimdView {
  using V = simdjson::dom::element;
  static bool is_string(const V& v) { return v.is_string(); }
  static bool is_array(const V& v) { return v.is_array(); }
  static bool is_object(const V& v) { return v.is_object(); }
  static void append(std::string& out, const V& v) {
    std::string_view s;
    // A failed read comes back as an error code, not an exception, and leaves out as it was.
    if (v.get_string().get(s) == simdjson::SUCCESS) out.append(s);
  }
  static std::optional<V> member(const V& v, const char* key) {
    V e;
    if (v.at_key(key).get(e) != simdjson::SUCCESS) return std::nullopt;
    return e;
  }
  template <class F> static void each(const V& v, F&& f) {
    simdjson::dom::array a;
    if (v.get_array().get(a) != simdjson::SUCCESS) return;
    for (simdjson::dom::element e : a) f(e);
  }
};

template <class View>
void append_part(std::string& out, const typename View::V& part) {
  if (View::is_string(part)) {
    View::append(out, part);
    return;
  }
  if (!View::is_object(part)) return;
  if (const auto text = View::member(part, "text"); text && View::is_string(*text)) View::append(out, *text);
}

template <class View>
std::string text_of(const typename View::V* value) {
  std::string out;
  if (!value) return out;
  const auto& v = *value;
  if (View::is_string(v)) {
    View::append(out, v);
  } else if (View::is_array(v)) {
    View::each(v, [&](const typename View::V& part) {
      if (View::is_object(part)) {
        const auto type = View::member(part, "type");
        if (type && View::is_string(*type)) {
          std::string t;
          View::append(t, *type);
          // This return leaves only the lambda, so one part is skipped and the walk goes on: ["a",
          // {"type":"image","text":"b"}, {"text":"c"}] gives "ac".
          if (t != "text") return;
        }
      }
      append_part<View>(out, part);
    });
  } else if (View::is_object(v)) {
    const auto parts = View::member(v, "parts");
    // An array under "parts" wins even when empty, so {"parts":[],"text":"a"} gives an empty
    // string; "text" is read only when "parts" is missing or not an array.
    if (parts && View::is_array(*parts)) {
      View::each(*parts, [&](const typename View::V& part) { append_part<View>(out, part); });
    } else if (const auto text = View::member(v, "text"); text && View::is_string(*text)) {
      View::append(out, *text);
    }
  }
  return out;
}

}  // namespace

std::string content_text(const RecordJson* value) { return text_of<NlohmannView>(value); }
std::string content_text(const RecordJson& value) { return text_of<NlohmannView>(&value); }
std::string content_text(const simdjson::dom::element* value) { return text_of<SimdView>(value); }
std::string content_text(const simdjson::dom::element& value) { return text_of<SimdView>(&value); }

}  // namespace engine

/*
 * Translates between the JSON text of the agent socket and the typed frames. Reading parses
 * strictly, picks the frame type from `t`, refuses repeated members of that kind, and then checks
 * each member's type; a failure at any step gives none rather than a half-filled frame. Writing
 * visits the variant, builds one ordered object and dumps it. Neither direction keeps state
 * between calls.
 */
#include "relay/frames.hpp"

#include <array>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "relay/relay.hpp"
#include "util/json_member.hpp"
#include "util/strict_json.hpp"

namespace relay {

namespace {

namespace sj = util::strict_json;

// Each name the kind defines at most once, `t` included; the others are ignored.
bool defined_once(const sj::Value& object, std::initializer_list<std::string_view> names) {
  // With members `id`, `x`, `x`, `id` and the name `id`, `seen` reaches 2 at the last member and
  // the frame is refused; the repeated `x` alone would pass.
  for (auto name : names) {
    int seen = 0;
    for (const auto& m : object.members)
      if (m.key == name && ++seen > 1) return false;
  }
  return true;
}

// There is no default here: a missing id, or one of another kind such as the string "7", makes the
// caller drop the whole frame.
std::optional<std::uint64_t> read_id(const sj::Value& object) {
  const auto* v = object.find("id");
  if (!v || v->kind != sj::Value::Kind::UInt) return std::nullopt;
  return v->uint_value;
}

// Absent members read as their defaults; a present one must have its type.
bool read_text(const sj::Value& object, std::string_view name, std::string& out) {
  const auto* v = object.find(name);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->text;
  return true;
}

// Unlike `read_text`, an absent member fails, so a frame without `b64` is refused while an empty
// string passes.
bool read_b64(const sj::Value& object, std::string& out) {
  const auto* v = object.find("b64");
  if (!v || !v->is_string()) return false;
  out = decode_b64(v->text);
  return true;
}

}  // namespace

std::optional<AgentFrame> read_agent_frame(std::string_view text) {
  auto parsed = sj::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& o = *parsed;
  const auto* t = o.find("t");
  if (!t || !t->is_string()) return std::nullopt;
  const auto& kind = t->text;
  if (kind == "open") {
    if (!defined_once(o, {"t", "id", "ws", "method", "path", "headers"})) return std::nullopt;
    agent::Open f;
    auto id = read_id(o);
    if (!id) return std::nullopt;
    f.id = *id;
    if (const auto* ws = o.find("ws")) {
      if (ws->kind != sj::Value::Kind::Bool) return std::nullopt;
      f.ws = ws->boolean;
    }
    if (!read_text(o, "method", f.method) || !read_text(o, "path", f.path)) return std::nullopt;
    if (const auto* h = o.find("headers")) {
      if (!h->is_object()) return std::nullopt;
      // `defined_once` looks only at the outer object, so a header name given twice is accepted
      // and the later value wins.
      for (const auto& m : h->members) {
        if (!m.value.is_string()) return std::nullopt;
        f.headers.insert_or_assign(m.key, m.value.text);
      }
    }
    return f;
  }
  if (kind == "body") {
    if (!defined_once(o, {"t", "id", "b64"})) return std::nullopt;
    agent::Body f;
    auto id = read_id(o);
    if (!id || !read_b64(o, f.bytes)) return std::nullopt;
    f.id = *id;
    return f;
  }
  if (kind == "data") {
    if (!defined_once(o, {"t", "id", "b64", "text"})) return std::nullopt;
    agent::Data f;
    auto id = read_id(o);
    if (!id || !read_b64(o, f.bytes)) return std::nullopt;
    f.id = *id;
    // Absent and null both leave the default, true.
    if (const auto* v = o.find("text")) {
      if (v->kind == sj::Value::Kind::Bool) f.text = v->boolean;
      else if (!v->is_null()) return std::nullopt;
    }
    return f;
  }
  if (kind == "end" || kind == "close") {
    if (!defined_once(o, {"t", "id"})) return std::nullopt;
    auto id = read_id(o);
    if (!id) return std::nullopt;
    if (kind == "end") return agent::End{*id};
    return agent::Close{*id};
  }
  return std::nullopt;
}

std::optional<std::string> write_client_frame(const ClientFrame& frame) {
  // Members are dumped in the order they are assigned below, so moving an assignment changes the
  // text sent.
  nlohmann::ordered_json out;
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, client::Head>) {
          out["t"] = "head";
          out["id"] = f.id;
          out["status"] = f.status;
          // Assigned before the loop so that a head without headers still carries `{}`. The
          // reference points into `out`, whose members sit in a vector: adding another member to
          // `out` before the loop ends could leave it dangling.
          auto& headers = out["headers"] = nlohmann::ordered_json::object();
          for (const auto& [name, value] : f.headers) headers[name] = value;
        } else if constexpr (std::is_same_v<F, client::Data>) {
          out["t"] = "data";
          out["id"] = f.id;
          out["b64"] = encode_b64(f.bytes);
          out["text"] = util::json_or_null<nlohmann::ordered_json>(f.text);
          if (f.more) out["more"] = true;
        } else if constexpr (std::is_same_v<F, client::Close>) {
          out["t"] = "close";
          out["id"] = f.id;
        } else {
          out["t"] = "error";
          out["id"] = f.id;
          out["message"] = f.message;
        }
      },
      frame);
  // Assigning a string does not check its encoding; `dump` does, and throws on invalid UTF-8.
  try {
    return out.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace relay

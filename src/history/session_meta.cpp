/*
 * Turns a SessionMeta into JSON and reads it back strictly. Snapshot text and already parsed
 * values both become a strict_json tree and meet in read_session_meta, which takes an object or a
 * positional array. Either form ends in set_field, which picks the member by its position in the
 * name table. The table, the switch and the two required-field constants therefore share one
 * numbering and must change together, while to_json spells the keys out itself.
 */
#include "history/session_meta.hpp"
#include "util/json_member.hpp"

#include <array>

#include <fmt/format.h>

namespace history {

namespace sj = util::strict_json;
using sj::Read;
using sj::Value;

namespace {


// Field order is the wire order and the order of the array form.
const sj::FieldTable& fields() {
  static const sj::FieldTable table{
      "engine",    "sessionId",   "workspacePath", "filePath",     "fileSize", "fileMtimeMs",
      "title",     "preview",     "createdAt",     "updatedAt",    "messageCount", "pinned",
      "customTitle", "model",     "effort",        "provider",     "remote",   "remotePath",
  };
  return table;
}

// The array form may stop after `provider`, at index 15; only `remote` and `remotePath` can be
// left off its end.
constexpr std::size_t required_in_array = 16;
// Positions in the table: `engine` to `preview`, then `messageCount` and `pinned`. The positions
// left out are exactly those set_field reads with set_opt.
constexpr std::array<std::size_t, 10> required_keys = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11};

// The member is assigned only once the read has succeeded, so a failed one keeps its old value.
template <class T, class F>
Read<void> set_opt(std::optional<T>& field, const Value& v, F&& read) {
  auto r = sj::read_optional(v, read);
  if (!r) return std::unexpected(std::move(r).error());
  field = std::move(*r);
  return {};
}

template <class T, class F>
Read<void> set(T& field, const Value& v, F&& read) {
  auto r = read(v);
  if (!r) return std::unexpected(std::move(r).error());
  field = std::move(*r);
  return {};
}

// The case numbers are positions in fields(). An index without a case counts as success, so a name
// added to the table without one here would have its value dropped silently.
Read<void> set_field(SessionMeta& m, std::size_t index, const Value& v) {
  switch (index) {
    case 0: return set(m.engine, v, sj::read_string);
    case 1: return set(m.session_id, v, sj::read_string);
    case 2: return set(m.workspace_path, v, sj::read_string);
    case 3: return set(m.file_path, v, sj::read_string);
    case 4: return set(m.file_size, v, sj::read_i64);
    case 5: return set(m.file_mtime_ms, v, sj::read_i64);
    case 6: return set(m.title, v, sj::read_string);
    case 7: return set(m.preview, v, sj::read_string);
    case 8: return set_opt(m.created_at, v, sj::read_i64);
    case 9: return set_opt(m.updated_at, v, sj::read_i64);
    case 10: return set(m.message_count, v, sj::read_i64);
    case 11: return set(m.pinned, v, sj::read_bool);
    case 12: return set_opt(m.custom_title, v, sj::read_string);
    case 13: return set_opt(m.model, v, sj::read_string);
    case 14: return set_opt(m.effort, v, sj::read_string);
    case 15: return set_opt(m.provider, v, sj::read_string);
    case 16: return set_opt(m.remote, v, sj::read_bool);
    case 17: return set_opt(m.remote_path, v, sj::read_string);
  }
  return {};
}

}  // namespace

void to_json(dispatch::json& j, const SessionMeta& m) {
  j = dispatch::json::object();
  // One allocation for the members: the session list writes tens of thousands of these.
  j.get_ref<dispatch::json::object_t&>().reserve(18);
  j["engine"] = m.engine;
  j["sessionId"] = m.session_id;
  j["workspacePath"] = m.workspace_path;
  j["filePath"] = m.file_path;
  j["fileSize"] = m.file_size;
  j["fileMtimeMs"] = m.file_mtime_ms;
  j["title"] = m.title;
  j["preview"] = m.preview;
  j["createdAt"] = util::json_or_null<dispatch::json>(m.created_at);
  j["updatedAt"] = util::json_or_null<dispatch::json>(m.updated_at);
  j["messageCount"] = m.message_count;
  j["pinned"] = m.pinned;
  j["customTitle"] = util::json_or_null<dispatch::json>(m.custom_title);
  j["model"] = util::json_or_null<dispatch::json>(m.model);
  j["effort"] = util::json_or_null<dispatch::json>(m.effort);
  j["provider"] = util::json_or_null<dispatch::json>(m.provider);
  util::set_if_present(j, "remote", m.remote);
  util::set_if_present(j, "remotePath", m.remote_path);
}

// The conversion finds to_json by argument-dependent lookup, which is why that function has to
// stay in the namespace of SessionMeta.
util::Result<std::string> session_meta_text(const SessionMeta& m) {
  try {
    return dispatch::json(m).dump();
  } catch (const std::exception& e) {
    return util::fail(e.what());  // text that is not UTF-8
  }
}

Read<SessionMeta> read_session_meta(const Value& v) {
  SessionMeta m;
  const auto& table = fields();
  if (v.is_array()) {
    // Checked before the loop, so each index has a name and a case. Fifteen values fail with a
    // message that names 18, the full count, although 16 and 17 pass too; with 17, `remote` is
    // read and `remote_path` stays empty.
    if (v.items.size() < required_in_array || v.items.size() > table.size())
      return std::unexpected(sj::error_at(
          v, fmt::format("invalid length {}, expected struct SessionMeta with {} elements", v.items.size(),
                         table.size())));
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      // Elements 1 to 16 are all there; only the optional ones take null.
      if (auto r = set_field(m, i, v.items[i]); !r) return std::unexpected(sj::within(std::move(r).error(), table.name(i)));
    }
    return m;
  }
  // Values that are not arrays all come here. The result tells, by table position, which keys were
  // met, and the loop below needs that because a default such as a zero `message_count` looks the
  // same as one that was read.
  auto seen = sj::read_fields(v, table, "struct SessionMeta",
                              [&](std::size_t i, const Value& f) { return set_field(m, i, f); });
  if (!seen) return std::unexpected(std::move(seen).error());
  // The first absent key in table order is the one reported: without `title` the read fails,
  // without `model` the member just stays empty.
  for (std::size_t i : required_keys)
    if (!(*seen)[i]) return std::unexpected(sj::missing_field(v, table.name(i)));
  return m;
}

util::Result<SessionMeta> session_meta_from_text(std::string_view text) {
  auto tree = sj::parse(text);
  // Malformed text ends here with the parser's rendered error; well-formed text with wrong fields
  // fails in the next step.
  if (!tree) return util::fail(tree.error().render());
  return sj::to_result(read_session_meta(*tree));
}

util::Result<SessionMeta> session_meta_from_json(const dispatch::json& value) {
  return sj::to_result(read_session_meta(sj::from_json(value)));
}

}  // namespace history

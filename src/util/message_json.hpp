// The one reader of the messages that pages and remote browsers send: the
// desktop bridge's command channel and the web access server's /ws both read
// every message through it, so the two take the same messages, refuse the
// same ones with the same words, and answer a refused call alike.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/inline_text.hpp"
#include "util/result.hpp"
#include "util/strict_json.hpp"

namespace util::message_json {

// Messages nest no deeper than this: what the app keeps or copies of one is
// bounded by it, and nothing it sends legitimately comes near.
inline constexpr std::size_t kMaxDepth = 128;

// Reads one JSON text (valid UTF-8, as a channel checks first) the way
// nlohmann::json::parse does: the same values and number kinds, a leading byte
// order mark skipped, nothing but white space after the value. Unlike it, a
// name repeated in one object is refused, as the app's record readers refuse
// it, nesting stops at kMaxDepth, and each string is built once at its final
// size straight from `text`, so a message carrying a pasted image costs its
// own size again and no more. Errors say what is wrong and at which byte
// ("invalid message: ... at byte N").
util::Result<nlohmann::json> read(std::string_view text);
// The same reading into the strict tree the remote dispatcher's record
// readers take: members in the order written, every value with the line and
// column strict_json::parse gives it, so their messages name the same place.
util::Result<strict_json::Value> read_value(std::string_view text);
// The same reading into an insertion-ordered tree, in linear time however
// many names an object has (the ordered map's own insert looks each one up).
util::Result<nlohmann::ordered_json> read_ordered(std::string_view text);

// For a message that cannot be read: the text of the `id` of a call, when the
// text is an object whose `type` is "invoke" and whose `id` member reads on
// its own, so that the caller still gets an answer. Nothing otherwise.
std::optional<std::string_view> skim_call_id(std::string_view text);

// {"type":"invoke","id":...,"cmd":"...","args":...} taken apart. A message
// that names a call (its `type` is "invoke" and its `id` can be read) but
// does not make one readable is still a call: `refused` holds the answer it
// gets, `cmd` and `args` are then empty.
template <class J>
struct Call {
  // Each member sets itself up: made as a value-initialised aggregate, the
  // whole of a call would be zeroed first, on every call read.
  Call() {}
  Call(J id, std::string id_text, InlineText cmd, J args, std::optional<std::string> refused)
      : id(std::move(id)),
        id_text(std::move(id_text)),
        cmd(std::move(cmd)),
        args(std::move(args)),
        refused(std::move(refused)) {}

  J id;
  std::string id_text;  // the id exactly as written
  InlineText cmd;
  J args;  // null when absent
  std::optional<std::string> refused;
  // Set by read_lean_call only: `args` was written as {} and is left null,
  // no object made for it.
  bool args_empty = false;
};
// None for a message that is no call: not an object, `type` other than
// "invoke", no readable `id`. The desktop's call keeps every object's members
// in the order written, as the remote one does, so that what a command stores
// or answers of its arguments comes out in the caller's order on both.
std::optional<Call<nlohmann::ordered_json>> read_call(std::string_view text);
std::optional<Call<strict_json::Value>> read_call_value(std::string_view text);
// read_call for a reader that needs neither the id as written nor an object
// for arguments written as {}: `id_text` is left empty and such arguments
// null with `args_empty` set, so that a common call allocates nothing for them.
std::optional<Call<nlohmann::ordered_json>> read_lean_call(std::string_view text);
// read_lean_call for a small message whose text is not yet known to be
// valid UTF-8: false, and no call, when it is not. A call as pages write it
// is all ASCII, which its reading sees on the way, so its bytes are not
// looked at a second time; any other message is checked whole first.
[[nodiscard]] bool read_checked_lean_call(std::string_view text,
                                          std::optional<Call<nlohmann::ordered_json>>& call);
// Whether a small message is valid UTF-8. Messages are nearly always ASCII,
// which eight bytes at a time show with no call into the full check.
bool valid_message_text(std::string_view text);

namespace testing {
// The same calls read whole, never by the short way the common envelope
// takes: what that way must agree with.
std::optional<Call<nlohmann::ordered_json>> read_call_whole(std::string_view text);
std::optional<Call<strict_json::Value>> read_call_value_whole(std::string_view text);
}  // namespace testing

}  // namespace util::message_json

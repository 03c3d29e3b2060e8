// The plain text of a message content value, one rule for the live engines
// (nlohmann values) and the transcript reader (simdjson elements), so a reply
// reads the same live and from history.
#pragma once
#include <string>

#include "engine/run/record.hpp"

namespace simdjson::dom { class element; }

namespace engine {

// Absent, null, boolean or number: empty. A string: itself. An array: the
// parts whose `type` is absent, not a string, or "text", each its `text`
// string or the part itself when a string, joined without separator. An
// object with a `parts` array: every part by that per-part rule. Any other
// object: its `text` string.
std::string content_text(const RecordJson* value);
std::string content_text(const RecordJson& value);
std::string content_text(const simdjson::dom::element* value);
std::string content_text(const simdjson::dom::element& value);

}  // namespace engine

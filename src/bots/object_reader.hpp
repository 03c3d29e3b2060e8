// What the bot readers share: the object reader of util/object_reader.hpp and
// reading a whole UTF-8 file.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/object_reader.hpp"
#include "util/strict_json.hpp"

namespace bots::detail {

using util::strict_json::Read;
using util::strict_json::Value;
using util::object_reader::key;
using util::object_reader::Key;
using util::object_reader::Presence;
using util::object_reader::read_object;

// The whole file of at most `max_bytes`, when it is UTF-8; the failure is the
// system's text. A bot's record and the older builds' lists are records
// (platform::file_read::kMaxRecordBytes), its two texts documents.
util::Result<std::string> read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace bots::detail

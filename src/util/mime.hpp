// The one table of content types by file extension, shared by the bridge's
// own pages and the preview scheme.
#pragma once
#include <optional>
#include <string_view>

namespace util {

// The type of a path by its extension (case-insensitive), or nothing when the
// table does not know the extension.
std::optional<std::string_view> mime_for_extension(std::string_view path);

}  // namespace util

namespace util {

// The type of a served file by the text after the last "." of the whole path
// (one trailing "." dropped first), ASCII case ignored; octet-stream when the
// table does not know it. Unlike the table above, a dot in a folder's name
// counts: a dotless file in a dotted folder gets that folder's "extension".
std::string_view mime_for_path(std::string_view path);

}  // namespace util

// Files on the desktop clipboard, from the X11 CLIPBOARD selection's
// "text/uri-list" target.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::clipboard {

// The full path of every file on the clipboard, in clipboard order. Empty when
// there is no display, nothing offers a file list, or the owner does not answer
// within `timeout`.
std::vector<std::string> file_paths(const std::optional<std::string>& display,
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

// The local paths of a text/uri-list: file:// URIs with an empty or "localhost"
// host, percent-decoded; comments, other schemes and other hosts are skipped.
// Bytes that are not UTF-8 become U+FFFD.
std::vector<std::string> parse_uri_list(std::string_view text);

}  // namespace platform::clipboard

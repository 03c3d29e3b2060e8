/*
 * Picks a content type from the ending of a path's name, letter case ignored, without opening the
 * file. The two lookups share no table and differ on purpose-sensitive points: for an unlisted
 * ending the first returns nothing, so its caller must decide, while the second always has an
 * answer. A type added to one table is not seen by the other; `.md` is text/markdown in the first
 * and text/plain in the second.
 */
#include "util/mime.hpp"

#include <string>
#include <utility>

#include "util/ascii.hpp"

namespace util {

std::optional<std::string_view> mime_for_extension(std::string_view path) {
  // Each ending keeps its dot, so "x.mjs" cannot match ".js" and the order of rows does not
  // matter.
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".webp", "image/webp"},
      {".svg", "image/svg+xml"}, {".ico", "image/x-icon"}, {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
      {".ttf", "font/ttf"}, {".otf", "font/otf"}, {".mp4", "video/mp4"}, {".webm", "video/webm"},
      {".mov", "video/quicktime"}, {".mp3", "audio/mpeg"}, {".wav", "audio/wav"}, {".ogg", "audio/ogg"},
      {".m4a", "audio/mp4"}, {".flac", "audio/flac"}, {".pdf", "application/pdf"},
      {".wasm", "application/wasm"}, {".avif", "image/avif"},
      {".bmp", "image/bmp"}};
  auto lower = ascii_lower(path);
  auto slash = lower.rfind('/');
  // Only the last path segment counts: "site.html/readme" is tried as "readme" and finds nothing.
  std::string_view leaf = std::string_view(lower).substr(slash == std::string::npos ? 0 : slash + 1);
  // The strict size test wants a name before the ending, so a file called just ".html" gets no
  // type.
  for (auto& [ext, type] : types)
    if (leaf.size() > ext.size() && leaf.ends_with(ext)) return type;
  return std::nullopt;
}

}  // namespace util

namespace util {

std::string_view mime_for_path(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {"html", "text/html; charset=utf-8"}, {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
      {"json", "application/json"}, {"map", "application/json"}, {"png", "image/png"}, {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"svg", "image/svg+xml"}, {"webp", "image/webp"},
      {"avif", "image/avif"}, {"ico", "image/x-icon"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
      {"ttf", "font/ttf"}, {"pdf", "application/pdf"}, {"txt", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"}, {"wasm", "application/wasm"}, {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"}, {"ogg", "audio/ogg"}, {"m4a", "audio/mp4"}, {"mp4", "video/mp4"},
      {"webm", "video/webm"}};
  // One trailing dot is dropped: "a.png." reads as png, but "a.png.." leaves an empty ending and
  // gets the fallback.
  if (path.ends_with('.')) path.remove_suffix(1);
  auto dot = path.rfind('.');
  // Without a dot the whole path is the ending, so a bare "png" gives image/png.
  auto ext = ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (auto& [e, type] : types)
    if (ext == e) return type;
  return "application/octet-stream";
}

}  // namespace util

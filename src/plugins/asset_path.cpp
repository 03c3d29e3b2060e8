/*
 * Splits a plugin asset path into decoded, checked segments; splitting comes first, so an escaped
 * slash cannot create a segment.
 */
#include "plugins/asset_path.hpp"

#include "util/url.hpp"
#include "util/utf8.hpp"

namespace plugins::assets {

util::Result<std::vector<std::string>> decode_asset_path_segments(std::string_view relative_path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto end = relative_path.find('/', start);
    auto raw = relative_path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto decoded = util::url::percent_decode_strict(raw);
    // The decoded bytes are judged, so "%2e%2e" fails just as ".." does.
    if (!decoded || !util::valid_utf8(*decoded) || decoded->find_first_of("/\\") != std::string::npos ||
        *decoded == "." || *decoded == "..")
      return util::fail("invalid plugin asset path");
    out.push_back(std::move(*decoded));
    // A trailing slash gives a last empty segment: "a/" becomes "a" and "".
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace plugins::assets

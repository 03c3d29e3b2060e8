/*
 * Hands the bots' text file reads, limit and failure included, to platform::file_read unchanged.
 */
#include "bots/object_reader.hpp"

#include "platform/file_read.hpp"

namespace bots::detail {

util::Result<std::string> read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes) {
  return platform::file_read::read_utf8_text(path, max_bytes);
}

}  // namespace bots::detail

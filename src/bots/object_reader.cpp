#include "bots/object_reader.hpp"

#include "platform/file_read.hpp"

namespace bots::detail {

util::Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  return platform::file_read::read_utf8_text(path);
}

}  // namespace bots::detail

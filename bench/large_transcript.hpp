// The large Claude transcript of the history benchmarks: 40,000 user messages,
// one in eight with a 40 KB image, about 204 MB (10,000 of them make 51 MB,
// 2,000 make 10 MB). Written into the temporary folder when first asked for,
// and gone with the process.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace bench_transcript {

class LargeTranscript {
 public:
  // `with_ids`: each message also carries a uuid and a timestamp, as the
  // start-up pass wants of what it indexes.
  LargeTranscript(std::string_view name, bool with_ids, int messages = 40'000)
      : path(std::filesystem::temp_directory_path() / fmt::format("orvane-{}-{}.jsonl", name, ::getpid())) {
    std::ofstream out(path);
    const std::string image(40'000, 'Q');
    for (int i = 0; i < messages; ++i) {
      nlohmann::json content = nlohmann::json::array({{{"type", "text"}, {"text", fmt::format("message {} text", i)}}});
      if (i % 8 == 0)
        content.push_back(
            {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", image}}}});
      nlohmann::json line = {{"type", "user"}};
      if (with_ids) {
        line["uuid"] = fmt::format("m{}", i);
        line["timestamp"] = fmt::format("2026-01-05T10:{:02}:{:02}.000Z", i / 60 % 60, i % 60);
      }
      line["message"] = {{"role", "user"}, {"content", content}};
      out << line.dump() << "\n";
    }
  }
  ~LargeTranscript() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  LargeTranscript(const LargeTranscript&) = delete;
  LargeTranscript& operator=(const LargeTranscript&) = delete;

  const std::filesystem::path path;
};

}  // namespace bench_transcript

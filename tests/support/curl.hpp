// The curl program as an HTTP client on loopback: one request, its status,
// headers (names in lower case) and body.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct CurlResult {
  int status = 0;  // 0 when curl got no answer
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.contains(name); }
};

// Runs curl with `args` (URL included) and `-s`, keeping its output files in `scratch`.
CurlResult curl(const std::filesystem::path& scratch, const std::vector<std::string>& args);

}  // namespace testing_support

/*
 * Runs the curl program as a child process and turns the two files it writes, response headers and
 * body, into a CurlResult. Nothing is parsed until the child has been waited for, and both files
 * are removed before returning.
 */
#include "support/curl.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "platform/process.hpp"

namespace testing_support {

CurlResult curl(const std::filesystem::path& scratch, const std::vector<std::string>& args) {
  static std::atomic<int> counter{0};
  std::filesystem::create_directories(scratch);
  // Process id plus counter keeps names apart between test processes and threads sharing one
  // scratch folder, as in curl-4711-0.head.
  auto n = std::to_string(::getpid()) + "-" + std::to_string(counter++);
  auto head = scratch / ("curl-" + n + ".head");
  auto body = scratch / ("curl-" + n + ".body");
  platform::process::SpawnOptions o;
  o.program = "/usr/bin/curl";
  o.args = {"-s", "--max-time", "60", "-D", head.string(), "-o", body.string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  CurlResult r;
  auto child = platform::process::spawn(o);
  // Status stays 0 here, the same answer as when curl ran but received no response.
  if (!child) return r;
  (void)child->wait();
  std::ifstream h(head, std::ios::binary);
  std::string line;
  while (std::getline(h, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("HTTP/")) {
      // Each status line starts a new response: after a 302 followed by a 200, only the 200 and
      // its headers remain.
      r.headers.clear();
      std::istringstream ls(line);
      std::string version;
      ls >> version >> r.status;
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace(name, value);
  }
  std::ifstream b(body, std::ios::binary);
  r.body.assign(std::istreambuf_iterator<char>(b), {});
  std::error_code ec;
  std::filesystem::remove(head, ec);
  std::filesystem::remove(body, ec);
  return r;
}

}  // namespace testing_support

// Stands in for `npm config get prefix`. What it does comes from the file
// "<argv0>.behaviour": "prefix <text>", "undefined", "sleep", "big" or "fail".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 4 || std::string(argv[1]) != "config" || std::string(argv[2]) != "get" ||
      std::string(argv[3]) != "prefix")
    return 2;
  std::ifstream in(std::string(argv[0]) + ".behaviour");
  std::stringstream ss;
  ss << in.rdbuf();
  auto behaviour = ss.str();
  while (!behaviour.empty() && (behaviour.back() == '\n' || behaviour.back() == ' ')) behaviour.pop_back();
  if (behaviour.rfind("prefix ", 0) == 0) {
    std::printf("%s\n", behaviour.substr(7).c_str());
  } else if (behaviour == "undefined") {
    std::printf("undefined\n");
  } else if (behaviour == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::printf("/too/late\n");
  } else if (behaviour == "big") {
    std::string chunk(1024, 'p');
    for (int i = 0; i < 20; ++i) std::fwrite(chunk.data(), 1, chunk.size(), stdout);
  } else {
    return 1;
  }
  return 0;
}

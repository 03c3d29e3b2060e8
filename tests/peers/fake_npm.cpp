// Stands in for npm. Every call appends its arguments, one line of JSON, to
// "<argv0>.args". What it does comes from files beside it:
// - `config get prefix`: "<argv0>.behaviour": "prefix <text>", "undefined", "sleep", "big" or "fail".
// - `view PKG version`: "<argv0>.view": "print <version>", "empty" or "fail".
// - `install -g ...`: "<argv0>.install": "ok <code>" (a line on each stream, then that exit code),
//   "silent <code>", "tail <code>" (3,000 bytes ending in four-byte characters), "long" (one line of
//   5,000 characters), "flood <MiB>" (many short lines), "nolf <MiB>" (no line feed at all),
//   "hang <pidfile>" (starts a grandchild, writes both pids to the file, and never ends).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string read_behaviour(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto behaviour = ss.str();
  while (!behaviour.empty() && (behaviour.back() == '\n' || behaviour.back() == ' ')) behaviour.pop_back();
  return behaviour;
}

int config_get_prefix(const std::string& behaviour) {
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

int view(const std::string& behaviour) {
  if (behaviour.rfind("print ", 0) == 0) {
    std::printf("\n%s\n", behaviour.substr(6).c_str());
    return 0;
  }
  if (behaviour == "empty") return 0;
  std::fprintf(stderr, "npm ERR! 404 Not Found\n");
  return 1;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    auto n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) std::exit(3);
    off += static_cast<std::size_t>(n);
  }
}

int install(const std::string& behaviour) {
  auto arg = behaviour.substr(behaviour.find(' ') == std::string::npos ? behaviour.size() : behaviour.find(' ') + 1);
  if (behaviour.rfind("ok", 0) == 0) {
    write_all(1, "added 1 package in 2s\n");
    write_all(2, "npm warn deprecated something\n");
    write_all(1, "done\n");
    return std::atoi(arg.c_str());
  }
  if (behaviour.rfind("silent", 0) == 0) return std::atoi(arg.c_str());
  if (behaviour.rfind("tail", 0) == 0) {
    // 300 ASCII bytes and 675 four-byte characters: 3,000 bytes whose last
    // 2,048 (with the line feeds the collection adds) start inside a character.
    std::string out(300, 'a');
    for (int i = 0; i < 675; ++i) out += "\xF0\x9F\x98\x80";
    write_all(1, out);
    return std::atoi(arg.c_str());
  }
  if (behaviour == "long") {
    write_all(1, std::string(5000, 'x') + "\n");
    return 0;
  }
  if (behaviour.rfind("flood", 0) == 0) {
    std::size_t total = std::stoul(arg) * 1024 * 1024;
    std::string line = std::string(99, 'f') + "\n";
    std::string block;
    while (block.size() < 64 * 1024) block += line;
    for (std::size_t sent = 0; sent < total; sent += block.size()) write_all(1, block);
    return 0;
  }
  if (behaviour.rfind("nolf", 0) == 0) {
    std::size_t total = std::stoul(arg) * 1024 * 1024;
    std::string block(1024 * 1024, 'n');
    for (std::size_t sent = 0; sent < total; sent += block.size()) write_all(1, block);
    return 0;
  }
  if (behaviour.rfind("hang", 0) == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    {
      std::ofstream pids(arg);
      pids << ::getpid() << " " << grandchild << "\n";
    }
    write_all(1, "fetching\n");
    for (;;) ::pause();
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::vector<std::string> args(argv + 1, argv + argc);
  {
    std::ofstream log(self + ".args", std::ios::app);
    log << nlohmann::json(args).dump() << "\n";
  }
  if (args.size() >= 3 && args[0] == "config" && args[1] == "get" && args[2] == "prefix")
    return config_get_prefix(read_behaviour(self + ".behaviour"));
  if (args.size() >= 3 && args[0] == "view" && args[2] == "version") return view(read_behaviour(self + ".view"));
  if (args.size() >= 2 && args[0] == "install" && args[1] == "-g") return install(read_behaviour(self + ".install"));
  return 2;
}

// Reports what a child process was given, as one JSON object on standard
// output: arguments, working folder, environment, open descriptors, whether
// it leads its process group and whether any signal is ignored.
// With "--cat" it copies standard input to standard output instead; with
// "--flood N" it writes N bytes to both standard output and standard error.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--cat") == 0) {
    char buf[65536];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0)
      if (write(1, buf, n) != n) return 1;
    return 0;
  }
  if (argc > 2 && std::strcmp(argv[1], "--flood") == 0) {
    long total = std::strtol(argv[2], nullptr, 10);
    std::string chunk(4096, 'x');
    for (long done = 0; done < total; done += 4096) {
      size_t n = std::min<long>(4096, total - done);
      if (write(1, chunk.data(), n) < 0 || write(2, chunk.data(), n) < 0) return 1;
    }
    return 0;
  }
  nlohmann::json out;
  out["args"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) out["args"].push_back(argv[i]);
  char cwd[4096];
  out["cwd"] = getcwd(cwd, sizeof cwd) ? cwd : "";
  out["env"] = nlohmann::json::object();
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    out["env"][entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  out["fds"] = nlohmann::json::array();
  DIR* d = opendir("/proc/self/fd");
  int own = dirfd(d);
  while (dirent* de = readdir(d)) {
    if (de->d_name[0] == '.') continue;
    int fd = std::atoi(de->d_name);
    if (fd != own) out["fds"].push_back(fd);
  }
  closedir(d);
  char target[4096];
  ssize_t n = readlink("/proc/self/fd/0", target, sizeof target - 1);
  out["stdin"] = n > 0 ? std::string(target, n) : "";
  out["leader"] = getpgid(0) == getpid();
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("SigIgn:", 0) == 0) out["sigign"] = line.substr(line.find_first_not_of(" \t", 7));
  std::string text = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return write(1, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
}

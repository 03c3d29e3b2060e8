// A scripted agent: plays a conversation file and records how it was started.
//
// Installed under an agent's name (a link or copy called `agy`, ...), it reads
// the conversation from "<argv0>.convo" (or $ORVANE_PEER_CONVO) and writes one
// JSON line per start to "<argv0>.record" (or $ORVANE_PEER_RECORD): its
// arguments, working folder, environment and process id, then, when the
// conversation reads it, its standard input.
//
// The conversation is JSON lines, one step each, played in order:
//   {"out": "text"}                 a line on standard output
//   {"out": "text", "repeat": N}    the same line N times
//   {"raw": "text"}                 bytes on standard output without a newline
//   {"bytes": N, "fill": "a"}       one line of N bytes on standard output
//   {"err": "text"}                 bytes on standard error (no newline added)
//   {"err_hex": "ff0a"}             bytes on standard error, hexadecimal
//   {"sleep": ms}
//   {"out_file": path}              the file's bytes on standard output as they stand
//   {"stamp": path}                 writes the monotonic clock's nanoseconds to the
//                                   file, so a benchmark can time what follows
//   {"write_file": path, "text": "..."}  writes the file (its folders made first),
//                                   as an agent puts a plan where it keeps it
//   {"stdin": "all"}                reads standard input to its end and records it
//   {"stdin": "line"}               reads one line of standard input and records it
//   {"await": {...}}                reads standard input lines, recording each as
//                                   {"stdin_line": text}, until one whose JSON holds
//                                   every key and value of the given object (nested
//                                   objects compared the same way)
//   {"stdin_lines": "rest"}         records every further line until standard input ends
// A file named after "--mcp-config" is recorded at the start with its octal mode.
//   {"grandchild": ms}              starts a process that keeps standard output
//                                   open for ms milliseconds (its pid is recorded)
//   {"exit": code} / {"signal": n}  ends the conversation
// Any step may carry "when": [args...]: it is played only when the program was
// started with exactly those arguments (one file serves several listings).
// JSON-RPC steps and conditions on the arguments: agent_peer_rpc.hpp.
// Without an ending step it exits with 0.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

std::string record_path;

void write_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    auto n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::_Exit(120);  // the reader has gone
    off += static_cast<std::size_t>(n);
  }
}

void record(const nlohmann::json& entry) {
  std::ofstream f(record_path, std::ios::app);
  f << entry.dump() << "\n";
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Every key of `shape` is in `value` with an equal value (objects recursively).
bool holds(const nlohmann::json& value, const nlohmann::json& shape) {
  if (!shape.is_object()) return value == shape;
  if (!value.is_object()) return false;
  for (auto& [k, v] : shape.items())
    if (!value.contains(k) || !holds(value[k], v)) return false;
  return true;
}

bool read_line(std::string& line) {
  line.clear();
  char c;
  while (::read(0, &c, 1) == 1) {
    if (c == '\n') return true;
    line.push_back(c);
  }
  return !line.empty();
}

}  // namespace

#include "agent_peer_rpc.hpp"

int main(int argc, char** argv) {
  std::string self = argv[0];
  record_path = env_or("ORVANE_PEER_RECORD", self + ".record");
  std::string convo_path = env_or("ORVANE_PEER_CONVO", self + ".convo");

  nlohmann::json start = nlohmann::json::object();
  start["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) start["args"].push_back(argv[i]);
  char cwd[PATH_MAX];
  start["cwd"] = ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
  start["env"] = nlohmann::json::object();
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) start["env"][entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  start["pid"] = ::getpid();
  record(start);
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--mcp-config") {
      struct stat st{};
      std::ifstream f(argv[i + 1]);
      std::string text((std::istreambuf_iterator<char>(f)), {});
      char mode[8] = "";
      if (::stat(argv[i + 1], &st) == 0) std::snprintf(mode, sizeof mode, "%o", st.st_mode & 0777);
      record({{"mcp_config", text}, {"mode", mode}});
    }

  std::ifstream convo(convo_path);
  std::string text;
  while (std::getline(convo, text)) {
    if (text.empty()) continue;
    auto step = nlohmann::json::parse(text);
    if (step.contains("when") && step["when"] != start["args"]) continue;
    if (!peer_rpc::step_applies(step, argc, argv)) continue;
    if (peer_rpc::play(text)) continue;
    if (step.contains("out")) {
      std::string line = step["out"].get<std::string>() + "\n";
      long repeat = step.value("repeat", 1L);
      if (repeat == 1) {
        write_all(1, line);
      } else {
        std::string chunk;
        for (long i = 0; i < repeat; ++i) {
          chunk += line;
          if (chunk.size() >= 65536) {
            write_all(1, chunk);
            chunk.clear();
          }
        }
        write_all(1, chunk);
      }
    } else if (step.contains("raw")) {
      write_all(1, step["raw"].get<std::string>());
    } else if (step.contains("bytes")) {
      std::string fill = step.value("fill", std::string("a"));
      std::string line(step["bytes"].get<std::size_t>(), fill.empty() ? 'a' : fill[0]);
      line.push_back('\n');
      write_all(1, line);
    } else if (step.contains("err")) {
      write_all(2, step["err"].get<std::string>());
    } else if (step.contains("err_hex")) {
      write_all(2, from_hex(step["err_hex"].get<std::string>()));
    } else if (step.contains("write_file")) {
      std::filesystem::path path = step["write_file"].get<std::string>();
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << step.value("text", std::string());
    } else if (step.contains("out_file")) {
      std::ifstream f(step["out_file"].get<std::string>(), std::ios::binary);
      std::string chunk(1 << 16, '\0');
      while (f.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || f.gcount() > 0)
        write_all(1, chunk.substr(0, static_cast<std::size_t>(f.gcount())));
    } else if (step.contains("stamp")) {
      auto now = std::chrono::steady_clock::now().time_since_epoch();
      std::ofstream(step["stamp"].get<std::string>(), std::ios::trunc)
          << std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    } else if (step.contains("sleep")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep"].get<long>()));
    } else if (step.contains("stdin")) {
      std::string input;
      bool one_line = step["stdin"] == "line";
      char c;
      while (::read(0, &c, 1) == 1) {
        input.push_back(c);
        if (one_line && c == '\n') break;
      }
      record({{"stdin", input}});
    } else if (step.contains("await")) {
      std::string line;
      while (read_line(line)) {
        record({{"stdin_line", line}});
        auto value = nlohmann::json::parse(line, nullptr, false);
        if (!value.is_discarded() && holds(value, step["await"])) break;
      }
    } else if (step.contains("stdin_lines")) {
      std::string line;
      while (read_line(line)) record({{"stdin_line", line}});
    } else if (step.contains("grandchild")) {
      long ms = step["grandchild"].get<long>();
      pid_t pid = ::fork();
      if (pid == 0) {
        // Keeps standard output open (inherited) and outlives its parent.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::_Exit(0);
      }
      record({{"grandchild", pid}});
    } else if (step.contains("exit")) {
      return step["exit"].get<int>();
    } else if (step.contains("signal")) {
      ::signal(step["signal"].get<int>(), SIG_DFL);
      ::raise(step["signal"].get<int>());
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return 99;
    }
  }
  return 0;
}

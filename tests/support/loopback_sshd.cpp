/*
 * Sets up a temporary folder with keys, configuration, a fake peer program and ssh wrappers, then
 * runs sshd from it. The constructor does not throw for a failed setup step it checks; it stores
 * the reason in error_ and returns, and running() reads that. start_on makes one attempt on one
 * port and the constructor repeats it when the port was taken. Once sshd listens, a thread moves
 * its messages into sshd.log until the pipe ends. The destructor depends on that order: stop sshd,
 * join the thread, delete the folder.
 */
#include "support/loopback_sshd.hpp"
#include "support/npm_pins.hpp"

#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace testing_support {

namespace fs = std::filesystem;
namespace proc = platform::process;

namespace {

void write_text(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                 fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the content is written before the
  // permissions change.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}

const fs::perms kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr int kStartAttempts = 5;

// A missing file reads as empty text, so log() works before anything has been logged.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Returns nothing on success and the reason on failure. ssh-keygen also writes the public half
// beside the key, with ".pub" added to its name.
std::optional<std::string> keygen(const fs::path& file) {
  proc::SpawnOptions o;
  o.program = proc::find_program("ssh-keygen").value_or("/usr/bin/ssh-keygen");
  o.args = {"-q", "-t", "ed25519", "-N", "", "-C", "orvane-test", "-f", file.string()};
  auto out = proc::run_with_timeout(o, std::chrono::seconds(20));
  // Covers a run that gave no result; the next line covers one that finished with an error status.
  if (!out) return out.error();
  if (!out->status.success()) return "ssh-keygen failed: " + out->stderr_text;
  return std::nullopt;
}

// The scripted stand-in for the remote wsl.exe.
constexpr const char* kWslScript = R"SH(#!/bin/bash
printf '%s\n' "$*" >> "$HOME/wsl.log"
if [ "$1" != "-d" ] || [ "$2" != "$(cat "$HOME/distro")" ] || [ "$3" != "--" ]; then
  echo "wsl stand-in: expected -d <distro> --, got: $*" >&2
  exit 97
fi
shift 3
if [ -e "$HOME/slow" ]; then sleep 30; fi
if [ -e "$HOME/noisy" ]; then
  printf 'wsl: localhost proxy settings were not mirrored\r\n'
  set -o pipefail
  "$@" | sed -e 's/$/\r/' -e 's/o/o\x00/g'
  exit
fi
exec "$@"
)SH";

}  // namespace

LoopbackSshd::LoopbackSshd(std::string distro) : distro_(std::move(distro)) {
  // A writable array, because mkdtemp replaces the X characters in place with the name it made.
  char tmpl[] = "/tmp/orvane-sshd-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  if (auto* pw = ::getpwuid(::getuid())) user_ = pw->pw_name;
  if (!fs::exists(kSshd)) {
    error_ = "sshd is not installed (openssh-server)";
    return;
  }
  // host_key identifies the server and id_key is the accepted login. stranger_key is never added
  // to authorized_keys, so logins with it are refused.
  for (auto* name : {"host_key", "id_key", "stranger_key"})
    if (auto failed = keygen(dir_ / name)) {
      error_ = *failed;
      return;
    }
  std::ifstream pub(dir_ / "id_key.pub");
  std::string key((std::istreambuf_iterator<char>(pub)), {});
  write_text(dir_ / "authorized_keys", key);

  write_text(peer_dir() / "wsl.exe", kWslScript, kExec);
  // A login shell reads this file, which puts the peer folder first so that wsl.exe resolves to
  // the script.
  write_text(home() / ".profile", "PATH=\"" + peer_dir().string() + ":$PATH\"\nexport PATH\n");
  // The script compares its second argument with this file; the shell's $(...) drops the final
  // newline.
  write_text(home() / "distro", distro_ + "\n");

  // Our own config for each identity; known hosts stay in the test folder.
  for (auto [folder, key_name] : {std::pair{client_dir(), "id_key"}, std::pair{stranger_client_dir(), "stranger_key"}}) {
    auto config = dir_ / (std::string(key_name) + ".config");
    // IdentitiesOnly keeps ssh from offering keys held by a running agent, which could otherwise
    // let the stranger client in.
    write_text(config, "Host *\n  IdentityFile " + (dir_ / key_name).string() +
                           "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + (dir_ / "known_hosts").string() +
                           "\n  GlobalKnownHostsFile /dev/null\n  LogLevel ERROR\n");
    // Calls ssh by its full path, since the wrapper has the same name and comes first on PATH. The
    // -F option makes ssh use this configuration in place of the user's and the system's.
    write_text(folder / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -F '" + config.string() + "' \"$@\"\n", kExec);
  }

  // sshd insists on its privilege-separation folder when started as root.
  if (::getuid() == 0) {
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);
    ::chmod("/run/sshd", 0755);
  }
  // The port is free when picked but not held: until sshd binds it, any
  // loopback connection made meanwhile may take it as its source port, and
  // sshd then ends at once. Such a start is made again on another port.
  for (int attempt = 1;; ++attempt) {
    auto said = start_on(free_loopback_port());
    if (!said) return;
    // Only a taken port is worth another try; any other message would come back the same. The
    // fifth failed attempt is final.
    if (said->find("Address already in use") == std::string::npos || attempt == kStartAttempts) {
      error_ = "sshd did not start listening: " + *said;
      return;
    }
  }
}

std::optional<std::string> LoopbackSshd::start_on(std::uint16_t port) {
  port_ = port;
  const std::string path = peer_dir().string() + ":" + (pinned_node_dir().empty() ? "" : pinned_node_dir() + ":") + "/usr/local/bin:/usr/bin:/bin";
  // Written again for each attempt because the port is part of it. SetEnv gives sessions the test
  // HOME and a PATH that starts with the peer folder.
  write_text(dir_ / "sshd_config",
             "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + (dir_ / "host_key").string() +
                 "\nAuthorizedKeysFile " + (dir_ / "authorized_keys").string() +
                 "\nUsePAM no\nStrictModes no\nPidFile none\nPasswordAuthentication no\n"
                 "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\nPrintMotd no\n"
                 "SetEnv PATH=" + path + " HOME=" + home().string() + "\n");

  proc::SpawnOptions o;
  o.program = kSshd;
  // -D keeps sshd in the foreground, so the spawned child is the server itself, and -e sends its
  // log to standard error, where the loop below looks for the ready message.
  o.args = {"-D", "-e", "-f", (dir_ / "sshd_config").string()};
  o.stderr_mode = proc::Stdio::Pipe;
  o.new_session = true;
  if (auto g = proc::KillGroup::create()) group_ = std::move(*g);
  o.group = group_;
  auto started = proc::spawn(o);
  if (!started) return "sshd: " + started.error();
  child_ = std::move(*started);
  // Ready once it says so; anything it says before exiting is the reason.
  std::string said;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{child_.stderr_fd(), POLLIN, 0};
    // Waits 200 ms at most, so the 20 second limit is checked even while sshd says nothing.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    auto n = ::read(child_.stderr_fd(), buf, sizeof buf);
    // The pipe ended, which here means sshd exited before it listened; said holds its last words.
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
    // Searches the collected text, since the message can be split between two reads.
    if (said.find("Server listening") != std::string::npos) {
      // The descriptor passes to the log thread, which closes it. The text read so far goes along,
      // or the log would lack its first lines.
      keep_log(child_.release_stderr(), said);
      return std::nullopt;
    }
  }
  // Not listening: ended (a refused port), or stuck past the wait.
  (void)proc::kill_tree(child_, std::chrono::seconds(2));
  (void)child_.wait();
  child_ = {};
  return said;
}

void LoopbackSshd::keep_log(int fd, std::string said) {
  // Kept in the server's folder with each line's time since the start, so a
  // failed test can tell which connection the server saw and when.
  // ORVANE_SSHD_LOG=1 shows it on standard error too, while debugging a test.
  drain_ = std::thread([this, fd, said = std::move(said), show = std::getenv("ORVANE_SSHD_LOG") != nullptr] {
    const auto start = std::chrono::steady_clock::now();
    std::ofstream log(dir_ / "sshd.log", std::ios::binary | std::ios::app);
    // Lives across calls to put, so a line that arrives in two reads gets one time stamp, at its
    // first character.
    bool line_start = true;
    auto put = [&](std::string_view text) {
      for (char c : text) {
        if (line_start) {
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
          log << "[+" << ms.count() << " ms] ";
        }
        log << c;
        line_start = c == '\n';
      }
      // Flushed after each piece so that log() can read it while the server runs.
      log.flush();
      if (show) (void)!::write(2, text.data(), text.size());
    };
    put(said);
    char sink[4096];
    // Ends when the writing side of the pipe is closed, which is what lets the destructor's join
    // return.
    for (ssize_t n; (n = ::read(fd, sink, sizeof sink)) > 0;) put(std::string_view(sink, static_cast<std::size_t>(n)));
    ::close(fd);
  });
}

std::string LoopbackSshd::log() const { return read_text(dir_ / "sshd.log"); }

LoopbackSshd::~LoopbackSshd() {
  if (child_.pid() > 0) {
    (void)proc::kill_tree(child_, std::chrono::seconds(2));
    (void)child_.wait();
  }
  // Comes after the kill, which closes the pipe and ends the thread, and before the folder is
  // deleted, because the thread writes its log there.
  if (drain_.joinable()) drain_.join();
  group_.reset();
  // Empty when mkdtemp failed, and then there is nothing to remove. The error code form keeps a
  // failed removal from throwing out of the destructor.
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// The client folder goes first so that its ssh wrapper is found before the system's ssh.
std::string LoopbackSshd::path_with(const fs::path& client) const {
  return client.string() + ":" + platform::env::get("PATH").value_or("/usr/bin:/bin");
}

std::string LoopbackSshd::meta_json(const std::string& extra) const {
  // The names go in without escaping, so a distro passed to the constructor must not contain
  // quotes or backslashes.
  std::string wsl = "\"host\": \"127.0.0.1\", \"user\": \"" + user_ + "\", \"distro\": \"" + distro_ +
                    "\", \"port\": " + std::to_string(port_);
  // The comma is added only when there are extra members, which keeps the object valid JSON
  // without them.
  if (!extra.empty()) wsl += ", " + extra;
  return "{\"wsl\": {" + wsl + "}}";
}

}  // namespace testing_support

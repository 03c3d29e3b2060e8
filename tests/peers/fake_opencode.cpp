// A scripted local OpenCode server: `fake_opencode serve --hostname H --port N`.
// FAKE_OPENCODE_MODE picks the variant ("ok", "exit1", "never"); every request
// is logged to FAKE_OPENCODE_LOG as "METHOD target auth=<yes|no> body=...",
// the start as "spawn pid=P port=N", an event stream the client let go of as
// "event-closed". With OPENCODE_SERVER_PASSWORD set, a request without it is
// answered 401. FAKE_OPENCODE_SESSION / FAKE_OPENCODE_PROMPT "hang" keep that
// request open until the client goes; FAKE_OPENCODE_PROMPT "400" refuses the
// prompt; FAKE_OPENCODE_EVENTS varies the turn's events (see stream_events);
// FAKE_OPENCODE_EVENT_DELAY_MS holds the event stream's head back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace {

// Plays one scripted turn of an OpenCode server. Each accepted connection gets its own detached
// thread, which reads one request, logs it, answers it and closes the socket. The threads share
// two flags and the log mutex: an accepted prompt or an abort sets its flag, and an event stream
// waits for either before it plays its script. Neither flag is reset, so a stream opened later in
// the same process plays its script without waiting.
std::mutex log_mutex;
std::atomic<bool> prompted{false};
std::atomic<bool> aborted{false};

// The fallback covers only an unset variable; one set to the empty string comes back empty.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// Turns three bytes into four characters and pads the rest: "ab" gives n = 0x616200, whose first
// three groups of six bits are 24, 22 and 8, so "YWI=".
std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += t[n >> 18 & 63]; out += t[n >> 12 & 63]; out += t[n >> 6 & 63]; out += t[n & 63];
  }
  if (i + 1 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16;
    out += t[n >> 18 & 63]; out += t[n >> 12 & 63]; out += "==";
  } else if (i + 2 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += t[n >> 18 & 63]; out += t[n >> 12 & 63]; out += t[n >> 6 & 63]; out += '=';
  }
  return out;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished client into a
// false result; without it SIGPIPE would end the whole server.
bool send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    auto n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void reply(int fd, int status, const std::string& body) {
  send_all(fd, fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                           status, body.size(), body));
}

std::string event(const std::string& json) { return "data: " + json + "\n\n"; }

// The file is opened and closed for each line, so a line is on file once this returns, and the
// lock keeps lines from different threads apart.
void log_line(const std::string& line) {
  std::lock_guard lock(log_mutex);
  if (FILE* f = std::fopen(env_or("FAKE_OPENCODE_LOG", "/dev/null").c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Holds a request open until the client closes its end.
void hang(int fd) {
  char buf[256];
  // What the client still sends is thrown away; recv gives 0 when it closes and a negative value
  // on an error, and both end the wait.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  log_line("hang-closed");
}

void stream_events(int fd) {
  if (auto delay = std::atoi(env_or("FAKE_OPENCODE_EVENT_DELAY_MS", "0").c_str()); delay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n")) return;
  // Goes out before the wait for the prompt, so a client can tell that its stream is open before
  // it sends one.
  send_all(fd, event(R"({"type":"server.connected","properties":{}})"));
  while (!prompted && !aborted) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // FAKE_OPENCODE_EVENTS: "stall" sends no event of the turn (only heartbeats),
  // "silent" nothing at all until the client lets go, "close" ends the stream
  // before idle, "error" ends the turn with session.error.
  const auto events = env_or("FAKE_OPENCODE_EVENTS", "");
  if (events == "silent") {
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    log_line("event-closed");
    return;
  }
  // Stays empty for "stall", so the sending loop below does nothing and control goes straight to
  // the heartbeats.
  std::string script;
  // One delta belongs to another session and must not show up in the client's text; the two for
  // ses_1 join to "Hello".
  if (events != "stall")
    script = event(R"({"type":"message.part.updated","properties":{"sessionID":"ses_1","part":{"type":"text","messageID":"m1","id":"p1"}}})") +
             event(R"({"type":"message.part.delta","properties":{"sessionID":"ses_other","messageID":"m1","partID":"p1","delta":"NOT OURS"}})") +
             event(R"({"type":"message.part.delta","properties":{"sessionID":"ses_1","messageID":"m1","partID":"p1","delta":"Hel"}})") +
             event(R"({"type":"message.part.delta","properties":{"sessionID":"ses_1","messageID":"m1","partID":"p1","delta":"lo"}})") +
             event(R"({"type":"message.updated","properties":{"sessionID":"ses_1","info":{"role":"assistant","providerID":"p","modelID":"m","tokens":{"input":7,"output":2}}}})");
  if (events == "error")
    script += event(R"({"type":"session.error","properties":{"sessionID":"ses_1","error":{"name":"APIError","data":{"message":"model overloaded"}}}})");
  else if (events.empty())
    script += event(R"({"type":"session.status","properties":{"sessionID":"ses_1","status":{"type":"idle"}}})");
  // Chunks of 7 bytes: events and characters arrive cut.
  for (std::size_t i = 0; i < script.size(); i += 7)
    if (!send_all(fd, script.substr(i, 7))) return;
  // Returning lets serve close the socket, so the client sees the stream end with no idle event.
  if (events == "close") return;
  // Heartbeats until the client lets go.
  for (int i = 0; i < 600; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A failed send is how the client's leaving is noticed, which can take more than one heartbeat
    // after it closes. The loop gives up after 600 rounds of 50 ms, about 30 seconds, and then
    // logs nothing.
    if (!send_all(fd, event(R"({"type":"server.heartbeat","properties":{}})"))) {
      log_line("event-closed");
      return;
    }
  }
}

// Owns fd and closes it on every return path; the handlers it calls must leave it open.
void serve(int fd, const std::string& password) {
  std::string req;
  char buf[4096];
  // The head may come in several pieces, and the last piece may already hold part of the body.
  while (req.find("\r\n\r\n") == std::string::npos) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) { ::close(fd); return; }
    req.append(buf, static_cast<std::size_t>(n));
  }
  auto head_end = req.find("\r\n\r\n");
  std::size_t length = 0;
  // Header names may come in any case, so the search runs on a lowered copy; 15 is the length of
  // "content-length:".
  auto lower = req.substr(0, head_end);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto p = lower.find("content-length:"); p != std::string::npos) length = std::stoul(lower.substr(p + 15));
  // With the blank line at offset 100 and a length of 20, reading goes on until 124 bytes are in.
  while (req.size() < head_end + 4 + length) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, static_cast<std::size_t>(n));
  }
  auto line_end = req.find("\r\n");
  auto line = req.substr(0, line_end);
  // The target lies between the first and last space: "GET /event?a=1 HTTP/1.1" gives the target
  // "/event?a=1" and the path "/event".
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  auto method = line.substr(0, sp1);
  auto target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto path = target.substr(0, target.find('?'));
  bool authorized = password.empty() ||
                    req.find("Authorization: Basic " + base64("opencode:" + password) + "\r\n") != std::string::npos;
  // Logged before the password check takes effect, so refused requests appear too.
  log_line(fmt::format("{} {} auth={} body={}", method, target, authorized ? "yes" : "no", req.substr(head_end + 4)));
  if (!authorized) {
    reply(fd, 401, "{}");
  } else if (path == "/global/health") {
    reply(fd, 200, R"({"healthy":true,"version":"1.19.5"})");
  } else if (path == "/config") {
    reply(fd, 200, R"({"provider":{"p":{"models":{"m":{"limit":{"context":1000}}}}}})");
  } else if (path == "/session" && method == "POST") {
    if (env_or("FAKE_OPENCODE_SESSION", "") == "hang")
      hang(fd);
    else
      reply(fd, 200, R"({"id":"ses_1","title":"t"})");
  } else if (path == "/event") {
    stream_events(fd);
  } else if (path.ends_with("/prompt_async")) {
    if (env_or("FAKE_OPENCODE_PROMPT", "") == "hang") {
      hang(fd);
    } else if (env_or("FAKE_OPENCODE_PROMPT", "") == "400") {
      reply(fd, 400, std::string(300, 'e'));
    } else {
      // Set before the answer goes out, so turn events may reach the client ahead of the 204.
      prompted = true;
      send_all(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    }
  } else if (path.ends_with("/abort")) {
    // Also releases an event stream still waiting for a prompt.
    aborted = true;
    reply(fd, 200, "true");
  } else {
    reply(fd, 404, "{}");
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
  auto mode = env_or("FAKE_OPENCODE_MODE", "ok");
  // Written before the mode is looked at, so a start that exits at once still leaves its line.
  log_line(fmt::format("spawn pid={} port={}", ::getpid(), port));
  if (mode == "exit1" || argc < 2 || std::string(argv[1]) != "serve") return 1;
  // The process stays alive but never opens its port.
  if (mode == "never") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Binds to loopback whatever --hostname says.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) return 2;
  auto password = env_or("OPENCODE_SERVER_PASSWORD", "");
  for (;;) {
    int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) continue;
    // A thread for each client lets the prompt and abort requests get through while an event
    // stream is held open.
    std::thread(serve, client, password).detach();
  }
}

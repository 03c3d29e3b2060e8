#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <stdexcept>

namespace testing_support {

// Names compare without regard to case, as HTTP requires, and the first match wins when a header
// is repeated.
std::optional<std::string> HttpRequest::header(const std::string& name) const {
  for (auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < k.size(); ++i)
      if (std::tolower((unsigned char)k[i]) != std::tolower((unsigned char)name[i])) eq = false;
    if (eq) return v;
  }
  return std::nullopt;
}

std::string http_response(int status, const std::string& reason, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // Content-Length counts bytes ("hello" gives 5). Both headers here are written on each call, so
  // the headers argument should not carry them too. Connection: close matches loop(), which serves
  // one request per connection.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

TlsFiles make_test_certificates(const std::string& dir, const std::string& host) {
  auto run = [](const std::string& cmd) {
    // The tool's output is discarded, so the exception carries only the command that failed.
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("openssl failed: " + cmd);
  };
  TlsFiles f{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=orvane-test-ca -keyout " + dir +
      "/ca.key -out " + f.ca_cert);
  // Makes only a signing request; the certificate itself is issued by the last command, with the
  // authority's key.
  run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + host + " -keyout " + f.server_key + " -out " + dir +
      "/server.csr");
  // Clients check the host against subjectAltName, and the signing step takes that extension from
  // this file.
  std::string ext = dir + "/ext.cnf";
  run("sh -c 'printf \"subjectAltName=DNS:" + host + "\\n\" > " + ext + "'");
  run("openssl x509 -req -in " + dir + "/server.csr -CA " + f.ca_cert + " -CAkey " + dir +
      "/ca.key -CAcreateserial -days 2 -extfile " + ext + " -out " + f.server_cert);
  return f;
}

HttpServer::HttpServer(Handler handler, std::optional<TlsFiles> tls)
    : handler_(std::move(handler)), tls_(std::move(tls)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // Also catches a failed socket call, since binding descriptor -1 fails.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("listen failed");
  // Port 0 let the system choose, so the real number has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (tls_) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, tls_->server_cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, tls_->server_key.c_str(), SSL_FILETYPE_PEM);
    ssl_ctx_ = ctx;
  }
  // Started last: loop() reads listen_fd_ and ssl_ctx_ without a lock. The socket is already
  // listening, so a client may connect as soon as the constructor returns.
  thread_ = std::thread([this] { loop(); });
}

HttpServer::~HttpServer() {
  // Set before the shutdown, so that the loop finds it when the shutdown wakes its poll. The join
  // waits for a connection in progress, because stop_ is read only between connections.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string HttpServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<HttpRequest> HttpServer::requests() const {
  // Returns a copy made under the lock, so the caller can go through it while the server adds
  // more.
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpServer::loop() {
  while (!stop_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    // The 100 ms limit bounds how long the loop goes without looking at stop_.
    if (::poll(&pfd, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    SSL* ssl = nullptr;
    if (ssl_ctx_) {
      ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
      SSL_set_fd(ssl, fd);
      // A failed handshake, such as a client refusing the certificate, drops this connection only;
      // no request is recorded.
      if (SSL_accept(ssl) <= 0) {
        SSL_free(ssl);
        ::close(fd);
        continue;
      }
    }
    // rd and wr hide whether the connection uses TLS. For both, zero or less means the end or an
    // error.
    auto rd = [&](char* buf, int n) -> int { return ssl ? SSL_read(ssl, buf, n) : int(::read(fd, buf, n)); };
    auto wr = [&](const char* buf, int n) -> int { return ssl ? SSL_write(ssl, buf, n) : int(::write(fd, buf, n)); };
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    // The head may arrive in pieces, so the search covers everything read so far and finds a blank
    // line split between two reads.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      int n = rd(buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, size_t(n));
    }
    if (head_end != std::string::npos) {
      HttpRequest req;
      std::string head = data.substr(0, head_end);
      size_t pos = head.find("\r\n");
      std::string first = head.substr(0, pos);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
      // position 4: "/a".
      auto sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      // pos stands on the line break before the next header line. In "GET / HTTP/1.1\r\nA: b" it
      // is 14, so the line starts at 16, and next is npos, which ends the loop.
      while (pos != std::string::npos && pos < head.size()) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          req.headers.emplace_back(line.substr(0, colon), v);
        }
        pos = next;
      }
      // Skips the 4 bytes of the blank line; what follows is the part of the body that came along
      // with the head.
      req.body = data.substr(head_end + 4);
      // Without a Content-Length the body stays at the bytes already read.
      if (auto cl = req.header("Content-Length")) {
        size_t want = std::stoul(*cl);
        while (req.body.size() < want) {
          int n = rd(buf, sizeof buf);
          if (n <= 0) break;
          req.body.append(buf, size_t(n));
        }
      }
      {
        // Recorded before the response is sent, so a client that has its answer finds the request
        // in requests(). The lock ends before the handler runs, so the handler may call requests()
        // itself.
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      std::string out = handler_(req);
      size_t off = 0;
      // A write may take only part of the data, so it continues from off until the rest is sent.
      while (off < out.size()) {
        int n = wr(out.data() + off, int(out.size() - off));
        if (n <= 0) break;
        off += size_t(n);
      }
    }
    if (ssl) {
      // Tells the client that the TLS stream ends here. SSL_free does not close a descriptor given
      // through SSL_set_fd, so that is closed separately.
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  }
}

}  // namespace testing_support

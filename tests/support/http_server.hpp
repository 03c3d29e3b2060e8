// A loopback HTTP/1.1 server for tests: one thread, one connection at a time,
// optionally TLS. The handler writes the raw response so a test controls every
// byte (lengths, chunking, redirects).
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};

// Builds a plain response with a Content-Length.
std::string http_response(int status, const std::string& reason, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers = {});

struct TlsFiles {
  std::string ca_cert;      // PEM of the authority that signed the server certificate
  std::string server_cert;  // PEM
  std::string server_key;   // PEM
};
// Makes a throw-away authority and a certificate for `host` with the openssl tool.
TlsFiles make_test_certificates(const std::string& dir, const std::string& host);

class HttpServer {
 public:
  using Handler = std::function<std::string(const HttpRequest&)>;
  explicit HttpServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt);
  ~HttpServer();
  int port() const { return port_; }
  std::string base_url() const;
  std::vector<HttpRequest> requests() const;

 private:
  void loop();
  Handler handler_;
  std::optional<TlsFiles> tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  void* ssl_ctx_ = nullptr;
};

}  // namespace testing_support

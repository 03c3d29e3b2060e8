/*
 * Runs HTTP requests through a libcurl loaded at run time and returns an Outcome with a response,
 * a failure or the reason the exchange was cut short. perform picks a single exchange or a loop
 * that follows redirects within the origin hop by hop; both go through perform_once, which sets up
 * a handle, pooled or fresh, and lets libcurl call back with headers, body and progress. Those
 * callbacks share one Exchange on the stack of perform_once. Calls go through a function table
 * that global_init fills once, and it has to have succeeded before curl_lib is used.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "platform/env.hpp"
#include "platform/exit_signal.hpp"
#include "platform/shared_library.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace http {

// The library's file name, as the build found it (a generated file).
extern const char kCurlSoname[];

namespace {

// libcurl, with the score of protocol, TLS and name libraries behind it, is
// loaded with the first request or pool rather than at exec.
struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

util::Result<CurlApi> load_curl_api() {
  auto lib = TRY(platform::SharedLibrary::load(kCurlSoname));
  CurlApi api{};
// TRY returns at the first symbol that is not found, so a returned table has each pointer set. The
// types come from curl's own header through decltype.
#define ORVANE_CURL_FUNCTION(field, name) api.field = TRY(lib.function<std::remove_pointer_t<decltype(api.field)>>(#name))
  ORVANE_CURL_FUNCTION(global_init, curl_global_init);
  ORVANE_CURL_FUNCTION(easy_init, curl_easy_init);
  ORVANE_CURL_FUNCTION(easy_reset, curl_easy_reset);
  ORVANE_CURL_FUNCTION(easy_cleanup, curl_easy_cleanup);
  ORVANE_CURL_FUNCTION(easy_setopt, curl_easy_setopt);
  ORVANE_CURL_FUNCTION(easy_getinfo, curl_easy_getinfo);
  ORVANE_CURL_FUNCTION(easy_perform, curl_easy_perform);
  ORVANE_CURL_FUNCTION(easy_strerror, curl_easy_strerror);
  ORVANE_CURL_FUNCTION(multi_init, curl_multi_init);
  ORVANE_CURL_FUNCTION(multi_add_handle, curl_multi_add_handle);
  ORVANE_CURL_FUNCTION(multi_remove_handle, curl_multi_remove_handle);
  ORVANE_CURL_FUNCTION(multi_perform, curl_multi_perform);
  ORVANE_CURL_FUNCTION(multi_poll, curl_multi_poll);
  ORVANE_CURL_FUNCTION(multi_info_read, curl_multi_info_read);
  ORVANE_CURL_FUNCTION(multi_cleanup, curl_multi_cleanup);
  ORVANE_CURL_FUNCTION(slist_append, curl_slist_append);
  ORVANE_CURL_FUNCTION(slist_free_all, curl_slist_free_all);
#undef ORVANE_CURL_FUNCTION
  api.global_init(CURL_GLOBAL_DEFAULT);
  return api;
}

// Loads and initialises the library once; a failure stays the answer.
const util::Result<CurlApi>& global_init() {
  static const util::Result<CurlApi> api = load_curl_api();
  return api;
}

// The library, for code that holds a handle (so it was loaded).
const CurlApi& curl_lib() { return *global_init(); }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> first_header(const Headers& headers, std::string_view name) {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// A header field's name and value without the blanks around them (and the
// line's own ending).
std::string header_text(std::string_view s) {
  return std::string(util::trim_end_chars(util::trim_start_chars(s, " \t"), " \t\r\n"));
}

// What the libcurl callbacks of one transfer share. A reason in aborted means that this side ended
// the transfer, and it takes precedence over whatever code libcurl returns.
struct Exchange {
  const HeadCallback* on_head = nullptr;
  const ChunkCallback* on_chunk = nullptr;
  Response response;
  bool head_done = false;
  std::optional<std::string> aborted;
  bool body_error = false;
  CURL* curl = nullptr;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // a new response (after a redirect or a 100 Continue) starts afresh
    ex->response.headers.clear();
    return size * n;
  }
  // The first colon splits, so `X-Time: 10:30` keeps the value 10:30. The blank line that ends the
  // head has no colon and is skipped.
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    ex->response.headers.emplace_back(header_text(line.substr(0, colon)), header_text(line.substr(colon + 1)));
  return size * n;
}

// Hands the head to on_head at most once: from on_body before the first chunk or, if no body came,
// from perform_once at the end. False means that the callback asked to stop and its reason is in
// ex->aborted.
bool run_head(Exchange* ex) {
  if (ex->head_done) return true;
  ex->head_done = true;
  curl_lib().easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &ex->response.status);
  if (ex->on_head && *ex->on_head) {
    if (auto stop = (*ex->on_head)(ex->response.status, ex->response.headers)) {
      ex->aborted = std::move(stop);
      return false;
    }
  }
  return true;
}

// Asked by libcurl at least about once a second: an exchange without a cancel
// of its own still ends soon after the application's exit began.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  if (!platform::exit_signal::raised()) return 0;
  auto* ex = static_cast<Exchange*>(user);
  if (!ex->aborted) ex->aborted = "the application is exiting";
  return 1;
}

// A return smaller than the chunk makes libcurl end the transfer with CURLE_WRITE_ERROR;
// perform_once looks at ex->aborted first, so such a stop is not reported as a failure. With an
// on_chunk callback, response.body stays empty.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (!run_head(ex)) return 0;
  std::string_view chunk(data, size * n);
  if (ex->on_chunk && *ex->on_chunk) {
    if (auto stop = (*ex->on_chunk)(chunk)) {
      ex->aborted = std::move(stop);
      return 0;
    }
  } else {
    ex->response.body.append(chunk);
  }
  return size * n;
}

// A connect that runs out of time also comes as CURLE_OPERATION_TIMEDOUT, so it counts as Timeout
// and not as Connect.
FailureKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return FailureKind::Connect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_SEND_ERROR:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return FailureKind::Request;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WRITE_ERROR:
      return FailureKind::ResponseBody;
    case CURLE_BAD_CONTENT_ENCODING:
      return FailureKind::Decode;
    default:
      return FailureKind::Transport;
  }
}

std::optional<std::string> proxy_for(const std::string& url) {
  static constexpr const char* kHttps[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  static constexpr const char* kHttp[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  const auto& names = url.rfind("https://", 0) == 0 ? kHttps : kHttp;
  // The first name with a non-empty value wins, lower case before upper and the scheme's own
  // before all_proxy. With http_proxy empty, HTTP_PROXY unset and all_proxy set, a plain http
  // request uses all_proxy.
  for (const char* name : names) {
    if (auto v = platform::env::get(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

// The exchange on a multi handle of its own, so the wait can be cut short:
// curl_easy_perform would look at a progress callback only about once a second
// while nothing arrives.
// The application's exit abandons every exchange, so no pool thread waits
// out a time limit after the exit began.
bool abandoned(const Request& request, Exchange& ex) {
  // The caller's cancel is asked before the exit flag, so its text wins when both hold. A reason
  // already in ex.aborted is kept.
  if (request.cancelled && request.cancelled()) {
    if (!ex.aborted) ex.aborted = request.cancel_text;
    return true;
  }
  if (platform::exit_signal::raised()) {
    if (!ex.aborted) ex.aborted = "the application is exiting";
    return true;
  }
  return false;
}

// Runs one easy handle on a multi handle that lives for this call only, and looks at the cancel
// between waits of at most kPollMs.
CURLcode perform_cancellable(CURL* curl, const Request& request, Exchange& ex) {
  constexpr int kPollMs = 100;
  if (abandoned(request, ex)) return CURLE_ABORTED_BY_CALLBACK;
  CURLM* multi = curl_lib().multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLcode code = CURLE_OK;
  if (curl_lib().multi_add_handle(multi, curl) != CURLM_OK) {
    curl_lib().multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  for (;;) {
    int running = 0;
    if (curl_lib().multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    // Nothing is left to run, and the transfer's own result is in the message queue. This comes
    // before the cancel check, so an exchange that has finished keeps its result even if a cancel
    // arrives now.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_lib().multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) code = msg->data.result;
      break;
    }
    if (abandoned(request, ex)) {
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Returns early when a socket is ready, otherwise after 100 ms, so a cancel is noticed even
    // while nothing arrives.
    curl_lib().multi_poll(multi, nullptr, 0, kPollMs, nullptr);
  }
  // The easy handle outlives this multi handle, so it is taken off before the cleanup. Connections
  // opened here belong to the multi handle's cache and close with it.
  curl_lib().multi_remove_handle(multi, curl);
  curl_lib().multi_cleanup(multi);
  return code;
}

// Idle handles beyond this are closed rather than kept.
constexpr std::size_t kMaxIdleHandles = 16;

}  // namespace

// A handle is either in idle or owned by one exchange, never both. The mutex guards only the list;
// the number of handles in use has no limit here.
struct ConnectionPool::Impl {
  std::mutex mutex;
  std::vector<CURL*> idle;

  CURL* take() {
    if (!global_init()) return nullptr;
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        curl_lib().easy_reset(c);  // keeps the handle's live connections
        return c;
      }
    }
    return curl_lib().easy_init();
  }
  void give_back(CURL* c) {
    {
      std::lock_guard lock(mutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(c);
        return;
      }
    }
    curl_lib().easy_cleanup(c);
  }
};

ConnectionPool::ConnectionPool() : impl_(std::make_unique<Impl>()) { global_init(); }
ConnectionPool::~ConnectionPool() {
  // If the load failed, idle is empty and curl_lib() is not touched. No lock is taken: exchanges
  // using the pool have to be over by now.
  for (CURL* c : impl_->idle) curl_lib().easy_cleanup(c);
}

const char* failure_label(FailureKind kind) {
  switch (kind) {
    case FailureKind::Timeout: return "timeout";
    case FailureKind::Connect: return "connect";
    case FailureKind::Request: return "request";
    case FailureKind::ResponseBody: return "response-body";
    case FailureKind::Decode: return "decode";
    case FailureKind::Transport: return "transport";
  }
  return "transport";
}

std::optional<std::string> Response::header(std::string_view name) const { return first_header(headers, name); }

namespace {

// One transfer from handle to clean-up. The outcome gets the abort reason if there is one, else
// the failure, else the response. A failure's status is 0 when no response came.
Outcome perform_once(const Request& request, const HeadCallback& on_head, const ChunkCallback& on_chunk) {
  Outcome outcome;
  if (const auto& loaded = global_init(); !loaded) {
    outcome.failure = Failure{FailureKind::Request, loaded.error(), 0};
    return outcome;
  }
  CURL* curl = request.pool ? request.pool->impl().take() : curl_lib().easy_init();
  if (!curl) {
    outcome.failure = Failure{FailureKind::Request, "could not create an HTTP handle", 0};
    return outcome;
  }
  // libcurl keeps plain pointers to ex and errbuf, so both have to stay in place until the
  // transfer is over.
  Exchange ex;
  ex.on_head = &on_head;
  ex.on_chunk = &on_chunk;
  ex.curl = curl;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  // libcurl reads three forms: `Name: value` sends a header, `Name:` drops one that libcurl would
  // add itself, and `Name;` sends an empty one. So an empty value here removes a header, as Expect
  // with no value becomes `Expect:`, while a name ending in a semicolon goes through as it is, its
  // value ignored.
  for (auto& [k, v] : request.headers)
    headers = curl_lib().slist_append(headers, (k.ends_with(';') ? k : v.empty() ? k + ":" : k + ": " + v).c_str());
  // curl adds an Accept of its own unless told otherwise
  bool has_accept = std::any_of(request.headers.begin(), request.headers.end(),
                                [](const auto& h) { return iequals(h.first, "Accept"); });
  if (!has_accept) headers = curl_lib().slist_append(headers, "Accept:");
  curl_slist* connect_to = nullptr;
  for (auto& c : request.connect_to) connect_to = curl_lib().slist_append(connect_to, c.c_str());

  curl_lib().easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_lib().easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_lib().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_lib().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(request.connect_timeout.count()));
  curl_lib().easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(request.total_timeout.count()));
  curl_lib().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_lib().easy_setopt(curl, CURLOPT_MAXREDIRS, request.max_redirects);
  // Redirects have a list of their own, so both are set: https_only has to hold after a hop too.
  curl_lib().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  curl_lib().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  curl_lib().easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (connect_to) curl_lib().easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  if (request.ca_file) curl_lib().easy_setopt(curl, CURLOPT_CAINFO, request.ca_file->c_str());
  curl_lib().easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_lib().easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_lib().easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_lib().easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_lib().easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_lib().easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
  // Progress calls are off by default; without this line on_progress would not run and a blocking
  // easy_perform would not notice the exit.
  curl_lib().easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_lib().easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  // never the process environment: the overlay is the truth
  std::string proxy, no_proxy;
  if (request.use_proxy_env) {
    if (auto p = proxy_for(request.url)) proxy = *p;
    // The lower-case name wins as soon as it is set, even to nothing, unlike in proxy_for, which
    // passes over empty values.
    if (auto np = platform::env::get("no_proxy"); np) no_proxy = *np;
    else if (auto np2 = platform::env::get("NO_PROXY"); np2) no_proxy = *np2;
  }
  curl_lib().easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());  // "" disables curl's own lookup
  if (!no_proxy.empty()) curl_lib().easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());

  if (request.method == "GET") {
    curl_lib().easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // A HEAD answer announces a length it never sends: waiting for it would stall.
    curl_lib().easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    // libcurl does not copy the body, so request.body has to stay unchanged until the transfer
    // ends. The explicit size lets it contain null bytes.
    curl_lib().easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_lib().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
  } else {
    // This changes only the verb. POSTFIELDS is what makes libcurl send a body, so it is left out
    // when there is none: a DELETE with an empty body goes out without one.
    curl_lib().easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_lib().easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_lib().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    }
  }

  CURLcode code = request.cancelled ? perform_cancellable(curl, request, ex) : curl_lib().easy_perform(curl);
  // An answer without a body never reaches on_body, so its head is delivered here. on_head may
  // still stop the exchange, hence the look at ex.aborted after this.
  if (code == CURLE_OK) run_head(&ex);
  if (ex.aborted) {
    outcome.aborted = ex.aborted;
  } else if (code != CURLE_OK) {
    std::string msg = errbuf[0] ? errbuf : curl_lib().easy_strerror(code);
    long status = 0;
    curl_lib().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    outcome.failure = Failure{classify(code), msg, status};
  } else {
    outcome.response = std::move(ex.response);
  }
  if (request.pool) {
    // nothing of this exchange may be reached through the idle handle
    curl_lib().easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_lib().easy_setopt(curl, CURLOPT_CONNECT_TO, nullptr);
    curl_lib().easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  }
  // libcurl uses these lists in place, so they are freed only after the transfer, and after a
  // handle bound for the pool has let go of them.
  curl_lib().slist_free_all(headers);
  curl_lib().slist_free_all(connect_to);
  if (request.pool)
    request.pool->impl().give_back(curl);
  else
    curl_lib().easy_cleanup(curl);
  return outcome;
}

struct Origin {
  std::string scheme, host;
  std::optional<int> port;
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> origin_key(std::string_view address) {
  auto url = util::url::parse(address);
  if (!url || url->host.empty()) return std::nullopt;
  // A missing port is replaced by the scheme's default, so an address that spells the default port
  // out has the same origin as one that leaves it off.
  auto port = url->port ? url->port : util::url::default_port(url->scheme);
  return Origin{url->scheme, url->host, port};
}

// The absolute form of a Location value, against the address that sent it.
std::optional<std::string> resolve_location(const std::string& current, std::string_view location) {
  location = util::trim_ascii_space(location);
  if (location.empty()) return std::nullopt;
  if (auto absolute = util::url::parse(location); absolute && !absolute->scheme.empty()) return absolute->serialize();
  auto base = util::url::parse(current);
  if (!base) return std::nullopt;
  std::string joined;
  // Tested before the single slash, which such a value also starts with.
  if (location.starts_with("//")) {
    joined = base->scheme + ":" + std::string(location);
  } else {
    auto origin = util::url::origin_text(*base);
    if (!origin) return std::nullopt;
    if (location.front() == '/') {
      joined = *origin + std::string(location);
    } else {
      // Everything up to the last slash stays: from path /a/b/c, Location d gives /a/b/ + d =
      // /a/b/d.
      auto dir = base->path.substr(0, base->path.rfind('/') + 1);
      joined = *origin + dir + std::string(location);
    }
  }
  auto parsed = util::url::parse(joined);
  if (!parsed) return std::nullopt;
  return parsed->serialize();
}

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// libcurl follows nothing itself here: a hop within the origin is taken as soon
// as its head arrives, before its body, which the caller's callbacks never see.
// The method changes as libcurl's own following changes it.
Outcome perform_within_origin(const Request& request, const HeadCallback& on_head, const ChunkCallback& on_chunk) {
  const auto home = origin_key(request.url);
  // One time limit covers all hops: with 30 s in total and 12 s used, the next hop gets 18 s.
  const auto deadline = std::chrono::steady_clock::now() + request.total_timeout;
  Request hop = request;
  hop.follow_redirects = false;
  for (long hops = 0;; ++hops) {
    std::optional<std::string> next;
    long hop_status = 0;
    // Returning a reason makes perform_once stop at the head; next being set tells the loop that
    // this was a hop and not the caller's abort. home is tested first because two addresses
    // without an origin would compare equal. With max_redirects 2, hops 0 and 1 are followed and a
    // third redirect goes to on_head like an ordinary answer.
    const HeadCallback head = [&](long status, const Headers& headers) -> std::optional<std::string> {
      if (home && hops < request.max_redirects && is_redirect(status))
        if (auto location = first_header(headers, "Location"))
          if (auto target = resolve_location(hop.url, *location); target && origin_key(*target) == home) {
            next = std::move(target);
            hop_status = status;
            return std::string("redirect");
          }
      return on_head ? on_head(status, headers) : std::nullopt;
    };
    auto outcome = perform_once(hop, head, on_chunk);
    if (!next) return outcome;
    hop.url = std::move(*next);
    // 303 turns every method but HEAD into GET, 301 and 302 only POST; 307 and 308 keep method and
    // body. So a PUT answered with 302 is sent again as PUT, with its body.
    if ((hop_status == 303 && hop.method != "HEAD") || ((hop_status == 301 || hop_status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body.clear();
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // libcurl takes 0 as no limit, so a deadline already passed becomes 1 ms.
    hop.total_timeout = std::max(left, std::chrono::milliseconds(1));
  }
}

}  // namespace

Outcome perform(const Request& request, const HeadCallback& on_head, const ChunkCallback& on_chunk) {
  // Loading before the deadline is set keeps the load out of the time allowed for the hops. A
  // failed load is reported by perform_once.
  global_init();
  if (request.follow_redirects && request.redirects_within_origin) return perform_within_origin(request, on_head, on_chunk);
  return perform_once(request, on_head, on_chunk);
}

// Codes not listed, such as 299, get the placeholder text rather than an empty string.
std::string reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace http

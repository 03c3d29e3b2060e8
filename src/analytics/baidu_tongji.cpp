/*
 * Fetches the analytics script and sends its beacons through the program's own HTTP client, and
 * keeps the visitor cookie that ties those requests together. init_state loads the cookie from
 * disk. After that load_script and send_beacon take the same path: check the input, copy the
 * cookie, perform the request, check the status, then offer any returned cookie to
 * update_visitor_cookie. The cookie in BaiduTongjiState is shared, and its mutex is held only for
 * short reads and writes, not during a request or a save. Where both locks are needed,
 * persist_lock is taken first.
 */
#include "analytics/baidu_tongji.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "platform/file_read.hpp"
#include "platform/quarantine.hpp"
#include "settings/atomic_write.hpp"
#include "util/diag.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace baidu_tongji {

namespace fs = std::filesystem;

namespace {

// Decodes the code point at the front or the back of valid UTF-8 text.
char32_t first_code_point(std::string_view s) {
  // The text must not be empty, since the first byte is read unchecked; validate_user_agent
  // rejects empty text before it calls either helper.
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return c;
  int n = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
  // The shift leaves only the payload bits of the lead byte: 0x1F for two-byte forms, 0x0F for
  // three and 0x07 for four. For E3 80 80, n is 2 and the lead gives 3; two rounds of six more
  // bits make 0x3000, the ideographic space.
  char32_t cp = c & (0x3F >> n);
  for (int k = 1; k <= n && size_t(k) < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return cp;
}

char32_t last_code_point(std::string_view s) {
  // Steps back over continuation bytes, which have the form 10xxxxxx, to the lead byte of the last
  // character. On empty text the subtraction would wrap round.
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return first_code_point(s.substr(i));
}

struct Exchange {
  std::optional<http::Response> response;  // status and headers; body handled by the caller
  std::optional<std::string> sent_cookie;
  std::optional<std::string> received_cookie;
};

http::Request base_request(const BaiduTongjiState& state, const std::string& url, const std::string& user_agent,
                           const std::optional<std::string>& cookie) {
  http::Request req;
  req.url = url;
  req.https_only = true;
  // A redirect therefore comes back as a 3xx status, which both callers treat as a failure, and
  // the cookie is not carried on to another address.
  req.follow_redirects = false;
  req.connect_timeout = std::chrono::seconds(10);
  req.total_timeout = std::chrono::seconds(15);
  req.ca_file = state.transport.ca_file;
  req.connect_to = state.transport.connect_to;
  req.headers = {{"User-Agent", user_agent},
                 {"Referer", "https://" + std::string(WEBVIEW_ORIGIN_HOST) + "/"},
                 {"Accept", "*/*"}};
  // The value goes in without escaping. Those read from disk and those taken from a response have
  // both passed is_valid_visitor_cookie, so they hold no semicolon, space or line break that could
  // end the pair early.
  if (cookie) req.headers.emplace_back("Cookie", "HMACCOUNT=" + *cookie);
  return req;
}

// Returns a copy, so the request can run without the lock. The caller keeps this copy and passes
// it to update_visitor_cookie, which uses it to tell whether the cookie changed in the meantime.
std::optional<std::string> current_cookie(BaiduTongjiState& state) {
  std::lock_guard lock(state.visitor_cookie_mutex);
  return state.visitor_cookie;
}

enum class Load { None, Value, Corrupt };

// Moves an unusable record out of the way so that the next start does not trip over it again. A
// failed move is only logged, and the closing warning is written either way with the outcome in
// it.
void quarantine(const fs::path& path, const std::string& reason) {
  bool moved = false;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto aside = platform::quarantine::move_aside(path, {""}, util::now_ms());
    if (!aside)
      diag::error(diag::Component::analytics, "baidu_tongji: failed to quarantine corrupted record ({}): {}", reason,
                  aside.error());
    else
      moved = true;
  }
  diag::warn(diag::Component::analytics, "baidu_tongji: failed to read visitor cookie; quarantined={}", moved);
}

// Every problem ends in "no cookie", never in an error for the caller. A missing file, or a record
// without a value, is a normal start and leaves the disk alone; a record that cannot be read or
// has the wrong form is quarantined.
std::optional<std::string> load_cookie(const fs::path& path) {
  std::error_code ec;
  // If the existence check itself fails, ec is set and the code goes on to the read, so an
  // unreachable file is reported and not taken for a missing one.
  if (!fs::exists(path, ec) && !ec) return std::nullopt;
  auto read = platform::file_read::read_capped(path, platform::file_read::kMaxRecordBytes);
  if (!read) {
    quarantine(path, "read " + path.string() + ": unreadable");
    return std::nullopt;
  }
  std::string text = std::move(*read);
  if (!util::valid_utf8(text)) {
    quarantine(path, "read " + path.string() + ": stream did not contain valid UTF-8");
    return std::nullopt;
  }
  int depth = 0;
  int hmac_keys = 0;
  auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start || ev == E::array_start) ++depth;
    if (ev == E::object_end || ev == E::array_end) --depth;
    // The finished document holds a repeated key only once, so repeats have to be counted while
    // parsing. Depth 1 is the outermost object: {"hmacCount":"a","hmacCount":"b"} counts 2 and is
    // refused below, while the same key inside a nested object is ignored.
    if (ev == E::key && depth == 1 && parsed == "hmacCount") ++hmac_keys;
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text, cb);
  } catch (const nlohmann::json::exception& e) {
    quarantine(path, "parse " + path.string() + ": " + e.what());
    return std::nullopt;
  }
  if (!doc.is_object() || hmac_keys > 1) {
    quarantine(path, "parse " + path.string() + ": " +
                         (hmac_keys > 1 ? "duplicate field `hmacCount`" : "expected struct PersistedVisitorCookie"));
    return std::nullopt;
  }
  auto it = doc.find("hmacCount");
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    quarantine(path, "parse " + path.string() + ": invalid type for `hmacCount`");
    return std::nullopt;
  }
  auto value = it->get<std::string>();
  if (!is_valid_visitor_cookie(value)) {
    quarantine(path, "invalid native analytics visitor-cookie record");
    return std::nullopt;
  }
  return value;
}

std::string status_text(long status) { return std::to_string(status) + " " + http::reason_phrase(status); }

}  // namespace

std::shared_ptr<BaiduTongjiState> init_state(fs::path storage_path, TransportOverrides transport) {
  auto state = std::make_shared<BaiduTongjiState>();
  state->storage_path =
      storage_path.empty() ? paths::app_home_dir() / "analytics" / "baidu-tongji.json" : std::move(storage_path);
  state->transport = std::move(transport);
  // Loaded before the state is handed to anyone else, so no lock is needed here.
  state->visitor_cookie = load_cookie(state->storage_path);
  return state;
}

// Decided at build time. Elsewhere than on Linux, send_beacon and load_script stop at this call,
// before they look at their input or touch the network.
util::Status ensure_native_transport() {
#if defined(__linux__)
  return {};
#else
  return util::fail("native Baidu analytics transport is Linux-only");
#endif
}

// The order of checks matters: the code point helpers need non-empty, valid UTF-8, which the first
// test establishes. The limit of 1024 is in bytes, and the text is returned as it came, not
// trimmed.
util::Result<std::string> validate_user_agent(std::string_view text) {
  auto bad = [] { return util::fail("invalid native analytics user-agent"); };
  if (text.empty() || text.size() > 1024 || !util::valid_utf8(text)) return bad();
  // Control bytes, line breaks among them, would break up the request header this text is put
  // into. Bytes of 0x80 and above pass, so non-ASCII characters are allowed.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return bad();
  // Spaces are allowed inside the text but not at either end, and this covers Unicode spaces as
  // well as ASCII ones.
  if (util::is_unicode_space(first_code_point(text)) || util::is_unicode_space(last_code_point(text))) return bad();
  return std::string(text);
}

// Returns a rewritten URL and not just a verdict: an http address is accepted but comes back as
// https, and callers must send the returned one.
util::Result<util::url::Url> validate_beacon_url(std::string_view text) {
  if (text.empty() || text.size() > 8192) return util::fail("invalid native analytics beacon URL length");
  auto parsed = util::url::parse(text);
  if (!parsed) return util::fail("invalid native analytics beacon URL");
  auto url = *parsed;
  if (url.scheme != "http" && url.scheme != "https") return util::fail("native analytics beacon scheme is not allowed");
  if (url.host != ANALYTICS_HOST || url.path != "/hm.gif" || !url.username.empty() || !url.password.empty() ||
      url.fragment)
    return util::fail("native analytics beacon endpoint is not allowed");
  // the parser drops a port that is its scheme's default, so any port left is foreign
  if (url.port) return util::fail("native analytics beacon port is not allowed");
  // Both parameters must occur exactly once, which is why they are counted and not merely looked
  // up: hca=x&hca=y leaves hca at 2 and is refused. Other parameters are passed over without a
  // check.
  int si = 0, hca = 0;
  bool ok = true;
  for (auto& [k, v] : util::url::form_pairs(url.query.value_or(""))) {
    if (k == "si") {
      ++si;
      if (v != SITE_ID) ok = false;
    } else if (k == "hca") {
      ++hca;
      if (v.empty() || v.size() > 256) ok = false;
    }
  }
  if (!ok || si != 1 || hca != 1) return util::fail("native analytics beacon identity is invalid");
  // base_request allows https only, so a URL that came in as http has to be changed here to be
  // sendable.
  url.scheme = "https";
  url.port.reset();
  return url;
}

// Accepts 1 to 128 letters, digits, hyphens, dots and underscores. The bytes are read as unsigned
// char because isalnum is undefined for negative values.
bool is_valid_visitor_cookie(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (unsigned char c : text)
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

// Looks through the Set-Cookie headers in order and returns the first valid HMACCOUNT. One with an
// invalid value does not end the search. The length test on the name comes first so that the
// comparison cannot run past the ten characters of "set-cookie".
std::optional<std::string> visitor_cookie_from_response(const http::Headers& headers) {
  for (auto& [name, value] : headers) {
    if (name.size() != 10 || !std::equal(name.begin(), name.end(), "set-cookie", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
      continue;
    // A control or non-ASCII byte rules out the whole header value. A tab is tolerated, but it
    // cannot restore a value that an earlier byte has already ruled out.
    bool visible = true;
    for (unsigned char c : value)
      if (c < 0x20 || c >= 0x7F) visible = c == '\t' && visible;
    if (!visible) continue;
    std::string_view v = value;
    size_t start = 0;
    // "HMACCOUNT=AB12; Path=/" splits into "HMACCOUNT=AB12" and "Path=/", and the first gives
    // AB12. Splitting at commas also cuts an Expires date in two, which does no harm because the
    // second half has no equals sign. After the last piece start is size + 1, which ends the loop.
    while (start <= v.size()) {
      size_t end = v.find_first_of(";,", start);
      if (end == std::string_view::npos) end = v.size();
      auto piece = util::trim_ascii_space(v.substr(start, end - start));
      if (auto eq = piece.find('='); eq != std::string_view::npos) {
        if (piece.substr(0, eq) == "HMACCOUNT" && is_valid_visitor_cookie(piece.substr(eq + 1)))
          return std::string(piece.substr(eq + 1));
      }
      start = end + 1;
    }
  }
  return std::nullopt;
}

std::string describe_request_error(std::string_view context, http::FailureKind kind) {
  return std::string(context) + ": " + http::failure_label(kind);
}

std::string script_url() { return "https://" + std::string(ANALYTICS_HOST) + "/hm.js?" + std::string(SITE_ID); }

// This limit holds whatever length the server announced, or if it announced none. Comparing
// against the room left avoids a sum that could overflow. With three bytes left, a chunk of three
// fits and one of four is refused with the buffer unchanged.
util::Status append_script_chunk(std::string& buffer, std::string_view chunk) {
  size_t room = buffer.size() >= SCRIPT_SIZE_LIMIT ? 0 : SCRIPT_SIZE_LIMIT - buffer.size();
  if (chunk.size() > room) return util::fail("native analytics script exceeds size limit");
  buffer.append(chunk);
  return {};
}

// A plain text search for the endpoint and site id that validate_beacon_url insists on. If the
// script no longer mentions them, it is refused here and not evaluated.
util::Result<std::string> check_script(std::string body) {
  if (!util::valid_utf8(body)) return util::fail("native analytics script is not UTF-8");
  if (body.find(std::string(ANALYTICS_HOST) + "/hm.gif") == std::string::npos ||
      body.find(SITE_ID) == std::string::npos)
    return util::fail("native analytics script transport marker changed");
  return body;
}

util::Status persist_visitor_cookie(const fs::path& path, const std::string& value) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return util::fail("failed to persist native analytics visitor cookie: create " + path.parent_path().string() +
                      ": " + ec.message());
  std::string body;
  body.reserve(128);
  // The double braces make an object with one member, such as {"hmacCount":"AB12"}, which is the
  // form load_cookie reads back.
  body = nlohmann::json{{"hmacCount", value}}.dump();
  if (auto r = settings::write_bytes_atomic(path, body); !r)
    return util::fail("failed to persist native analytics visitor cookie: " + r.error());
  return {};
}

// A response without the cookie leaves the stored one in place. Example: two requests both sent A;
// the first brings back B, which is stored; the second brings C, finds B where it expected A, and
// C is dropped.
void update_visitor_cookie(BaiduTongjiState& state, const std::optional<std::string>& sent_cookie,
                           const std::optional<std::string>& received_cookie) {
  if (!received_cookie) return;
  // Held across both the change in memory and the write, so that files are written in the order
  // the values changed. Otherwise an older value could be the last to reach the disk.
  std::lock_guard persist(state.persist_lock);
  bool changed = false;
  {
    std::lock_guard lock(state.visitor_cookie_mutex);
    // only the value this request sent may be replaced: a later exchange wins
    if (state.visitor_cookie == sent_cookie && state.visitor_cookie != received_cookie) {
      state.visitor_cookie = received_cookie;
      changed = true;
    }
  }
  // The write happens after visitor_cookie_mutex is released, so current_cookie does not wait for
  // the disk. If it fails, the new value still serves until the program ends.
  if (changed) {
    if (auto r = persist_visitor_cookie(state.storage_path, *received_cookie); !r)
      diag::error(diag::Component::analytics, "baidu_tongji: {}", r.error());
  }
}

util::Status send_beacon(BaiduTongjiState& state, std::string_view url_text, std::string_view user_agent) {
  TRY(ensure_native_transport());
  auto url = TRY(validate_beacon_url(url_text));
  auto ua = TRY(validate_user_agent(user_agent));
  if (state.client_error) return util::fail(*state.client_error);
  auto sent = current_cookie(state);
  auto req = base_request(state, url.serialize(), ua, sent);
  // the body of a beacon is never read
  auto outcome = http::perform(req, {}, [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  // Neither callback gives a reason to abort, so unlike load_script only the failure has to be
  // ruled out before the response is used.
  if (outcome.failure) return util::fail(describe_request_error("native analytics request failed", outcome.failure->kind));
  auto& resp = *outcome.response;
  if (resp.status < 200 || resp.status > 299)
    return util::fail("native analytics beacon returned HTTP " + status_text(resp.status));
  // Reached only with a 2xx status, so a cookie sent along with an error reply is ignored.
  update_visitor_cookie(state, sent, visitor_cookie_from_response(resp.headers));
  // visitorCookiePresent tells whether this request carried a cookie, not whether the reply
  // brought one. hasHca can be fixed text because validate_beacon_url refuses a URL without hca.
  std::printf("baidu_tongji: native beacon accepted status=%ld hasHca=true visitorCookiePresent=%s\n", resp.status,
              sent ? "true" : "false");
  std::fflush(stdout);
  return {};
}

util::Status load_script(BaiduTongjiState& state, std::string_view user_agent, const ScriptEvaluator& evaluate) {
  TRY(ensure_native_transport());
  auto ua = TRY(validate_user_agent(user_agent));
  auto url = util::url::parse(script_url());
  if (!url) return util::fail("failed to construct native analytics script URL: " + url.error());
  if (state.client_error) return util::fail(*state.client_error);
  auto sent = current_cookie(state);
  auto req = base_request(state, url->serialize(), ua, sent);

  std::string body;
  bool head_seen = false;
  long status = 0;
  http::Headers headers;
  // Runs when the headers arrive, so a bad status or an announced oversize ends the request before
  // the body is downloaded. Text returned from here or from on_chunk comes back as
  // outcome.aborted.
  auto on_head = [&](long st, const http::Headers& hs) -> std::optional<std::string> {
    head_seen = true;
    status = st;
    headers = hs;
    if (st < 200 || st > 299) return "native analytics script returned HTTP " + status_text(st);
    for (auto& [k, v] : hs) {
      if (k.size() == 14 && std::equal(k.begin(), k.end(), "content-length", [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
          })) {
        unsigned long long n = 0;
        try {
          // A length that is no number or is too large to hold throws and is skipped;
          // append_script_chunk still enforces the limit on what arrives.
          n = std::stoull(v);
        } catch (...) {
          continue;
        }
        if (n > SCRIPT_SIZE_LIMIT) return std::string("native analytics script exceeds size limit");
      }
    }
    return std::nullopt;
  };
  auto on_chunk = [&](std::string_view chunk) -> std::optional<std::string> {
    if (auto r = append_script_chunk(body, chunk); !r) return r.error();
    return std::nullopt;
  };
  auto outcome = http::perform(req, on_head, on_chunk);
  // Checked before failure because it carries the callback's own message, such as the HTTP status
  // or the size limit.
  if (outcome.aborted) return util::fail(*outcome.aborted);
  if (outcome.failure) {
    // Once the headers are in, whatever goes wrong concerns the body, so kinds other than a
    // timeout are reported as ResponseBody. Before that the original kind is kept.
    if (head_seen) {
      auto kind = outcome.failure->kind == http::FailureKind::Timeout ? http::FailureKind::Timeout
                                                                        : http::FailureKind::ResponseBody;
      return util::fail(describe_request_error("failed to read native analytics script", kind));
    }
    return util::fail(describe_request_error("native analytics request failed", outcome.failure->kind));
  }
  // Covers a request that succeeded without on_head having run: status and headers come from the
  // response, and the status check is made up for here.
  if (!head_seen) {
    status = outcome.response->status;
    headers = outcome.response->headers;
    if (status < 200 || status > 299) return util::fail("native analytics script returned HTTP " + status_text(status));
  }
  if (body.empty()) return util::fail("native analytics script body has invalid size");
  auto script = TRY(check_script(std::move(body)));
  // Stored before the script is evaluated, so a beacon sent while it runs can already carry the
  // new cookie, and the cookie is kept even if the evaluation fails.
  update_visitor_cookie(state, sent, visitor_cookie_from_response(headers));
  if (!evaluate) return util::fail("failed to evaluate native analytics script: no window can run scripts");
  if (auto r = evaluate(script); !r) return util::fail("failed to evaluate native analytics script: " + r.error());
  std::printf("baidu_tongji: native script loaded status=%ld bytes=%zu visitorCookiePresent=%s\n", status,
              script.size(), sent ? "true" : "false");
  std::fflush(stdout);
  return {};
}

}  // namespace baidu_tongji

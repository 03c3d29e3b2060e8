// Who may use the web server: the access token of direct browsers, the
// device gate and pairing of relay browsers, their pages, and the device
// commands of the desktop.

#include <algorithm>

#include <boost/beast/http/field.hpp>

#include <fmt/format.h>

#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "settings/pairing.hpp"
#include "settings/store.hpp"
#include "util/ascii.hpp"
#include "util/constant_time.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "web/web_impl.hpp"

namespace web {

namespace {

constexpr std::string_view kCookieName = "pallix_device";
// How old a device's last-seen time must be before a request writes it again, which spares the
// database a write on each request.
constexpr std::int64_t kRefreshMs = 60'000;
constexpr std::string_view kNoDeviceId = "浏览器没有拿到设备标识，请重新打开链接";
constexpr std::string_view kSettingsError = "无法读取本机设置，请重试";
constexpr std::string_view kWrongKey = "密钥不正确";
constexpr std::string_view kTooManyAttempts = "尝试次数过多，请稍后再试";

// Tab and 0x20 to 0x7e pass. Where char is signed, a byte of 0x80 or more is negative and fails
// the lower bound; where it is unsigned, it fails the upper one.
bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// The style element stays open here: page_head appends the page's own rules and then closes it.
constexpr std::string_view kPageStyle =
    "<style>:root{color-scheme:dark}*{box-sizing:border-box}"
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#141414;color:#ebebeb;font:15px system-ui,-apple-system,\"Segoe UI\",sans-serif}"
    ".card{width:320px;padding:26px 24px;border:1px solid #2c2c2c;border-radius:16px;background:#1b1b1b}"
    "h1{margin:0 0 14px;font-size:17px;font-weight:600}"
    "p{margin:12px 0 0;color:#a3a3a3;font-size:13.5px;line-height:1.55}";

// The arguments go into the markup unescaped, so they must be fixed text, as they are in both
// pages below; text that varies has to pass through escape_html.
std::string page_head(std::string_view title, std::string_view extra_meta, std::string_view extra_style) {
  return fmt::format(
      "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">{}<title>{}</title>{}{}</style>"
      "</head>",
      extra_meta, title, kPageStyle, extra_style);
}

// Fits element text and double-quoted attributes; a single quote passes unchanged. Going byte by
// byte leaves UTF-8 intact, since its multi-byte sequences contain no ASCII bytes.
std::string escape_html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Checking for ASCII before the cut means that the limit of 200 cannot split a multi-byte
// character. A missing or refused header gives an empty string.
std::string user_agent_of(const Request& req) {
  auto ua = header_value(req, "user-agent");
  if (!ua || !visible_ascii(*ua)) return {};
  return ua->substr(0, std::min<std::size_t>(ua->size(), 200));
}

// Last seen 59,999 ms ago writes nothing, 60,000 ms ago does. A failed write is ignored, as the
// request does not depend on it.
void refresh_if_stale(db::Db& db, const db::WebDevice& device, std::int64_t now) {
  if (now - device.last_seen_at >= kRefreshMs) (void)db.touch_web_device(device.id, "", now);
}

}  // namespace

// Expired entries are swept only when the map is full, so below kMaxKept they may linger; contains
// therefore checks the age itself.
void IssuedDeviceIds::add(const std::string& id, std::int64_t now) {
  std::lock_guard lock(mu_);
  if (issued_at_.size() >= kMaxKept) {
    std::erase_if(issued_at_, [now](const auto& e) { return now - e.second >= kKeepMs; });
    // Still full: the oldest goes, so a flood of fresh browsers cannot grow it.
    if (issued_at_.size() >= kMaxKept)
      issued_at_.erase(std::min_element(issued_at_.begin(), issued_at_.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  // Assignment rather than insertion: adding a known id again restarts its time.
  issued_at_[id] = now;
}

bool IssuedDeviceIds::contains(const std::string& id, std::int64_t now) {
  std::lock_guard lock(mu_);
  auto it = issued_at_.find(id);
  if (it == issued_at_.end()) return false;
  if (now - it->second < kKeepMs) return true;
  issued_at_.erase(it);
  return false;
}

void IssuedDeviceIds::forget(const std::string& id) {
  std::lock_guard lock(mu_);
  issued_at_.erase(id);
}

// The window is fixed, not sliding: it starts at the first wrong attempt and later ones do not
// extend it. At exactly kWindowMs it is over, and the peer starts afresh.
bool AttemptLimiter::blocked(const std::string& peer, std::int64_t now) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(peer);
  if (it == windows_.end()) return false;
  if (now - it->second.start >= kWindowMs) {
    windows_.erase(it);
    return false;
  }
  return it->second.wrong >= kMaxWrong;
}

// Counts one wrong attempt for the peer and for everyone together. The result tells whether the
// overall count had reached its limit before this attempt was added.
bool AttemptLimiter::wrong(const std::string& peer, std::int64_t now) {
  std::lock_guard lock(mu_);
  // Old windows are dropped as new peers come, so the table stays small.
  if (windows_.size() > 1024)
    std::erase_if(windows_, [now](const auto& w) { return now - w.second.start >= kWindowMs; });
  // An expired overall window has to be cleared before it is read, or the old count would still
  // show as reached.
  if (now - overall_.start >= kWindowMs) overall_ = Window{};
  const bool overall_reached = overall_.wrong >= kMaxWrongOverall;
  // Indexing creates the window of a new peer. A count of 0 marks a window that has not begun, so
  // its start is set to now before the attempt is counted.
  for (auto* w : {&windows_[peer], &overall_}) {
    if (w->wrong == 0 || now - w->start >= kWindowMs) *w = Window{now, 0};
    ++w->wrong;
  }
  return overall_reached;
}

// An empty token is refused before the comparison, because against an empty server token it would
// count as equal.
bool access_token_matches(std::string_view given, std::string_view server_token) {
  return !given.empty() && util::same_bytes_constant_time(given, server_token);
}

// Takes the first cookie of the right name that has a value; "pallix_device=" with nothing after
// it is passed over and the search goes on. A header with bytes outside visible ASCII and tab is
// refused whole.
std::optional<std::string> device_id_from_cookie(std::optional<std::string_view> cookie_header) {
  if (!cookie_header || !visible_ascii(*cookie_header)) return std::nullopt;
  std::string_view rest = *cookie_header;
  while (true) {
    auto semi = rest.find(';');
    // For the last piece semi is npos, and substr then takes all that is left.
    auto piece = util::trim_chars(rest.substr(0, semi), " \t");  // a cookie header's blanks
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == kCookieName && eq + 1 < piece.size())
      return std::string(piece.substr(eq + 1));
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

// The first pair with this name wins, and only its value is decoded; the name is compared as sent.
// "key=" gives an empty string, while a body without the name gives nullopt.
std::optional<std::string> form_value(std::string_view body, std::string_view name) {
  while (true) {
    auto amp = body.find('&');
    auto pair = body.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      auto raw = pair.substr(eq + 1);
      std::string out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '+') {
          out.push_back(' ');
        } else if (c == '%' && i + 2 < raw.size() && util::hex_digit_value(raw[i + 1]) >= 0 &&
                   util::hex_digit_value(raw[i + 2]) >= 0) {
          // "%41" becomes 4 * 16 + 1 = 65, the letter A; the loop's own step then moves past the
          // second digit. A percent sign without two hex digits after it is kept as it stands.
          out.push_back(static_cast<char>(util::hex_digit_value(raw[i + 1]) * 16 + util::hex_digit_value(raw[i + 2])));
          i += 2;
        } else {
          out.push_back(c);
        }
      }
      return out;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    body.remove_prefix(amp + 1);
  }
}

std::string pairing_page(std::optional<std::string_view> error) {
  std::string html = page_head(
      "Pallix 需要配对密钥", "",
      "form{margin:0}input{width:100%;padding:10px 12px;border-radius:10px;border:1px solid #333;"
      "background:#101010;color:#ebebeb;font:600 18px ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;"
      "letter-spacing:0.16em;text-transform:uppercase;outline:none}input:focus{border-color:#4b5563}"
      "button{width:100%;margin-top:12px;padding:10px 0;border:0;border-radius:10px;background:#3b82f6;"
      "color:#fff;font:600 15px system-ui,sans-serif;cursor:pointer}p.err{color:#ff7b72}");
  // The field name "key" is the one unlock looks up in the body, so the two must change together.
  html +=
      "<body><div class=\"card\"><h1>输入配对密钥</h1><form method=\"post\" action=\"/unlock\">"
      "<input name=\"key\" autocomplete=\"off\" autocapitalize=\"characters\" spellcheck=\"false\" "
      "placeholder=\"8 位密钥\" autofocus><button type=\"submit\">配对</button></form>";
  if (error) html += "<p class=\"err\">" + escape_html(*error) + "</p>";
  html +=
      "<p>密钥在电脑上的「设置 → 远程访问」里显示：每串密钥只能配对一台设备，配对成功后自动更换。"
      "配对后还需在电脑上点一次「授权」，本设备才能进入。</p></div></body></html>";
  return html;
}

// The refresh tag loads "/" again every two seconds. Once device_gate finds approved_at set, it
// returns the device id instead of this page, which ends the loop.
std::string waiting_page() {
  std::string html = page_head(
      "Pallix 等待授权", "<meta http-equiv=\"refresh\" content=\"2; url=/\">",
      ".dot{display:inline-block;width:8px;height:8px;margin-right:8px;border-radius:50%;background:#a7e05f;"
      "vertical-align:middle;animation:pulse 1.2s ease-in-out infinite}"
      "@keyframes pulse{0%,100%{opacity:1}50%{opacity:0.35}}");
  html +=
      "<body><div class=\"card\"><h1><span class=\"dot\"></span>等待电脑端授权</h1>"
      "<p>密钥已提交。请在电脑的「设置 → 远程访问 → 授权访问」里找到这台设备，点「授权」。</p>"
      "<p>授权后本页会自动进入，无需操作。</p></div></body></html>";
  return html;
}

// Returns a copy. A caller that wants a view, such as device_gate for its cookie, must keep the
// returned string alive while the view is in use.
std::optional<std::string> header_value(const Request& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

Response text_response(const Request& req, http::status status, std::string_view body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(req.keep_alive());
  res.body() = std::string(body);
  // Must follow the body assignment, since it derives Content-Length from the body as it is now.
  res.prepare_payload();
  return res;
}

bool is_via_relay(const Request& req, const asio::ip::address& peer) {
  if (!peer.is_loopback() && !(peer.is_v6() && peer.to_v6().is_v4_mapped() &&
                               asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6()).is_loopback()))
    return false;
  auto via = header_value(req, "x-pallix-via");
  return via && *via == "relay";
}

// Gate pages go out as 403 and must not be stored, since the same URL answers differently once the
// device is paired or approved. The cookie's Max-Age of 31536000 seconds is 365 days.
Response page_response(const Request& req, const std::string& html, const std::string& device_id, bool set_cookie) {
  Response res{http::status::forbidden, req.version()};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  if (set_cookie && !device_id.empty())
    res.set(http::field::set_cookie,
            fmt::format("{}={}; Path=/; Max-Age=31536000; SameSite=Lax; HttpOnly", kCookieName, device_id));
  res.keep_alive(req.keep_alive());
  res.body() = html;
  res.prepare_payload();
  return res;
}

// Yields either a page to send or a string that lets the request go on. A direct browser gets no
// page here: the string is its device id, or empty if it has no known device. A relay browser gets
// past only with a stored and approved device.
GateOutcome device_gate(const RouteState& routes, const Request& req, const asio::ip::address& peer) {
  const bool relay = is_via_relay(req, peer);
  const auto now = routes.access->opts.clock();
  auto cookie = header_value(req, "cookie");
  auto id = device_id_from_cookie(cookie ? std::optional<std::string_view>(*cookie) : std::nullopt);
  auto new_device = [&]() -> GateOutcome {
    // The id goes into the issued list and the cookie together, so the next request that brings it
    // back is recognised before any pairing.
    auto fresh = random_hex_uuid();
    routes.access->issued.add(fresh, now);
    return page_response(req, pairing_page(std::nullopt), fresh, true);
  };
  if (!id) {
    if (relay) return new_device();
    return std::string();
  }
  std::optional<db::WebDevice> device;
  // A closed database, a failed lookup and an absent row all leave device empty, so a relay
  // browser is then sent to pairing rather than let in.
  if (routes.db)
    if (auto found = routes.db->get_web_device(*id)) device = std::move(*found);
  if (!device) {
    if (!relay) return std::string();
    // Handed out and not yet paired: the browser keeps the id it has.
    if (routes.access->issued.contains(*id, now)) return page_response(req, pairing_page(std::nullopt), *id, false);
    return new_device();
  }
  // The database pointer is not null here, since device can only have come from it. Devices still
  // waiting for approval are refreshed too.
  refresh_if_stale(*routes.db, *device, now);
  if (relay && !device->approved_at) return page_response(req, waiting_page(), device->id, false);
  return device->id;
}

// The steps are ordered so that those which can refuse without touching the key come first: the
// device id, then the attempt limit. Consuming the key cannot be undone, so a new check belongs
// before it.
Response unlock(const RouteState& routes, const Request& req, const asio::ip::address& peer) {
  auto cookie = header_value(req, "cookie");
  auto id = device_id_from_cookie(cookie ? std::optional<std::string_view>(*cookie) : std::nullopt);
  if (!id) return page_response(req, pairing_page(kNoDeviceId), "", false);
  auto& access = *routes.access;
  // Relay requests arrive from loopback and share its count: a stranger
  // behind the relay can delay a pairing, never guess its key.
  const auto peer_key = peer.is_v6() && peer.to_v6().is_v4_mapped()
                            ? asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6()).to_string()
                            : peer.to_string();
  if (access.attempts.blocked(peer_key, access.opts.clock()))
    return page_response(req, pairing_page(kTooManyAttempts), "", false);
  // The page shows capitals through CSS alone; the browser submits the letters as typed, so they
  // are raised here.
  auto key = util::ascii_upper(form_value(req.body(), "key").value_or(""));
  auto matched = settings::consume_pairing_key(access.opts.settings_path, routes.emitter.get(), key);
  // A settings failure is the outer layer and is not counted as an attempt; only a key that was
  // compared and did not match is.
  if (!matched) return page_response(req, pairing_page(kSettingsError), "", false);
  if (!*matched) {
    const bool all_limited = access.attempts.wrong(peer_key, access.opts.clock());
    return page_response(req, pairing_page(all_limited ? kTooManyAttempts : kWrongKey), "", false);
  }
  // The key is used up: a device that could not be stored would wait for an
  // approval that can never come.
  if (!routes.db || !routes.db->touch_web_device(*id, user_agent_of(req), access.opts.clock()))
    return page_response(req, pairing_page(kSettingsError), "", false);
  // From here on the stored row identifies the device, so the issued entry is dropped, but only
  // after the write has succeeded.
  access.issued.forget(*id);
  if (routes.emitter) routes.emitter->emit("web://devices", "null");
  return page_response(req, waiting_page(), "", false);
}

// The payload is a JSON null: a listener learns that something changed and has to ask for the list
// itself. Without an emitter this does nothing.
void emit_devices_changed(app::AppState& state) {
  if (state.emitter) state.emitter->emit("web://devices", "null");
}

namespace {
// The pointer is borrowed from state, which keeps ownership; a closed database becomes an ordinary
// failure instead of a null for each caller to test.
util::Result<db::Db*> db_of(app::AppState& state) {
  if (!state.db) return util::fail(app::kDatabaseNotOpen);
  return state.db.get();
}
}  // namespace

util::Result<dispatch::json> list_web_devices(app::AppState& state) {
  // The inner TRY unwraps the database handle, the outer one the query; either failure returns
  // from here.
  auto devices = TRY(TRY(db_of(state))->list_web_devices());
  auto list = dispatch::json::array();
  for (auto& d : devices) {
    dispatch::json j;
    to_json(j, d);
    list.push_back(std::move(j));
  }
  return list;
}

util::Result<bool> approve_web_device(app::AppState& state, const std::string& id) {
  auto changed = TRY(TRY(db_of(state))->approve_web_device(id, util::now_ms()));
  // Sent even when changed is false. A failed database call skips it, because TRY has already
  // returned.
  emit_devices_changed(state);
  return changed;
}

util::Result<bool> rename_web_device(app::AppState& state, const std::string& id, const std::string& name) {
  auto changed = TRY(TRY(db_of(state))->rename_web_device(id, name));
  emit_devices_changed(state);
  return changed;
}

// Deleting the row is what revokes access: device_gate no longer finds the device and sends a
// relay browser back to pairing, with a fresh id, as unlock dropped the old one from the issued
// list.
util::Result<bool> revoke_web_device(app::AppState& state, const std::string& id) {
  auto changed = TRY(TRY(db_of(state))->delete_web_device(id));
  emit_devices_changed(state);
  return changed;
}

util::Result<std::optional<std::string>> rotate_web_pair_key(app::AppState& state) {
  if (!state.web) return util::fail("web access state is not set up");
  auto& path = state.web->opts.settings_path;
  // The new key is not taken from this call; the settings are loaded afterwards, so the order
  // matters for returning the current one.
  TRY(settings::rotate_pairing_key(path, state.emitter.get()));
  auto s = TRY(settings::load_app_settings(path));
  // The key stays in the file while pairing is off only until the next save.
  if (!s.web_auth_enabled) return std::optional<std::string>();
  return s.web_auth_key;
}

}  // namespace web

// The device gate, pairing through POST /unlock, the pages and the device
// commands, against a server in process, curl as the browser and sqlite3 on
// the rows.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/state.hpp"
#include "db/db.hpp"
#include "settings/store.hpp"
#include "web/web_fixture.hpp"

namespace web_gate_tests {

using web_testing::Fixture;

// Walks a relay browser through pairing: it is handed an id in a cookie, posts the key with that
// id to get a row in web_devices, waits for approval and is then let in. Tests that need a server
// build their own `Paired`, which fixes the first key. A successful pairing replaces the key in
// the settings file, so later steps must read the current one back with `stored_key`. Time limits
// are crossed by moving `f.now`, without sleeping. Outcomes are read from the page text, the
// settings file, the device rows and the recorded events.
constexpr const char* kKey = "BCDFGHJK";
const std::string kWrong = "密钥不正确";

// Reads the file afresh, so it sees what the server wrote. Settings that fail to load and a
// missing key both give an empty string, which makes a comparison with an expected key fail
// instead of dereferencing nothing.
std::string stored_key(Fixture& f) {
  auto s = settings::load_app_settings(f.settings_path);
  return s && s->web_auth_key ? *s->web_auth_key : std::string();
}

// The settings are written before `start()`, so the server comes up with pairing on and a key the
// tests know.
struct Paired : Fixture {
  Paired() {
    write_settings(std::string(R"({"webAuthEnabled": true, "webAuthKey": ")") + kKey + "\"}");
    start();
  }
  // A relay browser's new cookie, from the pairing page.
  std::string new_device() {
    auto r = get("/", true);
    std::smatch m;
    // The match results point into this string, so it has to be a named variable that outlives
    // `m`.
    auto cookie = r.header("set-cookie");
    // Anchored at both ends, so the cookie's attributes are checked along with the id: 31536000
    // seconds is 365 days. A mismatch records a failure without stopping the test.
    if (!std::regex_search(cookie, m, std::regex("^pallix_device=([0-9a-f]{32}); Path=/; Max-Age=31536000; SameSite=Lax; HttpOnly$")))
      ADD_FAILURE() << "cookie: " << cookie;
    // A failed search leaves `m` empty, so the caller gets an empty id.
    return m.size() > 1 ? m[1].str() : std::string();
  }
};

TEST(WebGate, DirectIsAdmittedAndRelayMustPairThenWaitThenIsAdmitted) {
  Paired f;
  auto direct = f.get("/");
  EXPECT_EQ(direct.status, 200);
  EXPECT_NE(direct.body.find("fixture page"), std::string::npos);

  auto fresh = f.get("/", true);
  EXPECT_EQ(fresh.status, 403);
  EXPECT_EQ(fresh.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(fresh.body.find("输入配对密钥"), std::string::npos);
  EXPECT_NE(fresh.body.find("action=\"/unlock\""), std::string::npos);
  // This is a second request without a cookie, so two ids have been handed out by now, and the
  // count below shows that neither left a row.
  auto id = f.new_device();
  EXPECT_EQ(f.sqlite("SELECT count(*) FROM web_devices;"), "0\n") << "nothing stored before pairing";
  // The pairing page's own next request (its icon) comes with the id before
  // any row exists: the browser keeps that id, or its form would pair the
  // one it no longer holds. An id the gate never handed out is replaced.
  auto icon = f.get("/favicon.ico", true, {"-H", "Cookie: pallix_device=" + id});
  EXPECT_EQ(icon.status, 403);
  EXPECT_NE(icon.body.find("输入配对密钥"), std::string::npos);
  EXPECT_FALSE(icon.has("set-cookie"));
  // Has the right shape, 32 hex digits, so it is replaced for being unknown and not for being
  // malformed.
  const std::string stranger(32, 'a');
  auto unknown = f.get("/", true, {"-H", "Cookie: pallix_device=" + stranger});
  EXPECT_NE(unknown.header("set-cookie").find("pallix_device="), std::string::npos);
  EXPECT_EQ(unknown.header("set-cookie").find(stranger), std::string::npos);

  // A lower-case key matches; the device waits for approval.
  auto unlocked = f.unlock(std::string("key=") + "bcdfghjk", id, {"-A", std::string(250, 'u')});
  EXPECT_EQ(unlocked.status, 403);
  EXPECT_NE(unlocked.body.find("等待电脑端授权"), std::string::npos);
  // The waiting page reloads `/` after two seconds, so the browser gets in after an approval
  // without the user doing anything.
  EXPECT_NE(unlocked.body.find("content=\"2; url=/\""), std::string::npos);
  EXPECT_FALSE(unlocked.has("set-cookie"));
  EXPECT_EQ(f.events->count("web://devices"), 1u);
  EXPECT_EQ(f.events->count("settings://changed"), 2u) << "the token at start, then the key";
  EXPECT_NE(stored_key(f), kKey);
  // The 250-character user agent is stored cut to 200; the two ones say that the device is neither
  // approved nor named yet.
  EXPECT_EQ(f.sqlite("SELECT length(user_agent), approved_at IS NULL, name IS NULL FROM web_devices WHERE id='" + id + "';"),
            "200|1|1\n");

  auto waiting = f.get("/", true, {"-H", "Cookie: pallix_device=" + id});
  EXPECT_EQ(waiting.status, 403);
  EXPECT_NE(waiting.body.find("等待电脑端授权"), std::string::npos);
  EXPECT_FALSE(waiting.has("set-cookie"));

  // Holds when the call did not fail, whatever bool it carries; the 200 below is what shows that
  // the approval took effect.
  ASSERT_TRUE(web::approve_web_device(*f.state, id));
  auto in = f.get("/", true, {"-H", "Cookie: pallix_device=" + id});
  EXPECT_EQ(in.status, 200);
  EXPECT_NE(in.body.find("fixture page"), std::string::npos);

  // Revoked: the next relay request is a new device.
  ASSERT_TRUE(web::revoke_web_device(*f.state, id));
  auto again = f.get("/", true, {"-H", "Cookie: pallix_device=" + id});
  EXPECT_EQ(again.status, 403);
  EXPECT_NE(again.header("set-cookie").find("pallix_device="), std::string::npos);
  EXPECT_EQ(again.header("set-cookie").find(id), std::string::npos);
}

TEST(WebGate, WrongKeysAndPairingOff) {
  Paired f;
  auto id = f.new_device();
  struct Case {
    std::string body;
    std::string error;
  };
  // The plus decodes to a space, so the first body offers "BCDF GHJK". The others are an empty
  // key, a form without the field and the right key one character short.
  for (auto& c : std::vector<Case>{{"key=BCDF+GHJK", kWrong}, {"key=", kWrong}, {"other=1", kWrong},
                                   {"key=BCDFGHJ", kWrong}}) {
    auto r = f.unlock(c.body, id);
    EXPECT_EQ(r.status, 403) << c.body;
    EXPECT_NE(r.body.find("<p class=\"err\">" + c.error + "</p>"), std::string::npos) << c.body;
  }
  EXPECT_EQ(stored_key(f), kKey);
  // The right key without a device id must not be used up, or reopening the link as the page asks
  // could no longer pair with it.
  auto nocookie = f.unlock("key=BCDFGHJK", "");
  EXPECT_NE(nocookie.body.find("浏览器没有拿到设备标识，请重新打开链接"), std::string::npos);
  EXPECT_EQ(stored_key(f), kKey);

  // The server is not restarted: the switch is read from the file at the attempt, and the right
  // key is refused although it is still stored there.
  f.write_settings(R"({"webAuthEnabled": false, "webAuthKey": "BCDFGHJK"})");
  EXPECT_NE(f.unlock("key=BCDFGHJK", id).body.find(kWrong), std::string::npos);
  EXPECT_EQ(f.events->count("web://devices"), 0u);
}

TEST(WebGate, OneKeyPairsOneDevice) {
  Paired f;
  auto a = f.new_device(), b = f.new_device();
  EXPECT_NE(f.unlock("key=BCDFGHJK", a).body.find("等待电脑端授权"), std::string::npos);
  // The first pairing has already replaced this key, so the second browser is told it is wrong.
  EXPECT_NE(f.unlock("key=BCDFGHJK", b).body.find(kWrong), std::string::npos);

  // Two at once with the new key: one waiting page.
  auto key = stored_key(f);
  std::vector<std::future<testing_support::CurlResult>> runs;
  // `std::launch::async` forces two threads; a deferred run would make the requests one after the
  // other inside `get()`. Comparing the key and replacing it must act as one step, or both could
  // see the same key and pair.
  for (int i = 0; i < 2; ++i)
    runs.push_back(std::async(std::launch::async, [&, i] { return f.unlock("key=" + key, i ? a : b); }));
  int waiting = 0;
  for (auto& r : runs) waiting += r.get().body.find("等待电脑端授权") != std::string::npos;
  EXPECT_EQ(waiting, 1);
}

TEST(WebGate, RefreshesLastSeenOncePerMinute) {
  Paired f;
  auto id = f.new_device();
  f.unlock("key=BCDFGHJK", id);
  ASSERT_TRUE(web::approve_web_device(*f.state, id));
  auto seen = [&] { return f.sqlite("SELECT last_seen_at FROM web_devices;"); };
  // Pairing stamps the row with the fixture's clock, so this value is also the starting point of
  // the minute.
  auto first = f.now.load();
  EXPECT_EQ(seen(), std::to_string(first) + "\n");
  // One millisecond short of a minute: the request is admitted but the row is not rewritten. At
  // exactly 60,000 it is.
  f.now = first + 59'999;
  EXPECT_EQ(f.get("/", true, {"-H", "Cookie: pallix_device=" + id}).status, 200);
  EXPECT_EQ(seen(), std::to_string(first) + "\n");
  f.now = first + 60'000;
  EXPECT_EQ(f.get("/", true, {"-H", "Cookie: pallix_device=" + id}).status, 200);
  EXPECT_EQ(seen(), std::to_string(first + 60'000) + "\n");
  // A direct browser with a known cookie keeps it fresh too.
  f.now = first + 200'000;
  EXPECT_EQ(f.get("/", false, {"-H", "Cookie: pallix_device=" + id}).status, 200);
  EXPECT_EQ(seen(), std::to_string(first + 200'000) + "\n");
}

TEST(WebGate, ADeviceThatCannotBeStoredIsNotLeftWaiting) {
  Paired f;
  auto id = f.new_device();
  // With the table gone the key still matches but the row cannot be written, so the browser must
  // get an error page instead of one that waits for an approval that cannot come.
  f.sqlite("ALTER TABLE web_devices RENAME TO web_devices_gone;");
  auto r = f.unlock("key=BCDFGHJK", id);
  EXPECT_NE(r.body.find("无法读取本机设置，请重试"), std::string::npos) << r.body;
  EXPECT_EQ(f.events->count("web://devices"), 0u);
  auto listed = web::list_web_devices(*f.state);
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().find("no such table"), std::string::npos) << listed.error();
  auto approved = web::approve_web_device(*f.state, id);
  ASSERT_FALSE(approved);
  EXPECT_EQ(f.events->count("web://devices"), 0u);
}

TEST(WebGate, BodiesTooLargeOrNotUtf8AreRefusedWithoutReadingTheKey) {
  Paired f;
  auto id = f.new_device();
  // The text before the padding is 17 bytes long, so the body is 4097 bytes, one over the limit.
  auto big = f.unlock("key=BCDFGHJK&pad=" + std::string(4097 - 17, 'x'), id);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "");
  // Carries a wrong key on purpose: 403 proves that the body was read, while the stored key stays
  // in place for the check at the end.
  auto exact = f.unlock("key=WRONGKEY&pad=" + std::string(4096 - 17, 'x'), id);
  EXPECT_EQ(exact.status, 403) << "4 KiB itself is read";
  // The byte 0xff never occurs in UTF-8. The key beside it is right, so the unchanged key below
  // shows it was not acted on.
  auto bad = f.unlock("key=BCDFGHJK&x=\xff", id);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "");
  EXPECT_EQ(stored_key(f), kKey);
}

TEST(WebGate, TooManyWrongKeysFromOneAddressWaitOutTheMinute) {
  Paired f;
  auto id = f.new_device();
  // Ten wrong keys are still answered as wrong; the eleventh attempt meets the limit.
  for (int i = 0; i < 10; ++i) EXPECT_NE(f.unlock("key=WRONG" + std::to_string(i), id).body.find(kWrong), std::string::npos);
  const std::string limit = "尝试次数过多，请稍后再试";
  EXPECT_NE(f.unlock("key=WRONGX", id).body.find(limit), std::string::npos);
  // The right key waits too, and the settings are not read.
  std::filesystem::remove(f.settings_path);
  // A directory in place of the file makes any read of the settings fail, so getting the limit
  // message shows that the limit is checked first.
  std::filesystem::create_directories(f.settings_path);
  EXPECT_NE(f.unlock("key=BCDFGHJK", id).body.find(limit), std::string::npos);
  std::filesystem::remove(f.settings_path);
  f.write_settings(std::string(R"({"webAuthEnabled": true, "webAuthKey": ")") + kKey + "\"}");
  f.now += 60'000;
  EXPECT_NE(f.unlock("key=BCDFGHJK", id).body.find("等待电脑端授权"), std::string::npos);
}

TEST(WebGate, WrongKeysFromManyAddressesShareOneLimitThatTheRightKeyPasses) {
  Paired f;
  auto id = f.new_device();
  const std::string limit = "尝试次数过多，请稍后再试";
  const std::string waiting = "等待电脑端授权";
  // Twenty loopback addresses, each well under its own limit, guessing in turn.
  auto at = [](int host) { return std::vector<std::string>{"--interface", "127.0.0." + std::to_string(host)}; };
  auto from = [&](int n) { return at(10 + n % 20); };
  for (int minute = 0; minute < 3; ++minute) {
    int wrong = 0, refused = 0;
    for (int i = 0; i < 36; ++i) {
      auto body = f.unlock("key=WRONG" + std::to_string(i), id, from(i)).body;
      wrong += body.find(kWrong) != std::string::npos;
      refused += body.find(limit) != std::string::npos;
    }
    EXPECT_EQ(wrong, 30) << "minute " << minute;
    EXPECT_EQ(refused, 6) << "minute " << minute;
    // The owner's key is compared and admitted all the same, from an address
    // that guessed too and from one that never did; each pairing uses it up.
    for (int host : {13, 60}) {
      // Read again each time, since the pairing before it replaced the key.
      auto key = stored_key(f);
      auto body = f.unlock("key=" + key, id, at(host)).body;
      EXPECT_NE(body.find(waiting), std::string::npos) << "minute " << minute << ", host " << host << ": " << body;
      EXPECT_NE(stored_key(f), key);
    }
    // Wrong keys are still refused as too many after a pairing.
    EXPECT_NE(f.unlock("key=WRONGAGAIN", id, from(7)).body.find(limit), std::string::npos);
    f.now += 60'000;
  }
  // Six pairings used the same id, so they share one row.
  EXPECT_EQ(f.sqlite("SELECT count(*) FROM web_devices;"), "1\n");
}

TEST(WebGate, DeviceCommands) {
  Paired f;
  auto id = f.new_device();
  f.unlock("key=BCDFGHJK", id);
  // Drops the pairing's own event, so the count of three below covers the two renames and the
  // approval of an unknown id, which is announced although no row matched.
  f.events->clear();
  ASSERT_TRUE(web::rename_web_device(*f.state, id, "  phone  "));
  EXPECT_EQ(f.sqlite("SELECT name FROM web_devices;"), "phone\n");
  // A name that is blank after trimming is stored as NULL, not as an empty string.
  auto blank = web::rename_web_device(*f.state, id, "   ");
  ASSERT_TRUE(blank && *blank);
  EXPECT_EQ(f.sqlite("SELECT name IS NULL FROM web_devices;"), "1\n");
  // The outer result says whether the command ran, the inner bool whether a device had that id.
  auto unknown = web::approve_web_device(*f.state, "nobody");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(f.events->count("web://devices"), 3u);
  auto list = web::list_web_devices(*f.state);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // The id comes first in the text; sorted keys would put `approvedAt` ahead of it.
  EXPECT_EQ((*list)[0].dump().substr(0, 7), "{\"id\":\"");
  EXPECT_TRUE((*list)[0]["approvedAt"].is_null());

  auto key = web::rotate_web_pair_key(*f.state);
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, stored_key(f));
  f.write_settings(R"({"webAuthEnabled": false})");
  // With pairing off this is a success holding no key, as opposed to an error.
  auto off = web::rotate_web_pair_key(*f.state);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);

  // Without a database every device command answers the failure, no exception.
  app::AppState closed;
  const std::string not_open = "database is not open";
  EXPECT_EQ(web::list_web_devices(closed).error(), not_open);
  EXPECT_EQ(web::approve_web_device(closed, id).error(), not_open);
  EXPECT_EQ(web::rename_web_device(closed, id, "phone").error(), not_open);
  EXPECT_EQ(web::revoke_web_device(closed, id).error(), not_open);
}

TEST(WebGate, CookieAndFormReading) {
  struct CookieCase {
    std::optional<std::string> header;
    std::optional<std::string> id;
  };
  // An empty value is skipped in favour of a later one, a space before the equals sign spoils the
  // name, and a non-ASCII value is refused.
  for (auto& c : std::vector<CookieCase>{{"a=1; pallix_device=; pallix_device=abc", "abc"},
                                         {" pallix_device = x", std::nullopt},
                                         {"pallix_device", std::nullopt},
                                         {"x=1;pallix_device=d1 ;y", "d1"},
                                         {"pallix_device=\xc3\xa9", std::nullopt},
                                         {std::nullopt, std::nullopt}})
    EXPECT_EQ(web::device_id_from_cookie(c.header), c.id) << c.header.value_or("<none>");
  struct FormCase {
    std::string body;
    std::optional<std::string> value;
  };
  // Broken escapes stay as typed, the first of two equal fields wins, and a name must match whole.
  for (auto& c : std::vector<FormCase>{{"key=ab%2Bc+d", "ab+c d"},
                                       {"key=%zz", "%zz"},
                                       {"key=%4", "%4"},
                                       {"x=1&key=%41&key=2", "A"},
                                       {"key", std::nullopt},
                                       {"keys=1", std::nullopt}})
    EXPECT_EQ(web::form_value(c.body, "key"), c.value) << c.body;
  EXPECT_TRUE(web::access_token_matches("abc", "abc"));
  EXPECT_FALSE(web::access_token_matches("ABC", "abc"));
  // An empty token matches nothing, not even itself, so an unset token cannot be met by an empty
  // one.
  EXPECT_FALSE(web::access_token_matches("", ""));
}

}  // namespace web_gate_tests

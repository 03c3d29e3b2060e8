// Remote sessions on /ws against the in-process server, with a real
// WebSocket client: the frames, the request rules, events, the counts of
// relay sessions and the ends of a session.
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/command_table.hpp"
#include "core/dispatch.hpp"
#include "core/dispatch_memory.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "history/scanner.hpp"
#include "platform/env.hpp"
#include "support/bridge_page.hpp"
#include "support/http_server.hpp"
#include "support/raw_channel.hpp"
#include "web/dispatch/dispatch.hpp"
#include "web/web_fixture.hpp"

namespace {

using testing_support::BridgePage;
using web_testing::Fixture;
using sjson = nlohmann::json;

std::unique_ptr<BridgePage> direct_session(Fixture& f, BridgePage::Headers headers = {},
                                           std::optional<std::string> token = std::nullopt) {
  auto port = f.port();
  return std::make_unique<BridgePage>(port, "127.0.0.1:" + std::to_string(port), "/ws?token=" + token.value_or(f.token()),
                                      headers);
}

std::unique_ptr<BridgePage> relay_session(Fixture& f, const std::string& device_cookie) {
  auto port = f.port();
  return std::make_unique<BridgePage>(port, "127.0.0.1:" + std::to_string(port), "/ws",
                                      BridgePage::Headers{{"x-pallix-via", "relay"}, {"Cookie", device_cookie}});
}

// The cookie header of an approved device, from the fixture's curl arguments.
std::string approved_cookie(Fixture& f) { return f.approved_relay_device()[1].substr(std::string("Cookie: ").size()); }

// True once the server has closed the session; false when it was still open
// at the limit (the client is unusable afterwards). Frames read meanwhile are
// passed over.
bool ends_within(BridgePage& page, int seconds) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return false;
    auto frame = page.read_within(left);
    if (!frame.is_null()) continue;
    // Null before the limit: the stream ended.
    return clock::now() + std::chrono::milliseconds(50) < deadline;
  }
}

// The next response frame's raw text, passing over events.
std::string next_response(BridgePage& page) {
  for (;;) {
    auto text = page.read_text(10);
    if (text.find(R"("type":"response")") != std::string::npos) return text;
  }
}

TEST(WebSession, RequestIdsComeBackAsWrittenAndBrokenCallsAreAnswered) {
  Fixture f;
  f.start();
  auto page = direct_session(f);
  ASSERT_TRUE(page->open());  // the hello came first (the client checks it)
  for (std::string id : {"7", R"("a")", "null", "18446744073709551616", "1.0", R"({"k":[1]})"}) {
    page->send(R"({"type":"invoke","id":)" + id + R"(,"cmd":"clipboard_file_paths"})");
    EXPECT_EQ(next_response(*page), R"({"type":"response","id":)" + id + R"(,"ok":true,"payload":[]})");
  }
  // None of these is a call; the session stays open and answers the next one.
  for (std::string bad : {R"({"type":"call","id":1,"cmd":"clipboard_file_paths"})", "not json", "[1,2]",
                          R"({"type":"invoke","cmd":"clipboard_file_paths","args":NaN})"})
    page->send(bad);
  page->send(R"({"type":"invoke","id":"after","cmd":"clipboard_file_paths"})");
  EXPECT_EQ(next_response(*page), R"({"type":"response","id":"after","ok":true,"payload":[]})");
  // A call that names itself but cannot be read gets the error, under its id as written.
  const std::pair<std::string, std::string> broken[] = {
      {R"({"type":"invoke","id":1,"id":2,"cmd":"clipboard_file_paths"})",
       R"({"type":"response","id":2,"ok":false,"error":"invalid message: duplicate field `id` at byte 29"})"},
      {R"({"type":"invoke","id":[ 3 ]})",
       R"({"type":"response","id":[ 3 ],"ok":false,"error":"invalid message: missing field `cmd`"})"},
      {R"({"type":"invoke","id":4,"cmd":5})",
       R"({"type":"response","id":4,"ok":false,"error":"invalid message: `cmd` is not a string"})"},
  };
  for (auto& [text, answer] : broken) {
    page->send(text);
    EXPECT_EQ(next_response(*page), answer) << text;
  }
  // No `args`: the row reads null.
  page->send(R"({"type":"invoke","id":1,"cmd":"list_dir"})");
  EXPECT_EQ(sjson::parse(next_response(*page))["error"], "invalid args: invalid type: null, expected struct PathArgs");
}

TEST(WebSession, LargeMessagesAreReadAndTheLimitEndsTheSession) {
  Fixture f;
  f.start();
  auto page = direct_session(f);
  ASSERT_TRUE(page->open());
  // Over 64 KiB: parsed aside, answered the same.
  std::string pad(200'000, 'x');
  page->send(R"({"type":"invoke","id":9,"cmd":"clipboard_file_paths","pad":")" + pad + R"("})");
  EXPECT_EQ(next_response(*page), R"({"type":"response","id":9,"ok":true,"payload":[]})");
  std::string huge((64u << 20) + 1, ' ');
  try {
    page->send(huge);
  } catch (const boost::system::system_error&) {
  }
  EXPECT_TRUE(ends_within(*page, 10));
}

// The frame limit acts on a frame's head: a frame announcing more than 16 MiB
// ends the session before its payload has come; one of exactly 16 MiB is read.
TEST(WebSession, FramesAboveSixteenMebibytesEndTheSession) {
  Fixture f;
  f.start();
  auto host = "127.0.0.1:" + std::to_string(f.port());
  auto target = "/ws?token=" + f.token();
  {
    testing_support::RawChannel raw(f.port());
    ASSERT_TRUE(raw.upgrade(host, target));
    ASSERT_NE(raw.read_text().value_or("").find(R"("type":"hello")"), std::string::npos);
    std::string head = R"({"type":"invoke","id":16,"cmd":"clipboard_file_paths","pad":")";
    std::string text = head + std::string((16u << 20) - head.size() - 2, 'x') + R"("})";
    ASSERT_EQ(text.size(), 16u << 20);
    raw.send_text(text);
    EXPECT_EQ(raw.read_text().value_or(""), R"({"type":"response","id":16,"ok":true,"payload":[]})");
  }
  testing_support::RawChannel raw(f.port());
  ASSERT_TRUE(raw.upgrade(host, target));
  ASSERT_TRUE(raw.read_text());
  std::uint64_t size = 17u << 20;
  std::string frame{char(0x81), char(0x80 | 127)};
  for (int i = 7; i >= 0; --i) frame.push_back(char((size >> (8 * i)) & 0xff));
  frame += std::string("\x01\x02\x03\x04", 4) + std::string(4096, 'x');
  raw.send_raw(frame);
  EXPECT_TRUE(raw.closed_by_peer());
}

// Beast's own frames (a pong here) share the socket with the writer's
// gathered writes: every frame read back is whole, each answer and the pong
// come once, while events are streaming too.
TEST(WebSession, PongsAndGatheredWritesDoNotInterleave) {
  Fixture f;
  f.start();
  testing_support::RawChannel raw(f.port());
  ASSERT_TRUE(raw.upgrade("127.0.0.1:" + std::to_string(f.port()), "/ws?token=" + f.token()));
  ASSERT_TRUE(raw.read_text());
  constexpr int kCalls = 300;
  std::thread emit([&] {
    for (int i = 0; i < 300; ++i) f.state->emitter->emit("engine://event", "[\"" + std::string(2000, 'e') + "\"]");
  });
  std::string burst;
  for (int i = 0; i < kCalls; ++i) {
    raw.send_text(R"({"type":"invoke","id":)" + std::to_string(i) + R"(,"cmd":"clipboard_file_paths"})");
    if (i == kCalls / 2) raw.send_frame(9, "ping-payload");
  }
  std::set<int> answered;
  int pongs = 0;
  while (answered.size() < kCalls || pongs == 0) {
    auto frame = raw.read_frame();
    ASSERT_TRUE(frame) << "answers " << answered.size() << ", pongs " << pongs;
    ASSERT_TRUE(frame->fin);
    if (frame->opcode == 10) {
      EXPECT_EQ(frame->payload, "ping-payload");
      ++pongs;
      continue;
    }
    ASSERT_EQ(frame->opcode, 1u);
    auto v = sjson::parse(frame->payload);  // a torn frame would not parse
    if (v["type"] == "response") {
      EXPECT_TRUE(answered.insert(v["id"].get<int>()).second);
    }
  }
  emit.join();
  EXPECT_EQ(pongs, 1);
}

// One socket, two requests: the slow one (a model list from a service that
// answers after two seconds) does not hold up the quick one behind it.
TEST(WebSession, AQuickAnswerOvertakesASlowOne) {
  Fixture f;
  f.start();
  testing_support::HttpServer models([](const testing_support::HttpRequest&) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return testing_support::http_response(200, "OK", R"({"data":[{"id":"m1"}]})",
                                          {{"Content-Type", "application/json"}});
  });
  auto page = direct_session(f);
  ASSERT_TRUE(page->open());
  page->invoke("slow", "fetch_provider_models", {{"baseUrl", models.base_url()}, {"apiKey", "k"}});
  page->invoke("quick", "clipboard_file_paths", nullptr);
  auto first = sjson::parse(next_response(*page));
  auto second = sjson::parse(next_response(*page));
  EXPECT_EQ(first["id"], "quick");
  EXPECT_EQ(second["id"], "slow");
  EXPECT_TRUE(second.value("ok", false)) << second.dump();
  EXPECT_NE(second.dump().find("m1"), std::string::npos) << second.dump();
}

// Rows wait for the database on the blocking pool: with sqlite3 holding the
// write lock, more usage_record requests than the runtime has workers leave
// another socket's requests and plain HTTP answered meanwhile.
TEST(WebSession, RowsWaitingOnTheDatabaseStallNothingElse) {
  Fixture f;
  f.start();
  auto marker = f.dir / "locked";
  auto script = "(echo 'BEGIN IMMEDIATE;'; echo \"SELECT 'held';\"; sleep 3; echo 'COMMIT;') | sqlite3 '" +
                (f.app_home / "app.db").string() + "' > '" + marker.string() + "'";
  std::thread holder([script] { (void)std::system(script.c_str()); });
  for (int i = 0; i < 200 && testing_support::read_file(marker).find("held") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(testing_support::read_file(marker).find("held"), std::string::npos);

  auto busy = direct_session(f);
  auto other = direct_session(f);
  ASSERT_TRUE(busy->open() && other->open());
  int requests = int(std::max(1u, std::thread::hardware_concurrency())) + 1;
  sjson entry{{"ts", 1}, {"engine", "claude"}, {"input", 1}, {"output", 1}, {"cacheRead", 0}, {"cacheWrite", 0}};
  for (int i = 0; i < requests; ++i) busy->invoke(i, "usage_record", {{"entry", entry}});
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(other->call("clipboard_file_paths", nullptr).value("ok", false));
  EXPECT_GT(f.get("/").status, 0) << "plain HTTP answers";
  auto answered = std::chrono::steady_clock::now();
  auto first = sjson::parse(next_response(*busy));
  auto first_back = std::chrono::steady_clock::now();
  holder.join();
  EXPECT_TRUE(first.value("ok", false)) << first.dump();
  EXPECT_LT(answered - started, first_back - started);
  EXPECT_GT(first_back - started, std::chrono::milliseconds(1000)) << "the lock was not held";
  for (int i = 1; i < requests; ++i) EXPECT_TRUE(sjson::parse(next_response(*busy)).value("ok", false));
}

TEST(WebSession, OriginAndTokenRules) {
  Fixture f;
  f.start();
  auto port = std::to_string(f.port());
  auto upper = f.token();
  for (auto& c : upper) c = char(std::toupper(c));
  struct Case {
    std::string what;
    BridgePage::Headers headers;
    std::optional<std::string> token;
    int status;
  };
  std::vector<Case> cases{
      {"same host and port", {{"Origin", "http://127.0.0.1:" + port}}, std::nullopt, 101},
      {"host in upper case", {{"Origin", "HTTP://127.0.0.1:" + port}}, std::nullopt, 403},
      {"other port", {{"Origin", "http://127.0.0.1:1"}}, std::nullopt, 403},
      {"other host", {{"Origin", "http://evil.example:" + port}}, std::nullopt, 403},
      {"opaque origin", {{"Origin", "null"}}, std::nullopt, 403},
      {"no origin", {}, std::nullopt, 101},
      {"token in upper case", {}, upper, 403},
      {"no token", {}, std::string(), 403},
  };
  for (auto& c : cases) {
    auto page = direct_session(f, c.headers, c.token);
    EXPECT_EQ(page->status, c.status) << c.what;
  }
  // A relay request needs no token: the approved device admits it.
  auto relay = relay_session(f, approved_cookie(f));
  EXPECT_EQ(relay->status, 101);
}

TEST(WebSession, EventsReachSessionsThatListenAndOnlyThose) {
  Fixture f;
  f.start();
  auto first = direct_session(f);
  ASSERT_TRUE(first->open());
  f.state->emitter->emit("terminal://output", R"([{"id":"t1","data":"a\u00e9 b"}])");
  EXPECT_EQ(first->read_text(), R"({"type":"event","name":"terminal://output","payload":[{"id":"t1","data":"a\u00e9 b"}]})");
  auto later = direct_session(f);
  ASSERT_TRUE(later->open());
  f.state->emitter->emit("sessions://changed", "null");
  EXPECT_EQ(later->read_text(), R"({"type":"event","name":"sessions://changed","payload":null})");
  EXPECT_EQ(first->read_text(), R"({"type":"event","name":"sessions://changed","payload":null})");
}

TEST(WebSession, AStalledReaderLosesEventsPastItsBoundWhileTheOtherGetsEverything) {
  Fixture f;
  f.start();
  auto reader = direct_session(f);
  auto stalled = direct_session(f);
  ASSERT_TRUE(reader->open() && stalled->open());
  auto event = [](int i) { return "[" + std::to_string(i) + ",\"" + std::string(4096, 'x') + "\"]"; };
  // 24 MB of events, three times the bound, never more than 2 MB of them
  // ahead of the reader. They must all be out within the stall limit, past
  // which the stalled session is closed: 80 MB took over 30 s on a loaded host.
  constexpr int kEvents = 6'000, kAhead = 500;
  std::mutex m;
  std::condition_variable cv;
  int read_up_to = -1;
  std::thread emit([&] {
    for (int i = 0; i < kEvents; ++i) {
      {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return read_up_to >= i - kAhead; })) return;
      }
      f.state->emitter->emit("engine://event", event(i));
    }
  });
  int last = -1;
  while (last < kEvents - 1) {
    auto frame = sjson::parse(reader->read_text(30));
    int n = frame["payload"][0];
    ASSERT_EQ(n, last + 1) << "a reader within its bound loses nothing";
    last = n;
    std::lock_guard lock(m);
    read_up_to = n;
    cv.notify_all();
  }
  emit.join();
  // The stalled one reads now: what it gets is in order, with a gap where it
  // was over its bound; once it has drained, it hears events again (one more
  // is offered after each frame it takes, until one of those arrives).
  int prev = -1, skipped = 0, received = 0, marker = kEvents;
  for (;;) {
    auto text = stalled->read_text(30);
    ASSERT_FALSE(text.empty()) << received << " events received";
    int n = sjson::parse(text)["payload"][0];
    ASSERT_GT(n, prev);
    if (n != prev + 1) ++skipped;
    prev = n;
    ++received;
    if (n >= kEvents) break;
    f.state->emitter->emit("engine://event", event(marker++));
  }
  EXPECT_GE(skipped, 1);
  EXPECT_LT(received, kEvents) << "the bound held every event";
}

TEST(WebSession, RelaySessionsAnnounceRemoteControlOnceEachWay) {
  Fixture f;
  f.start();
  auto cookie = approved_cookie(f);
  f.events->clear();
  {
    auto direct = direct_session(f);
    ASSERT_TRUE(direct->open());
  }
  EXPECT_EQ(web::remote_session_count(), 0);
  {
    auto a = relay_session(f, cookie);
    auto b = relay_session(f, cookie);
    ASSERT_TRUE(a->open() && b->open());
    EXPECT_EQ(web::remote_session_count(), 2);
    EXPECT_EQ(f.events->count("web://remote"), 1u);
  }
  // The last one out announces the end after it has left the count.
  for (int i = 0; i < 200 && (web::remote_session_count() != 0 || f.events->count("web://remote") < 2); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(web::remote_session_count(), 0);
  EXPECT_EQ(f.events->count("web://remote"), 2u);
}

TEST(WebSession, SessionsEndOnRevokeStopAndRotation) {
  Fixture f;
  f.start();
  auto cookie = approved_cookie(f);
  auto id = cookie.substr(cookie.find('=') + 1);

  // A direct session carrying an unapproved device's cookie ends at once.
  auto unapproved = web::random_hex_uuid();
  ASSERT_TRUE(f.state->db->touch_web_device(unapproved, "test", f.now.load()));
  auto waiting = direct_session(f, {{"Cookie", "pallix_device=" + unapproved}});
  ASSERT_TRUE(waiting->open());
  EXPECT_TRUE(ends_within(*waiting, 3));

  auto relay = relay_session(f, cookie);
  ASSERT_TRUE(relay->open());
  ASSERT_TRUE(web::revoke_web_device(*f.state, id));
  EXPECT_TRUE(ends_within(*relay, 8));

  auto relay2_cookie = approved_cookie(f);
  auto relay2 = relay_session(f, relay2_cookie);
  auto direct = direct_session(f);
  ASSERT_TRUE(relay2->open() && direct->open());
  ASSERT_TRUE(web::rotate_access_token(*f.state));
  EXPECT_TRUE(ends_within(*direct, 8));
  EXPECT_TRUE(relay2->call("clipboard_file_paths").value("ok", false));

  web::web_access_stop(*f.state);
  EXPECT_TRUE(ends_within(*relay2, 3));
}

// Each end of a session met while the session still has most of a burst of
// pipelined calls to answer, behind events its reader has stopped taking: the
// session closes all the same, and the sessions the end does not concern go on
// answering.
TEST(WebSession, SessionsEndOnRevokeStopAndRotationMidBurst) {
  using testing_support::RawChannel;
  Fixture f;
  f.start();
  const auto host = "127.0.0.1:" + std::to_string(f.port());
  std::string burst;
  for (int i = 0; i < 3000; ++i)
    burst += RawChannel::frame_bytes(1, R"({"type":"invoke","id":)" + std::to_string(i) +
                                            (i % 3 == 2 ? R"(,"cmd":5})" : R"(,"cmd":"clipboard_file_paths"})"));
  // Sends the burst and reads up to its first answer, so that the rest is
  // still being answered; then events the reader will not read pile up.
  auto mid_burst = [&](const std::string& target, const std::string& headers) {
    auto raw = std::make_unique<RawChannel>(f.port(), std::chrono::seconds(15));
    if (!raw->upgrade(host, target, headers)) return std::unique_ptr<RawChannel>();
    raw->send_raw(burst);
    for (;;) {
      auto frame = raw->read_frame();
      if (!frame) return std::unique_ptr<RawChannel>();
      if (frame->payload.find(R"("type":"response")") != std::string::npos) break;
    }
    return raw;
  };
  auto pile_events = [&] {
    const std::string big(64u << 10, 'e');
    for (int i = 0; i < 64; ++i) f.state->emitter->emit("engine://event", "[" + std::to_string(i) + ",\"" + big + "\"]");
  };
  // True once the call sent after the burst is answered under its id.
  auto answers_after = [](RawChannel& raw) {
    raw.send_text(R"({"type":"invoke","id":"after","cmd":"clipboard_file_paths"})");
    for (;;) {
      auto frame = raw.read_frame();
      if (!frame) return false;
      if (frame->payload.find(R"("id":"after")") != std::string::npos) return true;
    }
  };
  auto relay_headers = [&] { return "x-pallix-via: relay\r\nCookie: " + approved_cookie(f) + "\r\n"; };

  auto revoked_cookie = relay_headers();
  auto revoked = mid_burst("/ws", revoked_cookie);
  auto direct = mid_burst("/ws?token=" + f.token(), "");
  ASSERT_TRUE(revoked && direct);
  pile_events();
  auto device = revoked_cookie.substr(revoked_cookie.find('=') + 1);
  device.erase(device.find("\r\n"));
  ASSERT_TRUE(web::revoke_web_device(*f.state, device));
  EXPECT_TRUE(revoked->closed_by_peer());
  EXPECT_TRUE(answers_after(*direct));

  auto relay = mid_burst("/ws", relay_headers());
  ASSERT_TRUE(relay);
  direct->send_raw(burst);
  pile_events();
  ASSERT_TRUE(web::rotate_access_token(*f.state));
  EXPECT_TRUE(direct->closed_by_peer());
  EXPECT_TRUE(answers_after(*relay));

  auto direct2 = mid_burst("/ws?token=" + f.token(), "");
  ASSERT_TRUE(direct2);
  relay->send_raw(burst);
  pile_events();
  web::web_access_stop(*f.state);
  EXPECT_TRUE(relay->closed_by_peer());
  EXPECT_TRUE(direct2->closed_by_peer());
}

// A reader that reads nothing while a burst of pipelined calls is answered
// behind event frames too large for the socket's buffers: when it reads again
// every call is answered once, under its id, and the events come whole and in
// order between the answers. The calls mix answers given at once, rows run on
// the pool and calls that cannot be read.
TEST(WebSession, ASlowReaderGetsEveryAnswerOnceBesideLargeEvents) {
  Fixture f;
  f.start();
  testing_support::RawChannel raw(f.port());
  ASSERT_TRUE(raw.upgrade("127.0.0.1:" + std::to_string(f.port()), "/ws?token=" + f.token()));
  ASSERT_NE(raw.read_text().value_or("").find(R"("type":"hello")"), std::string::npos);
  // 100 events of 64 KiB: less than the session's bound, so none is lost.
  constexpr int kEvents = 100, kCalls = 1500;
  const std::string big(64u << 10, 'e');
  auto emit = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      f.state->emitter->emit("engine://event", "[" + std::to_string(i) + ",\"" + big + "\"]");
  };
  std::string burst;
  for (int i = 0; i < kCalls; ++i) {
    auto id = std::to_string(i);
    if (i % 5 == 4) burst += testing_support::RawChannel::frame_bytes(1, R"({"type":"invoke","id":)" + id + R"(,"cmd":5})");
    else
      burst += testing_support::RawChannel::frame_bytes(
          1, R"({"type":"invoke","id":)" + id + R"(,"cmd":")" + (i % 5 == 0 ? "host_app_version" : "clipboard_file_paths") +
                 R"("})");
  }
  emit(0, kEvents / 2);
  raw.send_raw(burst);
  emit(kEvents / 2, kEvents);
  std::vector<int> answers(kCalls, 0);
  int answered = 0, next_event = 0, last_at_once = -1;
  while (answered < kCalls || next_event < kEvents) {
    auto frame = raw.read_frame();
    ASSERT_TRUE(frame) << answered << " answers, " << next_event << " events";
    ASSERT_TRUE(frame->fin);
    ASSERT_EQ(frame->opcode, 1u);
    auto v = sjson::parse(frame->payload);  // a torn frame would not parse
    if (v["type"] == "event") {
      ASSERT_EQ(v["payload"][0], next_event) << "events come in order, none lost within the bound";
      ASSERT_EQ(v["payload"][1].get<std::string>().size(), big.size());
      ++next_event;
      continue;
    }
    ASSERT_EQ(v["type"], "response");
    int id = v["id"];
    ASSERT_TRUE(id >= 0 && id < kCalls) << frame->payload;
    EXPECT_EQ(++answers[std::size_t(id)], 1) << "answered twice: " << id;
    ++answered;
    // What the session answers where it reads it keeps the order of the calls;
    // only rows run on the pool may come back out of it.
    if (id % 5 == 0 || id % 5 == 4) {
      EXPECT_GT(id, last_at_once) << "answered out of order";
      last_at_once = id;
    }
    if (id % 5 == 0) EXPECT_EQ(v["error"], "unknown command: host_app_version") << frame->payload;
    else if (id % 5 == 4) EXPECT_EQ(v["error"], "invalid message: `cmd` is not a string") << frame->payload;
    else EXPECT_EQ(frame->payload, R"({"type":"response","id":)" + std::to_string(id) + R"(,"ok":true,"payload":[]})");
  }
}

// Frame heads and payloads are read wherever the socket splits them: a call
// in fragments with a ping between them, lengths in two and in eight bytes
// (the large one parsed aside), and a binary message, which is no call.
TEST(WebSession, FramesAreTakenApartWhereverTheyAreSplit) {
  Fixture f;
  f.start();
  testing_support::RawChannel raw(f.port());
  ASSERT_TRUE(raw.upgrade("127.0.0.1:" + std::to_string(f.port()), "/ws?token=" + f.token()));
  ASSERT_TRUE(raw.read_text());
  auto call = [](const std::string& id, const std::string& pad) {
    return R"({"type":"invoke","id":")" + id + R"(","cmd":"host_app_version","pad":")" + pad + R"("})";
  };
  using testing_support::RawChannel;
  auto fragmented = call("fragmented", "");
  std::string small = RawChannel::frame_bytes(1, fragmented.substr(0, 10), false) +
                      RawChannel::frame_bytes(9, "between") +
                      RawChannel::frame_bytes(0, fragmented.substr(10), false) + RawChannel::frame_bytes(0, "", true) +
                      RawChannel::frame_bytes(2, call("binary", "")) +
                      RawChannel::frame_bytes(1, call("medium", std::string(300, 'm')));
  for (std::size_t at = 0, step = 1; at < small.size(); at += step, step = step % 3 + 1)
    raw.send_raw(std::string_view(small).substr(at, step));
  std::string large = RawChannel::frame_bytes(1, call("large", std::string(100'000, 'l'))) +
                      RawChannel::frame_bytes(1, call("last", ""));
  for (std::size_t at = 0; at < large.size(); at += 4093) raw.send_raw(std::string_view(large).substr(at, 4093));
  std::vector<std::string> ids;
  int pongs = 0;
  while (ids.size() < 4) {
    auto frame = raw.read_frame();
    ASSERT_TRUE(frame) << ids.size() << " answers";
    if (frame->opcode == 10) {
      EXPECT_EQ(frame->payload, "between");
      ++pongs;
      continue;
    }
    auto v = sjson::parse(frame->payload);
    EXPECT_EQ(v["error"], "unknown command: host_app_version") << frame->payload;
    ids.push_back(v["id"]);
  }
  // Answers given at once go out in the order the calls were read.
  EXPECT_EQ(ids, (std::vector<std::string>{"fragmented", "medium", "large", "last"}));
  EXPECT_EQ(pongs, 1);
}

// A frame no client may send, text that is not UTF-8, or the peer's close:
// the session answers with a close frame carrying the code, and ends.
TEST(WebSession, ProtocolFaultsCloseWithTheirCode) {
  Fixture f;
  f.start();
  using testing_support::RawChannel;
  const std::string call = R"({"type":"invoke","id":1,"cmd":"clipboard_file_paths"})";
  auto reserved_bit = RawChannel::frame_bytes(1, call);
  reserved_bit[0] = char(reserved_bit[0] | 0x40);
  struct Case {
    std::string what, bytes;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"unmasked frame", RawChannel::frame_bytes(1, call, true, false), 1002},
      {"reserved bit", reserved_bit, 1002},
      {"continuation first", RawChannel::frame_bytes(0, call), 1002},
      {"fragmented ping", RawChannel::frame_bytes(9, "p", false), 1002},
      {"unknown opcode", RawChannel::frame_bytes(3, call), 1002},
      {"text not UTF-8", RawChannel::frame_bytes(1, "{\"a\":\"\xff\"}"), 1007},
      {"large text not UTF-8", RawChannel::frame_bytes(1, std::string(100'000, 'x') + "\xc3"), 1007},
      {"the peer closes", RawChannel::frame_bytes(8, "\x03\xe8"), 1000},
  };
  for (auto& c : cases) {
    RawChannel raw(f.port());
    ASSERT_TRUE(raw.upgrade("127.0.0.1:" + std::to_string(f.port()), "/ws?token=" + f.token())) << c.what;
    ASSERT_TRUE(raw.read_text()) << c.what;
    raw.send_raw(c.bytes);
    std::optional<RawChannel::Frame> frame;
    do frame = raw.read_frame();
    while (frame && frame->opcode != 8);
    ASSERT_TRUE(frame) << c.what;
    ASSERT_GE(frame->payload.size(), 2u) << c.what;
    EXPECT_EQ((std::uint16_t(std::uint8_t(frame->payload[0])) << 8) | std::uint8_t(frame->payload[1]), c.code) << c.what;
    EXPECT_TRUE(raw.closed_by_peer()) << c.what;
  }
}

// The rows read the user's files under HOME: the fixture's for the test's length.
struct ScopedHome {
  explicit ScopedHome(const std::filesystem::path& home) { platform::env::set("HOME", home.string()); }
  ~ScopedHome() { platform::env::reset("HOME"); }
};

TEST(WebDispatch, NamesAndArgumentEdges) {
  Fixture f;
  ScopedHome home(f.home);
  // Registering a workspace starts a scan of the agents' folders; left running,
  // it outlives the test and meets the process's exit.
  history::scanner::set_suspended(true);
  struct Resume {
    ~Resume() { history::scanner::set_suspended(false); }
  } resume;
  auto run = [&](const std::string& cmd, const std::string& args) {
    auto parsed = util::strict_json::parse(args);
    EXPECT_TRUE(parsed) << args;
    std::promise<dispatch::Reply> p;
    auto fut = p.get_future();
    web::dispatch::dispatch(*f.state, dispatch::Caller{}, cmd, std::move(*parsed),
                            [&p](dispatch::Reply r) { p.set_value(std::move(r)); });
    auto r = fut.get();
    return r ? r->dump() : "error: " + r.error().get<std::string>();
  };
  struct Case {
    std::string cmd, args, expected;
  };
  std::vector<Case> cases{
      {"Clipboard_file_paths", "null", "error: unknown command: Clipboard_file_paths"},
      {"clipboard_file_paths ", "null", "error: unknown command: clipboard_file_paths "},
      {"", "null", "error: unknown command: "},
      {"web_relay_unattended_set", "null", "error: unknown command: web_relay_unattended_set"},
      {"clipboard_file_paths", "42", "[]"},
      {"upsert_provider", "null", "error: invalid args: invalid type: null, expected struct UpsertProviderArgs"},
      {"delete_provider", R"({"engine":"claude"})", "error: invalid args: missing field `id`"},
      // The record the desktop reads too: the contributions are required on both channels.
      {"send_message", R"({"engine":"kimi","workspacePath":"/w","prompt":"p"})",
       "error: invalid args: missing field `promptContributions`"},
      {"bot_delete", R"({"id":"nope"})", "false"},
      {"archive_session", R"({"session":{"engine":5}})",
       "error: invalid args: invalid type: integer `5`, expected a string"},
      // rescan_sessions answers null at once (its scan outlives the call: not run here).
      {"list_engine_models", R"({"engine":"x"})", "error: unknown engine: x"},
      {"interrupt_session", R"({"sessionId":"none"})", ""},
  };
  for (auto& c : cases) {
    auto got = run(c.cmd, c.args);
    // A record read from the frame's text: the reader's message ends with its place.
    if (c.expected.empty()) EXPECT_TRUE(got == "true" || got == "false") << c.cmd << ": " << got;
    else EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.cmd << " " << c.args << ": " << got;
  }
  // An array-form record: the values in declaration order.
  auto dir = f.home / "ws";
  std::filesystem::create_directories(dir / "sub");
  auto added = run("add_workspace", sjson::array({dir.string(), nullptr, nullptr, nullptr}).dump());
  EXPECT_EQ(added.rfind("error", 0), std::string::npos) << added;
  auto listed = run("list_dir", sjson{{"path", dir.string()}, {"kind", "any"}, {"unknownKey", 1}}.dump());
  EXPECT_NE(listed.find(R"("name":"sub")"), std::string::npos) << listed;
  EXPECT_EQ(run("provider_file_paths", R"({"engine":"claude","workspace":"/x"})"),
            run("provider_file_paths", R"({"engine":"claude"})"));
}

// A command described once answers its arguments alike on the desktop and on
// a remote row, each in its own words for a refused record.
TEST(WebDispatch, BothChannelsReadOneRecord) {
  Fixture f;
  ScopedHome home(f.home);
  auto answer = [](std::future<dispatch::Reply> fut) {
    auto r = fut.get();
    return r ? r->dump() : "error: " + r.error().get<std::string>();
  };
  auto desktop = [&](const std::string& cmd, const std::string& args) {
    std::promise<dispatch::Reply> p;
    auto fut = p.get_future();
    dispatch::Caller main;
    main.kind = dispatch::Caller::Kind::App;
    main.window_label = "main";
    EXPECT_TRUE(dispatch::invoke(*f.state, {cmd, dispatch::json::parse(args), false, main},
                                 [&p](dispatch::Reply r) { p.set_value(std::move(r)); }));
    return answer(std::move(fut));
  };
  auto remote = [&](const std::string& cmd, const std::string& args) {
    std::promise<dispatch::Reply> p;
    auto fut = p.get_future();
    web::dispatch::dispatch(*f.state, dispatch::Caller{}, cmd, *util::strict_json::parse(args),
                            [&p](dispatch::Reply r) { p.set_value(std::move(r)); });
    return answer(std::move(fut));
  };
  const std::string entry = R"({"ts":1,"engine":"e","input":1,"output":0,"cacheRead":0,"cacheWrite":0})";
  struct Case {
    std::string cmd, args, on_desktop, on_remote;  // a remote answer read from text may end with its place
  };
  const std::vector<Case> cases{
      {"official_config_write", R"({"engine":"claude","files":[{"path":"/nowhere"}]})",
       "error: invalid args `files` for command `official_config_write`: missing field `content`",
       "error: invalid args: missing field `content`"},
      {"usage_record", R"({"entry":{"ts":1,"engine":"e"}})",
       "error: invalid args `entry` for command `usage_record`: missing field `input`",
       "error: invalid args: missing field `input`"},
      {"usage_summary", R"({"days":7,"tzOffsetMinutes":2147483648})",
       "error: invalid args `tzOffsetMinutes` for command `usage_summary`: invalid value: integer `2147483648`, expected i32",
       "error: invalid args: invalid value: integer `2147483648`, expected i32"},
      {"fetch_provider_models", R"({"baseUrl":"http://127.0.0.1:9"})",
       "error: invalid args `apiKey` for command `fetch_provider_models`: command fetch_provider_models missing required key apiKey",
       "error: invalid args: missing field `apiKey`"},
      // A command without arguments takes whatever it is sent.
      {"usage_clear", "42", "null", "null"},
      {"usage_record", R"({"entry":)" + entry + "}", "null", "null"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(desktop(c.cmd, c.args), c.on_desktop) << c.cmd << " " << c.args;
    auto got = remote(c.cmd, c.args);
    EXPECT_EQ(got.substr(0, c.on_remote.size()), c.on_remote) << c.cmd << " " << c.args << ": " << got;
  }
  // One entry from each channel, summed alike by both.
  const std::string summary = R"({"days":0,"tzOffsetMinutes":0})";
  EXPECT_EQ(desktop("usage_summary", summary), remote("usage_summary", summary));
  EXPECT_NE(desktop("usage_summary", summary).find(R"("requests":2)"), std::string::npos)
      << desktop("usage_summary", summary);
}

// A call memory holds the answer to is answered on the session's thread with
// what the row itself answers: with no settings file, after each rewrite of
// it (the first call after one reads the file again, the next is memory's),
// and with arguments, which the row then reads.
TEST(WebSession, AnswersFromMemoryAreTheRowsOwn) {
  Fixture f;
  ScopedHome home(f.home);
  f.start();
  auto page = direct_session(f);
  ASSERT_TRUE(page->open());
  std::vector<std::pair<std::string, const dispatch::RemoteRow*>> kept;
  for (auto name : web::dispatch::remote_names()) {
    const auto* row = dispatch::find_remote_row(name);
    ASSERT_NE(row, nullptr) << name;
    if (dispatch::has_memory_reader(row->spec->name)) kept.emplace_back(name, row);
  }
  ASSERT_FALSE(kept.empty());
  auto call = [&](const std::string& id, const std::string& cmd, const std::string& args) {
    page->send(R"({"type":"invoke","id":)" + id + R"(,"cmd":")" + cmd + "\"" + args + "}");
    return next_response(*page);
  };
  std::filesystem::remove(f.settings_path);
  for (std::string settings : {"", R"({"theme":"dark","language":"de"})", R"({"theme":"light","uiFontSize":99})"}) {
    if (!settings.empty()) f.write_settings(settings);
    for (auto& [name, row] : kept) {
      auto first = call("1", name, "");
      auto again = call(R"("b")", name, R"(,"args":{})");
      auto with_args = call("3", name, R"(,"args":{"x":1})");
      auto own = web::dispatch::run_row(*row, *f.state, dispatch::Caller{}, util::strict_json::Value::null());
      ASSERT_TRUE(own) << name;
      auto answer = [&](const std::string& id) {
        return R"({"type":"response","id":)" + id + R"(,"ok":true,"payload":)" + own->dump() + "}";
      };
      EXPECT_EQ(first, answer("1")) << name << " " << settings;
      EXPECT_EQ(again, answer(R"("b")")) << name << " " << settings;
      EXPECT_EQ(with_args, answer("3")) << name << " " << settings;
    }
  }
}

// Calls read while an earlier call of the session is on the pool go there
// too, in turn; one memory holds the answer to is still answered with the
// row's own answer, each call once.
TEST(WebSession, CallsBehindAPoolCallAreAnsweredAsTheirRowsAnswer) {
  Fixture f;
  ScopedHome home(f.home);
  f.start();
  std::filesystem::remove(f.settings_path);
  const auto* row = dispatch::find_remote_row("get_app_settings");
  ASSERT_NE(row, nullptr);
  ASSERT_TRUE(dispatch::has_memory_reader(row->spec->name));
  auto own = web::dispatch::run_row(*row, *f.state, dispatch::Caller{}, util::strict_json::Value::null());
  ASSERT_TRUE(own);
  testing_support::RawChannel raw(f.port(), std::chrono::seconds(30));
  ASSERT_TRUE(raw.upgrade("127.0.0.1:" + std::to_string(f.port()), "/ws?token=" + f.token()));
  ASSERT_TRUE(raw.read_text());  // hello
  constexpr int kCalls = 60;
  // One write: the first call is on the pool when the others are read.
  std::string burst = testing_support::RawChannel::frame_bytes(1, R"({"type":"invoke","id":0,"cmd":"clipboard_file_paths"})");
  for (int i = 1; i <= kCalls; ++i)
    burst += testing_support::RawChannel::frame_bytes(
        1, R"({"type":"invoke","id":)" + std::to_string(i) + R"(,"cmd":"get_app_settings"})");
  raw.send_raw(burst);
  std::vector<int> answered(kCalls + 1, 0);
  for (int seen = 0; seen <= kCalls; ++seen) {
    auto text = raw.read_text();
    ASSERT_TRUE(text) << "after " << seen << " answers";
    auto f = sjson::parse(*text);
    ASSERT_EQ(f["type"], "response") << *text;
    const int id = f["id"];
    ASSERT_TRUE(id >= 0 && id <= kCalls) << *text;
    ++answered[id];
    if (id == 0) continue;
    EXPECT_EQ(*text, R"({"type":"response","id":)" + std::to_string(id) + R"(,"ok":true,"payload":)" + own->dump() + "}");
  }
  for (int i = 0; i <= kCalls; ++i) EXPECT_EQ(answered[i], 1) << "call " << i;
}

TEST(WebDispatch, EveryRemoteRowOfTheTableIsBound) {
  // The remote names are the table's remote column: each has its row, and
  // each row's name is a table command's remote name.
  EXPECT_EQ(web::dispatch::unbound_remote_names(), std::vector<std::string_view>{});
  // Exactly the table's remote column, in its order, each name once.
  std::vector<std::string_view> column;
  for (const auto& spec : dispatch::command_table())
    if (!spec.remote_name.empty()) column.push_back(spec.remote_name);
  EXPECT_EQ(web::dispatch::remote_names(), column);
  std::set<std::string_view> distinct(column.begin(), column.end());
  EXPECT_EQ(distinct.size(), column.size());
  for (auto name : web::dispatch::remote_names()) {
    const auto* spec = dispatch::find_remote_command(name);
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(spec->remote_name, name);
    EXPECT_NE(dispatch::find_remote(name), nullptr) << name;
  }
  // The one remote name that differs from its desktop command's.
  ASSERT_NE(dispatch::find_remote_command("web_relay_unattended"), nullptr);
  EXPECT_EQ(dispatch::find_remote_command("web_relay_unattended")->name, "web_relay_unattended_set");
  EXPECT_EQ(dispatch::find_remote_command("web_relay_unattended_set"), nullptr);
  EXPECT_EQ(dispatch::find_remote_command("restart_app"), nullptr);
}

}  // namespace

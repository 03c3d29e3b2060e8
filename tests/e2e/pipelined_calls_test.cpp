// Pages that keep many calls in flight on the real desktop's command channels
// (the bridge's and web access's /ws) and read every answer as it comes: each
// channel serves them for as long as they go on, however many megabytes of
// answers that makes.
#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/desk_process.hpp"
#include "support/raw_channel.hpp"
#include "support/temp_home.hpp"

namespace pipelined_calls_tests {

using nlohmann::json;

std::string invoke_text(int id, const std::string& cmd) {
  return json{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", json::object()}}.dump();
}

// The next answer's text, passing over events; none once the channel ends or
// stays silent past the channel's timeout.
std::optional<std::string> next_answer(testing_support::RawChannel& ch) {
  for (;;) {
    auto frame = ch.read_frame();
    if (!frame || frame->opcode == 8) return std::nullopt;
    if (frame->opcode == 1 && frame->payload.find(R"("type":"response")") != std::string::npos)
      return std::move(frame->payload);
  }
}

// Sends `total` calls of `cmd`, `depth` of them in flight, and reads the
// answers; gives the number of calls answered, each once and well, before
// the channel ended or went silent.
int answered_in_flight(testing_support::RawChannel& ch, const std::string& cmd, int total, int depth) {
  std::vector<bool> seen(static_cast<std::size_t>(total) + 1);
  int sent = 0, answered = 0;
  while (sent < std::min(depth, total)) ch.send_text(invoke_text(++sent, cmd));
  while (answered < total) {
    auto text = next_answer(ch);
    if (!text) break;
    int id = 0;
    if (auto at = text->find(R"("id":)"); at != std::string::npos)
      std::from_chars(text->data() + at + 5, text->data() + text->size(), id);
    if (id < 1 || id > total || seen[std::size_t(id)] || text->find(R"("ok":true)") == std::string::npos) {
      ADD_FAILURE() << "answer " << answered << ": " << text->substr(0, 300);
      break;
    }
    seen[std::size_t(id)] = true;
    ++answered;
    if (sent < total) ch.send_text(invoke_text(++sent, cmd));
  }
  return answered;
}

TEST(PipelinedCalls, BothChannelsServeAReaderThatKeepsUpPastTheirBound) {
  testing_support::ScratchDir home{"pipecall"};
  testing_support::DeskProcess desk{home.path()};
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  testing_support::RawChannel bridge(info->port);
  ASSERT_TRUE(bridge.upgrade("localhost:" + std::to_string(info->port), "/ipc?label=main&token=" + info->token));
  bridge.send_text(invoke_text(0, "web_access_start"));
  auto started = next_answer(bridge);
  ASSERT_TRUE(started);
  auto web = json::parse(*started);
  ASSERT_EQ(web["ok"], true) << *started;
  std::uint16_t ws_port = web["payload"]["port"];
  testing_support::RawChannel remote(ws_port);
  ASSERT_TRUE(remote.upgrade("127.0.0.1:" + std::to_string(ws_port), "/ws?token=" + web["payload"]["token"].get<std::string>()));
  // Some 1.6 KB an answer: 8,000 of them are half as much again as either
  // channel lets wait for its reader at any one time.
  constexpr int kCalls = 8'000;
  EXPECT_EQ(answered_in_flight(bridge, "get_app_settings", kCalls, 64), kCalls) << desk.stderr_text();
  EXPECT_EQ(answered_in_flight(remote, "get_app_settings", kCalls, 64), kCalls) << desk.stderr_text();
}

}  // namespace pipelined_calls_tests

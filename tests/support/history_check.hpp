// What the history shows of a session a real agent CLI wrote during a turn:
// the session listed for its registered workspace, its first page holding the
// answer, and a search for a word of the answer finding it.
#pragma once
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"

namespace testing_support {

inline void expect_history_shows(BridgePage& page, const std::string& engine, const std::string& workspace,
                                 const std::string& session, const std::string& answer, const std::string& word) {
  using nlohmann::json;
  page.call("add_workspace", {{"path", workspace}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  json listed;
  bool found = false;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    page.call("rescan_sessions");
    listed = page.call("list_sessions");
    for (auto& s : listed["payload"])
      if (s["engine"] == engine && s["sessionId"] == session) found = true;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(found) << engine << " session " << session << " is not listed: " << listed.dump();

  auto first = page.call("load_session_page", {{"engine", engine}, {"sessionId", session}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_NE(first["payload"].dump().find(answer), std::string::npos) << first.dump();

  json hits;
  bool hit = false;
  while (!hit && std::chrono::steady_clock::now() < deadline) {
    hits = page.call("search_messages", {{"query", word}});
    for (auto& h : hits["payload"]["hits"])
      if (h["sessionId"] == session) hit = true;
    if (!hit) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(hit) << "a search for \"" << word << "\" does not find " << session << ": " << hits.dump();
}

}  // namespace testing_support

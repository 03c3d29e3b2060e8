// What the session-reading tests share: a summary as comparable JSON, and a
// read that must succeed.
#pragma once
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/dispatch.hpp"
#include "history/session_read.hpp"

namespace history_test {

inline dispatch::json summary_json(const history::SessionSummary& s) {
  dispatch::json j;
  j["created_at"] = s.created_at ? dispatch::json(*s.created_at) : dispatch::json(nullptr);
  j["updated_at"] = s.updated_at ? dispatch::json(*s.updated_at) : dispatch::json(nullptr);
  j["title"] = s.title;
  j["preview"] = s.preview;
  j["message_count"] = s.message_count;
  return j;
}

inline std::vector<history::Message> read_ok(std::string_view engine, const std::filesystem::path& path,
                                             const std::set<std::string>& accepted = {}) {
  auto got = history::read_session(engine, path, accepted);
  EXPECT_TRUE(got) << (got ? "" : got.error());
  return got ? *got : std::vector<history::Message>{};
}

}  // namespace history_test

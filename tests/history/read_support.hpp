// What the session-reading tests share: a summary as comparable JSON, and a
// read that must succeed.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/dispatch.hpp"
#include "history/session_read.hpp"
#include "support/temp_home.hpp"

namespace history_test {

inline const std::filesystem::path fixtures = std::filesystem::path(ORVANE_TEST_SOURCE_DIR) / "fixtures" / "history";

// ASSERT_EQ leaves only this function when the command fails, so the caller goes on; the failure
// is still recorded, with the command as its message.
inline void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Runs `sql` against the database file `db` with the sqlite3 command line.
inline void sqlite(const std::filesystem::path& db, const std::string& sql) {
  // The script lies beside the database and takes its name, so a second call for the same database
  // uses the same path. Feeding it through standard input spares the SQL any shell quoting.
  std::filesystem::path script = db.string() + ".sql";
  testing_support::write_file(script, sql);
  run("sqlite3 " + testing_support::shell_quote(db.string()) + " < " + testing_support::shell_quote(script.string()));
}

inline std::vector<std::string> texts(const std::vector<history::Message>& messages) {
  std::vector<std::string> out;
  for (auto& m : messages) out.push_back(m.text);
  return out;
}

// An absent time becomes null, so it can't be mistaken for an empty or zero value in a comparison.
inline dispatch::json summary_json(const history::SessionSummary& s) {
  dispatch::json j;
  j["created_at"] = s.created_at ? dispatch::json(*s.created_at) : dispatch::json(nullptr);
  j["updated_at"] = s.updated_at ? dispatch::json(*s.updated_at) : dispatch::json(nullptr);
  j["title"] = s.title;
  j["preview"] = s.preview;
  j["message_count"] = s.message_count;
  return j;
}

// A failed read is recorded with its error and gives an empty list, so the caller goes on and its
// own checks may fail too.
inline std::vector<history::Message> read_ok(std::string_view engine, const std::filesystem::path& path,
                                             const std::set<std::string>& accepted = {}) {
  auto got = history::read_session(engine, path, accepted);
  EXPECT_TRUE(got) << (got ? "" : got.error());
  return got ? *got : std::vector<history::Message>{};
}

}  // namespace history_test

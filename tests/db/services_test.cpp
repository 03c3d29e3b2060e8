// Accepted frames and the small services other subsystems call, on a real app.db.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/sql.hpp"
#include "support/temp_home.hpp"

namespace {

using testing_support::ScratchDir;

// Fixture with a new app.db per test. The tests call the services for normal use and go around
// them with exec() to plant rows that cannot be decoded, since some reads fail as a whole on such
// a row while others skip it. db is declared after dir and so is released before the folder.
class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Db::open_with_schema(dir.path() / "app.db");
    // A fatal failure in SetUp() keeps the test body from running, so no test dereferences a null
    // db.
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = *opened;
  }
  void exec(const std::string& sql) {
    auto locked = db->lock();
    locked.conn().exec(sql);
  }
  std::string one_text(const std::string& sql) {
    auto locked = db->lock();
    SQLite::Statement q(locked.conn(), sql);
    return q.executeStep() ? q.getColumn(0).getString() : "<none>";
  }
  ScratchDir dir{"db-services"};
  std::shared_ptr<db::Db> db;
};

TEST_F(Services, AcceptedFrameSignatures) {
  // An empty set has an empty signature, not the hash of empty input.
  EXPECT_EQ(db::accepted_frames_signature({}), "");
  auto h1 = db::sql::sha256_hex("frame one"), h2 = db::sql::sha256_hex("frame two");
  EXPECT_EQ(db::accepted_frames_signature({h1}), db::sql::sha256_hex(h1));
  auto lo = std::min(h1, h2), hi = std::max(h1, h2);
  // The hashes are joined in sorted order without a separator and hashed again as hex text, so the
  // order in which they are passed does not matter.
  EXPECT_EQ(db::accepted_frames_signature({h2, h1}), db::sql::sha256_hex(lo + hi));

  auto empty = db->accepted_frame_hashes("claude", "s1").value();
  EXPECT_TRUE(empty.hashes.empty());
  EXPECT_EQ(empty.signature, "");
  auto empty_index = db->list_all_accepted_frames().value();
  EXPECT_TRUE(empty_index.by_engine.empty());
  EXPECT_EQ(empty_index.signature, "");

  // Rows inserted out of order; the same session id under two engines.
  exec("INSERT INTO accepted_internal_frames(engine, session_id, frame_hash) VALUES"
       "('codex', 's1', '" + hi + "'), ('claude', 's1', '" + h1 + "'), ('codex', 's1', '" + lo + "')");
  auto codex = db->accepted_frame_hashes("codex", "s1").value();
  EXPECT_EQ(codex.hashes, (std::set<std::string>{h1, h2}));
  // hi was inserted before lo, so this signature holds only if the read sorts the hashes or
  // collects them sorted.
  EXPECT_EQ(codex.signature, db::sql::sha256_hex(lo + hi));

  auto index = db->list_all_accepted_frames().value();
  ASSERT_EQ(index.by_engine.size(), 2u);
  // operator[] would silently add a missing engine; the size check above comes first for that
  // reason.
  EXPECT_EQ(index.by_engine["claude"]["s1"].signature, db->accepted_frame_hashes("claude", "s1")->signature);
  EXPECT_EQ(index.by_engine["codex"]["s1"].signature, codex.signature);
  // engine/session/hash per row, rows back to back, in engine, session, hash order.
  EXPECT_EQ(index.signature, db::sql::sha256_hex("claude/s1/" + h1 + "codex/s1/" + lo + "codex/s1/" + hi));

  // Strict: a row that cannot be read fails the whole read.
  exec("INSERT INTO accepted_internal_frames(engine, session_id, frame_hash) VALUES('codex', 's1', x'00ff')");
  // The planted hash is a blob, not text. One such row in codex/s1 fails that session's read and
  // the index across sessions alike.
  EXPECT_FALSE(db->accepted_frame_hashes("codex", "s1").has_value());
  EXPECT_FALSE(db->list_all_accepted_frames().has_value());
}

TEST_F(Services, GrantedRootsKeepTheirFirstGrantAndSkipUndecodableRows) {
  ASSERT_TRUE(db->grant_root("/a").has_value());
  ASSERT_TRUE(db->grant_root("/b").has_value());
  // Makes /a clearly older than /b, even when both grants fell on the same clock value.
  exec("UPDATE granted_roots SET granted_at=granted_at-10 WHERE path='/a'");
  ASSERT_TRUE(db->grant_root("/a").has_value());
  // Granting /a again added no second row.
  EXPECT_EQ(one_text("SELECT count(*) FROM granted_roots"), "2");
  EXPECT_EQ(db->list_granted_roots().value(), (std::vector<std::string>{"/a", "/b"}));

  exec("INSERT INTO granted_roots VALUES(NULL, 0), (x'41', 1)");
  testing::internal::CaptureStderr();
  auto listed = db->list_granted_roots();
  auto log = testing::internal::GetCapturedStderr();
  // The planted rows hold a NULL path and a blob path. Unlike the accepted frames, this listing
  // drops them, logs it and still succeeds.
  EXPECT_EQ(listed.value(), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_NE(log.find("[db] skipping undecodable granted_roots row: "), std::string::npos);

  // Revoking a path that was not granted is a success.
  ASSERT_TRUE(db->revoke_granted_root("/never").has_value());
  ASSERT_TRUE(db->revoke_granted_root("/a").has_value());
  EXPECT_EQ(db->list_granted_roots().value(), std::vector<std::string>{"/b"});
}

TEST_F(Services, WebDevices) {
  EXPECT_TRUE(db->list_web_devices().value().empty());
  // Two layers: the read itself succeeds, and the optional inside is empty because there is no
  // such device.
  EXPECT_FALSE(db->get_web_device("x").value().has_value());
  // For an unknown id these three succeed with false, which is different from an error.
  for (auto r : {db->approve_web_device("x", 1), db->rename_web_device("x", "n"), db->delete_web_device("x")})
    EXPECT_FALSE(r.value());

  ASSERT_TRUE(db->touch_web_device("d1", "", 10).has_value());
  EXPECT_EQ(db->get_web_device("d1").value(), (db::WebDevice{"d1", "", 10, 10, std::nullopt, std::nullopt}));
  ASSERT_TRUE(db->touch_web_device("d1", "Firefox", 20).has_value());
  ASSERT_TRUE(db->touch_web_device("d1", "", 30).has_value());
  // The first touch set both times to 10. Later ones move only last_seen_at, and an empty user
  // agent leaves the stored Firefox alone.
  EXPECT_EQ(db->get_web_device("d1").value(), (db::WebDevice{"d1", "Firefox", 10, 30, std::nullopt, std::nullopt}));

  EXPECT_TRUE(db->approve_web_device("d1", 5).value());
  EXPECT_TRUE(db->approve_web_device("d1", 9).value());
  EXPECT_TRUE(db->rename_web_device("d1", "  phone \u3000").value());
  // A second approval overwrites the first time, 5, with 9.
  EXPECT_EQ(db->get_web_device("d1")->value().approved_at, 9);
  // Trimming covers the ideographic space U+3000 as well as ASCII blanks; a name that is blank
  // after trimming is cleared to no name.
  EXPECT_EQ(db->get_web_device("d1")->value().name, "phone");
  EXPECT_TRUE(db->rename_web_device("d1", " \t ").value());
  EXPECT_EQ(db->get_web_device("d1")->value().name, std::nullopt);

  ASSERT_TRUE(db->touch_web_device("d2", "x", 1).has_value());
  ASSERT_TRUE(db->approve_web_device("d2", 5).has_value());
  ASSERT_TRUE(db->touch_web_device("d3", "x", 100).has_value());
  std::vector<std::string> order;
  // The list is kept in a variable because, before C++23, a range-for straight over .value() of a
  // temporary result would walk a destroyed object.
  auto devices = db->list_web_devices().value();
  for (const auto& d : devices) order.push_back(d.id);
  // d3 has the newest last_seen_at, 100, but no approval, and still comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"d1", "d2", "d3"}));

  nlohmann::ordered_json j = db->get_web_device("d3")->value();
  // Absent optionals are written as null, not left out, and the key order is fixed.
  EXPECT_EQ(j.dump(), R"({"id":"d3","userAgent":"x","createdAt":100,"lastSeenAt":100,"approvedAt":null,"name":null})");

  // Strict listing: one unreadable row fails the whole list.
  exec("UPDATE web_devices SET last_seen_at='soon' WHERE id='d2'");
  EXPECT_FALSE(db->list_web_devices().has_value());
  // Deleting does not need to decode the row, so the unreadable device can be removed and the
  // listing works again.
  EXPECT_TRUE(db->delete_web_device("d2").value());
  EXPECT_EQ(db->list_web_devices().value().size(), 2u);
}

TEST_F(Services, PluginKeyValueEntries) {
  EXPECT_FALSE(db->plugin_kv_get("p", "k").value().has_value());
  auto value = nlohmann::ordered_json::parse(R"({"z": 1, "a": [true, null, "x"]})");
  ASSERT_TRUE(db->plugin_kv_set("p", "k", value).has_value());
  // Stored as compact JSON with the keys in their given order, z before a.
  EXPECT_EQ(one_text("SELECT value FROM plugin_kv WHERE plugin_id='p' AND key='k'"), R"({"z":1,"a":[true,null,"x"]})");
  EXPECT_EQ(db->plugin_kv_get("p", "k").value()->dump(), R"({"z":1,"a":[true,null,"x"]})");

  ASSERT_TRUE(db->plugin_kv_set("p", "k", nullptr).has_value());
  auto null_value = db->plugin_kv_get("p", "k").value();
  // A stored JSON null is a present entry and must not look like a missing key.
  ASSERT_TRUE(null_value.has_value());
  EXPECT_TRUE(null_value->is_null());

  // A string that is not UTF-8 cannot be written as JSON: nothing is touched.
  EXPECT_FALSE(db->plugin_kv_set("p", "k", std::string("\xff")).has_value());
  // The refused write left the earlier null in place.
  EXPECT_TRUE(db->plugin_kv_get("p", "k").value()->is_null());

  exec("INSERT INTO plugin_kv VALUES('p', 'broken', '{oops')");
  auto broken = db->plugin_kv_get("p", "broken");
  ASSERT_FALSE(broken.has_value());
  // The error names plugin and key, so a damaged entry can be found.
  EXPECT_EQ(broken.error().rfind("decode plugin_kv[p/broken]: ", 0), 0u) << broken.error();

  ASSERT_TRUE(db->plugin_kv_set("q", "k", 2).has_value());
  ASSERT_TRUE(db->plugin_kv_delete("p", "never").has_value());
  ASSERT_TRUE(db->clear_plugin_kv("p").has_value());
  // group_concat would list any leftover row. Clearing p removes its undecodable entry too and
  // leaves q alone.
  EXPECT_EQ(one_text("SELECT group_concat(plugin_id || '/' || key) FROM plugin_kv"), "q/k");
}

TEST_F(Services, RememberedChoicesAreOneRowPerSessionAndTable) {
  ASSERT_TRUE(db->remember_session_model("codex", "s", "m1", 1).has_value());
  ASSERT_TRUE(db->remember_session_model("codex", "s", "m2", 2).has_value());
  ASSERT_TRUE(db->remember_session_effort("codex", "s", "high", 3).has_value());
  ASSERT_TRUE(db->remember_session_provider("codex", "s", "prov", 4).has_value());
  // Had the second call added a row, both models would appear here; instead model and time were
  // replaced together.
  EXPECT_EQ(one_text("SELECT group_concat(model || '@' || updated_at) FROM session_models"), "m2@2");
  EXPECT_EQ(one_text("SELECT effort || '@' || updated_at FROM session_efforts"), "high@3");
  EXPECT_EQ(one_text("SELECT provider_id || '@' || updated_at FROM session_providers"), "prov@4");
}

}  // namespace
